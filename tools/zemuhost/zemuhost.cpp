// zemuhost: a console host for "00AM" plug-ins. It loads one plug-in (ZEMU00AM.SPI beside it by
// default, with its settings) and tells which plug-in takes a file, lists archives and extracts
// them, recreating their folders. Every failure prints one line naming its cause and exits nonzero.
// An entry reaches its own name only complete and checked: it is written under a temporary name
// beside its target and renamed, so a failed entry leaves the file that was there as it was.
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "base/names.h"
#include "base/paths.h"
#include "core/settings.h"
#include "core/state.h"
#include "exports/exports.h"
#include "members/bind.h"
#include "members/scan.h"
#include "tools/zemuhost/output.h"
#include "tools/zemuhost/reasons.h"

namespace {

using host::complain;
using host::explain;
using host::say;
using zemu::kHeadSize;
constexpr DWORD kProgressFrom = 1 << 20;       // entries from 1 MiB on show a progress line
constexpr DWORD kMemoryEntryLimit = 64 << 20;  // larger entries go through a temporary folder
constexpr int kPath = MAX_PATH;
constexpr int kFieldText = zemu::kFieldSize + 1;  // a record field as text: it may fill its field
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
using zemu::kEntrySize;

using zemu::GetArchiveInfoFn;
using zemu::GetFileFn;
using zemu::GetPluginInfoFn;
using zemu::IsSupportedFn;
using zemu::ProgressFn;
using zemu::GetCurrentPluginFn;

struct Plugin {
  char path[kPath];
  HMODULE module;
  IsSupportedFn isSupported;
  GetArchiveInfoFn getArchiveInfo;
  GetFileFn getFile;
  GetCurrentPluginFn getCurrentPlugin;  // only the proxy has it
};

int fail(int code, const char *fmt, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)));
int fail(int code, const char *fmt, ...) {
  char line[4 * kPath];
  va_list args;
  va_start(args, fmt);
  vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  complain("%s", line);
  return code;
}

const char *resultText(int code) {
  switch (code) {
    case -1: return "not supported by the plug-in (an encrypted entry, or a method it lacks)";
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

template <typename F>
F resolve(HMODULE m, const char *name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(m, name)));
}

void besideThisProgram(char (&out)[kPath], const char *name) {
  GetModuleFileNameA(nullptr, out, kPath);
  zemu::cutToDirectory(out);
  zemu::appendText(out, kPath, name);
}

int openPlugin(Plugin &p, const char *path) {
  memset(&p, 0, sizeof p);
  if (!GetFullPathNameA(path, kPath, p.path, nullptr))
    return fail(kExitNoPlugin, "%s: not a plug-in path", path);
  if (GetFileAttributesA(p.path) == INVALID_FILE_ATTRIBUTES)
    return fail(kExitNoPlugin, "%s: plug-in not found", p.path);
  char why[host::kReasonSize];
  if (host::moduleFileProblem(p.path, why))
    return fail(kExitNoPlugin, "%s: cannot be loaded: %s", p.path, why);
  p.module = LoadLibraryA(p.path);
  if (!p.module) {
    host::errorText(GetLastError(), why);
    return fail(kExitNoPlugin, "%s: cannot be loaded: %s", p.path, why);
  }
  auto info = resolve<GetPluginInfoFn>(p.module, "GetPluginInfo");
  char type[16] = {};
  if (!info || info(0, type, sizeof type) <= 0 || strcmp(type, "00AM") != 0)
    return fail(kExitNoPlugin, "%s: not an archive (00AM) plug-in", p.path);
  p.isSupported = resolve<IsSupportedFn>(p.module, "IsSupported");
  p.getArchiveInfo = resolve<GetArchiveInfoFn>(p.module, "GetArchiveInfo");
  p.getFile = resolve<GetFileFn>(p.module, "GetFile");
  p.getCurrentPlugin = resolve<GetCurrentPluginFn>(p.module, "GetCurrentPlugin");
  if (!p.isSupported || !p.getArchiveInfo || !p.getFile)
    return fail(kExitNoPlugin, "%s: lacks the archive functions", p.path);
  return kExitOk;
}

