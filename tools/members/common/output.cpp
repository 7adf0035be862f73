// Writing an extracted entry. A file is created by GetTempFileNameA inside the destination
// folder, so the rename at the end stays on one volume and a half-written entry is never seen
// under the entry's own name.
#include "common/output.h"

#include <limits.h>
#include <string.h>

namespace member {

namespace {

constexpr char kTempPrefix[] = "spi";  // GetTempFileNameA uses up to three prefix characters

// True when text ends in a backslash, walking double-byte characters whole.
bool endsInBackslash(const char *text) {
  const char *last = nullptr;
  for (const char *p = text; *p; p = CharNextA(p)) last = p;
  return last && *last == '\\';
}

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

int openFile(Output &out, const char *dest, const char *name) {
  size_t folder = strlen(dest);
  bool slash = endsInBackslash(dest);
  if (folder == 0 || folder + (slash ? 0 : 1) + strlen(name) >= sizeof out.final)
    return kResultReadError;
  lstrcpyA(out.final, dest);
  if (!slash) lstrcatA(out.final, "\\");
  lstrcatA(out.final, name);
  if (!GetTempFileNameA(dest, kTempPrefix, 0, out.temporary)) {
    out.temporary[0] = '\0';
    return kResultReadError;
  }
  out.file = CreateFileA(out.temporary, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  return out.file == INVALID_HANDLE_VALUE ? kResultReadError : kResultSuccess;
}

int openBlock(Output &out, char *dest) {
  out.target = reinterpret_cast<HLOCAL *>(dest);
  *out.target = nullptr;
  out.block = LocalAlloc(LMEM_MOVEABLE, out.size ? out.size : 1);
  if (!out.block) return kResultNoMemory;
  out.bytes = static_cast<unsigned char *>(LocalLock(out.block));
  return out.bytes ? kResultSuccess : kResultMemoryError;
}

}  // namespace

int openOutput(Output &out, char *dest, unsigned flag, const char *name, DWORD size,
               ProgressFn progress, long lData) {
  memset(&out, 0, sizeof out);
  out.file = INVALID_HANDLE_VALUE;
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
    if (!closed || !MoveFileExA(out.temporary, out.final, MOVEFILE_REPLACE_EXISTING))
      rc = kResultReadError;
    else
      out.temporary[0] = '\0';
  }
  if (rc != kResultSuccess) abandonOutput(out);
  return rc;
}

void abandonOutput(Output &out) {
  if (out.file != INVALID_HANDLE_VALUE) CloseHandle(out.file);
  out.file = INVALID_HANDLE_VALUE;
  if (out.temporary[0]) DeleteFileA(out.temporary);
  out.temporary[0] = '\0';
  if (out.block) {
    if (out.bytes) LocalUnlock(out.block);
    LocalFree(out.block);
  }
  out.block = nullptr;
  out.bytes = nullptr;
  if (out.target) *out.target = nullptr;
}

}  // namespace member
