// A libarchive reader over the archive the host names: a file on disk (from the host's offset) or
// an image in memory, read only through the member's Source. The reader knows only libarchive's
// built-in formats and filters: none that runs an outside program or reads other files.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "common/source.h"

struct archive;
struct archive_entry;

namespace arc {

constexpr DWORD kReadBlock = 128 * 1024;  // bytes handed to libarchive a read from disk

struct Reader {
  struct archive *archive;  // open libarchive reader, or none
  member::Source source;    // the archive's bytes
  bool borrowed;            // source.file belongs to the caller: closeReader leaves it open
  uint64_t offset;          // read position, counted from source.start
  unsigned char *block;     // read buffer for a file on disk
  DWORD next;               // ordinal of the header the next readerNext returns
  bool entryFailed;         // libarchive cannot read the current entry, but goes on after it
};

// Opens a reader on source, which it takes over (closeReader closes it) unless borrowed; a
// borrowed file's handle may be changed in reader.source between reads for one of the same
// file. A result code: kResultUnknownFormat when libarchive knows no format for the bytes.
int openReader(Reader &reader, const member::Source &source, bool borrowed = false);

// The next header: kResultSuccess with entry set (entryFailed when libarchive cannot read that
// entry but can go on to the next), or with entry none at the archive's end; kResultBrokenData
// when the archive is damaged, kResultNotProvided when its headers are encrypted.
int readerNext(Reader &reader, struct archive_entry *&entry);

void closeReader(Reader &reader);

// libarchive's bid on the n bytes at data, the start of a file: an archive it reads, a
// compression it decodes whose first bytes do not yet show what lies inside, or neither.
enum Bid { kBidNone, kBidArchive, kBidCompressed };
Bid bidArchive(const void *data, DWORD n);

// The archive's format as libarchive names it with ARCHIVE_FORMAT_* (base code), once a header
// has been read.
int readerFormat(const Reader &reader);

}  // namespace arc