// Offers the file to the plug-in with its first bytes, as hosts do.
int offer(const Plugin &p, const char *file, char (&taker)[kPath]) {
  HANDLE f = CreateFileA(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return fail(kExitFileError, "%s: file not found", file);
  static char head[kHeadSize];
  memset(head, 0, sizeof head);
  DWORD got = 0;
  BOOL read = ReadFile(f, head, sizeof head, &got, nullptr);
  CloseHandle(f);
  if (!read) return fail(kExitFileError, "%s: cannot be read", file);
  if (!p.isSupported(file, reinterpret_cast<zemu::SpiArg>(head))) {
    host::explainRefusal(p.module, p.getCurrentPlugin != nullptr, file);
    return kExitNotAccepted;
  }
  taker[0] = '\0';
  if (p.getCurrentPlugin) p.getCurrentPlugin(taker, kPath);
  if (!taker[0]) zemu::copyText(taker, kPath, zemu::fileNamePart(p.path));
  return kExitOk;
}

// An archive the plug-in accepts, with the plug-in that took it and its listing, a locked array
// of count records up to the end record.
struct Archive {
  char taker[kPath];
  HLOCAL h;
  const ArchiveEntry *entries;
  size_t count;
};

void closeArchive(Archive &a) {
  LocalUnlock(a.h);
  LocalFree(a.h);
}

int openArchive(const Plugin &p, const char *file, Archive &a) {
  int rc = offer(p, file, a.taker);
  if (rc != kExitOk) return rc;
  HLOCAL &h = a.h;
  h = nullptr;
  rc = p.getArchiveInfo(file, 0, 0, &h);
  if (rc != 0) {
    if (h) LocalFree(h);
    return fail(kExitPluginError, "%s: the plug-in reports %s (%d)", file, resultText(rc), rc);
  }
  if (!h) return fail(kExitPluginError, "%s: the plug-in returned no listing", file);
  a.entries = static_cast<const ArchiveEntry *>(LocalLock(h));
  size_t records = LocalSize(h) / kEntrySize;
  for (a.count = 0; a.count < records && a.entries[a.count].method[0]; ++a.count) {
  }
  return kExitOk;
}

// Joined name of an entry, as the proxy and the members join it for GetFileInfo.
void joinedName(const ArchiveEntry &e, char (&out)[2 * kPath]) {
  static_assert(sizeof out >= zemu::kJoinedNameSize, "room for any joined name");
  zemu::joinedName(e.path, e.filename, out);
}

// A record field as text: up to its NUL or the end of the field.
void fieldText(char (&out)[kFieldText], const char *field) {
  size_t n = strnlen(field, zemu::kFieldSize);
  memcpy(out, field, n);
  out[n] = '\0';
}

void formatTime(zemu::SpiLong stamp, char (&out)[32]) {
  time_t t = stamp;
  struct tm *tm = gmtime(&t);
  if (tm)
    strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", tm);
  else
    strcpy(out, "-");
}

int commandWhich(const Plugin &p, int argc, char **argv) {
  if (argc < 1) return fail(kExitUsage, "which: name at least one file");
  int status = kExitOk;
  for (int i = 0; i < argc; ++i) {
    char taker[kPath];
    int rc = offer(p, argv[i], taker);
    if (rc == kExitOk)
      say("%s: %s\n", argv[i], taker);
    else
      status = rc;
  }
  return status;
}

int commandList(const Plugin &p, const char *file) {
  Archive a;
  int rc = openArchive(p, file, a);
  if (rc != kExitOk) return rc;
  say("%s: %zu entries, through %s\n", file, a.count, a.taker);
  say("%-8s %10s %10s  %-19s  %s\n", "method", "size", "packed", "date (UTC)", "name");
  for (size_t i = 0; i < a.count; ++i) {
    const ArchiveEntry &e = a.entries[i];
    char method[zemu::kMethodSize + 1] = {}, when[32], name[2 * kPath];
    memcpy(method, e.method, zemu::kMethodSize);
    formatTime(e.timestamp, when);
    joinedName(e, name);
    say("%-8s %10llu %10llu  %-19s  %s\n", method, static_cast<unsigned long long>(e.filesize),
        static_cast<unsigned long long>(e.compsize), when, name);
  }
  closeArchive(a);
  return kExitOk;
}

// True when every part of an entry's folder names a folder inside the destination.
bool safeFolder(const char *path) {
  if (path[0] == '\\' || path[0] == '/') return false;
  const char *part = path;
  for (const char *c = path;; c = CharNextA(c)) {
    if (*c == ':') return false;
    if (*c == '\\' || *c == '/' || *c == '\0') {
      size_t n = static_cast<size_t>(c - part);
      if ((n == 1 && part[0] == '.') || (n == 2 && part[0] == '.' && part[1] == '.')) return false;
      if (!*c) return true;
      part = c + 1;
    }
  }
}

// Cuts a backslash that ends path; a trail byte 0x5C of a double-byte character stays.
void cutTrailingBackslash(char *path) {
  const char *last = zemu::lastBackslash(path);
  if (last && last[1] == '\0') path[last - path] = '\0';
}

bool isFolder(const char *path) {
  DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Makes one folder; 0 when it exists afterwards, else why not. A folder that could not be made
// counts as made only when a folder of that name is there.
DWORD makeFolder(const char *folder) {
  if (CreateDirectoryA(folder, nullptr)) return 0;
  DWORD error = GetLastError();
  DWORD attributes = GetFileAttributesA(folder);
  if (attributes == INVALID_FILE_ATTRIBUTES) return error ? error : ERROR_PATH_NOT_FOUND;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : ERROR_ALREADY_EXISTS;
}

// The folders this run has made or found, so that an entry in a folder seen before costs no
// system call: a small table replaced round robin, enough for archives that alternate folders.
// A folder this run made held nothing of the user's, so its entries need no look for a file
// already there (the rename that refuses to replace still catches an entry named twice).
constexpr int kKnownFolders = 64;
struct KnownFolders {
  char path[kKnownFolders][kPath];
  bool made[kKnownFolders];  // made by this run
  int next;
};
KnownFolders g_known;

// The table slot of folder, or -1.
int knownFolder(const char *folder) {
  for (int i = 0; i < kKnownFolders; ++i)
    if (strcmp(g_known.path[i], folder) == 0) return i;
  return -1;
}

void rememberFolder(const char *folder, bool made) {
  zemu::copyText(g_known.path[g_known.next], kPath, folder);
  g_known.made[g_known.next] = made;
  g_known.next = (g_known.next + 1) % kKnownFolders;
}

// Makes folder and every folder on its way; 0 when it is there afterwards, else why not. made
// tells whether this run made it.
DWORD makeFolders(const char *folder, bool &made) {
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
  char partial[kPath];
  size_t n = strlen(folder);
  if (n >= sizeof partial) return ERROR_FILENAME_EXCED_RANGE;
  for (const char *c = folder; *c; c = CharNextA(c)) {
    if (*c == '\\' && c > folder && c[-1] != ':' && c[-1] != '\\') {
      memcpy(partial, folder, c - folder);
      partial[c - folder] = '\0';
      if (!isFolder(partial)) CreateDirectoryA(partial, nullptr);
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
  const char *name;
};
Progress g_progress;

int WINAPI progressOfEntry(int num, int denom, zemu::SpiLong) {
  if (denom > 0) host::showProgress(g_progress.name, static_cast<int>(100LL * num / denom), num >= denom);
  return 0;
}

bool wanted(const ArchiveEntry &e, int argc, char **argv) {
  if (argc == 0) return true;
  char name[2 * kPath];
  joinedName(e, name);
  for (int i = 0; i < argc; ++i) {
    char asked[2 * kPath];
    zemu::copyText(asked, sizeof asked, argv[i]);
    for (char *c = asked; *c; c = CharNextA(c))
      if (*c == '/') *c = '\\';
    if (lstrcmpiA(asked, name) == 0) return true;
  }
  return false;
}

// One extraction run: its options and what became of the entries.
struct Extraction {
  const Plugin *plugin;
  const char *archive;
  bool overwrite;
  int done, kept, failed, status;
  DWORD counter;  // for temporary names
};

// The entry's time as a FILETIME; false when the record holds none.
bool entryTime(const ArchiveEntry &e, FILETIME &out) {
  if (e.timestamp <= 0) return false;
  ULONGLONG t = static_cast<ULONGLONG>(e.timestamp) * kFileTimePerSecond + kFileTimeOf1970;
  out.dwLowDateTime = static_cast<DWORD>(t);
  out.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return true;
}

// A name in folder that is not taken, for a file (CREATE_NEW, the handle returned) or a folder
// (made, INVALID_HANDLE_VALUE returned); empty when none could be had, with the error.
HANDLE makeTemporary(Extraction &x, const char *folder, bool asFolder, char (&out)[kPath]) {
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < kTemporaryTries; ++attempt) {
    DWORD n = (GetCurrentProcessId() * 7919u + x.counter++) & 0xFFFFF;
    if (snprintf(out, sizeof out, "%s\\~zm%05lX.tmp", folder, n) >= static_cast<int>(sizeof out)) {
      error = ERROR_FILENAME_EXCED_RANGE;
      break;
    }
    if (asFolder) {
      if (CreateDirectoryA(out, nullptr)) return INVALID_HANDLE_VALUE;
    } else {
      HANDLE h = CreateFileA(out, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
      if (h != INVALID_HANDLE_VALUE) return h;
    }
    error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  out[0] = '\0';
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

int writeFailure(const Extraction &x, const char *path, DWORD error) {
  char why[host::kReasonSize];
  host::errorText(error, why);
  return fail(kExitFileError, "%s: cannot write %s: %s", x.archive, path, why);
}

// Writes bytes to a temporary file beside target, with the entry's time, checking that every
// byte was written.
// kExitOk with the file's name in temporary.
int writeTemporary(Extraction &x, const char *folder, const char *target, const void *bytes,
                   DWORD size, const ArchiveEntry &e, char (&temporary)[kPath]) {
  HANDLE f = makeTemporary(x, folder, false, temporary);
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
  DeleteFileA(temporary);
  return writeFailure(x, target, error ? error : ERROR_WRITE_FAULT);
}

// Removes a temporary folder and whatever a member left in it.
void removeTemporaryFolder(const char *folder) {
  char pattern[kPath];
  if (snprintf(pattern, sizeof pattern, "%s\\*", folder) < static_cast<int>(sizeof pattern)) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        char path[kPath];
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        if (snprintf(path, sizeof path, "%s\\%s", folder, found.cFileName) < static_cast<int>(sizeof path))
          DeleteFileA(path);
      } while (FindNextFileA(search, &found));
      FindClose(search);
    }
  }
  RemoveDirectoryA(folder);
}

// The entry from the plug-in into a checked temporary file beside target: through memory, or,
// for a large entry or a plug-in that cannot give one in memory, through a temporary folder the
// plug-in writes into. kExitOk with the file's name in temporary and its folder (if any) in
// scratch.
int fetchEntry(Extraction &x, const char *folder, const char *target, const char *name,
               const ArchiveEntry &e, char (&temporary)[kPath], char (&scratch)[kPath]) {
  const Plugin &p = *x.plugin;
  bool showing = e.filesize >= kProgressFrom && host::outputIsConsole();
  g_progress.name = name;
  ProgressFn progress = showing ? progressOfEntry : nullptr;
  scratch[0] = '\0';
  int rc = zemu::kResultNotProvided;
  if (e.filesize <= kMemoryEntryLimit) {
    HLOCAL h = nullptr;
    rc = p.getFile(x.archive, static_cast<zemu::SpiLong>(e.position), reinterpret_cast<char *>(&h),
                   zemu::kOutputMemory, progress, 0);
    if (rc == zemu::kResultSuccess) {
      if (!h) return fail(kExitPluginError, "%s: extracting %s gave no data", x.archive, name);
      const void *bytes = LocalLock(h);
      SIZE_T have = LocalSize(h);
      int status = kExitOk;
      if (!bytes || have < e.filesize)
        status = fail(kExitPluginError, "%s: extracting %s gave %lu bytes, not %llu", x.archive,
                      name, static_cast<unsigned long>(have), static_cast<unsigned long long>(e.filesize));
      else
        status = writeTemporary(x, folder, target, bytes, static_cast<DWORD>(e.filesize), e, temporary);
      LocalUnlock(h);
      LocalFree(h);
      return status;
    }
    if (h) LocalFree(h);
  }
  if (rc != zemu::kResultNotProvided && rc != zemu::kResultNoMemory)
    return fail(kExitPluginError, "%s: extracting %s failed: %s (%d)", x.archive, name,
                resultText(rc), rc);

  makeTemporary(x, folder, true, scratch);
  if (!scratch[0]) return writeFailure(x, target, GetLastError());
  rc = p.getFile(x.archive, static_cast<zemu::SpiLong>(e.position), scratch, zemu::kOutputDisk,
                 progress, 0);
  char written[kPath];
  WIN32_FILE_ATTRIBUTE_DATA data;
  bool present = snprintf(written, sizeof written, "%s\\%s", scratch, e.filename) <
                     static_cast<int>(sizeof written) &&
                 GetFileAttributesExA(written, GetFileExInfoStandard, &data);
  if (rc != 0)
    return fail(kExitPluginError, "%s: extracting %s failed: %s (%d)", x.archive, name,
                resultText(rc), rc);
  ULONGLONG size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  if (!present || size != e.filesize)
    return fail(kExitPluginError, "%s: extracting %s gave %s, not %llu bytes", x.archive, name,
                present ? "a file of another size" : "no file", static_cast<unsigned long long>(e.filesize));
  FILETIME when;
  if (entryTime(e, when)) {
    HANDLE f = CreateFileA(written, FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      SetFileTime(f, nullptr, &when, &when);
      CloseHandle(f);
    }
  }
  zemu::copyText(temporary, sizeof temporary, written);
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

void extractEntry(Extraction &x, const char *dest, const ArchiveEntry &e) {
  char name[2 * kPath], path[kFieldText], fileName[kFieldText];
  joinedName(e, name);
  fieldText(path, e.path);
  fieldText(fileName, e.filename);
  if (!safeFolder(path) || !zemu::isPlainFileName(fileName[0] ? fileName : "x"))
    return tally(x, fail(kExitPluginError, "%s: entry %s would leave the destination; not extracted",
                         x.archive, name));
  char folder[kPath];
  if (snprintf(folder, sizeof folder, "%s%s", dest, path) >= static_cast<int>(sizeof folder))
    return tally(x, fail(kExitFileError, "%s: the folder of %s is too long", x.archive, name));
  for (char *c = folder; *c; c = CharNextA(c))
    if (*c == '/') *c = '\\';
  cutTrailingBackslash(folder);
  bool fresh = false;
  if (DWORD error = makeFolders(folder, fresh)) {
    char why[host::kReasonSize];
    host::errorText(error, why);
    return tally(x, fail(kExitFileError, "%s: cannot make folder %s: %s", x.archive, folder, why));
  }
  if (!fileName[0]) return tally(x, kExitOk);  // a folder entry

  char target[kPath];
  if (snprintf(target, sizeof target, "%s\\%s", folder, fileName) >= static_cast<int>(sizeof target))
    return tally(x, fail(kExitFileError, "%s: the path of %s is too long", x.archive, name));
  DWORD there = fresh ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(target);
  if (there != INVALID_FILE_ATTRIBUTES && (there & FILE_ATTRIBUTE_DIRECTORY))
    return tally(x, fail(kExitFileError, "%s: cannot write %s: a folder of that name is in the way",
                         x.archive, target));
  if (there != INVALID_FILE_ATTRIBUTES && !x.overwrite) {
    say("  %s: exists, kept\n", name);
    ++x.kept;
    return;
  }
  // Windows refuses to replace a read-only file; Wine does not, so zemuhost asks itself.
  if (there != INVALID_FILE_ATTRIBUTES && (there & FILE_ATTRIBUTE_READONLY))
    return tally(x, fail(kExitFileError, "%s: cannot write %s: the file there is read-only",
                         x.archive, target));

  char temporary[kPath] = {}, scratch[kPath] = {};
  int status = fetchEntry(x, folder, target, name, e, temporary, scratch);
  bool progressShown = host::finishProgress();
  if (status == kExitOk) {
    // Without --overwrite the rename refuses a file that appeared meanwhile.
    if (!MoveFileExA(temporary, target, x.overwrite ? MOVEFILE_REPLACE_EXISTING : 0)) {
      DWORD error = GetLastError();
      DeleteFileA(temporary);
      if (!x.overwrite && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) &&
          !isFolder(target)) {
        say("  %s: exists, kept\n", name);
        ++x.kept;
        status = -1;
      } else {
        status = writeFailure(x, target, error);
      }
    } else if (!progressShown) {
      say("  %s\n", name);
    }
  } else if (temporary[0]) {
    DeleteFileA(temporary);
  }
  if (scratch[0]) removeTemporaryFolder(scratch);
  if (status >= 0) tally(x, status);
}

int commandExtract(const Plugin &p, int argc, char **argv) {
  Extraction x = {};
  x.plugin = &p;
  x.counter = GetTickCount();
  const char *operands[2] = {};
  int names = 0, operandCount = 0;
  char **nameArgs = argv;
  // Options may stand anywhere; the first two other arguments are the archive and the
  // destination, the rest entry names, gathered in place.
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--overwrite") == 0)
      x.overwrite = true;
    else if (operandCount < 2)
      operands[operandCount++] = argv[i];
    else
      nameArgs[names++] = argv[i];
  }
  if (operandCount < 2) return fail(kExitUsage, "extract: name an archive and a destination folder");
  x.archive = operands[0];
  char dest[kPath];
  if (!GetFullPathNameA(operands[1], kPath, dest, nullptr) || !zemu::ensureTrailingBackslash(dest, kPath))
    return fail(kExitUsage, "%s: not a usable destination folder", operands[1]);
  Archive a;
  int rc = openArchive(p, x.archive, a);
  if (rc != kExitOk) return rc;
  char root[kPath];
  zemu::copyText(root, sizeof root, dest);
  cutTrailingBackslash(root);
  bool fresh = false;
  if (DWORD error = makeFolders(root, fresh)) {
    closeArchive(a);
    char why[host::kReasonSize];
    host::errorText(error, why);
    return fail(kExitFileError, "%s: cannot make the destination: %s", dest, why);
  }
  // An entry that fails is reported and left out; the others are still extracted, and the
  // exit code tells that something failed.
  for (size_t i = 0; i < a.count; ++i)
    if (wanted(a.entries[i], names, nameArgs)) extractEntry(x, dest, a.entries[i]);
  closeArchive(a);
  int seen = x.done + x.failed + x.kept;
  if (names > 0 && seen < names)
    return fail(kExitPluginError, "%s: some named entries are not in the archive", x.archive);
  char keptText[96] = "";
  if (x.kept)
    snprintf(keptText, sizeof keptText, ", %d existing file(s) kept (--overwrite replaces them)", x.kept);
  if (x.failed)
    return fail(x.status, "%s: %d entries extracted, %d failed%s", x.archive, x.done, x.failed, keptText);
  say("%s: %d entries extracted to %s through %s%s\n", x.archive, x.done, dest, a.taker, keptText);
  return kExitOk;
}

// Points the proxy at a member folder as the dialog's RELOAD does: the folder is scanned with the
// proxy's own scan and, when it holds a member, the settings are saved with the new member list.
// A folder without one leaves the settings as they were. The proxy is mapped without being
// started, so that it cannot write its settings back over these.
int commandSetup(const char *proxyPath, const char *folderArg) {
  char full[kPath];
  if (!GetFullPathNameA(proxyPath, kPath, full, nullptr) ||
      GetFileAttributesA(full) == INVALID_FILE_ATTRIBUTES)
    return fail(kExitNoPlugin, "%s: plug-in not found", proxyPath);
  char why[host::kReasonSize];
  if (host::moduleFileProblem(full, why))
    return fail(kExitNoPlugin, "%s: not the proxy: %s", full, why);
  char folder[kPath];
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  if (GetFullPathNameA(folderArg, kPath, folder, nullptr)) attributes = GetFileAttributesA(folder);
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return fail(kExitUsage, "%s: folder not found", folderArg);
  if (!zemu::ensureTrailingBackslash(folder, kPath))
    return fail(kExitUsage, "%s: folder path too long", folderArg);

  HMODULE proxy = LoadLibraryExA(full, nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (!proxy) {
    host::errorText(GetLastError(), why);
    return fail(kExitNoPlugin, "%s: cannot be loaded: %s", full, why);
  }
  // Only the proxy has GetCurrentPlugin; setup of any other plug-in would write settings that
  // nothing reads.
  if (!GetProcAddress(proxy, "GetCurrentPlugin")) {
    FreeLibrary(proxy);
    return fail(kExitNoPlugin, "%s: not the proxy " ZEMU_PLUGIN_NAME
                ", which alone has members to set up", full);
  }
  host::readProxySettings(proxy);
  zemu::ProxyState &s = zemu::g_state;
  zemu::copyText(s.pluginPath, sizeof s.pluginPath, folder);
  zemu::scanPluginFolder();
  uint32_t found = s.memberCount;
  if (!found) {
    fail(kExitNotAccepted, "%s: no archive plug-in there; the settings (%s) are left as they were",
         folder, s.iniPath);
    host::surveyFolder(folder);
  } else {
    zemu::saveSettings();
    say("%s now routes to %u member(s) in %s (settings: %s)\n", zemu::fileNamePart(full),
        s.memberCount, s.pluginPath, s.iniPath);
    for (uint32_t i = 0; i < s.memberCount; ++i)
      say("  %-16s %s  %s\n", s.memberTable[i].fileName, s.memberTable[i].active ? "on " : "off",
          s.memberTable[i].maskList);
    host::flushOutput();
    host::surveyFolder(folder);
  }
  host::closeProxySettings();
  FreeLibrary(proxy);
  return found ? kExitOk : kExitNotAccepted;
}

void usage() {
  say("usage: zemuhost [--plugin PLUGIN] COMMAND ARGUMENTS\n"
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
      "Exit codes: 0 done, 2 wrong arguments, 3 the plug-in cannot be used, 4 no plug-in takes\n"
      "the file (or setup found none), 5 the plug-in failed or an entry is damaged, 6 a file\n"
      "cannot be read or written.\n"
      "Members leave some entries out of their listings (unsafe names, names the code page\n"
      "cannot hold, links, encrypted entries): see \"Limits\" in USERGUIDE.html beside this\n"
      "program.\n");
}

int run(int argc, char **argv) {
  char pluginPath[kPath];
  besideThisProgram(pluginPath, zemu::kModuleFileName);
  int i = 1;
  if (i < argc && (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)) {
    usage();
    return kExitOk;
  }
  if (i + 1 < argc && strcmp(argv[i], "--plugin") == 0) {
    zemu::copyText(pluginPath, sizeof pluginPath, argv[i + 1]);
    i += 2;
  }
  if (i >= argc) {
    usage();
    return fail(kExitUsage, "no command given");
  }
  const char *command = argv[i++];
  int rest = argc - i;
  char **args = argv + i;
  if (strcmp(command, "setup") == 0) {
    if (rest != 1) return fail(kExitUsage, "setup: name one folder");
    return commandSetup(pluginPath, args[0]);
  }
  bool known = strcmp(command, "which") == 0 || strcmp(command, "list") == 0 ||
               strcmp(command, "extract") == 0;
  if (!known) return fail(kExitUsage, "unknown command %s (see --help)", command);
  if (strcmp(command, "list") == 0 && rest != 1) return fail(kExitUsage, "list: name one archive");

  Plugin p;
  int rc = openPlugin(p, pluginPath);
  if (rc != kExitOk) return rc;
  if (strcmp(command, "which") == 0)
    rc = commandWhich(p, rest, args);
  else if (strcmp(command, "list") == 0)
    rc = commandList(p, args[0]);
  else
    rc = commandExtract(p, rest, args);
  host::flushOutput();
  host::closeProxySettings();
  FreeLibrary(p.module);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  host::outputStart();
  int rc = run(argc, argv);
  host::flushOutput();
  return rc;
}
