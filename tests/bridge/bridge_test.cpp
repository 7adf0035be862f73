// The bridge against the fixture member: every call's result through the helper matches the same
// member called in process; bulk listings and blocks cross the section intact; the progress
// callback is relayed and can stop the member; members that fault, end the process, never return
// or write over memory leave this process running and the next call working.
#include "members/bridge.h"
#include "members/bridge_internal.h"
#include "members/bridge_protocol.h"

#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "bridge_support.h"
#include "support/wide_text.h"
#include "core/state.h"
#include "members/trap.h"
#include "support/host_catch.h"

using namespace zemu;
using namespace test;

namespace {

enum Side { kInProcess, kBridged };

// What one call produced: the member's result, whether it faulted, and what it handed out
// (listing records before the one that ends them, an entry's bytes, a record, a text).
struct Outcome {
  int result = -100;
  bool faulted = false;
  std::string data;
  bool operator==(const Outcome &o) const {
    return result == o.result && faulted == o.faulted && data == o.data;
  }
};

void PrintTo(const Outcome &o, std::ostream *os) {
  *os << "result " << o.result << (o.faulted ? " (faulted)" : "") << ", " << o.data.size()
      << " bytes of data";
}

// The member file loaded into this process for one call, as a host without the proxy would.
struct Loaded {
  HMODULE module;
  explicit Loaded(const std::string &path) : module(LoadLibraryA(path.c_str())) {}
  ~Loaded() {
    if (module) FreeLibrary(module);
  }
  template <typename F>
  F get(const char *name) const {
    return module ? reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)))
                  : nullptr;
  }
};

// The records of a listing before the one that ends it (or the whole block), and a check that a
// bridged listing is ended by a zero record as the module hands it out.
std::string listingRecords(HLOCAL h, bool mustEnd) {
  if (!h) return "<none>";
  SIZE_T size = LocalSize(h);
  const char *p = static_cast<const char *>(LocalLock(h));
  size_t n = 0;
  while ((n + 1) * kEntrySize <= size && p[n * kEntrySize] != 0) ++n;
  if (mustEnd) {
    EXPECT_EQ(size, (n + 1) * kEntrySize) << "a bridged listing is its records and one zero record";
    std::string zero(kEntrySize, '\0');
    if ((n + 1) * kEntrySize <= size) {
      EXPECT_EQ(std::string(p + n * kEntrySize, kEntrySize), zero);
    }
  }
  std::string records(p, n * kEntrySize);
  LocalUnlock(h);
  LocalFree(h);
  return records;
}

std::string blockBytes(HLOCAL h) {
  if (!h) return "<none>";
  SIZE_T size = LocalSize(h);
  const char *p = static_cast<const char *>(LocalLock(h));
  std::string bytes(p ? p : "", p ? size : 0);
  LocalUnlock(h);
  LocalFree(h);
  return bytes;
}

// Called as fromBridge(bridgeCall(result, ...), &result): the result is read after the call.
Outcome fromBridge(BridgeOutcome b, const int *result) {
  Outcome o;
  EXPECT_TRUE(b == kBridgeAnswered || b == kBridgeFaulted) << "bridge outcome " << b;
  o.result = *result;
  o.faulted = b == kBridgeFaulted;
  return o;
}

Outcome isSupportedOn(Side side, const std::string &member, const char *file, SpiArg dw) {
  if (side == kBridged) {
    int result = -1;
    return fromBridge(bridgeIsSupported(result, widen(member).c_str(), false, file, dw), &result);
  }
  Loaded m(member);
  Outcome o;
  auto fn = m.get<IsSupportedFn>("IsSupported");
  if (!fn) return o;
  o.faulted = !callTrapped(o.result, fn, file, dw);
  if (o.faulted) o.result = 0;
  return o;
}

Outcome archiveInfoOn(Side side, const std::string &member, const char *buf, SpiLong len,
                      UINT flag) {
  HLOCAL listing = nullptr;
  Outcome o;
  if (side == kBridged) {
    int result = -1;
    o = fromBridge(bridgeGetArchiveInfo(result, widen(member).c_str(), false, buf, len, flag,
                                        &listing),
                   &result);
  } else {
    Loaded m(member);
    auto fn = m.get<GetArchiveInfoFn>("GetArchiveInfo");
    if (!fn) return o;
    o.faulted = !callTrapped(o.result, fn, buf, len, flag, &listing);
    if (o.faulted) {
      o.result = kResultInternalError;
      listing = nullptr;
    }
  }
  o.data = listingRecords(listing, side == kBridged);
  return o;
}

Outcome fileInfoOn(Side side, const std::string &member, const char *buf, SpiLong len,
                   const char *name, UINT flag) {
  ArchiveEntry record;
  memset(&record, 0, sizeof record);
  Outcome o;
  if (side == kBridged) {
    int result = -1;
    o = fromBridge(bridgeGetFileInfo(result, widen(member).c_str(), false, buf, len, name, flag,
                                     &record),
                   &result);
  } else {
    Loaded m(member);
    auto fn = m.get<GetFileInfoFn>("GetFileInfo");
    if (!fn) return o;
    o.faulted = !callTrapped(o.result, fn, buf, len, name, flag, static_cast<void *>(&record));
    if (o.faulted) o.result = kResultInternalError;
  }
  if (o.result == kResultSuccess) o.data.assign(reinterpret_cast<char *>(&record), sizeof record);
  return o;
}

