// What ARC00AM keeps between calls: the archive file, held open while calls come and closed a
// moment after, so that another program can still rename a new file over it or delete it, and
// the entries it has decoded, so that paging forward and back through a solid archive decodes
// each entry once. The member's debug export
// ArcDebugCounts tells what it did: entries decoded, GetFile calls answered from the cache,
// entries spilled to the temporary file, libarchive readers opened, archive files opened.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/records.h"
#include "support/host.h"
#include "support/member_host.h"

namespace {

const char kArc[] = "ARC00AM.SPI";  // member_host names the 64-bit build .SPH

struct Counts {
  DWORD decoded, served, spilled, readers, opens;
};

typedef int(WINAPI *DebugCountsFn)(DWORD *counts, int n);

Counts counts(const mt::Member &m) {
  Counts c{};
  auto fn = reinterpret_cast<DebugCountsFn>(
      reinterpret_cast<void *>(GetProcAddress(m.module, "ArcDebugCounts")));
  EXPECT_NE(fn, nullptr);
  DWORD all[5] = {};
  if (fn) {
    EXPECT_EQ(fn(all, 5), 5);
  }
  c.decoded = all[0];
  c.served = all[1];
  c.spilled = all[2];
  c.readers = all[3];
  c.opens = all[4];
  return c;
}

std::string arcArchive(const std::string &name) { return test::buildPath("arc_archives\\") + name; }

std::string reference(const std::string &archive, DWORD position) {
  return test::readFile(test::buildPath("arc_archives\\ref\\") + archive + "\\" +
                        std::to_string(position) + ".bin");
}

// The positions of the files the 8-bit listing shows, in archive order.
std::vector<DWORD> listed(const mt::Member &m, const std::string &path) {
  mt::Listing l = mt::listFile(m, path);
  EXPECT_EQ(l.rc, 0) << path;
  std::vector<DWORD> out;
  for (const mt::Record &r : l.records) out.push_back(static_cast<DWORD>(r.position));
  return out;
}

// Extracts each position in turn to memory and checks it against the bytes bsdtar extracted.
void expectEntries(const mt::Member &m, const std::string &path, const std::string &archive,
                   const std::vector<DWORD> &positions) {
  for (DWORD p : positions) {
    mt::Extracted out = mt::extractToMemory(m, path, p);
    EXPECT_EQ(out.rc, 0) << "position " << p;
    EXPECT_TRUE(mt::holds(out, reference(archive, p))) << "position " << p;
  }
}

std::vector<DWORD> reversed(std::vector<DWORD> v) { return std::vector<DWORD>(v.rbegin(), v.rend()); }

// The entries with data in archive (those bsdtar extracted): what the member may decode.
size_t filesIn(const std::string &archive) {
  WIN32_FIND_DATAA found;
  std::string pattern = test::buildPath("arc_archives\\ref\\") + archive + "\\*.bin";
  HANDLE h = FindFirstFileA(pattern.c_str(), &found);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << pattern;
  size_t n = 0;
  if (h == INVALID_HANDLE_VALUE) return n;
  do ++n; while (FindNextFileA(h, &found));
  FindClose(h);
  return n;
}

// Another program's rename of from over to, as an editor saves: it may have to wait until the
// member has closed the archive after the last call (a moment), but no longer than 10 s.
bool renameOver(const std::string &from, const std::string &to, DWORD &error) {
  for (int tries = 0; tries < 200; ++tries) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    error = GetLastError();
    Sleep(50);
  }
  return false;
}

