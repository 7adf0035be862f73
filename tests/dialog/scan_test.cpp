// The plug-in folder scan, started as the user starts it: RELOAD answered OK in the real dialog.
// Which files become members and with which settings, which folder is searched, and that the scan
// itself writes nothing: the settings file changes only at the save before it and at close.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dialog/resource_ids.h"
#include "driver/dialog_driver.h"
#include "support/host.h"

namespace {

using dlg::section;
using test::iniValue;

class Scan : public dlg::DialogTest {
 protected:
  // The list after RELOAD, and each listed member's details by name.
  struct Listed {
    std::vector<std::string> names;
    std::vector<dlg::Details> details;
    dlg::Details of(const std::string &name) const {
      for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return details[i];
      ADD_FAILURE() << name << " is not listed";
      return {};
    }
  };
  static Listed readList(HWND dialog) {
    Listed l;
    l.names = dlg::listItems(dialog);
    for (size_t i = 0; i < l.names.size(); ++i) {
      dlg::select(dialog, static_cast<int>(i));
      l.details.push_back(dlg::details(dialog));
    }
    return l;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(Scan, WhichFilesBecomeMembersAndWithWhichSettings) {
  const std::string m = folder("members");
  // Settings of members seen before; New.SPI has a MaskName but no Active key.
  const std::string memberSections =
      section("Off.SPI", {"Active=0", "MaskName=*.keep"}) +
      section("On.SPI", {"Active=1", "MaskName=*.on"}) + section("New.SPI", {"MaskName=*.old"});
  test::installFixture(m, "Off.SPI", "Filter0=*.lzh\r\n");
  test::installFixture(m, "On.SPI", "Filter0=*.lzh\r\n");
  test::installFixture(m, "New.SPI", "Filter0=*.lzh\r\nFilter1=*.lha\r\n");
  test::installFixture(m, "NoDlg.SPI", "Filter0=*.cab\r\n", "fixture_no_ConfigurationDlg");
  test::installFixture(m, "Lower.SPI", "Type=00am\r\n");
  test::installFixture(m, "Image.SPI", "Type=00IN\r\n");
  test::installFixture(m, "NoInfo.SPI", "", "fixture_no_GetPluginInfo");
  test::installFixture(m, "Faults.SPI", "Fault=GetPluginInfo\r\n");
  test::installFixture(m, "Other.DLL", "");
  test::writeFile(m + "Text.SPI", "not a module");
  // A member that needs a DLL beside it.
  test::copyFileTo(test::buildPath("fixtures/dep/dep_member.spi"), m + "Dep.SPI");
  test::copyFileTo(test::buildPath("fixtures/dep/zemu_dep_helper.dll"), m + "zemu_dep_helper.dll");
  start(section("00AM", {"PluginPath=" + m, "0000=0"}) + memberSections);

  Listed listed;
  std::string countAfterReload, newActiveAfterReload;
  std::vector<std::string> depKeysAfterReload;
  open([&](HWND dialog) {
    dlg::reload(dialog, IDOK);
    listed = readList(dialog);
    countAfterReload = iniValue(ini(), "00AM", "0000");
    newActiveAfterReload = iniValue(ini(), "New.SPI", "Active");
    depKeysAfterReload = test::iniKeys(ini(), "Dep.SPI");
  });

  EXPECT_EQ(sorted(listed.names), sorted({"Off.SPI", "On.SPI", "New.SPI", "NoDlg.SPI", "Dep.SPI"}));
  // name, active, mask list, reference masks, CONFIG enabled
  const struct {
    const char *name;
    bool active;
    const char *masks, *reference;
    bool config;
  } rows[] = {
      {"Off.SPI", false, "*.keep", "*.lzh;", true},
      {"On.SPI", true, "*.on", "*.lzh;", true},
      {"New.SPI", true, "*.lzh;*.lha;", "*.lzh;*.lha;", true},
      {"NoDlg.SPI", true, "*.cab;", "*.cab;", false},
      {"Dep.SPI", true, "*.dep;", "*.dep;", false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    dlg::Details d = listed.of(row.name);
    EXPECT_EQ(d.active, row.active);
    EXPECT_EQ(d.masks, row.masks);
    EXPECT_EQ(d.reference, row.reference);
    EXPECT_EQ(d.config, row.config);
  }

  // The scan wrote nothing: after RELOAD the file holds what the save before it wrote.
  EXPECT_EQ(countAfterReload, "0");
  EXPECT_EQ(newActiveAfterReload, "<absent>");
  EXPECT_TRUE(depKeysAfterReload.empty());
  // Closing saves the new list.
  EXPECT_EQ(iniValue(ini(), "00AM", "0000"), "5");
  EXPECT_EQ(iniValue(ini(), "New.SPI", "Active"), "1");
  EXPECT_EQ(iniValue(ini(), "New.SPI", "MaskName"), "*.lzh;*.lha;");
  EXPECT_EQ(iniValue(ini(), "Off.SPI", "Active"), "0");
  EXPECT_EQ(iniValue(ini(), "Off.SPI", "MaskName"), "*.keep");
}

// Which folder the scan searches: pluginPath with a backslash added, the proxy's own folder when
// it is empty, relative to that folder otherwise; never the current directory.
TEST_F(Scan, SearchesTheResolvedMemberFolder) {
  const std::string members = folder("members");
  const std::string sub = folder("sub");
  const std::string elsewhere = folder("elsewhere");
  test::installFixture(members, "InMembers.SPI");
  test::installFixture(sub, "InSub.SPI");
  test::installFixture(dir.path, "BesideProxy.SPI");
  test::installFixture(elsewhere, "InCurrentDirectory.SPI");
  struct CurrentDirectory {
    char previous[MAX_PATH];
    explicit CurrentDirectory(const std::string &path) {
      GetCurrentDirectoryA(sizeof previous, previous);
      SetCurrentDirectoryA(path.c_str());
    }
    ~CurrentDirectory() { SetCurrentDirectoryA(previous); }
  } current(elsewhere);

  std::string membersNoBackslash = members.substr(0, members.size() - 1);
  // stored pluginPath, members listed after RELOAD, pluginPath saved at close
  const struct {
    std::string stored;
    std::vector<std::string> listed;
    std::string saved;
  } rows[] = {
      {membersNoBackslash, {"InMembers.SPI"}, members},
      {members, {"InMembers.SPI"}, members},
      {"", {"BesideProxy.SPI"}, ""},  // the proxy ZEMU00AM.SPI lies there too
      {"sub", {"InSub.SPI"}, "sub\\"},
      {".\\sub\\", {"InSub.SPI"}, ".\\sub\\"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE("pluginPath \"" + row.stored + "\"");
    start(section("00AM", {"PluginPath=" + row.stored}));
    std::vector<std::string> listed;
    open([&](HWND dialog) {
      dlg::reload(dialog, IDOK);
      listed = dlg::listItems(dialog);
    });
    proxy.unload();
    EXPECT_EQ(listed, row.listed);
    EXPECT_EQ(iniValue(ini(), "00AM", "PluginPath"), row.saved);
  }
}

// A member that answers its type in pass 1 but not in pass 2: the table holds only the records
// filled, with no empty one listed or saved.
TEST_F(Scan, ShortSecondPassLeavesNoEmptyRecord) {
  const std::string m = folder("members");
  test::installFixture(m, "Once.SPI", "TypeOnce=1\r\n");
  test::installFixture(m, "Stays.SPI");
  start(section("00AM", {"PluginPath=" + m}));
  std::vector<std::string> listed;
  open([&](HWND dialog) {
    dlg::reload(dialog, IDOK);
    listed = dlg::listItems(dialog);
  });
  proxy.unload();
  EXPECT_EQ(listed, std::vector<std::string>{"Stays.SPI"});
  EXPECT_EQ(iniValue(ini(), "00AM", "0000"), "1");
  EXPECT_EQ(iniValue(ini(), "00AM", "0001"), "Stays.SPI");
  EXPECT_EQ(iniValue(ini(), "00AM", "0002"), "<absent>");
  // Once.SPI was asked in both passes.
  EXPECT_EQ(test::logWith(test::fixtureLog(m), "Once.SPI GetPluginInfo 0").size(), 2u);
}

// The reference mask list of a member, as the page shows it in 1112.
TEST_F(Scan, ReferenceMasksJoinTheFilters) {
  const std::string m = folder("members");
  // file, fixture settings, reference masks shown
  const struct {
    const char *file, *settings, *reference;
  } rows[] = {
      {"Two.SPI", "Filter0=*.lzh\r\nFilter1=*.lha\r\n", "*.lzh;*.lha;"},
      {"Ends.SPI", "Filter0=*.zip;\r\nFilter1=*.cab\r\n", "*.zip;*.cab;"},
      {"List.SPI", "Filter0=*.tar;*.tgz\r\n", "*.tar;*.tgz;"},
      {"None.SPI", "", ""},
      {"EmptyFirst.SPI", "FilterEmpty=1\r\nFilter0=*.no\r\nFilter1=*.lha\r\n", "*.lha;"},
      {"Faults.SPI", "Fault=GetPluginInfo\r\n", ""},
      {"EmptyForever.SPI", "FilterEmpty=2\r\nFilter0=*.no\r\n", ""},
  };
  std::string body = "PluginPath=" + m + "\r\n0000=" + std::to_string(sizeof rows / sizeof rows[0]) + "\r\n";
  int n = 0;
  for (const auto &row : rows) {
    test::installFixture(m, row.file, row.settings);
    char key[8];
    snprintf(key, sizeof key, "%04d", ++n);
    body += std::string(key) + "=" + row.file + "\r\n";
  }
  start("[00AM]\r\n" + body);
  std::vector<std::string> shown;
  open([&](HWND dialog) {
    for (int i = 0; i < n; ++i) {
      dlg::select(dialog, i);
      shown.push_back(dlg::text(dialog, IDC_REFERENCE_MASKS));
    }
  });
  ASSERT_EQ(shown.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(rows[i].file);
    EXPECT_EQ(shown[i], rows[i].reference);
  }
}

// A member that answers every filter entry: the list stops when it is full, at 999 characters.
TEST_F(Scan, EndlessFiltersStopAtAFullList) {
  const std::string m = folder("members");
  test::installFixture(m, "Endless.SPI", "FilterEndless=1\r\n");
  start(section("00AM", {"PluginPath=" + m}));
  std::string reference;
  open([&](HWND dialog) {
    dlg::reload(dialog, IDOK);
    reference = dlg::text(dialog, IDC_REFERENCE_MASKS);
  });
  ASSERT_EQ(reference.size(), 999u);
  std::string whole;
  while (whole.size() + 4 <= reference.size()) whole += "*.x;";
  EXPECT_EQ(reference.substr(0, whole.size()), whole);
  EXPECT_EQ(reference.back(), ';');
  EXPECT_EQ(reference.find(";;"), std::string::npos);
}

}  // namespace
