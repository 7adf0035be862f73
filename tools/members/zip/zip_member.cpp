// ZIP00AM.SPI: the "00AM" exports of the zip member, 8-bit and wide. Entries come from the
// central directory (right sizes and CRCs even with data descriptors), read once per archive and
// kept while the host works on it. GetFile finds the entry at the host's position and extracts it
// only when it is the entry the record names: one directory record at that position, a local
// header that agrees with it, and data that ends before the next entry's header.
#include <windows.h>
#include <string.h>

#include "common/catalog.h"
#include "common/held.h"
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
    "ZIP00AM.SPI 1.1 zip archives (stored, deflate, zip64); Copyright (C) 2026 ZEMU developers",
    "*.zip",
    "zip archive",
};
constexpr int kInfoCount = sizeof kInfo / sizeof kInfo[0];

bool looksLikeZip(const unsigned char *head, DWORD have) {
  return have >= kSignatureBytes && (memcmp(head, kLocalMagic, kSignatureBytes) == 0 ||
                                     memcmp(head, kEmptyMagic, kSignatureBytes) == 0);
}

int supported(SpiArg dw) {
  unsigned char head[kSignatureBytes];
  if (isHandleArgument(dw)) {
    DWORD have = readHead(reinterpret_cast<HANDLE>(dw), head, sizeof head);
    return looksLikeZip(head, have) ? 1 : 0;
  }
  return looksLikeZip(reinterpret_cast<const unsigned char *>(dw), kSignatureBytes) ? 1 : 0;
}

bool fitsRecord(const zip::ZipEntry &entry) {
  return entry.position <= kRecordLimit && entry.size <= kRecordLimit &&
         entry.compsize <= kRecordLimit;
}

// The central directory as the member keeps it.
int readCatalog(const Source &source, Catalog &catalog) {
  zip::Directory directory;
  int rc = zip::readDirectory(source, directory);
  if (rc != kResultSuccess) return rc;
  for (DWORD cursor = 0; rc == kResultSuccess && zip::moreEntries(directory, cursor);) {
    zip::ZipEntry entry;
    rc = zip::nextEntry(directory, cursor, entry);
    if (rc != kResultSuccess) break;
    CatalogEntry *kept = catalogAdd(catalog, entry.name, entry.nameLength);
    if (!kept) {
      rc = kResultNoMemory;
      break;
    }
    kept->position = entry.position;
    kept->compsize = entry.compsize;
    kept->size = entry.size;
    kept->time = zip::entryTime(entry);
    kept->crc = entry.crc;
    kept->method = entry.method;
    kept->flags = entry.flags;
    kept->codePage = (entry.flags & zip::kFlagUtf8) ? CP_UTF8 : zip::kLegacyCodePage;
    lstrcpynA(kept->methodText, entry.method == zip::kMethodStored ? "store" : "deflate",
              kMethodField);
    kept->kind = kKindFile;  // a name ending in "/" is a folder
    kept->usable = zip::canExtract(entry.method, entry.flags) && fitsRecord(entry);
  }
  catalog.dataLimit = directory.offset;
  zip::freeDirectory(directory);
  if (rc == kResultSuccess && !catalogIndex(catalog)) rc = kResultNoMemory;
  return rc;
}

