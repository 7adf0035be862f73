// Entry names as hosts ask for them: a record's path field and file-name field joined into one.
#pragma once

#include <stddef.h>

#include "base/records.h"

namespace zemu {

constexpr size_t kJoinedNameSize = 2 * kFieldSize + 2;  // path, backslash, name and the NUL

// Writes to out (kJoinedNameSize bytes) the path field, a backslash unless the path is empty or
// already ends in one, then the name field, and gives the length. Each field is read up to its NUL
// or its kFieldSize bytes, whichever comes first. The path is walked with CharNextA, so the trail
// byte 0x5C of a double-byte character at its end is not taken for a backslash.
size_t joinedName(const char *pathField, const char *nameField, char *out);

}  // namespace zemu
