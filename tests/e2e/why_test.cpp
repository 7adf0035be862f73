// zemuhost says why: a file no member takes is reported with the reason read from the proxy's
// own settings, and setup refuses a folder without a member, naming every file it skipped and
// why, and leaves the settings as they were; setup refuses a plug-in that is not the proxy.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "route.h"
#include "support/member_host.h"

namespace {

class SaysWhy : public e2e::Routed {
 protected:
  std::string ini() const { return viewer + zemu::kSettingsLocation.defaultFile; }
  void set(const char *section, const char *key, const char *value) {
    WritePrivateProfileStringA(section, key, value, ini().c_str());
  }
};

// The width a member of this build must not have, as zemuhost names it.
#ifdef _WIN64
#define ZEMU_OTHER_WIDTH "32-bit"
#else
#define ZEMU_OTHER_WIDTH "64-bit"
#endif

// The headers of a DLL of the other width (64-bit for this 32-bit build, 32-bit for the 64-bit one)
// and nothing else: enough for the header check.
std::string otherWidthDllHeaders() {
  std::string bytes(1024, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  bytes[0x3C] = 0x40;  // e_lfanew
  memcpy(&bytes[0x40], "PE\0\0", 4);
  IMAGE_FILE_HEADER file = {};
#ifdef _WIN64
  file.Machine = IMAGE_FILE_MACHINE_I386;
  file.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER32);
  WORD magic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
#else
  file.Machine = IMAGE_FILE_MACHINE_AMD64;
  file.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER64);
  WORD magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
#endif
  file.Characteristics = IMAGE_FILE_DLL | IMAGE_FILE_EXECUTABLE_IMAGE;
  memcpy(&bytes[0x44], &file, sizeof file);
  memcpy(&bytes[0x44 + sizeof file], &magic, sizeof magic);
  return bytes;
}

TEST_F(SaysWhy, NoPluginAcceptsThisFileGivesTheReason) {
  std::string notes = dir / "notes.txt";
  test::writeFile(notes, "plain text\r\n");
  std::string fakeZip = dir / "fake.zip";
  test::writeFile(fakeZip, "not a zip at all, only text\r\n");
  std::string realZip = mt::archivePath("store.zip");
  // row, what is changed first, arguments, texts the output must hold
  const struct {
    const char *row;
    std::function<void()> prepare;
    std::string arguments;
    std::vector<std::string> texts;
  } cases[] = {
      {"no members in the table",
       [&] { set("00AM", "0000", "0"); },
       "which \"" + realZip + "\"",
       {"no plug-in accepts this file", "has no members", "holds 2 archive plug-in(s)",
        "zemuhost setup"}},
      {"no member's masks match",
       [] {},
       "which \"" + notes + "\"",
       {"no member's masks match \"notes.txt\"", "MaskEnable=2",
        "ZIP00AM" ZEMU_PLUGIN_SUFFIX ": masks \"*.zip;\""}},
      {"every member asked declined",
       [] {},
       "which \"" + fakeZip + "\"",
       {"every member asked declined it",
        "ZIP00AM" ZEMU_PLUGIN_SUFFIX " (masks \"*.zip;\"): declined it"}},
      {"every member asked declined, policy firstly",
       [&] { set("00AM", "MaskEnable", "1"); },
       "which \"" + notes + "\"",
       {"every member asked declined it (MaskEnable=1", "TAR00AM" ZEMU_PLUGIN_SUFFIX " (masks",
        "ZIP00AM" ZEMU_PLUGIN_SUFFIX " (masks"}},
      {"the matching member is disabled",
       [&] { set("ZIP00AM" ZEMU_PLUGIN_SUFFIX, "Active", "0"); },
       "list \"" + realZip + "\"",
       {"the member whose masks match, ZIP00AM" ZEMU_PLUGIN_SUFFIX ", is disabled", "Active=1"}},
      {"every member is disabled",
       [&] {
         set("ZIP00AM" ZEMU_PLUGIN_SUFFIX, "Active", "0");
         set("TAR00AM" ZEMU_PLUGIN_SUFFIX, "Active", "0");
       },
       "which \"" + realZip + "\"",
       {"every member of ZEMU00AM" ZEMU_PLUGIN_SUFFIX " is disabled"}},
      {"the member asked cannot be loaded",
       [&] {
         MoveFileA((members + "ZIP00AM" ZEMU_PLUGIN_SUFFIX).c_str(),
                   (members + "ZIP00AM.OLD").c_str());
       },
       "which \"" + realZip + "\"",
       {"every member asked declined it", "ZIP00AM" ZEMU_PLUGIN_SUFFIX ": cannot be loaded",
        "is not there"}},
      {"a plug-in that is not the proxy",
       [] {},
       "--plugin \"" + members + "TAR00AM" ZEMU_PLUGIN_SUFFIX "\" which \"" + realZip + "\"",
       {"no plug-in accepts this file: TAR00AM" ZEMU_PLUGIN_SUFFIX " declined it"}},
  };
  std::string settings = test::readFile(ini());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.row);
    test::writeFile(ini(), settings);
    MoveFileA((members + "ZIP00AM.OLD").c_str(), (members + "ZIP00AM" ZEMU_PLUGIN_SUFFIX).c_str());
    c.prepare();
    auto r = host(c.arguments);
    EXPECT_EQ(r.exitCode, 4u) << r.output;
    for (const std::string &text : c.texts) EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;
  }
}

