// A zip archive's structure: the end record, found from the end of the file, the central
// directory, read whole, and each entry's local header. Archive offsets count from its first
// byte, `base` bytes into the file (after a self-extractor, say); each is checked before use.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "common/source.h"

namespace zip {

constexpr DWORD kLocalSignature = 0x04034b50;  // "PK\3\4"
constexpr DWORD kEndSignature = 0x06054b50;    // "PK\5\6"
constexpr WORD kMethodStored = 0;
constexpr WORD kMethodDeflated = 8;
constexpr WORD kFlagEncrypted = 0x0001;
constexpr WORD kFlagUtf8 = 0x0800;     // bit 11: the name is UTF-8
constexpr UINT kLegacyCodePage = 932;  // names without bit 11

struct Directory {
  unsigned char *bytes;  // the central directory, on the process heap
  DWORD size;            // its bytes
  uint64_t base;         // file offset of the archive's first byte
  uint64_t offset;       // file offset of the central directory
};

struct ZipEntry {
  WORD flags;
  WORD method;
  WORD dosTime, dosDate;
  DWORD crc;
  DWORD compsize;
  DWORD size;
  uint64_t position;  // file offset of the local header
  const char *name;   // inside the directory's bytes, not NUL-terminated
  WORD nameLength;
  const unsigned char *extra;
  WORD extraLength;
  bool hasUtcTime;  // an extended-timestamp field gave the modification time
  int64_t utcTime;
};

// Finds the end record and reads the central directory. kResultUnknownFormat when there is no
// end record, kResultBrokenData when the directory does not lie where it says or when a file that
// starts with a local header has no end record (it was cut short).
int readDirectory(const member::Source &source, Directory &directory);
void freeDirectory(Directory &directory);

// Parses the record at cursor and moves cursor past it. kResultBrokenData when the record does
// not fit the directory, has a wrong signature or a local header offset outside the archive.
int nextEntry(const Directory &directory, DWORD &cursor, ZipEntry &entry);

inline bool moreEntries(const Directory &directory, DWORD cursor) {
  return cursor < directory.size;
}

// Checks the local header of entry and gives the file offset of its data, which must end before
// the central directory.
int locateData(const member::Source &source, const Directory &directory, const ZipEntry &entry,
               uint64_t &dataOffset);

// The entry's modification time in seconds since 1970 UTC: its extended timestamp, or its DOS
// date and time taken as local time on that date.
int64_t entryTime(const ZipEntry &entry);

}  // namespace zip
