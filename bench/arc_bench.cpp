// The archive benchmark's Windows side: ARC00AM.SPI behind the proxy, as a viewer uses it,
// on the samples of make_arc_samples.py. It prints one "row seconds" line a figure; bench/
// arc_bench.py times bsdtar on the same archives natively and prints the table with both.
// Each archive has a twin with the same contents: alternating between the two makes the proxy
// and the member read every archive anew, as they would a new file.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/records.h"

namespace {

using zemu::SpiLong;
typedef int(WINAPI *ProgressFn)(int, int, SpiLong);
typedef int(WINAPI *GetArchiveInfoFn)(const char *, SpiLong, unsigned, HLOCAL *);
typedef int(WINAPI *GetFileFn)(const char *, SpiLong, char *, unsigned, ProgressFn, SpiLong);

constexpr int kRounds = 5;             // timed runs of a row; the median is printed
constexpr int kAloneSamples = 20;      // pictures extracted alone, spread over the archive
constexpr unsigned kMemoryOutput = 0x100;

constexpr char kProxyFile[] = ZEMU_PLUGIN_NAME;        // ZEMU00AM.SPI, or .SPH in the 64-bit tree
#define ARC_MEMBER_NAME "ARC00AM" ZEMU_PLUGIN_SUFFIX
constexpr char kMemberFile[] = ARC_MEMBER_NAME;

char g_build[MAX_PATH];    // the build folder, with a final backslash
char g_samples[MAX_PATH];  // bench\arc_samples\ in it
char g_work[MAX_PATH];     // bench\arc_work\ in it

GetArchiveInfoFn g_getArchiveInfo;
GetFileFn g_getFile;

double now() {
  static LARGE_INTEGER frequency;
  if (!frequency.QuadPart) QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

int compareDoubles(const void *a, const void *b) {
  double x = *static_cast<const double *>(a), y = *static_cast<const double *>(b);
  return x < y ? -1 : x > y;
}

double median(double *v, int n) {
  qsort(v, n, sizeof *v, compareDoubles);
  return v[n / 2];
}

int WINAPI keepGoing(int, int, SpiLong) { return 0; }

void removeTree(const char *folder) {
  char pattern[MAX_PATH];
  snprintf(pattern, sizeof pattern, "%s*", folder);
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA(pattern, &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      if (!strcmp(fd.cFileName, ".") || !strcmp(fd.cFileName, "..")) continue;
      char path[MAX_PATH];
      snprintf(path, sizeof path, "%s%s", folder, fd.cFileName);
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        strcat(path, "\\");
        removeTree(path);
      } else {
        DeleteFileA(path);
      }
    } while (FindNextFileA(h, &fd));
    FindClose(h);
  }
  RemoveDirectoryA(folder);
}

bool writeText(const char *path, const char *text) {
  HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  BOOL ok = WriteFile(f, text, static_cast<DWORD>(strlen(text)), &n, nullptr);
  CloseHandle(f);
  return ok && n == strlen(text);
}

// The proxy copied into arc_work\proxy\ with ARC00AM.SPI as its only member, the listing cache
// off (every listing reaches the member), then loaded.
bool loadProxy() {
  char proxy[MAX_PATH], members[MAX_PATH], from[MAX_PATH], to[MAX_PATH], ini[MAX_PATH];
  snprintf(proxy, sizeof proxy, "%sproxy\\", g_work);
  snprintf(members, sizeof members, "%smembers\\", g_work);
  CreateDirectoryA(g_work, nullptr);
  CreateDirectoryA(proxy, nullptr);
  CreateDirectoryA(members, nullptr);
  snprintf(from, sizeof from, "%s%s", g_build, kProxyFile);
  snprintf(to, sizeof to, "%s%s", proxy, kProxyFile);
  if (!CopyFileA(from, to, FALSE)) return false;
  snprintf(from, sizeof from, "%s%s", g_build, kMemberFile);
  snprintf(to, sizeof to, "%s%s", members, kMemberFile);
  if (!CopyFileA(from, to, FALSE)) return false;
  char text[1024];
  snprintf(text, sizeof text,
           "[00AM]\r\nPluginPath=%s\r\nMaskEnable=1\r\nMaskEmpty=0\r\nInfoEnable=1\r\n"
           "HoldEnable=1\r\nTrapEnable=1\r\nCacheEnable=0\r\nCacheElement=5\r\nKeepLoaded=1\r\n"
           "0000=1\r\n0001=%s\r\n[%s]\r\nActive=1\r\nMaskName=*.7z;*.zip;*.lzh\r\n",
           members, kMemberFile, kMemberFile);
  snprintf(ini, sizeof ini, "%sZEMU.INI", proxy);
  if (!writeText(ini, text)) return false;
  snprintf(to, sizeof to, "%s%s", proxy, kProxyFile);
  HMODULE m = LoadLibraryA(to);
  if (!m) return false;
  g_getArchiveInfo = reinterpret_cast<GetArchiveInfoFn>(reinterpret_cast<void *>(GetProcAddress(m, "GetArchiveInfo")));
  g_getFile = reinterpret_cast<GetFileFn>(reinterpret_cast<void *>(GetProcAddress(m, "GetFile")));
  return g_getArchiveInfo && g_getFile;
}

