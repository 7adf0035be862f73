// ARC00AM.SPI: the "00AM" exports of the member built on libarchive. The module keeps the
// directory of the last archive read from disk while the host works on it (until the file's
// size or time changes or another archive is asked about), and a reader on that archive that
// stands after the last entry extracted: a host paging through a solid archive in order has
// every block decoded once. One lock keeps the calls of several threads apart.
#include <windows.h>
#include <archive.h>
#include <archive_entry.h>
#include <string.h>

#include "arc/arc_directory.h"
#include "arc/arc_reader.h"
#include "common/held.h"
#include "common/listing.h"
#include "common/member.h"
#include "common/output.h"
#include "common/source.h"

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

// Identity of an archive on disk: its path and the file's size, creation and last write times,
// as GetFileAttributesExA tells them without opening the file (a handle and its file index cost
// about a millisecond under Wine, more than extracting a small entry). GetFile checks the header
// it reaches against the record as well, so a file replaced with the same size and times still
// gives no other entry's data.
struct ArchiveKey {
  char path[MAX_PATH];
  uint64_t start;
  uint64_t size;
  FILETIME created;
  FILETIME written;
};

struct MemberState {
  CRITICAL_SECTION lock;  // held for the whole of every export
  bool haveDirectory;     // directory and key describe an archive
  ArchiveKey key;         // the archive the directory is of
  Directory directory;    // its records
  bool haveReader;        // reader is open on the same archive
  Reader reader;          // stands after the header of ordinal reader.next - 1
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

void dropDirectory() {
  dropReader();
  if (state.haveDirectory) freeDirectory(state.directory);
  state.haveDirectory = false;
}

bool keyOf(const char *path, SpiLong start, ArchiveKey &key) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!path || lstrlenA(path) >= MAX_PATH || start < 0 ||
      !GetFileAttributesExA(path, GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  lstrcpyA(key.path, path);
  key.start = static_cast<uint64_t>(start);
  key.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  key.created = data.ftCreationTime;
  key.written = data.ftLastWriteTime;
  return true;
}

bool sameArchive(const ArchiveKey &a, const ArchiveKey &b, bool anyStart) {
  return lstrcmpiA(a.path, b.path) == 0 && (anyStart || a.start == b.start) && a.size == b.size &&
         CompareFileTime(&a.created, &b.created) == 0 &&
         CompareFileTime(&a.written, &b.written) == 0;
}

// Makes the module's directory that of the archive on disk at path (from offset start, or from
// wherever the kept one starts when anyStart): the kept one when it is of the same file,
// unchanged, or one read now.
int useArchive(const char *path, SpiLong start, bool anyStart) {
  ArchiveKey key;
  if (!path || start < 0) return kResultInternalError;
  if (!keyOf(path, anyStart ? 0 : start, key)) return kResultReadError;
  if (state.haveDirectory && sameArchive(state.key, key, anyStart)) return kResultSuccess;
  dropDirectory();
  Source source;
  int rc = openSource(source, path, anyStart ? 0 : start, kInputDisk);
  if (rc != kResultSuccess) return rc;
  if (source.size != key.size) {  // changed between the two looks
    closeSource(source);
    return kResultReadError;
  }
  Reader reader;
  rc = openReader(reader, source);
  if (rc != kResultSuccess) return rc;
  rc = readDirectory(reader, entryLimit(), state.directory);
  closeReader(reader);
  if (rc != kResultSuccess) return rc;
  state.key = key;
  state.haveDirectory = true;
  return kResultSuccess;
}

// A directory of the image in memory, read now; the caller frees it.
int readImage(const char *buf, SpiLong len, Directory &directory) {
  Source source;
  int rc = openSource(source, buf, len, kInputMemory);
  if (rc != kResultSuccess) return rc;
  Reader reader;
  rc = openReader(reader, source);
  if (rc != kResultSuccess) return rc;
  rc = readDirectory(reader, entryLimit(), directory);
  closeReader(reader);
  return rc;
}

// Brings the kept reader to the header of ordinal position, opening it again from the start
// when it is past it.
int seekHeader(DWORD position, struct archive_entry *&entry) {
  if (state.haveReader && state.reader.next > position) dropReader();
  if (!state.haveReader) {
    Source source;
    int rc = openSource(source, state.key.path, static_cast<SpiLong>(state.key.start), kInputDisk);
    if (rc != kResultSuccess) return rc;
    rc = openReader(state.reader, source);
    if (rc != kResultSuccess) return rc;
    state.haveReader = true;
  }
  entry = nullptr;
  while (state.reader.next <= position) {
    int rc = readerNext(state.reader, entry);
    if (rc == kResultSuccess && !entry) rc = kResultBrokenData;  // the archive got shorter
    if (rc != kResultSuccess) {
      dropReader();
      return rc;
    }
  }
  return entry ? kResultSuccess : kResultInternalError;
}

// Decodes the current entry of the kept reader into out, no more than the record's size.
int copyData(Output &out) {
  static unsigned char chunk[kDataChunk];
  for (;;) {
    la_ssize_t n = archive_read_data(state.reader.archive, chunk, sizeof chunk);
    if (n == 0) return closeOutput(out);
    int rc = kResultBrokenData;
    if (n < 0 && archive_errno(state.reader.archive) == ENOMEM) rc = kResultNoMemory;
    if (n > 0) rc = writeOutput(out, chunk, static_cast<DWORD>(n));
    if (rc != kResultSuccess) {
      abandonOutput(out);
      // A stop or a failed write leaves the reader where libarchive can go on from; a decoding
      // error or an entry longer than its record does not.
      if (rc != kResultStopped && rc != kResultReadError) dropReader();
      return rc;
    }
  }
}

int extract(const char *src, SpiLong len, char *dest, unsigned flag, ProgressFn progress,
            SpiLong lData) {
  // A failure before the output exists still leaves the host's variable as none.
  if ((flag & kOutputMask) == kOutputMemory && dest) *reinterpret_cast<HLOCAL *>(dest) = nullptr;
  if ((flag & kInputMask) != kInputDisk) return kResultNotProvided;
  if (len < 0 || static_cast<uint64_t>(len) > MAXDWORD) return kResultInternalError;  // ordinals
  int rc = useArchive(src, 0, true);
  if (rc != kResultSuccess) return rc;
  unsigned char flags = 0;
  const ArchiveEntry *found = findPosition(state.directory, static_cast<DWORD>(len), &flags);
  if (!found || !found->filename[0]) return kResultInternalError;
  if (flags & kEntryEncrypted) return kResultNotProvided;  // no password to decrypt it with
  ArchiveEntry record = *found;
  struct archive_entry *entry = nullptr;
  rc = seekHeader(static_cast<DWORD>(len), entry);
  if (rc != kResultSuccess) return rc;
  // The header must still be the entry the host was shown.
  ArchiveEntry now;
  bool encrypted = false;
  if (state.reader.entryFailed ||
      !describeEntry(entry, state.reader, static_cast<DWORD>(len), entryLimit(), now, encrypted) ||
      memcmp(&now, &record, kEntrySize) != 0) {
    dropReader();
    return kResultBrokenData;
  }
  Output out;
  rc = openOutput(out, dest, flag, record.filename, record.filesize, progress, lData);
  if (rc != kResultSuccess) return rc;
  return copyData(out);
}

// True when libarchive finds an archive it reads in the named file, reading no more of it than
// the first header needs; with isoOnly, only an ISO 9660 image counts (a file that starts with an
// empty block is a tar archive's end to libarchive).
bool fileHoldsArchive(const char *filename, bool isoOnly) {
  Source source;
  if (!filename || openSource(source, filename, 0, kInputDisk) != kResultSuccess) return false;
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
bool supported(const char *filename, const unsigned char *head, DWORD have) {
  bool emptyBlock = have >= kTarBlock;
  for (DWORD i = 0; emptyBlock && i < kTarBlock; ++i) emptyBlock = head[i] == 0;
  if (emptyBlock) return fileHoldsArchive(filename, true);
  Bid bid = bidArchive(head, have);
  return bid == kBidArchive || (bid == kBidCompressed && fileHoldsArchive(filename, false));
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    memset(&state, 0, sizeof state);
    setMemberModule(instance);  // MaxEntryMiB in [Limits] of ARC00AM.INI beside it
    InitializeCriticalSection(&state.lock);
    DisableThreadLibraryCalls(instance);
  } else if (reason == DLL_PROCESS_DETACH && !reserved) {
    // Unloaded by FreeLibrary: the process goes on, so what the module holds is given back.
    dropDirectory();
    DeleteCriticalSection(&state.lock);
  }
  return TRUE;
}

int WINAPI GetPluginInfo(int infono, char *buf, int buflen) {
  if (infono < 0 || infono >= static_cast<int>(sizeof kInfo / sizeof kInfo[0])) return 0;
  return copyInfo(kInfo[infono], buf, buflen);
}

int WINAPI IsSupported(const char *filename, SpiArg dw) {
  Guard guard;
  unsigned char head[zemu::kHeadSize];
  if (isHandleArgument(dw)) {
    DWORD have = readHead(reinterpret_cast<HANDLE>(dw), head, sizeof head);
    return supported(filename, head, have) ? 1 : 0;
  }
  memcpy(head, reinterpret_cast<const void *>(dw), sizeof head);
  return supported(filename, head, sizeof head) ? 1 : 0;
}

int WINAPI GetArchiveInfo(const char *buf, SpiLong len, unsigned flag, HLOCAL *lphInf) {
  if (!lphInf) return kResultInternalError;
  *lphInf = nullptr;
  Guard guard;
  unsigned input = flag & kInputMask;
  if (input == kInputMemory) {
    Directory directory;
    int rc = readImage(buf, len, directory);
    if (rc != kResultSuccess) return rc;
    *lphInf = copyListing(directory);
    freeDirectory(directory);
    return *lphInf ? kResultSuccess : kResultNoMemory;
  }
  if (input != kInputDisk) return kResultNotProvided;
  int rc = useArchive(buf, len, false);
  if (rc != kResultSuccess) return rc;
  *lphInf = copyListing(state.directory);
  return *lphInf ? kResultSuccess : kResultNoMemory;
}

int WINAPI GetFileInfo(const char *buf, SpiLong len, const char *filename, unsigned flag,
                       void *lpInfo) {
  if (!filename || !lpInfo) return kResultInternalError;
  Guard guard;
  unsigned input = flag & kInputMask;
  bool ignoreCase = (flag & kIgnoreCase) != 0;
  if (input == kInputMemory) {
    Directory directory;
    int rc = readImage(buf, len, directory);
    if (rc != kResultSuccess) return rc;
    const ArchiveEntry *found = findEntry(directory.listing, filename, ignoreCase);
    if (found) memcpy(lpInfo, found, kEntrySize);
    freeDirectory(directory);
    return found ? kResultSuccess : kResultInternalError;
  }
  if (input != kInputDisk) return kResultNotProvided;
  int rc = useArchive(buf, len, false);
  if (rc != kResultSuccess) return rc;
  const ArchiveEntry *found = findEntry(state.directory.listing, filename, ignoreCase);
  if (!found) return kResultInternalError;
  memcpy(lpInfo, found, kEntrySize);
  return kResultSuccess;
}

int WINAPI GetFile(const char *src, SpiLong len, char *dest, unsigned flag, ProgressFn progress,
                   SpiLong lData) {
  Guard guard;
  return extract(src, len, dest, flag, progress, lData);
}

int WINAPI ConfigurationDlg(HWND parent, int fnc) {
  (void)parent;
  (void)fnc;
  return kResultNotProvided;
}

}  // extern "C"
