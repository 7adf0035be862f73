// Memory: the process's private bytes after the proxy attaches and across 10,000 host calls with the
// cache on, cycling through more archives than the cache holds, against a host that makes the same
// calls to the member itself. Each side runs in a fresh child process of this program.
#include <windows.h>
#include <psapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bench/bench.h"

namespace bench {

namespace {

constexpr int kArchives = 8;            // more than kCacheElement, so eviction runs
constexpr int kCacheElement = kDefaultCacheElement;
constexpr uint32_t kEntries = 100;      // entries of every archive
constexpr int kFolders = 50;            // as make_samples.py and the fixture's Generate name them
constexpr int kLookupsPerVisit = 10;
constexpr int kCalls = 10000;
constexpr int kSampleEvery = 1000;      // by the first sample every archive was visited once
constexpr int kSeries = kCalls / kSampleEvery;
constexpr DWORD kChildTimeout = 300000;  // milliseconds
constexpr double kGrowthGoal = 1.0;     // growth beyond the host's own, in cache capacities
constexpr int kIndexSlotBytes = 8;      // a slot of the cache's joined-name index
constexpr int kKeyExtra = 4;            // key: two separators, the offset "0" and the NUL
constexpr char kFixtureSignature[] = "MEM1";
constexpr char kFixtureMember[] = "MEMORY.SPI";
constexpr char kTarMember[] = "TAR00AM.SPI";

// System modules the proxy imports; a viewer has them loaded long before any plug-in.
const char *const kSystemModules[] = {"user32.dll", "gdi32.dll", "advapi32.dll",
                                      "comctl32.dll", "shell32.dll", "version.dll"};

enum Sample {
  kMemberBefore,  // before the host loaded the member
  kBefore,        // member loaded by the host, proxy not yet
  kAttached,      // the proxy attached (the host side: the same moment)
  kReleased,      // after FreeLibrary of the proxy
  kSeriesStart,   // then after every kSampleEvery calls; the last is after kCalls
  kSampleCount = kSeriesStart + kSeries
};
constexpr int kWarm = kSeriesStart;                // after the first kSampleEvery calls
constexpr int kDone = kSeriesStart + kSeries - 1;  // after kCalls

struct ChildResult {
  double bytes[kSampleCount];
  double liveAttached;  // bytes of the heaps' busy blocks after attach
  double liveDone;      // and after kCalls calls
  double cacheBytes;  // what kCacheElement listings take in the cache
  bool ok;            // every call answered as expected
  bool fromVirtualQuery;
};

constexpr int kMaxHeaps = 64;

// Bytes in busy blocks of every heap of the process: what is allocated, whatever is committed.
double liveHeapBytes() {
  HANDLE heaps[kMaxHeaps];
  DWORD n = GetProcessHeaps(kMaxHeaps, heaps);
  if (n > kMaxHeaps) n = kMaxHeaps;
  double total = 0;
  for (DWORD i = 0; i < n; ++i) {
    if (!HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY e = {};
    while (HeapWalk(heaps[i], &e))
      if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += double(e.cbData);
    HeapUnlock(heaps[i]);
  }
  return total;
}

struct MemoryArchive {
  char path[kPathSize];
  unsigned char head[kHeadSize];
};

void entryNameOf(uint32_t k, char *out, size_t size) {
  snprintf(out, size, "dir%02u\\file%06u.dat", k % kFolders, k);
}

// One visit as a host makes it: IsSupported, the listing, kLookupsPerVisit look-ups, one entry to
// memory. Adds the calls made to calls; false when an answer is wrong.
bool visit(Plugin &p, MemoryArchive &a, int v, int &calls) {
  zemu::SpiArg head = reinterpret_cast<zemu::SpiArg>(a.head);
  bool ok = p.isSupported(a.path, head) != 0;
  HLOCAL listing = nullptr;
  ok = p.getArchiveInfo(a.path, 0, 0, &listing) == 0 && listing && ok;
  zemu::SpiLong position = 0;
  if (listing) {
    const unsigned char *records = static_cast<const unsigned char *>(LocalLock(listing));
    ok = ok && records && listingCount(listing) == kEntries;
    if (records) position = static_cast<zemu::SpiLong>(entryPosition(records, v % kEntries));
    LocalUnlock(listing);
    LocalFree(listing);
  }
  calls += 2;
  unsigned char record[kEntrySize];
  char name[kJoinedNameSize];
  for (int k = 0; k < kLookupsPerVisit; ++k) {
    entryNameOf((k * kLookupsPerVisit + v) % kEntries, name, sizeof name);
    ok = p.getFileInfo(a.path, 0, name, 0, record) == 0 && ok;
    ++calls;
  }
  HLOCAL entry = nullptr;
  ok = p.getFile(a.path, position, reinterpret_cast<char *>(&entry), kOutputMemory, keepGoing, 0) ==
           0 && entry && ok;
  if (entry) LocalFree(entry);
  ++calls;
  return ok;
}

bool writeResult(const char *path, const ChildResult &r) {
  char text[512];
  int n = 0;
  for (double b : r.bytes) n += snprintf(text + n, sizeof text - n, "%.0f ", b);
  snprintf(text + n, sizeof text - n, "%.0f %.0f %.0f %d %d\n", r.liveAttached, r.liveDone,
           r.cacheBytes, r.ok ? 1 : 0, r.fromVirtualQuery ? 1 : 0);
  return writeText(path, text);
}

bool readResult(const char *path, ChildResult &r) {
  FILE *f = fopen(path, "r");
  if (!f) return false;
  int ok = 0, virtualQuery = 0, got = 0;
  for (double &b : r.bytes) got += fscanf(f, "%lf", &b);
  got += fscanf(f, "%lf %lf %lf %d %d", &r.liveAttached, &r.liveDone, &r.cacheBytes, &ok,
                &virtualQuery);
  fclose(f);
  r.ok = ok != 0;
  r.fromVirtualQuery = virtualQuery != 0;
  return got == kSampleCount + 5;
}

// What the cache keeps at capacity: per listing its copy and an extra byte, the index of a power of
// two slots at least twice the records, and the key.
double cacheCapacityBytes(SIZE_T listingBytes, const char *path, const char *member) {
  uint32_t slots = 1;
  while (slots < 2 * kEntries) slots *= 2;
  double key = double(strlen(path) + strlen(member) + kKeyExtra);
  return kCacheElement * (double(listingBytes) + 1 + double(slots) * kIndexSlotBytes + key);
}

bool runChild(const char *exe, const char *flavour, const char *side, ChildResult &r) {
  char result[kPathSize], command[3 * kPathSize];
  snprintf(result, sizeof result, "%smemory-%s-%s.txt", g_workFolder, flavour, side);
  DeleteFileA(result);
  snprintf(command, sizeof command, "\"%s\" --memory-child %s %s \"%s\"", exe, flavour, side,
           result);
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessA(exe, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    printf("cannot start %s (error %lu)\n", command, GetLastError());
    return false;
  }
  WaitForSingleObject(pi.hProcess, kChildTimeout);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code == 0 && readResult(result, r);
}

void addMemoryRows(const char *label, const ChildResult &proxy, const ChildResult &host) {
  bool ok = proxy.ok && host.ok;
  char sa[40], sb[40], a[16], b[16], c[16];
  double attach = proxy.bytes[kAttached] - proxy.bytes[kBefore];
  double memberLoad = host.bytes[kBefore] - host.bytes[kMemberBefore];
  formatBytes(a, sizeof a, attach);
  formatBytes(b, sizeof b, memberLoad);
  snprintf(sa, sizeof sa, "%s", a);
  snprintf(sb, sizeof sb, "member's load %s", b);
  addRatioRow("memory: private bytes at attach", label, sa, sb,
              memberLoad > 0 ? attach / memberLoad : 0, 0, false, ok);

  double grown = proxy.bytes[kDone] - proxy.bytes[kAttached];
  double hostGrown = host.bytes[kDone] - host.bytes[kAttached];
  formatBytes(a, sizeof a, grown);
  formatBytes(b, sizeof b, hostGrown);
  snprintf(c, sizeof c, "%.0f KiB", proxy.cacheBytes / 1024);
  snprintf(sa, sizeof sa, "%s", a);
  snprintf(sb, sizeof sb, "host %s, cache %s", b, c);
  addRatioRow("memory: growth over 10,000 calls beyond the host's, in caches", label, sa, sb,
              (grown - hostGrown) / proxy.cacheBytes, kGrowthGoal, false, ok);

  double steady = proxy.bytes[kDone] - proxy.bytes[kWarm];
  double hostSteady = host.bytes[kDone] - host.bytes[kWarm];
  formatBytes(a, sizeof a, steady);
  formatBytes(b, sizeof b, hostSteady);
  snprintf(sa, sizeof sa, "%s", a);
  snprintf(sb, sizeof sb, "host %s, cache %s", b, c);
  addRatioRow("memory: growth, calls 1,000 to 10,000 (cache full), in caches", label, sa, sb,
              (steady - hostSteady) / proxy.cacheBytes, 0, false, ok);

  double live = proxy.liveDone - proxy.liveAttached, hostLive = host.liveDone - host.liveAttached;
  formatBytes(a, sizeof a, live);
  formatBytes(b, sizeof b, hostLive);
  snprintf(sa, sizeof sa, "%s", a);
  snprintf(sb, sizeof sb, "host %s, cache %s", b, c);
  addRatioRow("memory: heap bytes in use after 10,000 calls, in caches", label, sa, sb,
              (live - hostLive) / proxy.cacheBytes, 0, false, ok);

  char note[800], left[16];
  formatBytes(left, sizeof left, proxy.bytes[kReleased] - proxy.bytes[kBefore]);
  int n = snprintf(note, sizeof note,
                   "memory, %s: through the proxy, KiB over attach after every 1,000 calls:", label);
  for (int k = kSeriesStart; k < kSampleCount; ++k)
    n += snprintf(note + n, sizeof note - n, " %.0f",
                  (proxy.bytes[k] - proxy.bytes[kAttached]) / 1024);
  n += snprintf(note + n, sizeof note - n, "; the host alone:");
  for (int k = kSeriesStart; k < kSampleCount; ++k)
    n += snprintf(note + n, sizeof note - n, " %.0f", (host.bytes[k] - host.bytes[kAttached]) / 1024);
  snprintf(note + n, sizeof note - n, "; after FreeLibrary of the proxy %s against before it", left);
  addNote(note);
}

}  // namespace

int memoryChild(int argc, char **argv) {
  if (argc < 3) return 2;
  bool fixture = strcmp(argv[0], "fixture") == 0, throughProxy = strcmp(argv[1], "proxy") == 0;
  const char *resultPath = argv[2];
  for (const char *m : kSystemModules) LoadLibraryA(m);
  ChildResult r = {};
  r.ok = true;

  char folder[kPathSize], members[kPathSize], memberPath[kPathSize];
  snprintf(folder, sizeof folder, "%smemory-%s-%s\\", g_workFolder, argv[0], argv[1]);
  joinPath(members, folder, "members\\");
  makeFolder(folder);
  makeFolder(members);
  const char *memberName = fixture ? kFixtureMember : kTarMember;
  static MemoryArchive archives[kArchives];
  bool ok = true;
  if (fixture) {
    char body[64];
    snprintf(body, sizeof body, "Accept=%s\r\nGenerate=%u\r\n", kFixtureSignature, kEntries);
    ok = installFixture(members, memberName, body);
  } else {
    char from[kPathSize];
    joinPath(from, g_buildFolder, kTarMemberFile);
    ok = copyInto(from, members, memberName);
  }
  for (int a = 0; ok && a < kArchives; ++a) {
    char name[32];
    if (fixture) {
      snprintf(name, sizeof name, "memory%d.fix", a);
      joinPath(archives[a].path, folder, name);
      ok = writeText(archives[a].path, kFixtureSignature);
    } else {
      snprintf(name, sizeof name, "memory%d.tar", a);
      joinPath(archives[a].path, g_samplesFolder, name);
    }
    ok = ok && readHead(archives[a].path, archives[a].head);
  }
  char proxyPath[kPathSize];
  MemberSetup setup = {};
  snprintf(setup.fileName, sizeof setup.fileName, "%s", memberName);
  snprintf(setup.masks, sizeof setup.masks, fixture ? "*.fix" : "*.tar");
  ProxySettings settings = {kPolicyAbsolutely, 1, kCacheFlexible, kCacheElement, 1};  // hold, keep
  ok = ok && prepareProxy(proxyPath, folder, members, settings, &setup, 1);
  joinPath(memberPath, members, memberName);
  if (!ok) return 3;

  // The host holds the member itself on both sides, so the member's own start-up is in neither.
  Plugin member = {}, proxy = {};
  r.bytes[kMemberBefore] = privateBytes(r.fromVirtualQuery);
  if (!loadPlugin(member, memberPath)) return 3;
  HLOCAL listing = nullptr;
  if (member.getArchiveInfo(archives[0].path, 0, 0, &listing) != 0 || !listing) return 3;
  r.cacheBytes = cacheCapacityBytes(LocalSize(listing), archives[0].path, memberName);
  LocalFree(listing);

  r.bytes[kBefore] = privateBytes(r.fromVirtualQuery);
  if (throughProxy && !loadPlugin(proxy, proxyPath)) return 3;
  Plugin &p = throughProxy ? proxy : member;
  r.bytes[kAttached] = privateBytes(r.fromVirtualQuery);
  r.liveAttached = liveHeapBytes();
  int calls = 0, sampled = 0;
  for (int v = 0; sampled < kSeries; ++v) {
    r.ok = visit(p, archives[v % kArchives], v, calls) && r.ok;
    if (calls >= (sampled + 1) * kSampleEvery)
      r.bytes[kSeriesStart + sampled++] = privateBytes(r.fromVirtualQuery);
  }
  r.liveDone = liveHeapBytes();
  unloadPlugin(proxy);
  r.bytes[kReleased] = privateBytes(r.fromVirtualQuery);
  unloadPlugin(member);
  return writeResult(resultPath, r) ? 0 : 3;
}

void benchMemory() {
  char exe[kPathSize];
  DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
  if (n == 0 || n >= sizeof exe) return;
  const char *flavours[][2] = {{"fixture", "fixture"}, {"tar", "TAR00AM"}};
  bool fromVirtualQuery = false;
  for (const auto &f : flavours) {
    ChildResult proxy = {}, host = {};
    bool ran = runChild(exe, f[0], "host", host) && runChild(exe, f[0], "proxy", proxy);
    if (!ran) {
      printf("memory with %s: a child process failed\n", f[1]);
      addRatioRow("memory: child process failed", f[1], "", "", 0, 0, false, false);
      continue;
    }
    addMemoryRows(f[1], proxy, host);
    fromVirtualQuery = fromVirtualQuery || proxy.fromVirtualQuery;
  }
  char note[800];
  snprintf(note, sizeof note,
           "memory: %d archives of %u entries cycled (cache of %d listings); a visit is IsSupported, "
           "GetArchiveInfo, %d GetFileInfo and one GetFile to memory; every block handed out is "
           "freed; the host loads the member first on both sides; private bytes are %s; heap "
           "blocks in use are summed with HeapWalk over every heap of the process",
           kArchives, kEntries, kCacheElement, kLookupsPerVisit,
           fromVirtualQuery ? "committed private and writable image pages from VirtualQuery "
                              "(PrivateUsage reads 0 under Wine 8)" : "PrivateUsage");
  addNote(note);
}

}  // namespace bench