TEST(ArcKept, TheArchiveStaysOpenYetARenameOverItOrADeleteIsSeenByTheNextCall) {
  mt::MemberCopy copy(kArc, "");  // the default settings
  const mt::Member &m = copy.m;
  ASSERT_NE(m.module, nullptr);
  test::TempDir dir("held");
  std::string path = dir / "album.arc";
  test::copyFileTo(arcArchive("sample.zip"), path);
  std::vector<DWORD> zip = listed(m, path);
  ASSERT_FALSE(zip.empty());
  expectEntries(m, path, "sample.zip", zip);
  expectEntries(m, path, "sample.zip", reversed(zip));
  EXPECT_EQ(counts(m).opens, 1u) << "the archive was opened again between calls";
  // Another program saves the archive as editors do, while the member holds it.
  std::string fresh = path + ".new";
  const char *other = "test_read_format_rar5_multiple_files_solid.rar";  // other contents
  test::copyFileTo(arcArchive(other), fresh);
  DWORD error = 0;
  ASSERT_TRUE(renameOver(fresh, path, error)) << "the held archive cannot be replaced: " << error;
  std::vector<DWORD> tar = listed(m, path);
  ASSERT_FALSE(tar.empty());
  expectEntries(m, path, other, reversed(tar));
  EXPECT_EQ(counts(m).opens, 2u);
  // And deletes it while the member holds it: the name goes once the member lets it go, and is
  // then free for a new file, which the next call reads.
  ASSERT_TRUE(DeleteFileA(path.c_str())) << "the held archive cannot be deleted: " << GetLastError();
  for (int tries = 0; tries < 200 && GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; ++tries)
    Sleep(50);
  EXPECT_NE(mt::listFile(m, path).rc, 0);
  EXPECT_NE(mt::extractToMemory(m, path, tar[0]).rc, 0);
  test::copyFileTo(arcArchive("sample.7z"), path);
  std::vector<DWORD> seven = listed(m, path);
  ASSERT_FALSE(seven.empty());
  expectEntries(m, path, "sample.7z", seven);
}

TEST(ArcKept, KeepOpenZeroClosesTheArchiveAfterEachCall) {
  mt::MemberCopy copy(kArc, "[Limits]\r\nKeepOpen=0\r\n");
  const mt::Member &m = copy.m;
  ASSERT_NE(m.module, nullptr);
  std::string path = arcArchive("sample.zip");
  std::vector<DWORD> zip = listed(m, path);
  expectEntries(m, path, "sample.zip", zip);
  EXPECT_EQ(counts(m).opens, 1u + zip.size());
}

// Paging through solid archives in the orders hosts use: each entry is decoded once, and going
// back decodes nothing and opens no reader. In a tarball the listing already decoded them all.
TEST(ArcCache, PagingForwardAndBackDecodesEachEntryOnce) {
  struct Case {
    const char *archive;
    const char *ini;
    bool listingDecodes;  // a compressed tarball: the listing keeps every entry
    bool spills;          // big.bin (1.5 MiB) goes to the spill file once extracted to memory
  } cases[] = {
      {"sample.7z", "", false, false},
      {"sample.7z", "[Limits]\r\nCacheMiB=1\r\n", false, true},
      {"sample.tar.xz", "", true, false},
      {"sample.tar.zst", "[Limits]\r\nCacheMiB=1\r\n", true, true},
      {"test_read_format_rar5_multiple_files_solid.rar", "", true, false},
  };
  for (const Case &c : cases) {
    for (int order = 0; order < 3; ++order) {  // forward then back; back then forward; middle out
      SCOPED_TRACE(std::string(c.archive) + (*c.ini ? " CacheMiB=1" : "") + " order " +
                   std::to_string(order));
      mt::MemberCopy copy(kArc, c.ini);
      const mt::Member &m = copy.m;
      ASSERT_NE(m.module, nullptr);
      std::string path = arcArchive(c.archive);
      std::vector<DWORD> files = listed(m, path);
      ASSERT_GE(files.size(), 3u);
      Counts listedCounts = counts(m);
      size_t all = filesIn(c.archive);
      EXPECT_EQ(listedCounts.decoded, c.listingDecodes ? all : 0u);
      std::vector<DWORD> first = order == 1 ? reversed(files) : files;
      if (order == 2) {  // from the middle entry out, alternately later and earlier
        first.assign(1, files[files.size() / 2]);
        for (size_t d = 1; first.size() < files.size(); ++d) {
          size_t mid = files.size() / 2;
          if (mid + d < files.size()) first.push_back(files[mid + d]);
          if (d <= mid) first.push_back(files[mid - d]);
        }
      }
      expectEntries(m, path, c.archive, first);
      Counts once = counts(m);
      EXPECT_EQ(once.decoded, all) << "entries decoded more than once, or not kept";
      EXPECT_EQ(once.readers - listedCounts.readers, c.listingDecodes ? 0u : 1u);
      expectEntries(m, path, c.archive, reversed(first));
      Counts twice = counts(m);
      EXPECT_EQ(twice.decoded, once.decoded) << "a kept entry was decoded again";
      EXPECT_EQ(twice.readers, once.readers);
      EXPECT_EQ(twice.served - once.served, files.size());
      if (c.spills) {
        EXPECT_GE(twice.spilled, 1u);
      } else {
        EXPECT_EQ(twice.spilled, 0u);
      }
    }
  }
}

