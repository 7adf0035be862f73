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

namespace {

// Round trips of texts up to this many units are checked on the stack; longer ones in a block.
constexpr size_t kStackRoundTrip = 1024;

// True when text comes back from the bytes of out (a converted text of codePage) as it went: a
// code page may map two UTF-16 forms onto one byte sequence, and one without best-fit checks
// (UTF-8) turns a lone surrogate into a replacement character.
bool comesBack(unsigned codePage, const char *out, const wchar_t *text) {
  const size_t length = wcslen(text) + 1;
  wchar_t onStack[kStackRoundTrip];
  wchar_t *back = onStack;
  if (length > kStackRoundTrip) {
    back = static_cast<wchar_t *>(HeapAlloc(GetProcessHeap(), 0, length * sizeof(wchar_t)));
    if (!back) return false;
  }
  const bool same = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, out, -1, back,
                                        static_cast<int>(length)) > 0 &&
                    wcscmp(back, text) == 0;
  if (back != onStack) HeapFree(GetProcessHeap(), 0, back);
  return same;
}

}  // namespace

bool takesBestFitChecks(unsigned codePage) {
  if (codePage == CP_UTF7 || codePage == CP_UTF8 || codePage == 42) return false;
  if (codePage >= 50220 && codePage <= 50229) return false;
  if (codePage == 52936 || codePage == 54936) return false;
  if (codePage >= 57002 && codePage <= 57011) return false;
  return true;
}

bool toAnsiExactIn(unsigned codePage, const wchar_t *text, char *out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  if (!text) return false;
  if (!text[0]) return true;
  const bool checked = takesBestFitChecks(codePage);
  BOOL lossy = FALSE;
  int n = WideCharToMultiByte(codePage, checked ? WC_NO_BEST_FIT_CHARS : 0, text, -1, out,
                              static_cast<int>(size), nullptr, checked ? &lossy : nullptr);
  if (n <= 0 || lossy || !comesBack(codePage, out, text)) {
    out[0] = '\0';
    return false;
  }
  return true;
}

bool toAnsiExact(const wchar_t *text, char *out, size_t size) {
  return toAnsiExactIn(GetACP(), text, out, size);
}

bool toAnsiMasksIn(unsigned codePage, const wchar_t *list, char *out, size_t size) {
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
  // A code page without best-fit checks (UTF-8) holds every character; a lone surrogate becomes
  // the replacement character, which no mask of a real name holds either.
  static const char kNoSuchCharacter[] = "\x01";
  const bool checked = takesBestFitChecks(codePage);
  int n = WideCharToMultiByte(codePage, checked ? WC_NO_BEST_FIT_CHARS : 0, list, -1, out,
                              static_cast<int>(size), checked ? kNoSuchCharacter : nullptr,
                              nullptr);
  if (n <= 0) {
    out[0] = '\0';
    return false;
  }
  return true;
}

bool toAnsiMasks(const wchar_t *list, char *out, size_t size) {
  return toAnsiMasksIn(GetACP(), list, out, size);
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
