// The small host of bench/peer_bench.py: loads one plug-in (the proxy or a member alone), lists
// the archive once and takes entries to memory with GetFile, as a viewer does, in one process.
//   peer_host PLUGIN ARCHIVE all            every entry, in archive order
//   peer_host PLUGIN ARCHIVE names LIST     the entries LIST names (one "dir/name" a line), in its order
// It prints "entries N bytes B" (the sum of the blocks' sizes it was given) and exits nonzero on a
// failure, naming it.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/interface.h"
#include "base/records.h"

namespace {

using zemu::ArchiveEntry;
using zemu::SpiLong;

constexpr unsigned kMemoryOutput = 0x100;  // GetFile's flag: the entry to a memory block
constexpr int kNameSize = 2 * zemu::kFieldSize;
constexpr int kMaxLine = 4096;

zemu::GetArchiveInfoFn g_getArchiveInfo;
zemu::GetFileFn g_getFile;
unsigned long long g_bytes;  // bytes of every block GetFile handed over

int WINAPI keepGoing(int, int, SpiLong) { return 0; }

bool loadPlugin(const char *path) {
  HMODULE m = LoadLibraryA(path);
  if (!m) return false;
  g_getArchiveInfo = reinterpret_cast<zemu::GetArchiveInfoFn>(
      reinterpret_cast<void *>(GetProcAddress(m, "GetArchiveInfo")));
  g_getFile = reinterpret_cast<zemu::GetFileFn>(reinterpret_cast<void *>(GetProcAddress(m, "GetFile")));
  return g_getArchiveInfo && g_getFile;
}

// The listing, copied out of the plug-in's block; count 0 on failure.
struct Listing {
  ArchiveEntry *entries;
  int count;
};

Listing list(const char *archive) {
  Listing out = {nullptr, 0};
  HLOCAL block = nullptr;
  if (g_getArchiveInfo(archive, 0, 0, &block) != 0 || !block) return out;
  const ArchiveEntry *e = static_cast<const ArchiveEntry *>(LocalLock(block));
  int n = 0;
  while (e[n].method[0]) ++n;
  out.entries = static_cast<ArchiveEntry *>(malloc(n * sizeof *e + 1));
  memcpy(out.entries, e, n * sizeof *e);
  out.count = n;
  LocalUnlock(block);
  LocalFree(block);
  return out;
}

bool toMemory(const char *archive, const ArchiveEntry &e) {
  HLOCAL block = nullptr;
  int rc = g_getFile(archive, static_cast<SpiLong>(e.position), reinterpret_cast<char *>(&block),
                     kMemoryOutput, keepGoing, 0);
  if (block) {
    g_bytes += LocalSize(block) < e.filesize ? LocalSize(block) : e.filesize;
    LocalFree(block);
  }
  return rc == 0 && (block || e.filesize == 0);
}

// "dir\name" of a record, the path field ending in its backslash.
void fullName(const ArchiveEntry &e, char (&out)[kNameSize]) {
  snprintf(out, sizeof out, "%s%s", e.path, e.filename);
}

int takeAll(const char *archive, const Listing &l) {
  int taken = 0;
  for (int k = 0; k < l.count; ++k) {
    if (!l.entries[k].filename[0]) continue;  // a folder
    if (!toMemory(archive, l.entries[k])) {
      char name[kNameSize];
      fullName(l.entries[k], name);
      fprintf(stderr, "peer_host: GetFile failed for %s\n", name);
      return -1;
    }
    ++taken;
  }
  return taken;
}

// The entries a list file names, in its order; each name is looked up in the listing.
int takeNamed(const char *archive, const Listing &l, const char *listFile) {
  FILE *f = fopen(listFile, "r");
  if (!f) {
    fprintf(stderr, "peer_host: cannot read %s\n", listFile);
    return -1;
  }
  char line[kMaxLine];
  int taken = 0;
  while (fgets(line, sizeof line, f)) {
    line[strcspn(line, "\r\n")] = '\0';
    if (!line[0]) continue;
    for (char *c = line; *c; ++c)
      if (*c == '/') *c = '\\';  // ASCII names: no trail byte to mistake
    int found = -1;
    for (int k = 0; k < l.count && found < 0; ++k) {
      char name[kNameSize];
      fullName(l.entries[k], name);
      if (!strcmp(name, line)) found = k;
    }
    if (found < 0 || !toMemory(archive, l.entries[found])) {
      fprintf(stderr, "peer_host: %s for %s\n", found < 0 ? "no such entry" : "GetFile failed", line);
      fclose(f);
      return -1;
    }
    ++taken;
  }
  fclose(f);
  return taken;
}

}  // namespace

int main(int argc, char **argv) {
  bool all = argc == 4 && !strcmp(argv[3], "all");
  bool named = argc == 5 && !strcmp(argv[3], "names");
  if (!all && !named) {
    fprintf(stderr, "usage: peer_host PLUGIN ARCHIVE all | peer_host PLUGIN ARCHIVE names LIST\n");
    return 2;
  }
  if (!loadPlugin(argv[1])) {
    fprintf(stderr, "peer_host: cannot load %s\n", argv[1]);
    return 3;
  }
  Listing l = list(argv[2]);
  if (l.count == 0) {
    fprintf(stderr, "peer_host: GetArchiveInfo failed for %s\n", argv[2]);
    return 4;
  }
  int taken = all ? takeAll(argv[2], l) : takeNamed(argv[2], l, argv[4]);
  free(l.entries);
  if (taken < 0) return 5;
  printf("entries %d bytes %llu\n", taken, g_bytes);
  return 0;
}
