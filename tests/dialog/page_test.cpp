// The plug-in page through the real module: what it shows for the selected member, the edits it
// makes to the member table, RELOAD with its question, and the members' own dialogs through
// CONFIG and INFO.., under the fault trap.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>

#include <string>
#include <vector>

#include "dialog/resource_ids.h"
#include "driver/dialog_driver.h"
#include "support/host.h"

namespace {

using dlg::section;
using test::iniValue;

const char kFixtureVersion[] = "Fixture member\r\nCopyright (C) fixture makers";

class Page : public dlg::DialogTest {
 protected:
  // Settings that list the members in this order, from folder m.
  std::string listing(const std::string &m, const std::vector<std::string> &names,
                      const std::vector<std::string> &more = {}) {
    std::vector<std::string> lines = {"PluginPath=" + m, "0000=" + std::to_string(names.size())};
    for (size_t i = 0; i < names.size(); ++i) {
      char key[8];
      snprintf(key, sizeof key, "%04u", static_cast<unsigned>(i + 1));
      lines.push_back(std::string(key) + "=" + names[i]);
    }
    for (const auto &line : more) lines.push_back(line);
    return section("00AM", lines);
  }
};

TEST_F(Page, SelectingAMemberShowsItsDetails) {
  const std::string m = folder("members");
  test::installFixture(m, "A" ZEMU_PLUGIN_SUFFIX, "Filter0=*.lzh\r\n");
  test::installFixture(m, "B" ZEMU_PLUGIN_SUFFIX, "Filter0=*.zip\r\nFilter1=*.jar\r\n",
                       "fixture_no_ConfigurationDlg");
  test::installFixture(m, "C" ZEMU_PLUGIN_SUFFIX, "", "fixture_novers");
  start(listing(m, {"A" ZEMU_PLUGIN_SUFFIX, "B" ZEMU_PLUGIN_SUFFIX, "C" ZEMU_PLUGIN_SUFFIX,
                    "Gone" ZEMU_PLUGIN_SUFFIX}) +
        section("A" ZEMU_PLUGIN_SUFFIX, {"Active=1", "MaskName=*.a"}) +
        section("B" ZEMU_PLUGIN_SUFFIX, {"Active=0", "MaskName="}) +
        section("C" ZEMU_PLUGIN_SUFFIX, {"MaskName=*.c;*.cc"}));
  // list position, then what the page shows: active, masks, reference masks, CONFIG, version
  const struct {
    int index;
    dlg::Details shown;
  } rows[] = {
      {1, {false, "", "*.zip;*.jar;", false, kFixtureVersion}},
      {2, {true, "*.c;*.cc", "", true, ""}},
      {0, {true, "*.a", "*.lzh;", true, kFixtureVersion}},
      // listed, but no file: the page says so
      {3, {true, "", "", false, "not found: " + m + "Gone" ZEMU_PLUGIN_SUFFIX " is not there"}},
      {1, {false, "", "*.zip;*.jar;", false, kFixtureVersion}},
  };
  std::vector<std::string> listed;
  dlg::Details first = {};
  std::vector<dlg::Details> shown;
  open([&](HWND dialog) {
    listed = dlg::listItems(dialog);
    first = dlg::details(dialog);
    for (const auto &row : rows) {
      dlg::select(dialog, row.index);
      shown.push_back(dlg::details(dialog));
    }
  });
  EXPECT_EQ(listed, (std::vector<std::string>{"A" ZEMU_PLUGIN_SUFFIX, "B" ZEMU_PLUGIN_SUFFIX,
                                              "C" ZEMU_PLUGIN_SUFFIX, "Gone" ZEMU_PLUGIN_SUFFIX}));
  EXPECT_EQ(first.masks, "*.a") << "the first member is selected at the start";
  ASSERT_EQ(shown.size(), sizeof rows / sizeof rows[0]);
  for (size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i) + ": list entry " + std::to_string(rows[i].index));
    EXPECT_EQ(shown[i].active, rows[i].shown.active);
    EXPECT_EQ(shown[i].masks, rows[i].shown.masks);
    EXPECT_EQ(shown[i].reference, rows[i].shown.reference);
    EXPECT_EQ(shown[i].config, rows[i].shown.config);
    EXPECT_EQ(shown[i].version, rows[i].shown.version);
  }
}

