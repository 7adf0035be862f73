// The proxy seen end to end: its listings equal the members' own, damaged archives give a clear
// error and no short file, a cached listing needs no member, and no entry name writes outside the
// destination, whether the member or only the console host stands in its way; the host's messages
// say what happened and what to do, and its counts are of files.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "route.h"
#include "support/member_host.h"

namespace {

class Proxied : public e2e::Routed {
 protected:
  // The proxy of the viewer's folder loaded in this process, with its settings changed first.
  void load(const char *cache, const char *hold) {
    std::string ini = viewer + zemu::kSettingsLocation.defaultFile;
    WritePrivateProfileStringA("00AM", "CacheEnable", cache, ini.c_str());
    WritePrivateProfileStringA("00AM", "HoldEnable", hold, ini.c_str());
    module = LoadLibraryA((viewer + "ZEMU00AM" ZEMU_PLUGIN_SUFFIX).c_str());
    ASSERT_NE(module, nullptr);
    isSupported = get<test::IsSupportedFn>("IsSupported");
    getArchiveInfo = get<test::GetArchiveInfoFn>("GetArchiveInfo");
    getFileInfo = get<test::GetFileInfoFn>("GetFileInfo");
  }
  void TearDown() override {
    if (module) FreeLibrary(module);
  }
  template <typename F>
  F get(const char *name) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
  }
  int offer(const std::string &path) {
    std::string head = test::readFile(path).substr(0, 2048);
    head.resize(2048, '\0');
    return isSupported(path.c_str(), reinterpret_cast<zemu::SpiArg>(&head[0]));
  }
  // The records of a listing up to its end record; the block is freed.
  std::vector<mt::Record> records(HLOCAL h) {
    std::vector<mt::Record> out;
    auto p = static_cast<const mt::Record *>(LocalLock(h));
    for (size_t i = 0; i < LocalSize(h) / sizeof(mt::Record) && p[i].method[0]; ++i)
      out.push_back(p[i]);
    LocalUnlock(h);
    LocalFree(h);
    return out;
  }
  HMODULE module = nullptr;
  test::IsSupportedFn isSupported = nullptr;
  test::GetArchiveInfoFn getArchiveInfo = nullptr;
  test::GetFileInfoFn getFileInfo = nullptr;
};

TEST_F(Proxied, ListingsEqualTheMembersOwnRecordForRecord) {
  load("0", "1");
  for (const std::string &archive : mt::intactArchives()) {
    SCOPED_TRACE(archive);
    std::string path = mt::archivePath(archive);
    ASSERT_EQ(offer(path), 1);
    HLOCAL h = nullptr;
    ASSERT_EQ(getArchiveInfo(path.c_str(), 0, 0, &h), 0);
    std::vector<mt::Record> through = records(h);
    mt::Listing own = mt::listFile(mt::memberFor(archive), path);
    ASSERT_EQ(own.rc, 0);
    ASSERT_EQ(through.size(), own.records.size());
    for (size_t i = 0; i < through.size(); ++i)
      EXPECT_EQ(memcmp(&through[i], &own.records[i], sizeof(mt::Record)), 0) << "record " << i;
  }
}

TEST_F(Proxied, ASecondListingIsServedWithoutTheMember) {
  load("1", "0");  // cache on, no member held: a listing without the cache must load the member
  std::string path = mt::archivePath("ustar.tar");
  ASSERT_EQ(offer(path), 1);
  HLOCAL h = nullptr;
  ASSERT_EQ(getArchiveInfo(path.c_str(), 0, 0, &h), 0);
  std::vector<mt::Record> first = records(h);
  ASSERT_TRUE(
      MoveFileA((members + "TAR00AM" ZEMU_PLUGIN_SUFFIX).c_str(), (members + "gone.bak").c_str()));
  h = nullptr;
  ASSERT_EQ(getArchiveInfo(path.c_str(), 0, 0, &h), 0) << "answered by the cache";
  std::vector<mt::Record> second = records(h);
  ASSERT_EQ(second.size(), first.size());
  EXPECT_EQ(memcmp(second.data(), first.data(), first.size() * sizeof(mt::Record)), 0);
  mt::Record one;
  EXPECT_EQ(getFileInfo(path.c_str(), 0, "docs\\guide.txt", 0, &one), 0);
  EXPECT_STREQ(one.filename, "guide.txt");
}