// The listing of an archive: its records copied out, the count returned; 0 on failure.
struct Records {
  zemu::ArchiveEntry *entries;
  int count;
};

bool list(const char *archive, Records &out) {
  HLOCAL block = nullptr;
  out.entries = nullptr;
  out.count = 0;
  if (g_getArchiveInfo(archive, 0, 0, &block) != 0 || !block) return false;
  const zemu::ArchiveEntry *e = static_cast<const zemu::ArchiveEntry *>(LocalLock(block));
  int n = 0;
  while (e[n].method[0]) ++n;
  out.entries = static_cast<zemu::ArchiveEntry *>(malloc(n * sizeof *e + 1));
  memcpy(out.entries, e, n * sizeof *e);
  out.count = n;
  LocalUnlock(block);
  LocalFree(block);
  return true;
}

void sample(char (&path)[MAX_PATH], char twin, const char *name) {
  snprintf(path, sizeof path, "%s%c-%s", g_samples, twin, name);
}

// Median seconds of one GetArchiveInfo, twins alternating; -1 on a failure.
double timeListing(const char *name) {
  double t[2 * kRounds];
  for (int i = 0; i < 2 * kRounds; ++i) {
    char path[MAX_PATH];
    sample(path, i % 2 ? 'b' : 'a', name);
    Records r;
    double start = now();
    bool ok = list(path, r);
    t[i] = now() - start;
    free(r.entries);
    if (!ok || r.count == 0) return -1;
  }
  return median(t, 2 * kRounds);
}

bool toMemory(const char *path, DWORD position) {
  HLOCAL block = nullptr;
  int rc = g_getFile(path, static_cast<SpiLong>(position), reinterpret_cast<char *>(&block),
                     kMemoryOutput, keepGoing, 0);
  if (block) LocalFree(block);
  return rc == 0;
}

// Median seconds of listing the archive and taking every file, into an empty folder or to memory.
double timeExtractAll(const char *name, bool memory, int &files) {
  double t[kRounds];
  for (int i = 0; i < kRounds; ++i) {
    char path[MAX_PATH], out[MAX_PATH];
    sample(path, i % 2 ? 'b' : 'a', name);
    snprintf(out, sizeof out, "%sout\\", g_work);
    removeTree(out);
    CreateDirectoryA(out, nullptr);
    files = 0;
    double start = now();
    Records r;
    if (!list(path, r)) return -1;
    for (int k = 0; k < r.count; ++k) {
      if (!r.entries[k].filename[0]) continue;
      DWORD at = r.entries[k].position;
      if (memory ? !toMemory(path, at) : g_getFile(path, static_cast<SpiLong>(at), out, 0, keepGoing, 0) != 0) {
        free(r.entries);
        return -1;
      }
      ++files;
    }
    t[i] = now() - start;
    free(r.entries);
  }
  return median(t, kRounds);
}

