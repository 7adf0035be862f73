// A "00AM" member whose filter text comes from zemu_dep_helper.dll beside it: it loads only when the
// loader searches the member's own folder for its dependencies.
#include <windows.h>

#include <string.h>

extern "C" const char *depFilter();
extern "C" int depFault(const char *name);

namespace {

int copyOut(const char *text, char *buf, int buflen) {
  if (!buf || buflen < 1) return 0;
  int n = static_cast<int>(strlen(text));
  if (n >= buflen) n = buflen - 1;
  memcpy(buf, text, n);
  buf[n] = '\0';
  return n;
}

}  // namespace

extern "C" int WINAPI GetPluginInfo(int infono, char *buf, int buflen) {
  switch (infono) {
    case 0: return copyOut("00AM", buf, buflen);
    case 1: return copyOut("Member with a helper DLL", buf, buflen);
    case 2: return copyOut(depFilter(), buf, buflen);
    case 3: return copyOut("Helper archive", buf, buflen);
    default: return 0;
  }
}

// Takes every file: that it could be asked at all shows that its helper DLL was found. A file
// name that begins with "!" makes the helper DLL fault.
extern "C" int WINAPI IsSupported(const char *name, DWORD) {
  const char *part = name ? strrchr(name, '\\') : nullptr;
  depFault(part ? part + 1 : name);
  return depFilter()[0] != '\0';
}
