// ARC00AM.SPI loaded as a host loads it, against archives that Debian's tools wrote at build time
// (make_arc_archives.py) and libarchive's own rar and lzh samples. The manifests are the oracle:
// every header in order, what the member must list under code page 1252 or 932, and the bytes
// bsdtar extracted, which 7z, lhasa and GNU tar confirmed. The same program runs under both
// code pages.
#include <windows.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/records.h"
#include "support/host.h"

namespace {

typedef zemu::ArchiveEntry Record;
constexpr unsigned kMemoryInput = 1;
constexpr unsigned kMemoryOutput = 0x100;
constexpr unsigned kIgnoreCase = 0x80;
constexpr int kNotProvided = -1;
constexpr int kStopped = 1;
constexpr int kNoSuchEntry = 8;

// ARC00AM.SPI, or ARC00AM.SPH in the 64-bit tree.
const std::string kArcFile = std::string("ARC00AM") + zemu::kPluginSuffix;

struct Member {
  HMODULE module;
  test::GetPluginInfoFn getPluginInfo;
  test::IsSupportedFn isSupported;
  test::GetArchiveInfoFn getArchiveInfo;
  test::GetFileInfoFn getFileInfo;
  test::GetFileFn getFile;
};

// The member from the build tree, or a copy of it in folder (with a settings file beside it).
Member load(const std::string &path = test::buildPath(kArcFile)) {
  Member m{};
  m.module = LoadLibraryA(path.c_str());
  EXPECT_NE(m.module, nullptr) << path;
  if (!m.module) return m;
  auto fn = [&](const char *name) { return reinterpret_cast<void *>(GetProcAddress(m.module, name)); };
  m.getPluginInfo = reinterpret_cast<test::GetPluginInfoFn>(fn("GetPluginInfo"));
  m.isSupported = reinterpret_cast<test::IsSupportedFn>(fn("IsSupported"));
  m.getArchiveInfo = reinterpret_cast<test::GetArchiveInfoFn>(fn("GetArchiveInfo"));
  m.getFileInfo = reinterpret_cast<test::GetFileInfoFn>(fn("GetFileInfo"));
  m.getFile = reinterpret_cast<test::GetFileFn>(fn("GetFile"));
  EXPECT_TRUE(m.getPluginInfo && m.isSupported && m.getArchiveInfo && m.getFileInfo && m.getFile);
  return m;
}

const Member &member() {
  static Member m = load();
  return m;
}

std::string archives() { return test::buildPath("arc_archives\\"); }
std::string archivePath(const std::string &name) { return archives() + name; }

struct Row {
  DWORD position, size;
  char kind;
  bool timed;
  LONG mtime;
  bool shown;
  std::string path, name;
};

std::string unescape(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The manifest's rows, with the column of the current code page.
std::vector<Row> manifest(const std::string &archive) {
  UINT cp = GetACP();
  EXPECT_TRUE(cp == 1252 || cp == 932) << "code page " << cp;
  std::vector<Row> rows;
  std::string text = test::readFile(archivePath(archive) + ".manifest");
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    std::vector<std::string> cols;
    size_t c = 0;
    for (;;) {
      size_t tab = line.find('\t', c);
      cols.push_back(line.substr(c, tab - c));
      if (tab == std::string::npos) break;
      c = tab + 1;
    }
    if (cols.size() != 6) continue;
    Row r{};
    r.position = strtoul(cols[0].c_str(), nullptr, 10);
    r.size = strtoul(cols[1].c_str(), nullptr, 10);
    r.kind = cols[2][0];
    r.timed = cols[3] != "-";
    r.mtime = r.timed ? strtol(cols[3].c_str(), nullptr, 10) : 0;
    const std::string &shown = cols[cp == 932 ? 5 : 4];
    r.shown = shown != "-";
    if (r.shown) {
      std::string both = unescape(shown);
      size_t bar = both.find('|');
      r.path = both.substr(0, bar);
      r.name = both.substr(bar + 1);
    }
    rows.push_back(r);
  }
  EXPECT_FALSE(rows.empty()) << archive;
  return rows;
}

std::vector<Row> shownRows(const std::string &archive) {
  std::vector<Row> out;
  for (const Row &r : manifest(archive))
    if (r.shown) out.push_back(r);
  return out;
}

std::string reference(const std::string &archive, DWORD position) {
  return test::readFile(archives() + "ref\\" + archive + "\\" + std::to_string(position) + ".bin");
}

struct Listing {
  int rc = -100;
  std::vector<Record> records;
};

Listing take(int rc, HLOCAL block) {
  Listing out;
  out.rc = rc;
  if (!block) return out;
  SIZE_T bytes = LocalSize(block);
  const Record *r = static_cast<const Record *>(LocalLock(block));
  for (SIZE_T i = 0; (i + 1) * sizeof(Record) <= bytes && r[i].method[0]; ++i) out.records.push_back(r[i]);
  LocalUnlock(block);
  LocalFree(block);
  return out;
}

Listing listFile(const Member &m, const std::string &path) {
  HLOCAL block = nullptr;
  int rc = m.getArchiveInfo(path.c_str(), 0, 0, &block);
  return take(rc, block);
}

int toFolder(const Member &m, const std::string &archive, DWORD position, const std::string &dest,
             test::ProgressFn progress = nullptr, zemu::SpiLong lData = 0) {
  return m.getFile(archive.c_str(), position, const_cast<char *>(dest.c_str()), 0, progress, lData);
}

struct Block {
  int rc = -100;
  bool none = true;  // the host's variable was left as none
  std::string bytes;
};

Block toMemory(const Member &m, const std::string &archive, DWORD position) {
  Block out;
  HLOCAL block = reinterpret_cast<HLOCAL>(1);
  out.rc = m.getFile(archive.c_str(), position, reinterpret_cast<char *>(&block), kMemoryOutput,
                     nullptr, 0);
  out.none = block == nullptr;
  if (block && block != reinterpret_cast<HLOCAL>(1)) {
    out.none = false;
    const char *p = static_cast<const char *>(LocalLock(block));
    out.bytes.assign(p, LocalSize(block));
    LocalUnlock(block);
    LocalFree(block);
  }
  return out;
}

// Files and folders left in folder, the temporaries of GetFile included.
std::vector<std::string> leftIn(const std::string &folder) {
  std::vector<std::string> out;
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA((folder + "*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    if (strcmp(fd.cFileName, ".") && strcmp(fd.cFileName, "..")) out.push_back(fd.cFileName);
  } while (FindNextFileA(h, &fd));
  FindClose(h);
  return out;
}

// Archives with manifests, the formats ARC00AM reads.
const char *const kArchives[] = {
    "sample.tar", "sample.tar.xz", "sample.tar.zst", "sample.zip", "sample.7z",
    "test_read_format_lha_header2.lzh", "test_read_format_lha_filename_cp932.lzh",
    "test_read_format_rar.rar", "test_read_format_rar_unicode.rar",
    "test_read_format_rar5_multiple_files_solid.rar",
    // UTF-8 names in formats without a charset, and a Japanese folder in cpio; empty LZMA entries.
    "lzma.zip", "named.iso", "named.a", "named.cpio",
};

TEST(ArcListing, EveryArchiveListsExactlyItsShownEntriesInOrder) {
  for (const char *archive : kArchives) {
    SCOPED_TRACE(archive);
    Listing l = listFile(member(), archivePath(archive));
    ASSERT_EQ(l.rc, 0);
    std::vector<Row> rows = shownRows(archive);
    ASSERT_EQ(l.records.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const Record &r = l.records[i];
      SCOPED_TRACE(rows[i].path + rows[i].name);
      EXPECT_EQ(r.position, rows[i].position);
      EXPECT_EQ(r.filesize, rows[i].kind == 'f' ? rows[i].size : 0u);
      EXPECT_EQ(std::string(r.path), rows[i].path);
      EXPECT_EQ(std::string(r.filename), rows[i].name);
      EXPECT_NE(r.method[0], 0);
      if (rows[i].timed) {
        EXPECT_EQ(r.timestamp, rows[i].mtime);
      }
    }
  }
}

TEST(ArcListing, AnImageInMemoryListsAsTheFileDoes) {
  for (const char *archive : kArchives) {
    SCOPED_TRACE(archive);
    std::string bytes = test::readFile(archivePath(archive));
    HLOCAL block = nullptr;
    int rc = member().getArchiveInfo(bytes.data(), static_cast<zemu::SpiLong>(bytes.size()), kMemoryInput,
                                     &block);
    Listing image = take(rc, block);
    Listing file = listFile(member(), archivePath(archive));
    ASSERT_EQ(image.rc, 0);
    ASSERT_EQ(image.records.size(), file.records.size());
    for (size_t i = 0; i < file.records.size(); ++i)
      EXPECT_EQ(memcmp(&image.records[i], &file.records[i], sizeof(Record)), 0) << i;
  }
}

TEST(ArcListing, MethodsNameTheFormatAndTheFilter) {
  struct Case {
    const char *archive;
    const char *method;  // of the first file entry
  } cases[] = {
      {"sample.tar", "tar"},       {"sample.tar.xz", "tar.xz"},
      {"sample.tar.zst", "tar.zst"}, {"sample.7z", "7z"},
      {"test_read_format_lha_header2.lzh", "-lh5-"},
      {"test_read_format_rar5_multiple_files_solid.rar", "rar5"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.archive);
    Listing l = listFile(member(), archivePath(c.archive));
    ASSERT_EQ(l.rc, 0);
    const Record *file = nullptr;
    for (const Record &r : l.records)
      if (r.filename[0] && !file) file = &r;
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(file->method), c.method);
  }
}

TEST(ArcFileInfo, FindsEveryShownFileByNameWithAndWithoutCase) {
  for (const char *archive : kArchives) {
    SCOPED_TRACE(archive);
    for (const Row &row : shownRows(archive)) {
      if (row.kind != 'f') continue;
      std::string joined = row.path + row.name;
      SCOPED_TRACE(joined);
      Record r{};
      ASSERT_EQ(member().getFileInfo(archivePath(archive).c_str(), 0, joined.c_str(), 0, &r), 0);
      EXPECT_EQ(r.position, row.position);
      std::string upper = joined;
      CharUpperBuffA(&upper[0], static_cast<DWORD>(upper.size()));
      if (upper != joined) {
        EXPECT_EQ(member().getFileInfo(archivePath(archive).c_str(), 0, upper.c_str(), 0, &r),
                  kNoSuchEntry);
        EXPECT_EQ(member().getFileInfo(archivePath(archive).c_str(), 0, upper.c_str(),
                                       kIgnoreCase, &r), 0);
        EXPECT_EQ(r.position, row.position);
      }
    }
  }
}

TEST(ArcExtract, EveryShownFileToAFolderAndToMemoryEqualsTheReference) {
  for (const char *archive : kArchives) {
    SCOPED_TRACE(archive);
    for (const Row &row : shownRows(archive)) {
      if (row.kind != 'f') continue;
      SCOPED_TRACE(row.path + row.name);
      std::string expected = reference(archive, row.position);
      test::TempDir dest("arc");
      ASSERT_EQ(toFolder(member(), archivePath(archive), row.position, dest.path), 0);
      EXPECT_EQ(leftIn(dest.path), std::vector<std::string>{row.name});
      EXPECT_TRUE(test::readFile(dest / row.name) == expected) << "bytes differ";
      Block b = toMemory(member(), archivePath(archive), row.position);
      ASSERT_EQ(b.rc, 0);
      // A local block cannot be empty: an empty entry's block has one byte.
      EXPECT_TRUE(b.bytes.substr(0, expected.size()) == expected &&
                  b.bytes.size() == (expected.empty() ? 1 : expected.size()));
    }
  }
}

TEST(ArcExtract, PagingBackwardsAndInOrderThroughSolidArchivesGivesEachEntry) {
  const char *solid[] = {"sample.7z", "test_read_format_rar5_multiple_files_solid.rar"};
  for (const char *archive : solid) {
    SCOPED_TRACE(archive);
    std::vector<Row> rows = shownRows(archive);
    std::vector<Row> order(rows.rbegin(), rows.rend());
    order.insert(order.end(), rows.begin(), rows.end());
    for (const Row &row : order) {
      if (row.kind != 'f') continue;
      SCOPED_TRACE(row.position);
      Block b = toMemory(member(), archivePath(archive), row.position);
      ASSERT_EQ(b.rc, 0);
      std::string expected = reference(archive, row.position);
      EXPECT_TRUE(b.bytes.substr(0, expected.size()) == expected);
    }
  }
}

TEST(ArcExtract, EntriesNotShownAndFoldersAreNeverWritten) {
  for (const char *archive : kArchives) {
    SCOPED_TRACE(archive);
    test::TempDir dest("unshown");
    for (const Row &row : manifest(archive)) {
      if (row.shown && row.kind == 'f') continue;
      SCOPED_TRACE(row.position);
      EXPECT_EQ(toFolder(member(), archivePath(archive), row.position, dest.path), kNoSuchEntry);
      EXPECT_EQ(toMemory(member(), archivePath(archive), row.position).rc, kNoSuchEntry);
    }
    EXPECT_EQ(toFolder(member(), archivePath(archive), 100000, dest.path), kNoSuchEntry);
    EXPECT_TRUE(leftIn(dest.path).empty());
  }
}

int calls;
int lastNum, lastDenom;
int WINAPI countProgress(int num, int denom, zemu::SpiLong) {
  ++calls;
  lastNum = num;
  lastDenom = denom;
  return 0;
}
int WINAPI stopAtHalf(int num, int denom, zemu::SpiLong) { return num >= denom / 2 && num > 0; }

TEST(ArcExtract, ProgressRunsToItsEndAndAStopLeavesNothing) {
  std::string archive = archivePath("sample.7z");
  DWORD big = 0;
  for (const Row &row : shownRows("sample.7z"))
    if (row.name == "big.bin") big = row.position;
  test::TempDir dest("progress");
  calls = 0;
  ASSERT_EQ(toFolder(member(), archive, big, dest.path, countProgress, 7), 0);
  EXPECT_GT(calls, 2);
  EXPECT_EQ(lastNum, lastDenom);
  test::TempDir stopped("stopped");
  EXPECT_EQ(toFolder(member(), archive, big, stopped.path, stopAtHalf, 0), kStopped);
  EXPECT_TRUE(leftIn(stopped.path).empty());
  // The reader goes on after a stop: the same entry again, whole.
  Block b = toMemory(member(), archive, big);
  ASSERT_EQ(b.rc, 0);
  EXPECT_TRUE(b.bytes == reference("sample.7z", big));
}

TEST(ArcSupport, BidsOnArchivesAndRefusesOtherFiles) {
  struct Case {
    const char *file;
    bool archive;
  } cases[] = {
      {"sample.tar", true}, {"sample.tar.xz", true}, {"sample.tar.zst", true},
      {"sample.zip", true}, {"sample.7z", true},     {"sample.iso", true},
      {"test_read_format_lha_header2.lzh", true},    {"test_read_format_rar.rar", true},
      {"test_read_format_rar5_multiple_files_solid.rar", true},
      {"named.cpio", true}, {"named.a", true}, {"lzma.zip", true},
      {"src\\readme.txt", false}, {"src\\big.bin", false}, {"src\\empty.txt", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = archivePath(c.file);
    std::string head = test::readFile(path).substr(0, zemu::kHeadSize);
    head.resize(zemu::kHeadSize, '\0');  // as hosts pad a short file
    EXPECT_EQ(member().isSupported(path.c_str(), reinterpret_cast<zemu::SpiArg>(head.data())) != 0,
              c.archive);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(member().isSupported(path.c_str(), reinterpret_cast<zemu::SpiArg>(h)) != 0, c.archive);
    CloseHandle(h);
  }
}

TEST(ArcSupport, PluginInfoPublishesAFilterForEveryFormat) {
  char buf[256];
  ASSERT_EQ(member().getPluginInfo(0, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "00AM");
  std::string filters;
  for (int i = 2; member().getPluginInfo(i, buf, sizeof buf) > 0; i += 2) {
    filters += buf;
    filters += ';';
    EXPECT_GT(member().getPluginInfo(i + 1, buf, sizeof buf), 0) << "format name of filter " << i;
  }
  const char *wanted[] = {"*.7z;", "*.rar;", "*.lzh;", "*.zip;", "*.tar;", "*.tar.xz;",
                          "*.tar.zst;", "*.cab;", "*.iso;", "*.tar.gz;", "*.tar.bz2;"};
  for (const char *w : wanted) EXPECT_NE(filters.find(w), std::string::npos) << w;
  // Cut to the host's buffer, never past it.
  char small[8];
  memset(small, 'x', sizeof small);
  EXPECT_EQ(member().getPluginInfo(1, small, 5), 4);
  EXPECT_EQ(small[4], '\0');
  EXPECT_EQ(small[5], 'x');
}

// secret.zip's entry is one the member decrypts: this program's ArcPasswordW
// (arc_password_test.cpp) declines by default, as a user's Cancel does.
TEST(ArcEncrypted, EncryptedEntriesAreRefusedWithNotProvidedAndLeaveNothing) {
  const char *archives[] = {"secret.7z", "secret.zip", "test_read_format_rar_encryption_data.rar"};
  for (const char *archive : archives) {
    SCOPED_TRACE(archive);
    Listing l = listFile(member(), archivePath(archive));
    ASSERT_EQ(l.rc, 0);
    ASSERT_FALSE(l.records.empty());
    test::TempDir dest("secret");
    for (const Record &r : l.records) {
      EXPECT_EQ(toFolder(member(), archivePath(archive), r.position, dest.path), kNotProvided);
      Block b = toMemory(member(), archivePath(archive), r.position);
      EXPECT_EQ(b.rc, kNotProvided);
      EXPECT_TRUE(b.none);
    }
    EXPECT_TRUE(leftIn(dest.path).empty());
  }
  // Encrypted headers: nothing can be listed.
  Listing hidden = listFile(member(), archivePath("hidden.7z"));
  EXPECT_EQ(hidden.rc, kNotProvided);
  EXPECT_TRUE(hidden.records.empty());
}

TEST(ArcDamaged, DamagedArchivesFailAndLeaveNothing) {
  const char *damaged[] = {"damaged-sample-cut.7z", "damaged-sample-flip.tar.xz",
                           "damaged-sample-cut.zip"};
  for (const char *archive : damaged) {
    SCOPED_TRACE(archive);
    test::TempDir dest("damaged");
    Listing l = listFile(member(), archivePath(archive));
    int failures = l.rc != 0;
    // Whatever is still listed must not extract as if whole: each attempt fails or is the
    // reference entry's exact bytes.
    std::string intact = std::string(archive).find(".7z") != std::string::npos ? "sample.7z"
                         : std::string(archive).find(".zip") != std::string::npos ? "sample.zip"
                                                                                  : "sample.tar.xz";
    for (const Record &r : l.records) {
      if (!r.filename[0]) continue;
      test::TempDir one("one");
      int rc = toFolder(member(), archivePath(archive), r.position, one.path);
      if (rc != 0) {
        ++failures;
        EXPECT_TRUE(leftIn(one.path).empty());
      } else {
        EXPECT_TRUE(test::readFile(one / r.filename) == reference(intact, r.position));
      }
    }
    EXPECT_GT(failures, 0) << "a damaged archive read as whole";
  }
}

TEST(ArcHostile, OfRecordsSharingOneLocalHeaderOnlyTheFirstIsListedWithItsOwnData) {
  // shared.zip: one.txt and two.txt point at one local header (one.txt's), then three.txt.
  std::string path = archivePath("shared.zip");
  Listing l = listFile(member(), path);
  ASSERT_EQ(l.rc, 0);
  ASSERT_EQ(l.records.size(), 2u);
  EXPECT_STREQ(l.records[0].filename, "one.txt");
  EXPECT_STREQ(l.records[1].filename, "three.txt");
  std::string first;
  for (int i = 0; i < 10; ++i) first += "first entry's data\n";
  Block one = toMemory(member(), path, l.records[0].position);
  ASSERT_EQ(one.rc, 0);
  EXPECT_TRUE(one.bytes == first);
  Block three = toMemory(member(), path, l.records[1].position);
  ASSERT_EQ(three.rc, 0);
  EXPECT_TRUE(three.bytes == "alone\n");
  Record r{};
  EXPECT_EQ(member().getFileInfo(path.c_str(), 0, "two.txt", 0, &r), kNoSuchEntry);
}

TEST(ArcHostile, AnEntryLongerThanItsRecordFailsWithoutWritingMore) {
  Listing l = listFile(member(), archivePath("longer.zip"));
  ASSERT_EQ(l.rc, 0);
  ASSERT_EQ(l.records.size(), 1u);
  EXPECT_EQ(l.records[0].filesize, 10u);
  test::TempDir dest("longer");
  EXPECT_EQ(toFolder(member(), archivePath("longer.zip"), l.records[0].position, dest.path), 3);
  EXPECT_TRUE(leftIn(dest.path).empty());
  Block b = toMemory(member(), archivePath("longer.zip"), l.records[0].position);
  EXPECT_EQ(b.rc, 3);
  EXPECT_TRUE(b.none);
}

// badcrc.zip: bad.txt's stored checksum is not that of its bytes. libarchive checks it at the
// entry's end, so the member reads every entry to that end before it answers: 3 and nothing
// left, to a folder or to memory, while its neighbours extract.
TEST(ArcHostile, AnEntryWhoseChecksumFailsAnswers3AndLeavesNothing) {
  std::string path = archivePath("badcrc.zip");
  Listing l = listFile(member(), path);
  ASSERT_EQ(l.rc, 0);
  ASSERT_EQ(l.records.size(), 3u);
  test::TempDir dest("badcrc");
  for (const Record &r : l.records) {
    SCOPED_TRACE(r.filename);
    bool bad = std::string(r.filename) == "bad.txt";
    EXPECT_EQ(toFolder(member(), path, r.position, dest.path), bad ? 3 : 0);
    Block b = toMemory(member(), path, r.position);
    EXPECT_EQ(b.rc, bad ? 3 : 0);
    EXPECT_EQ(b.none, bad);
  }
  std::vector<std::string> left = leftIn(dest.path);
  EXPECT_EQ(left.size(), 2u);
  EXPECT_FALSE(test::fileExists(dest / "bad.txt"));
}

// One data byte changed in each (make_arc_archives.py, flipped_entries): the entry's own
// checksum, or its block's, no longer matches (or, cut short, the block cannot be checked). The failing entries answer 3 and leave nothing, to
// a folder or to memory; every other entry extracts the bytes of the unchanged sample. A stored
// rar or rar5 entry and a cab entry that ends inside its uncompressed block were extracted with
// success by libarchive 3.6.2 (cmake/third_party/patches/libarchive-*-stored-*.patch).
TEST(ArcHostile, AnEntryWhoseDataNoLongerMatchesItsChecksumAnswers3AndLeavesNothing) {
  struct Case {
    const char *archive, *sample;
    std::vector<DWORD> failing;  // positions
  };
  const Case cases[] = {
      {"flipped-stored.rar", "test_read_format_rar.rar", {0}},
      {"flipped-compressed.rar", "test_read_format_rar_compress_normal.rar", {0}},
      {"flipped-stored-rar5.rar", "test_read_format_rar5_stored.rar", {0}},
      // dir1/file1 and dir2/file2 share the block; empty has no data.
      {"flipped-stored-block.cab", "test_read_format_cab_1.cab", {1, 2}},
      // Cut inside dir2/file2: dir1/file1's bytes are whole but their block cannot be checked.
      {"cut-stored-block.cab", "test_read_format_cab_1.cab", {1, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.archive);
    std::string path = archivePath(c.archive);
    Listing l = listFile(member(), path);
    ASSERT_EQ(l.rc, 0);
    size_t failed = 0;
    for (const Record &r : l.records) {
      SCOPED_TRACE(r.filename);
      bool bad = false;
      for (DWORD p : c.failing) bad = bad || p == r.position;
      failed += bad;
      test::TempDir dest("flipped");
      EXPECT_EQ(toFolder(member(), path, r.position, dest.path), bad ? 3 : 0);
      EXPECT_EQ(leftIn(dest.path).size(), bad ? 0u : 1u);
      Block b = toMemory(member(), path, r.position);
      EXPECT_EQ(b.rc, bad ? 3 : 0);
      EXPECT_EQ(b.none, bad);
      if (!bad) {
        Block whole = toMemory(member(), archivePath(c.sample), r.position);
        EXPECT_EQ(whole.rc, 0);
        // The record's size: an empty entry's block is one byte long.
        EXPECT_EQ(b.bytes.substr(0, r.filesize), whole.bytes.substr(0, r.filesize));
      }
    }
    EXPECT_EQ(failed, c.failing.size());
  }
}

TEST(ArcHostile, AnEntryOfAnUnknownMethodFailsAndTheNextStillExtracts) {
  std::string path = archivePath("unknown.zip");
  Listing l = listFile(member(), path);
  ASSERT_EQ(l.rc, 0);
  test::TempDir dest("unknown");
  for (const Record &r : l.records) {
    SCOPED_TRACE(r.filename);
    int rc = toFolder(member(), path, r.position, dest.path);
    if (std::string(r.filename) == "odd.bin") {
      EXPECT_EQ(rc, 3);
      EXPECT_FALSE(test::fileExists(dest / "odd.bin"));
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_TRUE(test::readFile(dest / "fine.txt") == "fine\n");
    }
  }
  EXPECT_EQ(leftIn(dest.path).size(), l.records.size() - 1);
}

// odd.tar: regular entries (typeflag 0) named "a/b/" and "/" with data between good entries.
// libarchive takes them for folders and meets their data where it looks for headers; bsdtar
// passes over those blocks and lists the rest, and so must the member.
TEST(ArcHostile, OddTarEntriesCostOnlyThemselves) {
  struct Good {
    const char *name;
    std::string bytes;
  } good[] = {{"first.txt", "the first good entry\n"},
              {"middle.txt", "between the odd ones\n"},
              {"last.txt", "the last good entry\n"}};
  std::string path = archivePath("odd.tar");
  Listing l = listFile(member(), path);
  ASSERT_EQ(l.rc, 0);
  std::vector<std::string> files;
  for (const Record &r : l.records)
    if (r.filename[0]) files.push_back(std::string(r.path) + r.filename);
  EXPECT_EQ(files, (std::vector<std::string>{"first.txt", "middle.txt", "last.txt"}));
  for (const Good &g : good) {
    SCOPED_TRACE(g.name);
    Record r{};
    ASSERT_EQ(member().getFileInfo(path.c_str(), 0, g.name, 0, &r), 0);
    Block b = toMemory(member(), path, r.position);
    ASSERT_EQ(b.rc, 0);
    EXPECT_TRUE(b.bytes == g.bytes);
  }
}

struct Call {
  std::string path;
  int what;  // 0 list the file, 1 list its image in memory, 2 extract its first header
  int rc;
};

DWORD WINAPI runCall(void *data) {
  Call &c = *static_cast<Call *>(data);
  if (c.what == 0) {
    c.rc = listFile(member(), c.path).rc;
  } else if (c.what == 1) {
    std::string bytes = test::readFile(c.path);
    HLOCAL block = nullptr;
    c.rc = take(member().getArchiveInfo(bytes.data(), static_cast<zemu::SpiLong>(bytes.size()),
                                        kMemoryInput, &block), block).rc;
  } else {
    c.rc = toMemory(member(), c.path, 0).rc;
  }
  return 0;
}

// A rar5 file of libarchive's own tests whose solid directory entry declares data, and a copy
// with one byte changed: libarchive 3.6.2 answered every header call after it with the same
// failure without moving on, so a listing never ended. Each call must answer an error; a call
// still running after a minute is a hang (no speed is measured), and the process ends, since
// the hung call holds the member.
TEST(ArcHostile, Rar5SolidFolderWithDataAnswersAnErrorInsteadOfLoopingForEver) {
  const char *files[] = {"test_read_format_rar5_bad_window_sz_in_mltarc_file.rar",
                         "mutant-test_read_format_rar5_bad_window_sz_in_mltarc_file.rar"};
  for (const char *file : files) {
    for (int what = 0; what < 3; ++what) {
      SCOPED_TRACE(std::string(file) + " call " + std::to_string(what));
      Call c{archivePath(file), what, -100};
      HANDLE thread = CreateThread(nullptr, 0, runCall, &c, 0, nullptr);
      ASSERT_NE(thread, nullptr);
      if (WaitForSingleObject(thread, 60000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the call has not returned after 60 s";
        fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 1);
      }
      CloseHandle(thread);
      EXPECT_EQ(c.rc, 3);
    }
  }
}

// errno as a host may leave it after an allocation of its own failed: libarchive's name getters
// end the process when a name does not convert while errno holds ENOMEM, and the rar5 mutant's
// headers give such a name. The listing answers 3 as it does with errno clear (above), and a
// listing of an archive that reads answers 0.
TEST(ArcHostile, AnOutOfMemoryErrnoLeftByTheHostDoesNotEndTheProcess) {
  errno = ENOMEM;
  Listing mutant =
      listFile(member(), archivePath("mutant-test_read_format_rar5_bad_window_sz_in_mltarc_file.rar"));
  EXPECT_EQ(mutant.rc, 3);
  errno = ENOMEM;
  Listing rar = listFile(member(), archivePath("test_read_format_rar_unicode.rar"));
  EXPECT_EQ(rar.rc, 0);
  EXPECT_FALSE(rar.records.empty());
}

TEST(ArcHostile, TheEntryLimitSettingLeavesLargerEntriesOut) {
  // A copy of the member with a 1 MiB limit beside it: big.bin (1.5 MiB) is no longer listed.
  test::TempDir dir("limit");
  test::copyFileTo(test::buildPath(kArcFile), dir / kArcFile);
  test::writeFile(dir / "ARC00AM.INI", "[Limits]\r\nMaxEntryMiB=1\r\n");
  Member limited = load(dir / kArcFile);
  ASSERT_NE(limited.module, nullptr);
  Listing l = listFile(limited, archivePath("sample.7z"));
  ASSERT_EQ(l.rc, 0);
  size_t files = 0;
  for (const Record &r : l.records) {
    EXPECT_STRNE(r.filename, "big.bin");
    files += r.filename[0] != 0;
  }
  EXPECT_GT(files, 0u);
  FreeLibrary(limited.module);
}

TEST(ArcDirectory, AnArchiveReplacedUnderTheSameNameIsReadAnew) {
  test::TempDir dir("replaced");
  std::string path = dir / "a.arc";
  test::copyFileTo(archivePath("sample.7z"), path);
  Listing first = listFile(member(), path);
  ASSERT_EQ(first.rc, 0);
  test::copyFileTo(archivePath("test_read_format_rar5_multiple_files_solid.rar"), path);
  Listing second = listFile(member(), path);
  ASSERT_EQ(second.rc, 0);
  ASSERT_EQ(second.records.size(), shownRows("test_read_format_rar5_multiple_files_solid.rar").size());
  Block b = toMemory(member(), path, second.records[0].position);
  ASSERT_EQ(b.rc, 0);
  EXPECT_TRUE(b.bytes == reference("test_read_format_rar5_multiple_files_solid.rar",
                                   second.records[0].position));
}

}  // namespace
