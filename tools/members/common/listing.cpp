// Listing blocks. The block is unlocked around every LocalReAlloc so that it may move, and the
// records past count are kept zero, so the first of them ends the listing.
#include "common/listing.h"

#include <string.h>

#include "base/names.h"

namespace member {

namespace {

// Entry records are gathered in one growing block, which is then either given to the host or
// searched for a single name. listingStart has to come first, then listingAdd makes room for each
// record and fillEntry sets its fields. handOverListing ends the work by giving the block away,
// answerFileInfo by copying one record out and freeing the block.
constexpr DWORD kFirstCapacity = 16;  // records; the block doubles from there
constexpr int kJoinedSize = kTextField * 2;

void upperCase(char *text) { CharUpperBuffA(text, lstrlenA(text)); }

}  // namespace

bool listingStart(Listing &listing) {
  listing.count = 0;
  listing.capacity = kFirstCapacity;
  listing.entries = nullptr;
  listing.block = LocalAlloc(LMEM_MOVEABLE | LMEM_ZEROINIT, kFirstCapacity * kEntrySize);
  if (!listing.block) return false;
  listing.entries = static_cast<ArchiveEntry *>(LocalLock(listing.block));
  if (!listing.entries) {
    LocalFree(listing.block);
    listing.block = nullptr;
    return false;
  }
  return true;
}

// The pointer returned holds only until the next call, which may move the block.
ArchiveEntry *listingAdd(Listing &listing) {
  // One record is kept spare for the end: with 16 records of room, 15 can be used and the 16th add
  // grows the block to 32.
  if (listing.count + 1 >= listing.capacity) {
    // Keeps the doubled size in bytes within a DWORD.
    if (listing.capacity > MAXDWORD / 2 / kEntrySize) return nullptr;
    DWORD grown = listing.capacity * 2;
    LocalUnlock(listing.block);
    HLOCAL moved = LocalReAlloc(listing.block, static_cast<SIZE_T>(grown) * kEntrySize,
                                LMEM_MOVEABLE | LMEM_ZEROINIT);
    if (moved) listing.block = moved;
    // Locked again even when growing failed: the old block is still valid then, and its records
    // stay readable until the listing is freed.
    listing.entries = static_cast<ArchiveEntry *>(LocalLock(listing.block));
    if (!moved || !listing.entries) return nullptr;
    memset(listing.entries + listing.capacity, 0,
           static_cast<SIZE_T>(grown - listing.capacity) * kEntrySize);
    listing.capacity = grown;
  }
  ArchiveEntry *entry = listing.entries + listing.count++;
  memset(entry, 0, kEntrySize);
  return entry;
}

HLOCAL listingFinish(Listing &listing) {
  HLOCAL block = listing.block;
  if (block) {
    LocalUnlock(block);
    // The host gets the records and their end record, not the room left from growing: hosts and
    // caches copy the whole block.
    DWORD used = listing.count + 1;
    if (used < listing.capacity) {
      // Three records in a block of 16 leave with room for four. If shrinking fails, the larger
      // block is still good and is handed over instead.
      HLOCAL shrunk = LocalReAlloc(block, static_cast<SIZE_T>(used) * kEntrySize, LMEM_MOVEABLE);
      if (shrunk) block = shrunk;
    }
  }
  // Emptied so that a later listingFree finds no block and cannot free what the host now owns.
  listing.block = nullptr;
  listing.entries = nullptr;
  listing.count = listing.capacity = 0;
  return block;
}

void listingFree(Listing &listing) {
  HLOCAL block = listingFinish(listing);
  if (block) LocalFree(block);
}

int handOverListing(Listing &listing, int rc, HLOCAL *lphInf) {
  *lphInf = rc == kResultSuccess ? listingFinish(listing) : nullptr;
  return rc;
}

int answerFileInfo(Listing &listing, int rc, const char *filename, unsigned flag, void *lpInfo) {
  if (rc != kResultSuccess) return rc;
  const ArchiveEntry *found = findEntry(listing, filename, (flag & kIgnoreCase) != 0);
  // found points into the block, so the copy has to come before listingFree.
  if (found) memcpy(lpInfo, found, kEntrySize);
  listingFree(listing);
  return found ? kResultSuccess : kResultInternalError;
}

void fillEntry(ArchiveEntry &entry, const char *method, uint64_t position, uint64_t compsize,
               uint64_t filesize, int64_t timestamp, const EntryName &name, DWORD crc) {
  memset(&entry, 0, sizeof entry);
  lstrcpynA(reinterpret_cast<char *>(entry.method), method, kMethodField);
  // On a 32-bit build these casts keep the low 32 bits: 4 GiB would be stored as 0.
  entry.position = static_cast<ULONG_PTR>(position);
  entry.compsize = static_cast<ULONG_PTR>(compsize);
  entry.filesize = static_cast<ULONG_PTR>(filesize);
  entry.timestamp = clampTime(timestamp);
  lstrcpynA(entry.path, name.path, sizeof entry.path);  // the rest of the field stays zero
  lstrcpynA(entry.filename, name.name, sizeof entry.filename);
  entry.crc = crc;
}

// Records are tried in the order they were added, so the first of two equal names wins. Case is
// folded in copies, leaving the records as they are.
const ArchiveEntry *findEntry(const Listing &listing, const char *name, bool ignoreCase) {
  if (!name) return nullptr;
  char wanted[kJoinedSize];
  if (lstrlenA(name) >= kJoinedSize) return nullptr;
  lstrcpyA(wanted, name);
  if (ignoreCase) upperCase(wanted);
  for (DWORD i = 0; i < listing.count; ++i) {
    const ArchiveEntry &entry = listing.entries[i];
    char joined[zemu::kJoinedNameSize];
    zemu::joinedName(entry.path, entry.filename, joined);
    if (ignoreCase) upperCase(joined);
    if (strcmp(joined, wanted) == 0) return &entry;
  }
  return nullptr;
}

}  // namespace member
