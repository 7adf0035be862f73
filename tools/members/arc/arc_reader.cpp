// The libarchive reader. libarchive pulls bytes through three callbacks over the Source: read,
// skip and seek, so a header that points past the end of the file or the image gives a short
// read, never a wild one, and reads that find only the end again and again are ended. Names that
// carry no charset of their own are read as the charset that writes them in practice: tar, cpio
// and rar (whose Windows writers mark Unicode names) as UTF-8, cab as code page 932, zip as UTF-8
// when the bytes are valid UTF-8 beyond ASCII (Info-ZIP on Unix and macOS write them so, without
// the flag) and else as code page 932; lha keeps libarchive's own choice (code page 932 for
// MS-DOS headers). Names in UTF-8 or UTF-16 by the format's own flags or by zip's Unicode path
// field are taken as such; ar and Rock Ridge names, for which libarchive takes no charset, are
// decoded in arc_directory.cpp.
#include "arc/arc_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <string.h>

#include "arc/arc_password.h"
#include "common/member.h"

using namespace member;

namespace arc {

namespace {

constexpr char kLegacyCharset[] = "CP932";  // names of old DOS and Windows archivers
constexpr char kNoFormat[] = "Unrecognized archive format";  // archive_read.c's choose_format

// Formats read: every archive format libarchive decodes by itself. Left out: mtree (its entries
// name files on the reader's disk), raw (not an archive), empty, warc and xar (no XML parser).
int (*const kFormats[])(struct archive *) = {
    archive_read_support_format_7zip, archive_read_support_format_cab,
    archive_read_support_format_cpio, archive_read_support_format_iso9660,
    archive_read_support_format_lha,  archive_read_support_format_rar,
    archive_read_support_format_rar5, archive_read_support_format_tar,
    archive_read_support_format_zip,  archive_read_support_format_ar,
};

// Filters with a decoder linked in; lrzip, lzop and grzip would start an outside program.
int (*const kFilters[])(struct archive *) = {
    archive_read_support_filter_gzip, archive_read_support_filter_bzip2,
    archive_read_support_filter_xz,   archive_read_support_filter_lzma,
    archive_read_support_filter_lzip, archive_read_support_filter_zstd,
    archive_read_support_filter_lz4,  archive_read_support_filter_compress,
};

struct FormatOption {
  const char *format;
  const char *option;
  const char *value;
};
const FormatOption kOptions[] = {
    {"tar", "hdrcharset", "UTF-8"},
    {"cpio", "hdrcharset", "UTF-8"},
    {"rar", "hdrcharset", "UTF-8"},
    {"zip", "hdrcharset", kLegacyCharset},
    {"zip", "utf8-detect", "1"},  // cmake/third_party/patches/libarchive-zip-utf8-names.patch
    {"cab", "hdrcharset", kLegacyCharset},
};

uint64_t remaining(const Reader &r) { return r.source.size - r.source.start - r.offset; }

la_ssize_t readCallback(struct archive *a, void *data, const void **buffer) {
  Reader &r = *static_cast<Reader *>(data);
  uint64_t left = remaining(r);
  if (left == 0) {
    *buffer = r.source.image ? r.source.image : r.block;
    if (++r.endReads <= kEndReads) return 0;
    archive_set_error(a, EIO, "Read past the end of the archive");
    return ARCHIVE_FATAL;
  }
  r.endReads = 0;
  if (r.source.image) {  // the whole rest of the image at once: no copy
    *buffer = r.source.image + r.source.start + r.offset;
    r.offset += left;
    return static_cast<la_ssize_t>(left);
  }
  DWORD n = left < kReadBlock ? static_cast<DWORD>(left) : kReadBlock;
  if (readAt(r.source, r.source.start + r.offset, r.block, n) != kResultSuccess) return -1;
  r.offset += n;
  *buffer = r.block;
  return static_cast<la_ssize_t>(n);
}

la_int64_t skipCallback(struct archive *, void *data, la_int64_t request) {
  Reader &r = *static_cast<Reader *>(data);
  if (request <= 0) return 0;
  uint64_t n = static_cast<uint64_t>(request);
  if (n > remaining(r)) n = remaining(r);
  r.offset += n;
  return static_cast<la_int64_t>(n);
}

la_int64_t seekCallback(struct archive *, void *data, la_int64_t offset, int whence) {
  Reader &r = *static_cast<Reader *>(data);
  uint64_t length = r.source.size - r.source.start;
  int64_t base = whence == SEEK_SET ? 0
                 : whence == SEEK_CUR ? static_cast<int64_t>(r.offset)
                                      : static_cast<int64_t>(length);
  int64_t target = base + offset;
  if (target < 0 || static_cast<uint64_t>(target) > length) return ARCHIVE_FATAL;
  r.offset = static_cast<uint64_t>(target);
  return target;
}

struct archive *newArchive() {
  struct archive *a = archive_read_new();
  if (!a) return nullptr;
  for (auto format : kFormats) format(a);
  for (auto filter : kFilters) filter(a);
  for (const FormatOption &o : kOptions) archive_read_set_format_option(a, o.format, o.option, o.value);
  return a;
}

}  // namespace

int openReader(Reader &reader, const Source &source, bool borrowed) {
  memset(&reader, 0, sizeof reader);
  reader.source = source;
  reader.borrowed = borrowed;
  reader.archive = newArchive();
  if (!reader.archive) {
    closeSource(reader.source);
    return kResultNoMemory;
  }
  if (!source.image) {
    reader.block = static_cast<unsigned char *>(HeapAlloc(GetProcessHeap(), 0, kReadBlock));
    if (!reader.block) {
      closeReader(reader);
      return kResultNoMemory;
    }
  }
  archive_read_set_callback_data(reader.archive, &reader);
  archive_read_set_read_callback(reader.archive, readCallback);
  archive_read_set_skip_callback(reader.archive, skipCallback);
  archive_read_set_seek_callback(reader.archive, seekCallback);
  archive_read_set_passphrase_callback(reader.archive, nullptr, passwordForEntry);
  if (archive_read_open1(reader.archive) != ARCHIVE_OK) {
    int rc = archive_errno(reader.archive) == ENOMEM ? kResultNoMemory : kResultUnknownFormat;
    closeReader(reader);
    return rc;
  }
  return kResultSuccess;
}

int readerNext(Reader &reader, struct archive_entry *&entry) {
  entry = nullptr;
  reader.entryFailed = false;
  // Readers ask libarchive's name getters for the name read so far, which end the process on a
  // failed conversion while errno holds ENOMEM: a stale ENOMEM must not count.
  errno = 0;
  int r = archive_read_next_header(reader.archive, &entry);
  if (r == ARCHIVE_EOF) {
    entry = nullptr;
    return kResultSuccess;
  }
  if (r == ARCHIVE_OK && entry) {
    reader.stalled = 0;
    ++reader.next;
    return kResultSuccess;
  }
  // One header libarchive could not read whole (a damaged tar block, a name it could not
  // convert, an entry it cannot decode): that entry is passed over, as bsdtar does, as long as
  // the stream moves on between such headers.
  if ((r == ARCHIVE_WARN || r == ARCHIVE_FAILED || r == ARCHIVE_RETRY) && entry) {
    int64_t at = archive_filter_bytes(reader.archive, 0);
    if (reader.stalled == 0 || at != reader.stalledAt) {
      reader.stalledAt = at;
      reader.stalled = 0;
    }
    if (++reader.stalled >= kStalledHeaders) {
      entry = nullptr;
      return kResultBrokenData;
    }
    reader.entryFailed = true;
    ++reader.next;
    return kResultSuccess;
  }
  entry = nullptr;
  if (archive_read_has_encrypted_entries(reader.archive) > 0) return kResultNotProvided;
  return archive_errno(reader.archive) == ENOMEM ? kResultNoMemory : kResultBrokenData;
}

void closeReader(Reader &reader) {
  if (reader.archive) archive_read_free(reader.archive);
  reader.archive = nullptr;
  if (reader.block) HeapFree(GetProcessHeap(), 0, reader.block);
  reader.block = nullptr;
  if (!reader.borrowed) closeSource(reader.source);
  reader.source.file = INVALID_HANDLE_VALUE;
  reader.source.image = nullptr;
}

Bid bidArchive(const void *data, DWORD n) {
  struct archive *a = newArchive();
  if (!a) return kBidNone;
  // Format detection happens inside open; nothing past the first header is looked at. Open
  // fails in one of two ways: no format bids on the bytes (after any filter), or a filter bid
  // and could not decode enough of them to go on (a zstd block is larger than 2 KB).
  Bid bid = kBidArchive;
  if (archive_read_open_memory(a, data, n) != ARCHIVE_OK) {
    const char *error = archive_error_string(a);
    bid = error && strcmp(error, kNoFormat) != 0 ? kBidCompressed : kBidNone;
  }
  archive_read_free(a);
  return bid;
}

int readerFormat(const Reader &reader) {
  return archive_format(reader.archive) & ARCHIVE_FORMAT_BASE_MASK;
}

}  // namespace arc
