// The listing cache on the real local-memory API: lock counts, most-recently-used order, eviction,
// stale archives, and entry look-ups in place (index and scan) on listings that are ragged or
// unterminated. Leaks are measured on the process heap, where local blocks live.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "cache/listing_cache.h"
#include "cache/listing_index.h"
#include "base/memory.h"
#include "support/host.h"

namespace {

using zemu::CacheStamp;
using zemu::kEntrySize;
using zemu::ListingCache;

constexpr int32_t kFlexible = 1;
constexpr int32_t kFixed = 2;
constexpr CacheStamp kStamp = {1234, 5678, 9012, 3456, 78};
constexpr int kCrcField = offsetof(zemu::ArchiveEntry, crc);
constexpr size_t kLeakSlack = 1024;  // heap bookkeeping noise, far below any listing leaked here

// One entry record: method, position, path and name fields (cut at 200 bytes, unterminated then),
// and a nonzero crc so that reading a full name field past its 200 bytes shows.
std::string record(const std::string &path, const std::string &name, uint32_t position) {
  std::string r(kEntrySize, '\0');
  memcpy(&r[0], "-lh5-", 5);
  memcpy(&r[8], &position, sizeof position);
  memcpy(&r[zemu::kPathField], path.data(), std::min<size_t>(path.size(), zemu::kFieldSize));
  memcpy(&r[zemu::kNameField], name.data(), std::min<size_t>(name.size(), zemu::kFieldSize));
  memcpy(&r[kCrcField], "CRC!", 4);
  return r;
}

const std::string kEndRecord(kEntrySize, '\0');

uint32_t positionOf(const void *rec) {
  uint32_t p;
  memcpy(&p, static_cast<const char *>(rec) + 8, sizeof p);
  return p;
}

// A listing of n records named f<i> in folder d<i % 7>, positions 100 + i, and an end record.
std::string listingOf(uint32_t n) {
  std::string s;
  for (uint32_t i = 0; i < n; ++i)
    s += record("d" + std::to_string(i % 7), "f" + std::to_string(i), 100 + i);
  return s + kEndRecord;
}

// Busy bytes of the process heap, which holds local-memory blocks.
size_t heapBusyBytes() {
  HANDLE heap = GetProcessHeap();
  size_t total = 0;
  PROCESS_HEAP_ENTRY e;
  e.lpData = nullptr;
  HeapLock(heap);
  while (HeapWalk(heap, &e))
    if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += e.cbData;
  HeapUnlock(heap);
  return total;
}

// Bytes that end exactly where a no-access page begins, so any read past them faults.
struct GuardedBytes {
  char *base = nullptr;
  SIZE_T span = 0;
  const char *data = nullptr;
  explicit GuardedBytes(const std::string &bytes) {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    SIZE_T page = si.dwPageSize;
    SIZE_T body = (bytes.size() + page - 1) / page * page;
    span = body + page;
    base = static_cast<char *>(VirtualAlloc(nullptr, span, MEM_COMMIT, PAGE_READWRITE));
    DWORD old;
    VirtualProtect(base + body, page, PAGE_NOACCESS, &old);
    char *at = base + body - bytes.size();
    memcpy(at, bytes.data(), bytes.size());
    data = at;
  }
  ~GuardedBytes() { VirtualFree(base, 0, MEM_RELEASE); }
};

void insert(ListingCache *c, const char *key, const std::string &bytes,
            const CacheStamp &stamp = kStamp) {
  zemu::cacheInsert(c, key, stamp, static_cast<uint32_t>(bytes.size()), bytes.data());
}

// The listing served for key as text, "<miss>" when none; the copy is freed as a host frees it.
std::string lookup(ListingCache *c, const char *key, const CacheStamp *stamp = &kStamp) {
  uint32_t size = 0xdeadbeef;
  void *copy = zemu::cacheLookup(c, key, stamp, &size);
  if (!copy) {
    EXPECT_EQ(size, 0u);
    return "<miss>";
  }
  std::string out(static_cast<const char *>(copy), size);
  HLOCAL h = LocalHandle(copy);
  EXPECT_EQ(zemu::lockCount(h), 1u) << "the host receives a locked copy";
  EXPECT_GE(LocalSize(h), SIZE_T(size) + 1);
  EXPECT_EQ(static_cast<const char *>(copy)[size], '\0') << "the copy ends in an extra zero";
  EXPECT_EQ(LocalFree(h), nullptr);
  return out;
}

// Keys from the front, joined by spaces.
std::string order(const ListingCache *c) {
  std::string out;
  for (uint32_t i = 0; i < zemu::cacheCount(c); ++i)
    out += (i ? " " : "") + std::string(zemu::cacheEntryAt(c, i)->key);
  return out;
}

struct CacheTest : ::testing::Test {
  ListingCache *cache = nullptr;
  ~CacheTest() override { zemu::cacheDestroy(cache); }
};

TEST_F(CacheTest, LockCountsFollowTheModeBit) {
  // mode, lock count of cached blocks between calls
  const struct {
    int32_t mode;
    UINT locks;
  } cases[] = {{kFlexible, 0}, {kFixed, 1}, {3, 1}, {4, 0}, {5, 0}, {6, 1}, {-1, 1}};
  const std::string bytes = listingOf(3);
  for (const auto &c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    cache = zemu::cacheCreate(2, c.mode);
    ASSERT_NE(cache, nullptr);
    insert(cache, "K", bytes);
    const zemu::CacheEntry *e = zemu::cacheEntryAt(cache, 0);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->index, nullptr);
    EXPECT_EQ(zemu::lockCount(e->data), c.locks);
    EXPECT_EQ(zemu::lockCount(e->index), c.locks);
    EXPECT_GE(LocalSize(e->data), bytes.size() + 1);

    EXPECT_EQ(lookup(cache, "K"), bytes);
    EXPECT_EQ(zemu::lockCount(e->data), c.locks) << "a lookup locks only while it copies";

    char rec[kEntrySize];
    EXPECT_TRUE(zemu::cacheFindRecord(cache, "K", &kStamp, "d1\\f1", rec));
    EXPECT_EQ(positionOf(rec), 101u);
    EXPECT_EQ(zemu::lockCount(e->data), c.locks);
    EXPECT_EQ(zemu::lockCount(e->index), c.locks);
    cache = zemu::cacheDestroy(cache);
    EXPECT_EQ(cache, nullptr);
  }
}

