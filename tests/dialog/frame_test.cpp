// The dialog frame through the real module: the entry point and its single instance, the upper
// group shown from the settings and saved at close, the policy buttons, PluginHold, and the folder
// typed into 1202 or chosen in the shell's folder browser.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>
#include <shlobj.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dialog/resource_ids.h"
#include "driver/dialog_driver.h"
#include "support/host.h"

namespace {

using dlg::section;
using test::iniValue;

class Frame : public dlg::DialogTest {};

BOOL CALLBACK closeIfOther(HWND window, LPARAM keep) {
  char title[64] = {};
  GetWindowTextA(window, title, sizeof title);
  if (window != reinterpret_cast<HWND>(keep) && strcmp(title, dlg::kTitle) == 0)
    SendMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0);
  return TRUE;
}

// The name of the folder selected in the shell's folder browser.
std::string browserSelection(HWND browser) {
  HWND tree = FindWindowExA(browser, nullptr, WC_TREEVIEWA, nullptr);
  HTREEITEM item = tree ? reinterpret_cast<HTREEITEM>(
                              SendMessageA(tree, TVM_GETNEXTITEM, TVGN_CARET, 0))
                        : nullptr;
  char name[MAX_PATH] = {};
  TVITEMA tv = {};
  tv.mask = TVIF_TEXT;
  tv.hItem = item;
  tv.pszText = name;
  tv.cchTextMax = sizeof name;
  if (item) SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&tv));
  return name;
}

// Closes every configuration dialog but this one.
void closeOthers(HWND dialog) {
  EnumWindows(closeIfOther, reinterpret_cast<LPARAM>(dialog));
}

