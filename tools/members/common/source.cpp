// Reading archives from disk or from the host's image. Every read is checked against the size
// taken at open, so a header that points past the end gives a short read, never a wild one.
#include "common/source.h"

#include "common/member.h"

#include <string.h>

namespace member {

namespace {

// Clears source and takes an image; 1 when the input is on disk and still to be opened.
int startSource(Source &source, const void *buf, SpiLongArg len, unsigned flag) {
  // Every field gets a value before the first return, so closeSource does nothing harmful after a
  // refused call.
  source.file = INVALID_HANDLE_VALUE;
  source.image = nullptr;
  source.size = 0;
  source.start = 0;
  // A negative len must be refused here: the casts to uint64_t, here and in openFile, would turn
  // it into a huge size or offset.
  if (!buf || len < 0) return kResultInternalError;
  unsigned input = flag & kInputMask;
  if (input == kInputMemory) {
    source.image = static_cast<const unsigned char *>(buf);
    source.size = static_cast<uint64_t>(len);
    return kResultSuccess;
  }
  if (input != kInputDisk) return kResultNotProvided;
  return 1;
}

// Takes over f: it is closed on each failure after the first test, and belongs to source on
// success.
int openFile(Source &source, HANDLE f, SpiLongArg len) {
  if (f == INVALID_HANDLE_VALUE) return kResultReadError;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(f, &size)) {
    CloseHandle(f);
    return kResultReadError;
  }
  // Stored before the offset is checked, so that closeSource can release the handle when the check
  // fails.
  source.file = f;
  source.size = static_cast<uint64_t>(size.QuadPart);
  source.start = static_cast<uint64_t>(len);
  // An offset equal to the size passes; the first readAt of a byte there then gives
  // kResultBrokenData.
  if (source.start > source.size) {
    closeSource(source);
    return kResultBrokenData;
  }
  return kResultSuccess;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

wchar_t *widePath(const char *path) {
  // The length -1 makes the count include the ending NUL: "abc" gives 4.
  int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (n <= 0) return nullptr;
  wchar_t *wide =
      static_cast<wchar_t *>(HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(n) * sizeof *wide));
  if (wide && MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide, n) != n) {
    HeapFree(GetProcessHeap(), 0, wide);
    wide = nullptr;
  }
  return wide;
}

int openSource(Source &source, const char *buf, SpiLongArg len, unsigned flag) {
  int rc = startSource(source, buf, len, flag);
  if (rc != 1) return rc;
  return openFile(source,
                  CreateFileA(buf, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr),
                  len);
}

int openSourceW(Source &source, const wchar_t *buf, SpiLongArg len, unsigned flag) {
  int rc = startSource(source, buf, len, flag);
  if (rc != 1) return rc;
  return openFile(source,
                  CreateFileW(buf, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr),
                  len);
}

// offset counts from the beginning of the file or image; source.start is not added here, so
// callers must include it.
int readAt(const Source &source, uint64_t offset, void *out, DWORD n) {
  // Testing offset first keeps the subtraction from wrapping, and no sum can overflow: with size
  // 1000, offset 990 and n 20, 20 > 10 is refused.
  if (offset > source.size || n > source.size - offset) return kResultBrokenData;
  if (source.image) {
    memcpy(out, source.image + offset, n);
    return kResultSuccess;
  }
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(source.file, at, nullptr, FILE_BEGIN)) return kResultReadError;
  unsigned char *p = static_cast<unsigned char *>(out);
  // ReadFile may deliver less than asked, so the rest is requested until n reaches 0.
  while (n > 0) {
    DWORD got = 0;
    if (!ReadFile(source.file, p, n, &got, nullptr)) return kResultReadError;
    if (got == 0) return kResultBrokenData;  // the file shrank since it was opened
    p += got;
    n -= got;
  }
  return kResultSuccess;
}

// Resetting the handle makes a second call harmless. The image is only forgotten, not freed, since
// it is the host's.
void closeSource(Source &source) {
  if (source.file != INVALID_HANDLE_VALUE) CloseHandle(source.file);
  source.file = INVALID_HANDLE_VALUE;
  source.image = nullptr;
}

DWORD readHead(HANDLE file, void *out, DWORD size) {
  unsigned char *p = static_cast<unsigned char *>(out);
  DWORD have = 0;
  while (have < size) {
    DWORD got = 0;
    // An error and the end of the file both just end the loop: a 300-byte file read from its
    // beginning with size 512 returns 300, and the rest of out stays unset.
    if (!ReadFile(file, p + have, size - have, &got, nullptr) || got == 0) break;
    have += got;
  }
  return have;
}

}  // namespace member
