// One joined name for every look-up of an entry by name: the listing cache's and the members' give
// the same record for the same name, whatever the path field looks like. The table runs under the
// machine's code page and again under code page 932 (cp932_tests), where the 0x5C of "表" (0x95
// 0x5C) is a trail byte and not a backslash.
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "base/names.h"
#include "cache/listing_cache.h"
#include "common/listing.h"

namespace {

using zemu::kEntrySize;

constexpr zemu::CacheStamp kStamp = {1, 2, 3, 4, 5};

struct Named {
  const char *path;
  const char *name;
};

// The listing both look-ups search: each row's own record comes first, so the first match is it.
const Named kRecords[] = {
    {"dir\\", "a.bmp"},          // path ending in its own backslash
    {"dir", "b.bmp"},            // path without one: a backslash is put between
    {"", "top.txt"},             // empty path: the name alone
    {"dir\\", ""},               // a folder entry
    {"\x95\x5C", "x.txt"},       // 表: under 932 its 0x5C is a trail byte, under 1252 a backslash
    {"\x95\x5C\\", "y.txt"},     // 表 with its own backslash
    {"a\\\x95\x5C", "z.txt"},    // a folder part ending in 表
};

TEST(JoinedName, CacheAndMembersFindTheSameRecord) {
  const bool cp932 = GetACP() == 932;
  SCOPED_TRACE(cp932 ? "code page 932" : "single-byte code page");
  // name asked for; record number expected from both (-1: none) under 932 and under 1252
  const struct {
    const char *ask;
    int under932;
    int under1252;
  } cases[] = {
      {"dir\\a.bmp", 0, 0},
      {"dir\\b.bmp", 1, 1},
      {"dirb.bmp", -1, -1},
      {"top.txt", 2, 2},
      {"\\top.txt", -1, -1},
      {"dir\\", 3, 3},
      {"\x95\x5C\\x.txt", 4, -1},
      {"\x95\x5Cx.txt", -1, 4},
      {"\x95\x5C\\y.txt", 5, 5},
      {"a\\\x95\x5C\\z.txt", 6, -1},
      {"a\\\x95\x5Cz.txt", -1, 6},
      {"", -1, -1},
  };

  member::Listing listing;
  ASSERT_TRUE(member::listingStart(listing));
  for (const Named &r : kRecords) {
    zemu::ArchiveEntry *e = member::listingAdd(listing);
    ASSERT_NE(e, nullptr);
    memcpy(e->method, "-lh5-", 5);
    e->position = static_cast<ULONG_PTR>(&r - kRecords);
    lstrcpynA(e->path, r.path, sizeof e->path);
    lstrcpynA(e->filename, r.name, sizeof e->filename);
  }
  const uint32_t bytes = (listing.count + 1) * kEntrySize;
  zemu::ListingCache *cache = zemu::cacheCreate(1, 1);
  zemu::cacheInsert(cache, "K", kStamp, bytes, listing.entries);

  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("asked for ") + c.ask);
    const int expected = cp932 ? c.under932 : c.under1252;
    const zemu::ArchiveEntry *fromMember = member::findEntry(listing, c.ask, false);
    zemu::ArchiveEntry fromCache;
    const bool cached = zemu::cacheFindRecord(cache, "K", &kStamp, c.ask, &fromCache);
    EXPECT_EQ(cached, fromMember != nullptr) << "the cache and the member agree";
    EXPECT_EQ(fromMember ? static_cast<int>(fromMember - listing.entries) : -1, expected);
    EXPECT_EQ(cached ? static_cast<int>(fromCache.position) : -1, expected);
    if (fromMember) {
      char joined[zemu::kJoinedNameSize];
      zemu::joinedName(fromMember->path, fromMember->filename, joined);
      EXPECT_STREQ(joined, c.ask) << "the helper gives the name that was found";
    }
  }
  zemu::cacheDestroy(cache);
  member::listingFree(listing);
}

TEST(JoinedName, FieldsWithoutTheirNulAreReadToTheirEnd) {
  // Full 200-byte fields, no NUL: the path gets its backslash, nothing past either field is read.
  char record[kEntrySize + 1];
  memset(record, 'p', kEntrySize);
  record[kEntrySize] = '#';
  memset(record + zemu::kNameField, 'n', zemu::kFieldSize);
  memset(record + zemu::kNameField + zemu::kFieldSize, '!', kEntrySize - zemu::kNameField -
                                                                 zemu::kFieldSize);
  char joined[zemu::kJoinedNameSize + 1];
  memset(joined, '#', sizeof joined);
  size_t n = zemu::joinedName(record + zemu::kPathField, record + zemu::kNameField, joined);
  EXPECT_EQ(n, 2u * zemu::kFieldSize + 1);
  EXPECT_EQ(std::string(joined), std::string(zemu::kFieldSize, 'p') + "\\" +
                                     std::string(zemu::kFieldSize, 'n'));
  EXPECT_EQ(joined[zemu::kJoinedNameSize], '#') << "kJoinedNameSize bytes at most";
}

}  // namespace
