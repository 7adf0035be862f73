// Reading a directory. Names reach common/names as UTF-8 made from libarchive's UTF-16 form of
// the name, so one rule decides for every format what is listed; a name libarchive could not
// convert from the archive's charset has no UTF-16 form and is left out.
#include "arc/arc_directory.h"

#include <archive.h>
#include <archive_entry.h>
#include <string.h>

#include "common/names.h"

using namespace member;

namespace arc {

namespace {

constexpr int kUtf8NameMax = kRawNameMax;  // longest name, in UTF-8 bytes, looked at

// "tar.xz", "-lh5-", "deflate": the record's method text for the entry just read.
void methodText(const Reader &reader, char *out) {
  struct archive *a = reader.archive;
  const char *name = archive_format_name(a);
  if (!name) name = "";
  const char *method = "";
  char scratch[kMethodField] = "";
  switch (readerFormat(reader)) {
    case ARCHIVE_FORMAT_TAR: method = "tar"; break;
    case ARCHIVE_FORMAT_CPIO: method = "cpio"; break;
    case ARCHIVE_FORMAT_AR: method = "ar"; break;
    case ARCHIVE_FORMAT_7ZIP: method = "7z"; break;
    case ARCHIVE_FORMAT_CAB: method = "cab"; break;
    case ARCHIVE_FORMAT_ISO9660: method = "iso"; break;
    case ARCHIVE_FORMAT_RAR: method = "rar"; break;
    case ARCHIVE_FORMAT_RAR_V5: method = "rar5"; break;
    case ARCHIVE_FORMAT_LHA: {  // "lha -lh5-"
      const char *dash = strchr(name, '-');
      method = dash ? dash : "lha";
      break;
    }
    case ARCHIVE_FORMAT_ZIP: {  // "ZIP 2.0 (deflation)"
      const char *open = strchr(name, '(');
      if (!open) {
        method = "zip";
      } else if (strncmp(open, "(uncompressed)", 14) == 0) {
        method = "store";
      } else if (strncmp(open, "(deflation)", 11) == 0) {
        method = "deflate";
      } else {
        lstrcpynA(scratch, open + 1, kMethodField);
        char *close = strchr(scratch, ')');
        if (close) *close = '\0';
        method = scratch;
      }
      break;
    }
    default: method = "archive"; break;
  }
  lstrcpynA(out, method, kMethodField);
  // A compressed tarball or cpio: the filter follows, as far as the field holds it.
  const char *filter = nullptr;
  switch (archive_filter_code(a, 0)) {
    case ARCHIVE_FILTER_GZIP: filter = ".gz"; break;
    case ARCHIVE_FILTER_BZIP2: filter = ".bz2"; break;
    case ARCHIVE_FILTER_XZ: filter = ".xz"; break;
    case ARCHIVE_FILTER_LZMA: filter = ".lzma"; break;
    case ARCHIVE_FILTER_LZIP: filter = ".lz"; break;
    case ARCHIVE_FILTER_ZSTD: filter = ".zst"; break;
    case ARCHIVE_FILTER_LZ4: filter = ".lz4"; break;
    case ARCHIVE_FILTER_COMPRESS: filter = ".Z"; break;
    default: break;
  }
  if (filter && lstrlenA(out) + lstrlenA(filter) < kMethodField) lstrcatA(out, filter);
}

bool growFlags(Directory &directory) {
  if (directory.listing.count < directory.flagCapacity) return true;
  DWORD grown = directory.flagCapacity ? directory.flagCapacity * 2 : 64;
  void *moved = directory.flags
                    ? HeapReAlloc(GetProcessHeap(), 0, directory.flags, grown)
                    : HeapAlloc(GetProcessHeap(), 0, grown);
  if (!moved) return false;
  directory.flags = static_cast<unsigned char *>(moved);
  directory.flagCapacity = grown;
  return true;
}

}  // namespace

bool describeEntry(struct archive_entry *entry, const Reader &reader, DWORD ordinal,
                   uint64_t limit, ArchiveEntry &record, bool &encrypted) {
  unsigned type = archive_entry_filetype(entry);
  bool folder = type == AE_IFDIR;
  if (!folder && type != AE_IFREG) return false;
  if (archive_entry_hardlink(entry)) return false;  // its data belongs to another entry
  uint64_t size = 0;
  if (!folder) {
    if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0) return false;
    size = static_cast<uint64_t>(archive_entry_size(entry));
    if (size > limit || size > kRecordLimit) return false;
  }
  const wchar_t *wide = archive_entry_pathname_w(entry);
  if (!wide || !wide[0]) return false;
  char utf8[kUtf8NameMax];
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, utf8, sizeof utf8,
                              nullptr, nullptr);
  if (n <= 1) return false;
  EntryName name;
  if (!convertName(utf8, n - 1, CP_UTF8, folder, name)) return false;
  char method[kMethodField];
  methodText(reader, method);
  int64_t time = archive_entry_mtime_is_set(entry) ? archive_entry_mtime(entry) : 0;
  // libarchive does not tell an entry's compressed size: the record gives its size.
  fillEntry(record, method, ordinal, size, size, time, name, 0);
  encrypted = archive_entry_is_data_encrypted(entry) != 0;
  return true;
}

int readDirectory(Reader &reader, uint64_t limit, Directory &directory) {
  memset(&directory, 0, sizeof directory);
  if (!listingStart(directory.listing)) return kResultNoMemory;
  int rc = kResultSuccess;
  for (;;) {
    struct archive_entry *entry = nullptr;
    rc = readerNext(reader, entry);
    if (rc != kResultSuccess || !entry) break;
    DWORD ordinal = reader.next - 1;
    ArchiveEntry record;
    bool encrypted = false;
    if (!reader.entryFailed && describeEntry(entry, reader, ordinal, limit, record, encrypted)) {
      ArchiveEntry *slot = growFlags(directory) ? listingAdd(directory.listing) : nullptr;
      if (!slot) {
        rc = kResultNoMemory;
        break;
      }
      *slot = record;
      directory.flags[directory.listing.count - 1] = encrypted ? kEntryEncrypted : 0;
    }
  }
  if (rc != kResultSuccess) freeDirectory(directory);
  return rc;
}

void freeDirectory(Directory &directory) {
  listingFree(directory.listing);
  if (directory.flags) HeapFree(GetProcessHeap(), 0, directory.flags);
  directory.flags = nullptr;
  directory.flagCapacity = 0;
}

const ArchiveEntry *findPosition(const Directory &directory, DWORD position,
                                 unsigned char *flags) {
  DWORD low = 0, high = directory.listing.count;
  while (low < high) {
    DWORD mid = low + (high - low) / 2;
    DWORD at = directory.listing.entries[mid].position;
    if (at == position) {
      if (flags) *flags = directory.flags[mid];
      return &directory.listing.entries[mid];
    }
    if (at < position)
      low = mid + 1;
    else
      high = mid;
  }
  return nullptr;
}

HLOCAL copyListing(const Directory &directory) {
  SIZE_T bytes = static_cast<SIZE_T>(directory.listing.count + 1) * kEntrySize;
  HLOCAL block = LocalAlloc(LMEM_MOVEABLE | LMEM_ZEROINIT, bytes);
  if (!block) return nullptr;
  void *p = LocalLock(block);
  if (!p) {
    LocalFree(block);
    return nullptr;
  }
  memcpy(p, directory.listing.entries, static_cast<SIZE_T>(directory.listing.count) * kEntrySize);
  LocalUnlock(block);
  return block;
}

}  // namespace arc
