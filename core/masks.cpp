// Mask matching by dynamic programming over (mask position, name position): m(p, n) tells whether
// the mask from p matches the name from n. Columns are computed from the end of the name back to
// its start, so only two columns and a running "any later column" are kept.
#include "core/masks.h"

#include <windows.h>
#include <string.h>

namespace zemu {

namespace {

// Marks the bytes of text that belong to a double-byte character.
void markDoubleBytes(const char *text, int length, bool *dbcs) {
  int i = 0;
  while (i < length) {
    if (IsDBCSLeadByte(static_cast<BYTE>(text[i])) && i + 1 < length) {
      dbcs[i] = dbcs[i + 1] = true;
      i += 2;
    } else {
      dbcs[i++] = false;
    }
  }
}

char foldLetter(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameByte(char m, bool mDouble, char n, bool nDouble) {
  if (m == n) return true;
  return !mDouble && !nDouble && foldLetter(m) == foldLetter(n);
}

// Matches a name of any length; its double-byte marks are taken one column at a time.
bool matchBytes(const char *name, int nameLength, const char *mask, int maskLength) {
  if (maskLength >= kMaskSize) return false;
  bool maskDouble[kMaskSize];
  markDoubleBytes(mask, maskLength, maskDouble);

  // After a "*", the position past every "*" and "?" that follows it.
  int afterStar[kMaskSize];
  for (int p = maskLength - 1; p >= 0; --p) {
    if (mask[p] != '*') continue;
    int q = p + 1;
    while (q < maskLength && (mask[q] == '*' || mask[q] == '?')) ++q;
    afterStar[p] = q;
  }

  bool next[kMaskSize + 1];   // m(p, n + 1)
  bool cur[kMaskSize + 1];    // m(p, n)
  bool later[kMaskSize + 1];  // m(p, q) for some q > n
  memset(next, 0, sizeof next);
  memset(later, 0, sizeof later);

  // The name's double-byte marks are found from its start; keep them for the column being built.
  bool *nameDouble = nullptr;
  bool nameMarks[kMaskSize * 4];
  bool *heap = nullptr;
  if (nameLength <= static_cast<int>(sizeof nameMarks)) {
    nameDouble = nameMarks;
  } else {
    heap = static_cast<bool *>(LocalAlloc(LMEM_FIXED, nameLength));
    if (!heap) return false;
    nameDouble = heap;
  }
  markDoubleBytes(name, nameLength, nameDouble);

  for (int n = nameLength; n >= 0; --n) {
    const bool atEnd = n == nameLength;
    for (int p = maskLength; p >= 0; --p) {
      bool r;
      if (p == maskLength) {
        r = atEnd;
      } else if (mask[p] == '?') {
        if (atEnd || name[n] == '.')
          r = p + 1 == maskLength && atEnd;
        else
          r = next[p + 1];
      } else if (mask[p] == '*') {
        int q = afterStar[p];
        r = q == maskLength || cur[q] || later[q];
      } else {
        r = !atEnd && sameByte(mask[p], maskDouble[p], name[n], nameDouble[n]) && next[p + 1];
      }
      cur[p] = r;
    }
    for (int p = 0; p <= maskLength; ++p) {
      later[p] = later[p] || cur[p];
      next[p] = cur[p];
    }
  }
  if (heap) LocalFree(heap);
  return next[0];
}

}  // namespace

bool matchMask(const char *name, const char *mask, int maskLength) {
  return matchBytes(name, static_cast<int>(strlen(name)), mask, maskLength);
}

bool matchMaskList(const char *name, const char *maskList) {
  if (!name) name = "";
  const int nameLength = static_cast<int>(strlen(name));
  const char *firstDot = strchr(name, '.');
  // A name without a ".", or whose only "." is its last byte, as a mask ending in "." sees it.
  const bool dotless = !firstDot || firstDot == name + nameLength - 1;
  const int bareLength = firstDot ? nameLength - 1 : nameLength;

  for (const char *m = maskList; *m;) {
    const char *end = strchr(m, ';');
    int length = end ? static_cast<int>(end - m) : static_cast<int>(strlen(m));
    if (length > 0 && length < kMaskSize) {
      if (matchBytes(name, nameLength, m, length)) return true;
      if (dotless && m[length - 1] == '.' && matchBytes(name, bareLength, m, length - 1))
        return true;
    }
    if (!end) break;
    m = end + 1;
  }
  return false;
}

}  // namespace zemu
