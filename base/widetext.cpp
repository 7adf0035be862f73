// Conversions between UTF-16 and the 8-bit code pages, checked both ways: a text converted to 8
// bits is converted back and compared, and so is one decoded where the code page takes no
// MB_ERR_INVALID_CHARS. Every call takes its flags from textFlags.
#include "base/widetext.h"

#include <windows.h>
#include <string.h>

namespace zemu {

namespace {

// Round trips of texts up to this many bytes are checked on the stack; longer ones in a block.
constexpr size_t kStackRoundTrip = 2048;

unsigned actualCodePage(unsigned codePage) {
  if (codePage == CP_ACP) return GetACP();
  if (codePage == CP_OEMCP) return GetOEMCP();
  return codePage;
}

// A block of size bytes: onStack (kStackRoundTrip bytes) when it is large enough, else one from
// the process heap, which release gives back.
void *scratch(void *onStack, size_t size) {
  return size <= kStackRoundTrip ? onStack : HeapAlloc(GetProcessHeap(), 0, size);
}

void release(void *block, void *onStack) {
  if (block && block != onStack) HeapFree(GetProcessHeap(), 0, block);
}

// True when the length units of text come back from the n bytes at bytes, their conversion to
// codePage: a code page may map two UTF-16 forms onto one byte sequence, and one without best-fit
// checks (UTF-8) turns a lone surrogate into U+FFFD.
bool comesBack(unsigned codePage, const TextFlags &flags, const char *bytes, int n,
               const wchar_t *text, int length) {
  alignas(wchar_t) char onStack[kStackRoundTrip];
  wchar_t *back = static_cast<wchar_t *>(scratch(onStack, length * sizeof(wchar_t)));
  if (!back) return false;
  const bool same = MultiByteToWideChar(codePage, flags.toWide, bytes, n, back, length) == length &&
                    memcmp(back, text, length * sizeof(wchar_t)) == 0;
  release(back, onStack);
  return same;
}

// True when the n units at wide, decoded from length bytes of text, give those bytes back: where
// a code page takes no MB_ERR_INVALID_CHARS, Windows replaces bytes that are not valid text there
// without failing.
bool goesBack(unsigned codePage, const TextFlags &flags, const wchar_t *wide, int n,
              const char *text, int length) {
  char onStack[kStackRoundTrip];
  char *back = static_cast<char *>(scratch(onStack, length));
  if (!back) return false;
  const bool same = WideCharToMultiByte(codePage, flags.toBytes, wide, n, back, length, nullptr,
                                        nullptr) == length &&
                    memcmp(back, text, length) == 0;
  release(back, onStack);
  return same;
}

}  // namespace

TextFlags textFlags(unsigned codePage) {
  const unsigned cp = actualCodePage(codePage);
  const bool iso2022 = cp >= 50220 && cp <= 50229;
  const bool iscii = cp >= 57002 && cp <= 57011;
  if (cp == CP_UTF7 || cp == 42 || iso2022 || cp == 52936 || iscii) return {0, false, 0};
  if (cp == CP_UTF8 || cp == 54936) return {0, false, MB_ERR_INVALID_CHARS};
  return {WC_NO_BEST_FIT_CHARS, true, MB_ERR_INVALID_CHARS};
}

int toWideCounted(unsigned codePage, const char *text, int length, wchar_t *out, int room) {
  if (!text || length <= 0 || !out || room <= 0) return 0;
  const unsigned cp = actualCodePage(codePage);
  const TextFlags flags = textFlags(cp);
  int n = MultiByteToWideChar(cp, flags.toWide, text, length, out, room);
  if (n <= 0) return 0;
  if (!flags.toWide && !goesBack(cp, flags, out, n, text, length)) return 0;
  return n;
}

bool toWideIn(unsigned codePage, const char *text, wchar_t *out, size_t count) {
  if (!out || count == 0) return false;
  out[0] = L'\0';
  if (!text) return false;
  if (!text[0]) return true;
  int n = toWideCounted(codePage, text, lstrlenA(text), out, static_cast<int>(count) - 1);
  out[n] = L'\0';
  return n > 0;
}

bool toWide(const char *text, wchar_t *out, size_t count) {
  return toWideIn(CP_ACP, text, out, count);
}

int toWideShown(unsigned codePage, const char *text, int length, wchar_t *out, int room) {
  if (!text || length <= 0 || !out || room <= 0) return 0;
  int n = MultiByteToWideChar(actualCodePage(codePage), 0, text, length, out, room);
  return n > 0 ? n : 0;
}

int toAnsiExactCounted(unsigned codePage, const wchar_t *text, int length, char *out, int room) {
  if (!text || length <= 0 || !out || room <= 0) return 0;
  const unsigned cp = actualCodePage(codePage);
  const TextFlags flags = textFlags(cp);
  BOOL lossy = FALSE;
  int n = WideCharToMultiByte(cp, flags.toBytes, text, length, out, room, nullptr,
                              flags.defaultChar ? &lossy : nullptr);
  if (n <= 0 || lossy || !comesBack(cp, flags, out, n, text, length)) return 0;
  return n;
}

bool toAnsiExactIn(unsigned codePage, const wchar_t *text, char *out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  if (!text) return false;
  if (!text[0]) return true;
  int n = toAnsiExactCounted(codePage, text, lstrlenW(text), out, static_cast<int>(size) - 1);
  out[n] = '\0';
  return n > 0;
}

bool toAnsiExact(const wchar_t *text, char *out, size_t size) {
  return toAnsiExactIn(CP_ACP, text, out, size);
}

bool toAnsiShown(unsigned codePage, const wchar_t *text, char *out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  if (!text) return false;
  const unsigned cp = actualCodePage(codePage);
  int n = WideCharToMultiByte(cp, textFlags(cp).toBytes, text, -1, out, static_cast<int>(size),
                              nullptr, nullptr);
  if (n <= 0) {
    out[0] = '\0';
    return false;
  }
  return true;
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
  // A code page without a default character (UTF-8) holds every character; a lone surrogate
  // becomes U+FFFD, which no mask of a real name holds either.
  static const char kNoSuchCharacter[] = "\x01";
  const unsigned cp = actualCodePage(codePage);
  const TextFlags flags = textFlags(cp);
  int n = WideCharToMultiByte(cp, flags.toBytes, list, -1, out, static_cast<int>(size),
                              flags.defaultChar ? kNoSuchCharacter : nullptr, nullptr);
  if (n <= 0) {
    out[0] = '\0';
    return false;
  }
  return true;
}

bool toAnsiMasks(const wchar_t *list, char *out, size_t size) {
  return toAnsiMasksIn(CP_ACP, list, out, size);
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
  return toAnsiShown(CP_UTF8, text, out, size);
}

const wchar_t *fileNamePartW(const wchar_t *path) {
  if (!path) return nullptr;
  const wchar_t *part = path;
  for (const wchar_t *p = path; *p; ++p)
    if (*p == L'\\') part = p + 1;
  return part;
}

}  // namespace zemu
