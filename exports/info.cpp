// Information exports: GetPluginInfo describes the proxy as one "00AM" plug-in whose file filters
// are its members' mask lists, published as pairs without gaps; GetCurrentPlugin names the current
// member.
#include <windows.h>

#include <string.h>
#include <wchar.h>

#include "base/paths.h"
#include "base/widetext.h"
#include "core/lock.h"
#include "core/state.h"
#include "exports/exports.h"
#include "members/bind.h"
#include "members/scan.h"

namespace zemu {

namespace {

constexpr wchar_t kDescription[] = L"Susie32 Plug-in Interface (00AM) for Orvane.";
constexpr wchar_t kSectionW[] = L"00AM";

// The mask list a record publishes as its filter, or none when the record is left out: an empty
// list stands for "*" only where empty lists count as "*".
const wchar_t *publishedMasks(const PluginRecord &r) {
  if (r.unread != kRead) return nullptr;  // no member yet: its filters are unread
  if (r.maskList[0]) return r.maskList;
  return g_state.maskEmpty ? L"*" : nullptr;
}

// The text of entry infono, before it is cut to the host's buffer.
const wchar_t *infoText(int infono) {
  ProxyState &s = g_state;
  if (infono >= 2) scanOnFirstRun();  // the filters are the members' masks
  if (infono == 0) return kSectionW;
  if (infono == 1) return kDescription;
  if (infono < 0) return L"";
  if (!s.infoEnable) {
    if (infono == 2) return L"*";
    if (infono == 3) return kDescription;
    return L"";
  }
  // The k-th published record, in table order: a filter (even infono) and its name (odd).
  uint32_t k = static_cast<uint32_t>(infono - 2) / 2;
  for (uint32_t i = 0; s.memberTable && i < s.memberCount; ++i) {
    const wchar_t *masks = publishedMasks(s.memberTable[i]);
    if (!masks) continue;
    if (k-- == 0) return (infono % 2 == 0) ? masks : s.memberTable[i].fileName;
  }
  return L"";
}

}  // namespace

}  // namespace zemu

using namespace zemu;

// The 8-bit host gets the texts in the system code page; a character the code page lacks shows as
// the code page's default character, in a filter as in a name: these texts are shown and matched
// by the host, never opened.
extern "C" int WINAPI GetPluginInfo(int infono, char *buf, int buflen) {
  if (!buf || buflen < 1) return 0;
  ProxyLockGuard guard;
  char text[2 * kMaskListSize];
  toAnsiShown(CP_ACP, infoText(infono), text, sizeof text);
  int length = static_cast<int>(strlen(text));
  if (length >= buflen) length = buflen - 1;
  memcpy(buf, text, length);
  buf[length] = '\0';
  return length;
}

// The current member's file name in the system code page: exactly, or as its short name; empty
// when it has neither, since a look-alike could name another file.
extern "C" int WINAPI GetCurrentPlugin(char *buf, UINT buflen) {
  if (!buf) return -1;
  ProxyLockGuard guard;
  char current[kPathSize] = {};
  wchar_t path[kPathSize];
  if (!toAnsiExact(g_state.lastModule, current, sizeof current) &&
      memberPath(path, g_state.lastModule) && ansiPathFor(path, current, sizeof current)) {
    const char *part = fileNamePart(current);
    memmove(current, part, strlen(part) + 1);
  }
  size_t length = strlen(current);
  if (length < buflen) {
    memcpy(buf, current, length + 1);
    return static_cast<int>(length);
  }
  if (buflen > 0) {
    buf[0] = '\0';
    return 0;
  }
  return -1;
}

extern "C" int WINAPI GetPluginInfoW(int infono, wchar_t *buf, int buflen) {
  if (!buf || buflen < 1) return 0;
  ProxyLockGuard guard;
  const wchar_t *text = infoText(infono);
  int length = static_cast<int>(wcslen(text));
  if (length >= buflen) length = buflen - 1;
  memcpy(buf, text, length * sizeof(wchar_t));
  buf[length] = L'\0';
  return length;
}
