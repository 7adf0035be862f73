// Damaged archives and hostile names: a cut or corrupted archive gives an error and no file, never
// a crash or a short file, at every cut and every flipped byte of a small archive, from disk and
// from an image that ends at an inaccessible page, while the same archive intact gives every file
// whole; and no entry name writes outside the folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/member_host.h"

namespace {

DWORD positionOf(const std::string &archive, const std::string &source) {
  for (const mt::Row &row : mt::manifest(archive))
    if (row.source == source && row.shown) return row.position;
  ADD_FAILURE() << "no " << source << " in " << archive;
  return 0;
}

TEST(Damage, BrokenArchivesGiveAnErrorAndNoFile) {
  // damaged copy, listing result, source of the damaged entry, its GetFile result, source of an
  // entry that is still whole (none: the archive cannot be read at all)
  struct Case {
    const char *archive;
    int listing;
    const char *damaged;
    int extract;
    const char *whole;
  } cases[] = {
      {"ustar-cut.tar", 3, "big.bin", 3, "readme.txt"},
      {"ustar-badsum.tar", 3, "docs/guide.txt", 3, "readme.txt"},
      {"deflate-cut.zip", 3, "big.bin", 3, nullptr},
      {"deflate-badcrc.zip", 0, "big.bin", 3, "readme.txt"},
      {"deflate-longer.zip", 0, "readme.txt", 3, "docs/guide.txt"},
      {"deflate-shorter.zip", 0, "readme.txt", 3, "docs/guide.txt"},
      {"store-badcrc.zip", 0, "readme.txt", 3, "docs/guide.txt"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.archive);
    const mt::Member &m = mt::memberFor(c.archive);
    std::string path = mt::archivePath(c.archive);
    EXPECT_EQ(mt::listFile(m, path).rc, c.listing);
    EXPECT_EQ(mt::listImage(m, test::readFile(path)).rc, c.listing) << "from memory";
    test::TempDir dest("damage");
    DWORD position = positionOf(c.archive, c.damaged);
    // A file of the entry's name survives the failed extraction unchanged.
    std::string name = c.damaged;
    name = name.substr(name.rfind('/') + 1);
    test::writeFile(dest / name, "an older file");
    EXPECT_EQ(mt::extractToFolder(m, path, position, dest.path), c.extract);
    EXPECT_EQ(mt::contents(dest.path), std::vector<std::string>{name}) << "left a file behind";
    EXPECT_EQ(test::readFile(dest / name), "an older file");
    EXPECT_EQ(mt::extractToMemory(m, path, position).rc, c.extract);
    if (c.whole) {
      mt::Extracted out = mt::extractToMemory(m, path, positionOf(c.archive, c.whole));
      EXPECT_EQ(out.rc, 0);
      EXPECT_TRUE(mt::holds(out, mt::sourceBytes(c.whole)));
    }
  }
}

// The sources of an archive's listed files, by path and name.
std::map<std::string, std::string> sourcesByName(const std::string &archive) {
  std::map<std::string, std::string> out;
  for (const mt::Row &row : mt::manifest(archive))
    if (row.shown && !row.name.empty()) out[row.path + row.name] = mt::sourceBytes(row.source);
  return out;
}

// Lists a copy of an archive from disk and from memory and extracts every file it lists. A
// damaged copy may fail any call, but a file that extracts must be whole when checkBytes, and one
// that fails must leave nothing in dest. The intact archive must list exactly the files of
// sources and give every one of them whole, to dest and to memory.
void exerciseCopy(const mt::Member &m, const std::string &bytes, const std::string &path,
                  const std::string &dest, const std::map<std::string, std::string> &sources,
                  bool checkBytes, bool intact) {
  test::writeFile(path, bytes);
  mt::Listing image = mt::listImage(m, bytes);
  mt::Listing listing = mt::listFile(m, path);
  if (intact) {
    EXPECT_EQ(listing.rc, 0) << "the intact archive is not listed";
    EXPECT_EQ(image.rc, 0) << "the intact archive is not listed from memory";
    std::vector<std::string> listed, expected;
    for (const mt::Record &r : listing.records)
      if (r.filename[0]) listed.push_back(std::string(r.path) + r.filename);
    std::sort(listed.begin(), listed.end());
    for (const auto &source : sources) expected.push_back(source.first);
    EXPECT_EQ(listed, expected) << "the intact archive's files";
    EXPECT_EQ(image.records.size(), listing.records.size()) << "from memory";
  }
  for (const mt::Record &r : listing.records) {
    if (!r.filename[0]) continue;
    std::string name = std::string(r.path) + r.filename;
    auto known = sources.find(name);
    int rc = mt::extractToFolder(m, path, r.position, dest);
    if (intact) {
      EXPECT_EQ(rc, 0) << name << ": a file of the intact archive is not extracted";
    }
    if (rc == 0) {
      EXPECT_EQ(mt::contents(dest), std::vector<std::string>{r.filename})
          << name << ": not written under its own name";
      std::string got = test::readFile(dest + r.filename);
      EXPECT_EQ(got.size(), r.filesize) << name << ": short or long file";
      if (checkBytes && known != sources.end()) {
        EXPECT_TRUE(got == known->second) << name << ": extracted wrong bytes";
      }
      DeleteFileA((dest + r.filename).c_str());
    }
    EXPECT_EQ(mt::contents(dest), std::vector<std::string>{}) << name << " rc " << rc;
    mt::Extracted out = mt::extractToMemory(m, path, r.position);
    if (intact) {
      EXPECT_EQ(out.rc, 0) << name << ": a file of the intact archive is not extracted to memory";
    }
    if (out.rc == 0 && checkBytes && known != sources.end()) {
      EXPECT_TRUE(mt::holds(out, known->second)) << name;
    }
  }
}

TEST(Damage, EveryCutFailsCleanlyOrGivesWholeFiles) {
  for (const char *archive : {"small.tar", "small.zip", "names.zip"}) {
    SCOPED_TRACE(archive);
    const mt::Member &m = mt::memberFor(archive);
    std::string whole = test::readFile(mt::archivePath(archive));
    std::map<std::string, std::string> sources = sourcesByName(archive);
    test::TempDir dir("cuts");
    std::string dest = dir / "out\\";
    CreateDirectoryA(dest.c_str(), nullptr);
    size_t step = whole.size() / 400 + 1;
    // Every step-th cut, then the whole length: the intact archive, which must give every file.
    std::vector<size_t> lengths;
    for (size_t length = 0; length < whole.size(); length += step) lengths.push_back(length);
    lengths.push_back(whole.size());
    for (size_t length : lengths) {
      bool intact = length == whole.size();
      SCOPED_TRACE(intact ? "intact" : "cut to " + std::to_string(length) + " bytes");
      // A file of its own for each copy: the member keeps the last archive it read open.
      exerciseCopy(m, whole.substr(0, length), dir / ("cut" + std::to_string(length) + ".bin"),
                   dest, sources, true, intact);
      if (HasFatalFailure() || testing::Test::HasFailure()) return;
    }
  }
}

TEST(Damage, EveryFlippedByteFailsCleanlyOrGivesWholeFiles) {
  // archive, bytes to flip, whether whole files must have the right bytes (tar data has no
  // checksum); zip archives are flipped up to the end of the end record, leaving out the comment
  enum Span { kEverything, kCentralDirectory, kReadmeHeader };
  struct Case {
    const char *archive;
    Span span;
    bool checkBytes;
  } cases[] = {{"small.zip", kEverything, true},
               {"names.zip", kCentralDirectory, true},  // the names of every kind
               {"small.tar", kReadmeHeader, false}};
  const size_t kEndRecord = 22, kDirectoryOffsetField = 16;
  const size_t kReadmeAt = 1536, kTarHeader = 512;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.archive);
    const mt::Member &m = mt::memberFor(c.archive);
    std::string whole = test::readFile(mt::archivePath(c.archive));
    std::map<std::string, std::string> sources = sourcesByName(c.archive);
    test::TempDir dir("flips");
    std::string dest = dir / "out\\";
    CreateDirectoryA(dest.c_str(), nullptr);
    size_t from = 0, to = whole.size();
    if (c.span == kReadmeHeader) {
      from = kReadmeAt;
      to = kReadmeAt + kTarHeader;
    } else {
      size_t end = whole.rfind(std::string("PK\x05\x06", 4));
      ASSERT_NE(end, std::string::npos);
      to = end + kEndRecord;
      if (c.span == kCentralDirectory) {
        DWORD offset;
        memcpy(&offset, whole.data() + end + kDirectoryOffsetField, sizeof offset);
        from = offset;
      }
    }
    ASSERT_LT(from, to);
    ASSERT_LE(to, whole.size());
    {
      // Unflipped, every file comes out whole, its bytes checked whatever the format.
      SCOPED_TRACE("no byte flipped");
      exerciseCopy(m, whole, dir / "intact.bin", dest, sources, true, true);
      if (testing::Test::HasFailure()) return;
    }
    for (size_t at = from; at < to; ++at) {
      SCOPED_TRACE("byte " + std::to_string(at) + " flipped");
      std::string copy = whole;
      copy[at] ^= 0xFF;
      exerciseCopy(m, copy, dir / ("flip" + std::to_string(at) + ".bin"), dest, sources,
                   c.checkBytes, false);
      if (testing::Test::HasFailure()) return;
    }
  }
}

