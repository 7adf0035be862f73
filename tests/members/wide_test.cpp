// The wide calls: GetArchiveInfoW lists every entry with its name exactly as the archive holds it,
// whatever the system code page holds, under the same rules as the 8-bit listing; the 8-bit and
// the wide listing of one archive give the same entries; GetFileInfoW and GetFileW find and
// extract by wide names, paths and folders, including names that neither code page 932 nor 1252
// holds. Runs under code page 1252 and, in member_cp932_tests, under 932.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/member_host.h"

namespace {

const char *const kMembers[] = {"TAR00AM.SPI", "ZIP00AM.SPI"};

// A name neither code page 932 nor 1252 holds: ü is not in 932, 中文 not in 1252, 😀 in neither.
const wchar_t kWideName[] = L"\u4e2d\u6587\u00fc\U0001F600";

void expectWideRecordIs(const mt::WideRecord &r, const mt::Row &row, ULONG_PTR shift = 0) {
  EXPECT_STREQ(reinterpret_cast<const char *>(r.method), row.method.c_str());
  EXPECT_EQ(r.position, row.position + shift);
  EXPECT_EQ(r.compsize, row.compsize);
  EXPECT_EQ(r.filesize, row.filesize);
  EXPECT_EQ(r.timestamp, row.mtime);
  EXPECT_EQ(r.crc, row.crc);
  EXPECT_EQ(mt::utf8(r.path), mt::utf8(row.pathWide));
  EXPECT_EQ(mt::utf8(r.filename), mt::utf8(row.nameWide));
}

std::vector<mt::Row> wideRows(const std::string &archive) {
  std::vector<mt::Row> out;
  for (const mt::Row &row : mt::manifest(archive))
    if (row.shownWide) out.push_back(row);
  return out;
}

// The text in the system code page when it converts there exactly and fits a record's field.
bool narrowOf(const std::wstring &text, std::string &out) {
  out.clear();
  if (text.empty()) return true;
  BOOL usedDefault = FALSE;
  int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(),
                              static_cast<int>(text.size()), nullptr, 0, nullptr, &usedDefault);
  if (n <= 0 || usedDefault || n > 199) return false;
  out.assign(n, '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), static_cast<int>(text.size()),
                      &out[0], n, nullptr, &usedDefault);
  return !usedDefault && mt::fromAcp(out) == text;
}

TEST(Wide, EveryRecordMatchesTheManifestFromDiskAndMemory) {
  for (const std::string &archive : mt::intactArchives()) {
    SCOPED_TRACE(archive);
    const mt::Member &m = mt::memberFor(archive);
    std::vector<mt::Row> rows = wideRows(archive);
    ASSERT_FALSE(rows.empty());
    mt::WideListing listing = mt::listFileW(m, mt::fromAcp(mt::archivePath(archive)));
    ASSERT_EQ(listing.rc, 0);
    EXPECT_TRUE(listing.terminated) << "no end record inside the block";
    ASSERT_EQ(listing.records.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(mt::describe(rows[i]));
      expectWideRecordIs(listing.records[i], rows[i]);
    }
    mt::WideListing memory = mt::listImageW(m, test::readFile(mt::archivePath(archive)));
    ASSERT_EQ(memory.rc, 0);
    ASSERT_EQ(memory.records.size(), listing.records.size());
    for (size_t i = 0; i < memory.records.size(); ++i)
      EXPECT_EQ(memcmp(&memory.records[i], &listing.records[i], sizeof(mt::WideRecord)), 0)
          << "record " << i;
  }
}

