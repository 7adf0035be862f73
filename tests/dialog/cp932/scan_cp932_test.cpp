// The member folder under code page 932, where the trail byte of a double-byte character may be
// 0x5C, the byte of a backslash: a folder whose name ends in such a character still gets its own
// trailing backslash before the scan searches it, whether stored or typed into 1202.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialog/resource_ids.h"
#include "driver/dialog_driver.h"
#include "support/host.h"

namespace {

using dlg::section;

class ScanCp932 : public dlg::DialogTest {};

TEST_F(ScanCp932, FolderEndingInATrailByte5CGetsItsBackslash) {
  ASSERT_EQ(GetACP(), 932u) << "needs code page 932: LC_ALL=ja_JP.UTF-8";
  const char kHyou[] = "\x95\x5C";  // 表: lead byte 0x95, trail byte 0x5C
  const std::string m = folder(std::string("plug-ins") + kHyou);
  const std::string other = folder("other");
  test::installFixture(m, "A" ZEMU_PLUGIN_SUFFIX);
  test::installFixture(other, "Other" ZEMU_PLUGIN_SUFFIX);
  ASSERT_TRUE(test::fileExists(m + "A" ZEMU_PLUGIN_SUFFIX))
      << "the Unix locale ja_JP.UTF-8 is missing";
  const std::string noBackslash = m.substr(0, m.size() - 1);
  // stored pluginPath, text typed into 1202 before RELOAD (none: nothing typed)
  const struct {
    const char *name;
    std::string stored;
    const char *typed;
  } rows[] = {
      {"stored", noBackslash, nullptr},
      {"typed", other, noBackslash.c_str()},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    start(section("00AM", {"PluginPath=" + row.stored}));
    std::vector<std::string> listed;
    std::string shown;
    open([&](HWND dialog) {
      if (row.typed) dlg::setText(dialog, IDC_FOLDER, row.typed);
      dlg::reload(dialog, IDOK);
      listed = dlg::listItems(dialog);
      shown = dlg::text(dialog, IDC_FOLDER);
    });
    proxy.unload();
    EXPECT_EQ(listed, std::vector<std::string>{"A" ZEMU_PLUGIN_SUFFIX});
    EXPECT_EQ(shown, m);
    EXPECT_EQ(test::iniValue(ini(), "00AM", "PluginPath"), m);
  }
}

}  // namespace
