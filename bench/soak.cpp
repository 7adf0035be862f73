// The soak: rounds of the four archive calls a viewer makes (IsSupported, GetArchiveInfo,
// GetFileInfo, GetFile to memory) through the real module, with the listing cache on and then
// off, against a fixture member that faults on every tenth call it receives. Every 10,000 rounds
// it prints the process's private bytes, handles and loaded modules; they must stay flat.
// Usage: soak [--rounds N] [--every N] [--cache on|off|both]
#include <windows.h>
#include <psapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bench/bench.h"

namespace {

using namespace bench;

constexpr int kDefaultRounds = 100000;
constexpr int kSampleEvery = 10000;
constexpr int kDefaultFaultEvery = 10;  // the member's calls, counted over every export
constexpr int kArchives = 8;            // more than the cache's 5, so that it evicts
constexpr int kCacheElement = kDefaultCacheElement;
constexpr int kEntries = 5;
constexpr DWORD kEntrySizeBytes = 300;  // every entry's bytes
constexpr LONG kFirstPosition = 1000;   // the fixture's positions: 1000, 1100, ...
constexpr LONG kPositionStep = 100;
constexpr double kFlatBytes = 256 * 1024;  // growth first to last sample still called flat
constexpr int kMaxSamples = 64;
constexpr char kMember[] = "SOAK.SPI";
constexpr char kSignature[] = "SOAK";
constexpr int kMaxModules = 1024;

char g_soakFolder[kPathSize];  // the soak's own work folder beside it, emptied at start and end

// The fixture's ini: five entries in two folders, and a fault on every Nth call.
void fixtureBody(char *out, size_t size, int faultEvery) {
  int n = snprintf(out, size, "Accept=%s\r\nFaultEvery=%d\r\nFaultKind=av\r\nEntries=", kSignature,
                   faultEvery);
  for (int i = 0; i < kEntries; ++i)
    n += snprintf(out + n, size - n, "%sdir%d|entry%d.dat|%lu", i ? ";" : "", i % 2, i,
                  static_cast<unsigned long>(kEntrySizeBytes));
  snprintf(out + n, size - n, "\r\n");
}

struct Sample {
  int rounds;
  double privateBytes;
  DWORD handles;
  DWORD modules;
  double seconds;
};

constexpr ULONG_PTR kHandleProbeEnd = 4 * 65536;  // handle values probed where the count is 0

// The process's handles: GetProcessHandleCount, or where that reports none (Wine 8), the handle
// values that name an object, found with GetHandleInformation.
DWORD handleCount(bool &probed) {
  DWORD n = 0;
  probed = false;
  if (GetProcessHandleCount(GetCurrentProcess(), &n) && n) return n;
  probed = true;
  for (ULONG_PTR h = 4; h < kHandleProbeEnd; h += 4) {
    DWORD flags;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags)) ++n;
  }
  return n;
}

DWORD moduleCount() {
  static HMODULE modules[kMaxModules];
  DWORD needed = 0;
  if (!EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &needed)) return 0;
  return needed / sizeof(HMODULE);
}

// Answers of one kind of call: right, the fault's defined result, anything else.
struct Tally {
  uint32_t right, faulted, wrong;
};
enum Call { kIsSupported, kArchiveInfo, kFileInfo, kGetFile, kCalls };
const char *const kCallNames[kCalls] = {"IsSupported", "GetArchiveInfo", "GetFileInfo",
                                        "GetFile to memory"};

struct Archive {
  char path[kPathSize];
  unsigned char head[kHeadSize];
};

struct Run {
  Plugin proxy;
  Archive archives[kArchives];
  Tally tally[kCalls];
};

void count(Tally &t, bool right, bool faulted) {
  if (right)
    ++t.right;
  else if (faulted)
    ++t.faulted;
  else
    ++t.wrong;
}