TEST_F(Frame, ShowsTheSettingsAndClosingSavesThem) {
  // stored MaskEnable, MaskEmpty, CacheEnable, InfoEnable, HoldEnable; the buttons then checked;
  // the buttons clicked; the values saved at close
  struct Row {
    int maskEnable, maskEmpty, cacheEnable, infoEnable, holdEnable;
    int policyShown, emptyShown, cacheShown;
    std::vector<int> clicks;
    const char *savedMask, *savedEmpty, *savedCache, *savedInfo, *savedHold;
  };
  const Row rows[] = {
      {0, 0, 0, 0, 0, IDC_POLICY_NONE, IDC_EMPTY_SKIP, IDC_CACHE_OFF,
       {IDC_POLICY_ABSOLUTELY, IDC_EMPTY_ALL, IDC_CACHE_FLEXIBLE, IDC_PLUGIN_INFO, IDC_PLUGIN_HOLD},
       "2", "1", "1", "1", "1"},
      {1, 1, 1, 1, 1, IDC_POLICY_FIRSTLY, IDC_EMPTY_ALL, IDC_CACHE_FLEXIBLE,
       {IDC_POLICY_NONE, IDC_EMPTY_SKIP, IDC_CACHE_FIXED, IDC_PLUGIN_INFO, IDC_PLUGIN_HOLD},
       "0", "0", "2", "0", "0"},
      {2, 0, 2, 1, 0, IDC_POLICY_ABSOLUTELY, IDC_EMPTY_SKIP, IDC_CACHE_FIXED,
       {IDC_POLICY_FIRSTLY, IDC_CACHE_OFF}, "1", "0", "0", "1", "0"},
      // Values the buttons do not name show as the first button and save as 0.
      {7, 3, 9, 5, 6, IDC_POLICY_NONE, IDC_EMPTY_SKIP, IDC_CACHE_OFF, {}, "0", "0", "0", "5", "6"},
  };
  const int policy[] = {IDC_POLICY_NONE, IDC_POLICY_FIRSTLY, IDC_POLICY_ABSOLUTELY};
  const int empty[] = {IDC_EMPTY_ALL, IDC_EMPTY_SKIP};
  const int cache[] = {IDC_CACHE_OFF, IDC_CACHE_FLEXIBLE, IDC_CACHE_FIXED};
  for (const Row &row : rows) {
    SCOPED_TRACE("MaskEnable " + std::to_string(row.maskEnable) + " MaskEmpty " +
                 std::to_string(row.maskEmpty) + " CacheEnable " + std::to_string(row.cacheEnable));
    const std::string folderShown = "C:\\plug-ins\\" + std::to_string(row.maskEnable) + "\\";
    start(section("00AM", {"PluginPath=" + folderShown,
                           "MaskEnable=" + std::to_string(row.maskEnable),
                           "MaskEmpty=" + std::to_string(row.maskEmpty),
                           "CacheEnable=" + std::to_string(row.cacheEnable),
                           "InfoEnable=" + std::to_string(row.infoEnable),
                           "HoldEnable=" + std::to_string(row.holdEnable)}));
    int result = open([&](HWND dialog) {
      for (int id : policy) EXPECT_EQ(dlg::checked(dialog, id), id == row.policyShown) << id;
      for (int id : empty) EXPECT_EQ(dlg::checked(dialog, id), id == row.emptyShown) << id;
      for (int id : cache) EXPECT_EQ(dlg::checked(dialog, id), id == row.cacheShown) << id;
      EXPECT_EQ(dlg::checked(dialog, IDC_PLUGIN_INFO), row.infoEnable != 0);
      EXPECT_EQ(dlg::checked(dialog, IDC_PLUGIN_HOLD), row.holdEnable != 0);
      EXPECT_EQ(dlg::text(dialog, IDC_FOLDER), folderShown);
      // No members: an empty list and CONFIG disabled; the mask controls start enabled.
      EXPECT_TRUE(dlg::listItems(dialog).empty());
      EXPECT_FALSE(dlg::enabled(dialog, IDC_CONFIG));
      for (int id = IDC_REFERENCE_BUTTON; id <= IDC_MASK_LIST; ++id)
        EXPECT_TRUE(dlg::enabled(dialog, id)) << id;
      for (int id : row.clicks) dlg::click(dialog, id);
      // Nothing is saved before the close.
      EXPECT_EQ(iniValue(ini(), "00AM", "MaskEnable"), std::to_string(row.maskEnable));
    });
    EXPECT_EQ(result, 0);
    proxy.unload();
    EXPECT_EQ(iniValue(ini(), "00AM", "MaskEnable"), row.savedMask);
    EXPECT_EQ(iniValue(ini(), "00AM", "MaskEmpty"), row.savedEmpty);
    EXPECT_EQ(iniValue(ini(), "00AM", "CacheEnable"), row.savedCache);
    EXPECT_EQ(iniValue(ini(), "00AM", "InfoEnable"), row.savedInfo);
    EXPECT_EQ(iniValue(ini(), "00AM", "HoldEnable"), row.savedHold);
    EXPECT_EQ(iniValue(ini(), "00AM", "PluginPath"), folderShown);
  }
}

// Closing saves, without waiting for the module's unload.
TEST_F(Frame, ClosingSavesAtOnce) {
  start(section("00AM", {"MaskEnable=2"}));
  open([&](HWND dialog) { dlg::click(dialog, IDC_POLICY_FIRSTLY); });
  EXPECT_EQ(iniValue(ini(), "00AM", "MaskEnable"), "1");
}

TEST_F(Frame, OneDialogAtATimeAndNoOtherFunction) {
  start("");
  auto configure = proxy.get<test::ConfigurationDlgFn>("ConfigurationDlg");
  ASSERT_NE(configure, nullptr);
  // fnc other than 1 opens nothing.
  for (int fnc : {0, 2, -1}) {
    SCOPED_TRACE(fnc);
    EXPECT_EQ(configure(nullptr, fnc), -1);
    EXPECT_EQ(FindWindowA(nullptr, dlg::kTitle), nullptr);
  }
  open([&](HWND dialog) {
    // Again from this process: returns 0 at once, the open dialog stays the only one. The call
    // runs on a thread of its own, so that a second dialog cannot hang the test.
    std::atomic<int> second(-100);
    std::atomic<bool> returned(false);
    std::thread again([&] {
      second = configure(nullptr, 1);
      returned = true;
    });
    for (DWORD waited = 0; !returned && waited < dlg::kWaitMs; waited += 20) Sleep(20);
    bool secondOpened = !returned;
    EXPECT_FALSE(secondOpened) << "a second dialog opened";
    if (secondOpened) closeOthers(dialog);
    again.join();
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(IsWindow(dialog));
    if (secondOpened) return;
    // From another process: the mutex is shared.
    test::ChildResult child = test::runChild("dialog_opener.exe", "\"" + proxy.path + "\"");
    EXPECT_EQ(child.exitCode, 0u) << child.output;
    EXPECT_NE(child.output.find("ConfigurationDlg 0"), std::string::npos) << child.output;
    EXPECT_EQ(FindWindowA(nullptr, dlg::kTitle), dialog);
  });
  // Closed, it opens again.
  EXPECT_EQ(open([](HWND) {}), 0);
}