TEST(Wide, TheNarrowAndTheWideListingGiveTheSameEntries) {
  // Every 8-bit record is a wide record whose name converts to the system code page exactly, in
  // the same order with the same numbers; a wide record without an 8-bit twin is one whose name
  // does not convert or needs more than 199 bytes there.
  for (const std::string &archive : mt::intactArchives()) {
    SCOPED_TRACE(archive);
    const mt::Member &m = mt::memberFor(archive);
    mt::Listing narrow = mt::listFile(m, mt::archivePath(archive));
    mt::WideListing wide = mt::listFileW(m, mt::fromAcp(mt::archivePath(archive)));
    ASSERT_EQ(narrow.rc, 0);
    ASSERT_EQ(wide.rc, 0);
    size_t k = 0;
    for (const mt::WideRecord &w : wide.records) {
      std::string path, name;
      bool converts = narrowOf(w.path, path) && narrowOf(w.filename, name);
      SCOPED_TRACE(mt::utf8(std::wstring(w.path) + w.filename));
      if (!converts) continue;
      ASSERT_LT(k, narrow.records.size()) << "missing from the 8-bit listing";
      const mt::Record &r = narrow.records[k++];
      EXPECT_EQ(std::string(r.path), path);
      EXPECT_EQ(std::string(r.filename), name);
      EXPECT_EQ(memcmp(r.method, w.method, sizeof r.method), 0);
      EXPECT_EQ(r.position, w.position);
      EXPECT_EQ(r.compsize, w.compsize);
      EXPECT_EQ(r.filesize, w.filesize);
      EXPECT_EQ(r.timestamp, w.timestamp);
      EXPECT_EQ(r.crc, w.crc);
    }
    EXPECT_EQ(k, narrow.records.size()) << "the 8-bit listing has entries the wide one lacks";
  }
}

TEST(Wide, FileInfoFindsEveryEntryByItsWideName) {
  for (const std::string &archive : mt::intactArchives()) {
    SCOPED_TRACE(archive);
    const mt::Member &m = mt::memberFor(archive);
    std::wstring path = mt::fromAcp(mt::archivePath(archive));
    mt::WideListing listing = mt::listFileW(m, path);
    ASSERT_EQ(listing.rc, 0);
    ASSERT_EQ(listing.records.size(), wideRows(archive).size());
    for (const mt::WideRecord &r : listing.records) {
      std::wstring name = std::wstring(r.path) + r.filename;
      SCOPED_TRACE(mt::utf8(name));
      mt::WideRecord found;
      memset(&found, 0x55, sizeof found);
      EXPECT_EQ(m.getFileInfoW(path.c_str(), 0, name.c_str(), 0, &found), 0);
      EXPECT_EQ(memcmp(&found, &r, sizeof r), 0);
      // Upper case found only when case is ignored, for letters beyond ASCII too.
      std::wstring upper = name;
      CharUpperBuffW(&upper[0], static_cast<DWORD>(upper.size()));
      memset(&found, 0x55, sizeof found);
      EXPECT_EQ(m.getFileInfoW(path.c_str(), 0, upper.c_str(), mt::kIgnoreCase, &found), 0);
      EXPECT_EQ(memcmp(&found, &r, sizeof r), 0);
      if (upper != name) {
        EXPECT_NE(m.getFileInfoW(path.c_str(), 0, upper.c_str(), 0, &found), 0);
      }
    }
  }
}

TEST(Wide, EveryListedFileIsExtractedToAFolderNoCodePageNames) {
  for (const std::string &archive : mt::intactArchives()) {
    SCOPED_TRACE(archive);
    const mt::Member &m = mt::memberFor(archive);
    std::wstring path = mt::fromAcp(mt::archivePath(archive));
    test::TempDir temp("wide");
    std::wstring folder = mt::fromAcp(temp.path) + L"\u76ee\u7684\u5730" + kWideName;
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    for (const mt::Row &row : wideRows(archive)) {
      if (row.nameWide.empty()) continue;
      SCOPED_TRACE(mt::describe(row));
      ASSERT_EQ(mt::extractToFolderW(m, path, row.position, folder), 0);
      EXPECT_EQ(mt::contentsW(folder), std::vector<std::wstring>{row.nameWide});
      std::wstring file = folder + L"\\" + row.nameWide;
      EXPECT_TRUE(mt::readFileW(file) == mt::sourceBytes(row.source));
      DeleteFileW(file.c_str());
      mt::Extracted out = mt::extractToMemoryW(m, path, row.position);
      ASSERT_EQ(out.rc, 0);
      EXPECT_TRUE(mt::holds(out, mt::sourceBytes(row.source)));
    }
    mt::removeTreeW(folder);
  }
}

