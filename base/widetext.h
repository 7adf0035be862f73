// UTF-16 texts of the wide calls beside the 8-bit texts of the system code page: the one set of
// conversions of the module, its members and zemuhost. A conversion to 8 bits is exact or it
// fails: a name with a character the code page lacks is never sent as a look-alike ("?" or a best
// fit), which could name another file. Exactness is proved by converting back; the flags each
// call passes come from textFlags alone.
#pragma once

#include <stddef.h>
#include <wchar.h>

namespace zemu {

// What the conversions pass for codePage (CP_ACP: the system code page). WideCharToMultiByte
// takes WC_NO_BEST_FIT_CHARS and a default character, and MultiByteToWideChar takes
// MB_ERR_INVALID_CHARS, except for the code pages their documentation names: UTF-8, UTF-7, Symbol
// (42), ISO 2022 (50220-50229), HZ (52936), GB18030 (54936) and ISCII (57002-57011) take no
// best-fit flag and no default character; of them UTF-8 and GB18030 still take
// MB_ERR_INVALID_CHARS. Windows fails a call that passes more (ERROR_INVALID_FLAGS or
// ERROR_INVALID_PARAMETER); Wine accepts it for UTF-8, so only these rules keep a host whose code
// page is UTF-8 served.
struct TextFlags {
  unsigned toBytes;  // WideCharToMultiByte's dwFlags: WC_NO_BEST_FIT_CHARS or 0
  bool defaultChar;  // lpDefaultChar and lpUsedDefaultChar may be passed
  unsigned toWide;   // MultiByteToWideChar's dwFlags: MB_ERR_INVALID_CHARS or 0
};
TextFlags textFlags(unsigned codePage);

// text in the system code page, into out of count units; false (out empty) when it does not fit
// or is not valid in the code page. toWideIn does the same for codePage.
bool toWide(const char *text, wchar_t *out, size_t count);
bool toWideIn(unsigned codePage, const char *text, wchar_t *out, size_t count);

// length bytes (length > 0, no terminator needed) of text in codePage into out of room units,
// unterminated: the units written, 0 when the bytes are not valid text there or do not fit.
int toWideCounted(unsigned codePage, const char *text, int length, wchar_t *out, int room);

// The same for text that is only shown: bytes that are not valid text become U+FFFD instead of
// failing the conversion. 0 when it does not fit.
int toWideShown(unsigned codePage, const char *text, int length, wchar_t *out, int room);

// text in the system code page, exactly; false (out empty) when a character has no exact form
// there or the result does not fit size bytes. toAnsiExactIn does the same for codePage.
bool toAnsiExact(const wchar_t *text, char *out, size_t size);
bool toAnsiExactIn(unsigned codePage, const wchar_t *text, char *out, size_t size);

// length units (length > 0, no terminator needed) of text into out of room bytes in codePage,
// exactly and unterminated: the bytes written, 0 when a character has no exact form there or the
// result does not fit.
int toAnsiExactCounted(unsigned codePage, const wchar_t *text, int length, char *out, int room);

// text in codePage for the host or a person to read, never to open: a character the code page
// lacks becomes its default character, never a best fit. False (out empty) when the result does
// not fit size bytes.
bool toAnsiShown(unsigned codePage, const wchar_t *text, char *out, size_t size);

// A mask list in the system code page, for matching 8-bit names: a character the code page lacks
// becomes the byte 0x01, which no file name holds, so that its mask matches nothing rather than a
// look-alike. False (out empty) when the result does not fit size bytes. toAnsiMasksIn does the
// same for codePage.
bool toAnsiMasks(const wchar_t *list, char *out, size_t size);
bool toAnsiMasksIn(unsigned codePage, const wchar_t *list, char *out, size_t size);

// A name of the file at path that the 8-bit calls can take: path itself converted exactly, else
// its short name (which the file system may give it) converted exactly. False when neither exists.
bool ansiPathFor(const wchar_t *path, char *out, size_t size);

// text as UTF-8, into out of size bytes; false (out empty) when it does not fit. A lone surrogate
// becomes U+FFFD.
bool toUtf8(const wchar_t *text, char *out, size_t size);

// The text after the last backslash of path, the whole path if there is none, none for
// an absent path.
const wchar_t *fileNamePartW(const wchar_t *path);

}  // namespace zemu