// GetFile to memory (dest none) or into the folder dest, whose file name is the entry's.
Outcome getFileOn(Side side, const std::string &member, const char *src, SpiLong len, UINT flag,
                  const std::string &dest, const std::string &name) {
  HLOCAL block = nullptr;
  std::string folder = dest;
  char *destArg = dest.empty() ? reinterpret_cast<char *>(&block) : &folder[0];
  Outcome o;
  if (side == kBridged) {
    int result = -1;
    o = fromBridge(
        bridgeGetFile(result, widen(member).c_str(), false, src, len, destArg, flag, nullptr, 0),
                      &result);
  } else {
    Loaded m(member);
    auto fn = m.get<GetFileFn>("GetFile");
    if (!fn) return o;
    o.faulted =
        !callTrapped(o.result, fn, src, len, destArg, flag, ProgressFn(nullptr), SpiLong(0));
    if (o.faulted) o.result = kResultInternalError;
  }
  if (dest.empty()) {
    o.data = blockBytes(block);
  } else {
    std::string path = dest + "\\" + name;
    o.data = readFile(path);
    DeleteFileA(path.c_str());
  }
  return o;
}

Outcome pluginInfoOn(Side side, const std::string &member, int infono, int buflen) {
  std::vector<char> buf(buflen + 8, '#');
  Outcome o;
  if (side == kBridged) {
    int result = -1;
    o = fromBridge(bridgePluginInfo(result, widen(member).c_str(), false, infono, buf.data(), buflen),
                   &result);
  } else {
    Loaded m(member);
    auto fn = m.get<GetPluginInfoFn>("GetPluginInfo");
    if (!fn) return o;
    o.faulted = !callTrapped(o.result, fn, infono, buf.data(), buflen);
    if (o.faulted) o.result = 0;
  }
  if (o.result > 0) o.data.assign(buf.data(), strnlen(buf.data(), buflen));
  return o;
}

Outcome configurationOn(Side side, const std::string &member, int fnc) {
  Outcome o;
  if (side == kBridged) {
    int result = -1;
    return fromBridge(bridgeConfigurationDlg(result, widen(member).c_str(), nullptr, fnc), &result);
  }
  Loaded m(member);
  auto fn = m.get<ConfigurationDlgFn>("ConfigurationDlg");
  if (!fn) return o;
  o.faulted = !callTrapped(o.result, fn, HWND(nullptr), fnc);
  if (o.faulted) o.result = kResultInternalError;
  return o;
}

