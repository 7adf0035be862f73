// The fixture member called directly, as the tests of the proxy rely on it: its type and filters,
// its signature test at the file position it is handed, its missing exports, its version resource
// and its faults, which must really fault (seen by a second host process's own filter).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/host.h"

namespace {

// Loads the fixture plug-in directly with LoadLibraryA and GetProcAddress and checks how its
// exports answer. Tests first install a copy into their own directory, under a chosen file name
// and with settings text that decides its answers. What the module did is then read from its
// return values and the log for that directory, or, for faults, from the exit code and output of a
// child process.
class FixtureMember : public ::testing::Test {
 protected:
  // Built anew for each test and given the running test's name, so installed modules and log lines
  // of one test don't mix with another's.
  test::TempDir dir{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(FixtureMember, ReportsTypeFiltersAndLogsCalls) {
  test::installFixture(dir.path, "A.SPI", "Type=00in\r\nFilter0=*.lzh\r\nFilter1=*.lha\r\n");
  HMODULE m = LoadLibraryA((dir / "A.SPI").c_str());
  ASSERT_NE(m, nullptr);
  auto info = reinterpret_cast<test::GetPluginInfoFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(m, "GetPluginInfo")));
  ASSERT_NE(info, nullptr);
  char buf[8];
  // The result is the text length without its NUL: "00in" gives 4, "*.lzh" gives 5. Filter masks
  // sit at the even indexes from 2 up, and index 6, past the second filter, gives 0.
  EXPECT_EQ(info(0, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "00in");
  EXPECT_EQ(info(2, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "*.lzh");
  EXPECT_EQ(info(4, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "*.lha");
  EXPECT_EQ(info(6, buf, sizeof buf), 0);
  // Unload before reading the log, since the detach line is written only when the module goes.
  FreeLibrary(m);
  auto log = test::fixtureLog(dir.path);
  // One attach, four GetPluginInfo calls and one detach make six lines; an extra call above
  // changes this count.
  ASSERT_EQ(log.size(), 6u);
  const std::string pid = std::to_string(GetCurrentProcessId());
  EXPECT_EQ(log.front(), "A.SPI attach pid=" + pid);
  EXPECT_EQ(log[1], "A.SPI GetPluginInfo 0");
  EXPECT_EQ(log.back(), "A.SPI detach pid=" + pid);
}

TEST_F(FixtureMember, AcceptsBySignatureAtTheHandlesPosition) {
  test::installFixture(dir.path, "A.SPI", "Accept=SIGA\r\n");
  std::string file = dir / "x.bin";
  test::writeFile(file, std::string("junkSIGA", 8));
  HMODULE m = LoadLibraryA((dir / "A.SPI").c_str());
  ASSERT_NE(m, nullptr);
  auto isSupported = reinterpret_cast<test::IsSupportedFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(m, "IsSupported")));
  HANDLE f = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  zemu::SpiArg dw = reinterpret_cast<zemu::SpiArg>(f);
  EXPECT_EQ(isSupported(file.c_str(), dw), 0) << "at position 0 the file starts with junk";
  // Offset 4 skips "junk", so the same handle now points at "SIGA". The offset counts from the
  // file's start, so it holds wherever the first call left the position.
  SetFilePointer(f, 4, nullptr, FILE_BEGIN);
  EXPECT_EQ(isSupported(file.c_str(), dw), 1);
  CloseHandle(f);
  char head[2048] = "SIGA";
  // The same argument can carry a pointer to the file's first bytes instead of a handle; here that
  // is a zero-filled 2048-byte buffer starting with the signature.
  EXPECT_EQ(isSupported(file.c_str(), reinterpret_cast<zemu::SpiArg>(head)), 1);
  FreeLibrary(m);
  // Exactly one of the three calls may report position 4: the second.
  EXPECT_EQ(test::logWith(test::fixtureLog(dir.path), "handle pos=4").size(), 1u);
}

TEST_F(FixtureMember, VariantsLackTheirExportOrVersion) {
  const char *exports[] = {"GetPluginInfo", "IsSupported", "GetArchiveInfo",
                           "GetFileInfo",   "GetFile",     "ConfigurationDlg"};
  // Each variant must lack its own export and still have the other five, so both sides of the
  // comparison below matter.
  for (const char *lacking : exports) {
    SCOPED_TRACE(lacking);
    std::string variant = std::string("fixture_no_") + lacking;
    test::installFixture(dir.path, variant + ".spi", "", variant);
    HMODULE m = LoadLibraryA((dir / (variant + ".spi")).c_str());
    ASSERT_NE(m, nullptr);
    for (const char *e : exports)
      EXPECT_EQ(GetProcAddress(m, e) == nullptr, strcmp(e, lacking) == 0) << e;
    FreeLibrary(m);
  }
  test::installFixture(dir.path, "V.SPI", "", "fixture");
  test::installFixture(dir.path, "N.SPI", "", "fixture_novers");
  DWORD handle;
  EXPECT_GT(GetFileVersionInfoSizeA((dir / "V.SPI").c_str(), &handle), 0u);
  EXPECT_EQ(GetFileVersionInfoSizeA((dir / "N.SPI").c_str(), &handle), 0u);
}

TEST_F(FixtureMember, FaultsReallyFault) {
  // fault kind, the exception code the host's own filter must see
  const struct {
    const char *kind, *code;
  } cases[] = {
      {"av", "c0000005"},    {"div0", "c0000094"},          {"raise", "e0001234"},
      {"stack", "c00000fd"}, {"noncontinuable", "e0005678"},
  };
  std::string file = test::signatureFile(dir / "x.bin", "SIGA");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    // Overwrites F.SPI on every round, so only FaultKind differs. The Accept line matches the
    // signature in x.bin.
    test::installFixture(dir.path, "F.SPI",
                         std::string("Accept=SIGA\r\nFault=IsSupported\r\nFaultKind=") + c.kind);
    // The fault ends the process it happens in, so it runs in a child and the remaining kinds can
    // still be tested.
    auto r = test::runChild("host_child.exe", "direct \"" + (dir / "F.SPI") + "\" \"" + file + "\"");
    EXPECT_EQ(r.exitCode, 42u) << r.output;
    EXPECT_NE(r.output.find(std::string("host filter saw ") + c.code), std::string::npos)
        << r.output;
  }
}

}  // namespace
