// What the dialog says of the member list beyond the members it lists, in the text at the bottom
// until a member is chosen: a damaged list in the settings, and every build of the proxy in the
// member folder, which the scan passes over.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialog/resource_ids.h"
#include "driver/dialog_driver.h"
#include "support/host.h"

namespace {

using dlg::section;

class Notice : public dlg::DialogTest {};

TEST_F(Notice, TheDialogTellsOfADamagedListAndOfEveryBuildOfTheProxy) {
  const std::string m = folder("members");
  const std::string a = test::plugin("A"), b = test::plugin("B");
  test::installFixture(m, a, "Filter0=*.a\r\n");
  test::installFixture(m, b, "Filter0=*.b\r\n");
  const std::string listed = section("00AM", {"PluginPath=" + m, "0000=2", "0001=" + a, "0002=" + b});
  // row, settings, a build of the proxy to copy into the member folder ("" none) and its name
  // there, texts the notice must hold (none: no notice, the first member's own text shows)
  struct Row {
    const char *row;
    std::string settings, build, name;
    std::vector<std::string> texts;
  };
  std::vector<Row> rows = {
      {"a list as saved", listed, "", "", {}},
      {"a damaged list",
       section("00AM", {"PluginPath=" + m, "0000=65535", "0001=" + a, "0002=" + b}),
       "",
       "",
       {"damaged (0000=65535, more than the 4096 members", "the 2 members it names are listed"}},
      {"a copy of the proxy under another name",
       listed,
       test::buildPath(zemu::kModuleFileName),
       test::plugin("ZEMU2"),
       {test::plugin("ZEMU2") + ": not a member, a build of the proxy itself"}},
  };
#ifdef ZEMU_TREE32_DIR
  // Both builds in one folder: the 32-bit one among the 64-bit proxy's members.
  rows.push_back({"the 32-bit build", listed, test::tree32Path("ZEMU00AM.SPI"), "ZEMU00AM.SPI",
                  {"ZEMU00AM.SPI: not a member, a build of the proxy itself"}});
#endif
  for (const Row &row : rows) {
    SCOPED_TRACE(row.row);
    if (!row.build.empty()) test::copyFileTo(row.build, m + row.name);
    start(row.settings);
    std::vector<std::string> names;
    std::string notice, afterChoice;
    open([&](HWND dialog) {
      names = dlg::listItems(dialog);
      notice = dlg::text(dialog, IDC_VERSION_TEXT);
      dlg::select(dialog, 0);
      afterChoice = dlg::text(dialog, IDC_VERSION_TEXT);
    });
    proxy.unload();
    if (!row.build.empty()) DeleteFileA((m + row.name).c_str());
    EXPECT_EQ(names, (std::vector<std::string>{a, b}));
    for (const std::string &text : row.texts)
      EXPECT_NE(notice.find(text), std::string::npos) << text << "\n" << notice;
    if (row.texts.empty()) {
      EXPECT_EQ(notice, afterChoice) << "no notice: the member's own text";
    }
    EXPECT_EQ(afterChoice.find("not a member"), std::string::npos) << afterChoice;
    EXPECT_EQ(afterChoice.find("damaged"), std::string::npos) << afterChoice;
  }
}

}  // namespace
