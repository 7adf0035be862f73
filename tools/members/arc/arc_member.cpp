// ARC00AM.SPI: the "00AM" exports of the member built on libarchive, 8-bit and wide. The archive
// last read from disk is held with its directory (common/held, common/catalog) while the host
// works on it, and with it a reader that stands after the last entry extracted: a host paging
// through a solid archive in order has every block decoded once. One lock keeps the calls of
// several threads apart.
#include <windows.h>
#include <archive.h>
#include <archive_entry.h>
#include <string.h>

#include "arc/arc_directory.h"
#include "arc/arc_password.h"
#include "arc/arc_reader.h"
#include "common/catalog.h"
#include "common/held.h"
#include "common/member.h"
#include "common/names.h"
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
constexpr int kInfoCount = sizeof kInfo / sizeof kInfo[0];

struct MemberState {
  CRITICAL_SECTION lock;  // held for the whole of every export
  bool haveReader;        // reader is open on the held archive, which it borrows the file of
  Reader reader;          // stands after the header of ordinal reader.next - 1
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

// The directory of the archive in source (the held file or an image), which it only borrows.
int readCatalog(const Source &source, Catalog &catalog) {
  Reader reader;
  int rc = openReader(reader, source, true);
  if (rc != kResultSuccess) return rc;
  rc = readDirectory(reader, entryLimit(), catalog);
  closeReader(reader);
  return rc;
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
    state.haveReader = true;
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
  }
  return entry ? kResultSuccess : kResultInternalError;
}

// Decodes the current entry of the kept reader into out, no more than the record's size.
int copyData(Output &out) {
  for (;;) {
    la_ssize_t n = archive_read_data(state.reader.archive, state.chunk, sizeof state.chunk);
    if (n == 0) return closeOutput(out);
    int rc = kResultBrokenData;
    if (n < 0 && archive_errno(state.reader.archive) == ENOMEM) rc = kResultNoMemory;
    if (n > 0) rc = writeOutput(out, state.chunk, static_cast<DWORD>(n));
    if (rc != kResultSuccess) {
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
  struct archive_entry *entry = nullptr;
  int rc = seekHeader(held, position, entry);
  if (rc != kResultSuccess) return rc;
  // The header must still be the entry the host was shown.
  Header now;
  if (state.reader.entryFailed || !describeHeader(entry, state.reader, entryLimit(), now) ||
      !sameHeader(now, held.catalog, *found)) {
    dropReader();
    return kResultBrokenData;
  }
  Output out;
  rc = narrow ? openOutput(out, static_cast<char *>(dest), flag, name.name, found->size, progress,
                           lData)
              : openOutputW(out, static_cast<wchar_t *>(dest), flag, nameW.name, found->size,
                            progress, lData);
  if (rc != kResultSuccess) return rc;
  if (!(found->flags & kEntryEncrypted)) return copyData(out);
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
    InitializeCriticalSection(&state.lock);
    DisableThreadLibraryCalls(instance);
  } else if (reason == DLL_PROCESS_DETACH && !reserved) {
    // Unloaded by FreeLibrary: the process goes on, so what the module holds is given back.
    releaseHeld();
    dropReader();
    passwordsForget();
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

int WINAPI ConfigurationDlg(HWND parent, int fnc) {
  (void)parent;
  (void)fnc;
  return kResultNotProvided;
}

}  // extern "C"