TEST_F(Frame, PolicyButtonsSwitchTheMaskControls) {
  start(section("00AM", {"MaskEnable=0"}));
  open([&](HWND dialog) {
    auto maskControls = [&] {
      std::vector<bool> state;
      for (int id = IDC_REFERENCE_BUTTON; id <= IDC_MASK_LIST; ++id)
        state.push_back(dlg::enabled(dialog, id));
      return state;
    };
    const std::vector<bool> on(4, true), off(4, false);
    EXPECT_EQ(maskControls(), on) << "enabled at the start whatever the policy";
    // button clicked, then the four controls
    const struct {
      int id;
      std::vector<bool> state;
    } steps[] = {{IDC_POLICY_NONE, off}, {IDC_POLICY_FIRSTLY, on}, {IDC_POLICY_NONE, off},
                 {IDC_POLICY_ABSOLUTELY, on}};
    for (const auto &step : steps) {
      SCOPED_TRACE(step.id);
      dlg::click(dialog, step.id);
      EXPECT_EQ(maskControls(), step.state);
    }
  });
}

TEST_F(Frame, UntickingPluginHoldReleasesTheHeldMember) {
  const std::string m = folder("members");
  test::installFixture(m, "A" ZEMU_PLUGIN_SUFFIX, "Accept=*\r\n");
  start(section("00AM", {"PluginPath=" + m, "HoldEnable=1", "MaskEnable=0", "0000=1",
                         "0001=A" ZEMU_PLUGIN_SUFFIX}));
  std::vector<char> head(2048, 0);
  ASSERT_EQ(proxy.isSupported((m + "x.lzh").c_str(), reinterpret_cast<zemu::SpiArg>(head.data())),
            1);
  const std::string member = m + "A" ZEMU_PLUGIN_SUFFIX;
  ASSERT_NE(GetModuleHandleA(member.c_str()), nullptr) << "A" ZEMU_PLUGIN_SUFFIX " is not held";
  open([&](HWND dialog) {
    dlg::click(dialog, IDC_PLUGIN_HOLD);
    EXPECT_FALSE(dlg::checked(dialog, IDC_PLUGIN_HOLD));
    EXPECT_EQ(GetModuleHandleA(member.c_str()), nullptr) << "still held with PluginHold off";
  });
  EXPECT_EQ(iniValue(ini(), "00AM", "HoldEnable"), "0");
}

