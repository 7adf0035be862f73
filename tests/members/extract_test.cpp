// Extraction with GetFile: every listed file of every sample archive, to a folder and to memory,
// equals its source byte for byte; entries that are not listed are never written; the progress
// callback runs from 0 to its denominator and stops the extraction when it answers nonzero.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/member_host.h"

namespace {

// EntriesNotListedAreNeverWritten takes exactly the rows this turns down, so each manifest row is
// either extracted and compared or must be refused. A shown row with an empty name counts as
// refused.
bool isListedFile(const mt::Row &row) { return row.shown && !row.name.empty(); }

TEST(Extract, EveryListedFileToAFolderEqualsItsSource) {
  for (const std::string &archive : mt::intactArchives()) {
    SCOPED_TRACE(archive);
    const mt::Member &m = mt::memberFor(archive);
    int index = 0;
    for (const mt::Row &row : mt::manifest(archive)) {
      if (!isListedFile(row)) continue;
      SCOPED_TRACE(mt::describe(row));
      test::TempDir dest("extract");
      // Hosts pass the folder with or without its final backslash.
      std::string folder = dest.path;
      // The index grows before it is tested, so the first, third and later odd files get the
      // folder without its final backslash and the even ones get it whole.
      if (++index % 2) folder.pop_back();
      ASSERT_EQ(mt::extractToFolder(m, mt::archivePath(archive), row.position, folder), 0);
      // The folder is new for each row, so this also fails when anything besides the entry is left
      // in it.
      EXPECT_EQ(mt::contents(dest.path), std::vector<std::string>{row.name});
      EXPECT_TRUE(test::readFile(dest / row.name) == mt::sourceBytes(row.source))
          << "the extracted bytes differ from the source";
    }
  }
}

TEST(Extract, EveryListedFileToMemoryEqualsItsSource) {
  for (const std::string &archive : mt::intactArchives()) {
    SCOPED_TRACE(archive);
    const mt::Member &m = mt::memberFor(archive);
    for (const mt::Row &row : mt::manifest(archive)) {
      if (!isListedFile(row)) continue;
      SCOPED_TRACE(mt::describe(row));
      mt::Extracted out = mt::extractToMemory(m, mt::archivePath(archive), row.position);
      ASSERT_EQ(out.rc, 0);
      EXPECT_TRUE(mt::holds(out, mt::sourceBytes(row.source)));
    }
  }
}

TEST(Extract, EntriesNotListedAreNeverWritten) {
  for (const std::string &archive : mt::intactArchives()) {
    SCOPED_TRACE(archive);
    const mt::Member &m = mt::memberFor(archive);
    // One folder serves all rows of the archive, so the check after the loop also catches a file
    // written by a call that then answered nonzero.
    test::TempDir dest("unlisted");
    for (const mt::Row &row : mt::manifest(archive)) {
      if (isListedFile(row)) continue;  // folders, links and names left out
      SCOPED_TRACE(mt::describe(row));
      EXPECT_NE(mt::extractToFolder(m, mt::archivePath(archive), row.position, dest.path), 0);
      EXPECT_NE(mt::extractToMemory(m, mt::archivePath(archive), row.position).rc, 0);
    }
    EXPECT_EQ(mt::contents(dest.path), std::vector<std::string>{});
  }
}

TEST(Extract, PositionsOfNoEntryAreRefused) {
  for (const char *archive : {"small.tar", "small.zip"}) {
    SCOPED_TRACE(archive);
    const mt::Member &m = mt::memberFor(archive);
    std::string path = mt::archivePath(archive);
    DWORD size = static_cast<DWORD>(test::readFile(path).size());
    test::TempDir dest("nowhere");
    // Two offsets near the start where no entry begins, the exact end of the file, one 512-byte
    // block past it, and the largest positive 32-bit value. The casts give the list a single
    // element type.
    for (DWORD position : {DWORD(1), DWORD(100), size, size + 512, DWORD(0x7FFFFFFF)}) {
      SCOPED_TRACE(position);
      EXPECT_NE(mt::extractToFolder(m, path, position, dest.path), 0);
    }
    EXPECT_EQ(mt::contents(dest.path), std::vector<std::string>{});
  }
}

TEST(Extract, ReplacesAFileOfTheSameName) {
  for (const char *archive : {"ustar.tar", "deflate.zip"}) {
    SCOPED_TRACE(archive);
    test::TempDir dest("replace");
    // The old content has to go completely: if the source is shorter than 5,000 bytes, writing
    // over the file without truncating it would leave a tail of 'o'.
    test::writeFile(dest / "readme.txt", std::string(5000, 'o'));
    for (const mt::Row &row : mt::manifest(archive)) {
      if (row.name != "readme.txt") continue;
      EXPECT_EQ(mt::extractToFolder(mt::memberFor(archive), mt::archivePath(archive), row.position,
                                    dest.path),
                0);
    }
    // This also guards the loop above: if no row were named readme.txt, nothing would be extracted
    // and the old 'o' bytes would fail here.
    EXPECT_TRUE(test::readFile(dest / "readme.txt") == mt::sourceBytes("readme.txt"));
    EXPECT_EQ(mt::contents(dest.path), std::vector<std::string>{"readme.txt"});
  }
}

TEST(Extract, UnusableDestinationsFailWithoutWriting) {
  test::TempDir base("badplace");
  // 240 characters plus the 10 of readme.txt make 250, so the temporary folder's own path and a
  // separator need to add only 10 more to reach 260.
  std::string deep = base.path + std::string(240, 'd');  // with the name past MAX_PATH
  // destination folder
  for (const std::string &folder : {base / "missing\\", deep, std::string()}) {
    SCOPED_TRACE(folder);
    for (const char *archive : {"small.tar", "small.zip"}) {
      SCOPED_TRACE(archive);
      for (const mt::Row &row : mt::manifest(archive)) {
        if (row.name != "readme.txt") continue;
        EXPECT_NE(mt::extractToFolder(mt::memberFor(archive), mt::archivePath(archive),
                                      row.position, folder),
                  0);
      }
    }
  }
  EXPECT_EQ(mt::contents(base.path), std::vector<std::string>{});
}

struct Progress {
  std::vector<std::pair<int, int>> calls;
  size_t stopAt = 0;  // answer nonzero at this call (1 is the first); 0 never
};

// lData is the address of a Progress on the test's stack, so that object must outlive the
// extraction call it is passed to.
int WINAPI record(int num, int denom, zemu::SpiLong lData) {
  static_assert(sizeof(zemu::SpiLong) == sizeof(Progress *), "lData carries a pointer");
  Progress *p = reinterpret_cast<Progress *>(lData);
  p->calls.emplace_back(num, denom);
  // The call is stored before the comparison, so the size is this call's number, and a stopAt of 0
  // can never match. Only equality answers 1: an extractor that goes on after the stop gets 0
  // again and is recorded, which the size checks in StopsWhenTheCallbackAsks then notice.
  return p->calls.size() == p->stopAt ? 1 : 0;
}

// archive, source of the entry
struct Target {
  const char *archive;
  const char *source;
};
// The big.bin rows are the ones held to more than 10 calls. The empty.txt rows make sure that an
// entry without data still reports a start and an end.
const Target kTargets[] = {
    {"ustar.tar", "big.bin"},    {"store.zip", "big.bin"},     {"deflate.zip", "big.bin"},
    {"ustar.tar", "empty.txt"},  {"deflate.zip", "empty.txt"}, {"small.zip", "readme.txt"},
    {"small.tar", "readme.txt"},
};

// Gives the first listed row with this source. If there is none, the test is marked failed but
// goes on with position 0, so later failures of that target follow from this one.
DWORD positionOf(const char *archive, const char *source) {
  for (const mt::Row &row : mt::manifest(archive))
    if (row.source == source && isListedFile(row)) return row.position;
  ADD_FAILURE() << "no " << source << " in " << archive;
  return 0;
}

void expectRunsFromZeroToDenominator(const Progress &p, bool big) {
  // Must come first, and be fatal, because front() and back() need a filled vector. A failure
  // leaves only this helper, not the calling test.
  ASSERT_GE(p.calls.size(), 2u);
  int denom = p.calls.front().second;
  EXPECT_GT(denom, 0);
  EXPECT_EQ(p.calls.front().first, 0);
  EXPECT_EQ(p.calls.back().first, denom);
  for (size_t k = 0; k < p.calls.size(); ++k) {
    EXPECT_EQ(p.calls[k].second, denom) << "call " << k;
    if (k) {
      // Equal neighbours are allowed, so 0, 0, 50, 100 passes while 0, 50, 40, 100 fails.
      EXPECT_GE(p.calls[k].first, p.calls[k - 1].first) << "call " << k;
    }
  }
  if (big) {
    EXPECT_GT(p.calls.size(), 10u) << "a large entry reports while it is extracted";
  }
}

TEST(Progress, RunsFromZeroToTheDenominator) {
  for (const Target &t : kTargets) {
    SCOPED_TRACE(std::string(t.archive) + " " + t.source);
    const mt::Member &m = mt::memberFor(t.archive);
    DWORD position = positionOf(t.archive, t.source);
    // Wrapped in a std::string so that the characters are compared, not the addresses of two
    // literals.
    bool big = std::string(t.source) == "big.bin";
    test::TempDir dest("progress");
    Progress toFolder;
    EXPECT_EQ(mt::extractToFolder(m, mt::archivePath(t.archive), position, dest.path, record,
                                  reinterpret_cast<zemu::SpiLong>(&toFolder)),
              0);
    expectRunsFromZeroToDenominator(toFolder, big);
    // A second record is needed: in a shared one the count would drop from the denominator back to
    // 0 and fail the rising order check.
    Progress toMemory;
    EXPECT_EQ(mt::extractToMemory(m, mt::archivePath(t.archive), position, record,
                                  reinterpret_cast<zemu::SpiLong>(&toMemory))
                  .rc,
              0);
    expectRunsFromZeroToDenominator(toMemory, big);
  }
}

TEST(Progress, StopsWhenTheCallbackAsks) {
  for (const Target &t : kTargets) {
    const mt::Member &m = mt::memberFor(t.archive);
    DWORD position = positionOf(t.archive, t.source);
    Progress count;
    // This run keeps stopAt at 0 and only counts the calls. The stops below rely on later
    // extractions of the same entry, to a folder as well, making the same number of calls.
    mt::extractToMemory(m, mt::archivePath(t.archive), position, record,
                        reinterpret_cast<zemu::SpiLong>(&count));
    size_t calls = count.calls.size();
    // The first, a middle and the last call: 11 calls give 1, 6 and 11, and 2 calls give 1, 1 and
    // 2. Stopping at the last call matters because the progress is then already at its
    // denominator, yet the result must still be 1 and no file may remain.
    for (size_t stopAt : {size_t(1), (calls + 1) / 2, calls}) {
      SCOPED_TRACE(std::string(t.archive) + " " + t.source + " stop at call " +
                   std::to_string(stopAt) + " of " + std::to_string(calls));
      test::TempDir dest("stop");
      Progress p;
      p.stopAt = stopAt;
      EXPECT_EQ(mt::extractToFolder(m, mt::archivePath(t.archive), position, dest.path, record,
                                    reinterpret_cast<zemu::SpiLong>(&p)),
                1);
      EXPECT_EQ(p.calls.size(), stopAt) << "went on after the callback asked to stop";
      EXPECT_EQ(mt::contents(dest.path), std::vector<std::string>{}) << "left a file behind";
      Progress q;
      q.stopAt = stopAt;
      EXPECT_EQ(mt::extractToMemory(m, mt::archivePath(t.archive), position, record,
                                    reinterpret_cast<zemu::SpiLong>(&q))
                    .rc,
                1);
      EXPECT_EQ(q.calls.size(), stopAt);
    }
  }
}

}  // namespace