TEST_F(CacheTest, CopiesBelongToTheHost) {
  cache = zemu::cacheCreate(2, kFlexible);
  const std::string bytes = listingOf(2);
  insert(cache, "K", bytes);
  uint32_t size1 = 0, size2 = 0;
  char *a = static_cast<char *>(zemu::cacheLookup(cache, "K", &kStamp, &size1));
  char *b = static_cast<char *>(zemu::cacheLookup(cache, "K", &kStamp, &size2));
  ASSERT_TRUE(a && b);
  EXPECT_NE(LocalHandle(a), LocalHandle(b));
  EXPECT_NE(LocalHandle(a), zemu::cacheEntryAt(cache, 0)->data);
  EXPECT_EQ(size1, bytes.size());
  a[0] = 'X';  // the host may write into and free its copy
  LocalFree(LocalHandle(a));
  EXPECT_EQ(std::string(b, size2), bytes);
  LocalFree(LocalHandle(b));
  EXPECT_EQ(lookup(cache, "K"), bytes);
  EXPECT_NE(zemu::cacheLookup(cache, "K", &kStamp, nullptr), nullptr) << "size out is optional";
}

TEST_F(CacheTest, EvictsTheLeastRecentlyUsed) {
  cache = zemu::cacheCreate(2, kFlexible);
  insert(cache, "K1", "one");
  insert(cache, "K2", "two");
  insert(cache, "K3", "three");
  EXPECT_EQ(order(cache), "K3 K2");
  EXPECT_EQ(lookup(cache, "K1"), "<miss>");
  EXPECT_EQ(lookup(cache, "K3"), "three");
  EXPECT_EQ(lookup(cache, "K2"), "two");
  EXPECT_EQ(lookup(cache, "K3"), "three");
  EXPECT_EQ(order(cache), "K3 K2");

  // A hit saves K2 from the next eviction; K3 goes instead.
  EXPECT_EQ(lookup(cache, "K2"), "two");
  EXPECT_EQ(order(cache), "K2 K3");
  insert(cache, "K4", "four");
  EXPECT_EQ(order(cache), "K4 K2");

  // A look-up of one entry is a hit of the listing too, found or not.
  char rec[kEntrySize];
  EXPECT_FALSE(zemu::cacheFindRecord(cache, "K2", &kStamp, "absent", rec));
  EXPECT_EQ(order(cache), "K2 K4");
  insert(cache, "K5", "five");
  EXPECT_EQ(order(cache), "K5 K2");
}