// enable, the typed mask list and "Plug-in reference" change the selected record at once, and
// closing saves them.
TEST_F(Page, EditsChangeTheSelectedMember) {
  const std::string m = folder("members");
  test::installFixture(m, "A" ZEMU_PLUGIN_SUFFIX, "Filter0=*.lzh\r\nFilter1=*.lha;\r\n");
  test::installFixture(m, "B" ZEMU_PLUGIN_SUFFIX, "Filter0=*.zip\r\n");
  test::installFixture(m, "C" ZEMU_PLUGIN_SUFFIX, "Filter0=*.cab\r\n");
  start(listing(m, {"A" ZEMU_PLUGIN_SUFFIX, "B" ZEMU_PLUGIN_SUFFIX, "C" ZEMU_PLUGIN_SUFFIX}) +
        section("A" ZEMU_PLUGIN_SUFFIX, {"MaskName=*.mine"}) +
        section("B" ZEMU_PLUGIN_SUFFIX, {"Active=0", "MaskName=*.b"}) +
        section("C" ZEMU_PLUGIN_SUFFIX, {"Active=1", "MaskName=*.c"}));
  std::string referenceShown;
  open([&](HWND dialog) {
    dlg::click(dialog, IDC_REFERENCE_BUTTON);  // A: the reference list replaces "*.mine"
    referenceShown = dlg::text(dialog, IDC_MASK_LIST);
    dlg::select(dialog, 1);
    dlg::click(dialog, IDC_ENABLE);  // B on
    dlg::select(dialog, 2);
    dlg::click(dialog, IDC_ENABLE);  // C off
    dlg::setText(dialog, IDC_MASK_LIST, "*.typed;*.more");
    dlg::select(dialog, 0);  // back and forth: the page shows the changed records
    dlg::select(dialog, 2);
    EXPECT_EQ(dlg::details(dialog).masks, "*.typed;*.more");
    EXPECT_FALSE(dlg::details(dialog).active);
  });
  EXPECT_EQ(referenceShown, "*.lzh;*.lha;");
  // member, Active and MaskName saved at close
  const struct {
    const char *member, *active, *masks;
  } rows[] = {{"A" ZEMU_PLUGIN_SUFFIX, "1", "*.lzh;*.lha;"},
              {"B" ZEMU_PLUGIN_SUFFIX, "1", "*.b"},
              {"C" ZEMU_PLUGIN_SUFFIX, "0", "*.typed;*.more"}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.member);
    EXPECT_EQ(iniValue(ini(), row.member, "Active"), row.active);
    EXPECT_EQ(iniValue(ini(), row.member, "MaskName"), row.masks);
  }
}

// RELOAD answered Cancel changes nothing; answered OK it saves, so the page's edits survive,
// rescans and refills the list.
TEST_F(Page, ReloadAsksThenSavesRescansAndRefills) {
  const std::string m = folder("members");
  test::installFixture(m, "A" ZEMU_PLUGIN_SUFFIX, "Filter0=*.lzh\r\n");
  test::installFixture(m, "New" ZEMU_PLUGIN_SUFFIX, "Filter0=*.new\r\n");
  const std::string settings = listing(m, {"A" ZEMU_PLUGIN_SUFFIX, "Gone" ZEMU_PLUGIN_SUFFIX}) +
                               section("A" ZEMU_PLUGIN_SUFFIX, {"Active=1", "MaskName=*.a"});
  start(settings);
  std::vector<std::string> afterCancel, afterOk;
  std::string fileAfterCancel;
  size_t loadsAfterCancel = 0;
  dlg::Details aAfterOk = {}, newAfterOk = {};
  open([&](HWND dialog) {
    dlg::click(dialog, IDC_ENABLE);  // A off
    test::clearFixtureLog(m);
    dlg::reload(dialog, IDCANCEL);
    afterCancel = dlg::listItems(dialog);
    fileAfterCancel = test::readFile(ini());
    loadsAfterCancel = test::logWith(test::fixtureLog(m), "attach").size();
    dlg::reload(dialog, IDOK);
    afterOk = dlg::listItems(dialog);
    for (size_t i = 0; i < afterOk.size(); ++i) {
      dlg::select(dialog, static_cast<int>(i));
      (afterOk[i] == "A" ZEMU_PLUGIN_SUFFIX ? aAfterOk : newAfterOk) = dlg::details(dialog);
    }
  });
  EXPECT_EQ(afterCancel,
            (std::vector<std::string>{"A" ZEMU_PLUGIN_SUFFIX, "Gone" ZEMU_PLUGIN_SUFFIX}));
  EXPECT_EQ(fileAfterCancel, settings) << "Cancel wrote the settings file";
  EXPECT_EQ(loadsAfterCancel, 0u) << "Cancel loaded members";
  std::sort(afterOk.begin(), afterOk.end());
  EXPECT_EQ(afterOk, (std::vector<std::string>{"A" ZEMU_PLUGIN_SUFFIX, "New" ZEMU_PLUGIN_SUFFIX}));
  EXPECT_FALSE(aAfterOk.active) << "the edit made before RELOAD was lost";
  EXPECT_EQ(aAfterOk.masks, "*.a");
  EXPECT_TRUE(newAfterOk.active);
  EXPECT_EQ(newAfterOk.masks, "*.new;");
}

