// The Windows shim of the fuzz build. CharNextA behaves as Windows' does: a lead byte followed by
// a NUL is one character, so the walk never passes the end of the text.
#include <windows.h>

#include <stdlib.h>

#include "shim.h"

namespace {

// Read afresh by each IsDBCSLeadByte call, so a change counts from the next call on.
unsigned g_codePage = 1252;

// Aborting makes a call to any stub below end the run as a crash; being noreturn, it lets them go
// without a return value.
[[noreturn]] void unreachable() { abort(); }

}  // namespace

namespace shim {

void setCodePage(unsigned codePage) { g_codePage = codePage; }

}  // namespace shim

BOOL IsDBCSLeadByte(BYTE b) {
  if (g_codePage != 932) return FALSE;
  // With 932, 0x83 leads a pair, while 0xB1, between the two ranges, stands alone.
  return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

LPSTR CharNextA(LPCSTR p) {
  // At the terminator the pointer stays put, so a caller's loop must test for the NUL itself.
  if (!*p) return const_cast<LPSTR>(p);
  if (IsDBCSLeadByte(static_cast<BYTE>(p[0])) && p[1]) return const_cast<LPSTR>(p + 2);
  return const_cast<LPSTR>(p + 1);
}

HLOCAL LocalAlloc(UINT flags, SIZE_T n) {
  // An empty request still gets one byte, as malloc(0) may return null, which callers would take
  // for failure.
  return (flags & LMEM_ZEROINIT) ? calloc(1, n ? n : 1) : malloc(n ? n : 1);
}
HLOCAL LocalFree(HLOCAL h) {
  free(h);
  return nullptr;
}
LPVOID LocalLock(HLOCAL h) { return h; }
BOOL LocalUnlock(HLOCAL) { return FALSE; }
HLOCAL LocalHandle(const void *p) { return const_cast<void *>(p); }
UINT LocalFlags(HLOCAL) { return 0; }

// A non-null token that HeapAlloc and HeapFree ignore; it must never be dereferenced.
HANDLE GetProcessHeap(void) { return reinterpret_cast<HANDLE>(1); }
LPVOID HeapAlloc(HANDLE, DWORD, SIZE_T n) { return malloc(n ? n : 1); }
BOOL HeapFree(HANDLE, DWORD, LPVOID p) {
  free(p);
  return TRUE;
}

HANDLE CreateFileA(LPCSTR, DWORD, DWORD, void *, DWORD, DWORD, HANDLE) { unreachable(); }
HANDLE CreateFileW(const wchar_t *, DWORD, DWORD, void *, DWORD, DWORD, HANDLE) { unreachable(); }
BOOL GetFileSizeEx(HANDLE, LARGE_INTEGER *) { unreachable(); }
BOOL SetFilePointerEx(HANDLE, LARGE_INTEGER, LARGE_INTEGER *, DWORD) { unreachable(); }
BOOL ReadFile(HANDLE, LPVOID, DWORD, DWORD *, void *) { unreachable(); }
BOOL CloseHandle(HANDLE) { unreachable(); }
int MultiByteToWideChar(UINT, DWORD, LPCSTR, int, wchar_t *, int) { unreachable(); }
BOOL TzSpecificLocalTimeToSystemTime(void *, const SYSTEMTIME *, SYSTEMTIME *) { unreachable(); }
BOOL SystemTimeToFileTime(const SYSTEMTIME *, FILETIME *) { unreachable(); }
