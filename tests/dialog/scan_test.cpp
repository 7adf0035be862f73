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
      section("Off" ZEMU_PLUGIN_SUFFIX, {"Active=0", "MaskName=*.keep"}) +
      section("On" ZEMU_PLUGIN_SUFFIX, {"Active=1", "MaskName=*.on"}) +
      section("New" ZEMU_PLUGIN_SUFFIX, {"MaskName=*.old"});
  test::installFixture(m, "Off" ZEMU_PLUGIN_SUFFIX, "Filter0=*.lzh\r\n");
  test::installFixture(m, "On" ZEMU_PLUGIN_SUFFIX, "Filter0=*.lzh\r\n");
  test::installFixture(m, "New" ZEMU_PLUGIN_SUFFIX, "Filter0=*.lzh\r\nFilter1=*.lha\r\n");
  test::installFixture(m, "NoDlg" ZEMU_PLUGIN_SUFFIX, "Filter0=*.cab\r\n",
                       "fixture_no_ConfigurationDlg");
  test::installFixture(m, "Lower" ZEMU_PLUGIN_SUFFIX, "Type=00am\r\n");
  test::installFixture(m, "Image" ZEMU_PLUGIN_SUFFIX, "Type=00IN\r\n");
  test::installFixture(m, "NoInfo" ZEMU_PLUGIN_SUFFIX, "", "fixture_no_GetPluginInfo");
  test::installFixture(m, "Faults" ZEMU_PLUGIN_SUFFIX, "Fault=GetPluginInfo\r\n");
  test::installFixture(m, "Other.DLL", "");
  test::writeFile(m + "Text" ZEMU_PLUGIN_SUFFIX, "not a module");
  // A member that needs a DLL beside it.
  test::copyFileTo(test::testMember("dep/dep_member"), m + "Dep" ZEMU_PLUGIN_SUFFIX);
  test::copyFileTo(test::buildPath("fixtures/dep/zemu_dep_helper.dll"), m + "zemu_dep_helper.dll");
  start(section("00AM", {"PluginPath=" + m, "0000=0"}) + memberSections);

  Listed listed;
  std::string countAfterReload, newActiveAfterReload;
  std::vector<std::string> depKeysAfterReload;
  open([&](HWND dialog) {
    dlg::reload(dialog, IDOK);
    listed = readList(dialog);
    countAfterReload = iniValue(ini(), "00AM", "0000");
    newActiveAfterReload = iniValue(ini(), "New" ZEMU_PLUGIN_SUFFIX, "Active");
    depKeysAfterReload = test::iniKeys(ini(), "Dep" ZEMU_PLUGIN_SUFFIX);
  });

  EXPECT_EQ(sorted(listed.names),
            sorted({"Off" ZEMU_PLUGIN_SUFFIX, "On" ZEMU_PLUGIN_SUFFIX, "New" ZEMU_PLUGIN_SUFFIX,
                    "NoDlg" ZEMU_PLUGIN_SUFFIX, "Dep" ZEMU_PLUGIN_SUFFIX}));
  // name, active, mask list, reference masks, CONFIG enabled
  const struct {
    const char *name;
    bool active;
    const char *masks, *reference;
    bool config;
  } rows[] = {
      {"Off" ZEMU_PLUGIN_SUFFIX, false, "*.keep", "*.lzh;", true},
      {"On" ZEMU_PLUGIN_SUFFIX, true, "*.on", "*.lzh;", true},
      {"New" ZEMU_PLUGIN_SUFFIX, true, "*.lzh;*.lha;", "*.lzh;*.lha;", true},
      {"NoDlg" ZEMU_PLUGIN_SUFFIX, true, "*.cab;", "*.cab;", false},
      {"Dep" ZEMU_PLUGIN_SUFFIX, true, "*.dep;", "*.dep;", false},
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
  EXPECT_EQ(iniValue(ini(), "New" ZEMU_PLUGIN_SUFFIX, "Active"), "1");
  EXPECT_EQ(iniValue(ini(), "New" ZEMU_PLUGIN_SUFFIX, "MaskName"), "*.lzh;*.lha;");
  EXPECT_EQ(iniValue(ini(), "Off" ZEMU_PLUGIN_SUFFIX, "Active"), "0");
  EXPECT_EQ(iniValue(ini(), "Off" ZEMU_PLUGIN_SUFFIX, "MaskName"), "*.keep");
}

