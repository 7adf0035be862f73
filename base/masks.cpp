// Mask matching by dynamic programming over (mask position, name position): m(p, n) tells whether
// the mask from p matches the name from n. Columns are computed from the end of the name back to
// its start, so only two columns and a running "any later column" are kept. The name's double-byte
// marks are found once per list, not once per mask.
#include "base/masks.h"

#include <windows.h>
#include <string.h>

namespace zemu {

namespace {

constexpr int kNameMarksOnStack = 1024;  // longer names take their marks from the heap

// Lead bytes of the process's code page, which does not change while it runs.
struct LeadBytes {
  bool ready;
  bool lead[256];
};
LeadBytes g_leadBytes;

const bool *leadBytes() {
  if (!g_leadBytes.ready) {
    for (int b = 0; b < 256; ++b) g_leadBytes.lead[b] = IsDBCSLeadByte(static_cast<BYTE>(b)) != 0;
    g_leadBytes.ready = true;
  }
  return g_leadBytes.lead;
}

// Marks the bytes of text that belong to a double-byte character.
void markDoubleBytes(const char *text, int length, bool *dbcs) {
  const bool *lead = leadBytes();
  int i = 0;
  while (i < length) {
    if (lead[static_cast<BYTE>(text[i])] && i + 1 < length) {
      dbcs[i] = dbcs[i + 1] = true;
      i += 2;
    } else {
      dbcs[i++] = false;
    }
  }
}

template <typename C>
C foldLetter(C c) { return (c >= 'A' && c <= 'Z') ? static_cast<C>(c - 'A' + 'a') : c; }

// Marks are none for UTF-16 text, which has no double-byte characters.
template <typename C>
bool sameUnit(C m, bool mDouble, C n, bool nDouble) {
  if (m == n) return true;
  return !mDouble && !nDouble && foldLetter(m) == foldLetter(n);
}

// Matches the first nameLength units of name, whose double-byte marks are nameDouble (none for
// UTF-16), against the mask of maskLength units.
template <typename C>
bool matchUnits(const C *name, const bool *nameDouble, int nameLength, const C *mask,
                int maskLength) {
  if (maskLength >= kMaskSize) return false;
  bool maskMarks[kMaskSize];
  const bool *maskDouble = nullptr;
  if (sizeof(C) == 1) {
    markDoubleBytes(reinterpret_cast<const char *>(mask), maskLength, maskMarks);
    maskDouble = maskMarks;
  }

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
  for (int p = 0; p <= maskLength; ++p) next[p] = later[p] = false;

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
        r = !atEnd &&
            sameUnit(mask[p], maskDouble && maskDouble[p], name[n], nameDouble && nameDouble[n]) &&
            next[p + 1];
      }
      cur[p] = r;
    }
    for (int p = 0; p <= maskLength; ++p) {
      later[p] = later[p] || cur[p];
      next[p] = cur[p];
    }
  }
  return next[0];
}

bool matchBytes(const char *name, const bool *nameDouble, int nameLength, const char *mask,
                int maskLength) {
  return matchUnits(name, nameDouble, nameLength, mask, maskLength);
}

// The double-byte marks of a name, on the stack for ordinary names.
struct NameMarks {
  bool onStack[kNameMarksOnStack];
  bool *marks;
  bool *heap;
};

bool markName(NameMarks &m, const char *name, int length) {
  m.heap = nullptr;
  m.marks = m.onStack;
  if (length > kNameMarksOnStack) {
    m.heap = static_cast<bool *>(LocalAlloc(LMEM_FIXED, length));
    if (!m.heap) return false;
    m.marks = m.heap;
  }
  markDoubleBytes(name, length, m.marks);
  return true;
}

void freeMarks(NameMarks &m) {
  if (m.heap) LocalFree(m.heap);
}

}  // namespace

bool matchMask(const char *name, const char *mask, int maskLength) {
  NameMarks marks;
  int length = static_cast<int>(strlen(name));
  if (!markName(marks, name, length)) return false;
  bool match = matchBytes(name, marks.marks, length, mask, maskLength);
  freeMarks(marks);
  return match;
}

bool matchMaskList(const char *name, const char *maskList) {
  if (!name) name = "";
  if (!maskList[0]) return false;
  const int nameLength = static_cast<int>(strlen(name));
  const char *firstDot = strchr(name, '.');
  // A name without a ".", or whose only "." is its last byte, as a mask ending in "." sees it.
  const bool dotless = !firstDot || firstDot == name + nameLength - 1;
  const int bareLength = firstDot ? nameLength - 1 : nameLength;
  NameMarks marks;
  if (!markName(marks, name, nameLength)) return false;

  bool match = false;
  for (const char *m = maskList; *m && !match;) {
    const char *end = strchr(m, ';');
    int length = end ? static_cast<int>(end - m) : static_cast<int>(strlen(m));
    if (length > 0 && length < kMaskSize) {
      match = matchBytes(name, marks.marks, nameLength, m, length) ||
              (dotless && m[length - 1] == '.' &&
               matchBytes(name, marks.marks, bareLength, m, length - 1));
    }
    if (!end) break;
    m = end + 1;
  }
  freeMarks(marks);
  return match;
}

bool matchMaskListW(const wchar_t *name, const wchar_t *maskList) {
  if (!name) name = L"";
  if (!maskList[0]) return false;
  const int nameLength = static_cast<int>(wcslen(name));
  const wchar_t *firstDot = wcschr(name, L'.');
  const bool dotless = !firstDot || firstDot == name + nameLength - 1;
  const int bareLength = firstDot ? nameLength - 1 : nameLength;
  for (const wchar_t *m = maskList; *m;) {
    const wchar_t *end = wcschr(m, L';');
    int length = end ? static_cast<int>(end - m) : static_cast<int>(wcslen(m));
    if (length > 0 && length < kMaskSize &&
        (matchUnits(name, nullptr, nameLength, m, length) ||
         (dotless && m[length - 1] == L'.' && matchUnits(name, nullptr, bareLength, m, length - 1))))
      return true;
    if (!end) break;
    m = end + 1;
  }
  return false;
}

}  // namespace zemu
