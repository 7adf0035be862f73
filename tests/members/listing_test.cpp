// Listings and entry look-ups against the manifests that Python's tarfile and zipfile give for
// the same archives: every field of every record, from disk, from memory and from an archive
// that starts inside a larger file, and GetFileInfo with and without the case flag.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/member_host.h"

namespace {

// Only the position takes the shift: a manifest counts from the start of the archive, so an entry
// at 512 in an archive that begins 3000 bytes into a file must be listed at 3512. The checks are
// EXPECTs, so one call reports every field that differs.
void expectRecordIs(const mt::Record &r, const mt::Row &row, DWORD shift = 0) {
  EXPECT_STREQ(reinterpret_cast<const char *>(r.method), row.method.c_str());
  EXPECT_EQ(r.position, row.position + shift);
  EXPECT_EQ(r.compsize, row.compsize);
  EXPECT_EQ(r.filesize, row.filesize);
  EXPECT_EQ(r.timestamp, row.mtime);
  EXPECT_EQ(r.crc, row.crc);
  EXPECT_EQ(std::string(r.path), row.path);
  EXPECT_EQ(std::string(r.filename), row.name);
}

TEST(Listing, EveryRecordMatchesTheManifest) {
  for (const std::string &archive : mt::intactArchives()) {
    SCOPED_TRACE(archive);
    // Rows that the running code page does not show are dropped and the rest keep their order, so
    // row i belongs to record i.
    std::vector<mt::Row> rows = mt::shownRows(mt::manifest(archive));
    ASSERT_FALSE(rows.empty());
    mt::Listing listing = mt::listFile(mt::memberFor(archive), mt::archivePath(archive));
    ASSERT_EQ(listing.rc, 0);
    EXPECT_TRUE(listing.terminated) << "no end record inside the block";
    // Must be fatal: the loop below indexes both lists by the same i.
    ASSERT_EQ(listing.records.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(mt::describe(rows[i]));
      expectRecordIs(listing.records[i], rows[i]);
    }
  }
}

// The records are compared as raw bytes, so whatever follows the end of a string inside its field
// has to agree as well. The image comes from listImage, which puts it right before an inaccessible
// page; a read past its last byte faults instead of passing unseen.
TEST(Listing, FromMemoryEqualsFromDisk) {
  for (const std::string &archive : mt::intactArchives()) {
    SCOPED_TRACE(archive);
    const mt::Member &m = mt::memberFor(archive);
    mt::Listing disk = mt::listFile(m, mt::archivePath(archive));
    mt::Listing memory = mt::listImage(m, test::readFile(mt::archivePath(archive)));
    ASSERT_EQ(memory.rc, 0);
    ASSERT_EQ(memory.records.size(), disk.records.size());
    for (size_t i = 0; i < disk.records.size(); ++i)
      EXPECT_EQ(memcmp(&memory.records[i], &disk.records[i], sizeof(mt::Record)), 0)
          << "record " << i << " (" << disk.records[i].path << disk.records[i].filename << ")";
  }
}

TEST(Listing, ArchiveInsideALargerFile) {
  // 3000 is 5 * 512 + 440, so a member that rounded the offset to whole blocks would miss the
  // first header.
  const std::string kLead(3000, 'L');  // not a multiple of tar's 512-byte blocks
  test::TempDir dir("inside");
  for (const char *archive : {"small.tar", "small.zip"}) {
    SCOPED_TRACE(archive);
    const mt::Member &m = mt::memberFor(archive);
    std::string path = dir / (std::string("lead-") + archive);
    test::writeFile(path, kLead + test::readFile(mt::archivePath(archive)));
    std::vector<mt::Row> rows = mt::shownRows(mt::manifest(archive));
    mt::Listing listing = mt::listFile(m, path, static_cast<long>(kLead.size()));
    ASSERT_EQ(listing.rc, 0);
    ASSERT_EQ(listing.records.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(mt::describe(rows[i]));
      expectRecordIs(listing.records[i], rows[i], static_cast<DWORD>(kLead.size()));
      // A row with an empty name has no file contents to compare.
      if (rows[i].name.empty()) continue;
      // The listed position is where GetFile finds the entry in that file.
      mt::Extracted out = mt::extractToMemory(m, path, listing.records[i].position);
      EXPECT_EQ(out.rc, 0);
      // An empty source is matched by a block of one byte, see holds.
      EXPECT_TRUE(mt::holds(out, mt::sourceBytes(rows[i].source)));
    }
  }
}

// Result 2 is wanted for a file that is there but of another kind, an empty one included, and 6
// for a path that does not exist. listFile also checks on each refusal that the member handed over
// no block.
TEST(Listing, OtherFilesAreRefused) {
  // member, file, result
  struct Case {
    const char *member;
    std::string path;
    int rc;
  } cases[] = {
      {"TAR00AM.SPI", mt::archivePath("small.zip"), 2},
      {"ZIP00AM.SPI", mt::archivePath("small.tar"), 2},
      {"TAR00AM.SPI", mt::archivePath("src/readme.txt"), 2},
      {"ZIP00AM.SPI", mt::archivePath("src/readme.txt"), 2},
      {"TAR00AM.SPI", mt::archivePath("src/empty.txt"), 2},
      {"ZIP00AM.SPI", mt::archivePath("src/empty.txt"), 2},
      {"TAR00AM.SPI", mt::archivePath("no-such.tar"), 6},
      {"ZIP00AM.SPI", mt::archivePath("no-such.zip"), 6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.member) + " " + c.path);
    EXPECT_EQ(mt::listFile(mt::member(c.member), c.path).rc, c.rc);
  }
}