TEST_F(CacheTest, DuplicateInsertKeepsTheEntryAndLeaksNothing) {
  cache = zemu::cacheCreate(3, kFlexible);
  const std::string big = listingOf(150);  // 64 KB: a leaked copy stands out on the heap
  insert(cache, "A", "a");
  insert(cache, "B", big);
  insert(cache, "C", "c");
  ASSERT_EQ(order(cache), "C B A");
  const HLOCAL data = zemu::cacheEntryAt(cache, 1)->data;

  const size_t before = heapBusyBytes();
  insert(cache, "B", big);
  insert(cache, "B", listingOf(149));
  const size_t after = heapBusyBytes();
  EXPECT_LT(after, before + kLeakSlack) << "the new data block must be freed";
  EXPECT_EQ(order(cache), "C B A");
  EXPECT_EQ(zemu::cacheEntryAt(cache, 1)->data, data);
  EXPECT_EQ(lookup(cache, "B"), big);
}

TEST_F(CacheTest, EveryBlockIsFreed) {
  // Evictions, stale drops and destruction together give back all they took, in both modes.
  for (int32_t mode : {kFlexible, kFixed}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const std::string big = listingOf(150);
    const size_t before = heapBusyBytes();
    cache = zemu::cacheCreate(2, mode);
    for (const char *key : {"K1", "K2", "K3", "K4"}) insert(cache, key, big);
    CacheStamp other = kStamp;
    other.size += 1;
    EXPECT_EQ(lookup(cache, "K4", &other), "<miss>");
    EXPECT_EQ(order(cache), "K3");
    cache = zemu::cacheDestroy(cache);
    EXPECT_LT(heapBusyBytes(), before + kLeakSlack);
  }
}

TEST_F(CacheTest, KeysAreWholeCaseSensitiveTexts) {
  cache = zemu::cacheCreate(4, kFlexible);
  insert(cache, "C:\\A.LZH", "upper");
  insert(cache, "c:\\a.lzh", "lower");
  insert(cache, "C:\\A", "short");
  EXPECT_EQ(zemu::cacheCount(cache), 3u);
  EXPECT_EQ(lookup(cache, "C:\\A.LZH"), "upper");
  EXPECT_EQ(lookup(cache, "c:\\a.lzh"), "lower");
  EXPECT_EQ(lookup(cache, "C:\\A"), "short");
  EXPECT_EQ(lookup(cache, "C:\\a.lzh"), "<miss>");
  EXPECT_EQ(lookup(cache, "C:\\A.LZ"), "<miss>");
  EXPECT_EQ(lookup(cache, "C:\\A.LZH "), "<miss>");
}