// Which folder the scan searches: pluginPath with a backslash added, the proxy's own folder when
// it is empty, relative to that folder otherwise; never the current directory.
TEST_F(Scan, SearchesTheResolvedMemberFolder) {
  const std::string members = folder("members");
  const std::string sub = folder("sub");
  const std::string elsewhere = folder("elsewhere");
  test::installFixture(members, "InMembers" ZEMU_PLUGIN_SUFFIX);
  test::installFixture(sub, "InSub" ZEMU_PLUGIN_SUFFIX);
  test::installFixture(dir.path, "BesideProxy" ZEMU_PLUGIN_SUFFIX);
  test::installFixture(elsewhere, "InCurrentDirectory" ZEMU_PLUGIN_SUFFIX);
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
      {membersNoBackslash, {"InMembers" ZEMU_PLUGIN_SUFFIX}, members},
      {members, {"InMembers" ZEMU_PLUGIN_SUFFIX}, members},
      {"", {"BesideProxy" ZEMU_PLUGIN_SUFFIX}, ""},  // the proxy ZEMU00AM.SPI lies there too
      {"sub", {"InSub" ZEMU_PLUGIN_SUFFIX}, "sub\\"},
      {".\\sub\\", {"InSub" ZEMU_PLUGIN_SUFFIX}, ".\\sub\\"},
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
  test::installFixture(m, "Once" ZEMU_PLUGIN_SUFFIX, "TypeOnce=1\r\n");
  test::installFixture(m, "Stays" ZEMU_PLUGIN_SUFFIX);
  // A saved empty table: the dialog opens without a first-run scan, so RELOAD's passes alone ask.
  start(section("00AM", {"PluginPath=" + m, "0000=0"}));
  std::vector<std::string> listed;
  open([&](HWND dialog) {
    dlg::reload(dialog, IDOK);
    listed = dlg::listItems(dialog);
  });
  proxy.unload();
  EXPECT_EQ(listed, std::vector<std::string>{"Stays" ZEMU_PLUGIN_SUFFIX});
  EXPECT_EQ(iniValue(ini(), "00AM", "0000"), "1");
  EXPECT_EQ(iniValue(ini(), "00AM", "0001"), "Stays" ZEMU_PLUGIN_SUFFIX);
  EXPECT_EQ(iniValue(ini(), "00AM", "0002"), "<absent>");
  // Once.SPI was asked in both passes.
  EXPECT_EQ(test::logWith(test::fixtureLog(m), "Once" ZEMU_PLUGIN_SUFFIX " GetPluginInfo 0").size(),
            2u);
}

// A user who opens the dialog before any file was asked about sees the members of the folder:
// without a member table in the settings the dialog starts with the first-run scan.
TEST_F(Scan, TheDialogOpenedFirstListsTheMembersFound) {
  const std::string m = folder("members");
  test::installFixture(m, "First" ZEMU_PLUGIN_SUFFIX);
  test::installFixture(m, "Second" ZEMU_PLUGIN_SUFFIX);
  start(section("00AM", {"PluginPath=" + m}));
  std::vector<std::string> listed;
  open([&](HWND dialog) { listed = dlg::listItems(dialog); });
  proxy.unload();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"First" ZEMU_PLUGIN_SUFFIX, "Second" ZEMU_PLUGIN_SUFFIX}));
  EXPECT_EQ(iniValue(ini(), "00AM", "0000"), "2");
}

// The reference mask list of a member, as the page shows it in 1112.
TEST_F(Scan, ReferenceMasksJoinTheFilters) {
  const std::string m = folder("members");
  // file, fixture settings, reference masks shown
  const struct {
    const char *file, *settings, *reference;
  } rows[] = {
      {"Two" ZEMU_PLUGIN_SUFFIX, "Filter0=*.lzh\r\nFilter1=*.lha\r\n", "*.lzh;*.lha;"},
      {"Ends" ZEMU_PLUGIN_SUFFIX, "Filter0=*.zip;\r\nFilter1=*.cab\r\n", "*.zip;*.cab;"},
      {"List" ZEMU_PLUGIN_SUFFIX, "Filter0=*.tar;*.tgz\r\n", "*.tar;*.tgz;"},
      {"None" ZEMU_PLUGIN_SUFFIX, "", ""},
      {"EmptyFirst" ZEMU_PLUGIN_SUFFIX, "FilterEmpty=1\r\nFilter0=*.no\r\nFilter1=*.lha\r\n",
       "*.lha;"},
      {"Faults" ZEMU_PLUGIN_SUFFIX, "Fault=GetPluginInfo\r\n", ""},
      {"EmptyForever" ZEMU_PLUGIN_SUFFIX, "FilterEmpty=2\r\nFilter0=*.no\r\n", ""},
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
  test::installFixture(m, "Endless" ZEMU_PLUGIN_SUFFIX, "FilterEndless=1\r\n");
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