class BridgeTest : public ::testing::Test {
 protected:
  TempDir dir{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  std::string archive;  // starts with the fixture's signature "FIXT"
  BridgeTest() {
    prepareModuleState();
    g_state.callTimeout = 0;
    archive = signatureFile(dir / "a.arc", "FIXT", 64);
  }
  ~BridgeTest() override { bridgeEnd(false); }
  std::string member(const std::string &ini, const std::string &file = "B.SPI",
                     const std::string &variant = "fixture") {
    // The first of two equal keys counts: the row's own keys come first.
    installFixture(dir.path, file, ini + "Log=-\r\nAccept=FIXT\r\n", variant);
    return dir / file;
  }
};

const char kEntries[] = "Entries=a|x.txt|5;b\\c|y.bin|70000;|top|0\r\n";

// One call made the same way in process and through the helper.
struct Case {
  const char *name;
  const char *ini;  // fixture keys after Accept=FIXT
  int expected;     // the member's result in process
  bool faulted;     // the call faults in process (caught by the trap)
  Outcome (*call)(Side, const std::string &member, const std::string &archive,
                  const std::string &folder);
};

std::string head(const std::string &archive) {
  std::string h = readFile(archive);
  h.resize(kHeadSize, '\0');
  return h;
}

Outcome byBuffer(Side s, const std::string &m, const std::string &a, const std::string &) {
  std::string h = head(a);
  return isSupportedOn(s, m, a.c_str(), reinterpret_cast<SpiArg>(h.data()));
}
Outcome byHandle(Side s, const std::string &m, const std::string &a, const std::string &) {
  HANDLE f =
      CreateFileA(a.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  Outcome o = isSupportedOn(s, m, a.c_str(), reinterpret_cast<SpiArg>(f));
  CloseHandle(f);
  return o;
}
Outcome listDisk(Side s, const std::string &m, const std::string &a, const std::string &) {
  return archiveInfoOn(s, m, a.c_str(), 0, kInputDisk);
}
Outcome listMemory(Side s, const std::string &m, const std::string &a, const std::string &) {
  std::string image = readFile(a);
  return archiveInfoOn(s, m, image.data(), static_cast<SpiLong>(image.size()), kInputMemory);
}
Outcome infoFound(Side s, const std::string &m, const std::string &a, const std::string &) {
  return fileInfoOn(s, m, a.c_str(), 0, "b\\c\\y.bin", 0);
}
Outcome infoAnyCase(Side s, const std::string &m, const std::string &a, const std::string &) {
  return fileInfoOn(s, m, a.c_str(), 0, "B\\C\\Y.BIN", kIgnoreCase);
}
Outcome infoMissing(Side s, const std::string &m, const std::string &a, const std::string &) {
  return fileInfoOn(s, m, a.c_str(), 0, "b\\c\\none", 0);
}
Outcome infoInMemory(Side s, const std::string &m, const std::string &a, const std::string &) {
  std::string image = readFile(a);
  return fileInfoOn(s, m, image.data(), static_cast<SpiLong>(image.size()), "a\\x.txt",
                    kInputMemory);
}
Outcome fileToMemory(Side s, const std::string &m, const std::string &a, const std::string &) {
  return getFileOn(s, m, a.c_str(), 1100, kOutputMemory, "", "");
}
Outcome fileFromMemory(Side s, const std::string &m, const std::string &a, const std::string &) {
  // The fixture takes len as the entry's position here too: the image is that long.
  std::string image = readFile(a);
  image.resize(1000, '\0');
  return getFileOn(s, m, image.data(), 1000, kInputMemory | kOutputMemory, "", "");
}
Outcome fileToDisk(Side s, const std::string &m, const std::string &a, const std::string &f) {
  return getFileOn(s, m, a.c_str(), 1100, kOutputDisk, f, "y.bin");
}
Outcome fileBadPosition(Side s, const std::string &m, const std::string &a, const std::string &) {
  return getFileOn(s, m, a.c_str(), 1050, kOutputMemory, "", "");
}
Outcome infoType(Side s, const std::string &m, const std::string &, const std::string &) {
  return pluginInfoOn(s, m, 0, 8);
}
Outcome infoCut(Side s, const std::string &m, const std::string &, const std::string &) {
  return pluginInfoOn(s, m, 1, 10);
}
Outcome infoFilter(Side s, const std::string &m, const std::string &, const std::string &) {
  return pluginInfoOn(s, m, 2, 255);
}
Outcome infoPastEnd(Side s, const std::string &m, const std::string &, const std::string &) {
  return pluginInfoOn(s, m, 4, 255);
}
Outcome settingsDialog(Side s, const std::string &m, const std::string &, const std::string &) {
  return configurationOn(s, m, 1);
}

const Case kCases[] = {
    // name                 fixture keys                                        result fault call
    {"IsSupported buffer", "", 1, false, byBuffer},
    {"IsSupported declines", "Accept=NOPE\r\n", 0, false, byBuffer},
    {"IsSupported handle", "", 1, false, byHandle},
    {"IsSupported faults", "Fault=IsSupported\r\n", 0, true, byBuffer},
    {"GetArchiveInfo disk", kEntries, 0, false, listDisk},
    {"GetArchiveInfo memory", kEntries, 0, false, listMemory},
    {"GetArchiveInfo unknown", "Accept=NOPE\r\n", 2, false, listDisk},
    {"GetArchiveInfo no listing", "Listing=none\r\n", 0, false, listDisk},
    {"GetArchiveInfo unterminated", "Listing=unterminated\r\nEntries=a|x|1\r\n", 0, false,
     listDisk},
    {"GetArchiveInfo ragged", "Listing=ragged\r\nEntries=a|x|1\r\n", 0, false, listDisk},
    {"GetArchiveInfo div0", "Fault=GetArchiveInfo\r\nFaultKind=div0\r\n", 8, true, listDisk},
    {"GetArchiveInfo raise", "Fault=GetArchiveInfo\r\nFaultKind=noncontinuable\r\n", 8, true,
     listDisk},
    {"GetArchiveInfo stack", "Fault=GetArchiveInfo\r\nFaultKind=stack\r\n", 8, true, listDisk},
    {"GetFileInfo found", kEntries, 0, false, infoFound},
    {"GetFileInfo any case", kEntries, 0, false, infoAnyCase},
    {"GetFileInfo missing", kEntries, 8, false, infoMissing},
    {"GetFileInfo memory", kEntries, 0, false, infoInMemory},
    {"GetFileInfo faults", "Fault=GetFileInfo\r\n", 8, true, infoFound},
    {"GetFile to memory", kEntries, 0, false, fileToMemory},
    {"GetFile from memory", kEntries, 0, false, fileFromMemory},
    {"GetFile to disk", kEntries, 0, false, fileToDisk},
    {"GetFile bad position", kEntries, 8, false, fileBadPosition},
    {"GetFile faults", "Fault=GetFile\r\nFaultKind=raise\r\n", 8, true, fileToMemory},
    {"GetPluginInfo type", "", 4, false, infoType},
    {"GetPluginInfo cut", "", 9, false, infoCut},
    {"GetPluginInfo filter", "Filter0=*.fix;*.fx\r\n", 10, false, infoFilter},
    {"GetPluginInfo past end", "Filter0=*.fix\r\n", 0, false, infoPastEnd},
    {"GetPluginInfo faults", "Fault=GetPluginInfo\r\n", 0, true, infoType},
    {"ConfigurationDlg", "DlgResult=7\r\n", 7, false, settingsDialog},
    {"ConfigurationDlg faults", "Fault=ConfigurationDlg\r\n", 8, true, settingsDialog},
};

TEST_F(BridgeTest, EveryCallAnswersAsInProcess) {
  std::string folder = dir.path + "out";
  CreateDirectoryA(folder.c_str(), nullptr);
  int row = 0;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string m = member(c.ini, "M" + std::to_string(row++) + ".SPI");
    Outcome local = c.call(kInProcess, m, archive, folder);
    EXPECT_EQ(local.result, c.expected);
    EXPECT_EQ(local.faulted, c.faulted);
    Outcome bridged = c.call(kBridged, m, archive, folder);
    EXPECT_EQ(bridged, local);
    EXPECT_NE(bridgeHelperId(), 0u) << "a fault caught in the helper leaves it running";
  }
}

TEST_F(BridgeTest, HandleIsReadHereAndLeftWhereItWas) {
  // The signature sits at 7, where the host's handle points; the member sees the bytes from there.
  std::string path = dir / "late.arc";
  writeFile(path, std::string("1234567FIXT") + std::string(40, '\0'));
  installFixture(dir.path, "B.SPI", "Accept=FIXT\r\n");
  HANDLE f =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  SetFilePointer(f, 7, nullptr, FILE_BEGIN);
  int result = -1;
  EXPECT_EQ(bridgeIsSupported(result, widen((dir / "B.SPI")).c_str(), false, path.c_str(),
                              reinterpret_cast<SpiArg>(f)),
            kBridgeAnswered);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(SetFilePointer(f, 0, nullptr, FILE_CURRENT), 7u);
  CloseHandle(f);
  // The member in the helper got the bytes, not the host's handle.
  EXPECT_EQ(logWith(fixtureLog(dir.path), "buffer").size(), 1u);
  EXPECT_EQ(logWith(fixtureLog(dir.path), "handle").size(), 0u);
}

TEST_F(BridgeTest, LargeListingCrossesTheSection) {
  std::string m = member("Generate=100000\r\n");
  Outcome local = archiveInfoOn(kInProcess, m, archive.c_str(), 0, kInputDisk);
  Outcome bridged = archiveInfoOn(kBridged, m, archive.c_str(), 0, kInputDisk);
  ASSERT_EQ(local.result, 0);
  EXPECT_EQ(local.data.size(), 100000u * kEntrySize);
  EXPECT_TRUE(bridged == local) << "the bridged listing differs";
}

TEST_F(BridgeTest, LargeEntryCrossesTheSection) {
  std::string m = member("Entries=|big.bin|104857600\r\n");
  Outcome local = getFileOn(kInProcess, m, archive.c_str(), 1000, kOutputMemory, "", "");
  Outcome bridged = getFileOn(kBridged, m, archive.c_str(), 1000, kOutputMemory, "", "");
  ASSERT_EQ(local.result, 0);
  EXPECT_EQ(local.data.size(), 104857600u);
  EXPECT_TRUE(bridged == local) << "the bridged entry differs";
  // A small entry after the large one still comes out whole.
  std::string small = member("Entries=|s.txt|3\r\n", "S.SPI");
  EXPECT_EQ(getFileOn(kBridged, small, archive.c_str(), 1000, kOutputMemory, "", "").data, "s.t");
}

// The progress calls the host saw, and when it asks to stop.
struct Progress {
  std::vector<std::string> calls;
  std::vector<int> nums;
  int denom = 0;       // the denominator every call had, -1 when they differed
  int stopAt = -1;     // the call (0, 1, ...) whose answer asks to stop
  bool afterStop = false;  // the host's callback was called again after it asked to stop
};
Progress g_progress;

int WINAPI recordProgress(int num, int denom, SpiLong lData) {
  Progress &p = g_progress;
  if (p.stopAt >= 0 && static_cast<int>(p.calls.size()) > p.stopAt) p.afterStop = true;
  char line[64];
  snprintf(line, sizeof line, "%d/%d %ld", num, denom, static_cast<long>(lData));
  if (p.calls.empty()) p.denom = denom;
  if (denom != p.denom) p.denom = -1;
  p.calls.push_back(line);
  p.nums.push_back(num);
  return static_cast<int>(p.calls.size()) - 1 == p.stopAt ? 1 : 0;
}

// The member's reports reach the host's callback with its lData: every one when they come far
// apart, the latest ones (increasing, and the last) when they come faster than the host is called.
TEST_F(BridgeTest, ProgressReachesTheHostLatestAndLast) {
  // the member's keys; reports it makes before the last; true: the host sees each of them
  struct Row {
    const char *ini;
    int reports;
    bool every;
  } rows[] = {
      {"Progress=4\r\nProgressGap=60\r\n", 4, true},
      {"Progress=5000\r\n", 5000, false},
  };
  int n = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.ini);
    std::string m = member(std::string(r.ini) + kEntries, "P" + std::to_string(n++) + ".SPI");
    g_progress = Progress();
    HLOCAL block = nullptr;
    int result = -1;
    EXPECT_EQ(bridgeGetFile(result, widen(m).c_str(), false, archive.c_str(), 1000,
                            reinterpret_cast<char *>(&block), kOutputMemory, recordProgress, 4242),
              kBridgeAnswered);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(blockBytes(block), "x.txt");
    const Progress &p = g_progress;
    ASSERT_FALSE(p.calls.empty());
    EXPECT_EQ(p.calls.back(), std::to_string(r.reports) + "/" + std::to_string(r.reports) + " 4242");
    EXPECT_EQ(p.denom, r.reports) << "a position with another denominator";
    for (size_t i = 1; i < p.nums.size(); ++i)
      EXPECT_LT(p.nums[i - 1], p.nums[i]) << "call " << i << " went back or repeated";
    if (r.every) {
      std::vector<std::string> each;
      for (int k = 0; k <= r.reports; ++k)
        each.push_back(std::to_string(k) + "/" + std::to_string(r.reports) + " 4242");
      EXPECT_EQ(p.calls, each);
    } else {
      EXPECT_LT(p.calls.size(), static_cast<size_t>(r.reports) / 10)
          << "the host was called for nearly every report";
    }
  }
}

