// zemuhost: a console host for "00AM" plug-ins. It loads one plug-in (ZEMU00AM.SPI beside it by
// default, with its settings) and tells which plug-in takes a file, lists archives and extracts
// them, recreating their folders. Every failure prints one line naming its cause and exits nonzero.
// An entry reaches its own name only complete and checked: one that replaces a file is written
// under a temporary name beside its target and renamed, so a failed entry leaves the file that was
// there as it was; one whose name is free is written in place, and removed if it fails.
// Names are UTF-16 throughout: the arguments, the plug-in's wide calls where it has them, and the
// files and folders made, so that names no code page holds keep their form. A plug-in with only
// the 8-bit calls is given a name in the system code page only when it converts exactly (or
// through the file's short name); the records of its listings are widened one at a time as they
// are read.
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <wchar.h>

#include "base/paths.h"
#include "base/widetext.h"
#include "core/settings.h"
#include "core/state.h"
#include "exports/exports.h"
#include "members/bind.h"
#include "members/scan.h"
#include "tools/zemuhost/output.h"
#include "tools/zemuhost/password.h"
#include "tools/zemuhost/reasons.h"

namespace {

using host::complain;
using host::explain;
using host::say;
using host::Utf8;
using zemu::kHeadSize;
constexpr DWORD kProgressFrom = 1 << 20;       // entries from 1 MiB on show a progress line
constexpr DWORD kMemoryEntryLimit = 64 << 20;  // larger entries go through a temporary folder
constexpr int kPath = MAX_PATH;
constexpr int kFieldText = zemu::kFieldSize + 1;  // a record field as text: it may fill its field
constexpr int kNameSize = 2 * zemu::kFieldSize + 2;  // a joined entry name: path, "\\", name, NUL
constexpr int kTemporaryTries = 100;
constexpr ULONGLONG kFileTimePerSecond = 10000000ull;        // FILETIME counts 100 ns
constexpr ULONGLONG kFileTimeOf1970 = 116444736000000000ull;  // 1970-01-01 as a FILETIME

enum ExitCode {
  kExitOk = 0,
  kExitUsage = 2,
  kExitNoPlugin = 3,
  kExitNotAccepted = 4,
  kExitPluginError = 5,
  kExitFileError = 6,
};

using zemu::ArchiveEntry;
using zemu::ArchiveEntryW;
using zemu::kEntrySize;
using zemu::kEntrySizeW;

using zemu::GetArchiveInfoFn;
using zemu::GetArchiveInfoWFn;
using zemu::GetCurrentPluginFn;
using zemu::GetFileFn;
using zemu::GetFileWFn;
using zemu::GetPluginInfoFn;
using zemu::GetPluginInfoWFn;
using zemu::IsSupportedFn;
using zemu::IsSupportedWFn;
using zemu::ProgressFn;

struct Plugin {
  wchar_t path[kPath];
  HMODULE module;
  bool wide;  // it has IsSupportedW, GetArchiveInfoW and GetFileW: names go to it as they are
  IsSupportedFn isSupported;
  GetArchiveInfoFn getArchiveInfo;
  GetFileFn getFile;
  IsSupportedWFn isSupportedW;
  GetArchiveInfoWFn getArchiveInfoW;
  GetFileWFn getFileW;
  GetCurrentPluginFn getCurrentPlugin;  // only the proxy has it
};

// A file or folder name as the plug-in takes it: the UTF-16 name for the wide calls, the exact
// 8-bit form (or the short name's) for the 8-bit ones.
struct PluginName {
  const wchar_t *wide;
  char ansi[kPath];
};

int fail(int code, const char *fmt, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)));
int fail(int code, const char *fmt, ...) {
  char line[4 * host::kUtf8Size];
  va_list args;
  va_start(args, fmt);
  vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  complain("%s", line);
  return code;
}

const char *resultText(int code) {
  switch (code) {
    case -1: return "not supported by the plug-in (an encrypted entry without its password, or "
                    "one it cannot decrypt, such as ARC00AM's 7z and rar, or a method it lacks)";
    case 1: return "stopped";
    case 2: return "unknown format";
    case 3: return "broken data";
    case 4: return "out of memory";
    case 5: return "memory error";
    case 6: return "file read or write error";
    case 8: return "internal error";
    default: return "error";
  }
}

// What the user can do about a plug-in's result code, for the line that reports it.
const char *resultAdvice(int code) {
  switch (code) {
    case -1: return "extract that entry with another archiver; the other entries are not affected";
    case 1: return "run the command again to finish";
    case 2: return "install a member that reads this format, or check that the file is what its "
                   "extension says";
    case 3: return "the archive is damaged or incomplete (cut short by a download or a copy, or a "
                   "part of a split archive is missing): get a fresh copy, or test it with the "
                   "program that made it";
    case 4: return "close other programs, or extract fewer entries at once, and try again";
    case 5: return "try again; if it happens again, the plug-in is at fault: tell its author";
    case 6: return "check that the archive can still be read (a removable or network drive) and "
                   "that the destination's disk has room";
    case 8: return "try again; if it happens again, the plug-in is at fault: tell its author";
    default: return "the plug-in gave a code it does not document: tell its author";
  }
}

template <typename F>
F resolve(HMODULE m, const char *name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(m, name)));
}

// out = a + b + c; false (out empty) when it does not fit.
bool joinText(wchar_t (&out)[kPath], const wchar_t *a, const wchar_t *b = L"", const wchar_t *c = L"") {
  size_t na = wcslen(a), nb = wcslen(b), nc = wcslen(c);
  if (na + nb + nc >= static_cast<size_t>(kPath)) {
    out[0] = L'\0';
    return false;
  }
  wmemmove(out, a, na);
  wmemcpy(out + na, b, nb);
  wmemcpy(out + na + nb, c, nc);
  out[na + nb + nc] = L'\0';
  return true;
}

