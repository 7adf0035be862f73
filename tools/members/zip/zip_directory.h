// A zip archive's structure: the end record, found from the end of the file (and the zip64 end
// record it points to when sizes, offsets or the entry count outgrow 32 bits), the central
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
constexpr WORD kFlagDescriptor = 0x0008;  // bit 3: CRC and sizes follow the data
constexpr WORD kFlagUtf8 = 0x0800;        // bit 11: the name is UTF-8
constexpr UINT kLegacyCodePage = 932;     // names without bit 11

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
  uint64_t compsize;
  uint64_t size;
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

// Parses the record at cursor and moves cursor past it, with the sizes and the offset from its
// zip64 field where the record marks them. kResultBrokenData when the record does not fit the
// directory, has a wrong signature, lacks a zip64 value it marks, or has a local header offset
// outside the archive.
int nextEntry(const Directory &directory, DWORD &cursor, ZipEntry &entry);

inline bool moreEntries(const Directory &directory, DWORD cursor) {
  return cursor < directory.size;
}

// What the central directory says of an entry, as the local header must repeat it.
struct Expected {
  const char *name;
  WORD nameLength;
  WORD method;
  WORD flags;
  DWORD crc;
  uint64_t compsize, size;
  uint64_t position;  // file offset of the local header
};

// Reads the local header at expected.position and gives the file offset of the entry's data.
// kResultBrokenData unless the header agrees with the directory: its name, method and
// encryption, and, unless it defers them to a data descriptor, its CRC and sizes (from its zip64
// field where it marks them); and unless the data ends by dataLimit.
int locateData(const member::Source &source, const Expected &expected, uint64_t dataLimit,
               uint64_t &dataOffset);

// The entry's modification time in seconds since 1970 UTC: its extended timestamp, or its DOS
// date and time taken as local time on that date.
int64_t entryTime(const ZipEntry &entry);

}  // namespace zip
