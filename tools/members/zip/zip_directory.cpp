// Zip structure parsing. The end record is searched backwards through the last 64 KiB and 22
// bytes (its comment is at most 65535 bytes); a zip64 end locator right before it leads to the
// zip64 end record. Every record length read from the archive is checked against the bytes that
// remain before it is used.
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
constexpr WORD kZip64Count = 0xFFFF;        // the same for entry counts and disk numbers
constexpr WORD kZip64Field = 0x0001;        // the zip64 extra field
constexpr DWORD kLocatorSignature = 0x07064b50;  // "PK\6\7"
constexpr DWORD kZip64EndSignature = 0x06064b50;  // "PK\6\6"
constexpr DWORD kLocatorSize = 20;
constexpr DWORD kZip64EndSize = 56;  // without its extensible data
constexpr DWORD kDirectoryMax = 0x40000000;  // a larger central directory is not read (1 GiB)
constexpr int kLocatorDisk = 4, kLocatorOffset = 8, kLocatorDisks = 16;
constexpr int kZip64Disk = 16, kZip64DirectoryDisk = 20, kZip64DirectorySize = 40,
              kZip64DirectoryOffset = 48;

// End record fields.
constexpr int kEndDisk = 4, kEndDirectoryDisk = 6, kEndCount = 10, kEndDirectorySize = 12,
              kEndDirectoryOffset = 16, kEndCommentLength = 20;
// Central record fields.
constexpr int kCentralFlags = 8, kCentralMethod = 10, kCentralTime = 12, kCentralDate = 14,
              kCentralCrc = 16, kCentralCompsize = 20, kCentralSizeField = 24,
              kCentralNameLength = 28, kCentralExtraLength = 30, kCentralCommentLength = 32,
              kCentralDiskStart = 34, kCentralLocalOffset = 42;
// Local header fields.
constexpr int kLocalFlags = 6, kLocalMethod = 8, kLocalCrc = 14, kLocalCompsize = 18,
              kLocalSizeField = 22, kLocalNameLength = 26, kLocalExtraLength = 28;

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
uint64_t qword(const unsigned char *p) {
  return dword(p) | (static_cast<uint64_t>(dword(p + 4)) << 32);
}

// The zip64 field among extra fields, if any: its data and length.
bool findZip64(const unsigned char *extra, WORD extraLength, const unsigned char *&data,
               WORD &length) {
  const unsigned char *p = extra, *end = extra + extraLength;
  while (end - p >= kExtraHeader) {
    WORD id = word(p), n = word(p + 2);
    if (n > end - p - kExtraHeader) return false;
    if (id == kZip64Field) {
      data = p + kExtraHeader;
      length = n;
      return true;
    }
    p += kExtraHeader + n;
  }
  return false;
}

