// Fuzz target: mask matching. Input: the name, a NUL, and the mask list. Every mask of the list is
// also matched alone and compared with a plain memoised recursion over the same rules, and the
// list's answer with the masks' answers. The matcher learns the code page's lead bytes once, as
// a process's code page never changes, so the code page is one per run: ZEMU_FUZZ_CODE_PAGE
// (932, or by default 1252).
#include <windows.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "base/masks.h"
#include "shim/shim.h"

namespace {

constexpr int kNameLimit = 256;  // longer names are matched, not checked against the recursion

void markDouble(const char *text, int length, std::vector<bool> &marks) {
  marks.assign(length, false);
  for (int i = 0; i < length;) {
    if (IsDBCSLeadByte(static_cast<BYTE>(text[i])) && i + 1 < length) {
      marks[i] = marks[i + 1] = true;
      i += 2;
    } else {
      ++i;
    }
  }
}

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// match(p, n): the mask from p matches the name from n.
struct Reference {
  const char *name;
  int nameLength;
  std::vector<bool> nameDouble;
  const char *mask;
  int maskLength;
  std::vector<bool> maskDouble;
  std::vector<signed char> memo;

  bool match(int p, int n) {
    signed char &known = memo[static_cast<size_t>(p) * (nameLength + 1) + n];
    if (known >= 0) return known != 0;
    bool r;
    const bool atEnd = n == nameLength;
    if (p == maskLength) {
      r = atEnd;
    } else if (mask[p] == '?') {
      r = (atEnd || name[n] == '.') ? (p + 1 == maskLength && atEnd) : match(p + 1, n + 1);
    } else if (mask[p] == '*') {
      int q = p + 1;
      while (q < maskLength && (mask[q] == '*' || mask[q] == '?')) ++q;
      r = q == maskLength;
      for (int k = n; !r && k <= nameLength; ++k) r = match(q, k);
    } else {
      bool same = !atEnd && (mask[p] == name[n] || (!maskDouble[p] && !nameDouble[n] &&
                                                     fold(mask[p]) == fold(name[n])));
      r = same && match(p + 1, n + 1);
    }
    known = r ? 1 : 0;
    return r;
  }
};

// The rules for the first nameLength bytes of name, whose double-byte marks are those of all its
// fullLength bytes, as the list marks the name once.
bool referenceMatch(const char *name, int fullLength, int nameLength, const char *mask,
                    int maskLength) {
  if (maskLength >= zemu::kMaskSize) return false;
  Reference ref;
  ref.name = name;
  ref.nameLength = nameLength;
  markDouble(name, fullLength, ref.nameDouble);
  ref.mask = mask;
  ref.maskLength = maskLength;
  markDouble(mask, maskLength, ref.maskDouble);
  ref.memo.assign(static_cast<size_t>(maskLength + 1) * (nameLength + 1), -1);
  return ref.match(0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *codePage = getenv("ZEMU_FUZZ_CODE_PAGE");
  shim::setCodePage(codePage ? static_cast<unsigned>(atoi(codePage)) : 1252);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  const size_t textSize = size;
  const char *nul = static_cast<const char *>(memchr(text, '\0', textSize));
  const size_t nameLength = nul ? static_cast<size_t>(nul - text) : textSize;
  const size_t listLength = nul ? textSize - nameLength - 1 : 0;
  // Each text in a block of its own exact size, so that a read past its end is seen.
  char *name = static_cast<char *>(malloc(nameLength + 1));
  char *list = static_cast<char *>(malloc(listLength + 1));
  memcpy(name, text, nameLength);
  name[nameLength] = '\0';
  if (listLength) memcpy(list, nul + 1, listLength);
  list[listLength] = '\0';
  const int n = static_cast<int>(strlen(name));
  const int l = static_cast<int>(strlen(list));

  const bool listMatch = zemu::matchMaskList(name, list);
  const char *firstDot = strchr(name, '.');
  const bool dotless = !firstDot || firstDot == name + n - 1;
  const int bare = firstDot ? n - 1 : n;
  bool anyMask = false;
  for (const char *m = list; *m;) {
    const char *end = strchr(m, ';');
    const int length = end ? static_cast<int>(end - m) : static_cast<int>(strlen(m));
    if (length > 0) {
      // The mask alone, in a block that ends where it ends.
      char *alone = static_cast<char *>(malloc(length));
      memcpy(alone, m, length);
      const bool single = zemu::matchMask(name, alone, length);
      if (n <= kNameLimit) {
        if (single != referenceMatch(name, n, n, alone, length)) __builtin_trap();
        anyMask = anyMask || single ||
                  (dotless && length < zemu::kMaskSize && alone[length - 1] == '.' &&
                   referenceMatch(name, n, bare, alone, length - 1));
      }
      free(alone);
    }
    if (!end) break;
    m = end + 1;
  }
  if (n <= kNameLimit && l > 0 && listMatch != anyMask) __builtin_trap();
  free(name);
  free(list);
  return 0;
}