// One round as a viewer makes it; entry k of the archive is looked up and extracted.
void round(Run &run, int r) {
  Archive &a = run.archives[r % kArchives];
  const int k = (r / kArchives) % kEntries;
  Plugin &p = run.proxy;
  const int resultFault = zemu::kResultInternalError;

  int supported = p.isSupported(a.path, reinterpret_cast<zemu::SpiArg>(a.head));
  count(run.tally[kIsSupported], supported == 1, supported == 0);

  HLOCAL listing = reinterpret_cast<HLOCAL>(1);
  int rc = p.getArchiveInfo(a.path, 0, 0, &listing);
  bool right = rc == 0 && listing && listingCount(listing) == kEntries;
  count(run.tally[kArchiveInfo], right, rc == resultFault && !listing);
  if (rc == 0 && listing) LocalFree(listing);

  // Every third round looks up a second entry too, so that the member's calls do not fall into a
  // period that a fault on every tenth would always hit at the same call.
  char name[kJoinedNameSize];
  for (int look = 0; look < (r % 3 == 2 ? 2 : 1); ++look) {
    const int j = (k + look) % kEntries;
    snprintf(name, sizeof name, "dir%d\\entry%d.dat", j % 2, j);
    unsigned char record[kEntrySize] = {};
    rc = p.getFileInfo(a.path, 0, name, 0, record);
    right = rc == 0 && strcmp(reinterpret_cast<char *>(record + kNameField), name + 5) == 0 &&
            entryPosition(record, 0) == static_cast<uint32_t>(kFirstPosition + j * kPositionStep);
    count(run.tally[kFileInfo], right, rc == resultFault);
  }
  snprintf(name, sizeof name, "dir%d\\entry%d.dat", k % 2, k);

  HLOCAL entry = reinterpret_cast<HLOCAL>(1);
  rc = p.getFile(a.path, kFirstPosition + k * kPositionStep, reinterpret_cast<char *>(&entry),
                 kOutputMemory, keepGoing, 0);
  right = rc == 0 && entry && LocalSize(entry) == kEntrySizeBytes;
  if (right) {
    const char *bytes = static_cast<const char *>(LocalLock(entry));
    right = bytes && memcmp(bytes, name + 5, strlen(name + 5)) == 0;  // the name, repeated
    LocalUnlock(entry);
  }
  count(run.tally[kGetFile], right, rc == resultFault && !entry);
  if (rc == 0 && entry) LocalFree(entry);
}

Sample sample(int rounds, double start, bool &fromVirtualQuery, bool &probed) {
  Sample s;
  s.rounds = rounds;
  s.privateBytes = privateBytes(fromVirtualQuery);
  s.handles = handleCount(probed);
  s.modules = moduleCount();
  s.seconds = now() - start;
  return s;
}

void printSample(const Sample &s, const Run &run) {
  char rounds[24], bytes[24];
  formatCount(rounds, sizeof rounds, static_cast<uint32_t>(s.rounds));
  formatCount(bytes, sizeof bytes, static_cast<uint32_t>(s.privateBytes / 1024));
  uint32_t faulted = 0, wrong = 0;
  for (const Tally &t : run.tally) {
    faulted += t.faulted;
    wrong += t.wrong;
  }
  printf("  %8s rounds  private %9s KiB  handles %5lu  modules %4lu  faults %7u  wrong %u  "
         "%6.1f s\n",
         rounds, bytes, static_cast<unsigned long>(s.handles),
         static_cast<unsigned long>(s.modules), faulted, wrong, s.seconds);
}

