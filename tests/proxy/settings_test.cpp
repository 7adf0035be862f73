// The settings file through the real module: located by the registry value IniFile or beside the
// module, read at attach, and at detach written back with the exact sections, keys and formats
// where this process changed a value or the file lacks the key.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.h"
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
  // A first run that never needed its members writes no member list: "0000=0" would be a list
  // the user saved empty, and the next run would not scan the folder.
  attachDetach();
  ASSERT_TRUE(test::fileExists(ini()));
  const std::vector<std::string> keys = {"PluginPath", "LastModule", "LastTarget", "MaskEnable",
                                         "MaskEmpty",  "InfoEnable", "HoldEnable", "CacheEnable"};
  EXPECT_EQ(iniKeys(ini(), "00AM"), keys);
  // key, value written
  const struct {
    const char *key, *value;
  } expected[] = {{"PluginPath", ""}, {"LastModule", ""}, {"LastTarget", ""},
                  {"MaskEnable", "2"}, {"MaskEmpty", "0"}, {"InfoEnable", "1"},
                  {"HoldEnable", "1"}, {"CacheEnable", "0"}};
  for (const auto &e : expected) {
    SCOPED_TRACE(e.key);
    EXPECT_EQ(iniValue(ini(), "00AM", e.key), e.value);
  }
  // Only section "00AM": the sections of the file, with a NUL between them.
  char sections[256];
  DWORD n = GetPrivateProfileSectionNamesA(sections, sizeof sections, ini().c_str());
  EXPECT_EQ(std::string(sections, n), std::string("00AM\0", 5));
  // The file is complete: the next unload has nothing to add and writes nothing.
  std::string written = test::readFile(ini());
  attachDetach();
  EXPECT_EQ(test::readFile(ini()), written);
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
  // A host that only loads and unloads the module reads and writes no member key: the list is
  // read by the first call that needs members.
  const std::string before = test::readFile(ini());
  attachDetach();
  EXPECT_EQ(test::readFile(ini()), before);
  test::Proxy proxy(dir.path);
  proxy.load();
  char filter[8];
  proxy.get<test::GetPluginInfoFn>("GetPluginInfo")(2, filter, sizeof filter);
  proxy.unload();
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

TEST_F(Settings, HandEditsMadeWhileAttachedSurviveTheUnload) {
  test::writeFile(ini(), "[00AM]\r\nMaskEnable=1\r\n0000=1\r\n0001=A.SPI\r\n[A.SPI]\r\nActive=1\r\n");
  test::Proxy proxy(dir.path);
  proxy.load();
  WritePrivateProfileStringA("00AM", "MaskEnable", "0", ini().c_str());
  WritePrivateProfileStringA("00AM", "0001", "Z.SPI", ini().c_str());
  WritePrivateProfileStringA("A.SPI", "Active", "0", ini().c_str());
  WritePrivateProfileStringA("A.SPI", "MaskName", "*.a", ini().c_str());
  proxy.unload();
  // key, value after the unload: the edits, and the keys the file lacked
  const struct {
    const char *section, *key, *value;
  } expected[] = {{"00AM", "MaskEnable", "0"}, {"00AM", "0001", "Z.SPI"}, {"00AM", "0000", "1"},
                  {"A.SPI", "Active", "0"},    {"A.SPI", "MaskName", "*.a"},
                  {"00AM", "HoldEnable", "1"}, {"00AM", "PluginPath", ""}};
  for (const auto &e : expected) {
    SCOPED_TRACE(std::string(e.section) + "/" + e.key);
    EXPECT_EQ(iniValue(ini(), e.section, e.key), e.value);
  }
}

