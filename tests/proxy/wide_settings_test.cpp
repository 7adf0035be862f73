// Member folders, member files and settings that hold characters the system code page lacks:
// the module scans, loads and calls such members for the 8-bit and the wide calls, and keeps their
// names in the settings file, which becomes UTF-16 only when a text needs it, so that every file
// an 8-bit module wrote stays as it was and stays readable for it.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host.h"
#include "support/wide_text.h"

namespace {

// An emoji (in no 8-bit code page) and a Hangul syllable (in neither 932 nor 1252).
const wchar_t kOdd[] = L"\U0001F600-\uD55C";

using test::widen;

// A settings file in UTF-16 with its byte-order mark, as the module writes one.
void writeUtf16(const std::string &path, const std::wstring &text) {
  std::string bytes = "\xFF\xFE";
  bytes.append(reinterpret_cast<const char *>(text.data()), text.size() * sizeof(wchar_t));
  test::writeFile(path, bytes);
}

std::wstring wideValue(const std::string &ini, const std::wstring &section, const wchar_t *key) {
  wchar_t value[1024] = {};
  GetPrivateProfileStringW(section.c_str(), key, L"<absent>", value, 1024, widen(ini).c_str());
  return value;
}

// The suffix of this run's members: bridged, the 32-bit members run in the helper.
std::wstring suffix() { return widen(test::memberSuffix()); }

class WideSettings : public test::HostTest {
 protected:
  WideSettings() {
    archive = dir / "small.tar";
    test::copyFileTo(test::buildPath("archives/small.tar"), archive);
    head = test::readFile(archive).substr(0, 2048);
    head.resize(2048, '\0');
  }
  ~WideSettings() override {
    proxy.unload();
    // The test folder is removed by 8-bit names; what has none goes first.
    for (const auto &p : made)
      if (!DeleteFileW(p.c_str())) RemoveDirectoryW(p.c_str());
  }
  // The tar member copied into folder as name.
  void installTar(const std::wstring &folder, const std::wstring &name) {
    std::wstring from = widen(test::builtMember("TAR00AM"));
    ASSERT_TRUE(CopyFileW(from.c_str(), (folder + name).c_str(), FALSE));
    made.insert(made.begin(), folder + name);
  }
  // The member that takes the archive, asked by the 8-bit call, and its listing's size.
  size_t listedByEightBitCalls() {
    auto isSupported = proxy.get<test::IsSupportedFn>("IsSupported");
    auto getArchiveInfo = proxy.get<test::GetArchiveInfoFn>("GetArchiveInfo");
    EXPECT_EQ(isSupported(archive.c_str(), reinterpret_cast<zemu::SpiArg>(head.data())), 1);
    HLOCAL h = nullptr;
    EXPECT_EQ(getArchiveInfo(archive.c_str(), 0, 0, &h), 0);
    if (!h) return 0;
    size_t count = 0;
    const zemu::ArchiveEntry *r = static_cast<const zemu::ArchiveEntry *>(LocalLock(h));
    while (r && count < LocalSize(h) / sizeof *r && r[count].method[0]) ++count;
    LocalUnlock(h);
    LocalFree(h);
    return count;
  }
  test::Proxy proxy{dir.path};
  std::string archive;
  std::string head;
  std::vector<std::wstring> made;
};

TEST_F(WideSettings, AMemberFolderAndAMemberTheCodePageLacksAreFoundCalledAndKept) {
  const std::wstring folder = widen(dir.path) + L"m-" + kOdd + L"\\";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  made.push_back(folder);
  const std::wstring name = std::wstring(L"TAR-") + kOdd + suffix();
  installTar(folder, name);
  // No member list yet: the first call that needs members scans the folder.
  writeUtf16(ini(), L"[00AM]\r\nPluginPath=" + folder + L"\r\nMaskEnable=0\r\n");

  proxy.load();
  EXPECT_GT(listedByEightBitCalls(), 0u);
  wchar_t info[300] = {};
  auto pluginInfoW = proxy.get<zemu::GetPluginInfoWFn>("GetPluginInfoW");
  ASSERT_NE(pluginInfoW, nullptr);
  pluginInfoW(3, info, 300);
  EXPECT_EQ(std::wstring(info), name) << "the first filter's name is its member's";
  // The 8-bit host is never handed a look-alike of the member's name.
  char current[300] = {};
  proxy.get<test::GetCurrentPluginFn>("GetCurrentPlugin")(current, sizeof current);
  EXPECT_EQ(std::string(current).find('?'), std::string::npos) << current;
  proxy.unload();

  EXPECT_EQ(test::readFileW(widen(ini())).substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(wideValue(ini(), L"00AM", L"PluginPath"), folder);
  EXPECT_EQ(wideValue(ini(), L"00AM", L"0000"), L"1");
  EXPECT_EQ(wideValue(ini(), L"00AM", L"0001"), name);
  EXPECT_NE(wideValue(ini(), name, L"MaskName"), L"<absent>");

  // Read back, the list needs no scan and still routes to that member.
  proxy.load();
  EXPECT_GT(listedByEightBitCalls(), 0u);
}

TEST_F(WideSettings, TheFileBecomesUtf16OnlyForATextTheCodePageLacksAndLosesNothing) {
  // A mask list of plain ASCII longer than any path (595 characters) is held by every code page.
  std::string longMasks = "*.tar";
  while (longMasks.size() < 590) longMasks += ";*.t" + std::to_string(longMasks.size());
  longMasks.resize(595, 'x');
  // member file, its mask list in the file (none: the first run's scan lists it), the file then
  // in UTF-16
  const struct {
    std::wstring member;
    std::string masks;
    bool utf16;
  } rows[] = {
      {L"TAR00AM" + suffix(), "", false},
      {std::wstring(L"TAR-") + kOdd + suffix(), "", true},
      {L"TAR00AM" + suffix(), longMasks, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.utf16 ? "a name outside the code page"
                 : row.masks.empty() ? "a name in the code page"
                                     : "a long ASCII mask list");
    proxy.unload();
    for (const auto &p : made) DeleteFileW(p.c_str());
    made.clear();
    // The members beside the module, found by the first run's scan or listed; a file an 8-bit
    // module wrote, with a section of someone else's.
    installTar(widen(dir.path), row.member);
    std::string written = "[00AM]\r\nMaskEnable=0\r\n";
    const std::string member = test::utf8(row.member);
    if (!row.masks.empty())
      written += "0000=1\r\n0001=" + member + "\r\n[" + member + "]\r\nMaskName=" + row.masks +
                 "\r\n";
    written += "[Other]\r\nKey=kept\r\n";
    test::writeFile(ini(), written);

    proxy.load();
    EXPECT_GT(listedByEightBitCalls(), 0u);
    proxy.unload();

    std::string bytes = test::readFileW(widen(ini()));
    if (row.utf16)
      EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    else
      EXPECT_EQ(bytes.substr(0, 6), "[00AM]") << "still the 8-bit module's file";
    EXPECT_EQ(wideValue(ini(), L"00AM", L"0001"), row.member);
    EXPECT_EQ(test::iniValue(ini(), "Other", "Key"), "kept") << "an 8-bit reader still reads it";
    EXPECT_EQ(test::iniValue(ini(), "00AM", "MaskEnable"), "0");
    if (!row.masks.empty()) {
      EXPECT_EQ(wideValue(ini(), row.member, L"MaskName"), widen(row.masks));
    }
  }
}

// The last archive is no choice of the user's: an archive whose name the code page lacks leaves an
// 8-bit module's file in the code page, with the archive by a short name that opens it, or none;
// in a file that is UTF-16 already it is kept exactly.
TEST_F(WideSettings, TheLastArchiveNeverTurnsTheFileIntoUtf16) {
  const std::wstring member = L"TAR00AM" + suffix();
  installTar(widen(dir.path), member);
  const std::wstring odd = widen(dir.path) + L"arc-" + kOdd + L".tar";
  ASSERT_TRUE(CopyFileW(widen(archive).c_str(), odd.c_str(), FALSE));
  made.insert(made.begin(), odd);
  const std::string list = "0000=1\r\n0001=" + test::utf8(member) + "\r\n";
  for (bool utf16 : {false, true}) {
    SCOPED_TRACE(utf16 ? "a UTF-16 file" : "an 8-bit module's file");
    if (utf16)
      writeUtf16(ini(), widen("[00AM]\r\nMaskEnable=0\r\n" + list));
    else
      test::writeFile(ini(), "[00AM]\r\nMaskEnable=0\r\n" + list);
    proxy.load();
    auto isSupportedW = proxy.get<zemu::IsSupportedWFn>("IsSupportedW");
    ASSERT_NE(isSupportedW, nullptr);
    EXPECT_EQ(isSupportedW(odd.c_str(), reinterpret_cast<zemu::SpiArg>(head.data())), 1);
    proxy.unload();

    const std::string bytes = test::readFileW(widen(ini()));
    const std::wstring stored = wideValue(ini(), L"00AM", L"LastTarget");
    if (utf16) {
      EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
      EXPECT_EQ(stored, odd);
      continue;
    }
    EXPECT_EQ(bytes.substr(0, 6), "[00AM]") << "still the 8-bit module's file";
    EXPECT_EQ(test::iniValue(ini(), "00AM", "0001"), test::utf8(member));
    if (stored.empty()) continue;
    wchar_t opened[MAX_PATH] = {};
    ASSERT_GT(GetLongPathNameW(stored.c_str(), opened, MAX_PATH), 0u) << test::utf8(stored);
    EXPECT_EQ(std::wstring(opened), odd) << "the short name stored is another file's";
  }
}

TEST_F(WideSettings, AMaskTheCodePageLacksMatchesNoEightBitNameAndTheOthersStillMatch) {
  const std::wstring member = L"TAR00AM" + suffix();
  installTar(widen(dir.path), member);
  const std::string oneLetter = dir / "small.x";
  test::copyFileTo(archive, oneLetter);
  // Under an 8-bit call a character the code page lacks must not become "?", which would take
  // any one character.
  const struct {
    std::wstring masks;
    std::string file;
    int selected;
  } rows[] = {
      {std::wstring(L"*.") + kOdd + L";*.tar", archive, 1},
      {L"*.\U0001F600", oneLetter, 0},
      {L"*.\uD55C", oneLetter, 0},
      {L"*.x", oneLetter, 1},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.file);
    proxy.unload();
    writeUtf16(ini(), L"[00AM]\r\nMaskEnable=2\r\n0000=1\r\n0001=" + member + L"\r\n[" + member +
                          L"]\r\nActive=1\r\nMaskName=" + row.masks + L"\r\n");
    proxy.load();
    EXPECT_EQ(proxy.isSupported(row.file.c_str(), reinterpret_cast<zemu::SpiArg>(head.data())),
              row.selected);
  }
}

}  // namespace