// Replaces each marked value, in the order given, with the next 8 bytes of the zip64 field;
// false when the field is missing or too short for the values marked.
bool takeZip64(const unsigned char *extra, WORD extraLength, uint64_t *const *values,
               const bool *marked, int count) {
  bool any = false;
  for (int k = 0; k < count; ++k) any = any || marked[k];
  if (!any) return true;
  const unsigned char *data = nullptr;
  WORD length = 0;
  if (!findZip64(extra, extraLength, data, length)) return false;
  WORD at = 0;
  for (int k = 0; k < count; ++k) {
    if (!marked[k]) continue;
    if (length - at < 8) return false;
    *values[k] = qword(data + at);
    at = static_cast<WORD>(at + 8);
  }
  return true;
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

// The zip64 end record that the locator right before the end record at endAt leads to: its
// directory size and offset, and where it starts (the directory ends there).
// kResultUnknownFormat when there is no locator.
int readZip64End(const member::Source &source, uint64_t endAt, uint64_t &directoryEnd,
                 uint64_t &size, uint64_t &offset, bool &oneDisk) {
  if (endAt < source.start + kLocatorSize + kZip64EndSize) return kResultUnknownFormat;
  uint64_t locatorAt = endAt - kLocatorSize;
  unsigned char locator[kLocatorSize];
  int rc = member::readAt(source, locatorAt, locator, kLocatorSize);
  if (rc != kResultSuccess) return rc;
  if (dword(locator) != kLocatorSignature) return kResultUnknownFormat;
  if (dword(locator + kLocatorDisk) != 0 || dword(locator + kLocatorDisks) > 1)
    return kResultUnknownFormat;  // spans disks
  // The record where the locator says, or, in an archive with bytes prepended, right before it.
  uint64_t recorded = qword(locator + kLocatorOffset);
  unsigned char record[kZip64EndSize];
  uint64_t candidates[2] = {source.start + recorded, locatorAt - kZip64EndSize};
  for (uint64_t at : candidates) {
    if (at < source.start || at > locatorAt - kZip64EndSize) continue;
    rc = member::readAt(source, at, record, kZip64EndSize);
    if (rc != kResultSuccess) return rc;
    if (dword(record) != kZip64EndSignature) continue;
    directoryEnd = at;
    size = qword(record + kZip64DirectorySize);
    offset = qword(record + kZip64DirectoryOffset);
    oneDisk = dword(record + kZip64Disk) == 0 && dword(record + kZip64DirectoryDisk) == 0;
    return kResultSuccess;
  }
  return kResultBrokenData;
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
  uint64_t size = dword(end + kEndDirectorySize), offset = dword(end + kEndDirectoryOffset);
  bool oneDisk = word(end + kEndDisk) == 0 && word(end + kEndDirectoryDisk) == 0;
  bool marked = size == kZip64Marker || offset == kZip64Marker ||
                word(end + kEndCount) == kZip64Count || word(end + kEndDisk) == kZip64Count ||
                word(end + kEndDirectoryDisk) == kZip64Count;
  HeapFree(GetProcessHeap(), 0, tail);
  // The directory ends where the end record starts, or its zip64 end record.
  uint64_t directoryEnd = endAt;
  rc = readZip64End(source, endAt, directoryEnd, size, offset, oneDisk);
  if (rc == kResultUnknownFormat) {
    if (marked) return kResultBrokenData;  // the values are in a zip64 record that is missing
    rc = kResultSuccess;
  }
  if (rc != kResultSuccess) return rc;
  if (!oneDisk) return kResultUnknownFormat;
  // What lies before the directory's offset is prepended to the archive.
  if (size > directoryEnd - source.start || offset > directoryEnd - source.start - size)
    return kResultBrokenData;
  if (size > kDirectoryMax) return kResultNoMemory;
  directory.base = directoryEnd - size - offset;
  directory.offset = directoryEnd - size;
  directory.size = static_cast<DWORD>(size);
  directory.bytes = static_cast<unsigned char *>(
      HeapAlloc(GetProcessHeap(), 0, directory.size ? directory.size : 1));
  if (!directory.bytes) return kResultNoMemory;
  rc = member::readAt(source, directory.offset, directory.bytes, directory.size);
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
  uint64_t localOffset = dword(p + kCentralLocalOffset);
  uint64_t diskStart = word(p + kCentralDiskStart);
  entry.name = reinterpret_cast<const char *>(p + kCentralSize);
  entry.extra = p + kCentralSize + entry.nameLength;
  // The zip64 field holds, in this order, each value the record marks.
  uint64_t *const values[] = {&entry.size, &entry.compsize, &localOffset, &diskStart};
  const bool marked[] = {entry.size == kZip64Marker, entry.compsize == kZip64Marker,
                         localOffset == kZip64Marker, diskStart == kZip64Count};
  if (!takeZip64(entry.extra, entry.extraLength, values, marked, 3)) return kResultBrokenData;
  // A local header lies before the directory.
  uint64_t span = directory.offset - directory.base;
  if (localOffset > span || kLocalSize > span - localOffset) return kResultBrokenData;
  entry.position = directory.base + localOffset;
  readExtra(entry);
  cursor += record;
  return kResultSuccess;
}

int locateData(const member::Source &source, const Expected &expected, uint64_t dataLimit,
               uint64_t &dataOffset) {
  unsigned char local[kLocalSize];
  int rc = member::readAt(source, expected.position, local, kLocalSize);
  if (rc != kResultSuccess) return rc;
  if (dword(local) != kLocalSignature) return kResultBrokenData;
  WORD nameLength = word(local + kLocalNameLength), extraLength = word(local + kLocalExtraLength);
  WORD flags = word(local + kLocalFlags);
  if (nameLength != expected.nameLength || word(local + kLocalMethod) != expected.method ||
      (flags & kFlagEncrypted) != (expected.flags & kFlagEncrypted))
    return kResultBrokenData;
  DWORD variable = static_cast<DWORD>(nameLength) + extraLength;
  unsigned char *bytes =
      static_cast<unsigned char *>(HeapAlloc(GetProcessHeap(), 0, variable ? variable : 1));
  if (!bytes) return kResultNoMemory;
  rc = member::readAt(source, expected.position + kLocalSize, bytes, variable);
  if (rc == kResultSuccess && memcmp(bytes, expected.name, nameLength) != 0) rc = kResultBrokenData;
  if (rc == kResultSuccess && !(flags & kFlagDescriptor)) {
    uint64_t size = dword(local + kLocalSizeField), compsize = dword(local + kLocalCompsize);
    uint64_t *const values[] = {&size, &compsize};
    const bool marked[] = {size == kZip64Marker, compsize == kZip64Marker};
    if (!takeZip64(bytes + nameLength, extraLength, values, marked, 2) ||
        dword(local + kLocalCrc) != expected.crc || size != expected.size ||
        compsize != expected.compsize)
      rc = kResultBrokenData;
  }
  HeapFree(GetProcessHeap(), 0, bytes);
  if (rc != kResultSuccess) return rc;
  dataOffset = expected.position + kLocalSize + variable;
  // The data must end before the next entry's header and before the directory: entries whose
  // data overlaps another's would let a small archive write far more than it holds.
  if (dataOffset > dataLimit || expected.compsize > dataLimit - dataOffset)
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
