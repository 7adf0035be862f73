// Path helpers: 8-bit texts walked character by character with CharNextA, and UTF-16 texts.
#include "base/paths.h"

#include <windows.h>
#include <string.h>
#include <wchar.h>

namespace zemu {

// The scan runs forward from the start because a byte equal to a backslash can be told from a
// trail byte only by stepping over whole characters. The path must not be null.
const char *lastBackslash(const char *path) {
  const char *last = nullptr;
  for (const char *p = path; *p; p = CharNextA(p))
    if (*p == '\\') last = p;
  return last;
}

bool ensureTrailingBackslash(char *path, size_t size) {
  if (!path[0]) return true;
  const char *last = lastBackslash(path);
  // A final trail byte 0x5C is never what last points to, so such a path still gets its separator.
  if (last && last[1] == '\0') return true;
  return appendText(path, size, "\\");
}

void cutToDirectory(char *path) {
  if (!path[0]) return;
  char *last = const_cast<char *>(lastBackslash(path));
  if (last)
    last[1] = '\0';
  else
    path[0] = '\0';
}

const char *fileNamePart(const char *path) {
  if (!path || !path[0]) return nullptr;
  const char *last = lastBackslash(path);
  // A path ending in a backslash gives an empty text, not null.
  return last ? last + 1 : path;
}

bool copyText(char *dst, size_t size, const char *src) {
  size_t n = strlen(src);
  // Equality fails too, since the NUL needs a byte: size 4 holds "abc" but not "abcd".
  if (n >= size) {
    if (size) dst[0] = '\0';
    return false;
  }
  memcpy(dst, src, n + 1);
  return true;
}

bool appendText(char *dst, size_t size, const char *src) {
  size_t have = strlen(dst);
  size_t n = strlen(src);
  // Tested before any byte is written, so a failed append leaves dst as it was.
  if (have + n >= size) return false;
  memcpy(dst + have, src, n + 1);
  return true;
}

const wchar_t *lastBackslash(const wchar_t *path) {
  const wchar_t *last = nullptr;
  for (const wchar_t *p = path; *p; ++p)
    if (*p == L'\\') last = p;
  return last;
}

bool ensureTrailingBackslash(wchar_t *path, size_t bytes) {
  if (!path[0]) return true;
  const wchar_t *last = lastBackslash(path);
  if (last && last[1] == L'\0') return true;
  // The size stays in bytes here; appendText alone turns it into units.
  return appendText(path, bytes, L"\\");
}

void cutToDirectory(wchar_t *path) {
  if (!path[0]) return;
  wchar_t *last = const_cast<wchar_t *>(lastBackslash(path));
  if (last)
    last[1] = L'\0';
  else
    path[0] = L'\0';
}

const wchar_t *fileNamePart(const wchar_t *path) {
  if (!path || !path[0]) return nullptr;
  const wchar_t *last = lastBackslash(path);
  return last ? last + 1 : path;
}

bool copyText(wchar_t *dst, size_t bytes, const wchar_t *src) {
  // Division rounds down, so an odd last byte is never counted as room: 521 bytes give 260 units.
  const size_t size = bytes / sizeof(wchar_t);
  size_t n = wcslen(src);
  if (n >= size) {
    if (size) dst[0] = L'\0';
    return false;
  }
  memcpy(dst, src, (n + 1) * sizeof(wchar_t));
  return true;
}

bool appendText(wchar_t *dst, size_t bytes, const wchar_t *src) {
  const size_t size = bytes / sizeof(wchar_t);
  size_t have = wcslen(dst);
  size_t n = wcslen(src);
  if (have + n >= size) return false;
  memcpy(dst + have, src, (n + 1) * sizeof(wchar_t));
  return true;
}

namespace {

wchar_t asciiUpper(wchar_t c) {
  return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

}  // namespace

bool isDeviceName(const wchar_t *part, size_t length) {
  // The stem ends at the first dot, then loses its trailing spaces: "nul .txt" goes from 4 units
  // to 3, and "con.tar.gz" gives 3.
  size_t stem = 0;
  while (stem < length && part[stem] != L'.') ++stem;
  while (stem > 0 && part[stem - 1] == L' ') --stem;
  static const wchar_t *const kDevices[] = {L"CON",    L"PRN",     L"AUX",   L"NUL",
                                            L"CONIN$", L"CONOUT$", L"CLOCK$"};
  for (const wchar_t *device : kDevices) {
    size_t n = wcslen(device);
    // Equal lengths keep the comparison below inside part, which need not be terminated, and keep
    // "CONSOLE" from matching CON.
    if (n != stem) continue;
    size_t k = 0;
    while (k < n && asciiUpper(part[k]) == device[k]) ++k;
    if (k == n) return true;
  }
  // The ports: COM and LPT with a digit, or with the superscript one, two or three (U+00B9,
  // U+00B2, U+00B3), which Windows takes for the same ports.
  constexpr size_t kPortNameLength = 4;
  // The length is tested before part[3] is read. "COM10" has a stem of 5, so it yields NUL here
  // and is no port.
  const wchar_t digit = stem == kPortNameLength ? part[3] : L'\0';
  if ((digit >= L'0' && digit <= L'9') || digit == 0x00B9 || digit == 0x00B2 || digit == 0x00B3) {
    wchar_t a = asciiUpper(part[0]), b = asciiUpper(part[1]), c = asciiUpper(part[2]);
    if ((a == L'C' && b == L'O' && c == L'M') || (a == L'L' && b == L'P' && c == L'T')) return true;
  }
  return false;
}

}  // namespace zemu
