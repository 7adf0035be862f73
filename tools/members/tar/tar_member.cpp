// TAR00AM.SPI: the "00AM" exports of the tar member, which keeps no state between calls. Only
// plain files and folders whose UTF-8 names convert exactly are listed, and GetFile re-reads the
// entry at the host's position with the same rules, so a name left out is never written.
#include <windows.h>
#include <string.h>

#include "common/listing.h"
#include "common/member.h"
#include "common/names.h"
#include "common/output.h"
#include "common/source.h"
#include "tar/tar_header.h"

using namespace member;

namespace {

constexpr char kMethod[] = "tar";
constexpr DWORD kCopyChunk = 64 * 1024;  // bytes per read and per progress call

const char *const kInfo[] = {
    "00AM",
    "TAR00AM.SPI 1.0 tar archives (ustar, GNU, pax); Copyright (C) 2026 ZEMU developers",
    "*.tar",
    "tar archive",
};

// True, with its converted name, when entry is one the listing shows.
bool listable(const tar::TarEntry &entry, EntryName &name) {
  bool folder = tar::isFolderType(entry.type);
  if (!folder && !tar::isFileType(entry.type)) return false;
  if (entry.nameTooLong || entry.size > kRecordLimit || entry.position > kRecordLimit) return false;
  return convertName(entry.name, entry.nameLength, CP_UTF8, folder, name);
}

// The archive's listing from its start on.
int buildListing(const Source &source, Listing &listing) {
  if (!listingStart(listing)) return kResultNoMemory;
  uint64_t at = source.start;
  for (;;) {
    tar::TarEntry entry;
    int rc = tar::readTarEntry(source, at, entry);
    if (rc != kResultSuccess) {
      listingFree(listing);
      return rc;
    }
    if (entry.atEnd) return kResultSuccess;
    EntryName name;
    if (listable(entry, name)) {
      ArchiveEntry *record = listingAdd(listing);
      if (!record) {
        listingFree(listing);
        return kResultNoMemory;
      }
      fillEntry(*record, kMethod, entry.position, entry.size, entry.size, entry.mtime, name, 0);
    }
    at = entry.next;
  }
}

// True when the first bytes hold a tar header: a ustar or GNU magic and a right checksum.
bool looksLikeTar(const unsigned char *head, DWORD have) {
  return have >= tar::kBlockSize && tar::isTarHeader(head);
}

// The listing of the archive the host names, which must start with a tar header.
int listArchive(const char *buf, long len, unsigned flag, Listing &listing) {
  Source source;
  int rc = openSource(source, buf, len, flag);
  if (rc != kResultSuccess) return rc;
  unsigned char head[tar::kBlockSize];
  if (readAt(source, source.start, head, sizeof head) != kResultSuccess || !tar::isTarHeader(head))
    rc = kResultUnknownFormat;
  else
    rc = buildListing(source, listing);
  closeSource(source);
  return rc;
}

int copyData(const Source &source, const tar::TarEntry &entry, Output &out) {
  unsigned char *buffer = static_cast<unsigned char *>(HeapAlloc(GetProcessHeap(), 0, kCopyChunk));
  if (!buffer) return kResultNoMemory;
  int rc = kResultSuccess;
  for (uint64_t done = 0; rc == kResultSuccess && done < entry.size;) {
    DWORD n = entry.size - done < kCopyChunk ? static_cast<DWORD>(entry.size - done) : kCopyChunk;
    rc = readAt(source, entry.dataOffset + done, buffer, n);
    if (rc == kResultSuccess) rc = writeOutput(out, buffer, n);
    done += n;
  }
  HeapFree(GetProcessHeap(), 0, buffer);
  return rc;
}

}  // namespace

extern "C" {

int WINAPI GetPluginInfo(int infono, char *buf, int buflen) {
  if (infono < 0 || infono >= static_cast<int>(sizeof kInfo / sizeof kInfo[0])) return 0;
  return copyInfo(kInfo[infono], buf, buflen);
}

int WINAPI IsSupported(const char *filename, DWORD dw) {
  (void)filename;
  if (isHandleArgument(dw)) {
    unsigned char head[tar::kBlockSize];
    DWORD have = readHead(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(dw)), head, sizeof head);
    return looksLikeTar(head, have) ? 1 : 0;
  }
  // The host's buffer holds the first 2 KB of the file, padded with zeros.
  return looksLikeTar(reinterpret_cast<const unsigned char *>(static_cast<ULONG_PTR>(dw)),
                      tar::kBlockSize)
             ? 1
             : 0;
}

int WINAPI GetArchiveInfo(const char *buf, long len, unsigned flag, HLOCAL *lphInf) {
  if (!lphInf) return kResultInternalError;
  *lphInf = nullptr;
  Listing listing;
  int rc = listArchive(buf, len, flag, listing);
  return handOverListing(listing, rc, lphInf);
}

int WINAPI GetFileInfo(const char *buf, long len, const char *filename, unsigned flag,
                       void *lpInfo) {
  if (!filename || !lpInfo) return kResultInternalError;
  Listing listing;
  int rc = listArchive(buf, len, flag, listing);
  return answerFileInfo(listing, rc, filename, flag, lpInfo);
}

int WINAPI GetFile(const char *src, long len, char *dest, unsigned flag, ProgressFn progress,
                   long lData) {
  // The entry is found by its position in a file on disk; an image gives no position to go by.
  if ((flag & kInputMask) != kInputDisk) return kResultNotProvided;
  Source source;
  int rc = openSource(source, src, len, flag);
  if (rc != kResultSuccess) return rc;
  tar::TarEntry entry;
  rc = tar::readTarEntry(source, source.start, entry);
  EntryName name;
  if (rc == kResultSuccess &&
      (entry.atEnd || !tar::isFileType(entry.type) || !listable(entry, name) || !name.name[0]))
    rc = kResultInternalError;  // no file that the listing shows starts here
  Output out;
  if (rc == kResultSuccess)
    rc = openOutput(out, dest, flag, name.name, static_cast<DWORD>(entry.size), progress, lData);
  if (rc == kResultSuccess) {
    rc = copyData(source, entry, out);
    if (rc == kResultSuccess)
      rc = closeOutput(out);
    else
      abandonOutput(out);
  }
  closeSource(source);
  return rc;
}

int WINAPI ConfigurationDlg(HWND parent, int fnc) {
  (void)parent;
  (void)fnc;
  return kResultNotProvided;
}

}  // extern "C"
