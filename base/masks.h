// File-name masks. A mask is a pattern of bytes with the wildcards "?" and "*"; a mask list joins
// masks with ";". Both are matched against the name part of the host's file name.
#pragma once

namespace zemu {

constexpr int kMaskSize = 260;  // a single mask holds at most 259 bytes

// True when name matches the mask of maskLength bytes. Rules: A-Z equal a-z, every other byte,
// both bytes of a double-byte character included, must be equal; "?" takes one byte that is not
// "."; at a "." or the end of the name it takes nothing, and then matches only as the mask's last
// byte at the end of the name; "*" takes any run of bytes, and "*" followed by more "*" and "?"
// acts as one "*". A mask over 259 bytes never matches. Costs at most name length times mask
// length steps.
bool matchMask(const char *name, const char *mask, int maskLength);

// True when any mask of the list matches name. A mask ending in "." also matches a name without
// a "." or whose only "." is its last byte, when the mask without that "." matches the name
// without it: "*." matches "readme", "readme." and "". An empty list never matches.
bool matchMaskList(const char *name, const char *maskList);

// matchMaskList on UTF-16 texts, with the same rules on 16-bit units: "?" takes one unit.
bool matchMaskListW(const wchar_t *name, const wchar_t *maskList);

}  // namespace zemu
