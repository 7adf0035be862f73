// An archive's directory as the host sees it: a member::Catalog (common/catalog) of every entry
// it may list, read once with libarchive from the first header to the last, from which the
// 8-bit and the wide listings are made. An entry's position is the ordinal of its header in the
// archive (0 for the first), so every listed entry has a position of its own and GetFile finds
// it by reading headers up to that ordinal.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "arc/arc_reader.h"
#include "common/catalog.h"

namespace arc {

constexpr WORD kEntryEncrypted = 1;  // CatalogEntry::flags: the data is encrypted
constexpr WORD kEntryDecrypts = 2;   // and libarchive decrypts it with a password (zip)

// What a header says, under the listing's rules.
struct Header {
  member::EntryKind kind;              // kKindFile or kKindFolder
  uint64_t size;                       // 0 for a folder
  int64_t time;                        // seconds since 1970 UTC, 0 when not set
  char method[member::kMethodField];   // "7z", "tar.xz", "-lh5-", "deflate", ...
  char name[member::kRawNameMax];      // the path in UTF-8, not terminated
  int nameLength;
  bool encrypted;
};

// The header libarchive just read. False when the entry is left out of every listing: not a
// plain file or folder, a hard link, a size that is not declared or exceeds limit or the
// record, or a name libarchive could not decode. Whether the name converts for a listing of
// either width is the catalog's to say (common/names).
bool describeHeader(struct archive_entry *entry, const Reader &reader, uint64_t limit,
                    Header &header);

// True when the header describes the catalog's entry: the same name, kind, size, time and method.
bool sameHeader(const Header &header, const member::Catalog &catalog,
                const member::CatalogEntry &entry);

// Reads every header from reader's current one (a freshly opened reader) to the end into
// catalog, indexed by position: the files, not the folders. A result code; on failure the catalog may hold part of the
// archive and the caller frees it. (libarchive itself keeps only the first of zip's directory
// records that point at one local header.)
// When onFile is given it is called for each file kept, with the reader standing at its header,
// before the next header is read (ARC00AM keeps the data of a compressed tarball there).
typedef void (*ListedFileFn)(Reader &reader, const member::CatalogEntry &entry, void *context);
int readDirectory(Reader &reader, uint64_t limit, member::Catalog &catalog,
                  ListedFileFn onFile = nullptr, void *context = nullptr);

}  // namespace arc