TEST_F(CacheTest, CapacityZeroStoresNothing) {
  for (int32_t mode : {kFlexible, kFixed}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    cache = zemu::cacheCreate(0, mode);
    ASSERT_NE(cache, nullptr);
    const size_t before = heapBusyBytes();
    insert(cache, "K", listingOf(150));
    insert(cache, "K2", "x");
    EXPECT_LT(heapBusyBytes(), before + kLeakSlack);
    // Writing the entry before the first would have run over the header.
    EXPECT_EQ(cache->capacity, 0u);
    EXPECT_EQ(cache->mode, mode);
    EXPECT_TRUE(HeapValidate(GetProcessHeap(), 0, nullptr));
    EXPECT_EQ(zemu::cacheCount(cache), 0u);
    EXPECT_EQ(lookup(cache, "K"), "<miss>");
    char rec[kEntrySize];
    EXPECT_FALSE(zemu::cacheFindRecord(cache, "K", &kStamp, "d0\\f0", rec));
    cache = zemu::cacheDestroy(cache);
  }
}

TEST_F(CacheTest, CapacityBeyondTheAddressSpaceGivesNone) {
  // Capacities whose block size wraps in 32-bit arithmetic: to less than one entry, to about a
  // quarter of the entry array, and the largest value (a CacheElement of -1). On a 64-bit build
  // nothing wraps, and the first two are blocks of 4 and 5 GB that may well be had.
  const uint32_t entry = sizeof(zemu::CacheEntry);
  const uint32_t wrapsSmall = static_cast<uint32_t>(((1ull << 32) + entry - 1) / entry) - 1;
#ifdef _WIN64
  (void)wrapsSmall;
  const uint32_t cases[] = {0x7FFFFFFFu, 0xFFFFFFFFu};
#else
  const uint32_t cases[] = {wrapsSmall, wrapsSmall + wrapsSmall / 4, 0x7FFFFFFFu, 0xFFFFFFFFu};
#endif
  for (uint32_t capacity : cases) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    ListingCache *c = zemu::cacheCreate(capacity, kFlexible);
    EXPECT_EQ(c, nullptr);
    zemu::cacheDestroy(c);
  }
  cache = zemu::cacheCreate(1000, kFlexible);
  EXPECT_NE(cache, nullptr) << "an ordinary large capacity still works";
}

TEST_F(CacheTest, AbsentCacheDoesNothing) {
  insert(nullptr, "K", "x");
  EXPECT_EQ(lookup(nullptr, "K"), "<miss>");
  char rec[kEntrySize];
  EXPECT_FALSE(zemu::cacheFindRecord(nullptr, "K", &kStamp, "x", rec));
  EXPECT_EQ(zemu::cacheCount(nullptr), 0u);
  EXPECT_EQ(zemu::cacheDestroy(nullptr), nullptr);
}

// The file's three times, as a restore or cp -p puts them back.
struct FileTimes {
  FILETIME created, accessed, written;
};

FileTimes timesOf(const std::string &path) {
  FileTimes t = {};
  HANDLE f = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(GetFileTime(f, &t.created, &t.accessed, &t.written));
  CloseHandle(f);
  return t;
}

void putTimesBack(const std::string &path, const FileTimes &t) {
  HANDLE f = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(SetFileTime(f, &t.created, &t.accessed, &t.written));
  CloseHandle(f);
}

// How an archive is changed after its listing was cached.
enum Change {
  kGrown,             // rewritten longer
  kSameSizeNewTime,   // rewritten, same size, written an hour earlier
  kRestoredInPlace,   // rewritten in place, same size, all its old times put back (cp -p)
  kRestoredByRename,  // a new file with the old times renamed over it (a restore, an editor)
  kDeleted,
};

