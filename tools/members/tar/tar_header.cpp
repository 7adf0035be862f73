// Tar header parsing. Numbers are octal text or GNU base-256; every size is checked against the
// archive's end before anything is read, and pax records are checked against their header's
// data, so no field can make the reader leave its buffers.
#include "tar/tar_header.h"

#include <string.h>

#include "common/member.h"

namespace tar {

namespace {

using member::kResultBrokenData;
using member::kResultNoMemory;
using member::kResultSuccess;

// Field offsets and widths of a header block.
constexpr int kNameAt = 0, kNameWidth = 100;
constexpr int kSizeAt = 124, kSizeWidth = 12;
constexpr int kMtimeAt = 136, kMtimeWidth = 12;
constexpr int kChecksumAt = 148, kChecksumWidth = 8;
constexpr int kTypeAt = 156;
constexpr int kMagicAt = 257;
constexpr int kPrefixAt = 345, kPrefixWidth = 155;

constexpr char kUstarMagic[] = "ustar";      // POSIX: "ustar\0" then version "00"
constexpr char kGnuMagic[] = "ustar  ";      // GNU: "ustar  \0"
constexpr DWORD kPaxMax = 1 << 20;           // larger pax headers are taken as broken
constexpr uint64_t kSizeLimit = 1ull << 62;  // keeps offset arithmetic clear of overflow
constexpr unsigned char kBase256Positive = 0x80, kBase256Negative = 0xFF;
// Top bits that must be clear (or, for a negative number, set) before one more digit is taken,
// so that a value never overflows 64 bits.
constexpr int kBase256Guard = 55, kOctalGuard = 60, kDecimalGuard = 58;

constexpr char kLongName = 'L', kLongLink = 'K', kPaxEntry = 'x', kPaxGlobal = 'g';

bool isZeroBlock(const unsigned char *block) {
  for (DWORD k = 0; k < kBlockSize; ++k)
    if (block[k]) return false;
  return true;
}

// An unsigned or negative number: octal digits after optional spaces, ended by a space or NUL
// (an empty field is 0), or base-256 when the first byte has its top bit set.
bool parseNumber(const unsigned char *field, int width, int64_t &value) {
  value = 0;
  if (field[0] == kBase256Positive || field[0] == kBase256Negative) {
    bool negative = field[0] == kBase256Negative;
    uint64_t v = negative ? ~0ull : 0;
    for (int k = 1; k < width; ++k) {
      if (!negative && (v >> kBase256Guard) != 0) return false;
      if (negative && (v >> kBase256Guard) != (~0ull >> kBase256Guard)) return false;
      v = (v << 8) | field[k];
    }
    value = static_cast<int64_t>(v);
    return true;
  }
  int k = 0;
  while (k < width && field[k] == ' ') ++k;
  for (; k < width && field[k] != ' ' && field[k] != '\0'; ++k) {
    if (field[k] < '0' || field[k] > '7') return false;
    if (value >> kOctalGuard) return false;
    value = value * 8 + (field[k] - '0');
  }
  for (; k < width; ++k)
    if (field[k] != ' ' && field[k] != '\0') return false;
  return true;
}

bool checksumMatches(const unsigned char *block) {
  int64_t stored;
  if (!parseNumber(block + kChecksumAt, kChecksumWidth, stored)) return false;
  int64_t unsignedSum = 0, signedSum = 0;
  for (DWORD k = 0; k < kBlockSize; ++k) {
    bool inField = k >= kChecksumAt && k < kChecksumAt + kChecksumWidth;
    unsigned char c = inField ? ' ' : block[k];
    unsignedSum += c;
    signedSum += static_cast<signed char>(c);
  }
  return stored == unsignedSum || stored == signedSum;  // old tars summed signed bytes
}

bool isPosixMagic(const unsigned char *block) {
  return memcmp(block + kMagicAt, kUstarMagic, sizeof kUstarMagic) == 0;
}

bool isGnuMagic(const unsigned char *block) {
  return memcmp(block + kMagicAt, kGnuMagic, sizeof kGnuMagic) == 0;
}

size_t fieldLength(const unsigned char *field, size_t width) {
  size_t n = 0;
  while (n < width && field[n]) ++n;
  return n;
}

void setName(TarEntry &entry, const unsigned char *text, uint64_t length) {
  while (length > 0 && text[length - 1] == '\0') --length;  // GNU ends long names with NULs
  entry.nameTooLong = length > static_cast<uint64_t>(member::kRawNameMax);
  entry.nameLength = entry.nameTooLong ? 0 : static_cast<int>(length);
  if (!entry.nameTooLong) memcpy(entry.name, text, entry.nameLength);
}

// The name of a plain header: the ustar prefix, "/", the name field.
void headerName(TarEntry &entry, const unsigned char *block) {
  size_t nameLength = fieldLength(block + kNameAt, kNameWidth);
  size_t prefixLength = isPosixMagic(block) ? fieldLength(block + kPrefixAt, kPrefixWidth) : 0;
  int n = 0;
  if (prefixLength) {
    memcpy(entry.name, block + kPrefixAt, prefixLength);
    n = static_cast<int>(prefixLength);
    entry.name[n++] = '/';
  }
  memcpy(entry.name + n, block + kNameAt, nameLength);
  entry.nameLength = n + static_cast<int>(nameLength);
  entry.nameTooLong = false;
}

bool parseDecimal(const unsigned char *p, const unsigned char *end, int64_t &value,
                  bool allowFraction) {
  bool negative = p < end && *p == '-';
  if (negative) {
    if (!allowFraction) return false;
    ++p;
  }
  if (p == end) return false;
  uint64_t v = 0;
  for (; p < end && *p != '.'; ++p) {
    if (*p < '0' || *p > '9' || (v >> kDecimalGuard)) return false;
    v = v * 10 + (*p - '0');
  }
  bool fraction = false;
  if (p < end) {
    if (!allowFraction) return false;
    for (++p; p < end; ++p) {
      if (*p < '0' || *p > '9') return false;
      if (*p != '0') fraction = true;
    }
  }
  value = static_cast<int64_t>(v);
  if (negative) value = -value - (fraction ? 1 : 0);  // whole seconds before the moment
  return true;
}

// What a pax header changes for the entry that follows it.
struct PaxValues {
  bool hasPath, hasSize, hasMtime;
  int64_t size, mtime;
};

// Applies the records "length key=value\n" of a pax header's data to entry and values.
bool parsePax(const unsigned char *data, DWORD length, TarEntry &entry, PaxValues &values) {
  const unsigned char *p = data, *end = data + length;
  while (p < end) {
    if (*p == '\0') break;  // some writers pad the data with NULs
    const unsigned char *space = p;
    while (space < end && *space != ' ') ++space;
    int64_t recordLength;
    if (space == end || !parseDecimal(p, space, recordLength, false)) return false;
    if (recordLength <= space - p + 1 || recordLength > end - p) return false;
    const unsigned char *recordEnd = p + recordLength;
    if (recordEnd[-1] != '\n') return false;
    const unsigned char *key = space + 1;
    const unsigned char *equals = key;
    while (equals < recordEnd - 1 && *equals != '=') ++equals;
    if (equals == recordEnd - 1) return false;
    const unsigned char *value = equals + 1, *valueEnd = recordEnd - 1;
    size_t keyLength = equals - key;
    auto is = [&](const char *name) {
      return keyLength == strlen(name) && memcmp(key, name, keyLength) == 0;
    };
    if (is("path")) {
      setName(entry, value, valueEnd - value);
      values.hasPath = true;
    } else if (is("size")) {
      if (!parseDecimal(value, valueEnd, values.size, false)) return false;
      values.hasSize = true;
    } else if (is("mtime")) {
      if (!parseDecimal(value, valueEnd, values.mtime, true)) return false;
      values.hasMtime = true;
    }
    p = recordEnd;
  }
  return true;
}

// Reads a meta header's data of size bytes at offset into a heap buffer of its own.
int readData(const member::Source &source, uint64_t offset, uint64_t size, unsigned char *&data) {
  data = nullptr;
  if (size > kPaxMax) return kResultBrokenData;
  data = static_cast<unsigned char *>(HeapAlloc(GetProcessHeap(), 0, size ? size : 1));
  if (!data) return kResultNoMemory;
  int rc = member::readAt(source, offset, data, static_cast<DWORD>(size));
  if (rc != kResultSuccess) {
    HeapFree(GetProcessHeap(), 0, data);
    data = nullptr;
  }
  return rc;
}

bool hasNoData(char type) { return type >= '1' && type <= '6'; }

}  // namespace

bool isTarHeader(const unsigned char *block) {
  return (isPosixMagic(block) || isGnuMagic(block)) && checksumMatches(block);
}

bool isFileType(char type) { return type == '0' || type == '\0' || type == '7'; }

int readTarEntry(const member::Source &source, uint64_t offset, TarEntry &entry) {
  entry.position = offset;
  entry.atEnd = false;
  entry.nameLength = 0;
  entry.nameTooLong = false;
  bool named = false;  // a long-name or pax header gave the name
  PaxValues pax = {};
  uint64_t at = offset;
  for (;;) {
    if (at >= source.size) {
      if (named || pax.hasSize || pax.hasMtime) return kResultBrokenData;
      entry.atEnd = true;
      return kResultSuccess;
    }
    unsigned char block[kBlockSize];
    int rc = member::readAt(source, at, block, kBlockSize);
    if (rc != kResultSuccess) return rc;
    if (isZeroBlock(block)) {
      if (named || pax.hasSize || pax.hasMtime) return kResultBrokenData;
      entry.atEnd = true;
      return kResultSuccess;
    }
    int64_t size, mtime;
    if (!checksumMatches(block) || !parseNumber(block + kSizeAt, kSizeWidth, size) ||
        !parseNumber(block + kMtimeAt, kMtimeWidth, mtime) || size < 0)
      return kResultBrokenData;
    char type = static_cast<char>(block[kTypeAt]);
    if (pax.hasSize && type != kLongName && type != kLongLink && type != kPaxEntry &&
        type != kPaxGlobal)
      size = pax.size;
    if (hasNoData(type)) size = 0;
    if (static_cast<uint64_t>(size) >= kSizeLimit) return kResultBrokenData;
    uint64_t data = at + kBlockSize;
    uint64_t usize = static_cast<uint64_t>(size);
    if (usize > source.size - data) return kResultBrokenData;  // data cut short
    uint64_t next = data + (usize + kBlockSize - 1) / kBlockSize * kBlockSize;

    if (type == kLongName || type == kPaxEntry) {
      unsigned char *bytes;
      rc = readData(source, data, usize, bytes);
      if (rc != kResultSuccess) return rc;
      bool ok = true;
      if (type == kLongName) {
        setName(entry, bytes, usize);
        named = true;
      } else {
        ok = parsePax(bytes, static_cast<DWORD>(usize), entry, pax);
        named = named || pax.hasPath;
      }
      HeapFree(GetProcessHeap(), 0, bytes);
      if (!ok) return kResultBrokenData;
      at = next;
      continue;
    }
    if (type == kLongLink || type == kPaxGlobal) {
      at = next;
      continue;
    }
    if (!named) headerName(entry, block);
    entry.type = type;
    entry.size = usize;
    entry.mtime = pax.hasMtime ? pax.mtime : mtime;
    entry.dataOffset = data;
    entry.next = next;
    return kResultSuccess;
  }
}

}  // namespace tar
