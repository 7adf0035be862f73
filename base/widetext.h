// UTF-16 texts of the wide calls beside the 8-bit texts of the system code page. A conversion to
// 8 bits is exact or it fails: a name with a character the code page lacks is never sent as a
// look-alike ("?" or a best fit), which could name another file.
#pragma once

#include <stddef.h>
#include <wchar.h>

namespace zemu {

// text in the system code page, into out of count units; false (out empty) when it does not fit
// or is not valid in the code page.
bool toWide(const char *text, wchar_t *out, size_t count);

// text in the system code page, exactly; false (out empty) when a character has no exact form
// there or the result does not fit size bytes. toAnsiExactIn does the same for codePage.
bool toAnsiExact(const wchar_t *text, char *out, size_t size);
bool toAnsiExactIn(unsigned codePage, const wchar_t *text, char *out, size_t size);

// A mask list in the system code page, for matching 8-bit names: a character the code page lacks
// becomes the byte 0x01, which no file name holds, so that its mask matches nothing rather than a
// look-alike. False (out empty) when the result does not fit size bytes. toAnsiMasksIn does the
// same for codePage.
bool toAnsiMasks(const wchar_t *list, char *out, size_t size);
bool toAnsiMasksIn(unsigned codePage, const wchar_t *list, char *out, size_t size);

// False for the code pages for which WideCharToMultiByte refuses WC_NO_BEST_FIT_CHARS and a
// default character (UTF-8, UTF-7 and the others its documentation names; Windows fails the call
// with ERROR_INVALID_FLAGS or ERROR_INVALID_PARAMETER, Wine does not): a host whose code page is
// UTF-8 has its texts converted without them, their exactness proved by the round trip alone.
bool takesBestFitChecks(unsigned codePage);

// A name of the file at path that the 8-bit calls can take: path itself converted exactly, else
// its short name (which the file system may give it) converted exactly. False when neither exists.
bool ansiPathFor(const wchar_t *path, char *out, size_t size);

// text as UTF-8, into out of size bytes; false (out empty) when it does not fit.
bool toUtf8(const wchar_t *text, char *out, size_t size);

// The text after the last backslash of path, the whole path if there is none, none for
// an absent path.
const wchar_t *fileNamePartW(const wchar_t *path);

}  // namespace zemu
