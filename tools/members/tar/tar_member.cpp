// TAR00AM.SPI: the "00AM" exports of the tar member, 8-bit and wide. Only plain files and
// folders whose UTF-8 names convert exactly are listed; the listing is read once per archive and
// kept while the host works on it. GetFile re-reads the entry at the host's position from the
// archive held open, with the same rules, so a name left out is never written.
#include <windows.h>
#include <string.h>

#include "common/catalog.h"
#include "common/held.h"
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
    "TAR00AM.SPI 1.1 tar archives (ustar, GNU, pax); Copyright (C) 2026 ZEMU developers",
    "*.tar",
    "tar archive",
};
constexpr int kInfoCount = sizeof kInfo / sizeof kInfo[0];

bool fitsRecord(const tar::TarEntry &entry) {
  return !entry.nameTooLong && entry.size <= kRecordLimit && entry.position <= kRecordLimit;
}

EntryKind kindOf(char type) {
  if (tar::isFolderType(type)) return kKindFolder;
  return tar::isFileType(type) ? kKindFile : kKindOther;
}

// The archive's entries from its start on, which must be a tar header.
int readCatalog(const Source &source, Catalog &catalog) {
  unsigned char head[tar::kBlockSize];
  if (readAt(source, source.start, head, sizeof head) != kResultSuccess || !tar::isTarHeader(head))
    return kResultUnknownFormat;
  uint64_t at = source.start;
  for (;;) {
    tar::TarEntry entry;
    int rc = tar::readTarEntry(source, at, entry);
    if (rc != kResultSuccess) return rc;
    if (entry.atEnd) break;
    CatalogEntry *kept = catalogAdd(catalog, entry.name, entry.nameTooLong ? 0 : entry.nameLength);
    if (!kept) return kResultNoMemory;
    kept->position = entry.position;
    kept->compsize = kept->size = entry.size;
    kept->time = entry.mtime;
    kept->codePage = CP_UTF8;
    lstrcpynA(kept->methodText, kMethod, kMethodField);
    kept->kind = kindOf(entry.type);
    kept->usable = fitsRecord(entry);
    at = entry.next;
  }
  return catalogIndex(catalog) ? kResultSuccess : kResultNoMemory;
}

// True when the first bytes hold a tar header: a ustar or GNU magic and a right checksum.
bool looksLikeTar(const unsigned char *head, DWORD have) {
  return have >= tar::kBlockSize && tar::isTarHeader(head);
}

int supported(SpiArg dw) {
  if (isHandleArgument(dw)) {
    unsigned char head[tar::kBlockSize];
    DWORD have = readHead(reinterpret_cast<HANDLE>(dw), head, sizeof head);
    return looksLikeTar(head, have) ? 1 : 0;
  }
  // The host's buffer holds the first 2 KB of the file, padded with zeros.
  return looksLikeTar(reinterpret_cast<const unsigned char *>(dw), tar::kBlockSize) ? 1 : 0;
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

// Extracts the file whose first header is at position in source to dest: a folder (char * or
// wchar_t *, as narrow says) or the host's HLOCAL *.
int extractAt(const Source &source, uint64_t position, bool narrow, void *dest, unsigned flag,
              ProgressFn progress, SpiLong lData) {
  tar::TarEntry entry;
  int rc = tar::readTarEntry(source, position, entry);
  if (rc != kResultSuccess) return rc;
  if (entry.atEnd || !tar::isFileType(entry.type) || !fitsRecord(entry))
    return kResultInternalError;  // no file that the listing shows starts here
  EntryName name;
  EntryNameW nameW;
  bool listed =
      narrow ? convertName(entry.name, entry.nameLength, CP_UTF8, false, name) && name.name[0]
             : convertNameW(entry.name, entry.nameLength, CP_UTF8, false, nameW) && nameW.name[0];
  if (!listed) return kResultInternalError;
  if (entry.size > entryLimit()) return kResultNoMemory;
  Output out;
  rc = narrow ? openOutput(out, static_cast<char *>(dest), flag, name.name, entry.size, progress,
                           lData)
              : openOutputW(out, static_cast<wchar_t *>(dest), flag, nameW.name, entry.size,
                            progress, lData);
  if (rc != kResultSuccess) return rc;
  rc = copyData(source, entry, out);
  if (rc == kResultSuccess) return closeOutput(out);
  abandonOutput(out);
  return rc;
}

int getFile(const char *src, const wchar_t *srcW, SpiLong len, void *dest, unsigned flag,
            ProgressFn progress, SpiLong lData) {
  // The entry is found by its position in a file on disk; an image gives no position to go by.
  if ((flag & kInputMask) != kInputDisk) return kResultNotProvided;
  Held *held;
  int rc = src ? takeHeldA(src, held) : takeHeld(srcW, held);
  if (rc != kResultSuccess) return rc;
  rc = extractAt(held->source, recordPosition(len), src != nullptr, dest, flag, progress, lData);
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