// The folder of path with its final backslash, or "" when it has none.
void cutToFolder(wchar_t *path) {
  wchar_t *last = wcsrchr(path, L'\\');
  if (last)
    last[1] = L'\0';
  else
    path[0] = L'\0';
}

void besideThisProgram(wchar_t (&out)[kPath], const char *name) {
  GetModuleFileNameW(nullptr, out, kPath);
  cutToFolder(out);
  wchar_t wideName[kPath];
  MultiByteToWideChar(CP_ACP, 0, name, -1, wideName, kPath);
  joinText(out, out, wideName);
}

// The name of a file or folder for the plug-in's calls; false, with a one-line error naming it,
// when the plug-in has only the 8-bit calls and the name has no exact 8-bit form.
bool nameForPlugin(const Plugin &p, const wchar_t *path, PluginName &out) {
  out.wide = path;
  out.ansi[0] = '\0';
  if (p.wide || zemu::ansiPathFor(path, out.ansi, sizeof out.ansi)) return true;
  fail(kExitFileError, "%s: the name holds characters outside the system code page (%u), and %s "
       "takes only 8-bit names", Utf8(path).s, GetACP(), Utf8(zemu::fileNamePartW(p.path)).s);
  return false;
}

int openPlugin(Plugin &p, const wchar_t *path) {
  memset(&p, 0, sizeof p);
  if (!GetFullPathNameW(path, kPath, p.path, nullptr))
    return fail(kExitNoPlugin, "%s: not a plug-in path", Utf8(path).s);
  if (GetFileAttributesW(p.path) == INVALID_FILE_ATTRIBUTES)
    return fail(kExitNoPlugin, "%s: plug-in not found", Utf8(p.path).s);
  char why[host::kReasonSize];
  if (host::moduleFileProblem(p.path, why))
    return fail(kExitNoPlugin, "%s: cannot be loaded: %s", Utf8(p.path).s, why);
  p.module = LoadLibraryW(p.path);
  if (!p.module) {
    host::errorText(GetLastError(), why);
    return fail(kExitNoPlugin, "%s: cannot be loaded: %s", Utf8(p.path).s, why);
  }
  char type[16] = {};
  wchar_t typeW[16] = {};
  auto info = resolve<GetPluginInfoFn>(p.module, "GetPluginInfo");
  auto infoW = resolve<GetPluginInfoWFn>(p.module, "GetPluginInfoW");
  bool archive = (info && info(0, type, sizeof type) > 0 && strcmp(type, "00AM") == 0) ||
                 (!info && infoW && infoW(0, typeW, 16) > 0 && wcscmp(typeW, L"00AM") == 0);
  if (!archive) return fail(kExitNoPlugin, "%s: not an archive (00AM) plug-in", Utf8(p.path).s);
  p.isSupported = resolve<IsSupportedFn>(p.module, "IsSupported");
  p.getArchiveInfo = resolve<GetArchiveInfoFn>(p.module, "GetArchiveInfo");
  p.getFile = resolve<GetFileFn>(p.module, "GetFile");
  p.isSupportedW = resolve<IsSupportedWFn>(p.module, "IsSupportedW");
  p.getArchiveInfoW = resolve<GetArchiveInfoWFn>(p.module, "GetArchiveInfoW");
  p.getFileW = resolve<GetFileWFn>(p.module, "GetFileW");
  p.getCurrentPlugin = resolve<GetCurrentPluginFn>(p.module, "GetCurrentPlugin");
  p.wide = p.isSupportedW && p.getArchiveInfoW && p.getFileW;
  if (!p.wide && !(p.isSupported && p.getArchiveInfo && p.getFile))
    return fail(kExitNoPlugin, "%s: lacks the archive functions", Utf8(p.path).s);
  return kExitOk;
}