TEST(Escape, NoEntryNameWritesOutsideTheDestination) {
  for (const char *archive : {"evil.tar", "evil.zip"}) {
    SCOPED_TRACE(archive);
    const mt::Member &m = mt::memberFor(archive);
    test::TempDir root("escape");
    std::string dest = root / "a\\b\\";
    CreateDirectoryA((root / "a").c_str(), nullptr);
    CreateDirectoryA(dest.c_str(), nullptr);
    char cwd[MAX_PATH];
    GetCurrentDirectoryA(sizeof cwd, cwd);
    SetCurrentDirectoryA(root.path.c_str());
    std::vector<std::string> written;
    // Every member of the archive, listed or not, asked for by its position.
    for (const mt::Row &row : mt::manifest(archive)) {
      SCOPED_TRACE(mt::describe(row));
      int rc = mt::extractToFolder(m, mt::archivePath(archive), row.position, dest);
      EXPECT_EQ(rc == 0, row.shown) << "rc " << rc;
      if (rc == 0) written.push_back("a\\b\\" + row.name);
      EXPECT_EQ(mt::extractToMemory(m, mt::archivePath(archive), row.position).rc == 0, row.shown);
    }
    SetCurrentDirectoryA(cwd);
    std::vector<std::string> expected = {"a\\", "a\\b\\"};
    expected.insert(expected.end(), written.begin(), written.end());
    std::vector<std::string> found = mt::contents(root.path);
    std::sort(expected.begin(), expected.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
    EXPECT_EQ(written.size(), 3u) << "safe.txt, dot\\ok.txt and a\\b.txt are the harmless ones";
    for (const char *outside : {"C:\\abs.txt", "C:\\lead.txt", "C:\\x\\drive2.txt", "C:\\up.txt",
                                "C:\\escape.txt", "C:\\bs.txt"})
      EXPECT_FALSE(test::fileExists(outside)) << outside;
  }
}

}  // namespace