TEST_F(Settings, TwoHostProcessesKeepEachOthersChanges) {
  // This process holds the proxy while a second host selects with it and unloads it, and while
  // the user edits the file: the unload here writes only what this process changed.
  test::installFixture(dir.path, "A.SPI", "Accept=SIGA\r\nLog=-\r\n");
  test::installFixture(dir.path, "B.SPI", "Accept=SIGB\r\nLog=-\r\n");
  test::writeFile(ini(), "[00AM]\r\nMaskEnable=0\r\n0000=2\r\n0001=A.SPI\r\n0002=B.SPI\r\n");
  std::string a = test::signatureFile(dir / "a.bin", "SIGA");
  std::string b = test::signatureFile(dir / "b.bin", "SIGB");
  test::Proxy proxy(dir.path);
  proxy.load();
  auto r = test::runChild("host_child.exe", "select \"" + proxy.path + "\" \"" + b + "\"");
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_NE(r.output.find("IsSupported returned 1"), std::string::npos) << r.output;
  EXPECT_EQ(iniValue(ini(), "00AM", "LastModule"), "B.SPI") << "the other host's unload writes";
  WritePrivateProfileStringA("00AM", "MaskEnable", "1", ini().c_str());
  WritePrivateProfileStringA("B.SPI", "Active", "0", ini().c_str());
  proxy.unload();
  EXPECT_EQ(iniValue(ini(), "00AM", "LastModule"), "B.SPI");
  EXPECT_EQ(iniValue(ini(), "00AM", "LastTarget"), b);
  EXPECT_EQ(iniValue(ini(), "00AM", "MaskEnable"), "1");
  EXPECT_EQ(iniValue(ini(), "B.SPI", "Active"), "0");

  // What this process changes it writes, over the other host's value; the edits stay, and a
  // host that loads and unloads the proxy meanwhile writes nothing.
  proxy.load();
  char head[2048] = "SIGA";
  EXPECT_EQ(proxy.isSupported(a.c_str(), reinterpret_cast<zemu::SpiArg>(head)), 1);
  WritePrivateProfileStringA("00AM", "MaskEnable", "2", ini().c_str());
  r = test::runChild("host_child.exe", "load \"" + proxy.path + "\"");
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_EQ(iniValue(ini(), "00AM", "LastModule"), "B.SPI");
  proxy.unload();
  EXPECT_EQ(iniValue(ini(), "00AM", "LastModule"), "A.SPI");
  EXPECT_EQ(iniValue(ini(), "00AM", "LastTarget"), a);
  EXPECT_EQ(iniValue(ini(), "00AM", "MaskEnable"), "2");
  EXPECT_EQ(iniValue(ini(), "B.SPI", "Active"), "0");
}

TEST_F(Settings, ACountWhoseTableSizeOverflowsGivesNoMembers) {
  // (3387201 + 1) records of 1268 bytes wrap a 32-bit size to 4840 bytes: a table of three records
  // that the list would then overrun. It must never be taken as that many records, and the list in
  // the file stays as it was. 70000 is more members than any folder holds: without a bound a host
  // would allocate the table and read every key at load.
  const char *counts[] = {"3387201", "4294967295", "2000000000", "70000"};
  for (const char *count : counts) {
    SCOPED_TRACE(count);
    test::writeFile(ini(), std::string("[00AM]\r\n0000=") + count + "\r\n0001=A.SPI\r\n");
    test::Proxy proxy(dir.path);
    proxy.load();
    char info[64] = {};
    EXPECT_EQ(proxy.get<test::GetPluginInfoFn>("GetPluginInfo")(2, info, sizeof info), 0)
        << "no member filters: " << info;
    proxy.unload();
    EXPECT_EQ(iniValue(ini(), "00AM", "0000"), count);
    EXPECT_EQ(iniValue(ini(), "00AM", "0001"), "A.SPI");
    EXPECT_EQ(iniValue(ini(), "00AM", "MaskEnable"), "2") << "the keys it lacked are written";
  }
}

TEST_F(Settings, AMemberListIsReadByTheFirstCallAndACountBeyondTheBoundIsDamaged) {
  // The load reads no member key: the list is read by the first call that needs it, as the file
  // then holds it. Here 0002 names C instead of B by then. A count up to the bound is taken as it
  // is, the records past the names listed empty; a count beyond it (65535, the one a load used to
  // spend a minute and hundreds of megabytes on) is a damaged list that holds the names listed.
  // Either way the file keeps its count until the list is saved.
  const std::string a = test::plugin("A"), b = test::plugin("B"), c = test::plugin("C");
  test::installFixture(dir.path, a, "Accept=SIGA\r\n");
  test::installFixture(dir.path, b, "Accept=SIGB\r\n");
  test::installFixture(dir.path, c, "Accept=SIGC\r\n");
  std::string fileB = test::signatureFile(dir / "x.b", "SIGB");
  std::string fileC = test::signatureFile(dir / "x.c", "SIGC");
  // "0000", the records the table then holds (each publishes "*": its mask list is empty)
  const struct {
    const char *count;
    int records;
  } cases[] = {{"3", 3}, {"4097", 2}, {"65535", 2}};
  for (const auto &row : cases) {
    SCOPED_TRACE(row.count);
    test::writeFile(ini(), std::string("[00AM]\r\nMaskEnable=0\r\nMaskEmpty=1\r\n0000=") +
                               row.count + "\r\n0001=" + a + "\r\n0002=" + b + "\r\n");
    test::Proxy proxy(dir.path);
    proxy.load();
    WritePrivateProfileStringA("00AM", "0002", c.c_str(), ini().c_str());
    char head[2048] = "SIGC";
    ASSERT_EQ(proxy.isSupported(fileC.c_str(), reinterpret_cast<zemu::SpiArg>(head)), 1)
        << "the first call finds the list as the file holds it then";
    memcpy(head, "SIGB", 4);
    EXPECT_EQ(proxy.isSupported(fileB.c_str(), reinterpret_cast<zemu::SpiArg>(head)), 0);
    auto info = proxy.get<test::GetPluginInfoFn>("GetPluginInfo");
    char text[64] = {};
    EXPECT_GT(info(2 + 2 * (row.records - 1), text, sizeof text), 0) << "record " << row.records;
    EXPECT_EQ(info(2 + 2 * row.records, text, sizeof text), 0) << "no record past " << row.records;
    proxy.unload();
    EXPECT_EQ(iniValue(ini(), "00AM", "0000"), row.count);
    EXPECT_EQ(iniValue(ini(), "00AM", "LastModule"), c) << "the list read is the one used";
  }
}

