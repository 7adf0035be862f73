// Small helpers every member export uses: the host's info buffers and the record's time field.
// copyInfo never writes past buflen bytes, however small the host's buffer is.
#include "common/member.h"

#include <limits.h>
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

LONG clampTime(int64_t seconds) {
  if (seconds > LONG_MAX) return LONG_MAX;
  if (seconds < LONG_MIN) return LONG_MIN;
  return static_cast<LONG>(seconds);
}

}  // namespace member