// Applies change to the archive, which holds "archive one" (11 bytes) when stamped as made.
void applyChange(Change change, const std::string &archive, const test::TempDir &dir,
                 const CacheStamp &made) {
  const FileTimes old = timesOf(archive);
  switch (change) {
    case kGrown:
      test::writeFile(archive, "archive number two");
      break;
    case kSameSizeNewTime: {
      test::writeFile(archive, "archive 1!!");
      FileTimes t = timesOf(archive);
      ULARGE_INTEGER earlier;
      earlier.QuadPart = made.lastWrite - 36000000000ull;  // an hour earlier
      t.written = {earlier.LowPart, earlier.HighPart};
      putTimesBack(archive, t);
      break;
    }
    case kRestoredInPlace:
      Sleep(20);  // the change time must be able to move past the first one
      test::writeFile(archive, "archive 1!!");
      putTimesBack(archive, old);
      break;
    case kRestoredByRename: {
      const std::string replacement = dir / "restored.tmp";
      test::writeFile(replacement, "archive 1!!");
      putTimesBack(replacement, old);
      ASSERT_TRUE(MoveFileExA(replacement.c_str(), archive.c_str(), MOVEFILE_REPLACE_EXISTING));
      break;
    }
    case kDeleted:
      ASSERT_TRUE(DeleteFileA(archive.c_str()));
      break;
  }
}

TEST_F(CacheTest, ChangedOrVanishedArchiveIsNotServed) {
  const Change changes[] = {kGrown, kSameSizeNewTime, kRestoredInPlace, kRestoredByRename,
                            kDeleted};
  const char *const changeNames[] = {"grown", "same size, new time", "restored in place",
                                     "restored by rename", "deleted"};
  test::TempDir dir("cache-stale");
  const std::string archive = dir / "pics.lzh";
  const std::string bytes = listingOf(2);
  for (Change change : changes) {
    for (bool viaFind : {false, true}) {
      SCOPED_TRACE(std::string(changeNames[change]) + (viaFind ? ", entry look-up" : ", lookup"));
      test::writeFile(archive, "archive one");
      CacheStamp made;
      ASSERT_TRUE(zemu::archiveStamp(archive.c_str(), &made));
      EXPECT_EQ(made.size, 11u);
      cache = zemu::cacheCreate(3, kFlexible);
      insert(cache, "other", "kept", kStamp);
      insert(cache, archive.c_str(), bytes, made);

      CacheStamp now;
      ASSERT_TRUE(zemu::archiveStamp(archive.c_str(), &now));
      EXPECT_EQ(lookup(cache, archive.c_str(), &now), bytes) << "unchanged: served";

      applyChange(change, archive, dir, made);
      const bool exists = zemu::archiveStamp(archive.c_str(), &now);
      EXPECT_EQ(exists, change != kDeleted);
      if (change == kRestoredInPlace || change == kRestoredByRename) {
        ASSERT_EQ(now.size, made.size);
        ASSERT_EQ(now.lastWrite, made.lastWrite) << "the old last-write time is back";
      }
      const CacheStamp *stamp = exists ? &now : nullptr;
      if (viaFind) {
        char rec[kEntrySize];
        EXPECT_FALSE(zemu::cacheFindRecord(cache, archive.c_str(), stamp, "d0\\f0", rec));
      } else {
        EXPECT_EQ(lookup(cache, archive.c_str(), stamp), "<miss>");
      }
      EXPECT_EQ(order(cache), "other") << "the stale entry is dropped";
      cache = zemu::cacheDestroy(cache);
    }
  }
}

