// What the dialog says of members that cannot run: a member folder that is gone, and members that
// run in zemuhelper32.exe while it is missing beside the proxy, with the full path it must have;
// at the bottom until a member is chosen, and for the member chosen.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dialog/resource_ids.h"
#include "driver/dialog_driver.h"
#include "support/host.h"

namespace {

using dlg::section;

class CannotRun : public dlg::DialogTest {};

TEST_F(CannotRun, TheDialogTellsOfAGoneFolderAndOfAMissingHelper) {
  const std::string m = folder("members");
  const std::string gone = dir / "members.gone";
  const std::string helper = dir / "zemuhelper32.exe";
  // A member that runs in the helper: a 32-bit one in the 64-bit proxy, any with Isolate=1 in the
  // 32-bit proxy.
#ifdef ZEMU_TREE32_DIR
  const std::string helped = "T.SPI";
  test::copyFileTo(test::tree32Path("TAR00AM.SPI"), m + helped);
  const std::string isolate = "Isolate=0";
  const std::string why = "32-bit members run in it";
#else
  const std::string helped = test::plugin("T");
  test::installFixture(m, helped, "Filter0=*.t\r\n");
  const std::string isolate = "Isolate=1";
  const std::string why = "Isolate=1 runs the members in it";
#endif
  const std::string listed = "PluginPath=" + m;
  // row, settings, what is done before the dialog opens, texts the notice must hold, texts the
  // chosen first member's text must hold
  struct Row {
    const char *row;
    std::string settings;
    std::function<void()> before;
    std::vector<std::string> notice, chosen;
  };
  const std::string needs = "needs zemuhelper32.exe (" + why + "), which is missing: put it at " + helper;
  std::vector<Row> rows = {
      {"the member folder renamed",
       section("00AM", {listed, "0000=1", "0001=" + helped}),
       [&] { ASSERT_TRUE(MoveFileA(m.c_str(), gone.c_str())); },
       {"The member folder " + m + " is not there (renamed, moved or deleted): the 1 member(s) listed "
        "cannot run. Put the folder back"},
       {"not found: " + m + helped + " is not there"}},
      {"the helper missing",
       section("00AM", {listed, isolate, "0000=1", "0001=" + helped}),
       [] {},
       {"1 listed member(s) cannot run: each " + needs + "."},
       {needs}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.row);
    DeleteFileA(helper.c_str());
    start(row.settings);
    row.before();
    std::string notice, chosen;
    open([&](HWND dialog) {
      notice = dlg::text(dialog, IDC_VERSION_TEXT);
      dlg::select(dialog, 0);
      chosen = dlg::text(dialog, IDC_VERSION_TEXT);
    });
    proxy.unload();
    MoveFileA(gone.c_str(), m.c_str());
    for (const std::string &text : row.notice)
      EXPECT_NE(notice.find(text), std::string::npos) << text << "\n" << notice;
    for (const std::string &text : row.chosen)
      EXPECT_NE(chosen.find(text), std::string::npos) << text << "\n" << chosen;
  }
}

}  // namespace
