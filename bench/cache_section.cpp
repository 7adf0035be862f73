// The listing cache as a host meets it: a cached GetArchiveInfo against the member's own listing,
// and GetFileInfo of every entry of 10-, 1,000- and 100,000-entry archives through the proxy, the
// three sizes taking turns in every round, so the per-look-up ratios compare like with like.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bench/bench.h"

namespace bench {

namespace {

constexpr int kSizeCount = 3;
constexpr uint32_t kSizes[kSizeCount] = {10, 1000, 100000};
constexpr int kArchiveInfoPairs[kSizeCount] = {41, 21, 7};
constexpr double kMinBatch = 0.005;
constexpr uint32_t kLookupsPerRound = 1000;
constexpr int kLookupRounds = 100;  // 100 rounds of 1,000 look-ups visit all 100,000 entries once
constexpr double kLookupGoal = 2.0;

struct ListingCase {
  const char *label;
  const char *folder;
  bool fixture;  // fixture members with Generate, else TAR00AM and the sample tar archives
};

// label, folder, fixture
const ListingCase kCases[] = {
    {"fixture", "cache-fix\\", true},
    {"TAR00AM", "cache-tar\\", false},
};

// One archive of the case: where it is, the plug-ins, and the names a host asks for.
struct Archive {
  char path[kPathSize];
  unsigned char head[kHeadSize];
  Plugin member;       // called directly
  uint32_t count;      // entries listed
  char *names;         // joined names, NUL after each
  char **name;         // count pointers into names
  uint32_t *position;  // position field of each entry
};

bool keepNames(Archive &a, HLOCAL listing) {
  a.count = listingCount(listing);
  const unsigned char *records = static_cast<const unsigned char *>(LocalLock(listing));
  a.names = static_cast<char *>(malloc(SIZE_T(a.count) * kJoinedNameSize));
  a.name = static_cast<char **>(malloc(SIZE_T(a.count) * sizeof(char *)));
  a.position = static_cast<uint32_t *>(malloc(SIZE_T(a.count) * sizeof(uint32_t)));
  if (!records || !a.names || !a.name || !a.position) return false;
  char *at = a.names;
  for (uint32_t i = 0; i < a.count; ++i) {
    entryName(records, i, at);
    a.name[i] = at;
    a.position[i] = entryPosition(records, i);
    at += strlen(at) + 1;
  }
  LocalUnlock(listing);
  return true;
}

void freeArchive(Archive &a) {
  unloadPlugin(a.member);
  free(a.names);
  free(a.name);
  free(a.position);
}

zemu::SpiArg headArgument(Archive &a) { return reinterpret_cast<zemu::SpiArg>(a.head); }

// Members and archives of the case, the proxy loaded, and every listing cached once.
bool prepare(const ListingCase &lc, Plugin &proxy, Archive (&archives)[kSizeCount]) {
  char folder[kPathSize], members[kPathSize];
  joinPath(folder, g_workFolder, lc.folder);
  joinPath(members, folder, "members\\");
  makeFolder(folder);
  makeFolder(members);
  MemberSetup setups[kSizeCount] = {};
  int memberCount = 0;
  bool ok = true;
  for (int s = 0; s < kSizeCount; ++s) {
    Archive &a = archives[s];
    char name[32], memberPath[kPathSize];
    if (lc.fixture) {
      snprintf(name, sizeof name, "L%u.SPI", kSizes[s]);
      char signature[16], body[96];
      snprintf(signature, sizeof signature, "L%07u", kSizes[s]);
      snprintf(body, sizeof body, "Accept=%s\r\nGenerate=%u\r\n", signature, kSizes[s]);
      ok = ok && installFixture(members, name, body);
      char archive[32];
      snprintf(archive, sizeof archive, "list%u.fix", kSizes[s]);
      joinPath(a.path, folder, archive);
      ok = ok && writeText(a.path, signature);
      snprintf(setups[memberCount].fileName, sizeof setups[0].fileName, "%s", name);
      snprintf(setups[memberCount].masks, sizeof setups[0].masks, "%s", archive);
      ++memberCount;
    } else {
      snprintf(name, sizeof name, "TAR00AM.SPI");
      if (s == 0) {
        char from[kPathSize];
        joinPath(from, g_buildFolder, kTarMemberFile);
        ok = ok && copyInto(from, members, name);
        snprintf(setups[0].fileName, sizeof setups[0].fileName, "%s", name);
        snprintf(setups[0].masks, sizeof setups[0].masks, "*.tar");
        memberCount = 1;
      }
      char archive[32];
      snprintf(archive, sizeof archive, "list%u.tar", kSizes[s]);
      joinPath(a.path, g_samplesFolder, archive);
    }
    joinPath(memberPath, members, name);
    ok = ok && readHead(a.path, a.head) && loadPlugin(a.member, memberPath);
  }
  ProxySettings settings = {kPolicyAbsolutely, 1, kCacheFlexible, kDefaultCacheElement, 0};
  ok = ok && setupProxy(proxy, folder, members, settings, setups, memberCount);
  for (int s = 0; ok && s < kSizeCount; ++s) {
    Archive &a = archives[s];
    HLOCAL h = nullptr;
    ok = proxy.isSupported(a.path, headArgument(a)) &&
         proxy.getArchiveInfo(a.path, 0, 0, &h) == 0 && h && keepNames(a, h) &&
         a.count == kSizes[s];
    if (h) LocalFree(h);
  }
  return ok;
}

void compareArchiveInfo(const ListingCase &lc, Plugin &proxy, Archive (&archives)[kSizeCount]) {
  for (int s = 0; s < kSizeCount; ++s) {
    Archive &a = archives[s];
    proxy.isSupported(a.path, headArgument(a));  // makes its member the current one, as hosts do
    ArchiveCall p = {&proxy, a.path, 0}, d = {&a.member, a.path, 0};
    Comparison c =
        compareSides({runArchiveInfo, &p}, {runArchiveInfo, &d}, 0, kArchiveInfoPairs[s], kMinBatch);
    char measure[80], sa[40], sb[40], t[16], count[16];
    formatCount(count, sizeof count, kSizes[s]);
    snprintf(measure, sizeof measure, "cache: GetArchiveInfo, %s entries, cached", count);
    formatTime(t, sizeof t, c.perCallA);
    snprintf(sa, sizeof sa, "%s", t);
    formatTime(t, sizeof t, c.perCallB);
    snprintf(sb, sizeof sb, "member's own %s", t);
    addRatioRow(measure, lc.label, sa, sb, c.ratio, 0, false, c.ok);
  }
}

// One round's batch of look-ups in archive a, starting at entry first and wrapping; seconds.
double lookupBatch(Plugin &proxy, Archive &a, uint32_t first, bool &ok) {
  unsigned char record[kEntrySize];
  proxy.isSupported(a.path, headArgument(a));
  double start = now();
  for (uint32_t k = 0; k < kLookupsPerRound; ++k) {
    uint32_t j = (first + k) % a.count;
    int rc = proxy.getFileInfo(a.path, 0, a.name[j], 0, record);
    ok = ok && rc == 0 && entryPosition(record, 0) == a.position[j];
  }
  return now() - start;
}

void compareLookups(const ListingCase &lc, Plugin &proxy, Archive (&archives)[kSizeCount]) {
  static double perLookup[kSizeCount][kLookupRounds], ratio[kSizeCount][kLookupRounds];
  bool ok = true;
  for (int r = 0; r < kLookupRounds; ++r) {
    double t[kSizeCount];
    for (int k = 0; k < kSizeCount; ++k) {
      int s = (r + k) % kSizeCount;  // each size takes every place in the order in turn
      t[s] = lookupBatch(proxy, archives[s], r * kLookupsPerRound, ok);
    }
    for (int s = 0; s < kSizeCount; ++s) {
      perLookup[s][r] = t[s] / kLookupsPerRound;
      ratio[s][r] = t[s] / t[0];
    }
  }
  char base[16];
  formatTime(base, sizeof base, median(perLookup[0], kLookupRounds));
  for (int s = 1; s < kSizeCount; ++s) {
    char measure[80], sa[40], sb[40], t[16], count[16];
    formatCount(count, sizeof count, kSizes[s]);
    snprintf(measure, sizeof measure, "cache: GetFileInfo per look-up, %s against 10 entries",
             count);
    formatTime(t, sizeof t, median(perLookup[s], kLookupRounds));
    snprintf(sa, sizeof sa, "%s", t);
    snprintf(sb, sizeof sb, "%s", base);
    addRatioRow(measure, lc.label, sa, sb, median(ratio[s], kLookupRounds), kLookupGoal, false, ok);
  }
}

}  // namespace

void benchCache() {
  for (const ListingCase &lc : kCases) {
    Plugin proxy = {};
    static Archive archives[kSizeCount];
    memset(archives, 0, sizeof archives);
    if (prepare(lc, proxy, archives)) {
      compareArchiveInfo(lc, proxy, archives);
      compareLookups(lc, proxy, archives);
    } else {
      printf("cache with %s: setup failed\n", lc.label);
      addRatioRow("cache: setup failed", lc.label, "", "", 0, 0, false, false);
    }
    unloadPlugin(proxy);
    for (Archive &a : archives) freeArchive(a);
  }
}

}  // namespace bench
