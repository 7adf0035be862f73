// Reading a directory. Names reach the catalog as UTF-8 made from libarchive's UTF-16 form of
// the name, so one rule (common/names) decides for every format and both widths what is listed.
#include "arc/arc_directory.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <string.h>

#include "base/widetext.h"
#include "common/names.h"

using namespace member;

namespace arc {

namespace {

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

// Formats whose names carry no charset of their own and for which libarchive takes no charset
// option: ar names and the Rock Ridge names of ISO 9660 are the writer's bytes, which libarchive
// would decode as the system code page (rÃ©sumÃ© for résumé). Today's writers put UTF-8 there.
bool namesAreBytes(const Reader &reader) {
  int format = archive_format(reader.archive);
  return (format & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_AR ||
         format == ARCHIVE_FORMAT_ISO9660_ROCKRIDGE;
}

// The entry names another entry whose data it shares. Asked of every form: the 8-bit one is none
// where the system code page cannot hold the target's name.
bool isHardLink(struct archive_entry *entry) {
  errno = 0;  // see pathName
  return archive_entry_hardlink_w(entry) || archive_entry_hardlink_utf8(entry) ||
         archive_entry_hardlink(entry);
}

// The entry's path in UTF-8 into out (kRawNameMax bytes, not terminated): its length, or 0 when
// it has none that can be read. On Windows libarchive decodes a name straight to UTF-16 from the
// archive's charset, so every character survives whatever the system code page holds; its UTF-8
// form serves where it has no UTF-16 one. The bytes of a format without a charset are taken as
// UTF-8 when they are valid UTF-8, else as libarchive decodes them.
// libarchive's name getters end the process when a conversion fails while errno holds ENOMEM,
// which an earlier allocation that failed harmlessly (the member's, libarchive's or the host's)
// may have left there: errno is cleared before them.
int pathName(struct archive_entry *entry, const Reader &reader, char *out) {
  int n = 0;
  errno = 0;
  if (namesAreBytes(reader)) {
    const char *bytes = archive_entry_pathname(entry);
    n = bytes ? lstrlenA(bytes) : 0;
    wchar_t decoded[kRawNameMax];
    if (n > 0 && n < kRawNameMax && zemu::toWideCounted(CP_UTF8, bytes, n, decoded, kRawNameMax)) {
      memcpy(out, bytes, n);
      return n;
    }
  }
  const wchar_t *wide = archive_entry_pathname_w(entry);
  if (wide && wide[0])
    return zemu::toAnsiExactCounted(CP_UTF8, wide, lstrlenW(wide), out, kRawNameMax - 1);
  const char *utf8 = archive_entry_pathname_utf8(entry);
  n = utf8 ? lstrlenA(utf8) : 0;
  if (n <= 0 || n >= kRawNameMax) return 0;
  memcpy(out, utf8, n);
  return n;
}

}  // namespace

bool describeHeader(struct archive_entry *entry, const Reader &reader, uint64_t limit,
                    Header &header) {
  unsigned type = archive_entry_filetype(entry);
  bool folder = type == AE_IFDIR;
  if (!folder && type != AE_IFREG) return false;
  if (isHardLink(entry)) return false;  // its data belongs to another entry
  uint64_t size = 0;
  if (!folder) {
    if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0) return false;
    size = static_cast<uint64_t>(archive_entry_size(entry));
    if (size > limit || size > kRecordLimit) return false;
  }
  int n = pathName(entry, reader, header.name);
  if (n <= 0) return false;
  header.nameLength = n;
  header.kind = folder ? kKindFolder : kKindFile;
  header.size = size;
  header.time = archive_entry_mtime_is_set(entry) ? archive_entry_mtime(entry) : 0;
  memset(header.method, 0, sizeof header.method);
  methodText(reader, header.method);
  header.encrypted = archive_entry_is_data_encrypted(entry) != 0;
  return true;
}

bool sameHeader(const Header &header, const Catalog &catalog, const CatalogEntry &entry) {
  return header.kind == entry.kind && header.size == entry.size && header.time == entry.time &&
         header.nameLength == entry.rawLength &&
         memcmp(header.name, catalogRaw(catalog, entry), entry.rawLength) == 0 &&
         memcmp(header.method, entry.methodText, sizeof header.method) == 0;
}

int readDirectory(Reader &reader, uint64_t limit, Catalog &catalog, ListedFileFn onFile,
                  void *context) {
  catalog.substitute = true;  // the 8-bit listing hides no entry for its name
  for (;;) {
    struct archive_entry *entry = nullptr;
    int rc = readerNext(reader, entry);
    if (rc != kResultSuccess) return rc;
    if (!entry) break;
    Header header;
    if (reader.entryFailed || !describeHeader(entry, reader, limit, header)) continue;
    // A folder is not a file a host can take: its path shows in the records of the files in it,
    // and an empty folder is left out.
    if (header.kind == kKindFolder) continue;
    CatalogEntry *kept = catalogAdd(catalog, header.name, header.nameLength);
    if (!kept) return kResultNoMemory;
    kept->position = reader.next - 1;
    // libarchive does not tell an entry's compressed size: the record gives its size.
    kept->compsize = kept->size = header.size;
    kept->time = header.time;
    kept->codePage = CP_UTF8;
    memcpy(kept->methodText, header.method, sizeof kept->methodText);
    kept->kind = header.kind;
    kept->usable = true;
    kept->flags = header.encrypted ? kEntryEncrypted : 0;
    // Of the formats read, libarchive decrypts zip only (traditional PKWARE and WinZip AES);
    // 7z and rar entries say they are encrypted and it cannot read them.
    if (header.encrypted && readerFormat(reader) == ARCHIVE_FORMAT_ZIP) kept->flags |= kEntryDecrypts;
    if (onFile) onFile(reader, *kept, context);
  }
  return catalogIndex(catalog) ? kResultSuccess : kResultNoMemory;
}

}  // namespace arc