// A file written by hand reads as the profile functions read it, key by key, though the module
// takes each section whole: values in quotes, blanks around keys and values, keys in another case,
// a key written twice or once without a value, a number in hexadecimal, a section too long for any
// buffer. Each row's file decides whether x.arc is accepted through one key; what the module
// answers must be what the profile functions' own reading of that file gives.
TEST_F(Settings, HandWrittenFilesReadAsTheProfileFunctionsReadThem) {
  const std::string b = test::plugin("B");
  test::installFixture(dir.path, b, "Accept=SIGB\r\n");
  const std::string archive = test::signatureFile(dir / "x.arc", "SIGB");
  const std::string list = "0000=1\r\n0001=" + b + "\r\n";
  const std::string unmatched = "[" + b + "]\r\nMaskName=*.zzz\r\n";  // x.arc only without checks
  std::string filler;  // more than the 32,767 units any section may be read in at once
  for (int i = 0; i < 2500; ++i) filler += "Filler" + std::to_string(i) + "=value\r\n";
  std::string folder = dir.path;
  if (test::endsInBackslash(folder)) folder.pop_back();
  // the file
  const std::string cases[] = {
      "[00AM]\r\nPluginPath=\"" + folder + "\"\r\n" + list,
      "[00AM]\r\nPluginPath='" + folder + "\\'\r\n" + list,
      "[00AM]\r\nPluginPath=\"" + folder + "\r\n" + list,
      "[00AM]\r\nMaskEnable=2\r\n" + list + "[" + b + "]\r\nMaskName=\"*.arc\"\r\n",
      "[00AM]\r\n  MaskEnable =  0  \r\n" + list + unmatched,
      "[00AM]\r\nMaskEnable\t=0\r\n" + list + unmatched,
      "[00AM]\r\nmaskenable=0\r\n" + list + unmatched,
      "[00AM]\r\nMaskEnable=0x0\r\n" + list + unmatched,
      "[00AM]\r\nMaskEnable=00\r\n" + list + unmatched,
      "[00AM]\r\nMaskEnable=0\r\nMaskEnable=2\r\n" + list + unmatched,
      "[00AM]\r\nMaskEnable=2\r\nMaskEnable=0\r\n" + list + unmatched,
      "[00AM]\r\nMaskEnable\r\nMaskEnable=0\r\n" + list + unmatched,
      "[00AM]\r\nMaskEnable=4294967296\r\n" + list + unmatched,
      "[00AM]\r\n0000=1\r\n0001=\"" + b + "\"\r\n",
      "[00AM]\r\n" + list + "[" + b + "]\r\nActive= 0\r\n",
      "[00AM]\r\n" + list + "[" + b + "]\r\nActive=0\r\nActive=1\r\n",
      "[00AM]\r\nMaskEnable=2\r\n" + list + "[" + b + "]\r\n" + filler + "MaskName=*.arc\r\n",
      "[00AM]\r\n" + filler + "MaskEnable=0\r\n" + list + unmatched,
  };
  int accepted = 0;
  for (const std::string &text : cases) {
    SCOPED_TRACE(text.size() < 200 ? text : text.substr(0, 200));
    test::writeFile(ini(), text);
    // The profile functions' reading, and what it makes of x.arc: the member found (PluginPath
    // empty or this folder), active, and the policy no check, firstly, or absolutely with *.arc.
    const std::string iniFile = ini();
    const char *file = iniFile.c_str();
    char path[MAX_PATH], name[MAX_PATH], masks[64];
    GetPrivateProfileStringA("00AM", "PluginPath", "", path, MAX_PATH, file);
    GetPrivateProfileStringA("00AM", "0001", "", name, MAX_PATH, file);
    GetPrivateProfileStringA(name, "MaskName", "", masks, sizeof masks, file);
    const UINT policy = GetPrivateProfileIntA("00AM", "MaskEnable", 2, file);
    const UINT active = GetPrivateProfileIntA(name, "Active", 1, file);
    std::string found = path;
    if (!found.empty() && !test::endsInBackslash(found)) found += "\\";
    const bool expected = name == b && (found.empty() || found == dir.path) && active != 0 &&
                          (policy == 0 || policy == 1 || (policy == 2 && std::string(masks) == "*.arc"));
    test::Proxy proxy(dir.path);
    proxy.load();
    char head[2048] = "SIGB";
    EXPECT_EQ(proxy.isSupported(archive.c_str(), reinterpret_cast<zemu::SpiArg>(head)),
              expected ? 1 : 0);
    proxy.unload();
    accepted += expected;
  }
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, static_cast<int>(sizeof cases / sizeof cases[0]));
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

