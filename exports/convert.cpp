// Record conversion. A member's block is examined under the fault trap before it is read: a
// pointer that is not a local handle may fault inside the heap functions.
#include "exports/convert.h"

#include <string.h>

#include "base/widetext.h"
#include "members/trap.h"

namespace zemu {

namespace {

// A field of the system code page as UTF-16; a byte sequence the code page does not know is
// converted as well as the system can, since a listed entry is never dropped on the way to a
// wider caller.
void widenField(const char (&in)[kFieldSize], wchar_t (&out)[kFieldSize]) {
  char text[kFieldSize + 1];
  memcpy(text, in, kFieldSize);
  text[kFieldSize] = '\0';
  if (toWide(text, out, kFieldSize)) return;
  int n = MultiByteToWideChar(CP_ACP, 0, text, -1, out, kFieldSize);
  if (n <= 0) out[0] = L'\0';
  out[kFieldSize - 1] = L'\0';
}

bool narrowField(const wchar_t (&in)[kFieldSize], char (&out)[kFieldSize]) {
  wchar_t text[kFieldSize + 1];
  memcpy(text, in, sizeof in);
  text[kFieldSize] = L'\0';
  return toAnsiExact(text, out, kFieldSize);
}

}  // namespace

void widenRecord(const ArchiveEntry &in, ArchiveEntryW &out) {
  memset(&out, 0, sizeof out);
  memcpy(out.method, in.method, sizeof out.method);
  out.position = in.position;
  out.compsize = in.compsize;
  out.filesize = in.filesize;
  out.timestamp = in.timestamp;
  widenField(in.path, out.path);
  widenField(in.filename, out.filename);
  out.crc = in.crc;
}

bool narrowRecord(const ArchiveEntryW &in, ArchiveEntry &out) {
  memset(&out, 0, sizeof out);
  memcpy(out.method, in.method, sizeof out.method);
  out.position = in.position;
  out.compsize = in.compsize;
  out.filesize = in.filesize;
  out.timestamp = in.timestamp;
  out.crc = in.crc;
  return narrowField(in.path, out.path) && narrowField(in.filename, out.filename);
}

void dropListing(HLOCAL narrow) {
  UINT flags = LMEM_INVALID_HANDLE;
  if (!narrow || !callTrapped(flags, &LocalFlags, narrow) || flags == LMEM_INVALID_HANDLE) return;
  LocalFree(narrow);
}

HLOCAL widenListing(HLOCAL narrow) {
  if (!narrow) return nullptr;
  UINT flags = LMEM_INVALID_HANDLE;
  SIZE_T size = 0;
  void *bytes = nullptr;
  if (!callTrapped(flags, &LocalFlags, narrow) || flags == LMEM_INVALID_HANDLE ||
      !callTrapped(size, &LocalSize, narrow) || !callTrapped(bytes, &LocalLock, narrow) || !bytes)
    return nullptr;
  const ArchiveEntry *in = static_cast<const ArchiveEntry *>(bytes);
  SIZE_T whole = size / kEntrySize;
  SIZE_T count = 0;
  while (count < whole && in[count].method[0]) ++count;
  HLOCAL wide = LocalAlloc(LMEM_MOVEABLE | LMEM_ZEROINIT, (count + 1) * kEntrySizeW);
  ArchiveEntryW *out = wide ? static_cast<ArchiveEntryW *>(LocalLock(wide)) : nullptr;
  if (out) {
    for (SIZE_T i = 0; i < count; ++i) widenRecord(in[i], out[i]);
    LocalUnlock(wide);
  } else if (wide) {
    LocalFree(wide);
    wide = nullptr;
  }
  LocalUnlock(narrow);
  LocalFree(narrow);
  return wide;
}

namespace {

// The archive argument of a wide call as its 8-bit twin takes it. None when the file has neither
// an exact 8-bit name nor a short name.
const char *narrowSource(char (&ansi)[kPathSize], const wchar_t *buf, UINT flag) {
  if ((flag & kInputMask) != kInputDisk) return reinterpret_cast<const char *>(buf);
  return buf && ansiPathFor(buf, ansi, sizeof ansi) ? ansi : nullptr;
}

}  // namespace

int wideGetArchiveInfo(Member &m, const wchar_t *buf, SpiLong len, UINT flag, HLOCAL *lphInf) {
  if (m.ops->has(m, kFnGetArchiveInfoW)) return m.ops->getArchiveInfoW(m, buf, len, flag, lphInf);
  char ansi[kPathSize];
  const char *source = narrowSource(ansi, buf, flag);
  if (!source) return kResultReadError;  // the file has no name the member could open
  HLOCAL listing = nullptr;
  int result = m.ops->getArchiveInfo(m, source, len, flag, lphInf ? &listing : nullptr);
  if (result == kResultSuccess && lphInf) {
    *lphInf = widenListing(listing);
    if (!*lphInf) result = kResultNoMemory;
  } else {
    dropListing(listing);  // an error's listing, which the wide caller never sees
  }
  return result;
}

int wideGetFileInfo(Member &m, const wchar_t *buf, SpiLong len, const wchar_t *filename, UINT flag,
                    void *lpInfo) {
  if (m.ops->has(m, kFnGetFileInfoW))
    return m.ops->getFileInfoW(m, buf, len, filename, flag, lpInfo);
  char ansi[kPathSize];
  char name[kPathSize];
  const char *source = narrowSource(ansi, buf, flag);
  if (!source) return kResultReadError;
  // A name without an 8-bit form cannot be in an 8-bit member's listing.
  if (!filename || !toAnsiExact(filename, name, sizeof name)) return kResultInternalError;
  ArchiveEntry record = {};
  int result = m.ops->getFileInfo(m, source, len, name, flag, lpInfo ? &record : nullptr);
  if (result == kResultSuccess && lpInfo) widenRecord(record, *static_cast<ArchiveEntryW *>(lpInfo));
  return result;
}

int wideGetFile(Member &m, const wchar_t *src, SpiLong len, wchar_t *dest, UINT flag,
                ProgressFn progress, SpiLong lData) {
  if (m.ops->has(m, kFnGetFileW))
    return m.ops->getFileW(m, src, len, dest, flag, progress, lData);
  char ansi[kPathSize];
  char folder[kPathSize];
  const char *source = narrowSource(ansi, src, flag);
  // To memory dest is the host's HLOCAL *; to disk it is a folder, given by its 8-bit name.
  char *target = reinterpret_cast<char *>(dest);
  if ((flag & kOutputMask) == kOutputDisk)
    target = dest && ansiPathFor(dest, folder, sizeof folder) ? folder : nullptr;
  if (!source) return kResultReadError;
  if (!target) return kResultInternalError;  // the folder has no name the member could write to
  return m.ops->getFile(m, source, len, target, flag, progress, lData);
}

}  // namespace zemu