// Extracts the entry at position of the held archive to dest: a folder (char * or wchar_t *,
// as narrow says) or the host's HLOCAL *.
int extractAt(Held &held, uint64_t position, bool narrow, void *dest, unsigned flag,
              ProgressFn progress, SpiLong lData) {
  const Catalog &catalog = held.catalog;
  const CatalogEntry *entry = catalogAt(catalog, position);
  if (!entry) return kResultInternalError;  // no entry starts here
  EntryName name;
  EntryNameW nameW;
  bool listed = narrow ? catalogName(catalog, *entry, name) && name.name[0]
                       : catalogNameW(catalog, *entry, nameW) && nameW.name[0];
  if (!listed) return kResultInternalError;  // a folder or an entry the listing leaves out
  if (entry->shared) return kResultBrokenData;  // which of the records is stored here is unknown
  if (entry->size > entryLimit()) return kResultNoMemory;
  zip::Expected expected = {catalogRaw(catalog, *entry), entry->rawLength, entry->method,
                            entry->flags, entry->crc, entry->compsize, entry->size,
                            entry->position};
  uint64_t dataOffset = 0;
  int rc = zip::locateData(held.source, expected,
                           catalogNextPosition(catalog, entry->position, catalog.dataLimit),
                           dataOffset);
  Output out;
  if (rc == kResultSuccess)
    rc = narrow ? openOutput(out, static_cast<char *>(dest), flag, name.name, entry->size,
                             progress, lData)
                : openOutputW(out, static_cast<wchar_t *>(dest), flag, nameW.name, entry->size,
                              progress, lData);
  if (rc == kResultSuccess) rc = zip::extractEntry(held.source, expected, dataOffset, out);
  return rc;
}

int getFile(const char *src, const wchar_t *srcW, SpiLong len, void *dest, unsigned flag,
            ProgressFn progress, SpiLong lData) {
  // The entry is found by its position in a file on disk; an image gives no position to go by.
  if ((flag & kInputMask) != kInputDisk) return kResultNotProvided;
  Held *held;
  int rc = src ? takeHeldA(src, held) : takeHeld(srcW, held);
  if (rc != kResultSuccess) return rc;
  // Positions do not depend on where the host said the archive starts: any directory read will do.
  rc = heldCatalog(*held, held->read ? held->start : 0, readCatalog);
  if (rc != kResultSuccess) {
    dropHeld(held);
    return rc;
  }
  rc = extractAt(*held, recordPosition(len), src != nullptr, dest, flag, progress, lData);
  keepHeld(held);
  return rc;
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) setMemberModule(instance);
  // At process exit the heap and the handles go with the process.
  if (reason == DLL_PROCESS_DETACH && !reserved) releaseHeld();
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

int WINAPI IsSupported(const char *filename, SpiArg dw) {
  (void)filename;
  return supported(dw);
}

int WINAPI IsSupportedW(const wchar_t *filename, SpiArg dw) {
  (void)filename;
  return supported(dw);
}

int WINAPI GetArchiveInfo(const char *buf, SpiLong len, unsigned flag, HLOCAL *lphInf) {
  return answerArchiveInfo(buf, len, flag, lphInf, readCatalog);
}

int WINAPI GetArchiveInfoW(const wchar_t *buf, SpiLong len, unsigned flag, HLOCAL *lphInf) {
  return answerArchiveInfoW(buf, len, flag, lphInf, readCatalog);
}

int WINAPI GetFileInfo(const char *buf, SpiLong len, const char *filename, unsigned flag,
                       void *lpInfo) {
  return answerEntryInfo(buf, len, filename, flag, lpInfo, readCatalog);
}

int WINAPI GetFileInfoW(const wchar_t *buf, SpiLong len, const wchar_t *filename, unsigned flag,
                        void *lpInfo) {
  return answerEntryInfoW(buf, len, filename, flag, lpInfo, readCatalog);
}

int WINAPI GetFile(const char *src, SpiLong len, char *dest, unsigned flag, ProgressFn progress,
                   SpiLong lData) {
  if (!src) return kResultInternalError;
  return getFile(src, nullptr, len, dest, flag, progress, lData);
}

int WINAPI GetFileW(const wchar_t *src, SpiLong len, wchar_t *dest, unsigned flag,
                    ProgressFn progress, SpiLong lData) {
  if (!src) return kResultInternalError;
  return getFile(nullptr, src, len, dest, flag, progress, lData);
}

int WINAPI ConfigurationDlg(HWND parent, int fnc) {
  (void)parent;
  (void)fnc;
  return kResultNotProvided;
}

}  // extern "C"
