// An archive's directory as the host sees it: the records of every entry it lists, read once
// with libarchive from the first header to the last. A record's position is the ordinal of its
// header in the archive (0 for the first), so every listed entry has a position of its own and
// GetFile finds it by reading headers up to that ordinal.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "arc/arc_reader.h"
#include "common/listing.h"

namespace arc {

struct Directory {
  member::Listing listing;  // the records, in header order; positions ascend
  unsigned char *flags;     // one byte of kEntry* bits a record
  DWORD flagCapacity;       // bytes flags holds
};

constexpr unsigned char kEntryEncrypted = 1;  // the data is encrypted: GetFile refuses it

// What an entry's header says, under the listing's rules. False when the entry is left out: not a
// plain file or folder, a size that is not declared or exceeds limit or the record, a hard link,
// or a name that does not convert exactly or is unsafe (common/names).
bool describeEntry(struct archive_entry *entry, const Reader &reader, DWORD ordinal,
                   uint64_t limit, member::ArchiveEntry &record, bool &encrypted);

// Reads every header from reader's current one (a freshly opened reader) to the end. A result
// code; on failure the directory is empty. (libarchive itself keeps only the first of zip's
// directory records that point at one local header.)
int readDirectory(Reader &reader, uint64_t limit, Directory &directory);

void freeDirectory(Directory &directory);

// The record at position, or none.
const member::ArchiveEntry *findPosition(const Directory &directory, DWORD position,
                                         unsigned char *flags);

// A copy of the records for the host, as GetArchiveInfo hands it over; none when no memory.
HLOCAL copyListing(const Directory &directory);

}  // namespace arc
