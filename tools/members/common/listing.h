// A listing under construction: a moveable local block of entry records that grows as entries
// are added and always has a zeroed record after the last, so it is a finished listing at any
// time. listingFinish hands the block over unlocked; the host frees it with LocalFree.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "common/member.h"
#include "common/names.h"

namespace member {

struct Listing {
  HLOCAL block;           // the records, locked while the listing is built
  ArchiveEntry *entries;  // the locked block
  DWORD count;            // records in use, the end record not counted
  DWORD capacity;         // records the block holds
};

// Starts an empty listing; false when no memory.
bool listingStart(Listing &listing);

// A zeroed record appended to the listing, or none when no memory.
ArchiveEntry *listingAdd(Listing &listing);

// Unlocks the block and hands it over; the listing is empty afterwards.
HLOCAL listingFinish(Listing &listing);

void listingFree(Listing &listing);

// GetArchiveInfo's answer from a listing made with result rc: the block goes to *lphInf on
// success, and *lphInf is none otherwise.
int handOverListing(Listing &listing, int rc, HLOCAL *lphInf);

// GetFileInfo's answer from a listing made with result rc: the record of filename (flag's
// kIgnoreCase compares without case) is copied to lpInfo; the listing is freed.
int answerFileInfo(Listing &listing, int rc, const char *filename, unsigned flag, void *lpInfo);

// Fills a record; the caller has checked that position and sizes fit kRecordLimit.
void fillEntry(ArchiveEntry &entry, const char *method, uint64_t position, uint64_t compsize,
               uint64_t filesize, int64_t timestamp, const EntryName &name, DWORD crc);

// The record whose joined name (base/names.h) equals name, compared without case when
// ignoreCase; none if there is no such record.
const ArchiveEntry *findEntry(const Listing &listing, const char *name, bool ignoreCase);

}  // namespace member
