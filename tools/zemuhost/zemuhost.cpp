// zemuhost: a console host for "00AM" plug-ins. It loads one plug-in (ZEMU00AM.SPI beside it by
// default, with its settings) and tells which plug-in takes a file, lists archives and extracts
// them, recreating their folders. Every failure prints one line naming its cause and exits nonzero;
// an entry whose extraction fails leaves no file behind.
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

namespace {

using zemu::kHeadSize;
constexpr DWORD kProgressFrom = 1 << 20;  // entries from 1 MiB on show a progress line
constexpr int kPath = MAX_PATH;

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

int fail(int code, const char *fmt, ...) {
  fputs("zemuhost: ", stderr);
  va_list args;
  va_start(args, fmt);
  vfprintf(stderr, fmt, args);
  va_end(args);
  fputc('\n', stderr);
  return code;
}

const char *resultText(int code) {
  switch (code) {
    case -1: return "not implemented";
    case 1: return "stopped";
    case 2: return "unknown format";
    case 3: return "broken data";
    case 4: return "out of memory";
    case 5: return "memory error";
    case 6: return "file read error";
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
  p.module = LoadLibraryA(p.path);
  if (!p.module) return fail(kExitNoPlugin, "%s: cannot be loaded (error %lu)", p.path, GetLastError());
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
  if (!p.isSupported(file, static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(head))))
    return fail(kExitNotAccepted, "%s: no plug-in accepts this file", file);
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

void formatTime(LONG stamp, char (&out)[32]) {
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
      printf("%s: %s\n", argv[i], taker);
    else
      status = rc;
  }
  return status;
}

int commandList(const Plugin &p, const char *file) {
  Archive a;
  int rc = openArchive(p, file, a);
  if (rc != kExitOk) return rc;
  printf("%s: %zu entries, through %s\n", file, a.count, a.taker);
  printf("%-8s %10s %10s  %-19s  %s\n", "method", "size", "packed", "date (UTC)", "name");
  for (size_t i = 0; i < a.count; ++i) {
    const ArchiveEntry &e = a.entries[i];
    char method[9] = {}, when[32], name[2 * kPath];
    memcpy(method, e.method, 8);
    formatTime(e.timestamp, when);
    joinedName(e, name);
    printf("%-8s %10lu %10lu  %-19s  %s\n", method, e.filesize, e.compsize, when, name);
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

bool makeFolders(const char *folder) {
  char partial[kPath];
  size_t n = strlen(folder);
  if (n >= sizeof partial) return false;
  for (const char *c = folder; *c; c = CharNextA(c)) {
    if (*c == '\\' && c > folder && c[-1] != ':') {
      memcpy(partial, folder, c - folder);
      partial[c - folder] = '\0';
      CreateDirectoryA(partial, nullptr);
    }
  }
  CreateDirectoryA(folder, nullptr);
  return GetFileAttributesA(folder) & FILE_ATTRIBUTE_DIRECTORY;
}

struct Progress {
  const char *name;
  int lastPercent;
};
Progress g_progress;

int WINAPI showProgress(int num, int denom, LONG) {
  if (denom > 0) {
    int percent = static_cast<int>(100LL * num / denom);
    if (percent != g_progress.lastPercent) {
      g_progress.lastPercent = percent;
      printf("\r  %s %3d%%", g_progress.name, percent);
      fflush(stdout);
    }
  }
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

int extractEntry(const Plugin &p, const char *file, const char *dest, const ArchiveEntry &e) {
  char name[2 * kPath];
  joinedName(e, name);
  if (!safeFolder(e.path) || !zemu::isPlainFileName(e.filename[0] ? e.filename : "x"))
    return fail(kExitPluginError, "%s: entry %s would leave the destination; not extracted", file, name);
  char folder[kPath];
  if (snprintf(folder, sizeof folder, "%s%s", dest, e.path) >= static_cast<int>(sizeof folder))
    return fail(kExitFileError, "%s: the folder of %s is too long", file, name);
  for (char *c = folder; *c; c = CharNextA(c))
    if (*c == '/') *c = '\\';
  size_t fl = strlen(folder);
  if (fl > 0 && folder[fl - 1] == '\\') folder[fl - 1] = '\0';
  if (!makeFolders(folder)) return fail(kExitFileError, "%s: cannot make folder %s", file, folder);
  if (!e.filename[0]) return kExitOk;  // a folder entry

  char target[kPath];
  if (snprintf(target, sizeof target, "%s\\%s", folder, e.filename) >= static_cast<int>(sizeof target))
    return fail(kExitFileError, "%s: the path of %s is too long", file, name);
  DeleteFileA(target);
  bool showing = e.filesize >= kProgressFrom;
  g_progress.name = name;
  g_progress.lastPercent = -1;
  int rc = p.getFile(file, static_cast<LONG>(e.position), folder, 0, showing ? showProgress : nullptr, 0);
  if (showing) printf("\n");
  WIN32_FILE_ATTRIBUTE_DATA written;
  bool present = GetFileAttributesExA(target, GetFileExInfoStandard, &written);
  if (rc != 0) {
    DeleteFileA(target);
    return fail(kExitPluginError, "%s: extracting %s failed: %s (%d)", file, name, resultText(rc), rc);
  }
  if (!present || written.nFileSizeHigh != 0 || written.nFileSizeLow != e.filesize) {
    DeleteFileA(target);
    return fail(kExitPluginError, "%s: extracting %s gave %s, not %lu bytes", file, name,
                present ? "a file of another size" : "no file", e.filesize);
  }
  printf("  %s\n", name);
  return kExitOk;
}

int commandExtract(const Plugin &p, const char *file, const char *destArg, int argc, char **argv) {
  char dest[kPath];
  if (!GetFullPathNameA(destArg, kPath, dest, nullptr) || !zemu::ensureTrailingBackslash(dest, kPath))
    return fail(kExitUsage, "%s: not a usable destination folder", destArg);
  Archive a;
  int rc = openArchive(p, file, a);
  if (rc != kExitOk) return rc;
  if (!makeFolders(dest)) {
    closeArchive(a);
    return fail(kExitFileError, "%s: cannot make the destination", dest);
  }
  // An entry that fails is reported and left out; the others are still extracted, and the
  // exit code tells that something failed.
  int done = 0, failed = 0, status = kExitOk;
  for (size_t i = 0; i < a.count; ++i) {
    if (!wanted(a.entries[i], argc, argv)) continue;
    int entryStatus = extractEntry(p, file, dest, a.entries[i]);
    if (entryStatus == kExitOk) {
      ++done;
    } else {
      ++failed;
      status = entryStatus;
    }
  }
  closeArchive(a);
  if (argc > 0 && done + failed < argc)
    return fail(kExitPluginError, "%s: some named entries are not in the archive", file);
  if (failed) return fail(status, "%s: %d entries extracted, %d failed", file, done, failed);
  printf("%s: %d entries extracted to %s through %s\n", file, done, dest, a.taker);
  return kExitOk;
}

// Points the proxy at a member folder as the dialog's RELOAD does: the settings are saved, the
// folder is scanned with the proxy's own scan, and the new member list is saved. The proxy is
// mapped without being started, so that it cannot write its settings back over these.
int commandSetup(const char *proxyPath, const char *folderArg) {
  char full[kPath];
  if (!GetFullPathNameA(proxyPath, kPath, full, nullptr) ||
      GetFileAttributesA(full) == INVALID_FILE_ATTRIBUTES)
    return fail(kExitNoPlugin, "%s: plug-in not found", proxyPath);
  char folder[kPath];
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  if (GetFullPathNameA(folderArg, kPath, folder, nullptr)) attributes = GetFileAttributesA(folder);
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return fail(kExitUsage, "%s: folder not found", folderArg);
  if (!zemu::ensureTrailingBackslash(folder, kPath))
    return fail(kExitUsage, "%s: folder path too long", folderArg);

  HMODULE proxy = LoadLibraryExA(full, nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (!proxy) return fail(kExitNoPlugin, "%s: cannot be mapped (error %lu)", full, GetLastError());
  zemu::ProxyState &s = zemu::g_state;
  memset(&s, 0, sizeof s);
  s.moduleHandle = proxy;
  s.insideSlot = TlsAlloc();
  zemu::locateSettingsFile();
  zemu::loadSettings();
  zemu::copyText(s.pluginPath, sizeof s.pluginPath, folder);
  zemu::saveSettings();
  zemu::scanPluginFolder();
  zemu::saveSettings();

  printf("%s now routes to %u member(s) in %s (settings: %s)\n", zemu::fileNamePart(full),
         s.memberCount, s.pluginPath, s.iniPath);
  for (uint32_t i = 0; i < s.memberCount; ++i)
    printf("  %-16s %s  %s\n", s.memberTable[i].fileName, s.memberTable[i].active ? "on " : "off",
           s.memberTable[i].maskList);
  uint32_t found = s.memberCount;
  zemu::freeMemberTable();
  FreeLibrary(proxy);
  return found ? kExitOk : fail(kExitNotAccepted, "%s: no 00AM plug-in found there", folder);
}

void usage(FILE *out) {
  fputs(
      "usage: zemuhost [--plugin PLUGIN] COMMAND ARGUMENTS\n"
      "  which FILE...                 tell which plug-in takes each file\n"
      "  list ARCHIVE                  list the entries: method, size, packed size, date, name\n"
      "  extract ARCHIVE DEST [NAME...] extract all entries, or the named ones, into DEST,\n"
      "                                recreating the archive's folders\n"
      "  setup DIR                     point the proxy at the member folder DIR: scan it and\n"
      "                                save the member list, as the dialog's RELOAD does\n"
      "  --help                        show this text\n"
      "PLUGIN defaults to " ZEMU_PLUGIN_NAME " beside zemuhost.exe, with its own settings.\n",
      out);
}

}  // namespace

int main(int argc, char **argv) {
  char pluginPath[kPath];
  besideThisProgram(pluginPath, zemu::kModuleFileName);
  int i = 1;
  if (i < argc && (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)) {
    usage(stdout);
    return kExitOk;
  }
  if (i + 1 < argc && strcmp(argv[i], "--plugin") == 0) {
    zemu::copyText(pluginPath, sizeof pluginPath, argv[i + 1]);
    i += 2;
  }
  if (i >= argc) {
    usage(stderr);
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
  if (strcmp(command, "extract") == 0 && rest < 2)
    return fail(kExitUsage, "extract: name an archive and a destination folder");

  Plugin p;
  int rc = openPlugin(p, pluginPath);
  if (rc != kExitOk) return rc;
  if (strcmp(command, "which") == 0)
    rc = commandWhich(p, rest, args);
  else if (strcmp(command, "list") == 0)
    rc = commandList(p, args[0]);
  else
    rc = commandExtract(p, args[0], args[1], rest - 2, args + 2);
  fflush(stdout);
  FreeLibrary(p.module);
  return rc;
}