TEST_F(SaysWhy, SetupRefusesAFolderWithoutAMemberAndNamesEverySkippedFile) {
  std::string empty = dir / "empty\\";
  std::string junk = dir / "junk\\";
  std::string mixed = dir / "mixed\\";
  for (const std::string &folder : {empty, junk, mixed}) CreateDirectoryA(folder.c_str(), nullptr);
  test::writeFile(junk + "text" ZEMU_TEST_SUFFIX, "a text file named as a plug-in\r\n");
  test::copyFileTo(viewer + "zemuhost.exe", junk + "program" ZEMU_TEST_SUFFIX);
  test::writeFile(junk + "wide" ZEMU_TEST_SUFFIX, otherWidthDllHeaders());
  test::installFixture(junk, "image" ZEMU_TEST_SUFFIX, "Type=00IN\r\nLog=-\r\n");
  test::copyFileTo(members + "TAR00AM" ZEMU_PLUGIN_SUFFIX, mixed + "TAR00AM" ZEMU_PLUGIN_SUFFIX);
  test::writeFile(mixed + "text" ZEMU_TEST_SUFFIX, "a text file named as a plug-in\r\n");
  // row, folder, exit code, texts the output must hold
  const struct {
    const char *row;
    std::string folder;
    DWORD code;
    std::vector<std::string> texts;
  } cases[] = {
      {"an empty folder",
       empty,
       4,
       {"no archive plug-in there", "left as they were", "holds no *" ZEMU_PLUGIN_SUFFIX " file"}},
      {"a folder of files that are no members",
       junk,
       4,
       {"no archive plug-in there", "text" ZEMU_TEST_SUFFIX ": skipped, not a DLL",
        "program" ZEMU_TEST_SUFFIX ": skipped, a program, not a DLL",
        "wide" ZEMU_TEST_SUFFIX ": skipped, a " ZEMU_OTHER_WIDTH " plug-in",
        "image" ZEMU_TEST_SUFFIX ": skipped, an image plug-in (00IN), not an archive plug-in"}},
      {"a folder with one member",
       mixed,
       0,
       {"routes to 1 member(s)", "text" ZEMU_TEST_SUFFIX ": skipped, not a DLL"}},
  };
  std::string settings = test::readFile(ini());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.row);
    test::writeFile(ini(), settings);
    auto r = host("setup " + test::quoted(c.folder));
    EXPECT_EQ(r.exitCode, c.code) << r.output;
    for (const std::string &text : c.texts) EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;
    if (c.code != 0) {
      EXPECT_EQ(test::readFile(ini()), settings) << "a refused folder changed the settings";
      // The proxy still routes to the members it had.
      auto which = host("which \"" + mt::archivePath("store.zip") + "\"");
      EXPECT_EQ(which.exitCode, 0u) << which.output;
    } else {
      EXPECT_EQ(test::iniValue(ini(), "00AM", "PluginPath"), c.folder);
    }
  }
}

// A build of the proxy among the members is passed over by the scan, and setup says so with the
// reason: a copy under another name, and the 32-bit ZEMU00AM.SPI when both builds share the
// 64-bit proxy's folder.
TEST_F(SaysWhy, SetupNamesEveryBuildOfTheProxyInTheFolderWithTheReason) {
  // row, the build, the folder it goes to, its name there
  struct Row {
    const char *row;
    std::string build, folder, name;
  };
  std::vector<Row> rows = {
      {"a copy under another name", test::buildPath(zemu::kModuleFileName), dir / "copy\\",
       "ZEMU2" ZEMU_PLUGIN_SUFFIX},
  };
#ifdef ZEMU_TREE32_DIR
  rows.push_back({"both builds in one folder", test::tree32Path("ZEMU00AM.SPI"), viewer,
                  "ZEMU00AM.SPI"});
#endif
  for (const Row &row : rows) {
    SCOPED_TRACE(row.row);
    CreateDirectoryA(row.folder.c_str(), nullptr);
    test::copyFileTo(row.build, row.folder + row.name);
    test::copyFileTo(members + "TAR00AM" ZEMU_PLUGIN_SUFFIX, row.folder + "TAR00AM" ZEMU_PLUGIN_SUFFIX);
    auto r = host("setup " + test::quoted(row.folder));
    EXPECT_EQ(r.exitCode, 0u) << r.output;
    EXPECT_NE(r.output.find("routes to 1 member(s)"), std::string::npos) << r.output;
    const std::string reason = row.name + ": skipped, a build of the proxy itself, never taken as a member";
    EXPECT_NE(r.output.find(reason), std::string::npos) << reason << "\n" << r.output;
  }
}

TEST_F(SaysWhy, SetupRefusesAPluginThatIsNotTheProxy) {
  std::string settings = test::readFile(ini());
  auto r = host("--plugin \"" + members + "TAR00AM" ZEMU_PLUGIN_SUFFIX "\" setup " +
                test::quoted(members));
  EXPECT_EQ(r.exitCode, 3u) << r.output;
  EXPECT_NE(r.output.find("not the proxy"), std::string::npos) << r.output;
  EXPECT_FALSE(test::fileExists(members + zemu::kSettingsLocation.defaultFile));
  EXPECT_EQ(test::readFile(ini()), settings);
}

TEST_F(SaysWhy, HelpSaysWhereTheLimitsAre) {
  auto r = host("--help");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_NE(r.output.find("\"Limits\" in USERGUIDE.html"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("--overwrite"), std::string::npos) << r.output;
}

}  // namespace