// A nonzero answer of the host's callback reaches the member at its next report: the member stops
// (result 1) and hands out nothing, and the host's callback is not called again.
TEST_F(BridgeTest, StopReachesTheMemberAtItsNextReport) {
  // the member's keys; the host call that asks to stop; output to memory or disk; the most reports
  // the member may make after the position the host stopped at (the stop is on its way meanwhile)
  struct Row {
    const char *ini;
    int stopAt;
    bool toDisk;
    int lateReports;
  } rows[] = {
      {"Progress=3\r\nProgressGap=150\r\n", 0, false, 1},
      {"Progress=3\r\nProgressGap=150\r\n", 1, false, 1},
      {"Progress=1000\r\nProgressGap=1\r\n", 5, false, 10},
      {"Progress=1000\r\nProgressGap=1\r\n", 5, true, 10},
  };
  int n = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.ini) + " stop at " + std::to_string(r.stopAt) +
                 (r.toDisk ? " to disk" : " to memory"));
    std::string m = member("Log=" + dir.path + "fixture.log\r\n" + r.ini + kEntries,
                           "S" + std::to_string(n) + ".SPI");
    std::string out = dir / ("out" + std::to_string(n++));
    CreateDirectoryA(out.c_str(), nullptr);
    clearFixtureLog(dir.path);
    g_progress = Progress();
    g_progress.stopAt = r.stopAt;
    HLOCAL block = nullptr;
    int result = -1;
    char *dest = r.toDisk ? &out[0] : reinterpret_cast<char *>(&block);
    EXPECT_EQ(bridgeGetFile(result, widen(m).c_str(), false, archive.c_str(), 1000, dest,
                            r.toDisk ? kOutputDisk : kOutputMemory, recordProgress, 0),
              kBridgeAnswered);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(GetFileAttributesA((out + "\\x.txt").c_str()), INVALID_FILE_ATTRIBUTES)
        << "the member wrote its file";
    const Progress &p = g_progress;
    ASSERT_EQ(p.calls.size(), static_cast<size_t>(r.stopAt) + 1);
    EXPECT_FALSE(p.afterStop);
    // The member's reports: answered 0 until the stop came, then one answered 1 (the report the
    // host stopped at may get it already).
    const auto log = fixtureLog(dir.path);
    const size_t went = logWith(log, "progress answered 0").size();
    EXPECT_EQ(logWith(log, "progress answered 1").size(), 1u);
    EXPECT_GE(went, static_cast<size_t>(p.nums.back()));
    EXPECT_LE(went, static_cast<size_t>(p.nums.back() + 1 + r.lateReports))
        << "the member went on for " << went - p.nums.back() - 1 << " reports after the stop";
  }
}

