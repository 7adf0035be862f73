// Zip structure parsing. The end record is searched backwards through the last 64 KiB and 22
// bytes (its comment is at most 65535 bytes); every record length read from the archive is
// checked against the bytes that remain before it is used.
#include "zip/zip_directory.h"

#include <string.h>

#include "common/member.h"

namespace zip {

namespace {

using member::kResultBrokenData;
using member::kResultNoMemory;
using member::kResultSuccess;
using member::kResultUnknownFormat;

constexpr DWORD kEndSize = 22;  // end record without its comment
constexpr DWORD kCommentMax = 0xFFFF;
constexpr DWORD kCentralSignature = 0x02014b50;  // "PK\1\2"
constexpr DWORD kCentralSize = 46;               // central record without its name, extra, comment
constexpr DWORD kLocalSize = 30;                 // local header without its name and extra
constexpr WORD kExtendedTimestamp = 0x5455;      // "UT": flags byte, then times in UTC
constexpr unsigned char kHasModifyTime = 1;
constexpr int kExtraHeader = 4;             // an extra field's id and length
constexpr WORD kTimestampMin = 5;           // the flags byte and the modification time
constexpr DWORD kZip64Marker = 0xFFFFFFFF;  // sizes and offsets kept in a zip64 field instead

// End record fields.
constexpr int kEndDisk = 4, kEndDirectoryDisk = 6, kEndDirectorySize = 12, kEndDirectoryOffset = 16,
              kEndCommentLength = 20;
// Central record fields.
constexpr int kCentralFlags = 8, kCentralMethod = 10, kCentralTime = 12, kCentralDate = 14,
              kCentralCrc = 16, kCentralCompsize = 20, kCentralSizeField = 24,
              kCentralNameLength = 28, kCentralExtraLength = 30, kCentralCommentLength = 32,
              kCentralLocalOffset = 42;
// Local header fields.
constexpr int kLocalNameLength = 26, kLocalExtraLength = 28;

// DOS date (year since 1980: 7 bits, month: 4, day: 5) and time (hour: 5, minute: 6, seconds
// halved: 5).
constexpr int kDosYearBase = 1980;
constexpr int kDosYearShift = 9, kDosMonthShift = 5, kDosMonthMask = 0x0F, kDosDayMask = 0x1F;
constexpr int kDosHourShift = 11, kDosMinuteShift = 5, kDosMinuteMask = 0x3F, kDosSecondMask = 0x1F;
constexpr int64_t kEpochDifference = 11644473600LL;  // seconds from 1601 to 1970
constexpr int64_t kTicksPerSecond = 10000000;        // FILETIME counts 100 ns

WORD word(const unsigned char *p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
DWORD dword(const unsigned char *p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<DWORD>(p[3]) << 24);
}

// The extended-timestamp field among the extra fields, if any.
void readExtra(ZipEntry &entry) {
  entry.hasUtcTime = false;
  const unsigned char *p = entry.extra, *end = entry.extra + entry.extraLength;
  while (end - p >= kExtraHeader) {
    WORD id = word(p), length = word(p + 2);
    const unsigned char *data = p + kExtraHeader;
    if (length > end - data) return;
    if (id == kExtendedTimestamp && length >= kTimestampMin && (data[0] & kHasModifyTime)) {
      entry.hasUtcTime = true;
      entry.utcTime = static_cast<int32_t>(dword(data + 1));
    }
    p = data + length;
  }
}

}  // namespace

int readDirectory(const member::Source &source, Directory &directory) {
  directory.bytes = nullptr;
  directory.size = 0;
  uint64_t span = source.size - source.start;
  if (span < kEndSize) return kResultUnknownFormat;
  DWORD tailSize =
      static_cast<DWORD>(span < kEndSize + kCommentMax ? span : kEndSize + kCommentMax);
  uint64_t tailAt = source.size - tailSize;
  unsigned char *tail = static_cast<unsigned char *>(HeapAlloc(GetProcessHeap(), 0, tailSize));
  if (!tail) return kResultNoMemory;
  int rc = member::readAt(source, tailAt, tail, tailSize);
  if (rc != kResultSuccess) {
    HeapFree(GetProcessHeap(), 0, tail);
    return rc;
  }
  // The last end record whose comment reaches no further than the file.
  const unsigned char *end = nullptr;
  for (DWORD k = tailSize - kEndSize + 1; k-- > 0;) {
    if (dword(tail + k) == kEndSignature &&
        k + kEndSize + word(tail + k + kEndCommentLength) <= tailSize) {
      end = tail + k;
      break;
    }
  }
  if (!end) {
    HeapFree(GetProcessHeap(), 0, tail);
    // A file that starts as a zip but has lost its end: a truncated archive.
    unsigned char first[4];
    bool zipStart = member::readAt(source, source.start, first, sizeof first) == kResultSuccess &&
                    dword(first) == kLocalSignature;
    return zipStart ? kResultBrokenData : kResultUnknownFormat;
  }
  uint64_t endAt = tailAt + (end - tail);
  DWORD size = dword(end + kEndDirectorySize), offset = dword(end + kEndDirectoryOffset);
  bool oneDisk = word(end + kEndDisk) == 0 && word(end + kEndDirectoryDisk) == 0;
  HeapFree(GetProcessHeap(), 0, tail);
  if (!oneDisk || size == kZip64Marker || offset == kZip64Marker) return kResultUnknownFormat;
  // The directory ends where the end record starts; what lies before its offset is prepended.
  if (static_cast<uint64_t>(size) + offset > endAt - source.start) return kResultBrokenData;
  directory.base = endAt - size - offset;
  directory.offset = endAt - size;
  directory.size = size;
  directory.bytes = static_cast<unsigned char *>(HeapAlloc(GetProcessHeap(), 0, size ? size : 1));
  if (!directory.bytes) return kResultNoMemory;
  rc = member::readAt(source, directory.offset, directory.bytes, size);
  if (rc != kResultSuccess) freeDirectory(directory);
  return rc;
}

void freeDirectory(Directory &directory) {
  if (directory.bytes) HeapFree(GetProcessHeap(), 0, directory.bytes);
  directory.bytes = nullptr;
  directory.size = 0;
}

int nextEntry(const Directory &directory, DWORD &cursor, ZipEntry &entry) {
  DWORD left = directory.size - cursor;
  const unsigned char *p = directory.bytes + cursor;
  if (left < kCentralSize || dword(p) != kCentralSignature) return kResultBrokenData;
  entry.flags = word(p + kCentralFlags);
  entry.method = word(p + kCentralMethod);
  entry.dosTime = word(p + kCentralTime);
  entry.dosDate = word(p + kCentralDate);
  entry.crc = dword(p + kCentralCrc);
  entry.compsize = dword(p + kCentralCompsize);
  entry.size = dword(p + kCentralSizeField);
  entry.nameLength = word(p + kCentralNameLength);
  entry.extraLength = word(p + kCentralExtraLength);
  DWORD record =
      kCentralSize + entry.nameLength + entry.extraLength + word(p + kCentralCommentLength);
  if (record > left) return kResultBrokenData;
  DWORD localOffset = dword(p + kCentralLocalOffset);
  // A local header lies before the directory; the zip64 marker leaves its place unknown here.
  if (localOffset != kZip64Marker &&
      static_cast<uint64_t>(localOffset) + kLocalSize > directory.offset - directory.base)
    return kResultBrokenData;
  entry.position = directory.base + localOffset;
  entry.name = reinterpret_cast<const char *>(p + kCentralSize);
  entry.extra = p + kCentralSize + entry.nameLength;
  readExtra(entry);
  if (localOffset == kZip64Marker || entry.size == kZip64Marker || entry.compsize == kZip64Marker)
    entry.position = member::kRecordLimit + 1;  // beyond what a record can hold: never listed
  cursor += record;
  return kResultSuccess;
}

int locateData(const member::Source &source, const Directory &directory, const ZipEntry &entry,
               uint64_t &dataOffset) {
  unsigned char local[kLocalSize];
  int rc = member::readAt(source, entry.position, local, kLocalSize);
  if (rc != kResultSuccess) return rc;
  if (dword(local) != kLocalSignature) return kResultBrokenData;
  dataOffset = entry.position + kLocalSize + word(local + kLocalNameLength) +
               word(local + kLocalExtraLength);
  if (dataOffset > directory.offset || entry.compsize > directory.offset - dataOffset)
    return kResultBrokenData;
  return kResultSuccess;
}

int64_t entryTime(const ZipEntry &entry) {
  if (entry.hasUtcTime) return entry.utcTime;
  SYSTEMTIME local = {};
  local.wYear = static_cast<WORD>(kDosYearBase + (entry.dosDate >> kDosYearShift));
  local.wMonth = (entry.dosDate >> kDosMonthShift) & kDosMonthMask;
  local.wDay = entry.dosDate & kDosDayMask;
  local.wHour = entry.dosTime >> kDosHourShift;
  local.wMinute = (entry.dosTime >> kDosMinuteShift) & kDosMinuteMask;
  local.wSecond = static_cast<WORD>((entry.dosTime & kDosSecondMask) * 2);
  SYSTEMTIME utc;
  FILETIME stamp;
  // The zone's rule for that date, daylight saving included, not today's offset.
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) ||
      !SystemTimeToFileTime(&utc, &stamp))
    return 0;
  ULARGE_INTEGER ticks;
  ticks.LowPart = stamp.dwLowDateTime;
  ticks.HighPart = stamp.dwHighDateTime;
  return static_cast<int64_t>(ticks.QuadPart / kTicksPerSecond) - kEpochDifference;
}

}  // namespace zip