TEST(ArchiveStamp, WhatMovesWhenARestoreKeepsSizeAndTimes) {
  // The change time moves at every change of the file, a rewrite in place and the time put back
  // included; a file renamed over the archive brings its own change time. (Wine reads it from the
  // file's ctime.) Read by name, the stamp needs no file index for either.
  test::TempDir dir("cache-stamp-fields");
  const std::string archive = dir / "pics.lzh";
  for (Change change : {kRestoredInPlace, kRestoredByRename}) {
    SCOPED_TRACE(change == kRestoredInPlace ? "in place" : "by rename");
    test::writeFile(archive, "archive one");
    CacheStamp before, after, again;
    ASSERT_TRUE(zemu::archiveStamp(archive.c_str(), &before));
    ASSERT_TRUE(zemu::archiveStamp(archive.c_str(), &again));
    EXPECT_EQ(memcmp(&before, &again, sizeof before), 0) << "an unchanged file gives one stamp";
    EXPECT_NE(before.changeTime, 0u) << "the system reports a change time";
    applyChange(change, archive, dir, before);
    ASSERT_TRUE(zemu::archiveStamp(archive.c_str(), &after));
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(after.lastWrite, before.lastWrite);
    EXPECT_GT(after.changeTime, before.changeTime);
    EXPECT_EQ(after.fileIndex, before.fileIndex);
  }
}

TEST(CacheKey, PathOffsetAndMemberAllCount) {
  // two (path, len, member) triples that must give different keys
  const struct {
    const char *path1;
    long long len1;
    const char *member1;
    const char *path2;
    long long len2;
    const char *member2;
  } cases[] = {
      {"C:\\a.lzh", 0, "LHA.SPI", "C:\\a.lzh", 0, "ZIP.SPI"},
      {"C:\\a.lzh", 0, "LHA.SPI", "C:\\a.lzh", 512, "LHA.SPI"},
      {"C:\\a.lzh", 0, "LHA.SPI", "C:\\b.lzh", 0, "LHA.SPI"},
      {"C:\\a.lzh", 0, "LHA.SPI", "C:\\a.lzh", 0, "lha.spi"},
      {"C:\\a1", 23, "M", "C:\\a12", 3, "M"},
      {"C:\\a", 1, "2M", "C:\\a", 12, "M"},
      {"C:\\a", -1, "M", "C:\\a-", 1, "M"},
      // A 64-bit host's offsets past 4 GiB are offsets of their own.
      {"C:\\a", 0, "M", "C:\\a", 4294967296LL, "M"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.path1) + " " + std::to_string(c.len1) + " " + c.member1);
    char k1[zemu::kCacheKeySize], k2[zemu::kCacheKeySize];
    ASSERT_TRUE(zemu::cacheKey(k1, sizeof k1, c.path1, c.len1, c.member1));
    ASSERT_TRUE(zemu::cacheKey(k2, sizeof k2, c.path2, c.len2, c.member2));
    EXPECT_STRNE(k1, k2);
    char again[zemu::kCacheKeySize];
    ASSERT_TRUE(zemu::cacheKey(again, sizeof again, c.path1, c.len1, c.member1));
    EXPECT_STREQ(k1, again);
  }
}

TEST(CacheKey, FitsOrFailsWhole) {
  const std::string longest(zemu::kPathSize - 1, 'p');
  char big[zemu::kCacheKeySize];
  ASSERT_TRUE(zemu::cacheKey(big, sizeof big, longest.c_str(), -9223372036854775807LL - 1,
                             std::string(zemu::kPathSize - 1, 'm').c_str()));
  EXPECT_EQ(strlen(big), zemu::kCacheKeySize - 1) << "the size constant is exact for the longest";

  char full[zemu::kCacheKeySize];
  ASSERT_TRUE(zemu::cacheKey(full, sizeof full, "C:\\a.lzh", 0, "LHA.SPI"));
  const size_t need = strlen(full) + 1;
  std::vector<char> exact(need);
  EXPECT_TRUE(zemu::cacheKey(exact.data(), need, "C:\\a.lzh", 0, "LHA.SPI"));
  EXPECT_STREQ(exact.data(), full);
  std::vector<char> shortBuf(need - 1, 'x');
  EXPECT_FALSE(zemu::cacheKey(shortBuf.data(), need - 1, "C:\\a.lzh", 0, "LHA.SPI"));
  EXPECT_EQ(shortBuf[0], '\0') << "a cut key could name another listing";
}

