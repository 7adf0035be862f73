// What both companion members share: the host interface's result codes, the packed 428-byte entry
// record and the progress callback. Every export returns one of these codes and nothing escapes it.
// Sizes in records are 32-bit: an entry or a position of 4 GiB or more is never listed.
#pragma once

#include <windows.h>
#include <stdint.h>

namespace member {

constexpr int kResultSuccess = 0;
constexpr int kResultNotProvided = -1;
constexpr int kResultStopped = 1;  // the progress callback asked to stop
constexpr int kResultUnknownFormat = 2;
constexpr int kResultBrokenData = 3;
constexpr int kResultNoMemory = 4;
constexpr int kResultMemoryError = 5;  // a lock failed
constexpr int kResultReadError = 6;
constexpr int kResultInternalError = 8;

constexpr int kEntrySize = 428;           // the archive entry record of the host interface
constexpr int kTextField = 200;           // path and filename fields of a record, with the NUL
constexpr int kTextMax = kTextField - 1;  // longest path or name part a record can hold
constexpr int kMethodField = 8;

constexpr unsigned kInputMask = 7;         // low bits of flag: where the archive comes from
constexpr unsigned kInputDisk = 0;         // buf is a path, len the archive's offset in the file
constexpr unsigned kInputMemory = 1;       // buf is the image, len its size
constexpr unsigned kOutputMask = 0x700;    // GetFile flag bits 8 to 10: where the entry goes
constexpr unsigned kOutputDisk = 0;        // dest is a folder
constexpr unsigned kOutputMemory = 0x100;  // dest is an HLOCAL * receiving a local block
constexpr unsigned kIgnoreCase = 0x80;     // GetFileInfo: compare names without case

constexpr uint64_t kRecordLimit = 0xFFFFFFFFull;  // largest size or position a record holds

#pragma pack(push, 1)
struct ArchiveEntry {
  unsigned char method[kMethodField];  // "store", "deflate", "tar"; first byte 0 ends a listing
  DWORD position;                      // file offset of the entry's first header
  DWORD compsize;                      // bytes stored in the archive
  DWORD filesize;                      // bytes of the extracted entry
  LONG timestamp;                      // seconds since 1970-01-01 UTC
  char path[kTextField];               // folder with "\" separators ending in "\", or empty
  char filename[kTextField];           // empty for a folder entry
  DWORD crc;                           // CRC-32 where the format keeps one, else 0
};
#pragma pack(pop)
static_assert(sizeof(ArchiveEntry) == kEntrySize, "the host reads 428-byte records");

typedef int(WINAPI *ProgressFn)(int nNum, int nDenom, long lData);

// Copies text into the host's buffer of buflen bytes, cut to buflen - 1; the length written.
int copyInfo(const char *text, char *buf, int buflen);

// A time in seconds since 1970 held in the record's 32-bit field, clamped at its ends.
LONG clampTime(int64_t seconds);

}  // namespace member
