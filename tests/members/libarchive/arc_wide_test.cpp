// ARC00AM.SPI's wide calls against the same archives as its 8-bit ones, and against archives
// whose names neither code page 1252 nor 932 holds (unicode.7z and unicode.zip, which 7z wrote
// from a UTF-8 source tree), under the code page the program runs with.
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "base/records.h"
#include "support/member_host.h"

namespace {

const std::string kArcFile = std::string("ARC00AM") + zemu::kPluginSuffix;
constexpr int kNoSuchEntry = 8;

std::string archivePath(const std::string &name) {
  return test::buildPath("arc_archives\\") + name;
}

const mt::Member &arc() { return mt::member("ARC00AM.SPI"); }

const char *const kArchives[] = {
    "sample.tar", "sample.tar.xz", "sample.tar.zst", "sample.zip", "sample.7z",
    "test_read_format_lha_header2.lzh", "test_read_format_lha_filename_cp932.lzh",
    "test_read_format_rar.rar", "test_read_format_rar_unicode.rar",
    "test_read_format_rar5_multiple_files_solid.rar", "secret.7z", "unicode.7z", "unicode.zip",
    "named.cpio", "named.iso", "named.a", "odd.tar", "lzma.zip",
};

// The 8-bit listing has a record for every wide one, with the same numbers: under the same name
// where the code page holds it, else under another (a substitute).
TEST(ArcWide, TheEightBitListingIsTheWideOneUnderNamesTheCodePageHolds) {
  for (const char *archive : kArchives) {
    SCOPED_TRACE(archive);
    std::string path = archivePath(archive);
    mt::Listing narrow = mt::listFile(arc(), path);
    mt::WideListing wide = mt::listFileW(arc(), mt::fromAcp(path));
    ASSERT_EQ(narrow.rc, 0);
    ASSERT_EQ(wide.rc, 0);
    EXPECT_TRUE(narrow.terminated && wide.terminated);
    ASSERT_EQ(narrow.records.size(), wide.records.size());
    for (size_t i = 0; i < wide.records.size(); ++i) {
      const mt::Record &r = narrow.records[i];
      const mt::WideRecord &w = wide.records[i];
      SCOPED_TRACE(std::string(r.path) + r.filename);
      std::string p, n;
      bool fits = mt::toAcp(w.path, p) && mt::toAcp(w.filename, n);
      EXPECT_EQ(memcmp(r.method, w.method, sizeof r.method), 0);
      EXPECT_EQ(r.position, w.position);
      EXPECT_EQ(r.compsize, w.compsize);
      EXPECT_EQ(r.filesize, w.filesize);
      EXPECT_EQ(r.timestamp, w.timestamp);
      EXPECT_EQ(r.crc, w.crc);
      EXPECT_EQ(mt::fromAcp(r.path) == w.path && mt::fromAcp(r.filename) == w.filename, fits);
      EXPECT_EQ(r.filename[0] != 0, w.filename[0] != 0);
    }
    // Every wide file is found by its joined name, also without case.
    for (const mt::WideRecord &w : wide.records) {
      if (!w.filename[0]) continue;
      std::wstring joined = std::wstring(w.path) + w.filename;
      mt::WideRecord found{};
      ASSERT_EQ(arc().getFileInfoW(mt::fromAcp(path).c_str(), 0, joined.c_str(), 0, &found), 0)
          << mt::utf8(joined);
      EXPECT_EQ(memcmp(&found, &w, sizeof found), 0);
      CharUpperBuffW(&joined[0], static_cast<DWORD>(joined.size()));
      EXPECT_EQ(arc().getFileInfoW(mt::fromAcp(path).c_str(), 0, joined.c_str(), mt::kIgnoreCase,
                                   &found), 0);
      EXPECT_EQ(found.position, w.position);
    }
  }
}

// U+4E2D U+6587 U+00FC U+1F600: no 8-bit code page of Windows holds all four.
const std::wstring kWideName = L"\u4e2d\u6587\u00fc\U0001F600";

struct WideFile {
  std::wstring path, name;
  std::string bytes;
};

std::vector<WideFile> wideFiles() {
  return {
      {L"", kWideName + L".txt", "\xe4\xb8\xad\xe6\x96\x87 text at the top\n"},
      {kWideName + L"\\", kWideName + L".txt", "in a folder of the same name\n"},
  };
}

TEST(ArcWide, NamesNoCodePageHoldsAreListedAndExtractedExactly) {
  for (const char *archive : {"unicode.7z", "unicode.zip"}) {
    SCOPED_TRACE(archive);
    // The archive itself under such a name, in such a folder, extracted into another. The folder
    // is this process's own: the code page 932 program runs the same test at the same time.
    std::wstring folder = mt::fromAcp(test::buildPath("arc_archives\\")) + L"w-" +
                          std::to_wstring(GetCurrentProcessId()) + L"-" + kWideName +
                          mt::fromAcp(archive) + L"\\";
    mt::removeTreeW(folder);
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    std::wstring path = folder + kWideName + L"." + mt::fromAcp(archive).substr(8);
    ASSERT_TRUE(CopyFileW(mt::fromAcp(archivePath(archive)).c_str(), path.c_str(), FALSE));
    std::string head = test::readFile(archivePath(archive)).substr(0, zemu::kHeadSize);
    head.resize(zemu::kHeadSize, '\0');
    EXPECT_EQ(arc().isSupportedW(path.c_str(), reinterpret_cast<zemu::SpiArg>(head.data())), 1);

    mt::WideListing wide = mt::listFileW(arc(), path);
    ASSERT_EQ(wide.rc, 0);
    std::vector<WideFile> expected = wideFiles();
    size_t files = 0, folders = 0;
    for (const mt::WideRecord &r : wide.records) {
      if (!r.filename[0]) {
        EXPECT_TRUE(std::wstring(r.path) == kWideName + L"\\") << mt::utf8(r.path);
        ++folders;
        continue;
      }
      const WideFile *match = nullptr;
      for (const WideFile &f : expected)
        if (f.path == r.path && f.name == r.filename) match = &f;
      ASSERT_NE(match, nullptr) << mt::utf8(r.path) << "|" << mt::utf8(r.filename);
      ++files;
      EXPECT_EQ(r.filesize, match->bytes.size());
      SCOPED_TRACE(mt::utf8(match->path + match->name));
      std::wstring dest = folder + L"out-" + kWideName + L"\\";
      mt::removeTreeW(dest);
      ASSERT_TRUE(CreateDirectoryW(dest.c_str(), nullptr));
      ASSERT_EQ(mt::extractToFolderW(arc(), path, r.position, dest), 0);
      EXPECT_TRUE(mt::contentsW(dest) == std::vector<std::wstring>{match->name});
      EXPECT_TRUE(mt::readFileW(dest + match->name) == match->bytes);
      mt::Extracted block = mt::extractToMemoryW(arc(), path, r.position);
      ASSERT_EQ(block.rc, 0);
      EXPECT_TRUE(mt::holds(block, match->bytes));
      // An 8-bit caller is shown the entry under a substitute and extracts it by its position.
      mt::Extracted narrowBlock =
          mt::extractToMemory(arc(), archivePath(archive), static_cast<DWORD>(r.position));
      ASSERT_EQ(narrowBlock.rc, 0);
      EXPECT_TRUE(mt::holds(narrowBlock, match->bytes));
    }
    EXPECT_EQ(files, expected.size());
    EXPECT_EQ(folders, 0u);  // the folder shows in the path of the file in it
    // The 8-bit listing of the same archive shows every file under a name of its own, by which
    // GetFileInfo finds it, none of them the exact name.
    mt::Listing narrow = mt::listFile(arc(), archivePath(archive));
    ASSERT_EQ(narrow.rc, 0);
    EXPECT_TRUE(narrow.terminated);
    std::vector<std::string> names;
    for (const mt::Record &r : narrow.records) {
      if (!r.filename[0]) continue;
      std::string joined = std::string(r.path) + r.filename;
      SCOPED_TRACE(joined);
      for (const std::string &other : names) EXPECT_NE(joined, other);
      names.push_back(joined);
      mt::Record found{};
      ASSERT_EQ(arc().getFileInfo(archivePath(archive).c_str(), 0, joined.c_str(), 0, &found), 0);
      EXPECT_EQ(found.position, r.position);
      EXPECT_NE(joined.find('_'), std::string::npos);
    }
    EXPECT_EQ(names.size(), expected.size());
    mt::removeTreeW(folder);
  }
}

// named.cpio, named.iso and named.a hold UTF-8 names (the cpio a folder of a Japanese name):
// the wide listing shows each as it was written, whatever the code page. ISO 9660 (Rock Ridge)
// and ar carry no charset, cpio has no folder name the code page 1252 can hold.
TEST(ArcWide, NamesWrittenInUtf8AreListedAsWrittenInEveryFormat) {
  const std::wstring japanese = L"\u65e5\u672c\u8a9e";
  struct Name {
    std::wstring path, name;
    std::string bytes;  // for a file
  };
  const std::vector<Name> files = {
      {L"", L"r\u00e9sum\u00e9.txt", "accented name\n"},
      {japanese + L"\\", L"\u4e2d\u8eab.txt", "\xe4\xb8\xad\xe8\xba\xab\n"},
      {L"", L"plain.txt", "ascii name\n"},
  };
  struct Case {
    const char *archive;
    bool folder;  // the archive holds the Japanese folder and the file in it (ar holds no folders)
  } cases[] = {{"named.iso", true}, {"named.a", false}, {"named.cpio", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.archive);
    std::wstring path = mt::fromAcp(archivePath(c.archive));
    mt::WideListing wide = mt::listFileW(arc(), path);
    ASSERT_EQ(wide.rc, 0);
    std::vector<Name> wanted;
    for (const Name &n : files)
      if (c.folder || n.path.empty()) wanted.push_back(n);
    size_t found = 0, folders = 0;
    for (const mt::WideRecord &r : wide.records) {
      if (!r.filename[0]) {
        EXPECT_TRUE(std::wstring(r.path) == japanese + L"\\") << mt::utf8(r.path);
        ++folders;
        continue;
      }
      const Name *match = nullptr;
      for (const Name &n : wanted)
        if (n.path == r.path && n.name == r.filename) match = &n;
      ASSERT_NE(match, nullptr) << mt::utf8(r.path) << "|" << mt::utf8(r.filename);
      ++found;
      mt::Extracted block = mt::extractToMemoryW(arc(), path, r.position);
      ASSERT_EQ(block.rc, 0);
      EXPECT_TRUE(mt::holds(block, match->bytes)) << mt::utf8(match->name);
    }
    EXPECT_EQ(found, wanted.size());
    EXPECT_EQ(folders, 0u);  // the folder shows in the path of the file in it
  }
}

}  // namespace