// Median seconds of what Wine alone spends writing files as GetFile writes them (a temporary
// name in the folder, the bytes, a rename): the floor of extracting to a folder here.
double timeFileFloor(int files) {
  static char bytes[2600];  // about the samples' mean size
  memset(bytes, 'x', sizeof bytes);
  double t[kRounds];
  for (int i = 0; i < kRounds; ++i) {
    char out[MAX_PATH];
    snprintf(out, sizeof out, "%sfloor\\", g_work);
    removeTree(out);
    CreateDirectoryA(out, nullptr);
    double start = now();
    for (int k = 0; k < files; ++k) {
      char temporary[MAX_PATH], final[MAX_PATH];
      if (!GetTempFileNameA(out, "spi", 0, temporary)) return -1;
      HANDLE f = CreateFileA(temporary, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      DWORD n = 0;
      if (f == INVALID_HANDLE_VALUE) return -1;
      WriteFile(f, bytes, sizeof bytes, &n, nullptr);
      CloseHandle(f);
      snprintf(final, sizeof final, "%sfile%04d.txt", out, k);
      if (!MoveFileExA(temporary, final, MOVEFILE_REPLACE_EXISTING)) return -1;
    }
    t[i] = now() - start;
  }
  return median(t, kRounds);
}

// Median seconds of listing the solid archive and taking every picture in order to memory.
double timePaging(const char *name) {
  double t[kRounds];
  for (int i = 0; i < kRounds; ++i) {
    char path[MAX_PATH];
    sample(path, i % 2 ? 'b' : 'a', name);
    double start = now();
    Records r;
    if (!list(path, r)) return -1;
    for (int k = 0; k < r.count; ++k)
      if (!toMemory(path, r.entries[k].position)) return -1;
    t[i] = now() - start;
    free(r.entries);
  }
  return median(t, kRounds);
}

// Seconds of taking every picture alone, each from a reader that starts at the archive's
// beginning (the twin is listed in between, so the member keeps nothing of the archive):
// kAloneSamples pictures spread over the archive, scaled to all of them.
double timeAlone(const char *name) {
  char a[MAX_PATH], b[MAX_PATH];
  sample(a, 'a', name);
  sample(b, 'b', name);
  Records r;
  if (!list(a, r)) return -1;
  double total = 0;
  for (int s = 0; s < kAloneSamples; ++s) {
    Records other;
    if (!list(b, other)) return -1;
    free(other.entries);
    int k = (s * r.count) / kAloneSamples + r.count / (2 * kAloneSamples);
    double start = now();
    if (!toMemory(a, r.entries[k].position)) return -1;
    total += now() - start;
  }
  double perPicture = total / kAloneSamples;
  int count = r.count;
  free(r.entries);
  return perPicture * count;
}

bool locate() {
  char exe[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  char *slash = strrchr(exe, '\\');  // ...\bench\arc_bench.exe: all ASCII folders of the build
  if (!slash) return false;
  slash[1] = '\0';
  snprintf(g_samples, sizeof g_samples, "%sarc_samples\\", exe);
  snprintf(g_work, sizeof g_work, "%sarc_work\\", exe);
  slash[0] = '\0';
  slash = strrchr(exe, '\\');
  if (!slash) return false;
  slash[1] = '\0';
  lstrcpynA(g_build, exe, MAX_PATH);
  return true;
}

}  // namespace

int main() {
  if (!locate() || !loadProxy()) {
    fprintf(stderr, "arc_bench: cannot set up the proxy with ARC00AM.SPI in %s\n", g_work);
    return 1;
  }
  const char *kinds[] = {"7z", "zip", "lzh"};
  int status = 0;
  for (const char *kind : kinds) {
    char name[32];
    snprintf(name, sizeof name, "files.%s", kind);
    double l = timeListing(name);
    int files = 0;
    double m = timeExtractAll(name, true, files);
    double x = timeExtractAll(name, false, files);
    printf("list.%s %.6f\nmemory.%s %.6f\nextract.%s %.6f\nfiles.%s %d\n", kind, l, kind, m,
           kind, x, kind, files);
    if (l < 0 || m < 0 || x < 0) status = 1;
  }
  double floor = timeFileFloor(1000);
  printf("floor.files %.6f\n", floor);
  if (floor < 0) status = 1;
  double paging = timePaging("pictures.7z");
  double alone = timeAlone("pictures.7z");
  printf("paging.7z %.6f\nalone.7z %.6f\n", paging, alone);
  if (paging < 0 || alone < 0) status = 1;
  fflush(stdout);
  return status;
}