// Progress reports are signs of life: a member that reports for longer than CallTimeout is not cut
// off, one that goes silent for longer in the middle of the same call is.
TEST_F(BridgeTest, ReportsCountAsLifeSilenceDoesNot) {
  g_state.callTimeout = 500;
  // the member's keys; true: the call is answered, false: the helper is ended as hung
  struct Row {
    const char *ini;
    bool answered;
  } rows[] = {
      {"Progress=40\r\nProgressGap=50\r\n", true},    // 2 s, a report every 50 ms
      {"Progress=2\r\nProgressGap=2500\r\n", false},  // a report, then 2.5 s of silence
  };
  int n = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.ini);
    std::string m = member(std::string(r.ini) + kEntries, "L" + std::to_string(n++) + ".SPI");
    g_progress = Progress();
    HLOCAL block = nullptr;
    int result = -1;
    const BridgeOutcome outcome =
        bridgeGetFile(result, widen(m).c_str(), false, archive.c_str(), 1000,
                      reinterpret_cast<char *>(&block), kOutputMemory, recordProgress, 0);
    const DWORD helper = bridgeHelperId();
    if (r.answered) {
      EXPECT_EQ(outcome, kBridgeAnswered);
      EXPECT_EQ(result, 0);
      EXPECT_EQ(blockBytes(block), "x.txt");
      EXPECT_NE(helper, 0u);
    } else {
      EXPECT_EQ(outcome, kBridgeLost);
      EXPECT_EQ(result, kResultInternalError);
      EXPECT_EQ(block, nullptr);
      EXPECT_EQ(helper, 0u) << "the hung helper is still the running one";
    }
  }
}

int WINAPI raisingProgress(int, int, SpiLong) {
  RaiseException(0xE0000BAD, 0, 0, nullptr);
  return 0;
}

