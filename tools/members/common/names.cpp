// Name conversion. Parts are split in UTF-16, before any conversion to the system code page, so a
// double-byte character whose trail byte is 0x5C is never taken for a separator. Each part is
// checked, converted, and converted back: only a part that comes back the same is taken.
#include "common/names.h"

#include <string.h>

#include "base/paths.h"
#include "base/widetext.h"

namespace member {

namespace {

constexpr int kJoinedSize = kTextField * 2;  // path and name with their separators
constexpr int kPartBytesMax = 4;             // bytes one UTF-16 unit can need in a code page

bool isSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

constexpr wchar_t kFirstPrintable = 0x20;  // below it: control characters

bool isForbidden(wchar_t c) {
  return c < kFirstPrintable || c == L':' || c == L'<' || c == L'>' || c == L'"' || c == L'|' ||
         c == L'?' || c == L'*';
}

// True when the part's stem, the text before its first ".", names a device that CreateFile
// opens instead of a file in the folder.
bool isSafePart(const wchar_t *part, int length) {
  if (length == 2 && part[0] == L'.' && part[1] == L'.') return false;
  for (int k = 0; k < length; ++k)
    if (isForbidden(part[k])) return false;
  wchar_t last = part[length - 1];
  if (last == L'.' || last == L' ') return false;  // Windows would drop it: another file's name
  return !zemu::isDeviceName(part, static_cast<size_t>(length));
}

// Converts one part to the system code page at out; its byte count, or 0 when it does not
// convert exactly or does not fit room bytes.
int convertPart(const wchar_t *part, int length, char *out, int room) {
  return zemu::toAnsiExactCounted(CP_ACP, part, length, out, room);
}

// Converts one part as above, each character that does not convert exactly becoming kSubstitute;
// its byte count, or 0 when it does not fit room bytes. *changed is set when a character was
// replaced.
int substitutePart(const wchar_t *part, int length, char *out, int room, bool *changed) {
  int used = 0;
  for (int k = 0; k < length;) {
    int units = IS_HIGH_SURROGATE(part[k]) && k + 1 < length && IS_LOW_SURROGATE(part[k + 1]) ? 2 : 1;
    char bytes[kPartBytesMax * 2];
    int n = convertPart(part + k, units, bytes, sizeof bytes);
    if (n == 0) {
      bytes[0] = kSubstitute;
      n = 1;
      *changed = true;
    }
    if (used + n > room) return 0;
    memcpy(out + used, bytes, n);
    used += n;
    k += units;
  }
  return used;
}

// A part as it stands in UTF-16 at out; its unit count, or 0 when it does not fit room units.
int convertPart(const wchar_t *part, int length, wchar_t *out, int room) {
  if (length > room) return 0;
  memcpy(out, part, length * sizeof(wchar_t));
  return length;
}

// The wide form has every character: nothing is replaced.
int substitutePart(const wchar_t *part, int length, wchar_t *out, int room, bool *) {
  return convertPart(part, length, out, room);
}

// The conversion for both widths: Char is char for the system code page, wchar_t for UTF-16,
// where limits count UTF-16 units instead of bytes.
template <typename Char>
bool convertInto(const char *raw, int rawLength, UINT codePage, bool isFolder, Char *path,
                 Char *name, bool *changed = nullptr) {
  constexpr int kUnitsMax = sizeof(Char) == 1 ? kPartBytesMax : 1;  // per UTF-16 unit
  path[0] = 0;
  name[0] = 0;
  if (!raw || rawLength <= 0 || rawLength > kRawNameMax) return false;
  wchar_t wide[kRawNameMax];
  int length = zemu::toWideCounted(codePage, raw, rawLength, wide, kRawNameMax);
  if (length <= 0) return false;
  if (isSeparator(wide[0])) return false;
  if (isSeparator(wide[length - 1])) isFolder = true;  // "docs/" names a folder

  // Every part followed by "\"; lastPart is where the last one starts.
  Char joined[kJoinedSize];
  int used = 0;
  int lastPart = -1;
  for (int k = 0; k < length;) {
    int end = k;
    while (end < length && !isSeparator(wide[end])) ++end;
    int partLength = end - k;
    bool dot = partLength == 1 && wide[k] == L'.';
    if (partLength > 0 && !dot) {
      if (partLength > kTextMax || !isSafePart(wide + k, partLength)) return false;
      int room = kJoinedSize - used - 1;
      if (room > partLength * kUnitsMax) room = partLength * kUnitsMax;
      int n = changed ? substitutePart(wide + k, partLength, joined + used, room, changed)
                      : convertPart(wide + k, partLength, joined + used, room);
      if (n == 0) return false;
      lastPart = used;
      used += n;
      joined[used++] = '\\';
    }
    k = end + 1;
  }
  if (lastPart < 0) return false;  // nothing but separators and "." parts

  int pathLength = isFolder ? used : lastPart;
  int nameLength = isFolder ? 0 : used - 1 - lastPart;
  if (pathLength > kTextMax || nameLength > kTextMax) return false;
  memcpy(path, joined, pathLength * sizeof(Char));
  path[pathLength] = 0;
  memcpy(name, joined + lastPart, nameLength * sizeof(Char));
  name[nameLength] = 0;
  return true;
}

}  // namespace

bool convertName(const char *raw, int rawLength, UINT codePage, bool isFolder, EntryName &out) {
  return convertInto(raw, rawLength, codePage, isFolder, out.path, out.name);
}

bool substituteName(const char *raw, int rawLength, UINT codePage, bool isFolder, EntryName &out,
                    bool *changed) {
  *changed = false;
  return convertInto(raw, rawLength, codePage, isFolder, out.path, out.name, changed);
}

bool convertNameW(const char *raw, int rawLength, UINT codePage, bool isFolder, EntryNameW &out) {
  return convertInto(raw, rawLength, codePage, isFolder, out.path, out.name);
}

}  // namespace member
