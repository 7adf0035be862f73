// Path helpers that walk texts character by character with CharNextA.
#include "base/paths.h"

#include <windows.h>
#include <string.h>

namespace zemu {

const char *lastBackslash(const char *path) {
  const char *last = nullptr;
  for (const char *p = path; *p; p = CharNextA(p))
    if (*p == '\\') last = p;
  return last;
}

bool ensureTrailingBackslash(char *path, size_t size) {
  if (!path[0]) return true;
  const char *last = lastBackslash(path);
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
  return last ? last + 1 : path;
}

bool copyText(char *dst, size_t size, const char *src) {
  size_t n = strlen(src);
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
  if (have + n >= size) return false;
  memcpy(dst + have, src, n + 1);
  return true;
}

}  // namespace zemu