// The host's callback is called as in process: what it raises is the host's, caught by the host's
// own frame around its call; the thread is no longer inside a member afterwards, and the next
// call is served (by a fresh helper: the old one was left in the middle of the call).
TEST_F(BridgeTest, ExceptionOfTheHostsCallbackIsTheHosts) {
  std::string m = member(kEntries);
  HLOCAL block = nullptr;
  int result = -1;
  DWORD caught = hostCatch([&] {
    bridgeGetFile(result, widen(m).c_str(), false, archive.c_str(), 1000,
                  reinterpret_cast<char *>(&block),
                  kOutputMemory, raisingProgress, 0);
  });
  EXPECT_EQ(caught, 0xE0000BADu);
  EXPECT_FALSE(insideMember());
  EXPECT_EQ(bridgeGetFile(result, widen(m).c_str(), false, archive.c_str(), 1000,
                          reinterpret_cast<char *>(&block), kOutputMemory, recordProgress, 0),
            kBridgeAnswered);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(blockBytes(block), "x.txt");
}

// A call of the host's into the module from inside its callback is a re-entry.
int WINAPI reenteringProgress(int, int, SpiLong) { return insideMember() ? 0 : 1; }

TEST_F(BridgeTest, HostsCallbackRunsInsideTheMember) {
  std::string m = member(kEntries);
  HLOCAL block = nullptr;
  int result = -1;
  EXPECT_EQ(bridgeGetFile(result, widen(m).c_str(), false, archive.c_str(), 1000,
                          reinterpret_cast<char *>(&block), kOutputMemory, reenteringProgress, 0),
            kBridgeAnswered);
  EXPECT_EQ(result, 0) << "the callback did not see the thread inside a member";
  EXPECT_FALSE(insideMember());
  if (block) LocalFree(block);
}

// Members that would take the host down: the call fails, the host runs on, the next call works.
TEST_F(BridgeTest, MembersThatBreakTheHelperLeaveTheHostRunning) {
  g_state.callTimeout = 2000;
  // kind: FaultKind; lost: the helper is ended (a new one serves the next call)
  struct Row {
    const char *kind;
    bool lost;
  } rows[] = {{"av", false}, {"exit", true}, {"hang", true}, {"scribble", true}};
  int n = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.kind);
    std::string bad =
        member(std::string(kEntries) + "Fault=GetArchiveInfo\r\nFaultKind=" + r.kind + "\r\n",
               "BAD" + std::to_string(n++) + ".SPI");
    std::string good = member(kEntries, "GOOD.SPI");
    int result = -1;
    ASSERT_EQ(bridgeIsSupported(result, widen(good).c_str(), false, archive.c_str(),
                                reinterpret_cast<SpiArg>(head(archive).data())),
              kBridgeAnswered);
    DWORD before = bridgeHelperId();
    ASSERT_NE(before, 0u);
    HLOCAL listing = reinterpret_cast<HLOCAL>(1);
    BridgeOutcome outcome =
        bridgeGetArchiveInfo(result, widen(bad).c_str(), false, archive.c_str(), 0, 0, &listing);
    EXPECT_EQ(result, kResultInternalError);
    EXPECT_EQ(listing, nullptr);
    if (r.lost) {
      // What a member that broke the helper leaves may differ; never an answer.
      EXPECT_NE(outcome, kBridgeAnswered);
      EXPECT_TRUE(processGone(before, 5000)) << "the broken helper is ended";
    } else {
      EXPECT_EQ(outcome, kBridgeFaulted);
      EXPECT_EQ(bridgeHelperId(), before);
    }
    Outcome next = archiveInfoOn(kBridged, good, archive.c_str(), 0, kInputDisk);
    EXPECT_EQ(next.result, 0);
    EXPECT_EQ(next.data.size(), 3u * kEntrySize);
    EXPECT_NE(bridgeHelperId(), 0u);
  }
}

TEST_F(BridgeTest, MissingMembersAndFunctions) {
  std::string noFile = dir / "NONE.SPI";
  std::string noGetFile = member("", "NG.SPI", "fixture_no_GetFile");
  int result = -1;
  HLOCAL block = nullptr;
  EXPECT_EQ(bridgeIsSupported(result, widen(noFile).c_str(), false, archive.c_str(),
                              reinterpret_cast<SpiArg>(head(archive).data())),
            kBridgeMissing);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(bridgeGetFile(result, widen(noGetFile).c_str(), false, archive.c_str(), 1000,
                          reinterpret_cast<char *>(&block), kOutputMemory, nullptr, 0),
            kBridgeMissing);
  EXPECT_EQ(result, kResultInternalError);
  // What the member has, as GetProcAddress in process would tell.
  uint32_t exports = 0;
  const uint32_t all = kExportGetPluginInfo | kExportIsSupported | kExportGetArchiveInfo |
                       kExportGetFileInfo | kExportGetFile | kExportConfigurationDlg;
  EXPECT_EQ(bridgeExports(exports, widen(noGetFile).c_str(), false), kBridgeAnswered);
  EXPECT_EQ(exports, all & ~kExportGetFile);
  EXPECT_EQ(bridgeExports(exports, widen(member("", "ALL.SPI")).c_str(), false), kBridgeAnswered);
  EXPECT_EQ(exports, all);
  EXPECT_EQ(bridgeExports(exports, widen(noFile).c_str(), false), kBridgeMissing);
  EXPECT_EQ(exports, 0u);
  // A name too long for the wire is refused here, never cut.
  std::string longName(3000, 'x');
  EXPECT_EQ(bridgeGetArchiveInfo(result, widen(noGetFile).c_str(), false, longName.c_str(), 0, 0,
                                 &block),
            kBridgeRefused);
  EXPECT_EQ(result, kResultInternalError);
}