TEST_F(Settings, TheOtherPointerWidthsSettingsAreLeftAlone) {
  // The module of the other width keeps its own file beside it and its own registry value.
  const zemu::SettingsLocation other = zemu::settingsLocationFor(sizeof(void *) == 8 ? 4 : 8);
  std::string otherIni = dir / other.defaultFile;
  std::string named = dir / "named.ini";
  test::writeFile(otherIni, "[00AM]\r\nMaskEnable=0\r\n");
  std::string before = test::readFile(otherIni);
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Vo.\\ZEMU", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(key, other.registryValue, 0, REG_SZ, reinterpret_cast<const BYTE *>(named.c_str()),
                 static_cast<DWORD>(named.size() + 1));
  attachDetach();
  RegDeleteValueA(key, other.registryValue);
  RegCloseKey(key);
  std::string own = dir / zemu::kSettingsLocation.defaultFile;
  EXPECT_TRUE(test::fileExists(own));
  EXPECT_EQ(iniValue(own, "00AM", "MaskEnable"), "2");
  EXPECT_EQ(test::readFile(otherIni), before);
  EXPECT_FALSE(test::fileExists(named));
}

TEST_F(Settings, ShortUnterminatedRegistryValueIsEndedWhereItEnds) {
  std::string path = dir / "binary.ini";
  test::setIniFileValue(path.data(), static_cast<DWORD>(path.size()), REG_BINARY);
  attachDetach();
  EXPECT_TRUE(test::fileExists(path));
  EXPECT_FALSE(test::fileExists(ini()));
}

TEST_F(Settings, NothingIsWrittenWhenTheProcessEndsHoldingTheProxy) {
  // A process that ends with the proxy loaded (many hosts never release their plug-ins) may have
  // had other threads killed anywhere, file writes half done among them: the proxy only forgets.
  test::installFixture(dir.path, "A.SPI", "Accept=SIGA\r\n");
  test::writeFile(ini(), "[00AM]\r\nMaskEnable=0\r\n0000=1\r\n0001=A.SPI\r\n");
  std::string before = test::readFile(ini());
  std::string file = test::signatureFile(dir / "x.bin", "SIGA");
  test::Proxy proxy(dir.path);  // copied only; the child loads it
  auto r = test::runChild("host_child.exe", "exit \"" + proxy.path + "\" \"" + file + "\"");
  EXPECT_EQ(r.exitCode, 7u) << r.output;
  EXPECT_NE(r.output.find("IsSupported returned 1"), std::string::npos) << r.output;
  EXPECT_EQ(test::readFile(ini()), before);
  auto log = test::fixtureLog(dir.path);
  EXPECT_EQ(test::logWith(log, "A.SPI detach").size(), 1u) << "the loader still detaches the member";
}

TEST_F(Settings, TheRegistryKeyIsOnlyRead) {
  RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Vo.\\ZEMU");
  attachDetach();
  EXPECT_TRUE(test::fileExists(ini()));
  HKEY key;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Vo.\\ZEMU", 0, KEY_QUERY_VALUE, &key),
            ERROR_FILE_NOT_FOUND)
      << "the module created the key";
}

}  // namespace
