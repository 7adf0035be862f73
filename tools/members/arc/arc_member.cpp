// ARC00AM.SPI: the "00AM" exports of the member built on libarchive, 8-bit and wide. The archive
// last read from disk is held with its directory (common/held, common/catalog) while the host
// works on it, and with it a reader that stands after the last entry extracted, and the entries
// decoded so far (arc/arc_cache): where skipping an entry costs decoding it (7z, cab, solid rar5,
// compressed tarballs) the entries passed over are kept as they are decoded, and so is every
// entry extracted, so that a host paging forward and back through a solid archive has every
// block decoded once. One lock keeps the calls of several threads apart.
#include <windows.h>
#include <archive.h>
#include <archive_entry.h>
#include <string.h>

#include "arc/arc_cache.h"
#include "arc/arc_directory.h"
#include "arc/arc_password.h"
#include "arc/arc_reader.h"
#include "common/catalog.h"
#include "common/held.h"
#include "common/member.h"
#include "common/names.h"
#include "common/output.h"
#include "common/source.h"
#include "common/stamp.h"

using namespace member;
using namespace arc;

namespace {

const char *const kInfo[] = {
    "00AM",
    "ARC00AM.SPI 1.0 archives read by libarchive 3.6.2; Copyright (C) 2026 ZEMU developers",
    "*.7z;*.cb7",                 "7-Zip archive",
    "*.rar;*.cbr",                "RAR archive",
    "*.lzh;*.lha",                "LHA archive",
    "*.zip;*.cbz;*.jar",          "ZIP archive",
    "*.tar",                      "tar archive",
    "*.tgz;*.tar.gz;*.taz;*.tar.Z", "gzip/compress tarball",
    "*.tbz;*.tbz2;*.tar.bz2",     "bzip2 tarball",
    "*.txz;*.tar.xz;*.tlz;*.tar.lzma;*.tar.lz", "xz/lzma/lzip tarball",
    "*.tzst;*.tar.zst;*.tar.lz4", "zstd/lz4 tarball",
    "*.cab",                      "Microsoft Cabinet",
    "*.iso",                      "ISO 9660 image",
    "*.cpio",                     "cpio archive",
    "*.a;*.ar;*.deb",             "ar archive",
};

constexpr DWORD kDataChunk = 64 * 1024;  // bytes decoded between writes and progress reports
constexpr DWORD kTarBlock = 512;
constexpr int kInfoCount = sizeof kInfo / sizeof kInfo[0];

struct MemberState {
  CRITICAL_SECTION lock;  // held for the whole of every export
  bool haveReader;        // reader is open on the held archive, which it borrows the file of
  Reader reader;          // stands after the header of ordinal reader.next - 1
  int skipDecodes;        // reader's entries cost decoding to skip: 1, 0, or -1 not known yet
  unsigned char chunk[kDataChunk];
};

MemberState state;

struct Guard {
  Guard() { EnterCriticalSection(&state.lock); }
  ~Guard() { LeaveCriticalSection(&state.lock); }
};

void dropReader() {
  if (state.haveReader) closeReader(state.reader);
  state.haveReader = false;
}

// Called when the held archive is dropped: the reader stood inside it.
void detachReader(void *) { dropReader(); }

// Called for every held archive common/held drops: the entries kept were the held archive's.
void heldDropped(const Held &) { cacheDrop(); }

// True when the archive of reader is a solid RAR 5 archive: its main header's archive flags
// have the solid bit. The main header follows the signature: CRC32, then variable-length numbers
// (7 bits a byte, low bits first) for the header's size, type (1), flags, the extra area's and
// the data's sizes when the flags say so, and the archive flags.
bool solidRar5(const Reader &reader) {
  static const unsigned char kSignature[8] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
  unsigned char head[64];
  if (reader.source.image || reader.source.size - reader.source.start < sizeof head ||
      readAt(reader.source, reader.source.start, head, sizeof head) != kResultSuccess ||
      memcmp(head, kSignature, sizeof kSignature) != 0)
    return false;
  DWORD at = sizeof kSignature + 4;
  auto number = [&](uint64_t &value) {
    value = 0;
    for (int shift = 0; at < sizeof head && shift < 64; shift += 7) {
      unsigned char b = head[at++];
      value |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  uint64_t size, type, flags, skip, archiveFlags;
  if (!number(size) || !number(type) || type != 1 || !number(flags)) return false;
  if ((flags & 1) && !number(skip)) return false;
  if ((flags & 2) && !number(skip)) return false;
  return number(archiveFlags) && (archiveFlags & 4) != 0;
}

// True when libarchive, skipping an entry of reader, decodes it anyway even while it lists: a
// compressed stream (a tarball) and a solid RAR 5 archive. Known once a header has been read.
bool listingDecodes(const Reader &reader) {
  if (archive_filter_count(reader.archive) > 1) return true;
  return readerFormat(reader) == ARCHIVE_FORMAT_RAR_V5 && solidRar5(reader);
}

// The same once data has been read: 7-Zip decodes a folder from its start and on through every
// entry after the first one read, cab a folder's data blocks.
bool seekDecodes(const Reader &reader) {
  int format = readerFormat(reader);
  return format == ARCHIVE_FORMAT_7ZIP || format == ARCHIVE_FORMAT_CAB || listingDecodes(reader);
}

// Decodes the entry reader stands at into the cache as entry ordinal of size bytes, spilling to
// the temporary file when spill says so and memory is full. Nothing is kept of an entry that
// does not decode whole; the reader is left for the next header either way. False when
// libarchive failed to decode it.
bool decodeToCache(Reader &reader, DWORD ordinal, uint64_t size, bool spill) {
  if (!cacheBegin(ordinal, size, spill)) return true;  // libarchive skips it
  ++cacheCounts.decoded;
  for (;;) {
    la_ssize_t n = archive_read_data(reader.archive, state.chunk, sizeof state.chunk);
    if (n == 0) {
      cacheEnd(true);
      return true;
    }
    if (n < 0) {
      cacheEnd(false);
      return false;
    }
    cacheAppend(state.chunk, static_cast<DWORD>(n));
  }
}

// The listing of a file keeps the data of each file it passes over when that costs no more
// than skipping it: a compressed tarball is decompressed once, for the listing and every GetFile.
struct ListingCache {
  bool on;
  bool known;  // on has been decided from the first header
};

void keepListed(Reader &reader, const CatalogEntry &entry, void *context) {
  ListingCache &c = *static_cast<ListingCache *>(context);
  if (!c.on) return;
  if (!c.known) {
    c.known = true;
    c.on = listingDecodes(reader);
    if (!c.on) return;
  }
  if (entry.flags & kEntryEncrypted) return;
  // Past the memory budget in the spill file too: a viewer lists, then asks for every entry, and
  // without it each GetFile past the budget would decode the stream again from its start. A
  // damaged entry keeps nothing, and nothing after it is kept by this listing.
  if (!decodeToCache(reader, entry.position, entry.size, true)) c.on = false;
}

// The directory of the archive in source (the held file or an image), which it only borrows.
int readCatalog(const Source &source, Catalog &catalog) {
  Reader reader;
  int rc = openReader(reader, source, true);
  if (rc != kResultSuccess) return rc;
  ++cacheCounts.readers;
  ListingCache c = {false, false};
  FileStamp stamp;
  if (!source.image && stampOfFile(source.file, stamp)) {
    cacheFor(stamp, source.start);
    c.on = true;
  }
  rc = readDirectory(reader, entryLimit(), catalog, keepListed, &c);
  closeReader(reader);
  if (rc != kResultSuccess && !source.image) cacheDrop();
  return rc;
}

// The entry ordinal that the kept reader stands at, on the way to a later one, kept in the cache
// when skipping it would decode it anyway and it is the file the listing shows there.
void keepPassed(Held &held, DWORD ordinal, struct archive_entry *entry) {
  if (state.skipDecodes < 0) state.skipDecodes = seekDecodes(state.reader) ? 1 : 0;
  if (!state.skipDecodes || state.reader.entryFailed) return;
  const CatalogEntry *found = catalogAt(held.catalog, ordinal);
  if (!found || found->kind != kKindFile || !found->usable || (found->flags & kEntryEncrypted) ||
      cacheHas(ordinal, found->size))
    return;
  Header now;
  if (!describeHeader(entry, state.reader, entryLimit(), now) ||
      !sameHeader(now, held.catalog, *found))
    return;
  decodeToCache(state.reader, ordinal, found->size, true);
}

// Brings the kept reader to the header of ordinal position in the held archive, opening it again
// from the start when it is past it.
int seekHeader(Held &held, DWORD position, struct archive_entry *&entry) {
  if (state.haveReader && state.reader.next > position) dropReader();
  if (!state.haveReader) {
    Source source = held.source;
    source.start = held.start;
    int rc = openReader(state.reader, source, true);
    if (rc != kResultSuccess) return rc;
    ++cacheCounts.readers;
    state.haveReader = true;
    state.skipDecodes = -1;
    held.attached = &state;
    held.detach = detachReader;
  }
  // The held file may have been closed and opened again since the last call (KeepOpen=0).
  state.reader.source.file = held.source.file;
  entry = nullptr;
  while (state.reader.next <= position) {
    int rc = readerNext(state.reader, entry);
    if (rc == kResultSuccess && !entry) rc = kResultBrokenData;  // the archive got shorter
    if (rc != kResultSuccess) {
      dropReader();
      return rc;
    }
    if (state.reader.next - 1 < position) keepPassed(held, state.reader.next - 1, entry);
  }
  return entry ? kResultSuccess : kResultInternalError;
}

// Decodes the current entry of the kept reader into out, no more than the record's size, and
// into the cache when it takes it (cacheBegin).
int copyData(Output &out) {
  ++cacheCounts.decoded;
  for (;;) {
    la_ssize_t n = archive_read_data(state.reader.archive, state.chunk, sizeof state.chunk);
    if (n == 0) {
      int rc = closeOutput(out);
      cacheEnd(rc == kResultSuccess);
      return rc;
    }
    int rc = kResultBrokenData;
    if (n < 0 && archive_errno(state.reader.archive) == ENOMEM) rc = kResultNoMemory;
    if (n > 0) {
      cacheAppend(state.chunk, static_cast<DWORD>(n));
      rc = writeOutput(out, state.chunk, static_cast<DWORD>(n));
    }
    if (rc != kResultSuccess) {
      cacheEnd(false);
      abandonOutput(out);
      // A stop or a failed write leaves the reader where libarchive can go on from; a decoding
      // error or an entry longer than its record does not.
      if (rc != kResultStopped && rc != kResultReadError) dropReader();
      return rc;
    }
  }
}

// Extracts the entry at position of the held archive to dest: a folder (char * or wchar_t *, as
// narrow says) or the host's HLOCAL *. Only an entry that the listing of that width shows, under
// the name it shows (in the 8-bit listing, a substitute for a name the code page lacks).
int extractFrom(Held &held, DWORD position, bool narrow, void *dest, unsigned flag,
                ProgressFn progress, SpiLong lData) {
  if (passwordAsking()) return kResultInternalError;  // called from inside an ask: refused
  const CatalogEntry *found = catalogAt(held.catalog, position);
  EntryName name;
  EntryNameW nameW;
  bool listed = found && found->kind == kKindFile &&
                (narrow ? catalogListedName(held.catalog, *found, name) && name.name[0]
                        : catalogNameW(held.catalog, *found, nameW) && nameW.name[0]);
  if (!listed) return kResultInternalError;
  // libarchive cannot decrypt it (7z, rar): -1, without asking for a password.
  if ((found->flags & kEntryEncrypted) && !(found->flags & kEntryDecrypts)) return kResultNotProvided;
  bool encrypted = (found->flags & kEntryEncrypted) != 0;  // decrypted entries are never kept
  Output out;
  int rc;
  if (!encrypted && cacheHas(position, found->size)) {  // decoded before: the reader stays
    rc = narrow ? openOutput(out, static_cast<char *>(dest), flag, name.name, found->size,
                             progress, lData)
                : openOutputW(out, static_cast<wchar_t *>(dest), flag, nameW.name, found->size,
                              progress, lData);
    if (rc != kResultSuccess) return rc;
    return cacheServe(position, out, state.chunk, sizeof state.chunk);
  }
  struct archive_entry *entry = nullptr;
  rc = seekHeader(held, position, entry);
  if (rc != kResultSuccess) return rc;
  // The header must still be the entry the host was shown.
  Header now;
  if (state.reader.entryFailed || !describeHeader(entry, state.reader, entryLimit(), now) ||
      !sameHeader(now, held.catalog, *found)) {
    dropReader();
    return kResultBrokenData;
  }
  rc = narrow ? openOutput(out, static_cast<char *>(dest), flag, name.name, found->size, progress,
                           lData)
              : openOutputW(out, static_cast<wchar_t *>(dest), flag, nameW.name, found->size,
                            progress, lData);
  if (rc != kResultSuccess) return rc;
  if (!encrypted) {
    // Kept in memory; in the spill file too where going back to it would mean decoding again
    // and it goes to memory, as a viewer's pages do. An entry written to a folder is part of an
    // extraction that goes on forward: spilling it would write every file twice.
    if (state.skipDecodes < 0) state.skipDecodes = seekDecodes(state.reader) ? 1 : 0;
    cacheBegin(position, found->size, state.skipDecodes != 0 && out.toMemory);
    return copyData(out);
  }
  // libarchive asks for the password (arc_password.cpp) when it starts decrypting.
  passwordBegin(held.path, held.stamp, out.progress, out.denominator, out.lData);
  rc = copyData(out);
  PasswordOutcome asked = passwordEnd();
  if (asked == kPasswordDeclined) return kResultNotProvided;
  if (asked == kPasswordStopped) return kResultStopped;
  return rc;
}

int extract(const char *src, const wchar_t *srcW, SpiLong len, void *dest, unsigned flag,
            ProgressFn progress, SpiLong lData) {
  // A failure before the output exists still leaves the host's variable as none.
  if ((flag & kOutputMask) == kOutputMemory && dest) *static_cast<HLOCAL *>(dest) = nullptr;
  if ((flag & kInputMask) != kInputDisk) return kResultNotProvided;
  if (len < 0 || static_cast<uint64_t>(len) > MAXDWORD) return kResultInternalError;  // ordinals
  if (!src && !srcW) return kResultInternalError;
  Held *held;
  int rc = src ? takeHeldA(src, held) : takeHeld(srcW, held);
  if (rc != kResultSuccess) return rc;
  // The directory the host listed, from whatever offset it listed it at.
  rc = heldCatalog(*held, held->read ? held->start : 0, readCatalog);
  if (rc != kResultSuccess) {
    dropHeld(held);
    return rc;
  }
  cacheFor(held->stamp, held->start);
  rc = extractFrom(*held, static_cast<DWORD>(len), src != nullptr, dest, flag, progress, lData);
  keepHeld(held);
  return rc;
}

// True when libarchive finds an archive it reads in the named file (8-bit or UTF-16), reading no
// more of it than the first header needs; with isoOnly, only an ISO 9660 image counts (a file
// that starts with an empty block is a tar archive's end to libarchive).
bool fileHoldsArchive(const char *filename, const wchar_t *filenameW, bool isoOnly) {
  Source source;
  int rc = filename    ? openSource(source, filename, 0, kInputDisk)
           : filenameW ? openSourceW(source, filenameW, 0, kInputDisk)
                       : kResultInternalError;
  if (rc != kResultSuccess) return false;
  Reader reader;
  if (openReader(reader, source) != kResultSuccess) return false;
  struct archive_entry *entry = nullptr;
  bool found = readerNext(reader, entry) == kResultSuccess;
  if (isoOnly) found = readerFormat(reader) == ARCHIVE_FORMAT_ISO9660;
  closeReader(reader);
  return found;
}

// IsSupported's bid: libarchive's detection on the host's bytes. Only two kinds of file are read
// further: one whose first block is empty (an ISO 9660 image shows its descriptor at 32 KB) and
// one that libarchive decodes but whose first 2 KB do not yet show the archive inside.
bool supported(const char *filename, const wchar_t *filenameW, const unsigned char *head,
               DWORD have) {
  bool emptyBlock = have >= kTarBlock;
  for (DWORD i = 0; emptyBlock && i < kTarBlock; ++i) emptyBlock = head[i] == 0;
  if (emptyBlock) return fileHoldsArchive(filename, filenameW, true);
  Bid bid = bidArchive(head, have);
  return bid == kBidArchive ||
         (bid == kBidCompressed && fileHoldsArchive(filename, filenameW, false));
}

int isSupported(const char *filename, const wchar_t *filenameW, SpiArg dw) {
  Guard guard;
  unsigned char head[zemu::kHeadSize];
  if (isHandleArgument(dw)) {
    DWORD have = readHead(reinterpret_cast<HANDLE>(dw), head, sizeof head);
    return supported(filename, filenameW, head, have) ? 1 : 0;
  }
  memcpy(head, reinterpret_cast<const void *>(dw), sizeof head);
  return supported(filename, filenameW, head, sizeof head) ? 1 : 0;
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    memset(&state, 0, sizeof state);
    setMemberModule(instance);  // [Limits] of ARC00AM.INI beside it
    setPasswordModule(instance);  // the password dialog's template
    setHeldDropHook(heldDropped);
    InitializeCriticalSection(&state.lock);
    DisableThreadLibraryCalls(instance);
  } else if (reason == DLL_PROCESS_DETACH && !reserved) {
    // Unloaded by FreeLibrary: the process goes on, so what the module holds is given back.
    releaseHeld();
    dropReader();
    passwordsForget();
    cacheDrop();
    DeleteCriticalSection(&state.lock);
  }
  return TRUE;
}

int WINAPI GetPluginInfo(int infono, char *buf, int buflen) {
  if (infono < 0 || infono >= kInfoCount) return 0;
  return copyInfo(kInfo[infono], buf, buflen);
}

int WINAPI GetPluginInfoW(int infono, wchar_t *buf, int buflen) {
  if (infono < 0 || infono >= kInfoCount) return 0;
  return copyInfoW(kInfo[infono], buf, buflen);
}

int WINAPI IsSupported(const char *filename, SpiArg dw) { return isSupported(filename, nullptr, dw); }

int WINAPI IsSupportedW(const wchar_t *filename, SpiArg dw) {
  return isSupported(nullptr, filename, dw);
}

int WINAPI GetArchiveInfo(const char *buf, SpiLong len, unsigned flag, HLOCAL *lphInf) {
  Guard guard;
  return answerArchiveInfo(buf, len, flag, lphInf, readCatalog);
}

int WINAPI GetArchiveInfoW(const wchar_t *buf, SpiLong len, unsigned flag, HLOCAL *lphInf) {
  Guard guard;
  return answerArchiveInfoW(buf, len, flag, lphInf, readCatalog);
}

int WINAPI GetFileInfo(const char *buf, SpiLong len, const char *filename, unsigned flag,
                       void *lpInfo) {
  Guard guard;
  return answerEntryInfo(buf, len, filename, flag, lpInfo, readCatalog);
}

int WINAPI GetFileInfoW(const wchar_t *buf, SpiLong len, const wchar_t *filename, unsigned flag,
                        void *lpInfo) {
  Guard guard;
  return answerEntryInfoW(buf, len, filename, flag, lpInfo, readCatalog);
}

int WINAPI GetFile(const char *src, SpiLong len, char *dest, unsigned flag, ProgressFn progress,
                   SpiLong lData) {
  Guard guard;
  return extract(src, nullptr, len, dest, flag, progress, lData);
}

int WINAPI GetFileW(const wchar_t *src, SpiLong len, wchar_t *dest, unsigned flag,
                    ProgressFn progress, SpiLong lData) {
  Guard guard;
  return extract(nullptr, src, len, dest, flag, progress, lData);
}

// Debug counts for tests, up to n of them into counts: entries decoded by libarchive, GetFile
// calls answered from the cache, entries kept in the spill file, libarchive readers opened for
// listings and GetFile, archive files opened. The number written.
int WINAPI ArcDebugCounts(DWORD *counts, int n) {
  Guard guard;
  DWORD all[] = {cacheCounts.decoded, cacheCounts.served, cacheCounts.spilled,
                 cacheCounts.readers, heldOpens()};
  int count = static_cast<int>(sizeof all / sizeof all[0]);
  if (!counts || n < 0) return 0;
  if (n < count) count = n;
  for (int i = 0; i < count; ++i) counts[i] = all[i];
  return count;
}

int WINAPI ConfigurationDlg(HWND parent, int fnc) {
  (void)parent;
  (void)fnc;
  return kResultNotProvided;
}

}  // extern "C"
