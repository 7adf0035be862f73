// ZIP00AM.SPI: the "00AM" exports of the zip member, which keeps no state between calls. Entries
// come from the central directory (right sizes and CRCs even with data descriptors); GetFile finds
// the entry at the host's position and applies the listing's rules again before writing it.
#include <windows.h>
#include <string.h>

#include "common/listing.h"
#include "common/member.h"
#include "common/names.h"
#include "common/output.h"
#include "common/source.h"
#include "zip/zip_directory.h"
#include "zip/zip_extract.h"

using namespace member;

namespace {

constexpr DWORD kSignatureBytes = 4;
constexpr char kLocalMagic[] = "PK\x03\x04";
constexpr char kEmptyMagic[] = "PK\x05\x06";  // an archive without entries is its end record

const char *const kInfo[] = {
    "00AM",
    "ZIP00AM.SPI 1.0 zip archives (stored, deflate); Copyright (C) 2026 ZEMU developers",
    "*.zip",
    "zip archive",
};

bool looksLikeZip(const unsigned char *head, DWORD have) {
  return have >= kSignatureBytes && (memcmp(head, kLocalMagic, kSignatureBytes) == 0 ||
                                     memcmp(head, kEmptyMagic, kSignatureBytes) == 0);
}

// True, with its converted name, when entry is one the listing shows.
bool listable(const zip::ZipEntry &entry, EntryName &name) {
  if (!zip::canExtract(entry) || entry.position > kRecordLimit) return false;
  UINT codePage = (entry.flags & zip::kFlagUtf8) ? CP_UTF8 : zip::kLegacyCodePage;
  return convertName(entry.name, entry.nameLength, codePage, false, name);
}

const char *methodName(const zip::ZipEntry &entry) {
  return entry.method == zip::kMethodStored ? "store" : "deflate";
}

int listDirectory(const zip::Directory &directory, Listing &listing) {
  if (!listingStart(listing)) return kResultNoMemory;
  for (DWORD cursor = 0; zip::moreEntries(directory, cursor);) {
    zip::ZipEntry entry;
    int rc = zip::nextEntry(directory, cursor, entry);
    if (rc != kResultSuccess) {
      listingFree(listing);
      return rc;
    }
    EntryName name;
    if (!listable(entry, name)) continue;
    ArchiveEntry *record = listingAdd(listing);
    if (!record) {
      listingFree(listing);
      return kResultNoMemory;
    }
    fillEntry(*record, methodName(entry), entry.position, entry.compsize, entry.size,
              zip::entryTime(entry), name, entry.crc);
  }
  return kResultSuccess;
}

// Opens the archive the host names and reads its central directory.
int openArchive(const char *buf, long len, unsigned flag, Source &source,
                zip::Directory &directory) {
  int rc = openSource(source, buf, len, flag);
  if (rc != kResultSuccess) return rc;
  rc = zip::readDirectory(source, directory);
  if (rc != kResultSuccess) closeSource(source);
  return rc;
}

int listArchive(const char *buf, long len, unsigned flag, Listing &listing) {
  Source source;
  zip::Directory directory;
  int rc = openArchive(buf, len, flag, source, directory);
  if (rc != kResultSuccess) return rc;
  rc = listDirectory(directory, listing);
  zip::freeDirectory(directory);
  closeSource(source);
  return rc;
}

// The listed entry whose local header is at position; kResultInternalError when none is.
int findAt(const zip::Directory &directory, uint64_t position, zip::ZipEntry &entry,
           EntryName &name) {
  for (DWORD cursor = 0; zip::moreEntries(directory, cursor);) {
    int rc = zip::nextEntry(directory, cursor, entry);
    if (rc != kResultSuccess) return rc;
    if (entry.position == position && listable(entry, name) && name.name[0]) return kResultSuccess;
  }
  return kResultInternalError;
}

}  // namespace

extern "C" {

int WINAPI GetPluginInfo(int infono, char *buf, int buflen) {
  if (infono < 0 || infono >= static_cast<int>(sizeof kInfo / sizeof kInfo[0])) return 0;
  return copyInfo(kInfo[infono], buf, buflen);
}

int WINAPI IsSupported(const char *filename, DWORD dw) {
  (void)filename;
  unsigned char head[kSignatureBytes];
  if (isHandleArgument(dw)) {
    DWORD have = readHead(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(dw)), head, sizeof head);
    return looksLikeZip(head, have) ? 1 : 0;
  }
  return looksLikeZip(reinterpret_cast<const unsigned char *>(static_cast<ULONG_PTR>(dw)),
                      kSignatureBytes)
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
  if (len < 0) return kResultInternalError;
  Source source;
  zip::Directory directory;
  // The whole file is the archive here: len is the entry's position, not the archive's start.
  int rc = openArchive(src, 0, flag, source, directory);
  if (rc != kResultSuccess) return rc;
  zip::ZipEntry entry;
  EntryName name;
  uint64_t dataOffset = 0;
  rc = findAt(directory, static_cast<uint64_t>(len), entry, name);
  if (rc == kResultSuccess) rc = zip::locateData(source, directory, entry, dataOffset);
  Output out;
  if (rc == kResultSuccess)
    rc = openOutput(out, dest, flag, name.name, entry.size, progress, lData);
  if (rc == kResultSuccess) rc = zip::extractEntry(source, entry, dataOffset, out);
  zip::freeDirectory(directory);
  closeSource(source);
  return rc;
}

int WINAPI ConfigurationDlg(HWND parent, int fnc) {
  (void)parent;
  (void)fnc;
  return kResultNotProvided;
}

}  // extern "C"
