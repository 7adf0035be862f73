// The first run: settings without a member list are filled by scanning the member folder at the
// first call that needs members, and saved; a list the user saved, even an empty one, is kept.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "support/host.h"

namespace {

using test::iniValue;

// The member names of this run: "A.SPI" or "A.SPH" in process, "A.SPI" when bridged.
std::string member(const char *stem) { return stem + test::memberSuffix(); }

enum class FirstCall { kIsSupported, kFilters, kArchiveInfo };

class FirstRun : public test::HostTest {
 protected:
  // Two members that accept their own signatures, with filters of their own.
  void installMembers(const std::string &folder) {
    test::installFixture(folder, member("A"),
                         "Accept=SIGA\r\nFilter0=*.a\r\nEntries=|in-a.txt|3\r\n");
    test::installFixture(folder, member("B"),
                         "Accept=SIGB\r\nFilter0=*.b\r\nEntries=|in-b.txt|4\r\n");
  }
  // The member names of the list saved in ini, sorted: the scan keeps the order the search
  // returns.
  static std::vector<std::string> savedList(const std::string &ini) {
    std::vector<std::string> names;
    int count = atoi(iniValue(ini, "00AM", "0000").c_str());
    for (int i = 1; i <= count; ++i) {
      char key[8];
      snprintf(key, sizeof key, "%04d", i);
      names.push_back(iniValue(ini, "00AM", key));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The first call's answer: IsSupported's result, the number of filters, or GetArchiveInfo's
  // entry count (-1 when it fails).
  int call(test::Proxy &proxy, FirstCall what, const std::string &file) {
    switch (what) {
      case FirstCall::kIsSupported: {
        char head[2048] = "SIGB";
        return proxy.isSupported(file.c_str(), reinterpret_cast<zemu::SpiArg>(head));
      }
      case FirstCall::kFilters: {
        auto info = proxy.get<test::GetPluginInfoFn>("GetPluginInfo");
        int filters = 0;
        char text[256];
        for (int n = 2; info(n, text, sizeof text) > 0; n += 2) ++filters;
        return filters;
      }
      case FirstCall::kArchiveInfo: {
        HLOCAL listing = nullptr;
        int rc = proxy.get<test::GetArchiveInfoFn>("GetArchiveInfo")(file.c_str(), 0, 0, &listing);
        if (rc != 0 || !listing) return -1;
        int entries = 0;
        const char *p = static_cast<const char *>(LocalLock(listing));
        while (p[entries * zemu::kEntrySize]) ++entries;
        LocalUnlock(listing);
        LocalFree(listing);
        return entries;
      }
    }
    return -1;
  }
};

TEST_F(FirstRun, TheFirstCallThatNeedsMembersScansAndSaves) {
  const std::vector<std::string> both = {member("A"), member("B")};
  // name, settings file ("" none), member subfolder ("" the proxy's own), first call, its
  // answer, the list saved after it, a key whose value must stay
  const struct {
    const char *name, *settings, *folder;
    FirstCall first;
    int answer;
    std::vector<std::string> saved;
    const char *keptKey, *keptValue;
  } cases[] = {
      {"no settings file", "", "", FirstCall::kIsSupported, 1, both, "MaskEnable", "2"},
      {"settings without a list", "[00AM]\r\nMaskEnable=0\r\nHoldEnable=0\r\n", "",
       FirstCall::kIsSupported, 1, both, "MaskEnable", "0"},
      {"a list saved empty", "[00AM]\r\n0000=0\r\n", "", FirstCall::kIsSupported, 0, {},
       "0000", "0"},
      {"filters asked first", "", "", FirstCall::kFilters, 2, both, "InfoEnable", "1"},
      {"a listing asked first", "", "", FirstCall::kArchiveInfo, 1, both, "HoldEnable", "1"},
      {"members in PluginPath", "[00AM]\r\nPluginPath=members\\\r\n", "members\\",
       FirstCall::kIsSupported, 1, both, "PluginPath", "members\\"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root("first");
    std::string ini = root / zemu::kSettingsLocation.defaultFile;
    std::string folder = root.path + c.folder;
    CreateDirectoryA(folder.c_str(), nullptr);
    installMembers(folder);
    if (c.settings[0]) test::writeFile(ini, c.settings);
    std::string file = test::signatureFile(root / "x.b", "SIGB");
    test::Proxy proxy(root.path);
    proxy.load();
    EXPECT_EQ(call(proxy, c.first, file), c.answer);
    if (!c.saved.empty()) {
      ASSERT_TRUE(test::fileExists(ini)) << "the scan's list is saved at once";
      EXPECT_EQ(savedList(ini), c.saved);
      EXPECT_EQ(iniValue(ini, member("A").c_str(), "MaskName"), "*.a;");
    }
    proxy.unload();
    EXPECT_EQ(iniValue(ini, "00AM", c.keptKey), c.keptValue);
    if (c.saved.empty()) {
      EXPECT_EQ(iniValue(ini, "00AM", "0001"), "<absent>");
      EXPECT_TRUE(test::fixtureLog(folder).empty()) << "no member was loaded";
    }
  }
}

// A build of the proxy itself in the member folder, under another name, or the 32-bit one in the
// folder of the 64-bit proxy (as when both builds share one folder), also reports "00AM"; the scan
// never takes it for a member.
TEST_F(FirstRun, TheScanPassesOverEveryBuildOfTheProxy) {
  // file to copy, its name in the member folder
  std::vector<std::pair<std::string, std::string>> builds = {
      {test::buildPath(zemu::kModuleFileName), test::plugin("ZEMU2")},
  };
#ifdef ZEMU_TREE32_DIR
  builds.push_back({test::tree32Path("ZEMU00AM.SPI"), "ZEMU00AM.SPI"});
#endif
  for (const auto &build : builds) {
    SCOPED_TRACE(build.second);
    test::TempDir root("builds");
    std::string folder = root / "members\\";
    CreateDirectoryA(folder.c_str(), nullptr);
    installMembers(folder);
    test::copyFileTo(build.first, folder + build.second);
    test::writeFile(root / zemu::kSettingsLocation.defaultFile,
                    "[00AM]\r\nPluginPath=members\\\r\n");
    test::Proxy proxy(root.path);
#ifdef ZEMU_TREE32_DIR
    // The helper that would run a 32-bit build, were it taken for a member.
    if (!test::bridged())
      test::copyFileTo(test::tree32Path("zemuhelper32.exe"), root / "zemuhelper32.exe");
#endif
    proxy.load();
    EXPECT_EQ(call(proxy, FirstCall::kFilters, ""), 2);
    proxy.unload();
    EXPECT_EQ(savedList(root / zemu::kSettingsLocation.defaultFile),
              (std::vector<std::string>{member("A"), member("B")}));
  }
}

// A member whose entry routine calls back into the proxy: at its loads and releases by the
// first-run scan, and by the selection after it. Every call back is refused as a re-entry, and the
// scan completes with every member; a scan begun again from inside it would have freed the table
// it was filling.
TEST_F(FirstRun, AMemberCallingBackFromItsEntryRoutineIsRefusedAndTheScanCompletes) {
  installMembers(dir.path);
  // R accepts every file and its masks match its own ini file, which it asks the proxy about.
  test::installFixture(dir.path, member("R"),
                       "Accept=*\r\nFilter0=*.ini\r\nReenterOnLoad=" +
                           std::string(zemu::kModuleFileName) + "\r\n");
  std::string file = test::signatureFile(dir / "x.b", "SIGB");
  test::Proxy proxy(dir.path);
  proxy.load();
  EXPECT_EQ(call(proxy, FirstCall::kIsSupported, file), 1);
  proxy.unload();
  EXPECT_EQ(savedList(ini()), (std::vector<std::string>{member("A"), member("B"), member("R")}));
  EXPECT_TRUE(HeapValidate(GetProcessHeap(), 0, nullptr)) << "the process heap is damaged";
  auto log = test::fixtureLog(dir.path);
  // A member in the helper's process finds no proxy there to call back (it answers -2).
  if (!test::bridged()) {
    const std::string back = " reenter " + std::string(zemu::kModuleFileName) + " answered ";
    // Each pass of the scan loads and releases R.
    EXPECT_GE(test::logWith(log, "attach" + back).size(), 2u) << test::readFile(dir / "fixture.log");
    EXPECT_GE(test::logWith(log, "detach" + back).size(), 2u) << test::readFile(dir / "fixture.log");
    EXPECT_EQ(test::logWith(log, back + "0").size(), test::logWith(log, back).size())
        << "every call back is refused\n" << test::readFile(dir / "fixture.log");
  }
}

TEST_F(FirstRun, AnEmptyFolderSavesNoListSoALaterRunScansAgain) {
  // A host that only loads and unloads the proxy, and a first call that finds no members, leave
  // the file without a list: members copied in later are found by the next run.
  std::string file = test::signatureFile(dir / "x.b", "SIGB");
  test::Proxy proxy(dir.path);
  proxy.load();
  proxy.unload();
  proxy.load();
  EXPECT_EQ(call(proxy, FirstCall::kIsSupported, file), 0);
  proxy.unload();
  EXPECT_EQ(iniValue(ini(), "00AM", "0000"), "<absent>");
  EXPECT_EQ(iniValue(ini(), "00AM", "MaskEnable"), "2");

  installMembers(dir.path);
  proxy.load();
  EXPECT_EQ(call(proxy, FirstCall::kIsSupported, file), 1);
  proxy.unload();
  EXPECT_EQ(savedList(ini()), (std::vector<std::string>{member("A"), member("B")}));
  EXPECT_EQ(iniValue(ini(), "00AM", "LastModule"), member("B"));
}

TEST_F(FirstRun, NoMemberIsLoadedInsideTheEntryRoutine) {
  // Loading the proxy on a first run loads no member: they are loaded by the first call.
  installMembers(dir.path);
  test::Proxy proxy(dir.path);
  proxy.load();
  EXPECT_TRUE(test::fixtureLog(dir.path).empty());
  char text[8];
  EXPECT_GT(proxy.get<test::GetPluginInfoFn>("GetPluginInfo")(0, text, sizeof text), 0);
  EXPECT_TRUE(test::fixtureLog(dir.path).empty()) << "the plug-in type needs no members";
  proxy.unload();
  EXPECT_EQ(iniValue(ini(), "00AM", "0000"), "<absent>");
}

}  // namespace
