// A member whose settings dialog waits for its owner to paint, as a user would see it: it disables
// the owner as a modal dialog starts, marks the whole owner for painting, and waits up to 5 s for
// the owner's window text to read "painted" (the test's owner sets it when it paints) or "close"
// (which the test sets only after that), then up to 5 s more for it to read "close".
// ConfigurationDlg answers 1 when the owner painted meanwhile, 0 when not.
#include <windows.h>

#include <string.h>

extern "C" {

namespace {

bool ownerReads(HWND owner, const wchar_t *wanted, const wchar_t *orThis) {
  const DWORD began = GetTickCount();
  for (;;) {
    wchar_t text[16] = {};
    InternalGetWindowText(owner, text, 16);
    if (wcscmp(text, wanted) == 0 || wcscmp(text, orThis) == 0) return true;
    if (GetTickCount() - began > 5000) return false;
    Sleep(10);
  }
}

}  // namespace

int WINAPI ConfigurationDlg(HWND parent, int) {
  EnableWindow(parent, FALSE);
  InvalidateRect(parent, nullptr, TRUE);
  const bool painted = ownerReads(parent, L"painted", L"close");
  ownerReads(parent, L"close", L"close");
  return painted ? 1 : 0;
}

int WINAPI GetPluginInfo(int, char *buf, int buflen) {
  if (!buf || buflen <= 0) return 0;
  buf[0] = '\0';
  return 0;
}

int WINAPI IsSupported(const char *, void *) { return 0; }

}  // extern "C"
