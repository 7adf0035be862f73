// Conversions between UTF-16 and the system code page, checked both ways.
#include "base/widetext.h"

#include <windows.h>
#include <string.h>

namespace zemu {

bool toWide(const char *text, wchar_t *out, size_t count) {
  if (!out || count == 0) return false;
  out[0] = L'\0';
  if (!text) return false;
  if (!text[0]) return true;
  int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, out,
                              static_cast<int>(count));
  if (n <= 0) {
    out[0] = L'\0';
    return false;
  }
  return true;
}

bool toAnsiExact(const wchar_t *text, char *out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  if (!text) return false;
  if (!text[0]) return true;
  BOOL lossy = FALSE;
  int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, -1, out, static_cast<int>(size),
                              nullptr, &lossy);
  if (n <= 0 || lossy) {
    out[0] = '\0';
    return false;
  }
  // A code page may map two UTF-16 forms onto one byte sequence: only a text that comes back as
  // it went is exact.
  size_t length = wcslen(text) + 1;
  wchar_t back[MAX_PATH * 2];
  if (length > sizeof back / sizeof back[0] ||
      MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, out, -1, back,
                          static_cast<int>(sizeof back / sizeof back[0])) <= 0 ||
      wcscmp(back, text) != 0) {
    out[0] = '\0';
    return false;
  }
  return true;
}

bool toAnsiMasks(const wchar_t *list, char *out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  if (!list || !list[0]) return list != nullptr;
  // Mask lists are mostly ASCII, which every code page holds as it is: asked for every member of
  // every selection, they are copied without a call.
  size_t i = 0;
  for (; list[i] && list[i] < 0x80; ++i) {
    if (i + 1 >= size) {
      out[0] = '\0';
      return false;
    }
    out[i] = static_cast<char>(list[i]);
  }
  out[i] = '\0';
  if (!list[i]) return true;
  static const char kNoSuchCharacter[] = "\x01";
  int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, list, -1, out, static_cast<int>(size),
                              kNoSuchCharacter, nullptr);
  if (n <= 0) {
    out[0] = '\0';
    return false;
  }
  return true;
}

bool ansiPathFor(const wchar_t *path, char *out, size_t size) {
  if (toAnsiExact(path, out, size)) return true;
  if (!path) return false;
  wchar_t shortPath[MAX_PATH];
  DWORD n = GetShortPathNameW(path, shortPath, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  return toAnsiExact(shortPath, out, size);
}

bool toUtf8(const wchar_t *text, char *out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  if (!text) return false;
  if (!text[0]) return true;
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, out, static_cast<int>(size), nullptr, nullptr);
  if (n <= 0) {
    out[0] = '\0';
    return false;
  }
  return true;
}

const wchar_t *fileNamePartW(const wchar_t *path) {
  if (!path) return nullptr;
  const wchar_t *part = path;
  for (const wchar_t *p = path; *p; ++p)
    if (*p == L'\\') part = p + 1;
  return part;
}

}  // namespace zemu