// RELOAD after typing a folder into 1202 scans that folder, and closing saves it with its list.
TEST_F(Page, ReloadScansTheTypedFolder) {
  const std::string old = folder("old");
  const std::string typed = folder("typed");
  test::installFixture(old, "Old" ZEMU_PLUGIN_SUFFIX);
  test::installFixture(typed, "Typed" ZEMU_PLUGIN_SUFFIX);
  start(listing(old, {"Old" ZEMU_PLUGIN_SUFFIX}));
  std::vector<std::string> listed;
  std::string shown;
  open([&](HWND dialog) {
    dlg::setText(dialog, IDC_FOLDER, typed.substr(0, typed.size() - 1));
    dlg::reload(dialog, IDOK);
    listed = dlg::listItems(dialog);
    shown = dlg::text(dialog, IDC_FOLDER);
  });
  EXPECT_EQ(listed, std::vector<std::string>{"Typed" ZEMU_PLUGIN_SUFFIX});
  EXPECT_EQ(shown, typed);
  EXPECT_EQ(iniValue(ini(), "00AM", "PluginPath"), typed);
  EXPECT_EQ(iniValue(ini(), "00AM", "0000"), "1");
  EXPECT_EQ(iniValue(ini(), "00AM", "0001"), "Typed" ZEMU_PLUGIN_SUFFIX);
}

// After RELOAD to another folder, an archive the host opened before goes to the members of the
// new folder: not to a routed name the new table lacks, nor, through the cache, to the listing of
// the old folder's member of the same name.
TEST_F(Page, ReloadToAnotherFolderRoutesArchivesToItsMembers) {
  // member of the old folder, member of the new one; both accept the archive
  const struct {
    const char *before, *after;
  } rows[] = {
      {"Old" ZEMU_PLUGIN_SUFFIX, "New" ZEMU_PLUGIN_SUFFIX},
      {"A" ZEMU_PLUGIN_SUFFIX, "A" ZEMU_PLUGIN_SUFFIX},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.before) + " then " + row.after);
    proxy.unload();
    const std::string old = folder(std::string("old-") + row.before);
    const std::string typed = folder(std::string("new-") + row.after);
    test::installFixture(old, row.before, "Accept=SIGA\r\nEntries=|old.txt|3\r\n");
    test::installFixture(typed, row.after, "Accept=SIGA\r\nEntries=|new.txt|3\r\n");
    start(listing(old, {row.before}, {"MaskEnable=0", "CacheEnable=1"}));
    const std::string archive = test::signatureFile(dir / "x.arc", "SIGA");
    char head[2048] = "SIGA";
    ASSERT_EQ(proxy.isSupported(archive.c_str(), reinterpret_cast<zemu::SpiArg>(head)), 1);
    auto getArchiveInfo = proxy.get<test::GetArchiveInfoFn>("GetArchiveInfo");
    // The first entry's name of the archive's listing, or the call's result when it fails.
    auto firstName = [&]() -> std::string {
      HLOCAL h = nullptr;
      int rc = getArchiveInfo(archive.c_str(), 0, 0, &h);
      if (rc != 0 || !h) return "result " + std::to_string(rc);
      std::string name = static_cast<const zemu::ArchiveEntry *>(LocalLock(h))->filename;
      LocalUnlock(h);
      LocalFree(h);
      return name;
    };
    ASSERT_EQ(firstName(), "old.txt");

    open([&](HWND dialog) {
      dlg::setText(dialog, IDC_FOLDER, typed.substr(0, typed.size() - 1));
      dlg::reload(dialog, IDOK);
    });
    EXPECT_EQ(firstName(), "new.txt") << "the archive went to the old folder's member";
  }
}

