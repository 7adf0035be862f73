// Forwarding: GetArchiveInfo and GetFile through the proxy (member held, cache off) against the same
// member module called directly by the host, for both companion members and a fixture member.
// The direct side loads the very module the proxy holds, so both run the same code on the same data.
// The load cycle: LoadLibrary, one IsSupported and FreeLibrary of the proxy with ARC00AM as its one
// member, against the same cycle of ARC00AM loaded directly: what a host that loads the plug-in per
// file pays for the proxy's attach, its first call and its detach.
#include <stdio.h>
#include <string.h>

#include "bench/bench.h"

namespace bench {

namespace {

constexpr int kPairs = 201;
constexpr double kMinBatch = 0.001;        // seconds per batch at least
constexpr uint32_t kForwardEntries = 10;   // entries of every forwarding archive
constexpr SIZE_T kBigEntry = 64 * 1024;    // the entry GetFile extracts to memory
constexpr char kBigName[] = "data\\big.bin";
constexpr double kOverheadGoal = 1.05;
constexpr double kLoadCycleGoal = 1.2;
constexpr int kLoadPairs = 41;
constexpr double kMinLoadBatch = 0.02;     // a cycle takes milliseconds: a few of them a batch
constexpr char kArcMemberFile[] = "ARC00AM" ZEMU_PLUGIN_SUFFIX;

// The fixture's listing: nine small entries and the big one, as make_samples.py writes its archives.
constexpr char kFixtureBody[] =
    "Accept=FWD1\r\n"
    "Entries=docs|readme0.txt|300;docs|readme1.txt|300;docs|readme2.txt|300;docs|readme3.txt|300;"
    "docs|readme4.txt|300;docs|readme5.txt|300;docs|readme6.txt|300;docs|readme7.txt|300;"
    "docs|readme8.txt|300;data|big.bin|65536\r\n";
constexpr char kFixtureSignature[] = "FWD1";

struct ForwardCase {
  const char *label;    // the members column
  const char *folder;   // under the work folder
  const char *member;   // member file name; the fixture when source is none
  const char *source;   // companion member in the build tree, or none
  const char *archive;  // sample archive, or none: a fixture archive made in the folder
  const char *masks;
};

// label, folder, member, source, archive, masks
const ForwardCase kCases[] = {
    {"TAR00AM", "fwd-tar\\", "TAR00AM.SPI", kTarMemberFile, "forward.tar", "*.tar"},
    {"ZIP00AM", "fwd-zip\\", "ZIP00AM.SPI", kZipMemberFile, "forward.zip", "*.zip"},
    {"fixture", "fwd-fix\\", "FORWARD.SPI", nullptr, nullptr, "*.fix"},
};

bool runGetFile(void *context, int calls) {
  ArchiveCall &c = *static_cast<ArchiveCall *>(context);
  bool ok = true;
  for (int i = 0; i < calls; ++i) {
    HLOCAL h = nullptr;
    int rc = c.plugin->getFile(c.archive, c.position, reinterpret_cast<char *>(&h), kOutputMemory,
                               keepGoing, 0);
    ok = ok && rc == 0 && h && LocalSize(h) >= kBigEntry;
    if (h) LocalFree(h);
  }
  return ok;
}

// Position of the big entry in the member's listing, which must have kForwardEntries entries.
bool bigEntryPosition(Plugin &member, const char *archive, zemu::SpiLong &position) {
  HLOCAL h = nullptr;
  if (member.getArchiveInfo(archive, 0, 0, &h) != 0 || !h) return false;
  uint32_t n = listingCount(h);
  const unsigned char *records = static_cast<const unsigned char *>(LocalLock(h));
  bool found = false;
  char name[kJoinedNameSize];
  for (uint32_t i = 0; i < n && !found; ++i) {
    entryName(records, i, name);
    if (strcmp(name, kBigName) == 0) {
      position = static_cast<zemu::SpiLong>(entryPosition(records, i));
      found = true;
    }
  }
  LocalUnlock(h);
  LocalFree(h);
  return found && n == kForwardEntries;
}

// The wide twin of runArchiveInfo on the same archive, named in UTF-16.
struct WideCall {
  zemu::GetArchiveInfoWFn getArchiveInfoW;
  wchar_t archive[kPathSize];
};

bool runArchiveInfoW(void *context, int calls) {
  WideCall &c = *static_cast<WideCall *>(context);
  bool ok = true;
  for (int i = 0; i < calls; ++i) {
    HLOCAL h = nullptr;
    ok = ok && c.getArchiveInfoW(c.archive, 0, 0, &h) == 0 && h;
    if (h) LocalFree(h);
  }
  return ok;
}

// GetArchiveInfoW against GetArchiveInfo through the proxy on the same archive: the wide call costs
// what the 8-bit one does, whether the member has the wide call or its records are converted.
void compareWide(const char *label, Plugin &proxy, ArchiveCall &narrow) {
  WideCall w = {};
  w.getArchiveInfoW = reinterpret_cast<zemu::GetArchiveInfoWFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(proxy.module, "GetArchiveInfoW")));
  bool ready = w.getArchiveInfoW &&
               MultiByteToWideChar(CP_ACP, 0, narrow.archive, -1, w.archive, kPathSize) > 0;
  Comparison c = {};
  if (ready) c = compareSides({runArchiveInfoW, &w}, {runArchiveInfo, &narrow}, 0, kPairs, kMinBatch);
  char a[40], b[40], ta[16], tb[16];
  formatTime(ta, sizeof ta, c.perCallA);
  formatTime(tb, sizeof tb, c.perCallB);
  snprintf(a, sizeof a, "%s", ta);
  snprintf(b, sizeof b, "8-bit %s", tb);
  char measure[80];
  snprintf(measure, sizeof measure, "wide: GetArchiveInfoW, %u entries", kForwardEntries);
  addRatioRow(measure, label, a, b, c.ratio, kOverheadGoal, false, ready && c.ok);
}

