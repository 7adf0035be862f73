// ARC00AM.SPI's names of zips as the writers of each system store them (names.zip of
// make_arc_archives.py): UTF-8 without the flag (Info-ZIP on Linux and macOS), UTF-8 with it
// (Python), code page 932 without it (Japanese Windows, trail bytes 0x5C included) and OEM code
// pages with Info-ZIP's Unicode Path field. The same program runs under code pages 1252 and 932.
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "base/records.h"
#include "support/member_host.h"

namespace {

constexpr int kNoSuchEntry = 8;

std::string archivePath(const std::string &name) {
  return test::buildPath("arc_archives\\") + name;
}

const mt::Member &arc() { return mt::member("ARC00AM.SPI"); }

struct NamedFile {
  const wchar_t *path, *name;  // as the wide calls list them
  const char *bytes;
  const char *writer;          // for messages
  const char *shown1252;       // "path|name" the 8-bit calls list under 1252; none: the exact name
  const char *shown932;        // the same under 932
};

// The files of names.zip in archive order (its first entry, the folder, is left out). Under code
// page 1252 the exact names of caf\xe9, a\xfc\xef, plain and _~2 are taken first; the substitutes
// follow in archive order, "_.txt" of the third such name skipping the file named "_~2.txt".
const NamedFile kNamesZip[] = {
    {L"\u5199\u771f\\", L"\u590f\u306e\u6d77.bmp", "entry 1\n", "UTF-8, no flag", "__\\|___.bmp", nullptr},
    {L"", L"\u65e5\u672c\u8a9e.txt", "entry 2\n", "UTF-8, flag", "|___.txt", nullptr},
    {L"\u8868\u8a08\u7b97\\", L"\u30bd\u30d5\u30c8.txt", "entry 3\n", "code page 932", "___\\|___.txt",
     nullptr},
    {L"", L"\u8868.txt", "entry 4\n", "code page 932, no slash", "|_.txt", nullptr},
    {L"", L"caf\u00e9.txt", "entry 5\n", "cp437 and 0x7075", nullptr, "|caf_.txt"},
    {L"", L"a\u00fc\u00ef.txt", "entry 6\n", "cp850 and 0x7075", nullptr, "|a__.txt"},
    {L"", L"plain.txt", "entry 7\n", "ASCII", nullptr, nullptr},
    {L"", L"\u6708.txt", "entry 8\n", "UTF-8, flag", "|_~3.txt", nullptr},
    {L"", L"_~2.txt", "entry 9\n", "ASCII", nullptr, nullptr},
    {L"", L"\u706b.txt", "entry 10\n", "UTF-8, flag", "|_~4.txt", nullptr},
};

std::vector<mt::WideRecord> filesOf(const std::vector<mt::WideRecord> &records) {
  std::vector<mt::WideRecord> out;
  for (const mt::WideRecord &r : records)
    if (r.filename[0]) out.push_back(r);
  return out;
}

TEST(ArcNames, ZipNamesOfEverySystemAreListedAndExtractedByTheWideCalls) {
  std::wstring path = mt::fromAcp(archivePath("names.zip"));
  mt::WideListing wide = mt::listFileW(arc(), path);
  ASSERT_EQ(wide.rc, 0);
  EXPECT_TRUE(wide.terminated);
  std::vector<mt::WideRecord> files = filesOf(wide.records);
  ASSERT_EQ(files.size(), sizeof kNamesZip / sizeof kNamesZip[0]);
  for (size_t i = 0; i < files.size(); ++i) {
    const NamedFile &f = kNamesZip[i];
    SCOPED_TRACE(f.writer);
    EXPECT_EQ(mt::utf8(files[i].path), mt::utf8(f.path));
    EXPECT_EQ(mt::utf8(files[i].filename), mt::utf8(f.name));
    mt::WideRecord found{};
    std::wstring joined = std::wstring(f.path) + f.name;
    ASSERT_EQ(arc().getFileInfoW(path.c_str(), 0, joined.c_str(), 0, &found), 0);
    EXPECT_EQ(found.position, files[i].position);
    mt::Extracted block = mt::extractToMemoryW(arc(), path, files[i].position);
    ASSERT_EQ(block.rc, 0);
    EXPECT_TRUE(mt::holds(block, f.bytes));
  }
}

// Every file is listed by the 8-bit calls: by its exact name where the code page holds it, else
// by a substitute no other file has, by which GetFileInfo finds it; GetFile by its position
// gives its bytes, to memory and to a folder under the name shown.
TEST(ArcNames, TheEightBitCallsListEveryZipFileByItsNameOrAUniqueSubstitute) {
  UINT cp = GetACP();
  ASSERT_TRUE(cp == 1252 || cp == 932) << cp;
  std::string path = archivePath("names.zip");
  mt::Listing narrow = mt::listFile(arc(), path);
  ASSERT_EQ(narrow.rc, 0);
  EXPECT_TRUE(narrow.terminated);
  std::vector<mt::Record> files;
  for (const mt::Record &r : narrow.records)
    if (r.filename[0]) files.push_back(r);
  ASSERT_EQ(files.size(), sizeof kNamesZip / sizeof kNamesZip[0]);
  for (size_t i = 0; i < files.size(); ++i) {
    const NamedFile &f = kNamesZip[i];
    SCOPED_TRACE(f.writer + std::string(" ") + std::to_string(i));
    std::string p, n;
    const char *shown = cp == 1252 ? f.shown1252 : f.shown932;
    if (shown) {
      std::string both = shown;
      p = both.substr(0, both.find('|'));
      n = both.substr(both.find('|') + 1);
    } else {
      ASSERT_TRUE(mt::toAcp(f.path, p) && mt::toAcp(f.name, n));
    }
    const mt::Record &r = files[i];
    EXPECT_EQ(std::string(r.path), p);
    EXPECT_EQ(std::string(r.filename), n);
    mt::Record found{};
    ASSERT_EQ(arc().getFileInfo(path.c_str(), 0, (p + n).c_str(), 0, &found), 0);
    EXPECT_EQ(found.position, r.position);
    mt::Extracted block = mt::extractToMemory(arc(), path, r.position);
    ASSERT_EQ(block.rc, 0);
    EXPECT_TRUE(mt::holds(block, f.bytes));
    test::TempDir dest("names");
    ASSERT_EQ(mt::extractToFolder(arc(), path, r.position, dest.path), 0);
    EXPECT_EQ(mt::contents(dest.path), std::vector<std::string>{n});
    EXPECT_TRUE(test::readFile(dest / n) == f.bytes);
  }
  // The image in memory lists the same records.
  mt::Listing image = mt::listImage(arc(), test::readFile(path));
  ASSERT_EQ(image.rc, 0);
  EXPECT_TRUE(image.terminated);
  ASSERT_EQ(image.records.size(), narrow.records.size());
  for (size_t i = 0; i < image.records.size(); ++i)
    EXPECT_EQ(memcmp(&image.records[i], &narrow.records[i], sizeof(mt::Record)), 0) << i;
}

// Archives with folder entries before their files, as zip -r (names.zip: "\u5199\u771f/"),
// bsdtar (sample.zip, sample.tar: "docs/", "docs/deep/") and 7z (sample.7z) write them: both
// widths list only the files, each with its folder path, and each extracts.
TEST(ArcNames, FolderEntriesAreNotListedTheirFilesCarryTheirPaths) {
  struct Case {
    const char *archive;
    const wchar_t *nested;  // a file in a folder: path and name as the wide calls list it
  } cases[] = {
      {"names.zip", L"\u5199\u771f\\\u590f\u306e\u6d77.bmp"},
      {"sample.zip", L"docs\\deep\\nested.txt"},
      {"sample.tar", L"docs\\deep\\nested.txt"},
      {"sample.7z", L"docs\\deep\\nested.txt"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.archive);
    std::string path = archivePath(c.archive);
    mt::Listing narrow = mt::listFile(arc(), path);
    mt::WideListing wide = mt::listFileW(arc(), mt::fromAcp(path));
    ASSERT_EQ(narrow.rc, 0);
    ASSERT_EQ(wide.rc, 0);
    ASSERT_FALSE(narrow.records.empty());
    bool nested = false;
    for (const mt::WideRecord &w : wide.records) {
      EXPECT_NE(w.filename[0], 0) << "a folder record: " << mt::utf8(w.path);
      nested = nested || std::wstring(w.path) + w.filename == c.nested;
    }
    EXPECT_TRUE(nested);
    for (const mt::Record &r : narrow.records) {
      SCOPED_TRACE(std::string(r.path) + r.filename);
      ASSERT_NE(r.filename[0], 0) << "a folder record";
      mt::Extracted block = mt::extractToMemory(arc(), path, r.position);
      EXPECT_EQ(block.rc, 0);
      EXPECT_EQ(block.bytes.size(), r.filesize ? r.filesize : 1u);
    }
  }
}

// An archive of nothing but an empty folder lists nothing, without error, and the block still
// holds the end record: from the file and from memory, 8-bit and wide.
TEST(ArcNames, AnEmptyListingIsAnEndRecord) {
  std::string path = archivePath("folders.zip");
  std::string bytes = test::readFile(path);
  mt::Listing file = mt::listFile(arc(), path);
  mt::Listing image = mt::listImage(arc(), bytes);
  mt::WideListing wide = mt::listFileW(arc(), mt::fromAcp(path));
  mt::WideListing wideImage = mt::listImageW(arc(), bytes);
  EXPECT_EQ(file.rc, 0);
  EXPECT_EQ(image.rc, 0);
  EXPECT_EQ(wide.rc, 0);
  EXPECT_EQ(wideImage.rc, 0);
  EXPECT_TRUE(file.terminated && image.terminated && wide.terminated && wideImage.terminated);
  EXPECT_TRUE(file.records.empty() && image.records.empty() && wide.records.empty() &&
              wideImage.records.empty());
}

}  // namespace