// CONFIG and INFO.. call the member's ConfigurationDlg with the dialog as parent; INFO.. shows the
// member's description when there is no about box.
TEST_F(Page, MemberDialogsAndTheDescriptionBox) {
  const std::string m = folder("members");
  // member, its variant and settings, button, description box expected, member log line expected
  const struct {
    const char *member, *variant, *settings;
    int button;
    const char *box, *logged;
  } rows[] = {
      {"NoDlg" ZEMU_PLUGIN_SUFFIX, "fixture_no_ConfigurationDlg", "Info=About NoDlg\r\n", IDC_INFO,
       "About NoDlg", nullptr},
      {"Minus" ZEMU_PLUGIN_SUFFIX, "fixture", "Info=About Minus\r\nDlgResult=-1\r\n", IDC_INFO,
       "About Minus", "ConfigurationDlg 0"},
      {"About" ZEMU_PLUGIN_SUFFIX, "fixture", "Info=About About\r\n", IDC_INFO, nullptr,
       "ConfigurationDlg 0"},
      {"Faults" ZEMU_PLUGIN_SUFFIX, "fixture", "Info=About Faults\r\nFault=ConfigurationDlg\r\n",
       IDC_INFO, "About Faults", "ConfigurationDlg fault"},
      {"Settings" ZEMU_PLUGIN_SUFFIX, "fixture", "", IDC_CONFIG, nullptr, "ConfigurationDlg 1"},
      {"FaultsToo" ZEMU_PLUGIN_SUFFIX, "fixture", "Fault=ConfigurationDlg\r\n", IDC_CONFIG, nullptr,
       "ConfigurationDlg fault"},
  };
  std::vector<std::string> names;
  for (const auto &row : rows) {
    test::installFixture(m, row.member, row.settings, row.variant);
    names.push_back(row.member);
  }
  start(listing(m, names));
  open([&](HWND dialog) {
    for (size_t i = 0; i < names.size(); ++i) {
      const auto &row = rows[i];
      SCOPED_TRACE(row.member);
      dlg::select(dialog, static_cast<int>(i));
      test::clearFixtureLog(m);
      dlg::Click click = dlg::clickForPopup(dialog, row.button);
      if (row.box) {
        ASSERT_NE(click.popup, nullptr) << "no description box";
        char title[256] = {};
        GetWindowTextA(click.popup, title, sizeof title);
        EXPECT_STREQ(title, "Plug-in Information");
        EXPECT_EQ(dlg::messageText(click.popup), row.box);
        dlg::answer(click, IDOK);
      } else {
        EXPECT_EQ(click.popup, nullptr) << "a box was shown";
        if (click.popup) dlg::answer(click, IDOK);
      }
      click.finish();
      if (row.logged) {
        EXPECT_EQ(test::logWith(test::fixtureLog(m), row.logged).size(), 1u);
      }
      EXPECT_TRUE(IsWindowEnabled(dialog));
    }
  });
}

// A member that calls back into the proxy's ConfigurationDlg from its own opens nothing: the
// call answers -1 while the member runs.
TEST_F(Page, MemberCallingBackOpensNothing) {
  const std::string m = folder("members");
  test::installFixture(m, "Calls" ZEMU_PLUGIN_SUFFIX,
                       "Reenter=" + std::string(zemu::kModuleFileName) + "\r\n");
  start(listing(m, {"Calls" ZEMU_PLUGIN_SUFFIX}));
  open([&](HWND dialog) {
    dlg::Click click = dlg::clickForPopup(dialog, IDC_CONFIG);
    EXPECT_EQ(click.popup, nullptr);
    click.finish();
  });
  const std::string answered = "reenter " + std::string(zemu::kModuleFileName) + " answered -1";
  EXPECT_EQ(test::logWith(test::fixtureLog(m), answered).size(), 1u);
}

// A fault inside a member's own dialog, after it disabled its owner and opened a window: the
// configuration dialog is enabled again, the member's window is gone before the member is
// released, and the dialog goes on working.
TEST_F(Page, FaultInAMemberDialogLeavesTheDialogUsable) {
  const std::string m = folder("members");
  test::installFixture(m, "Broken" ZEMU_PLUGIN_SUFFIX, "DlgWindow=1\r\nFault=ConfigurationDlg\r\n");
  start(listing(m, {"Broken" ZEMU_PLUGIN_SUFFIX}));
  bool enabledAfter = false;
  HWND left = nullptr;
  open([&](HWND dialog) {
    dlg::click(dialog, IDC_CONFIG);
    enabledAfter = IsWindowEnabled(dialog) != FALSE;
    auto lines = test::logWith(test::fixtureLog(m), "Broken" ZEMU_PLUGIN_SUFFIX " window ");
    ASSERT_EQ(lines.size(), 1u);
    void *w = nullptr;
    sscanf(lines[0].c_str(), "Broken" ZEMU_PLUGIN_SUFFIX " window %p", &w);
    left = static_cast<HWND>(w);
    EXPECT_NE(left, nullptr);
    EXPECT_FALSE(IsWindow(left)) << "the member's window outlived the fault";
    dlg::click(dialog, IDC_ENABLE);
  });
  EXPECT_TRUE(enabledAfter);
  EXPECT_EQ(test::logWith(test::fixtureLog(m), "ConfigurationDlg fault").size(), 1u);
  EXPECT_EQ(iniValue(ini(), "Broken" ZEMU_PLUGIN_SUFFIX, "Active"), "0")
      << "the dialog stopped working";
}

}  // namespace