TEST(ArchiveStamp, MissingFileGivesFalse) {
  test::TempDir dir("cache-stamp");
  CacheStamp s;
  EXPECT_FALSE(zemu::archiveStamp((dir / "none.lzh").c_str(), &s));
  EXPECT_FALSE(zemu::archiveStamp(nullptr, &s));
}

TEST(ArchiveStamp, WhatCannotBeOpenedIsStampedFromItsAttributes) {
  // A folder is not opened as a file: its stamp holds what its attributes give, change time and
  // index 0, and stays the same, so a listing stored under it is still served.
  test::TempDir dir("cache-stamp-folder");
  const std::string folder = dir / "folder.lzh";
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
  CacheStamp made, now;
  ASSERT_TRUE(zemu::archiveStamp(folder.c_str(), &made));
  EXPECT_EQ(made.changeTime, 0u);
  EXPECT_EQ(made.fileIndex, 0u);
  EXPECT_EQ(made.volume, 0u);
  EXPECT_NE(made.lastWrite, 0u);
  ListingCache *cache = zemu::cacheCreate(1, kFlexible);
  insert(cache, "K", "listing", made);
  ASSERT_TRUE(zemu::archiveStamp(folder.c_str(), &now));
  EXPECT_EQ(lookup(cache, "K", &now), "listing");
  zemu::cacheDestroy(cache);
}

// One listing that holds every joined-name case, and an end record followed by a record that must
// not be found.
std::string findListing() {
  return record("dir", "a.bmp", 1) + record("dir\\", "b.bmp", 2) + record("", "top.txt", 3) +
         record("dir\\", "", 4) + record("dup", "x", 5) + record("dup\\", "x", 6) +
         record("dup", "x", 7) + record(std::string(200, 'p'), "n", 8) +
         record("q", std::string(200, 'n'), 9) + record("a\\b\\", "c", 10) + kEndRecord +
         record("after", "end", 11);
}

TEST_F(CacheTest, FindRecordByJoinedName) {
  // joined name asked for, position of the record expected (0: none)
  const struct {
    std::string name;
    uint32_t position;
  } cases[] = {
      {"dir\\a.bmp", 1},
      {"DIR\\a.bmp", 0},
      {"dir\\A.BMP", 0},
      {"dira.bmp", 0},
      {"dir\\b.bmp", 2},
      {"dir\\\\b.bmp", 0},
      {"top.txt", 3},
      {"\\top.txt", 0},
      {"dir\\", 4},
      {"dup\\x", 5},  // three records join to this name; the first wins
      {std::string(200, 'p') + "\\n", 8},
      {"q\\" + std::string(200, 'n'), 9},
      {"a\\b\\c", 10},
      {"after\\end", 0},
      {"", 0},
      {std::string(5000, 'z'), 0},
  };
  const std::string bytes = findListing();
  for (const char *way : {"index", "scan in place"}) {
    SCOPED_TRACE(way);
    cache = zemu::cacheCreate(2, kFlexible);
    insert(cache, "K", bytes);
    ASSERT_NE(zemu::cacheEntryAt(cache, 0)->index, nullptr);
    if (strcmp(way, "index") != 0) {
      zemu::cacheDropIndex(cache, 0);
      ASSERT_EQ(zemu::cacheEntryAt(cache, 0)->index, nullptr);
    }
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name.substr(0, 40));
      char rec[kEntrySize + 1];
      memset(rec, '#', sizeof rec);
      bool found = zemu::cacheFindRecord(cache, "K", &kStamp, c.name.c_str(), rec);
      EXPECT_EQ(found, c.position != 0);
      EXPECT_EQ(rec[kEntrySize], '#') << "exactly one record is written";
      if (found && c.position) {
        EXPECT_EQ(positionOf(rec), c.position);
        EXPECT_EQ(std::string(rec, kEntrySize),
                  bytes.substr((c.position - 1) * kEntrySize, kEntrySize));
      }
    }
    cache = zemu::cacheDestroy(cache);
  }
}

