// zemuhost names what keeps members from running: zemuhelper32.exe missing beside the proxy for
// members that run in it (every member with Isolate=1 in the 32-bit proxy, the 32-bit members of
// the 64-bit one), with the full path it must have, and a member folder that is gone. Members the
// scan finds while the helper is missing are listed as needing it, and run once it is there,
// without a setup; a folder put back brings its members back the same way.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.h"
#include "route.h"
#include "support/member_host.h"

namespace {

class HelperNeed : public e2e::Routed {
 protected:
  void SetUp() override {
    e2e::Routed::SetUp();
    helped = dir / "helped\\";
    CreateDirectoryA(helped.c_str(), nullptr);
    // Members that run in the helper: the 32-bit ones, under Isolate=1 in the 32-bit proxy.
    for (const char *stem : {"ZIP00AM", "TAR00AM"})
      test::copyFileTo(memberFile(stem), helped + stem + ".SPI");
    // A plug-in that has the archive calls but reports another type: only the helper can tell.
#ifdef ZEMU_TREE32_DIR
    test::copyFileTo(test::tree32Path("fixtures/fixture.spi"), helped + "IMAGE.SPI");
#else
    test::copyFileTo(test::buildPath("fixtures/fixture.spi"), helped + "IMAGE.SPI");
#endif
    test::writeFile(helped + "IMAGE.ini", "[fixture]\r\nType=00IN\r\nAccept=*\r\nFilter0=*.zip\r\n");
  }
  std::string ini() const { return viewer + zemu::kSettingsLocation.defaultFile; }
  std::string helper() const { return viewer + "zemuhelper32.exe"; }
  void putHelper() { test::copyFileTo(test::buildPath("zemuhelper32.exe"), helper()); }
  // The helper a zemuhost run started ends soon after it; till then its file cannot be deleted.
  void removeHelper() {
    for (int i = 0; i < 200 && test::fileExists(helper()); ++i) {
      if (!DeleteFileA(helper().c_str())) Sleep(50);
    }
    ASSERT_FALSE(test::fileExists(helper())) << "the helper stays: " << helper();
  }
  // Fresh settings that run the members of this width in the helper.
  void freshSettings() {
    test::writeFile(ini(), sizeof(void *) == 8 ? "[00AM]\r\n" : "[00AM]\r\nIsolate=1\r\n");
  }
  static std::string memberFile(const char *stem) {
#ifdef ZEMU_TREE32_DIR
    return test::tree32Path(std::string(stem) + ".SPI");
#else
    return test::buildPath(test::plugin(stem));
#endif
  }
  // The words of a member that needs the missing helper, up to the full path it must have.
  std::string needsHelper() const {
    return std::string("needs zemuhelper32.exe (") +
           (sizeof(void *) == 8 ? "32-bit members run in it" : "Isolate=1 runs the members in it") +
           "), which is missing: put it at " + helper();
  }
  std::string helped;
};

void expectAll(const test::ChildResult &r, const std::vector<std::string> &texts) {
  for (const std::string &text : texts)
    EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;
}

// Members set up while the helper was there, then the helper taken away and put back.
TEST_F(HelperNeed, AMemberInTheHelperSaysTheHelperIsMissingAndWhereItGoes) {
  const std::string zip = mt::archivePath("store.zip");
  freshSettings();
  putHelper();
  auto setup = host("setup " + test::quoted(helped));
  ASSERT_EQ(setup.exitCode, 0u) << setup.output;
  expectAll(setup, {"routes to 2 member(s)", "ZIP00AM.SPI", "*.zip;"});

  removeHelper();
  auto missing = host("which \"" + zip + "\"");
  EXPECT_EQ(missing.exitCode, 4u) << missing.output;
  expectAll(missing, {"every member asked declined it",
                      "ZIP00AM.SPI (masks \"*.zip;\"): cannot run: " + needsHelper()});
  EXPECT_EQ(missing.output.find("a 32-bit plug-in"), std::string::npos) << missing.output;
  EXPECT_EQ(missing.output.find("): declined it"), std::string::npos) << missing.output;

  putHelper();
  auto back = host("which \"" + zip + "\"");
  EXPECT_EQ(back.exitCode, 0u) << back.output;
  expectAll(back, {"ZIP00AM.SPI"});
}

// The scan lists the members it cannot run without the helper; once it is there the next call
// reads their type and filters and routes to them, and the settings keep what it read.
TEST_F(HelperNeed, SetupWithoutTheHelperListsItsMembersAndTheyRunOnceItIsThere) {
  const std::string zip = mt::archivePath("store.zip");
  freshSettings();
  removeHelper();
  auto setup = host("setup " + test::quoted(helped));
  EXPECT_EQ(setup.exitCode, 0u) << setup.output;
  expectAll(setup, {"routes to 3 member(s)", "ZIP00AM.SPI      on   " + needsHelper(),
                    "TAR00AM.SPI      on   " + needsHelper(), "IMAGE.SPI        on   " + needsHelper()});
  EXPECT_EQ(test::iniValue(ini(), "ZIP00AM.SPI", "Unread"), "1");
  EXPECT_EQ(test::iniValue(ini(), "ZIP00AM.SPI", "Active"), "<absent>");

  auto waiting = host("which \"" + zip + "\"");
  EXPECT_EQ(waiting.exitCode, 4u) << waiting.output;
  expectAll(waiting, {"ZIP00AM.SPI: not asked: " + needsHelper()});

  putHelper();
  auto picked = host("which \"" + zip + "\"");
  EXPECT_EQ(picked.exitCode, 0u) << picked.output;
  expectAll(picked, {"ZIP00AM.SPI"});
  // What the call read is saved: the members are members as a setup with the helper makes them.
  EXPECT_EQ(test::iniValue(ini(), "ZIP00AM.SPI", "Unread"), "<absent>");
  EXPECT_EQ(test::iniValue(ini(), "ZIP00AM.SPI", "Active"), "1");
  EXPECT_EQ(test::iniValue(ini(), "ZIP00AM.SPI", "MaskName"), "*.zip;");
  // Read there, the image plug-in is no member: it stays passed over, and the settings say so.
  EXPECT_EQ(test::iniValue(ini(), "IMAGE.SPI", "Unread"), "2");
  EXPECT_EQ(test::iniValue(ini(), "IMAGE.SPI", "Active"), "<absent>");
  auto listed = host("list \"" + mt::archivePath("small.tar") + "\"");
  EXPECT_EQ(listed.exitCode, 0u) << listed.output;
  expectAll(listed, {"through TAR00AM.SPI"});
}

// The member folder renamed after setup: zemuhost says so instead of naming every member as not
// there, and the members run again as soon as it is back, without a setup.
TEST_F(HelperNeed, AMemberFolderThatIsGoneIsNamedAndItsMembersReturnWithIt) {
  const std::string zip = mt::archivePath("store.zip");
  std::string gone = members.substr(0, members.size() - 1) + ".gone";
  ASSERT_TRUE(MoveFileA(members.c_str(), gone.c_str()));
  for (const std::string command : {"which", "list"}) {
    SCOPED_TRACE(command);
    auto r = host(command + " \"" + zip + "\"");
    EXPECT_EQ(r.exitCode, 4u) << r.output;
    expectAll(r, {"no plug-in accepts this file: the member folder " + members +
                      " is not there (renamed, moved or deleted)",
                  "the 2 member(s) listed in " + ini() + " run again as soon as the folder is back"});
  }
  ASSERT_TRUE(MoveFileA(gone.c_str(), members.c_str()));
  auto back = host("which \"" + zip + "\"");
  EXPECT_EQ(back.exitCode, 0u) << back.output;
  expectAll(back, {"ZIP00AM" ZEMU_PLUGIN_SUFFIX});
}

}  // namespace
