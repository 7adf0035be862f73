// Isolate through the real module: with a nonzero Isolate the 32-bit members run in
// zemuhelper32.exe, so a member that ends the process, never returns, writes over memory or faults
// takes only the helper down; the call fails as a caught fault does, and the next call works.
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "support/host.h"

namespace {

constexpr unsigned kMemoryOutput = 0x100;
constexpr int kTimeoutMs = 3000;  // CallTimeout of these tests: a member that hangs costs this long

struct Row {
  const char *call;  // the member call that misbehaves
  const char *kind;  // how
};

// call, kind
const Row kRows[] = {
    {"IsSupported", "exit"},     {"IsSupported", "hang"},    {"IsSupported", "scribble"},
    {"IsSupported", "write"},    {"GetArchiveInfo", "exit"}, {"GetArchiveInfo", "hang"},
    {"GetArchiveInfo", "write"}, {"GetFile", "exit"},        {"GetFile", "scribble"},
};

// The 32-bit fixture member as name in folder, with its ini text, and the helper that runs it
// beside the module: the 64-bit module runs it in the helper anyway, the 32-bit one for Isolate.
void installForHelper(const std::string &folder, const std::string &name, const std::string &ini) {
#ifdef _WIN64
  test::copyFileTo(test::buildPath("../fixtures/fixture.spi"), folder + name);
  test::writeFile(folder + name.substr(0, name.rfind('.')) + ".ini", "[fixture]\r\n" + ini);
#else
  test::installFixture(folder, name, ini);
#endif
  if (!test::fileExists(folder + "zemuhelper32.exe"))
    test::copyFileTo(test::buildPath("zemuhelper32.exe"), folder + "zemuhelper32.exe");
}

class Isolate : public test::HostTest, public ::testing::WithParamInterface<Row> {};
class IsolateScan : public test::HostTest {};

TEST_P(Isolate, AMisbehavingMemberTakesOnlyTheHelperDown) {
  const Row row = GetParam();
  const std::string member = "B.SPI";
  const std::string fixtureIni = std::string("Accept=SIGB\r\nEntries=|a.txt|7\r\nFault=") +
                                 row.call + "\r\nFaultKind=" + row.kind + "\r\n";
  // C.SPI behaves, for a file of its own.
  installForHelper(dir.path, member, fixtureIni);
  installForHelper(dir.path, "C.SPI", "Accept=SIGC\r\nEntries=|c.txt|5\r\n");
  test::writeFile(ini(), "[00AM]\r\nMaskEnable=0\r\nIsolate=1\r\nCallTimeout=" +
                             std::to_string(kTimeoutMs) + "\r\n0000=2\r\n0001=" + member +
                             "\r\n0002=C.SPI\r\n");
  std::string archive = test::signatureFile(dir / "x.arc", "SIGB");
  test::Proxy proxy(dir.path);
  proxy.load();
  auto list = proxy.get<test::GetArchiveInfoFn>("GetArchiveInfo");
  auto get = proxy.get<test::GetFileFn>("GetFile");
  char head[2048] = "SIGB";
  const zemu::SpiArg dw = reinterpret_cast<zemu::SpiArg>(head);

  // The call that misbehaves fails as a caught fault does.
  const std::string call = row.call;
  if (call == "IsSupported") {
    EXPECT_EQ(proxy.isSupported(archive.c_str(), dw), 0);
  } else {
    ASSERT_EQ(proxy.isSupported(archive.c_str(), dw), 1);
    if (call == "GetArchiveInfo") {
      HLOCAL h = reinterpret_cast<HLOCAL>(0x1234);
      EXPECT_EQ(list(archive.c_str(), 0, 0, &h), 8);
      EXPECT_EQ(h, nullptr);
    } else {
      HLOCAL data = reinterpret_cast<HLOCAL>(0x1234);
      EXPECT_EQ(get(archive.c_str(), 1000, reinterpret_cast<char *>(&data), kMemoryOutput, nullptr, 0), 8);
      EXPECT_EQ(data, nullptr);
    }
  }
  EXPECT_EQ(GetModuleHandleA((dir / member).c_str()), nullptr) << "the member never ran in the host";

  // Another member's file works at once, through a fresh helper where the old one ended.
  std::string other = test::signatureFile(dir / "y.arc", "SIGC");
  char otherHead[2048] = "SIGC";
  EXPECT_EQ(proxy.isSupported(other.c_str(), reinterpret_cast<zemu::SpiArg>(otherHead)), 1);
  HLOCAL c = nullptr;
  ASSERT_EQ(list(other.c_str(), 0, 0, &c), 0);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(static_cast<const zemu::ArchiveEntry *>(LocalLock(c))[0].filename, "c.txt");
  LocalUnlock(c);
  LocalFree(c);
  if (call == "IsSupported") {
    proxy.unload();
    return;  // B.SPI refuses every file it is offered: nothing of it to call
  }

  // B.SPI's calls that behave still work.
  EXPECT_EQ(proxy.isSupported(archive.c_str(), dw), 1);
  if (call != "GetArchiveInfo") {
    HLOCAL h = nullptr;
    ASSERT_EQ(list(archive.c_str(), 0, 0, &h), 0);
    ASSERT_NE(h, nullptr);
    const zemu::ArchiveEntry *e = static_cast<const zemu::ArchiveEntry *>(LocalLock(h));
    EXPECT_STREQ(e[0].filename, "a.txt");
    LocalUnlock(h);
    LocalFree(h);
  }
  if (call != "GetFile") {
    HLOCAL data = nullptr;
    ASSERT_EQ(get(archive.c_str(), 1000, reinterpret_cast<char *>(&data), kMemoryOutput, nullptr, 0), 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(LocalSize(data), 7u);
    LocalFree(data);
  }
  proxy.unload();
}

// A helper that ended while idle (killed, or crashed outside a call) is noticed before the next
// call is sent: that call, GetArchiveInfo or GetFile alone on a file taken before, starts a fresh
// helper and is answered.
TEST_F(IsolateScan, AHelperThatEndedWhileIdleIsReplacedBeforeTheNextCall) {
  const std::string member = "B.SPI";
  installForHelper(dir.path, member, "Accept=SIGB\r\nEntries=|a.txt|7\r\n");
  test::writeFile(ini(), "[00AM]\r\nMaskEnable=0\r\nIsolate=1\r\nCallTimeout=" +
                             std::to_string(kTimeoutMs) + "\r\n0000=1\r\n0001=" + member + "\r\n");
  std::string archive = test::signatureFile(dir / "x.arc", "SIGB");
  test::Proxy proxy(dir.path);
  proxy.load();
  auto list = proxy.get<test::GetArchiveInfoFn>("GetArchiveInfo");
  auto get = proxy.get<test::GetFileFn>("GetFile");
  char head[2048] = "SIGB";
  ASSERT_EQ(proxy.isSupported(archive.c_str(), reinterpret_cast<zemu::SpiArg>(head)), 1);
  // The helpers where B.SPI is loaded now, from its log; each is ended from outside.
  auto endHelpers = [&] {
    std::vector<DWORD> pids = test::memberProcesses(dir.path, member);
    ASSERT_FALSE(pids.empty()) << "no helper holds the member";
    for (DWORD pid : pids) {
      ASSERT_NE(pid, GetCurrentProcessId());
      HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
      ASSERT_NE(p, nullptr);
      TerminateProcess(p, 9);
      WaitForSingleObject(p, 5000);
      CloseHandle(p);
    }
  };
  endHelpers();
  HLOCAL h = nullptr;
  ASSERT_EQ(list(archive.c_str(), 0, 0, &h), 0) << "the call went to the ended helper";
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(static_cast<const zemu::ArchiveEntry *>(LocalLock(h))[0].filename, "a.txt");
  LocalUnlock(h);
  LocalFree(h);

  endHelpers();
  HLOCAL data = nullptr;
  ASSERT_EQ(get(archive.c_str(), 1000, reinterpret_cast<char *>(&data), kMemoryOutput, nullptr, 0),
            0)
      << "the call went to the ended helper";
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(LocalSize(data), 7u);
  LocalFree(data);
  proxy.unload();
}

// The folder scan asks the members in the helper too: a first run with Isolate finds the member,
// with its filters as masks, and routes to it without loading it into the host.
TEST_F(IsolateScan, TheFirstRunScanAsksTheMemberInTheHelper) {
#ifdef _WIN64
  test::copyFileTo(test::buildPath("../fixtures/fixture.spi"), dir / "B.SPI");
  test::writeFile(dir / "B.ini", "[fixture]\r\nAccept=SIGB\r\nFilter0=*.arc\r\nEntries=|a.txt|7\r\n");
#else
  test::installFixture(dir.path, "B.SPI", "Accept=SIGB\r\nFilter0=*.arc\r\nEntries=|a.txt|7\r\n");
#endif
  test::copyFileTo(test::buildPath("zemuhelper32.exe"), dir / "zemuhelper32.exe");
  test::writeFile(ini(), "[00AM]\r\nIsolate=1\r\n");
  std::string archive = test::signatureFile(dir / "x.arc", "SIGB");
  test::Proxy proxy(dir.path);
  proxy.load();
  char head[2048] = "SIGB";
  EXPECT_EQ(proxy.isSupported(archive.c_str(), reinterpret_cast<zemu::SpiArg>(head)), 1);
  EXPECT_EQ(GetModuleHandleA((dir / "B.SPI").c_str()), nullptr) << "the member never ran in the host";
  proxy.unload();
  EXPECT_EQ(test::iniValue(ini(), "00AM", "0001"), "B.SPI");
  EXPECT_EQ(test::iniValue(ini(), "B.SPI", "MaskName"), "*.arc;");
}

// The one helper of each member, from its log: the processes where it is loaded now.
DWORD helperOf(const std::string &folder, const std::string &member) {
  const std::vector<DWORD> pids = test::memberProcesses(folder, member);
  EXPECT_EQ(pids.size(), 1u) << member << " is loaded in " << pids.size() << " processes";
  const DWORD pid = pids.empty() ? 0 : pids[0];
  EXPECT_NE(pid, GetCurrentProcessId()) << member << " ran in the host";
  return pid;
}

bool processRuns(DWORD pid) {
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  DWORD code = 0;
  const bool runs = p && GetExitCodeProcess(p, &code) && code == STILL_ACTIVE;
  if (p) CloseHandle(p);
  return runs;
}

// B.SPI and C.SPI, each asked for its own file and listing it, under Isolate: 1 puts both in one
// helper, 2 each in a helper of its own.
class IsolateHelpers : public test::HostTest, public ::testing::WithParamInterface<int> {
 protected:
  test::Proxy *proxy = nullptr;
  std::string archive[2];

  void install(const std::string &faultB) {
    installForHelper(dir.path, "B.SPI", "Accept=SIGB\r\nEntries=|b.txt|7\r\n" + faultB);
    installForHelper(dir.path, "C.SPI", "Accept=SIGC\r\nEntries=|c.txt|5\r\n");
    // KeepLoaded: the members stay loaded where they ran, and their logs show where that is.
    test::writeFile(ini(), "[00AM]\r\nMaskEnable=0\r\nKeepLoaded=1\r\nIsolate=" +
                               std::to_string(GetParam()) +
                               "\r\nCallTimeout=" + std::to_string(kTimeoutMs) +
                               "\r\n0000=2\r\n0001=B.SPI\r\n0002=C.SPI\r\n");
    archive[0] = test::signatureFile(dir / "b.arc", "SIGB");
    archive[1] = test::signatureFile(dir / "c.arc", "SIGC");
  }

  // The member's file is taken and listed: its one entry is name. result: GetArchiveInfo's.
  void listed(int i, const char *name, int result = 0) {
    char head[2048] = {};
    memcpy(head, i == 0 ? "SIGB" : "SIGC", 4);
    auto list = proxy->get<test::GetArchiveInfoFn>("GetArchiveInfo");
    EXPECT_EQ(proxy->isSupported(archive[i].c_str(), reinterpret_cast<zemu::SpiArg>(head)), 1);
    HLOCAL h = nullptr;
    ASSERT_EQ(list(archive[i].c_str(), 0, 0, &h), result) << archive[i];
    if (result != 0) return;
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(static_cast<const zemu::ArchiveEntry *>(LocalLock(h))[0].filename, name);
    LocalUnlock(h);
    LocalFree(h);
  }
};

TEST_P(IsolateHelpers, EachMemberHasItsOwnHelperOnlyWithIsolate2) {
  install("");
  test::Proxy p(dir.path);
  proxy = &p;
  p.load();
  // Back and forth, so that a helper chosen again is the same one.
  for (int round = 0; round < 2; ++round) {
    listed(0, "b.txt");
    listed(1, "c.txt");
  }
  const DWORD b = helperOf(dir.path, "B.SPI");
  const DWORD c = helperOf(dir.path, "C.SPI");
  ASSERT_NE(b, 0u);
  ASSERT_NE(c, 0u);
  if (GetParam() == 2) {
    EXPECT_NE(b, c) << "two members share a helper";
    EXPECT_TRUE(processRuns(b) && processRuns(c))
        << "a member's helper was ended when the other's ran";
  } else {
    EXPECT_EQ(b, c) << "Isolate=1 runs its members in one helper";
  }
  p.unload();
}

// A member that faults spoils the helper it runs in, which serves no further call: with Isolate=2
// that is its own alone, and the other member's helper serves on; with Isolate=1 both members
// move to a fresh helper.
TEST_P(IsolateHelpers, AFaultRetiresTheHelperTheMemberRunsIn) {
  install("Fault=GetArchiveInfo\r\nFaultKind=av\r\nFaultTimes=1\r\n");
  test::Proxy p(dir.path);
  proxy = &p;
  p.load();
  listed(1, "c.txt");
  const DWORD c = helperOf(dir.path, "C.SPI");
  listed(0, "b.txt", 8);  // the fault, caught in B.SPI's helper
  const DWORD spoilt = helperOf(dir.path, "B.SPI");
  listed(1, "c.txt");
  listed(0, "b.txt");
  const DWORD fresh = helperOf(dir.path, "B.SPI");
  EXPECT_NE(fresh, spoilt) << "the spoilt helper served another call";
  EXPECT_FALSE(processRuns(spoilt)) << "the spoilt helper was left running";
  if (GetParam() == 2) {
    EXPECT_NE(spoilt, c);
    EXPECT_EQ(helperOf(dir.path, "C.SPI"), c) << "the other member's helper was retired";
    EXPECT_TRUE(processRuns(c));
    EXPECT_NE(fresh, c);
  } else {
    EXPECT_EQ(spoilt, c);
    EXPECT_EQ(helperOf(dir.path, "C.SPI"), fresh) << "the members of one helper moved apart";
  }
  p.unload();
}

INSTANTIATE_TEST_SUITE_P(Isolate, IsolateHelpers, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return "Isolate" + std::to_string(info.param);
                         });

INSTANTIATE_TEST_SUITE_P(Rows, Isolate, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                           return std::string(info.param.call) + "_" + info.param.kind;
                         });

}  // namespace