void compareCall(const char *measure, const char *label, bool (*run)(void *, int),
                 ArchiveCall &proxy, ArchiveCall &direct) {
  Comparison c = compareSides({run, &proxy}, {run, &direct}, 0, kPairs, kMinBatch);
  char a[40], b[40], ta[16], tb[16];
  formatTime(ta, sizeof ta, c.perCallA);
  formatTime(tb, sizeof tb, c.perCallB);
  snprintf(a, sizeof a, "%s", ta);
  snprintf(b, sizeof b, "direct %s", tb);
  addRatioRow(measure, label, a, b, c.ratio, kOverheadGoal, false, c.ok);
}

void runCase(const ForwardCase &fc) {
  char folder[kPathSize], members[kPathSize], archive[kPathSize], memberPath[kPathSize];
  joinPath(folder, g_workFolder, fc.folder);
  joinPath(members, folder, "members\\");
  makeFolder(folder);
  makeFolder(members);
  bool ready;
  if (fc.source) {
    char from[kPathSize];
    joinPath(from, g_buildFolder, fc.source);
    ready = copyInto(from, members, fc.member);
    joinPath(archive, g_samplesFolder, fc.archive);
  } else {
    ready = installFixture(members, fc.member, kFixtureBody);
    joinPath(archive, folder, "forward.fix");
    ready = ready && writeText(archive, kFixtureSignature);
  }
  joinPath(memberPath, members, fc.member);

  MemberSetup setup = {};
  snprintf(setup.fileName, sizeof setup.fileName, "%s", fc.member);
  snprintf(setup.masks, sizeof setup.masks, "%s", fc.masks);
  ProxySettings settings = {kPolicyAbsolutely, 1, kCacheOff, kDefaultCacheElement, 0};  // hold on
  Plugin proxy = {}, direct = {};
  static unsigned char head[kHeadSize];
  zemu::SpiLong position = 0;
  ready = ready && setupProxy(proxy, folder, members, settings, &setup, 1) &&
          loadPlugin(direct, memberPath) && readHead(archive, head) &&
          proxy.isSupported(archive, reinterpret_cast<zemu::SpiArg>(head)) &&
          bigEntryPosition(direct, archive, position);
  if (!ready) {
    printf("forwarding through %s: setup failed\n", fc.label);
    addRatioRow("forwarding: setup failed", fc.label, "", "", 0, 0, false, false);
  } else {
    ArchiveCall p = {&proxy, archive, position}, d = {&direct, archive, position};
    char measure[80];
    snprintf(measure, sizeof measure, "forwarding: GetArchiveInfo, %u entries", kForwardEntries);
    compareCall(measure, fc.label, runArchiveInfo, p, d);
    compareCall("forwarding: GetFile, 64 KiB entry to memory", fc.label, runGetFile, p, d);
    compareWide(fc.label, proxy, p);
  }
  unloadPlugin(direct);
  unloadPlugin(proxy);
}