TEST_F(Proxied, DamagedArchivesGiveAClearErrorAndNoShortFile) {
  const char *damaged[] = {"ustar-cut.tar", "ustar-badsum.tar", "deflate-cut.zip",
                           "deflate-badcrc.zip", "store-badcrc.zip"};
  for (const char *archive : damaged) {
    SCOPED_TRACE(archive);
    std::string out = dir / (std::string("out-") + archive + "\\");
    auto r = host("extract \"" + mt::archivePath(archive) + "\" " + test::quoted(out));
    EXPECT_NE(r.exitCode, 0u) << r.output;
    EXPECT_NE(r.output.find("zemuhost: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(archive), std::string::npos) << "the message names the archive\n"
                                                         << r.output;
    // Whatever was written before the damage is whole.
    for (const mt::Row &row : mt::shownRows(mt::manifest(archive))) {
      std::string file = out + row.path + row.name;
      if (row.name.empty() || !test::fileExists(file)) continue;
      SCOPED_TRACE(mt::describe(row));
      EXPECT_EQ(test::readFile(file), mt::sourceBytes(row.source)) << "a short or wrong file";
    }
  }
}

TEST_F(Proxied, NoEntryWritesOutsideTheDestination) {
  for (const char *archive : {"evil.tar", "evil.zip"}) {
    SCOPED_TRACE(archive);
    std::string out = dir / "out\\";
    host("extract \"" + mt::archivePath(archive) + "\" " + test::quoted(out));
  }
  // Only the set-up and the destination are in the test's folder.
  for (const std::string &entry : mt::contents(dir.path)) {
    bool expected = entry.rfind("out\\", 0) == 0 || entry.rfind("viewer\\", 0) == 0 ||
                    entry.rfind("members\\", 0) == 0 ||
                    entry == zemu::kSettingsLocation.defaultFile;
    EXPECT_TRUE(expected) << entry;
  }
  EXPECT_EQ(test::readFile(dir / "out\\safe.txt"), mt::sourceBytes("evil.txt"));
}

TEST_F(Proxied, TheHostRefusesNamesThatLeaveTheDestination) {
  // A member that lists escaping names itself: only the console host stands in the way.
  std::string plugin = dir / "viewer\\LIAR" ZEMU_PLUGIN_SUFFIX;
  test::copyFileTo(test::testMember("fixture"), plugin);
  test::writeFile(dir / "viewer\\LIAR.ini",
                  "[fixture]\r\nAccept=*\r\nLog=-\r\nEntries=|ok.txt|3;..\\|up.txt|5;"
                  "sub\\..\\..\\|up2.txt|5;C:\\|abs.txt|4;|CON.txt|4;nul \\|in.txt|4;"
                  "|Lpt0|4\r\n");
  std::string archive = test::signatureFile(dir / "liar.arc", "LIAR");
  for (int order = 0; order < 2; ++order) {
    auto r = test::runProgram(viewer + "zemuhost.exe", "--plugin \"" + plugin + "\" extract \"" +
                                                           archive + "\" \"" + (dir / "out") + "\"");
    EXPECT_NE(r.exitCode, 0u) << r.output;
    EXPECT_NE(r.output.find("would leave the destination"), std::string::npos) << r.output;
    // A device's name opens the device wherever the folder is: CON.txt would write to the console.
    for (const char *device : {"CON.txt", "nul \\in.txt", "Lpt0"})
      EXPECT_NE(r.output.find(std::string("entry ") + device + " would leave the destination"),
                std::string::npos)
          << device << "\n"
          << r.output;
  }
  EXPECT_FALSE(test::fileExists(dir / "up.txt"));
  EXPECT_FALSE(test::fileExists(dir.path.substr(0, dir.path.size() - 1) + "\\..\\up.txt"));
  EXPECT_EQ(test::readFile(dir / "out\\ok.txt"), "ok.");
}

TEST_F(Proxied, FailuresNameTheirCause) {
  // arguments, text the one-line message must hold, exit code
  const struct {
    std::string arguments, text;
    DWORD code;
  } cases[] = {
      {"list \"" + (dir / "missing.tar") + "\"", "file not found", 6},
      {"list \"" + (viewer + zemu::kSettingsLocation.defaultFile) + "\"",
       "no plug-in accepts this file", 4},
      {"extract \"" + mt::archivePath("ustar-badsum.tar") + "\"",
       "name an archive and a destination", 2},
      {"frobnicate", "unknown command", 2},
      {"--plugin \"" + (dir / "none.spi") + "\" list x.tar", "plug-in not found", 3},
      {"setup \"" + (dir / "nowhere") + "\"", "folder not found", 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.arguments);
    auto r = host(c.arguments);
    EXPECT_EQ(r.exitCode, c.code) << r.output;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
  }
  auto help = host("--help");
  EXPECT_EQ(help.exitCode, 0u);
  EXPECT_NE(help.output.find("setup DIR"), std::string::npos);
}

TEST_F(Proxied, MessagesSayWhatHappenedAndWhatToDo) {
  // A member whose every archive reads as broken: the failure that opening an archive meets.
  std::string broken = dir / "viewer\\BROKEN" ZEMU_PLUGIN_SUFFIX;
  test::copyFileTo(test::testMember("fixture"), broken);
  test::writeFile(dir / "viewer\\BROKEN.ini",
                  "[fixture]\r\nAccept=*\r\nLog=-\r\nEntries=|ok.txt|3\r\nListingResult=3\r\n");
  std::string archive = test::signatureFile(dir / "broken.arc", "BROKEN");
  // A destination whose full path is longer than a Windows path holds.
  std::string deep = dir / (std::string(120, 'd') + "\\" + std::string(150, 'e'));
  std::string store = "\"" + mt::archivePath("store-badcrc.zip") + "\"";
  // row, arguments, exit code, texts the output holds, text it must not hold
  const struct {
    const char *row;
    std::string arguments;
    DWORD code;
    std::vector<std::string> texts;
    const char *absent;
  } cases[] = {
      {"an archive that cannot be opened", "--plugin \"" + broken + "\" list \"" + archive + "\"", 5,
       {"cannot be opened: BROKEN" ZEMU_PLUGIN_SUFFIX " reports broken data (3)",
        "damaged or incomplete", "get a fresh copy"},
       nullptr},
      {"a damaged entry, counted apart from the folders", "extract " + store + " " +
           test::quoted(dir / "o1\\"), 5,
       {"extracting readme.txt failed: broken data (3); nothing was written for it",
        "get a fresh copy", "5 files extracted to", ", 1 failed;", "named above with its cause"},
       "entries extracted"},
      {"every file extracted, the folders not counted", "extract \"" +
           mt::archivePath("store.zip") + "\" " + test::quoted(dir / "o2\\"), 0,
       {"6 files extracted to"}, "entries extracted"},
      {"one file", "extract \"" + mt::archivePath("store.zip") + "\" " +
           test::quoted(dir / "o3\\") + " docs/guide.txt", 0,
       {"1 file extracted to"}, nullptr},
      {"named entries not in the archive", "extract " + store + " " + test::quoted(dir / "o4\\") +
           " empty.txt nope.txt docs/missing.txt", 5,
       {"2 named entries are not in the archive: \"nope.txt\", \"docs/missing.txt\"",
        "zemuhost list", "1 file extracted to"},
       "\"empty.txt\""},
      {"a destination too long", "extract " + store + " " + test::quoted(deep), 2,
       {"the destination folder's path is too long: " + std::to_string(deep.size()) +
            " characters in full",
        "name a shorter folder"},
       nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.row);
    auto r = host(c.arguments);
    EXPECT_EQ(r.exitCode, c.code) << r.output;
    for (const std::string &text : c.texts)
      EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;
    if (c.absent) {
      EXPECT_EQ(r.output.find(c.absent), std::string::npos) << r.output;
    }
  }
  EXPECT_FALSE(test::fileExists(deep)) << "a destination too long is refused before anything is made";
}

TEST_F(Proxied, OutputToAPipeHoldsNoProgressLine) {
  // The progress line is for a console; a pipe or a file gets only the entry's own line.
  std::string out = dir / "out\\";
  auto r = host("extract \"" + mt::archivePath("deflate.zip") + "\" " + test::quoted(out) + " big.bin");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_NE(r.output.find("  big.bin\r\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find('%'), std::string::npos) << r.output;
  EXPECT_EQ(test::readFile(out + "big.bin"), mt::sourceBytes("big.bin"));
  EXPECT_FALSE(test::fileExists(out + "readme.txt")) << "only the named entry";
}

}  // namespace
