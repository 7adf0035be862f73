// The settings file through the real module: located by the registry value IniFile or beside the
// module, read at attach, written back at detach with the exact sections, keys and formats.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host.h"

namespace {

using test::iniKeys;
using test::iniValue;

class Settings : public test::HostTest {
 protected:
  void attachDetach() {
    test::Proxy proxy(dir.path);
    proxy.load();
    proxy.unload();
  }
};

TEST_F(Settings, AttachWithoutFileWritesExactlyTheDefaults) {
  attachDetach();
  ASSERT_TRUE(test::fileExists(ini()));
  const std::vector<std::string> keys = {"PluginPath", "LastModule", "LastTarget", "MaskEnable",
                                         "MaskEmpty",  "InfoEnable", "HoldEnable", "CacheEnable",
                                         "0000"};
  EXPECT_EQ(iniKeys(ini(), "00AM"), keys);
  // key, value written
  const struct {
    const char *key, *value;
  } expected[] = {{"PluginPath", ""}, {"LastModule", ""}, {"LastTarget", ""},
                  {"MaskEnable", "2"}, {"MaskEmpty", "0"}, {"InfoEnable", "1"},
                  {"HoldEnable", "1"}, {"CacheEnable", "0"}, {"0000", "0"}};
  for (const auto &e : expected) {
    SCOPED_TRACE(e.key);
    EXPECT_EQ(iniValue(ini(), "00AM", e.key), e.value);
  }
  // Only section "00AM": the sections of the file, with a NUL between them.
  char sections[256];
  DWORD n = GetPrivateProfileSectionNamesA(sections, sizeof sections, ini().c_str());
  EXPECT_EQ(std::string(sections, n), std::string("00AM\0", 5));
}

TEST_F(Settings, KeysNeverWrittenSurviveASave) {
  test::writeFile(ini(), "[00AM]\r\nTrapEnable=0\r\nCacheElement=3\r\nMaskEnable=1\r\n");
  attachDetach();
  EXPECT_EQ(iniValue(ini(), "00AM", "TrapEnable"), "0");
  EXPECT_EQ(iniValue(ini(), "00AM", "CacheElement"), "3");
  EXPECT_EQ(iniValue(ini(), "00AM", "MaskEnable"), "1");
}

TEST_F(Settings, MembersRoundTripAndLeftoverKeysStay) {
  test::writeFile(ini(),
                  "[00AM]\r\nPluginPath=C:\\members\\\r\nLastModule=B.SPI\r\nLastTarget=C:\\a\\x.lzh\r\n"
                  "MaskEnable=0\r\nMaskEmpty=1\r\nInfoEnable=0\r\nHoldEnable=0\r\nCacheEnable=2\r\n"
                  "0000=2\r\n0001=A.SPI\r\n0002=B.SPI\r\n0003=OLD.SPI\r\n"
                  "[A.SPI]\r\nActive=0\r\nMaskName=*.lzh;*.lha;\r\n"
                  "[B.SPI]\r\nMaskName=*.zip\r\n"
                  "[OLD.SPI]\r\nActive=1\r\n");
  attachDetach();
  const struct {
    const char *section, *key, *value;
  } expected[] = {
      {"00AM", "PluginPath", "C:\\members\\"}, {"00AM", "LastModule", "B.SPI"},
      {"00AM", "LastTarget", "C:\\a\\x.lzh"},  {"00AM", "MaskEnable", "0"},
      {"00AM", "MaskEmpty", "1"},              {"00AM", "InfoEnable", "0"},
      {"00AM", "HoldEnable", "0"},             {"00AM", "CacheEnable", "2"},
      {"00AM", "0000", "2"},                   {"00AM", "0001", "A.SPI"},
      {"00AM", "0002", "B.SPI"},               {"00AM", "0003", "OLD.SPI"},
      {"A.SPI", "Active", "0"},                {"A.SPI", "MaskName", "*.lzh;*.lha;"},
      {"B.SPI", "Active", "1"},                {"B.SPI", "MaskName", "*.zip"},
      {"OLD.SPI", "Active", "1"},
  };
  for (const auto &e : expected) {
    SCOPED_TRACE(std::string(e.section) + "/" + e.key);
    EXPECT_EQ(iniValue(ini(), e.section, e.key), e.value);
  }
  EXPECT_EQ(iniKeys(ini(), "OLD.SPI"), std::vector<std::string>{"Active"})
      << "a member beyond the count is neither read nor written";
}

TEST_F(Settings, ItsOwnStateOverwritesChangesMadeWhileAttached) {
  test::writeFile(ini(), "[00AM]\r\nMaskEnable=1\r\n0000=1\r\n0001=A.SPI\r\n[A.SPI]\r\nActive=1\r\n");
  test::Proxy proxy(dir.path);
  proxy.load();
  WritePrivateProfileStringA("00AM", "MaskEnable", "0", ini().c_str());
  WritePrivateProfileStringA("00AM", "0001", "Z.SPI", ini().c_str());
  WritePrivateProfileStringA("A.SPI", "Active", "0", ini().c_str());
  proxy.unload();
  EXPECT_EQ(iniValue(ini(), "00AM", "MaskEnable"), "1");
  EXPECT_EQ(iniValue(ini(), "00AM", "0001"), "A.SPI");
  EXPECT_EQ(iniValue(ini(), "A.SPI", "Active"), "1");
}

TEST_F(Settings, ACountWhoseTableSizeOverflowsGivesNoMembers) {
  // (3387201 + 1) records of 1268 bytes wrap a 32-bit size to 4840 bytes: a table of three records
  // that the list would then overrun. It must count as a failed allocation instead.
  const char *counts[] = {"3387201", "4294967295", "2000000000"};
  for (const char *count : counts) {
    SCOPED_TRACE(count);
    test::writeFile(ini(), std::string("[00AM]\r\n0000=") + count + "\r\n0001=A.SPI\r\n");
    attachDetach();
    EXPECT_EQ(iniValue(ini(), "00AM", "0000"), "0");
  }
}

TEST_F(Settings, RegistryValueIniFileIsHonoured) {
  test::TempDir other("other");
  std::string elsewhere = other / "elsewhere.ini";
  test::writeFile(elsewhere, "[00AM]\r\nMaskEnable=0\r\n");
  test::setIniFileValue(elsewhere);
  attachDetach();
  EXPECT_FALSE(test::fileExists(ini())) << "ZEMU.INI beside the module must not be used";
  EXPECT_EQ(iniValue(elsewhere, "00AM", "MaskEnable"), "0");
  EXPECT_EQ(iniValue(elsewhere, "00AM", "HoldEnable"), "1");
}

TEST_F(Settings, UnusableRegistryValuesFallBackToTheModuleFolder) {
  // An empty value, and 260 bytes without a NUL, which is no path at all.
  std::string unterminated(260, 'x');
  const struct {
    const char *name;
    std::string bytes;
    DWORD type;
  } cases[] = {
      {"empty", std::string("\0", 1), REG_SZ},
      {"unterminated", unterminated, REG_BINARY},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    DeleteFileA(ini().c_str());
    test::setIniFileValue(c.bytes.data(), static_cast<DWORD>(c.bytes.size()), c.type);
    attachDetach();
    EXPECT_TRUE(test::fileExists(ini()));
    EXPECT_EQ(iniValue(ini(), "00AM", "MaskEnable"), "2");
  }
}

TEST_F(Settings, ShortUnterminatedRegistryValueIsEndedWhereItEnds) {
  std::string path = dir / "binary.ini";
  test::setIniFileValue(path.data(), static_cast<DWORD>(path.size()), REG_BINARY);
  attachDetach();
  EXPECT_TRUE(test::fileExists(path));
  EXPECT_FALSE(test::fileExists(ini()));
}

TEST_F(Settings, SavedWhenTheProcessEndsHoldingTheProxy) {
  // Many hosts never release their plug-ins: the settings are written as the process ends, even
  // with a member held.
  test::installFixture(dir.path, "A.SPI", "Accept=SIGA\r\n");
  test::writeFile(ini(), "[00AM]\r\nMaskEnable=0\r\n0000=1\r\n0001=A.SPI\r\n");
  std::string file = test::signatureFile(dir / "x.bin", "SIGA");
  test::Proxy proxy(dir.path);  // copied only; the child loads it
  auto r = test::runChild("host_child.exe", "exit \"" + proxy.path + "\" \"" + file + "\"");
  EXPECT_EQ(r.exitCode, 7u) << r.output;
  EXPECT_NE(r.output.find("IsSupported returned 1"), std::string::npos) << r.output;
  EXPECT_EQ(iniValue(ini(), "00AM", "LastModule"), "A.SPI");
  EXPECT_EQ(iniValue(ini(), "00AM", "LastTarget"), file);
  auto log = test::fixtureLog(dir.path);
  EXPECT_EQ(test::logWith(log, "A.SPI detach").size(), 1u);
}

}  // namespace