TEST_F(BridgeTest, KeepLeavesTheMemberLoaded) {
  installFixture(dir.path, "B.SPI", "Accept=FIXT\r\n");
  std::string m = dir / "B.SPI";
  std::string h = head(archive);
  // keep: the member stays loaded between the two calls; then the attaches seen and the detaches
  // seen once the helper has been told to release everything.
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    clearFixtureLog(dir.path);
    int result = -1;
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(bridgeIsSupported(result, widen(m).c_str(), keep, archive.c_str(),
                                  reinterpret_cast<SpiArg>(h.data())),
                kBridgeAnswered);
    EXPECT_EQ(logWith(fixtureLog(dir.path), "attach").size(), keep ? 1u : 2u);
    bridgeRelease(nullptr);
    EXPECT_EQ(logWith(fixtureLog(dir.path), "detach").size(), keep ? 1u : 2u);
  }
}

TEST_F(BridgeTest, HelperEndsWithTheModule) {
  installFixture(dir.path, "B.SPI", "");
  int result = -1;
  ASSERT_EQ(bridgePluginInfo(result, widen((dir / "B.SPI")).c_str(), true, 0, nullptr, 0),
            kBridgeAnswered);
  DWORD helper = bridgeHelperId();
  ASSERT_NE(helper, 0u);
  EXPECT_EQ(helpersOf(GetCurrentProcessId()), std::vector<DWORD>{helper});
  bridgeEnd(false);
  EXPECT_EQ(bridgeHelperId(), 0u);
  EXPECT_TRUE(processGone(helper, 5000));
  // The member kept loaded was released as the helper quit, not torn away.
  EXPECT_EQ(logWith(fixtureLog(dir.path), "detach").size(), 1u);
}

// With Isolate=2 each member runs in a helper of its own, kHelperLimit at most: one more ends the
// least recently used, a member asked again finds its helper kept, and the module's end ends them
// all, each releasing its member.
TEST_F(BridgeTest, Isolate2KeepsAHelperPerMemberUpToTheLimit) {
  g_state.isolate = 2;
  const int n = kHelperLimit + 1;
  std::vector<std::wstring> paths;
  for (int i = 0; i < n; ++i) {
    char name[16];
    snprintf(name, sizeof name, "M%02d.SPI", i);
    installFixture(dir.path, name, "");
    paths.push_back(widen(dir / name));
  }
  auto ask = [&](int i) {
    int result = -1;
    EXPECT_EQ(bridgePluginInfo(result, paths[i].c_str(), true, 0, nullptr, 0), kBridgeAnswered);
    return bridgeHelperId();
  };
  std::vector<DWORD> pids;
  for (int i = 0; i < n; ++i) {
    pids.push_back(ask(i));
    ASSERT_NE(pids.back(), 0u);
    for (int j = 0; j < i; ++j) ASSERT_NE(pids[j], pids[i]) << "M" << j << " and M" << i;
  }
  EXPECT_TRUE(processGone(pids[0], 5000)) << "the least recently used helper was kept";
  EXPECT_EQ(helpersOf(GetCurrentProcessId()).size(), static_cast<size_t>(kHelperLimit));
  EXPECT_EQ(ask(1), pids[1]) << "a member asked again got another helper";
  EXPECT_EQ(ask(n - 1), pids[n - 1]);
  // M00 again: a fresh helper, and M02 is now the least recently used.
  const DWORD again = ask(0);
  EXPECT_NE(again, pids[0]);
  EXPECT_TRUE(processGone(pids[2], 5000));
  EXPECT_FALSE(processGone(pids[1], 0));
  EXPECT_EQ(helpersOf(GetCurrentProcessId()).size(), static_cast<size_t>(kHelperLimit));
  bridgeEnd(false);
  EXPECT_EQ(bridgeHelperId(), 0u);
  EXPECT_TRUE(helpersOf(GetCurrentProcessId()).empty());
  const std::vector<std::string> log = fixtureLog(dir.path);
  EXPECT_EQ(logWith(log, "attach").size(), static_cast<size_t>(n + 1));
  EXPECT_EQ(logWith(log, "detach").size(), static_cast<size_t>(n + 1))
      << "a helper was ended without releasing its member";
  g_state.isolate = 0;
}