TEST(Wide, AnArchiveWhosePathNoCodePageHolds) {
  for (const char *archive : {"wide.tar", "wide.zip"}) {
    SCOPED_TRACE(archive);
    const mt::Member &m = mt::memberFor(archive);
    test::TempDir temp("widepath");
    std::wstring folder = mt::fromAcp(temp.path) + kWideName;
    mt::removeTreeW(folder);  // left by an earlier process of the same id
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    bool tar = std::string(archive).find(".tar") != std::string::npos;
    std::wstring path = folder + L"\\" + kWideName + (tar ? L".tar" : L".zip");
    ASSERT_TRUE(CopyFileW(mt::fromAcp(mt::archivePath(archive)).c_str(), path.c_str(), FALSE));
    mt::WideListing listing = mt::listFileW(m, path);
    ASSERT_EQ(listing.rc, 0);
    // The file in the folder of the same name, both as the archive writes them.
    const mt::WideRecord *file = nullptr;
    for (const mt::WideRecord &r : listing.records)
      if (std::wstring(r.path) == std::wstring(kWideName) + L"\\" &&
          std::wstring(r.filename) == std::wstring(kWideName) + L".txt")
        file = &r;
    ASSERT_NE(file, nullptr) << "the name is not listed exactly";
    mt::Extracted out = mt::extractToMemoryW(m, path, file->position);
    ASSERT_EQ(out.rc, 0);
    EXPECT_TRUE(mt::holds(out, mt::sourceBytes("wide.txt")));
    EXPECT_EQ(mt::extractToFolderW(m, path, file->position, folder), 0);
    EXPECT_TRUE(mt::readFileW(folder + L"\\" + file->filename) == mt::sourceBytes("wide.txt"));
    // The member holds the last archive it read open: another one lets this folder go.
    mt::listFile(m, mt::archivePath(tar ? "small.tar" : "small.zip"));
    mt::removeTreeW(folder);
  }
}

TEST(Wide, PluginInfoAndSignatureAsTheNarrowCalls) {
  for (const char *file : kMembers) {
    SCOPED_TRACE(file);
    const mt::Member &m = mt::member(file);
    ASSERT_NE(m.getPluginInfoW, nullptr);
    for (int infono = -1; infono < 6; ++infono) {
      char narrow[260] = {};
      wchar_t wide[260] = {};
      int n = m.getPluginInfo(infono, narrow, sizeof narrow);
      EXPECT_EQ(m.getPluginInfoW(infono, wide, 260), n) << "entry " << infono;
      EXPECT_EQ(mt::utf8(wide), narrow) << "entry " << infono;
      // A short buffer gets buflen - 1 units and the NUL, and nothing past it.
      wchar_t small[8];
      for (wchar_t &c : small) c = L'#';
      int cut = m.getPluginInfoW(infono, small, 4);
      EXPECT_EQ(cut, n < 3 ? n : 3);
      if (n > 0) {
        EXPECT_EQ(small[cut], L'\0');
      }
      for (int k = 4; k < 8; ++k) EXPECT_EQ(small[k], L'#');
    }
    std::string head(2048, '\0');
    std::string bytes = test::readFile(mt::archivePath(std::string(file) == "TAR00AM.SPI"
                                                           ? "small.tar"
                                                           : "small.zip"));
    memcpy(&head[0], bytes.data(), std::min<size_t>(bytes.size(), head.size()));
    mt::GuardedBuffer buffer(head);
    EXPECT_NE(m.isSupportedW(kWideName, reinterpret_cast<zemu::SpiArg>(buffer.data)), 0);
    std::string text(2048, 'x');
    mt::GuardedBuffer other(text);
    EXPECT_EQ(m.isSupportedW(kWideName, reinterpret_cast<zemu::SpiArg>(other.data)), 0);
  }
}

}  // namespace