// One side of the load cycle: the module at path loaded, asked about the archive once (it must
// accept it) and released, calls times.
struct LoadCycle {
  const char *path;
  const char *archive;
  const unsigned char *head;
};

bool runLoadCycle(void *context, int calls) {
  const LoadCycle &c = *static_cast<const LoadCycle *>(context);
  bool ok = true;
  for (int i = 0; i < calls; ++i) {
    HMODULE m = LoadLibraryA(c.path);
    IsSupportedFn isSupported =
        m ? reinterpret_cast<IsSupportedFn>(
                reinterpret_cast<void (*)()>(GetProcAddress(m, "IsSupported")))
          : nullptr;
    ok = ok && isSupported &&
         isSupported(c.archive, reinterpret_cast<zemu::SpiArg>(c.head)) != 0;
    if (m) FreeLibrary(m);
  }
  return ok;
}

void benchLoadCycleOf(const char *archiveName, const char *masks) {
  char folder[kPathSize], members[kPathSize], from[kPathSize], archive[kPathSize];
  char proxyPath[kPathSize], memberPath[kPathSize];
  joinPath(folder, g_workFolder, "load-arc\\");
  joinPath(members, folder, "members\\");
  makeFolder(folder);
  makeFolder(members);
  joinPath(from, g_buildFolder, kArcMemberFile);
  joinPath(archive, g_samplesFolder, archiveName);
  joinPath(memberPath, members, kArcMemberFile);
  MemberSetup setup = {};
  snprintf(setup.fileName, sizeof setup.fileName, "%s", kArcMemberFile);
  snprintf(setup.masks, sizeof setup.masks, "%s", masks);
  ProxySettings settings = {kPolicyAbsolutely, 1, kCacheOff, kDefaultCacheElement, 0};
  static unsigned char head[kHeadSize];
  bool ready = copyInto(from, members, kArcMemberFile) &&
               prepareProxy(proxyPath, folder, members, settings, &setup, 1) &&
               readHead(archive, head);
  LoadCycle proxy = {proxyPath, archive, head}, direct = {memberPath, archive, head};
  Comparison c = {};
  if (ready)
    c = compareSides({runLoadCycle, &proxy}, {runLoadCycle, &direct}, 0, kLoadPairs, kMinLoadBatch);
  char a[40], b[40], ta[16], tb[16], measure[80];
  formatTime(ta, sizeof ta, c.perCallA);
  formatTime(tb, sizeof tb, c.perCallB);
  snprintf(a, sizeof a, "%s", ta);
  snprintf(b, sizeof b, "direct %s", tb);
  snprintf(measure, sizeof measure, "load cycle: load, IsSupported (%s), unload", archiveName);
  addRatioRow(measure, "ARC00AM", a, b, c.ratio, kLoadCycleGoal, false, ready && c.ok);
}

}  // namespace

void benchForwarding() {
  for (const ForwardCase &c : kCases) runCase(c);
}

void benchLoadCycle() { benchLoadCycleOf("forward.zip", "*.zip"); }

}  // namespace bench