// With Isolate=2 each helper holds its own handle of the data section: when the section is
// replaced by a larger one during another helper's call, a kept helper that held the old one gets
// the new one at its next call, not the old one's handle under the new size.
TEST_F(BridgeTest, Isolate2HelpersEachGetTheNewSection) {
  g_state.isolate = 2;
  const std::wstring a = widen(member("Entries=|x.txt|5\r\n", "A.SPI"));
  const std::wstring b = widen(member("Entries=|y.txt|5\r\n", "B.SPI"));
  auto list = [&](const std::wstring &path, const std::string &image) {
    int result = -1;
    HLOCAL h = nullptr;
    EXPECT_EQ(bridgeGetArchiveInfo(result, path.c_str(), true, image.data(),
                                   static_cast<SpiLong>(image.size()), kInputMemory, &h),
              kBridgeAnswered);
    if (h) LocalFree(h);
    return result;
  };
  std::string small(4096, 'n'), large(1 << 20, 'l');
  memcpy(&large[0], "FIXT", 4);
  // Both helpers are handed the first section, with an image they decline; A.SPI's large image
  // replaces it while B.SPI's helper is kept aside.
  EXPECT_EQ(list(b, small), 2);
  const DWORD helperB = bridgeHelperId();
  EXPECT_EQ(list(a, small), 2);
  EXPECT_EQ(list(a, large), 0);
  EXPECT_NE(bridgeHelperId(), helperB);
  // The old section still holds B.SPI's declined image: read there, the call would fail again.
  EXPECT_EQ(list(b, large), 0) << "B.SPI's helper read the old section";
  EXPECT_EQ(bridgeHelperId(), helperB);
  g_state.isolate = 0;
}

// The member's dialog is shown by the helper and owned by the host's window, which it disables as
// a modal dialog does: that needs this thread to serve the messages sent to its window meanwhile.
TEST_F(BridgeTest, DialogIsOwnedByTheHostsWindow) {
  installFixture(dir.path, "D.SPI", "DlgWindow=1\r\nDlgResult=3\r\n");
  HWND owner = CreateWindowExA(0, "STATIC", "bridge owner", WS_POPUP, 0, 0, 50, 50, nullptr,
                               nullptr, nullptr, nullptr);
  ASSERT_NE(owner, nullptr);
  int result = -1;
  EXPECT_EQ(bridgeConfigurationDlg(result, widen((dir / "D.SPI")).c_str(), owner, 1), kBridgeAnswered);
  EXPECT_EQ(result, 3);
  EXPECT_FALSE(IsWindowEnabled(owner));
  std::vector<std::string> line = logWith(fixtureLog(dir.path), "window ");
  ASSERT_EQ(line.size(), 1u);
  void *popup = nullptr;
  sscanf(line[0].c_str() + line[0].find("window ") + 7, "%p", &popup);
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ(GetWindow(static_cast<HWND>(popup), GW_OWNER), owner);
  DWORD pid = 0;
  GetWindowThreadProcessId(static_cast<HWND>(popup), &pid);
  EXPECT_EQ(pid, bridgeHelperId());
  DestroyWindow(owner);
}

TEST_F(BridgeTest, TwoHostsHaveAHelperEach) {
  installFixture(dir.path, "B.SPI", "Accept=FIXT\r\n");
  std::string args = "hold " + test::quoted(dir / "B.SPI") + " " + test::quoted(archive) + " 4000";
  ChildProcess first("bridge_child.exe", args), second("bridge_child.exe", args);
  ASSERT_NE(first.process, nullptr);
  ASSERT_NE(second.process, nullptr);
  std::string a = first.readLine(20000), b = second.readLine(20000);
  DWORD helperA = 0, helperB = 0;
  ASSERT_EQ(sscanf(a.c_str(), "helper %lu", &helperA), 1) << a;
  ASSERT_EQ(sscanf(b.c_str(), "helper %lu", &helperB), 1) << b;
  EXPECT_NE(helperA, helperB);
  EXPECT_EQ(helpersOf(first.pid), std::vector<DWORD>{helperA});
  EXPECT_EQ(helpersOf(second.pid), std::vector<DWORD>{helperB});
  EXPECT_EQ(first.readLine(20000), "answer 1");
  EXPECT_EQ(second.readLine(20000), "answer 1");
  EXPECT_EQ(first.wait(20000), 0u);
  EXPECT_EQ(second.wait(20000), 0u);
  EXPECT_TRUE(processGone(helperA, 5000));
  EXPECT_TRUE(processGone(helperB, 5000));
}

TEST_F(BridgeTest, HostKilledMidCallLeavesNoHelper) {
  installFixture(dir.path, "B.SPI",
                 "Accept=FIXT\r\nFault=GetArchiveInfo\r\nFaultKind=hang\r\nLog=-\r\n");
  ChildProcess child("bridge_child.exe",
                     "hang " + test::quoted(dir / "B.SPI") + " " + test::quoted(archive) + " 0");
  ASSERT_NE(child.process, nullptr);
  std::string line = child.readLine(20000);
  DWORD helper = 0;
  ASSERT_EQ(sscanf(line.c_str(), "helper %lu", &helper), 1) << line;
  EXPECT_EQ(child.readLine(20000), "calling");
  Sleep(300);  // the member is looping in the helper now
  EXPECT_EQ(helpersOf(child.pid), std::vector<DWORD>{helper});
  TerminateProcess(child.process, 9);
  child.wait(5000);
  bool left = true;
  for (int i = 0; i < 50 && left; ++i) {
    left = !helpersOf(child.pid).empty();
    if (left) Sleep(100);
  }
  EXPECT_FALSE(left) << "the helper outlived its host";
}

}  // namespace
