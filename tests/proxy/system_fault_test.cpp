// A fault inside system code (here a write inside ntdll, as a member that hands the system a
// broken pointer causes) may have left a system lock held: the member is disabled for the rest of
// the process. A fault in the member's own code, or an exception it raises, leaves it enabled.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "support/host.h"

namespace {

using zemu::kEntrySize;

class SystemFaults : public test::HostTest {
 protected:
  void start(const std::string &kind, int hold) {
    proxy.unload();
    test::clearFixtureLog(dir.path);
    test::installFixture(dir.path, "B.SPI",
                         "Accept=SIGB\r\nEntries=|b.txt|3\r\nFault=GetArchiveInfo\r\nFaultKind=" +
                             kind + "\r\n");
    test::installFixture(dir.path, "C.SPI", "Accept=SIGB\r\nEntries=|c.txt|3\r\n");
    test::writeFile(ini(), "[00AM]\r\nMaskEnable=0\r\nHoldEnable=" + std::to_string(hold) +
                               "\r\n0000=2\r\n0001=B.SPI\r\n0002=C.SPI\r\n");
    archive = test::signatureFile(dir / "x.arc", "SIGB");
    proxy.load();
  }
  int select() {
    char head[2048] = "SIGB";
    return proxy.isSupported(archive.c_str(), reinterpret_cast<zemu::SpiArg>(head));
  }
  std::string current() {
    char name[MAX_PATH] = {};
    proxy.get<test::GetCurrentPluginFn>("GetCurrentPlugin")(name, sizeof name);
    return name;
  }
  size_t calls(const std::string &what) {
    return test::logWith(test::fixtureLog(dir.path), what).size();
  }
  test::Proxy proxy{dir.path};
  std::string archive;
};

TEST_F(SystemFaults, AFaultInSystemCodeDisablesTheMember) {
  // fault kind, whether it lies in system code
  const struct {
    const char *kind;
    bool disables;
  } rows[] = {{"system", true}, {"write", false}, {"raise", false}, {"div0", false}};
  for (int hold = 0; hold <= 1; ++hold) {
    for (const auto &row : rows) {
      SCOPED_TRACE(std::string(row.kind) + ", HoldEnable " + std::to_string(hold));
      start(row.kind, hold);
      ASSERT_EQ(select(), 1);
      ASSERT_EQ(current(), "B.SPI");
      HLOCAL h = reinterpret_cast<HLOCAL>(0x1234);
      EXPECT_EQ(proxy.get<test::GetArchiveInfoFn>("GetArchiveInfo")(archive.c_str(), 0, 0, &h), 8);
      EXPECT_EQ(h, nullptr);
      // The file was accepted by B: the calls on it still go to B.
      char record[kEntrySize];
      int info = proxy.get<test::GetFileInfoFn>("GetFileInfo")(archive.c_str(), 0, "b.txt", 0,
                                                                record);
      EXPECT_EQ(info, row.disables ? 8 : 0);
      EXPECT_EQ(calls("B.SPI GetFileInfo"), row.disables ? 0u : 1u)
          << "a disabled member's calls give 8 without reaching it";
      HLOCAL data = nullptr;
      int got = proxy.get<test::GetFileFn>("GetFile")(archive.c_str(), 1000,
                                                      reinterpret_cast<char *>(&data), 0x100,
                                                      nullptr, 0);
      EXPECT_EQ(got, row.disables ? 8 : 0);
      if (data) LocalFree(data);
      EXPECT_EQ(select(), 1);
      EXPECT_EQ(current(), row.disables ? "C.SPI" : "B.SPI");
      EXPECT_EQ(calls("B.SPI IsSupported answers"), row.disables ? 1u : 2u)
          << "selection passes a disabled member over without asking it";
      proxy.unload();
      proxy.load();
      EXPECT_EQ(select(), 1);
      EXPECT_EQ(current(), "B.SPI") << "a fresh load of the module starts with every member";
    }
  }
}

// More members than the list of disabled members first has room for (32) fault in system code:
// every one stays disabled, none is forgotten to make room for a later one.
TEST_F(SystemFaults, EveryMemberThatFaultedInSystemCodeStaysDisabled) {
  constexpr int kFaulting = 33;
  std::string list = "[00AM]\r\nMaskEnable=0\r\n0000=" + std::to_string(kFaulting + 1) + "\r\n";
  auto name = [](int i) { return "M" + std::to_string(100 + i) + ".SPI"; };
  char key[8];
  for (int i = 0; i < kFaulting; ++i) {
    test::installFixture(dir.path, name(i),
                         "Accept=SIGB\r\nFault=IsSupported\r\nFaultKind=system\r\n");
    snprintf(key, sizeof key, "%04d", i + 1);
    list += std::string(key) + "=" + name(i) + "\r\n";
  }
  test::installFixture(dir.path, "Z.SPI", "Accept=SIGB\r\n");
  snprintf(key, sizeof key, "%04d", kFaulting + 1);
  list += std::string(key) + "=Z.SPI\r\n";
  test::writeFile(ini(), list);
  archive = test::signatureFile(dir / "x.arc", "SIGB");
  proxy.load();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("selection " + std::to_string(round + 1));
    EXPECT_EQ(select(), 1);
    EXPECT_EQ(current(), "Z.SPI");
  }
  for (int i = 0; i < kFaulting; ++i)
    EXPECT_EQ(calls(name(i) + " IsSupported fault"), 1u) << name(i) << " was asked again";
}

}  // namespace
