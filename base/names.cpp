// Joining a record's path and file name, for every look-up of an entry by name.
#include "base/names.h"

#include <string.h>

#include "base/paths.h"

namespace zemu {

namespace {

size_t fieldLength(const char *field) {
  const void *nul = memchr(field, '\0', kFieldSize);
  return nul ? static_cast<const char *>(nul) - field : kFieldSize;
}

}  // namespace

size_t joinedName(const char *pathField, const char *nameField, char *out) {
  size_t n = fieldLength(pathField);
  memcpy(out, pathField, n);
  out[n] = '\0';
  ensureTrailingBackslash(out, kJoinedNameSize);  // always fits: at most kFieldSize + 1 bytes
  n = strlen(out);
  size_t m = fieldLength(nameField);
  memcpy(out + n, nameField, m);
  out[n + m] = '\0';
  return n + m;
}

}  // namespace zemu
