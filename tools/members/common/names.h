// Entry names as the host sees them: an archive's name bytes turned into a folder part and a
// name part in the system code page. A name is taken only when every character converts exactly
// and no part could leave the destination folder; otherwise it is left out, never cut or mended,
// except that an 8-bit listing may show a substitute for the characters the code page lacks.
#pragma once

#include <windows.h>

#include "common/member.h"

namespace member {

constexpr int kRawNameMax = 1024;  // longest archive name looked at; longer ones are left out

struct EntryName {
  char path[kTextField];  // folders, each followed by "\"; empty at the archive's top
  char name[kTextField];  // the last part; empty for a folder entry
};

// Converts rawLength bytes of raw, text in codePage (CP_UTF8, 932, ...), into out. Both "/" and
// "\" separate parts; empty and "." parts are dropped. False, and the entry is left out, when the
// bytes are not valid text, a character has no exact equivalent in the system code page, the
// path or the name part exceeds 199 bytes, or the name starts with a separator or has a part that
// is "..", holds ":" or another character a file name cannot hold, ends in "." or " ", or names a
// device (CON, NUL, COM1, ...). With isFolder, or when the name ends in a separator, the entry
// is a folder: every part belongs to the path and the name part is empty.
bool convertName(const char *raw, int rawLength, UINT codePage, bool isFolder, EntryName &out);

// The same conversion, except that each character the system code page lacks (a UTF-16 unit, or
// a surrogate pair) becomes kSubstitute instead of leaving the name out: the name an 8-bit
// listing shows for an entry whose exact name it cannot hold. Every other rule stays; *changed
// tells whether a character was replaced.
constexpr char kSubstitute = '_';
bool substituteName(const char *raw, int rawLength, UINT codePage, bool isFolder, EntryName &out,
                    bool *changed);

// The same name in UTF-16 for the wide interface: the same parts and rules, except that every
// character is kept, whatever the system code page holds, and the limits count UTF-16 units.
struct EntryNameW {
  wchar_t path[kTextField];
  wchar_t name[kTextField];
};
bool convertNameW(const char *raw, int rawLength, UINT codePage, bool isFolder, EntryNameW &out);

}  // namespace member
