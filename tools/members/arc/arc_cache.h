// Entries of the held archive that have been decoded, kept so that no entry of a solid block or a
// compressed tarball is decoded twice: those that the listing or the way to a later entry
// decoded anyway, and those extracted. The bytes are kept in memory up to CacheMiB of [Limits]
// (ARC00AM.INI; base/records.h's kDefaultCacheMiB when not set), and beyond that in one
// temporary file of the user's temp folder, opened delete-on-close, so nothing outlives the
// process. An entry is kept only whole and only when libarchive read it to its end without an
// error, so a damaged block leaves nothing kept. The cache belongs to one archive (the held one,
// at one offset) and is dropped with it.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "common/output.h"
#include "common/stamp.h"

namespace arc {

// Bytes of spill file at most: beyond it entries are not kept.
constexpr uint64_t kSpillLimit = 4ull << 30;

// Counts a test can read through the member's debug export (ArcDebugCounts).
struct CacheCounts {
  DWORD decoded;    // entries whose data libarchive decoded, to an output or to the cache
  DWORD served;     // GetFile calls answered from the cache
  DWORD spilled;    // entries kept in the spill file
  DWORD readers;    // libarchive readers opened for GetFile or for a listing
};
extern CacheCounts cacheCounts;

// Drops every kept entry and closes the spill file; the cache then belongs to no archive.
void cacheDrop();

// Makes the cache the one of the archive at start of the file with stamp: kept entries of
// another archive are dropped first. (The member also drops the cache whenever common/held
// drops the archive it holds.)
void cacheFor(const member::FileStamp &stamp, uint64_t start);

// True when the cache holds entry ordinal of size bytes for the archive cacheFor named.
bool cacheHas(DWORD ordinal, uint64_t size);

// Keeping an entry as it is decoded: begin, then append each piece, then end. cacheBegin is
// false when the entry is not kept (already kept, no room in memory nor, when spill allows it,
// in the spill file); the appends and the end then do nothing. cacheEnd(false) forgets the
// entry's bytes.
bool cacheBegin(DWORD ordinal, uint64_t size, bool spill);
void cacheAppend(const void *data, DWORD n);
void cacheEnd(bool whole);

// Writes the kept entry ordinal to out and completes it (closeOutput), in pieces of at most
// chunkSize bytes through chunk for an entry in the spill file. A result code; on failure the
// output is abandoned, and an entry that cannot be read back is forgotten.
int cacheServe(DWORD ordinal, member::Output &out, unsigned char *chunk, DWORD chunkSize);

// The cache's memory budget in bytes (CacheMiB), read once.
uint64_t cacheBudget();

}  // namespace arc
