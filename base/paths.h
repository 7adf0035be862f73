// Path helpers. 8-bit texts are in the system code page and are walked with CharNextA, so the
// trail byte of a double-byte character is never taken for a backslash; UTF-16 texts have none.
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

// The same on UTF-16 texts. Sizes are in bytes here too, as sizeof gives them, so that a wide
// buffer is never taken for twice its room.
const wchar_t *lastBackslash(const wchar_t *path);
bool ensureTrailingBackslash(wchar_t *path, size_t bytes);
void cutToDirectory(wchar_t *path);
const wchar_t *fileNamePart(const wchar_t *path);
bool copyText(wchar_t *dst, size_t bytes, const wchar_t *src);
bool appendText(wchar_t *dst, size_t bytes, const wchar_t *src);

// True when the first length units of part (one part of a path, no separator) are a name that
// Windows takes for a device in every folder: CON, PRN, AUX, NUL, CONIN$, CONOUT$, CLOCK$, COM0 to
// COM9 and LPT0 to LPT9, and COM and LPT with the superscript digits one to three, without case,
// alone or before an extension, spaces before the dot ignored ("nul .txt" is NUL). A file
// opened by such a name is the device, wherever the folder is.
bool isDeviceName(const wchar_t *part, size_t length);

}  // namespace zemu