TEST(ArcCache, AChangedStampDropsTheKeptEntries) {
  mt::MemberCopy copy(kArc, "");
  const mt::Member &m = copy.m;
  ASSERT_NE(m.module, nullptr);
  test::TempDir dir("stamp");
  std::string path = dir / "kept.7z";
  test::copyFileTo(arcArchive("sample.7z"), path);
  std::vector<DWORD> files = listed(m, path);
  expectEntries(m, path, "sample.7z", files);
  Counts before = counts(m);
  // The same bytes under a new last-write time: nothing kept of the old file is used.
  HANDLE f = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  FILETIME t;
  GetSystemTimeAsFileTime(&t);
  ASSERT_TRUE(SetFileTime(f, nullptr, nullptr, &t));
  CloseHandle(f);
  expectEntries(m, path, "sample.7z", reversed(files));
  Counts after = counts(m);
  EXPECT_EQ(after.decoded - before.decoded, filesIn("sample.7z"))
      << "entries kept of the old file were served";
  EXPECT_GT(after.readers, before.readers);
}

// A solid 7z with bytes of its packed stream changed: what fails to decode fails every time,
// and what the cache holds is only what decoded whole.
TEST(ArcCache, ADamagedBlockLeavesNothingServedAsSuccess) {
  mt::MemberCopy copy(kArc, "");
  const mt::Member &m = copy.m;
  ASSERT_NE(m.module, nullptr);
  test::TempDir dir("damaged");
  std::string path = dir / "flipped.7z";
  std::string bytes = test::readFile(arcArchive("sample.7z"));
  for (size_t k = bytes.size() / 2; k < bytes.size() / 2 + 64; ++k) bytes[k] ^= 0x5A;
  test::writeFile(path, bytes);
  std::vector<DWORD> files = listed(m, path);
  ASSERT_GE(files.size(), 3u);
  std::vector<int> firstResults;
  int failed = 0;
  for (DWORD p : reversed(files)) {  // the last first: the way there decodes the rest
    mt::Extracted out = mt::extractToMemory(m, path, p);
    firstResults.push_back(out.rc);
    failed += out.rc != 0;
    if (out.rc == 0) {
      EXPECT_TRUE(mt::holds(out, reference("sample.7z", p))) << "position " << p;
    }
  }
  EXPECT_GT(failed, 0) << "the cut archive decoded whole";
  for (int round = 0; round < 2; ++round) {
    size_t k = 0;
    for (DWORD p : reversed(files)) {
      mt::Extracted out = mt::extractToMemory(m, path, p);
      EXPECT_EQ(out.rc, firstResults[k++]) << "position " << p << " round " << round;
      if (out.rc == 0) {
        EXPECT_TRUE(mt::holds(out, reference("sample.7z", p))) << "position " << p;
      }
    }
  }
}

}  // namespace
