// An archive's directory as a member keeps it between calls: one entry per file or folder the
// archive holds, with its raw name, and the listings built from it in the system code page and in
// UTF-16. Names are converted once, the first time a listing of that width is asked for; in an
// 8-bit listing that substitutes, a name the code page lacks gets a substitute that no other
// listed file has ("_.txt", "_~2.txt", ...). Entries are found by position through an index
// sorted by position, which also tells entries that share one position (at most one of them can
// be what is stored there).
#pragma once

#include <windows.h>
#include <stdint.h>

#include "common/member.h"
#include "common/names.h"

namespace member {

enum EntryKind : unsigned char { kKindFile, kKindFolder, kKindOther };

constexpr DWORD kNoName = 0xFFFFFFFF;  // a name left out of that width's listing

struct CatalogEntry {
  uint64_t position;  // what the record's position holds: the entry's first header
  uint64_t compsize;  // bytes stored
  uint64_t size;      // bytes of the extracted entry
  int64_t time;       // seconds since 1970 UTC
  DWORD crc;
  DWORD raw;          // offset of the raw name in the catalog's raw names
  WORD rawLength;
  WORD method;        // the member's own method and flags
  WORD flags;
  UINT codePage;      // of the raw name: CP_UTF8, 932, ...
  char methodText[kMethodField];  // what the record's method field shows
  EntryKind kind;
  bool usable;        // the member extracts it and its numbers fit a record
  bool shared;        // another entry has the same position
  DWORD narrow;       // offset of "path\0name\0" in the 8-bit names, kNoName when left out
  DWORD wide;         // the same in the UTF-16 names
};

struct Catalog {
  CatalogEntry *entries;  // in archive order
  DWORD count, capacity;
  char *raw;  // raw names
  DWORD rawUsed, rawCapacity;
  DWORD *byPosition;  // entry indices sorted by position
  char *narrow;       // converted names, built on first use
  DWORD narrowUsed, narrowCapacity;
  bool narrowReady;
  wchar_t *wide;
  DWORD wideUsed, wideCapacity;
  bool wideReady;
  uint64_t dataLimit;  // where the entries' data must end (zip: its central directory)
  bool substitute;     // the 8-bit listing shows a name the code page lacks under a substitute
};

void catalogInit(Catalog &catalog);
void catalogFree(Catalog &catalog);

// A zeroed entry appended with its raw name copied, or none when no memory. The caller fills in
// the rest; kind kKindOther and usable false keep an entry out of the listings.
CatalogEntry *catalogAdd(Catalog &catalog, const char *raw, int rawLength);

// Sorts the index by position and marks entries that share one; false when no memory.
bool catalogIndex(Catalog &catalog);

// The first entry at position, or none; after catalogIndex.
const CatalogEntry *catalogAt(const Catalog &catalog, uint64_t position);
// The position GetFile's len carries: the record's unsigned field, which a 32-bit host passes
// as a negative len from 2 GiB on.
inline uint64_t recordPosition(SpiLong len) { return static_cast<ULONG_PTR>(len); }
// The smallest position of an entry above position, or limit when there is none.
uint64_t catalogNextPosition(const Catalog &catalog, uint64_t position, uint64_t limit);

// The listing block for GetArchiveInfo and GetArchiveInfoW, built from the listed entries: files
// and folders that are usable and whose names convert.
int catalogListing(Catalog &catalog, HLOCAL *lphInf);
int catalogListingW(Catalog &catalog, HLOCAL *lphInf);

// The record whose path and name joined equal name, compared without case with flag 0x80.
int catalogFileInfo(Catalog &catalog, const char *name, unsigned flag, void *lpInfo);
int catalogFileInfoW(Catalog &catalog, const wchar_t *name, unsigned flag, void *lpInfo);

// The entry's exact name in that width; false when it has none there. With catalog.substitute
// the 8-bit listing may show another name: catalogListedName gives that one.
bool catalogName(const Catalog &catalog, const CatalogEntry &entry, EntryName &name);
bool catalogNameW(const Catalog &catalog, const CatalogEntry &entry, EntryNameW &name);

// The entry's name as the 8-bit listing shows it (a substitute included); false when it is left
// out there, or when no memory.
bool catalogListedName(Catalog &catalog, const CatalogEntry &entry, EntryName &name);

// The raw name bytes of entry.
inline const char *catalogRaw(const Catalog &catalog, const CatalogEntry &entry) {
  return catalog.raw + entry.raw;
}

}  // namespace member
