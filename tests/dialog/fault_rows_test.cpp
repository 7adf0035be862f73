// The calls the configuration dialog makes into members, against every kind of fault, with the
// member held and not: GetPluginInfo for the reference masks and in the folder scan, and
// ConfigurationDlg for its about box and its settings. Each member faults once (FaultTimes=1)
// where the row says, except the scan's, which faults every time; the dialog stays usable and the
// next call works. The host's calls are in the proxy tests' fault matrix.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dialog/resource_ids.h"
#include "driver/dialog_driver.h"
#include "support/host.h"

namespace {

using dlg::section;

// A member's file name for this build's width: the scan looks for "*.SPI" or, 64-bit, "*.SPH".
std::string member(const char *stem) {
  return std::string(stem) + (sizeof(void *) == 8 ? ".SPH" : ".SPI");
}

class DialogFaults : public dlg::DialogTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(DialogFaults, EveryMemberCallOfTheDialog) {
  const std::string kind = GetParam();
  for (int hold = 0; hold <= 1; ++hold) {
    SCOPED_TRACE(kind + ", HoldEnable " + std::to_string(hold));
    proxy.unload();
    const std::string m = folder("members" + std::to_string(hold));
    const std::string faults = "FaultKind=" + kind + "\r\n";
    test::installFixture(m, member("C"), "Filter0=*.c\r\n");
    test::installFixture(m, member("R"),
                         "Filter0=*.r\r\nFault=GetPluginInfo\r\nFaultTimes=1\r\n" + faults);
    test::installFixture(m, member("I"),
                         "Info=About I\r\nFault=ConfigurationDlg\r\nFaultTimes=1\r\n" + faults);
    test::installFixture(m, member("K"), "Fault=ConfigurationDlg\r\nFaultTimes=1\r\n" + faults);
    test::installFixture(m, member("S"), "Fault=GetPluginInfo\r\n" + faults);
    start(section("00AM", {"PluginPath=" + m, "HoldEnable=" + std::to_string(hold), "0000=4",
                           "0001=" + member("C"), "0002=" + member("R"), "0003=" + member("I"),
                           "0004=" + member("K")}));
    std::string referenceAfterFault, referenceNext, aboutBox;
    bool aboutAgainShowedBox = true, configPopup = true, enabledAfterConfig = false;
    std::vector<std::string> rescanned;
    open([&](HWND dialog) {
      // Reference masks: the member's GetPluginInfo faults while the page shows it.
      dlg::select(dialog, 1);
      referenceAfterFault = dlg::details(dialog).reference;
      dlg::select(dialog, 0);
      dlg::select(dialog, 1);
      referenceNext = dlg::details(dialog).reference;
      // ConfigurationDlg 0: a fault shows the description, as a member without an about box.
      dlg::select(dialog, 2);
      dlg::Click about = dlg::clickForPopup(dialog, IDC_INFO);
      if (about.popup) {
        aboutBox = dlg::messageText(about.popup);
        dlg::answer(about, IDOK);
      }
      about.finish();
      dlg::Click again = dlg::clickForPopup(dialog, IDC_INFO);
      aboutAgainShowedBox = again.popup != nullptr;
      if (again.popup) dlg::answer(again, IDOK);
      again.finish();
      // ConfigurationDlg 1.
      dlg::select(dialog, 3);
      dlg::Click config = dlg::clickForPopup(dialog, IDC_CONFIG);
      configPopup = config.popup != nullptr;
      if (config.popup) dlg::answer(config, IDOK);
      config.finish();
      enabledAfterConfig = IsWindowEnabled(dialog) != FALSE;
      dlg::click(dialog, IDC_CONFIG);
      // The scan: S faults in every GetPluginInfo and is no member.
      dlg::reload(dialog, IDOK);
      rescanned = dlg::listItems(dialog);
    });
    auto log = test::fixtureLog(m);
    auto count = [&](const std::string &text) { return test::logWith(log, text).size(); };
    EXPECT_EQ(referenceAfterFault, "") << "a fault ends the list where it stood";
    EXPECT_EQ(referenceNext, "*.r;");
    EXPECT_EQ(count(member("R") + " GetPluginInfo fault " + kind), 1u);
    EXPECT_EQ(aboutBox, "About I");
    EXPECT_FALSE(aboutAgainShowedBox) << "the member's own about box the second time";
    EXPECT_EQ(count(member("I") + " ConfigurationDlg 0"), 2u);
    EXPECT_EQ(count(member("I") + " ConfigurationDlg fault " + kind), 1u);
    EXPECT_FALSE(configPopup);
    EXPECT_TRUE(enabledAfterConfig);
    EXPECT_EQ(count(member("K") + " ConfigurationDlg 1"), 2u)
        << "the settings again after the fault";
    EXPECT_EQ(count(member("K") + " ConfigurationDlg fault " + kind), 1u);
    std::sort(rescanned.begin(), rescanned.end());
    EXPECT_EQ(rescanned,
              (std::vector<std::string>{member("C"), member("I"), member("K"), member("R")}));
    EXPECT_GE(count(member("S") + " GetPluginInfo fault " + kind), 1u) << "the scan asked it";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DialogFaults,
                         ::testing::Values("read", "write", "div0", "raise", "noncontinuable",
                                           "stack", "ill"));

}  // namespace

namespace {

// A member disabled after a fault in system code: the page says so with the place of the fault,
// and the dialog does not call it again.
class DisabledMember : public dlg::DialogTest {};

TEST_F(DisabledMember, ThePageShowsWhereItFaulted) {
  const std::string m = folder("members");
  test::installFixture(m, member("B"), "Accept=*\r\nFault=IsSupported\r\nFaultKind=system\r\n");
  test::installFixture(m, member("C"), "Accept=*\r\n");
  start(section("00AM", {"PluginPath=" + m, "MaskEnable=0", "0000=2", "0001=" + member("B"),
                         "0002=" + member("C")}));
  char head[2048] = "SIGB";
  EXPECT_EQ(proxy.isSupported("C:\\x.arc", reinterpret_cast<zemu::SpiArg>(head)),
            1);
  test::clearFixtureLog(m);
  dlg::Details b = {}, c = {};
  open([&](HWND dialog) {
    b = dlg::details(dialog);
    dlg::click(dialog, IDC_CONFIG);
    dlg::select(dialog, 1);
    c = dlg::details(dialog);
  });
  EXPECT_NE(b.version.find("\r\ndisabled: faulted in system code at ntdll.dll+0x"),
            std::string::npos)
      << b.version;
  EXPECT_NE(b.version.find(" (c0000005)"), std::string::npos) << b.version;
  EXPECT_FALSE(b.config) << "its own dialog is not offered";
  EXPECT_EQ(b.reference, "");
  EXPECT_EQ(c.version.find("disabled"), std::string::npos) << c.version;
  EXPECT_EQ(test::logWith(test::fixtureLog(m), member("B") + " ").size(), 0u)
      << "the dialog called it";
}

// The disabled members are members of one folder: a RELOAD of that folder keeps them disabled; a
// new folder's member of the same name is another file, and is called.
TEST_F(DisabledMember, ANewFolderForgetsTheOldFoldersDisabledMembers) {
  const std::string m = folder("members");
  const std::string other = folder("other");
  test::installFixture(m, member("B"), "Accept=*\r\nFault=IsSupported\r\nFaultKind=system\r\n");
  test::installFixture(m, member("C"), "Accept=*\r\n");
  test::installFixture(other, member("B"), "Accept=*\r\n");
  start(section("00AM", {"PluginPath=" + m, "MaskEnable=0", "0000=2", "0001=" + member("B"),
                         "0002=" + member("C")}));
  char head[2048] = "SIGB";
  auto current = [&]() {
    char name[MAX_PATH] = {};
    proxy.get<test::GetCurrentPluginFn>("GetCurrentPlugin")(name, sizeof name);
    return std::string(name);
  };
  ASSERT_EQ(proxy.isSupported("C:\\x.arc", reinterpret_cast<zemu::SpiArg>(head)), 1);
  ASSERT_EQ(current(), member("C")) << "B faulted in system code";
  std::string sameFolder, newFolder;
  open([&](HWND dialog) {
    dlg::reload(dialog, IDOK);
    dlg::select(dialog, 0);
    sameFolder = dlg::details(dialog).version;
  });
  EXPECT_NE(sameFolder.find("disabled"), std::string::npos) << "RELOAD re-enabled it: " << sameFolder;
  EXPECT_EQ(proxy.isSupported("C:\\y.arc", reinterpret_cast<zemu::SpiArg>(head)), 1);
  EXPECT_EQ(current(), member("C"));
  open([&](HWND dialog) {
    dlg::setText(dialog, IDC_FOLDER, other.substr(0, other.size() - 1));
    dlg::reload(dialog, IDOK);
    dlg::select(dialog, 0);
    newFolder = dlg::details(dialog).version;
  });
  EXPECT_EQ(newFolder.find("disabled"), std::string::npos) << newFolder;
  EXPECT_EQ(proxy.isSupported("C:\\z.arc", reinterpret_cast<zemu::SpiArg>(head)), 1);
  EXPECT_EQ(current(), member("B")) << "the new folder's B is passed over as the old one's";
}

}  // namespace
