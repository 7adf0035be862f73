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
// Header calls in a row that fail at one place of the stream before the archive counts as
// damaged: a format that answers a failed header without moving on would otherwise be asked for
// ever. Each such call is cheap; a real archive fails this often in a row only where a format
// reads all its headers ahead (7z) and a thousand of them fail.
constexpr DWORD kStalledHeaders = 1000;
// Reads at the end of the source in a row, with no bytes between them, before a read fails: a
// format that keeps asking past the end (seeking back and reading again) is stopped.
constexpr DWORD kEndReads = 1000;

struct Reader {
  struct archive *archive;  // open libarchive reader, or none
  member::Source source;    // the archive's bytes
  bool borrowed;            // source.file belongs to the caller: closeReader leaves it open
  uint64_t offset;          // read position, counted from source.start
  unsigned char *block;     // read buffer for a file on disk
  DWORD next;               // ordinal of the header the next readerNext returns
  bool entryFailed;         // libarchive cannot read the current entry, but goes on after it
  int64_t stalledAt;        // stream position of the last failed header
  DWORD stalled;            // failed headers in a row at stalledAt
  DWORD endReads;           // reads in a row that found the source at its end
};

// Opens a reader on source, which it takes over (closeReader closes it) unless borrowed; a
// borrowed file's handle may be changed in reader.source between reads for one of the same
// file. A result code: kResultUnknownFormat when libarchive knows no format for the bytes.
int openReader(Reader &reader, const member::Source &source, bool borrowed = false);

// The next header: kResultSuccess with entry set (entryFailed when libarchive cannot read that
// header but can go on to the next: it answered ARCHIVE_FAILED, ARCHIVE_RETRY or ARCHIVE_WARN, so
// nothing it says about the entry is relied on), or with entry none at the archive's end;
// kResultBrokenData when the archive is damaged or kStalledHeaders headers in a row failed
// without the stream moving, kResultNotProvided when its headers are encrypted.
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
