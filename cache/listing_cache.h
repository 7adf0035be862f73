// The listing cache: copies of archive listings made by members, keyed by archive path, offset and
// member, most recently used first. Entries in use form a prefix of the entry array; the first entry
// without a key ends it, and the spare entry after the last position is always zero.
#pragma once

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include "base/records.h"

namespace zemu {

constexpr int32_t kCacheFixed = 2;  // mode bit: cached blocks stay locked while cached

// Room for any key cacheKey composes of 8-bit texts: a path of kPathSize - 1 characters, an offset
// of up to 20 characters, a member file name of kPathSize - 1 characters, two separators and the NUL.
constexpr size_t kCacheKeySize = 2 * kPathSize + 21;

// The archive file as it was when its listing was made. A restore or a copy that keeps the times
// (cp -p) puts the size and the last-write time back, but not the change time, which the system
// sets at every change of the file, nor the file index of a file put in place by a rename. Fields
// the system cannot give are 0, both when the listing is stored and when it is asked for.
struct CacheStamp {
  uint64_t size;        // file size in bytes
  uint64_t lastWrite;   // last-write time in FILETIME units
  uint64_t changeTime;  // change time in FILETIME units, or 0
  uint64_t fileIndex;   // the file's index on its volume, or 0 (read only without a change time)
  uint32_t volume;      // serial number of the file's volume where it comes with the index, or 0
};

struct CacheEntry {
  char *key;           // locked text block, or none: this entry and all after it are unused
  uint32_t size;       // byte count of the listing
  HLOCAL data;         // moveable block of size + 1 bytes: the listing and an extra zero
  CacheStamp stamp;    // the archive file when the listing was made
  HLOCAL index;        // slots of the joined-name index, or none: look-ups scan the listing
  uint32_t indexSlots; // a power of two, at least twice the indexed records; 0 without an index
};

// One lockedAlloc block: this header, then capacity + 1 entries.
struct ListingCache {
  int32_t mode;        // the CacheEnable value; bit kCacheFixed chooses fixed over flexible
  uint32_t capacity;   // entries that can be in use
};

// A cache of capacity entries, all unused; none if the block cannot be allocated or its size does
// not fit the address space. Capacity 0 gives a cache that stores nothing.
ListingCache *cacheCreate(uint32_t capacity, int32_t mode);

// Frees every entry; the cache then holds nothing and stays usable.
void cacheClear(ListingCache *cache);

// Frees every key, listing and index, then the cache block; returns none.
ListingCache *cacheDestroy(ListingCache *cache);

// The stamp of the file at path; false if it cannot be read (the file is gone). The size and the
// times with the change time are read by name; where the file system keeps no change time (or the
// system cannot read it by name) the file is opened for its attributes and the stamp holds its
// index, and its change time where GetFileInformationByHandleEx gives it; a file that cannot be
// opened is stamped with its size and last-write time alone.
bool archiveStamp(const char *path, CacheStamp *out);
bool archiveStampW(const wchar_t *path, CacheStamp *out);

// Composes in out the key of the listing of the archive at path, offset len, made by the member
// memberName, so that a listing is served only for the same archive, offset and member. False, and
// out empty, if the key does not fit size bytes.
bool cacheKey(char *out, size_t size, const char *path, long long len, const char *memberName);

// A new locked block of the cached listing's size + 1 bytes (the last one zero) holding a copy of
// the listing stored under key, or none. *sizeOut, if given, gets the byte count of the copy, 0 on a
// miss. A stored entry under key moves to the front, even if the copy cannot be made; but if stamp
// is none (the archive is gone) or differs from the stored one, the entry is dropped and it misses.
void *cacheLookup(ListingCache *cache, const char *key, const CacheStamp *stamp, uint32_t *sizeOut);

// Stores a copy of size bytes under key, made with stamp (taken before the member listed the
// archive), at the front, evicting the last entry when every position is in use. Nothing is stored
// when the key is already present (that entry keeps its position), when capacity is 0, or when
// memory runs out. Builds the entry's joined-name index; without memory for it look-ups scan.
void cacheInsert(ListingCache *cache, const char *key, const CacheStamp &stamp, uint32_t size,
                 const void *bytes);

// cacheInsert for a listing of wide records, stored under a key of its own (wide listings and 8-bit
// ones of one archive are kept apart); look-ups of it scan the listing.
void cacheInsertWide(ListingCache *cache, const char *key, const CacheStamp &stamp, uint32_t size,
                     const void *bytes);

// cacheFindRecord for a listing stored by cacheInsertWide: copies the first whole wide record whose
// path and name, joined as cacheFindRecord joins them, equal joinedName.
bool cacheFindRecordW(ListingCache *cache, const char *key, const CacheStamp *stamp,
                      const wchar_t *joinedName, void *record);

// Answers a look-up of one entry from the listing cached under key, in place: copies to record the
// first whole kEntrySize-byte record before the end record whose joined name (path field, a
// backslash unless the path is empty or ends in one, then the file-name field) equals joinedName
// byte for byte, and gives true. The listing's entry moves to the front whether or not the name is
// found; a stamp that is none or differs drops the entry and gives false, as cacheLookup does.
bool cacheFindRecord(ListingCache *cache, const char *key, const CacheStamp *stamp,
                     const char *joinedName, void *record);

// Entries in use.
uint32_t cacheCount(const ListingCache *cache);

// The entry in use at position (0 is the most recently used), or none past the last.
const CacheEntry *cacheEntryAt(const ListingCache *cache, uint32_t position);

// Frees the index of the entry at position: its look-ups then scan the listing in place, as when
// the index could not be allocated.
void cacheDropIndex(ListingCache *cache, uint32_t position);

}  // namespace zemu