// Runs the rounds with the cache on or off in a folder of its own; false when an answer was
// wrong or the figures grew.
bool soak(int cacheEnable, int rounds, int faultEvery) {
  char folder[kPathSize], members[kPathSize];
  snprintf(folder, sizeof folder, "%ssoak-cache%d\\", g_soakFolder, cacheEnable);
  joinPath(members, folder, "members\\");
  makeFolder(folder);
  makeFolder(members);
  char body[512];
  fixtureBody(body, sizeof body, faultEvery);
  static Run run;
  memset(&run, 0, sizeof run);
  bool ok = installFixture(members, kMember, body);
  for (int i = 0; ok && i < kArchives; ++i) {
    char name[32];
    snprintf(name, sizeof name, "soak%d.fix", i);
    joinPath(run.archives[i].path, folder, name);
    char text[32];
    snprintf(text, sizeof text, "%s archive %d", kSignature, i);
    ok = writeText(run.archives[i].path, text) && readHead(run.archives[i].path, run.archives[i].head);
  }
  MemberSetup setup = {};
  snprintf(setup.fileName, sizeof setup.fileName, "%s", kMember);
  snprintf(setup.masks, sizeof setup.masks, "*.fix");
  ProxySettings settings = {kPolicyAbsolutely, 1, cacheEnable, kCacheElement, 1};
  ok = ok && setupProxy(run.proxy, folder, members, settings, &setup, 1);
  if (!ok) {
    printf("cache %s: cannot set up the proxy and its member in %s\n", cacheEnable ? "on" : "off",
           folder);
    return false;
  }

  printf("cache %s (CacheEnable=%d, %d listings), hold and KeepLoaded on, the member faulting on "
         "every %dth call:\n",
         cacheEnable ? "on" : "off", cacheEnable, kCacheElement, faultEvery);
  static Sample samples[kMaxSamples];
  int sampled = 0;
  bool fromVirtualQuery = false, probed = false;
  const double start = now();
  for (int r = 0; r < rounds; ++r) {
    round(run, r);
    if ((r + 1) % kSampleEvery == 0 || r + 1 == rounds) {
      Sample s = sample(r + 1, start, fromVirtualQuery, probed);
      printSample(s, run);
      if (sampled < kMaxSamples) samples[sampled++] = s;
    }
  }
  unloadPlugin(run.proxy);

  bool right = true;
  for (int c = 0; c < kCalls; ++c) {
    const Tally &t = run.tally[c];
    printf("  %-18s right %7u  faulted %6u  wrong %u\n", kCallNames[c], t.right, t.faulted,
           t.wrong);
    right = right && t.wrong == 0;
  }
  const Sample &first = samples[0], &last = samples[sampled - 1];
  const double grown = last.privateBytes - first.privateBytes;
  const bool flat = grown <= kFlatBytes && last.handles == first.handles &&
                    last.modules == first.modules;
  printf("  first to last sample: private bytes %+.0f KiB, handles %+ld, modules %+ld: %s "
         "(private bytes %s, handles %s)\n\n",
         grown / 1024, static_cast<long>(last.handles) - static_cast<long>(first.handles),
         static_cast<long>(last.modules) - static_cast<long>(first.modules),
         flat ? "flat" : "GROWING",
         fromVirtualQuery ? "summed with VirtualQuery" : "PrivateUsage",
         probed ? "found with GetHandleInformation" : "GetProcessHandleCount");
  return right && flat;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  int rounds = kDefaultRounds, faultEvery = kDefaultFaultEvery;
  bool on = true, off = true;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--every") == 0 && i + 1 < argc) {
      faultEvery = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--cache") == 0 && i + 1 < argc) {
      const char *which = argv[++i];
      on = strcmp(which, "off") != 0;
      off = strcmp(which, "on") != 0;
    } else {
      printf("usage: soak [--rounds N] [--every N] [--cache on|off|both]\n");
      return 2;
    }
  }
  if (rounds < 1) rounds = 1;
  if (!locateFolders()) {
    printf("cannot find the soak's folder\n");
    return 2;
  }
  joinPath(g_soakFolder, g_benchFolder, "soak-work\\");
  removeTree(g_soakFolder);
  makeFolder(g_soakFolder);
  bool ok = true;
  if (on) ok = soak(kCacheFlexible, rounds, faultEvery) && ok;
  if (off) ok = soak(kCacheOff, rounds, faultEvery) && ok;
  removeTree(g_soakFolder);
  printf(ok ? "every answer right, the figures flat\n" : "WRONG ANSWERS OR GROWTH: see above\n");
  return ok ? 0 : 1;
}