TEST_F(CacheTest, RaggedAndUnterminatedListings) {
  // listing bytes, joined name asked for, position expected (0: none)
  const std::string two = record("d", "one", 1) + record("d", "two", 2);
  const std::string tail = record("d", "tail", 3);
  const struct {
    const char *name;
    std::string bytes;
    const char *ask;
    uint32_t position;
  } cases[] = {
      {"no end record, last record", two, "d\\two", 2},
      {"no end record, absent name", two, "d\\three", 0},
      {"partial record after the last whole one", two + tail.substr(0, 300), "d\\tail", 0},
      {"partial record still finds whole ones", two + tail.substr(0, 300), "d\\two", 2},
      {"one byte short of a record", two + tail.substr(0, kEntrySize - 1), "d\\tail", 0},
      {"shorter than one record", tail.substr(0, 300), "d\\tail", 0},
      {"empty listing", "", "d\\tail", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (bool scan : {false, true}) {
      SCOPED_TRACE(scan ? "scan in place" : "index");
      cache = zemu::cacheCreate(1, kFixed);
      GuardedBytes source(c.bytes);  // an over-read of the listing faults
      zemu::cacheInsert(cache, "K", kStamp, static_cast<uint32_t>(c.bytes.size()), source.data);
      ASSERT_EQ(zemu::cacheCount(cache), 1u);
      if (scan) zemu::cacheDropIndex(cache, 0);
      EXPECT_EQ(lookup(cache, "K"), c.bytes);
      char rec[kEntrySize];
      bool found = zemu::cacheFindRecord(cache, "K", &kStamp, c.ask, rec);
      EXPECT_EQ(found, c.position != 0);
      if (found && c.position) {
        EXPECT_EQ(positionOf(rec), c.position);
      }
      cache = zemu::cacheDestroy(cache);
    }
  }
}

TEST(ListingIndex, GivesTheFirstRecordAsTheScanDoes) {
  // Many records whose joined names repeat, through paths with and without a trailing backslash.
  const char *paths[] = {"", "d", "d\\", "e\\f", "e\\f\\"};
  std::string bytes;
  const uint32_t n = 3000;
  for (uint32_t i = 0; i < n; ++i)
    bytes += record(paths[i % 5], "n" + std::to_string(i % 700), i);
  bytes += kEndRecord;
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  uint32_t slots = 0;
  void *index = zemu::indexBuild(bytes.data(), size, &slots);
  ASSERT_NE(index, nullptr);
  EXPECT_GE(slots, 2 * n);
  EXPECT_EQ(slots & (slots - 1), 0u);
  char joined[zemu::kJoinedNameSize];
  for (uint32_t r = 0; r < n; ++r) {
    zemu::recordName(bytes.data() + r * kEntrySize, joined);
    uint32_t viaIndex = zemu::indexFind(index, slots, bytes.data(), joined);
    uint32_t viaScan = zemu::scanFind(bytes.data(), size, joined);
    ASSERT_EQ(viaIndex, viaScan) << joined;
    ASSERT_LE(viaIndex, r) << joined;
    char first[zemu::kJoinedNameSize];
    zemu::recordName(bytes.data() + viaIndex * kEntrySize, first);
    ASSERT_STREQ(first, joined);
    ASSERT_EQ(zemu::scanFind(bytes.data(), viaIndex * kEntrySize, joined), zemu::kNoRecord)
        << "no earlier record carries " << joined;
  }
  for (const char *absent : {"n700", "d\\n700", "x\\n1", "D\\n1", "e\\n1"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(zemu::indexFind(index, slots, bytes.data(), absent), zemu::kNoRecord);
    EXPECT_EQ(zemu::scanFind(bytes.data(), size, absent), zemu::kNoRecord);
  }
  zemu::lockedFree(index);
}

}  // namespace
