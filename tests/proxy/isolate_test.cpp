// Isolate through the real module: with a nonzero Isolate the 32-bit members run in
// zemuhelper32.exe, so a member that ends the process, never returns, writes over memory or faults
// takes only the helper down; the call fails as a caught fault does, and the next call works.
#include <windows.h>

#include <gtest/gtest.h>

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

INSTANTIATE_TEST_SUITE_P(Rows, Isolate, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                           return std::string(info.param.call) + "_" + info.param.kind;
                         });

}  // namespace