// Offers the file to the plug-in with its first bytes, as hosts do; taker receives the name of
// the plug-in that took it, as output text.
int offer(const Plugin &p, const wchar_t *file, char (&taker)[host::kUtf8Size]) {
  HANDLE f = CreateFileW(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return fail(kExitFileError, "%s: file not found", Utf8(file).s);
  static char head[kHeadSize];
  memset(head, 0, sizeof head);
  DWORD got = 0;
  BOOL read = ReadFile(f, head, sizeof head, &got, nullptr);
  CloseHandle(f);
  if (!read) return fail(kExitFileError, "%s: cannot be read", Utf8(file).s);
  PluginName name;
  if (!nameForPlugin(p, file, name)) return kExitFileError;
  zemu::SpiArg dw = reinterpret_cast<zemu::SpiArg>(head);
  if (!(p.wide ? p.isSupportedW(name.wide, dw) : p.isSupported(name.ansi, dw))) {
    host::explainRefusal(p.module, p.getCurrentPlugin != nullptr, file);
    return kExitNotAccepted;
  }
  char current[kPath] = {};
  if (p.getCurrentPlugin) p.getCurrentPlugin(current, kPath);
  if (current[0])
    memcpy(taker, Utf8(current).s, sizeof taker);
  else
    memcpy(taker, Utf8(zemu::fileNamePartW(p.path)).s, sizeof taker);
  return kExitOk;
}

// An archive the plug-in accepts, with the plug-in that took it and its listing as the plug-in
// handed it over: a locked array of count records up to the end record, wide records from a wide
// plug-in, 8-bit ones from an 8-bit plug-in. Each 8-bit record is widened only when it is read
// (entryAt), never the listing whole: a wide copy beside a listing of a million entries would add
// 828 MB to its 428 MB.
struct Archive {
  char taker[host::kUtf8Size];
  HLOCAL h;
  const ArchiveEntryW *wide;    // the records of a wide listing, or none
  const ArchiveEntry *narrow;   // the records of an 8-bit listing, or none
  size_t count;
};

void closeArchive(Archive &a) {
  LocalUnlock(a.h);
  LocalFree(a.h);
}

// A record field of the system code page widened into a wide field, up to its NUL or its end.
void widenField(wchar_t (&out)[zemu::kFieldSize], const char (&field)[zemu::kFieldSize]) {
  int n = static_cast<int>(strnlen(field, zemu::kFieldSize));
  wchar_t wide[kFieldText] = {};
  int units = n ? MultiByteToWideChar(CP_ACP, 0, field, n, wide, zemu::kFieldSize) : 0;
  if (units < 0) units = 0;
  memset(out, 0, sizeof out);
  wmemcpy(out, wide, static_cast<size_t>(units));
}

// Entry i of the listing as a wide record: the listing's own, or an 8-bit one widened into out.
const ArchiveEntryW &entryAt(const Archive &a, size_t i, ArchiveEntryW &out) {
  if (a.wide) return a.wide[i];
  const ArchiveEntry &e = a.narrow[i];
  memcpy(out.method, e.method, sizeof out.method);
  out.position = e.position;
  out.compsize = e.compsize;
  out.filesize = e.filesize;
  out.timestamp = e.timestamp;
  out.crc = e.crc;
  widenField(out.path, e.path);
  widenField(out.filename, e.filename);
  return out;
}

int openArchive(const Plugin &p, const wchar_t *file, Archive &a) {
  int rc = offer(p, file, a.taker);
  if (rc != kExitOk) return rc;
  PluginName name;
  if (!nameForPlugin(p, file, name)) return kExitFileError;
  HLOCAL h = nullptr;
  rc = p.wide ? p.getArchiveInfoW(name.wide, 0, 0, &h) : p.getArchiveInfo(name.ansi, 0, 0, &h);
  if (rc != 0) {
    if (h) LocalFree(h);
    return fail(kExitPluginError, "%s: cannot be opened: %s reports %s (%d); %s", Utf8(file).s,
                a.taker, resultText(rc), rc, resultAdvice(rc));
  }
  if (!h) return fail(kExitPluginError, "%s: the plug-in returned no listing", Utf8(file).s);
  const void *records = LocalLock(h);
  if (!records) {
    LocalFree(h);
    return fail(kExitPluginError, "%s: the plug-in's listing cannot be read", Utf8(file).s);
  }
  a.h = h;
  a.wide = p.wide ? static_cast<const ArchiveEntryW *>(records) : nullptr;
  a.narrow = p.wide ? nullptr : static_cast<const ArchiveEntry *>(records);
  size_t whole = LocalSize(h) / (p.wide ? kEntrySizeW : kEntrySize);
  size_t count = 0;
  if (p.wide)
    while (count < whole && a.wide[count].method[0]) ++count;
  else
    while (count < whole && a.narrow[count].method[0]) ++count;
  a.count = count;
  return kExitOk;
}

// A record field as text: up to its NUL or the end of the field.
void fieldText(wchar_t (&out)[kFieldText], const wchar_t *field) {
  size_t n = wcsnlen(field, zemu::kFieldSize);
  wmemcpy(out, field, n);
  out[n] = L'\0';
}

// Joined name of an entry, as the proxy and the members join it for GetFileInfo: the path, a
// backslash unless the path is empty or ends in one, the file name.
void joinedName(const ArchiveEntryW &e, wchar_t (&out)[kNameSize]) {
  wchar_t path[kFieldText], name[kFieldText];
  fieldText(path, e.path);
  fieldText(name, e.filename);
  size_t n = wcslen(path);
  wmemcpy(out, path, n);
  if (n && path[n - 1] != L'\\') out[n++] = L'\\';
  size_t m = wcslen(name);
  wmemcpy(out + n, name, m);
  out[n + m] = L'\0';
}

void formatTime(zemu::SpiLong stamp, char (&out)[32]) {
  time_t t = stamp;
  struct tm *tm = gmtime(&t);
  if (tm)
    strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", tm);
  else
    strcpy(out, "-");
}

int commandWhich(const Plugin &p, int argc, wchar_t **argv) {
  if (argc < 1) return fail(kExitUsage, "which: name at least one file");
  int status = kExitOk;
  for (int i = 0; i < argc; ++i) {
    char taker[host::kUtf8Size];
    int rc = offer(p, argv[i], taker);
    if (rc == kExitOk)
      say("%s: %s\n", Utf8(argv[i]).s, taker);
    else
      status = rc;
  }
  return status;
}

int commandList(const Plugin &p, const wchar_t *file) {
  Archive a;
  int rc = openArchive(p, file, a);
  if (rc != kExitOk) return rc;
  say("%s: %zu entries, through %s\n", Utf8(file).s, a.count, a.taker);
  say("%-8s %10s %10s  %-19s  %s\n", "method", "size", "packed", "date (UTC)", "name");
  ArchiveEntryW widened;
  for (size_t i = 0; i < a.count; ++i) {
    const ArchiveEntryW &e = entryAt(a, i, widened);
    char method[zemu::kMethodSize + 1] = {}, when[32];
    wchar_t name[kNameSize];
    memcpy(method, e.method, zemu::kMethodSize);
    formatTime(e.timestamp, when);
    joinedName(e, name);
    say("%-8s %10llu %10llu  %-19s  %s\n", method, static_cast<unsigned long long>(e.filesize),
        static_cast<unsigned long long>(e.compsize), when, Utf8(name).s);
  }
  closeArchive(a);
  return kExitOk;
}

// True when every part of an entry's folder names a folder inside the destination.
bool safeFolder(const wchar_t *path) {
  if (path[0] == L'\\' || path[0] == L'/') return false;
  const wchar_t *part = path;
  for (const wchar_t *c = path;; ++c) {
    if (*c == L':') return false;
    if (*c == L'\\' || *c == L'/' || *c == L'\0') {
      size_t n = static_cast<size_t>(c - part);
      if ((n == 1 && part[0] == L'.') || (n == 2 && part[0] == L'.' && part[1] == L'.')) return false;
      if (zemu::isDeviceName(part, n)) return false;  // a folder named NUL would be the device
      if (!*c) return true;
      part = c + 1;
    }
  }
}

// A name for a file inside a folder: not empty, not "." or "..", no separator or drive colon, and
// not a device's name, which would open the device (CON.txt writes to the console).
bool isPlainFileName(const wchar_t *name) {
  if (!name[0] || wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) return false;
  return !wcspbrk(name, L"\\/:") && !zemu::isDeviceName(name, wcslen(name));
}

void cutTrailingBackslash(wchar_t *path) {
  size_t n = wcslen(path);
  if (n && path[n - 1] == L'\\') path[n - 1] = L'\0';
}

bool isFolder(const wchar_t *path) {
  DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Makes one folder; 0 when it exists afterwards, else why not. A folder that could not be made
// counts as made only when a folder of that name is there.
DWORD makeFolder(const wchar_t *folder) {
  if (CreateDirectoryW(folder, nullptr)) return 0;
  DWORD error = GetLastError();
  DWORD attributes = GetFileAttributesW(folder);
  if (attributes == INVALID_FILE_ATTRIBUTES) return error ? error : ERROR_PATH_NOT_FOUND;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : ERROR_ALREADY_EXISTS;
}

// The folders this run has made or found, so that an entry in a folder seen before costs no
// system call: a small table replaced round robin, enough for archives that alternate folders.
// A folder this run made held nothing of the user's, so its entries need no look for a file
// already there (the rename that refuses to replace still catches an entry named twice).
constexpr int kKnownFolders = 64;
struct KnownFolders {
  wchar_t path[kKnownFolders][kPath];
  bool made[kKnownFolders];  // made by this run
  int next;
};
KnownFolders g_known;

// The table slot of folder, or -1.
int knownFolder(const wchar_t *folder) {
  for (int i = 0; i < kKnownFolders; ++i)
    if (wcscmp(g_known.path[i], folder) == 0) return i;
  return -1;
}

void rememberFolder(const wchar_t *folder, bool made) {
  joinText(g_known.path[g_known.next], folder);
  g_known.made[g_known.next] = made;
  g_known.next = (g_known.next + 1) % kKnownFolders;
}

// Makes folder and every folder on its way; 0 when it is there afterwards, else why not. made
// tells whether this run made it.
DWORD makeFolders(const wchar_t *folder, bool &made) {
  made = false;
  if (!folder[0]) return 0;
  int slot = knownFolder(folder);
  if (slot >= 0) {
    made = g_known.made[slot];
    return 0;
  }
  if (isFolder(folder)) {
    rememberFolder(folder, false);
    return 0;
  }
  wchar_t partial[kPath];
  size_t n = wcslen(folder);
  if (n >= static_cast<size_t>(kPath)) return ERROR_FILENAME_EXCED_RANGE;
  for (const wchar_t *c = folder; *c; ++c) {
    if (*c == L'\\' && c > folder && c[-1] != L':' && c[-1] != L'\\') {
      wmemcpy(partial, folder, c - folder);
      partial[c - folder] = L'\0';
      if (!isFolder(partial)) CreateDirectoryW(partial, nullptr);
    }
  }
  DWORD error = makeFolder(folder);
  if (!error) {
    made = true;
    rememberFolder(folder, true);
  }
  return error;
}

struct Progress {
  const char *name;  // output text
};
Progress g_progress;

int WINAPI progressOfEntry(int num, int denom, zemu::SpiLong) {
  if (denom > 0) host::showProgress(g_progress.name, static_cast<int>(100LL * num / denom), num >= denom);
  return 0;
}

// Whether the entry is the one a name on the command line asks for: its joined name, in either
// case, with / taken for \.
bool isNamed(const ArchiveEntryW &e, const wchar_t *asked) {
  wchar_t name[kNameSize], wantedName[kNameSize];
  if (wcslen(asked) >= static_cast<size_t>(kNameSize)) return false;
  joinedName(e, name);
  wcscpy(wantedName, asked);
  for (wchar_t *c = wantedName; *c; ++c)
    if (*c == L'/') *c = L'\\';
  return lstrcmpiW(wantedName, name) == 0;
}

bool wanted(const ArchiveEntryW &e, int argc, wchar_t **argv) {
  if (argc == 0) return true;
  for (int i = 0; i < argc; ++i)
    if (isNamed(e, argv[i])) return true;
  return false;
}

// Reports the names on the command line that no entry of the archive answers to, by name; false
// when every name was found.
bool reportMissingNames(const Archive &a, const char *archiveText, int argc, wchar_t **argv) {
  char list[2 * host::kUtf8Size] = "";
  size_t used = 0;
  int missing = 0;
  ArchiveEntryW widened;
  for (int i = 0; i < argc; ++i) {
    bool found = false;
    for (size_t k = 0; k < a.count && !found; ++k) found = isNamed(entryAt(a, k, widened), argv[i]);
    if (found) continue;
    ++missing;
    Utf8 name(argv[i]);
    size_t n = strlen(name.s);
    if (used + n + 16 < sizeof list) {
      used += snprintf(list + used, sizeof list - used, "%s\"%s\"", missing > 1 ? ", " : "",
                       name.s);
    } else if (used + 8 < sizeof list && list[used - 1] != '.') {
      used += snprintf(list + used, sizeof list - used, ", ...");
    }
  }
  if (!missing) return false;
  complain("%s: %d named entr%s not in the archive: %s; `zemuhost list %s` shows the names "
           "it holds (a name in a folder is written with its path, such as docs\\guide.txt)",
           archiveText, missing, missing == 1 ? "y is" : "ies are", list, archiveText);
  return true;
}

// One extraction run: its options and what became of the entries.
struct Extraction {
  const Plugin *plugin;
  const wchar_t *archive;
  PluginName archiveName;  // for the plug-in's calls
  char archiveText[host::kUtf8Size];  // for messages
  bool overwrite;
  int done, kept, failed, status;
  DWORD counter;  // for temporary names
};

// The entry's time as a FILETIME; false when the record holds none.
bool entryTime(const ArchiveEntryW &e, FILETIME &out) {
  if (e.timestamp <= 0) return false;
  ULONGLONG t = static_cast<ULONGLONG>(e.timestamp) * kFileTimePerSecond + kFileTimeOf1970;
  out.dwLowDateTime = static_cast<DWORD>(t);
  out.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return true;
}

// A name in folder that is not taken, for a file (CREATE_NEW, the handle returned) or a folder
// (made, INVALID_HANDLE_VALUE returned); empty when none could be had, with the error.
HANDLE makeTemporary(Extraction &x, const wchar_t *folder, bool asFolder, wchar_t (&out)[kPath]) {
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < kTemporaryTries; ++attempt) {
    DWORD n = (GetCurrentProcessId() * 7919u + x.counter++) & 0xFFFFF;
    wchar_t name[24];
    swprintf(name, sizeof name / sizeof name[0], L"\\~zm%05lX.tmp", static_cast<unsigned long>(n));
    if (!joinText(out, folder, name)) {
      error = ERROR_FILENAME_EXCED_RANGE;
      break;
    }
    if (asFolder) {
      if (CreateDirectoryW(out, nullptr)) return INVALID_HANDLE_VALUE;
    } else {
      HANDLE h = CreateFileW(out, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
      if (h != INVALID_HANDLE_VALUE) return h;
    }
    error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  out[0] = L'\0';
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

int writeFailure(const Extraction &x, const wchar_t *path, DWORD error) {
  char why[host::kReasonSize];
  host::errorText(error, why);
  return fail(kExitFileError, "%s: cannot write %s: %s", x.archiveText, Utf8(path).s, why);
}

// Writes bytes to a temporary file beside target, with the entry's time, checking that every
// byte was written; kExitOk with the file's name in temporary. A target that is not there yet
// (fresh) is written under its own name, made new, which costs no rename: should the write fail,
// the file removed is one this run made. When one appeared meanwhile, the temporary name is
// taken after all and the rename decides.
int writeTemporary(Extraction &x, const wchar_t *folder, const wchar_t *target, const void *bytes,
                   DWORD size, const ArchiveEntryW &e, bool fresh, wchar_t (&temporary)[kPath]) {
  HANDLE f = INVALID_HANDLE_VALUE;
  if (fresh && joinText(temporary, target))
    f = CreateFileW(target, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) f = makeTemporary(x, folder, false, temporary);
  if (f == INVALID_HANDLE_VALUE) return writeFailure(x, target, GetLastError());
  DWORD done = 0, error = 0;
  if (size && !WriteFile(f, bytes, size, &done, nullptr))
    error = GetLastError();
  else if (done != size)
    error = ERROR_HANDLE_DISK_FULL;
  FILETIME when;
  if (!error && entryTime(e, when)) SetFileTime(f, nullptr, &when, &when);
  if (!CloseHandle(f) && !error) error = GetLastError();
  if (!error) return kExitOk;
  DeleteFileW(temporary);
  return writeFailure(x, target, error ? error : ERROR_WRITE_FAULT);
}

// Removes a temporary folder and whatever a member left in it.
void removeTemporaryFolder(const wchar_t *folder) {
  wchar_t pattern[kPath];
  if (joinText(pattern, folder, L"\\*")) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        wchar_t path[kPath];
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        if (joinText(path, folder, L"\\", found.cFileName)) DeleteFileW(path);
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
  }
  RemoveDirectoryW(folder);
}

// The entry from the plug-in into a checked temporary file beside target: through memory, or,
// for a large entry or a plug-in that cannot give one in memory, through a temporary folder the
// plug-in writes into. kExitOk with the file's name in temporary and its folder (if any) in
// scratch. name is the entry's joined name as output text.
int fetchEntry(Extraction &x, const wchar_t *folder, const wchar_t *target, const char *name,
               const ArchiveEntryW &e, bool fresh, wchar_t (&temporary)[kPath],
               wchar_t (&scratch)[kPath]) {
  const Plugin &p = *x.plugin;
  const PluginName &archive = x.archiveName;
  bool showing = e.filesize >= kProgressFrom && host::outputIsConsole();
  g_progress.name = name;
  ProgressFn progress = showing ? progressOfEntry : nullptr;
  zemu::SpiLong position = static_cast<zemu::SpiLong>(e.position);
  scratch[0] = L'\0';
  int rc = zemu::kResultNotProvided;
  host::passwordCallStart();
  if (e.filesize <= kMemoryEntryLimit) {
    HLOCAL h = nullptr;
    rc = p.wide ? p.getFileW(archive.wide, position, reinterpret_cast<wchar_t *>(&h),
                             zemu::kOutputMemory, progress, 0)
                : p.getFile(archive.ansi, position, reinterpret_cast<char *>(&h),
                            zemu::kOutputMemory, progress, 0);
    if (rc == zemu::kResultSuccess) {
      if (!h) return fail(kExitPluginError, "%s: extracting %s gave no data", x.archiveText, name);
      const void *bytes = LocalLock(h);
      SIZE_T have = LocalSize(h);
      int status = kExitOk;
      if (!bytes || have < e.filesize)
        status = fail(kExitPluginError, "%s: extracting %s gave %lu bytes, not %llu", x.archiveText,
                      name, static_cast<unsigned long>(have), static_cast<unsigned long long>(e.filesize));
      else
        status = writeTemporary(x, folder, target, bytes, static_cast<DWORD>(e.filesize), e, fresh,
                                temporary);
      LocalUnlock(h);
      LocalFree(h);
      return status;
    }
    if (h) LocalFree(h);
  }
  if (rc != zemu::kResultNotProvided && rc != zemu::kResultNoMemory)
    return fail(kExitPluginError,
                "%s: extracting %s failed: %s (%d); nothing was written for it; %s", x.archiveText, name, resultText(rc), rc, resultAdvice(rc));

  makeTemporary(x, folder, true, scratch);
  if (!scratch[0]) return writeFailure(x, target, GetLastError());
  PluginName into;
  if (!nameForPlugin(p, scratch, into)) return kExitFileError;
  rc = p.wide ? p.getFileW(archive.wide, position, scratch, zemu::kOutputDisk, progress, 0)
              : p.getFile(archive.ansi, position, into.ansi, zemu::kOutputDisk, progress, 0);
  wchar_t written[kPath], fileName[kFieldText];
  fieldText(fileName, e.filename);
  WIN32_FILE_ATTRIBUTE_DATA data;
  bool present = joinText(written, scratch, L"\\", fileName) &&
                 GetFileAttributesExW(written, GetFileExInfoStandard, &data);
  const char *passwordAdvice = rc == zemu::kResultNotProvided ? host::passwordAdvice() : nullptr;
  if (rc != 0)
    return fail(kExitPluginError,
                "%s: extracting %s failed: %s (%d); nothing was written for it; %s", x.archiveText, name, resultText(rc), rc, passwordAdvice ? passwordAdvice : resultAdvice(rc));
  ULONGLONG size = present ? (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow : 0;
  if (!present || size != e.filesize)
    return fail(kExitPluginError, "%s: extracting %s gave %s, not %llu bytes", x.archiveText, name,
                present ? "a file of another size" : "no file", static_cast<unsigned long long>(e.filesize));
  FILETIME when;
  if (entryTime(e, when)) {
    HANDLE f = CreateFileW(written, FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      SetFileTime(f, nullptr, &when, &when);
      CloseHandle(f);
    }
  }
  joinText(temporary, written);
  return kExitOk;
}

void tally(Extraction &x, int status) {
  if (status == kExitOk) {
    ++x.done;
    return;
  }
  ++x.failed;
  if (status > x.status) x.status = status;
}

void extractEntry(Extraction &x, const wchar_t *dest, const ArchiveEntryW &e) {
  wchar_t joined[kNameSize], path[kFieldText], fileName[kFieldText];
  joinedName(e, joined);
  Utf8 name(joined);
  fieldText(path, e.path);
  fieldText(fileName, e.filename);
  if (!safeFolder(path) || !isPlainFileName(fileName[0] ? fileName : L"x"))
    return tally(x, fail(kExitPluginError, "%s: entry %s would leave the destination; not extracted",
                         x.archiveText, name.s));
  wchar_t folder[kPath];
  if (!joinText(folder, dest, path))
    return tally(x, fail(kExitFileError,
                         "%s: the folder of %s is too long in the destination (a Windows path "
                         "holds at most %d characters): not extracted; extract into a "
                         "folder with a shorter path",
                         x.archiveText, name.s, kPath - 1));
  for (wchar_t *c = folder; *c; ++c)
    if (*c == L'/') *c = L'\\';
  cutTrailingBackslash(folder);
  bool fresh = false;
  if (DWORD error = makeFolders(folder, fresh)) {
    char why[host::kReasonSize];
    host::errorText(error, why);
    return tally(x, fail(kExitFileError, "%s: cannot make folder %s: %s", x.archiveText,
                         Utf8(folder).s, why));
  }
  if (!fileName[0]) return;  // a folder entry: made above; only files are counted

  wchar_t target[kPath];
  if (!joinText(target, folder, L"\\", fileName))
    return tally(x, fail(kExitFileError,
                         "%s: the path of %s is too long in the destination (a Windows path "
                         "holds at most %d characters): not extracted; extract into a "
                         "folder with a shorter path",
                         x.archiveText, name.s, kPath - 1));
  DWORD there = fresh ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(target);
  if (there != INVALID_FILE_ATTRIBUTES && (there & FILE_ATTRIBUTE_DIRECTORY))
    return tally(x, fail(kExitFileError, "%s: cannot write %s: a folder of that name is in the way",
                         x.archiveText, Utf8(target).s));
  if (there != INVALID_FILE_ATTRIBUTES && !x.overwrite) {
    say("  %s: exists, kept\n", name.s);
    ++x.kept;
    return;
  }
  // Windows refuses to replace a read-only file; Wine does not, so zemuhost asks itself.
  if (there != INVALID_FILE_ATTRIBUTES && (there & FILE_ATTRIBUTE_READONLY))
    return tally(x, fail(kExitFileError, "%s: cannot write %s: the file there is read-only",
                         x.archiveText, Utf8(target).s));

  wchar_t temporary[kPath] = {}, scratch[kPath] = {};
  int status = fetchEntry(x, folder, target, name.s, e, there == INVALID_FILE_ATTRIBUTES, temporary,
                          scratch);
  bool progressShown = host::finishProgress();
  if (status == kExitOk && wcscmp(temporary, target) == 0) {
    if (!progressShown) say("  %s\n", name.s);  // written in place, as a new file
  } else if (status == kExitOk) {
    // Without --overwrite the rename refuses a file that appeared meanwhile.
    if (!MoveFileExW(temporary, target, x.overwrite ? MOVEFILE_REPLACE_EXISTING : 0)) {
      DWORD error = GetLastError();
      DeleteFileW(temporary);
      if (!x.overwrite && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) &&
          !isFolder(target)) {
        say("  %s: exists, kept\n", name.s);
        ++x.kept;
        status = -1;
      } else {
        status = writeFailure(x, target, error);
      }
    } else if (!progressShown) {
      say("  %s\n", name.s);
    }
  } else if (temporary[0]) {
    DeleteFileW(temporary);
  }
  if (scratch[0]) removeTemporaryFolder(scratch);
  if (status >= 0) tally(x, status);
}

int commandExtract(const Plugin &p, int argc, wchar_t **argv) {
  static Extraction x;
  memset(&x, 0, sizeof x);
  x.plugin = &p;
  x.counter = GetTickCount();
  const wchar_t *operands[2] = {};
  int names = 0, operandCount = 0;
  wchar_t **nameArgs = argv;
  // Options may stand anywhere; the first two other arguments are the archive and the
  // destination, the rest entry names, gathered in place.
  for (int i = 0; i < argc; ++i) {
    if (wcscmp(argv[i], L"--overwrite") == 0)
      x.overwrite = true;
    else if (operandCount < 2)
      operands[operandCount++] = argv[i];
    else
      nameArgs[names++] = argv[i];
  }
  if (operandCount < 2) return fail(kExitUsage, "extract: name an archive and a destination folder");
  x.archive = operands[0];
  memcpy(x.archiveText, Utf8(x.archive).s, sizeof x.archiveText);
  wchar_t dest[kPath];
  // The destination's full path needs room for a backslash and at least one name after it.
  DWORD n = GetFullPathNameW(operands[1], kPath, dest, nullptr);
  if (!n) {
    char why[host::kReasonSize];
    host::errorText(GetLastError(), why);
    return fail(kExitUsage, "%s: not a usable destination folder: %s; name another folder",
                Utf8(operands[1]).s, why);
  }
  if (n + 1 >= static_cast<DWORD>(kPath)) {
    // A buffer too small for it gets the length it needs with the terminating NUL.
    DWORD length = n >= static_cast<DWORD>(kPath) ? n - 1 : n;
    return fail(kExitUsage,
                "%s: the destination folder's path is too long: %lu characters in full, and a "
                "Windows path holds at most %d with the file names inside it; name a shorter "
                "folder, such as C:\\out",
                Utf8(operands[1]).s, static_cast<unsigned long>(length), kPath - 1);
  }
  if (dest[n - 1] != L'\\') joinText(dest, dest, L"\\");
  Archive a;
  int rc = openArchive(p, x.archive, a);
  if (rc != kExitOk) return rc;
  if (!nameForPlugin(p, x.archive, x.archiveName)) {
    closeArchive(a);
    return kExitFileError;
  }
  wchar_t root[kPath];
  joinText(root, dest);
  cutTrailingBackslash(root);
  bool fresh = false;
  if (DWORD error = makeFolders(root, fresh)) {
    closeArchive(a);
    char why[host::kReasonSize];
    host::errorText(error, why);
    return fail(kExitFileError, "%s: cannot make the destination: %s", Utf8(dest).s, why);
  }
  // An entry that fails is reported and left out; the others are still extracted, and the
  // exit code tells that something failed.
  ArchiveEntryW widened;
  for (size_t i = 0; i < a.count; ++i) {
    const ArchiveEntryW &e = entryAt(a, i, widened);
    if (wanted(e, names, nameArgs)) extractEntry(x, dest, e);
  }
  bool missing = reportMissingNames(a, x.archiveText, names, nameArgs);
  closeArchive(a);
  // The counts are of files; folders are made as the files need them and not counted.
  char keptText[96] = "";
  if (x.kept)
    snprintf(keptText, sizeof keptText, ", %d existing file%s kept (--overwrite replaces %s)", x.kept,
             x.kept == 1 ? "" : "s", x.kept == 1 ? "it" : "them");
  const char *files = x.done == 1 ? "file" : "files";
  if (x.failed) {
    complain("%s: %d %s extracted to %s, %d failed%s; each failure is named above with its cause",
             x.archiveText, x.done, files, Utf8(dest).s, x.failed, keptText);
    return missing ? kExitPluginError : x.status;
  }
  say("%s: %d %s extracted to %s through %s%s\n", x.archiveText, x.done, files, Utf8(dest).s,
      a.taker, keptText);
  return missing ? kExitPluginError : kExitOk;
}

// Points the proxy at a member folder as the dialog's RELOAD does: the folder is scanned with the
// proxy's own scan and, when it holds a member, the settings are saved with the new member list.
// A folder without one leaves the settings as they were. The proxy is mapped without being
// started, so that it cannot write its settings back over these. The settings hold 8-bit paths:
// a folder whose name has no exact 8-bit form (nor a short name that has one) is refused.
int commandSetup(const wchar_t *proxyPath, const wchar_t *folderArg) {
  wchar_t full[kPath];
  if (!GetFullPathNameW(proxyPath, kPath, full, nullptr) ||
      GetFileAttributesW(full) == INVALID_FILE_ATTRIBUTES)
    return fail(kExitNoPlugin, "%s: plug-in not found", Utf8(proxyPath).s);
  char why[host::kReasonSize];
  if (host::moduleFileProblem(full, why))
    return fail(kExitNoPlugin, "%s: not the proxy: %s", Utf8(full).s, why);
  wchar_t folderW[kPath];
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  if (GetFullPathNameW(folderArg, kPath, folderW, nullptr)) attributes = GetFileAttributesW(folderW);
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return fail(kExitUsage, "%s: folder not found", Utf8(folderArg).s);
  if (!zemu::ensureTrailingBackslash(folderW, sizeof folderW))
    return fail(kExitUsage, "%s: folder path too long", Utf8(folderArg).s);

  HMODULE proxy = LoadLibraryExW(full, nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (!proxy) {
    host::errorText(GetLastError(), why);
    return fail(kExitNoPlugin, "%s: cannot be loaded: %s", Utf8(full).s, why);
  }
  // Only the proxy has GetCurrentPlugin; setup of any other plug-in would write settings that
  // nothing reads.
  if (!GetProcAddress(proxy, "GetCurrentPlugin")) {
    FreeLibrary(proxy);
    return fail(kExitNoPlugin, "%s: not the proxy " ZEMU_PLUGIN_NAME
                ", which alone has members to set up", Utf8(full).s);
  }
  host::readProxySettings(proxy);
  zemu::ProxyState &s = zemu::g_state;
  zemu::copyText(s.pluginPath, sizeof s.pluginPath, folderW);
  zemu::scanPluginFolder();
  uint32_t found = s.memberCount;
  if (!found) {
    fail(kExitNotAccepted, "%s: no archive plug-in there; the settings (%s) are left as they were",
         Utf8(folderW).s, Utf8(s.iniPath).s);
    host::surveyFolder(folderW);
  } else {
    zemu::saveSettings();
    say("%s now routes to %u member(s) in %s (settings: %s)\n", Utf8(zemu::fileNamePartW(full)).s,
        s.memberCount, Utf8(s.pluginPath).s, Utf8(s.iniPath).s);
    // A member that cannot run shows why (the helper it needs is missing) in place of its masks.
    for (uint32_t i = 0; i < s.memberCount; ++i) {
      wchar_t note[zemu::kMemberNoteSize];
      const bool cannotRun = zemu::memberNote(s.memberTable[i], note);
      say("  %-16s %s  %s\n", Utf8(s.memberTable[i].fileName).s,
          s.memberTable[i].active ? "on " : "off",
          Utf8(cannotRun ? note : s.memberTable[i].maskList).s);
    }
    host::flushOutput();
    host::surveyFolder(folderW);
  }
  host::closeProxySettings();
  FreeLibrary(proxy);
  return found ? kExitOk : kExitNotAccepted;
}

void usage() {
  say("usage: zemuhost [--plugin PLUGIN] [--password PW] COMMAND ARGUMENTS\n"
      "  which FILE...                  tell which plug-in takes each file, or why none does\n"
      "  list ARCHIVE                   list the entries: method, size, packed size, date, name\n"
      "  extract [--overwrite] ARCHIVE DEST [NAME...]\n"
      "                                 extract all entries, or the named ones, into DEST,\n"
      "                                 recreating the archive's folders; files already there\n"
      "                                 are kept unless --overwrite is given\n"
      "  setup DIR                      point the proxy at the member folder DIR: scan it and\n"
      "                                 save the member list, as the dialog's RELOAD does; a\n"
      "                                 folder without a member is refused\n"
      "  --help                         show this text\n"
      "PLUGIN defaults to " ZEMU_PLUGIN_NAME " beside zemuhost.exe, with its own settings.\n"
      "PW is the password of encrypted entries (ARC00AM's zip entries); without it zemuhost\n"
      "asks at the console, without echo, and asks nothing when standard input is not a\n"
      "console: such entries then fail.\n"
      "Names may hold any Unicode character: they reach a plug-in with the wide calls as they\n"
      "are, and a plug-in with only the 8-bit calls when the system code page holds them (or\n"
      "the file's short name). Output to a console is Unicode; output to a file or a pipe is\n"
      "UTF-8, whatever the code page.\n"
      "Exit codes: 0 done, 2 wrong arguments, 3 the plug-in cannot be used, 4 no plug-in takes\n"
      "the file (or setup found none), 5 the plug-in failed or an entry is damaged, 6 a file\n"
      "cannot be read or written.\n"
      "Members leave some entries out of their listings (unsafe names, names the code page\n"
      "cannot hold, links, encrypted entries): see \"Limits\" in USERGUIDE.html beside this\n"
      "program.\n");
}

int run(int argc, wchar_t **argv) {
  wchar_t pluginPath[kPath];
  besideThisProgram(pluginPath, zemu::kModuleFileName);
  int i = 1;
  if (i < argc && (wcscmp(argv[i], L"--help") == 0 || wcscmp(argv[i], L"-h") == 0)) {
    usage();
    return kExitOk;
  }
  for (;;) {  // the options before the command, in any order
    if (i + 1 < argc && wcscmp(argv[i], L"--plugin") == 0) {
      joinText(pluginPath, argv[i + 1]);
      i += 2;
    } else if (i + 1 < argc && wcscmp(argv[i], L"--password") == 0) {
      host::setPassword(argv[i + 1]);
      i += 2;
    } else {
      break;
    }
  }
  if (i >= argc) {
    usage();
    return fail(kExitUsage, "no command given");
  }
  const wchar_t *command = argv[i++];
  int rest = argc - i;
  wchar_t **args = argv + i;
  if (wcscmp(command, L"setup") == 0) {
    if (rest != 1) return fail(kExitUsage, "setup: name one folder");
    return commandSetup(pluginPath, args[0]);
  }
  bool known = wcscmp(command, L"which") == 0 || wcscmp(command, L"list") == 0 ||
               wcscmp(command, L"extract") == 0;
  if (!known) return fail(kExitUsage, "unknown command %s (see --help)", Utf8(command).s);
  if (wcscmp(command, L"list") == 0 && rest != 1) return fail(kExitUsage, "list: name one archive");

  Plugin p;
  int rc = openPlugin(p, pluginPath);
  if (rc != kExitOk) return rc;
  if (wcscmp(command, L"which") == 0)
    rc = commandWhich(p, rest, args);
  else if (wcscmp(command, L"list") == 0)
    rc = commandList(p, args[0]);
  else
    rc = commandExtract(p, rest, args);
  host::flushOutput();
  host::closeProxySettings();
  FreeLibrary(p.module);
  return rc;
}

}  // namespace

// The arguments as UTF-16 (the program is linked with -municode), so that names outside the
// system code page arrive whole.
int wmain(int argc, wchar_t **argv) {
  host::outputStart();
  int rc = run(argc, argv);
  host::flushOutput();
  host::forgetPassword();
  return rc;
}