TEST(FileInfo, FindsEveryListedEntryByItsFullName) {
  for (const std::string &archive : mt::intactArchives()) {
    SCOPED_TRACE(archive);
    const mt::Member &m = mt::memberFor(archive);
    std::string path = mt::archivePath(archive);
    std::string bytes = test::readFile(path);
    // Declared outside the entry loop, so one guarded copy of the archive serves every look-up
    // from memory.
    mt::GuardedBuffer image(bytes);
    mt::Listing listing = mt::listFile(m, path);
    ASSERT_EQ(listing.rc, 0);
    // Without this a listing that came back short would pass, as the loop only visits what was
    // listed.
    ASSERT_EQ(listing.records.size(), mt::shownRows(mt::manifest(archive)).size());
    for (const mt::Record &r : listing.records) {
      // The path already ends in its backslash; for a folder the file name is empty and the path
      // alone is the name asked for.
      std::string name = std::string(r.path) + r.filename;
      SCOPED_TRACE(name);
      mt::Record found;
      // Bytes the member leaves unwritten stay 0x55 and show in the memcmp. The fill is repeated
      // before the second call so that the first call's answer cannot pass for it.
      memset(&found, 0x55, sizeof found);
      EXPECT_EQ(m.getFileInfo(path.c_str(), 0, name.c_str(), 0, &found), 0);
      EXPECT_EQ(memcmp(&found, &r, sizeof r), 0);
      memset(&found, 0x55, sizeof found);
      // With kMemoryInput the first argument is the image and the second its length, where the
      // call above has a path and an offset.
      EXPECT_EQ(m.getFileInfo(image.data, static_cast<long>(bytes.size()), name.c_str(),
                              mt::kMemoryInput, &found),
                0);
      EXPECT_EQ(memcmp(&found, &r, sizeof r), 0);
    }
  }
}

TEST(FileInfo, CaseIsIgnoredOnlyWhenAsked) {
  // archive, name asked for, flag, the entry found (path + name; none: not found)
  struct Case {
    const char *archive;
    const char *name;
    unsigned flag;
    // Spelled as the archive has it, not as it was asked for.
    const char *found;
  } cases[] = {
      {"ustar.tar", "MixedCase.TXT", 0, "MixedCase.TXT"},
      {"ustar.tar", "mixedcase.txt", 0, nullptr},
      {"ustar.tar", "mixedcase.txt", mt::kIgnoreCase, "MixedCase.TXT"},
      {"deflate.zip", "DOCS\\DEEP\\ER\\NESTED.TXT", mt::kIgnoreCase, "docs\\deep\\er\\nested.txt"},
      {"deflate.zip", "DOCS\\DEEP\\ER\\NESTED.TXT", 0, nullptr},
      {"store.zip", "Docs\\", mt::kIgnoreCase, "docs\\"},
      {"store.zip", "docs\\guide", mt::kIgnoreCase, nullptr},
      {"store.zip", "guide.txt", mt::kIgnoreCase, nullptr},
      {"store.zip", "", mt::kIgnoreCase, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.archive) + " " + c.name + " flag " + std::to_string(c.flag));
    const mt::Member &m = mt::memberFor(c.archive);
    // Zeroed because the EXPECT on rc does not stop the test: after a failed call path and
    // filename are still read as strings.
    mt::Record found = {};
    int rc = m.getFileInfo(mt::archivePath(c.archive).c_str(), 0, c.name, c.flag, &found);
    if (c.found) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(std::string(found.path) + found.filename, c.found);
    } else {
      EXPECT_NE(rc, 0);
    }
  }
}

}  // namespace
