// Writing an extracted entry. A file is created by GetTempFileNameW inside the destination
// folder, so the rename at the end stays on one volume and a half-written entry is never seen
// under the entry's own name. Paths are handled in UTF-16 whichever interface the host called,
// so a folder of any name works through the wide calls.
#include "common/output.h"

#include <limits.h>
#include <string.h>

namespace member {

namespace {

constexpr wchar_t kTempPrefix[] = L"spi";  // GetTempFileNameW uses up to three prefix characters
constexpr int kTempNameRoom = 14;          // "\spiXXXX.tmp" and the NUL

// nDenom for size bytes, with the shift that keeps it within an int; an empty entry counts 1.
void chooseScale(Output &out) {
  out.shift = 0;
  uint64_t total = out.size ? out.size : 1;
  while ((total >> out.shift) > static_cast<uint64_t>(INT_MAX)) ++out.shift;
  out.denominator = static_cast<int>(total >> out.shift);
}

bool report(Output &out, int done) {
  return out.progress && out.progress(done, out.denominator, out.lData) != 0;
}

wchar_t *allocatePath() {
  return static_cast<wchar_t *>(
      HeapAlloc(GetProcessHeap(), 0, kOutputPathSize * sizeof(wchar_t)));
}

void freePaths(Output &out) {
  if (out.temporary) HeapFree(GetProcessHeap(), 0, out.temporary);
  if (out.final) HeapFree(GetProcessHeap(), 0, out.final);
  out.temporary = out.final = nullptr;
}

int openFile(Output &out, const wchar_t *dest, const wchar_t *name) {
  size_t folder = lstrlenW(dest);
  bool slash = folder > 0 && dest[folder - 1] == L'\\';
  size_t needed = folder + (slash ? 0 : 1) + lstrlenW(name);
  if (folder == 0 || needed >= kOutputPathSize || folder + kTempNameRoom >= kOutputPathSize)
    return kResultReadError;
  out.temporary = allocatePath();
  out.final = allocatePath();
  if (!out.temporary || !out.final) return kResultNoMemory;
  out.temporary[0] = L'\0';
  lstrcpyW(out.final, dest);
  if (!slash) lstrcatW(out.final, L"\\");
  lstrcatW(out.final, name);
  if (!GetTempFileNameW(dest, kTempPrefix, 0, out.temporary)) {
    out.temporary[0] = L'\0';
    return kResultReadError;
  }
  out.file = CreateFileW(out.temporary, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  return out.file == INVALID_HANDLE_VALUE ? kResultReadError : kResultSuccess;
}

int openBlock(Output &out, wchar_t *dest) {
  out.target = reinterpret_cast<HLOCAL *>(dest);
  *out.target = nullptr;
  if (out.size > static_cast<SIZE_T>(-1)) return kResultNoMemory;
  // An empty entry still gets a block, of one byte, which is zeroed: a host that reads the
  // block's size rather than the record's finds no stray byte of the heap.
  out.block = out.size ? LocalAlloc(LMEM_MOVEABLE, static_cast<SIZE_T>(out.size))
                       : LocalAlloc(LMEM_MOVEABLE | LMEM_ZEROINIT, 1);
  if (!out.block) return kResultNoMemory;
  out.bytes = static_cast<unsigned char *>(LocalLock(out.block));
  return out.bytes ? kResultSuccess : kResultMemoryError;
}

// The shared part of both opens; dest and name are UTF-16.
int openWide(Output &out, wchar_t *dest, unsigned flag, const wchar_t *name, uint64_t size,
             ProgressFn progress, SpiLong lData) {
  out.size = size;
  out.progress = progress;
  out.lData = lData;
  chooseScale(out);
  unsigned where = flag & kOutputMask;
  if (where != kOutputDisk && where != kOutputMemory) return kResultNotProvided;
  if (!dest || !name || !name[0]) return kResultInternalError;
  out.toMemory = where == kOutputMemory;
  int rc = out.toMemory ? openBlock(out, dest) : openFile(out, dest, name);
  if (rc == kResultSuccess && report(out, 0)) rc = kResultStopped;
  if (rc != kResultSuccess) abandonOutput(out);
  return rc;
}

void clear(Output &out) {
  memset(&out, 0, sizeof out);
  out.file = INVALID_HANDLE_VALUE;
}

// text in the system code page as UTF-16 at out (room units); false when it does not fit.
bool toWide(const char *text, wchar_t *out, int room) {
  return MultiByteToWideChar(CP_ACP, 0, text, -1, out, room) > 0;
}

}  // namespace

int openOutput(Output &out, char *dest, unsigned flag, const char *name, uint64_t size,
               ProgressFn progress, SpiLong lData) {
  clear(out);
  unsigned where = flag & kOutputMask;
  if (where == kOutputMemory || !dest || !name)  // dest is the host's HLOCAL *, not a text
    return openWide(out, reinterpret_cast<wchar_t *>(dest), flag,
                    name ? (name[0] ? L"-" : L"") : nullptr, size, progress, lData);
  wchar_t wideName[kTextField * 2];
  wchar_t *wideDest = allocatePath();
  int rc = kResultNoMemory;
  if (wideDest) {
    rc = toWide(dest, wideDest, kOutputPathSize) && toWide(name, wideName, kTextField * 2)
             ? openWide(out, wideDest, flag, name[0] ? wideName : L"", size, progress, lData)
             : kResultReadError;
    HeapFree(GetProcessHeap(), 0, wideDest);
  }
  return rc;
}

int openOutputW(Output &out, wchar_t *dest, unsigned flag, const wchar_t *name, uint64_t size,
                ProgressFn progress, SpiLong lData) {
  clear(out);
  return openWide(out, dest, flag, name, size, progress, lData);
}

int writeOutput(Output &out, const void *data, DWORD n) {
  if (n > out.size - out.written) return kResultBrokenData;
  if (out.toMemory) {
    memcpy(out.bytes + out.written, data, n);
  } else {
    DWORD done = 0;
    if (!WriteFile(out.file, data, n, &done, nullptr) || done != n) return kResultReadError;
  }
  out.written += n;
  if (out.written > 0 && report(out, static_cast<int>(out.written >> out.shift)))
    return kResultStopped;
  return kResultSuccess;
}

int closeOutput(Output &out) {
  int rc = out.written == out.size ? kResultSuccess : kResultBrokenData;
  // An empty entry has had no write to report its end.
  if (rc == kResultSuccess && out.size == 0 && report(out, out.denominator)) rc = kResultStopped;
  if (rc == kResultSuccess && out.toMemory) {
    LocalUnlock(out.block);
    *out.target = out.block;
    out.block = nullptr;
    return kResultSuccess;
  }
  if (rc == kResultSuccess) {
    BOOL closed = CloseHandle(out.file);
    out.file = INVALID_HANDLE_VALUE;
    if (!closed || !MoveFileExW(out.temporary, out.final, MOVEFILE_REPLACE_EXISTING)) {
      rc = kResultReadError;
    } else {
      out.temporary[0] = L'\0';
      freePaths(out);
    }
  }
  if (rc != kResultSuccess) abandonOutput(out);
  return rc;
}

void abandonOutput(Output &out) {
  if (out.file != INVALID_HANDLE_VALUE) CloseHandle(out.file);
  out.file = INVALID_HANDLE_VALUE;
  if (out.temporary && out.temporary[0]) DeleteFileW(out.temporary);
  freePaths(out);
  if (out.block) {
    if (out.bytes) LocalUnlock(out.block);
    LocalFree(out.block);
  }
  out.block = nullptr;
  out.bytes = nullptr;
  if (out.target) *out.target = nullptr;
}

}  // namespace member
