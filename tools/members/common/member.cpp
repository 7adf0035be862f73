// Small helpers every member export uses: the host's info buffers and the record's time field.
// copyInfo never writes past buflen bytes, however small the host's buffer is.
#include "common/member.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>

namespace member {

int copyInfo(const char *text, char *buf, int buflen) {
  if (!buf || buflen < 1) return 0;
  int n = static_cast<int>(strlen(text));
  if (n > buflen - 1) n = buflen - 1;
  memcpy(buf, text, n);
  buf[n] = '\0';
  return n;
}

int copyInfoW(const char *text, wchar_t *buf, int buflen) {
  if (!buf || buflen < 1) return 0;
  // The texts are ASCII: each byte is one UTF-16 unit.
  int n = static_cast<int>(strlen(text));
  if (n > buflen - 1) n = buflen - 1;
  for (int k = 0; k < n; ++k) buf[k] = static_cast<unsigned char>(text[k]);
  buf[n] = L'\0';
  return n;
}

LONG_PTR clampTime(int64_t seconds) {
  constexpr int64_t kMax = sizeof(LONG_PTR) == 8 ? INT64_MAX : LONG_MAX;
  constexpr int64_t kMin = sizeof(LONG_PTR) == 8 ? INT64_MIN : LONG_MIN;
  if (seconds > kMax) return static_cast<LONG_PTR>(kMax);
  if (seconds < kMin) return static_cast<LONG_PTR>(kMin);
  return static_cast<LONG_PTR>(seconds);
}

}  // namespace member
