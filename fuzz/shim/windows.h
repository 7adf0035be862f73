// The few Windows types and calls that the platform-free sources under fuzzing use, for a Linux
// build with clang and libFuzzer. A test harness only: sizes follow the 32-bit Windows build
// (pointer-sized record fields are 32 bits, wchar_t is 16 bits with -fshort-wchar), so records
// have the layout of the i686 module. The calls are implemented in shim.cpp.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>  // as the real header brings it; the wide functions are linked, never fuzzed

#define WINAPI
#define WINBASEAPI
#define TRUE 1
#define FALSE 0
#define MAXDWORD 0xFFFFFFFFu

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef int BOOL;
typedef int32_t LONG;
typedef int64_t LONGLONG;
typedef int32_t LONG_PTR;
typedef uint32_t ULONG_PTR;
typedef size_t SIZE_T;
typedef void *HANDLE;
typedef void *HLOCAL;
typedef void *LPVOID;
typedef const char *LPCSTR;
typedef char *LPSTR;

typedef union {
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  LONGLONG QuadPart;
} LARGE_INTEGER;

typedef union {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  };
  uint64_t QuadPart;
} ULARGE_INTEGER;

typedef struct {
  DWORD dwLowDateTime, dwHighDateTime;
} FILETIME;

typedef struct {
  WORD wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
} SYSTEMTIME;

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define LMEM_FIXED 0x0000
#define LMEM_MOVEABLE 0x0002
#define LMEM_ZEROINIT 0x0040
#define LMEM_LOCKCOUNT 0x00FF
#define CP_ACP 0
#define MB_ERR_INVALID_CHARS 0x08
#define GENERIC_READ 0x80000000u
#define FILE_SHARE_READ 1
#define FILE_SHARE_WRITE 2
#define FILE_SHARE_DELETE 4
#define OPEN_EXISTING 3
#define FILE_ATTRIBUTE_NORMAL 0x80
#define FILE_BEGIN 0

// Text in the system code page: the harness chooses it (shim.h).
BOOL IsDBCSLeadByte(BYTE b);
LPSTR CharNextA(LPCSTR p);

// Local and heap memory: plain blocks, the handle is the address, never locked.
HLOCAL LocalAlloc(UINT flags, SIZE_T n);
HLOCAL LocalFree(HLOCAL h);
LPVOID LocalLock(HLOCAL h);
BOOL LocalUnlock(HLOCAL h);
HLOCAL LocalHandle(const void *p);
UINT LocalFlags(HLOCAL h);
HANDLE GetProcessHeap(void);
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T n);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID p);

// Linked but never reached: archives are fuzzed in memory, and no time is converted.
HANDLE CreateFileA(LPCSTR, DWORD, DWORD, void *, DWORD, DWORD, HANDLE);
HANDLE CreateFileW(const wchar_t *, DWORD, DWORD, void *, DWORD, DWORD, HANDLE);
BOOL GetFileSizeEx(HANDLE, LARGE_INTEGER *);
BOOL SetFilePointerEx(HANDLE, LARGE_INTEGER, LARGE_INTEGER *, DWORD);
BOOL ReadFile(HANDLE, LPVOID, DWORD, DWORD *, void *);
BOOL CloseHandle(HANDLE);
int MultiByteToWideChar(UINT, DWORD, LPCSTR, int, wchar_t *, int);
BOOL TzSpecificLocalTimeToSystemTime(void *, const SYSTEMTIME *, SYSTEMTIME *);
BOOL SystemTimeToFileTime(const SYSTEMTIME *, FILETIME *);
