// Path helpers. Texts are 8-bit in the system code page and are walked with CharNextA, so the
// trail byte of a double-byte character is never taken for a backslash.
#pragma once

#include <stddef.h>

namespace zemu {

// Last backslash of path, or none.
const char *lastBackslash(const char *path);

// Appends "\" unless path is empty or already ends in one. False, and path unchanged, when the
// result would not fit size bytes.
bool ensureTrailingBackslash(char *path, size_t size);

// Cuts path just after its last backslash; a path without one becomes empty.
void cutToDirectory(char *path);

// The text after the last backslash, the whole path if there is none, none for an absent or
// empty path.
const char *fileNamePart(const char *path);

// Copies src into dst of size bytes. False, and dst empty, when src does not fit: a cut path could
// name another file.
bool copyText(char *dst, size_t size, const char *src);

// Appends src to the text in dst; false, and dst unchanged, when the result would not fit.
bool appendText(char *dst, size_t size, const char *src);

}  // namespace zemu