// A folder typed into 1202 reaches the settings at close, as typed, without a scan; one that
// would not fit 259 characters with its trailing backslash is not taken.
TEST_F(Frame, TypedFolderIsSavedAtCloseWithoutAScan) {
  const std::string old = folder("old");
  const std::string typed = folder("typed");
  test::installFixture(old, "Old" ZEMU_PLUGIN_SUFFIX);
  test::installFixture(typed, "New" ZEMU_PLUGIN_SUFFIX);
  const std::string base = "C:\\";
  // text typed, PluginPath saved
  const struct {
    const char *name;
    std::string typed, saved;
  } rows[] = {
      {"a folder", typed.substr(0, typed.size() - 1), typed.substr(0, typed.size() - 1)},
      {"empty: the proxy's folder", "", ""},
      {"258 characters", base + std::string(255, 'a'), base + std::string(255, 'a')},
      {"259 characters ending in a backslash", base + std::string(255, 'a') + "\\",
       base + std::string(255, 'a') + "\\"},
      {"259 characters", base + std::string(256, 'a'), old},
      {"600 characters", base + std::string(597, 'a'), old},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    start(section("00AM", {"PluginPath=" + old, "0000=1", "0001=Old" ZEMU_PLUGIN_SUFFIX}));
    test::clearFixtureLog(typed);
    std::vector<std::string> listed;
    open([&](HWND dialog) {
      dlg::setText(dialog, IDC_FOLDER, row.typed);
      listed = dlg::listItems(dialog);
    });
    proxy.unload();
    EXPECT_EQ(listed, std::vector<std::string>{"Old" ZEMU_PLUGIN_SUFFIX});
    EXPECT_EQ(iniValue(ini(), "00AM", "PluginPath"), row.saved);
    EXPECT_EQ(iniValue(ini(), "00AM", "0000"), "1");
    EXPECT_EQ(iniValue(ini(), "00AM", "0001"), "Old" ZEMU_PLUGIN_SUFFIX);
    EXPECT_TRUE(test::fixtureLog(typed).empty()) << "the typed folder was scanned";
  }
}

// The help is the user guide beside the module; without it the user is told which file to copy
// into which folder, instead of a help program that finds nothing.
TEST_F(Frame, HelpWithoutTheGuideSaysWhatToCopyWhere) {
  start(section("00AM", {"0000=0"}));
  std::string shown;
  open([&](HWND dialog) {
    dlg::Click click = dlg::clickForPopup(dialog, IDC_MASK_HELP);
    ASSERT_NE(click.popup, nullptr) << "no message";
    shown = dlg::messageText(click.popup);
    dlg::answer(click, IDOK);
  });
  EXPECT_NE(shown.find("USERGUIDE.html"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Copy"), std::string::npos) << shown;
}

// The folder browser: the chosen folder gets its backslash, is shown, scanned and listed, and
// nothing is saved before the close.
TEST_F(Frame, ChosenFolderIsShownAndScanned) {
  const std::string old = folder("old");
  const std::string chosen = folder("chosen");
  test::installFixture(old, "Old" ZEMU_PLUGIN_SUFFIX);
  test::installFixture(chosen, "Chosen" ZEMU_PLUGIN_SUFFIX);
  start(section("00AM", {"PluginPath=" + old, "0000=1", "0001=Old" ZEMU_PLUGIN_SUFFIX}));
  std::string shown, savedBeforeClose, title;
  std::vector<std::string> listed;
  open([&](HWND dialog) {
    dlg::Click click = dlg::clickForPopup(dialog, IDC_FOLDER_BUTTON);
    ASSERT_NE(click.popup, nullptr) << "no folder browser";
    std::string path = chosen.substr(0, chosen.size() - 1);
    // The browser fills its tree while it opens; the selection is asked for until it shows.
    bool selected = false;
    for (DWORD waited = 0; !selected && waited < dlg::kWaitMs; waited += 100) {
      SendMessageA(click.popup, BFFM_SETSELECTIONA, TRUE, reinterpret_cast<LPARAM>(path.c_str()));
      selected = browserSelection(click.popup) == "chosen";
      if (!selected) Sleep(100);
    }
    EXPECT_TRUE(selected) << "the browser shows " << browserSelection(click.popup);
    dlg::answer(click, IDOK);
    shown = dlg::text(dialog, IDC_FOLDER);
    listed = dlg::listItems(dialog);
    savedBeforeClose = iniValue(ini(), "00AM", "PluginPath");
  });
  EXPECT_EQ(shown, chosen);
  EXPECT_EQ(listed, std::vector<std::string>{"Chosen" ZEMU_PLUGIN_SUFFIX});
  EXPECT_EQ(savedBeforeClose, old);
  EXPECT_EQ(iniValue(ini(), "00AM", "PluginPath"), chosen);
  EXPECT_EQ(iniValue(ini(), "00AM", "0001"), "Chosen" ZEMU_PLUGIN_SUFFIX);
}

}  // namespace
