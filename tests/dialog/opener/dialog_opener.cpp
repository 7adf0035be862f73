// A host that loads the proxy named on its command line, calls ConfigurationDlg(parent, 1) and
// prints the result. For a picture it also selects a list entry, writes the dialog's place on the
// screen into a ready file once it is drawn, and closes the dialog when a done file appears.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

namespace {

constexpr char kTitle[] = "ZEMU configuration (00AM)";
constexpr int kMemberList = 1101;
constexpr DWORD kPollMs = 50;
constexpr DWORD kWaitMs = 60000;  // longest wait for the dialog or for the done file

struct Picture {
  const char *readyFile;
  const char *doneFile;
  int selection;
};

bool exists(const char *path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

DWORD WINAPI drive(void *param) {
  const Picture &p = *static_cast<const Picture *>(param);
  HWND dialog = nullptr;
  for (DWORD waited = 0; !dialog && waited < kWaitMs; waited += kPollMs) {
    dialog = FindWindowA(nullptr, kTitle);
    if (!dialog) Sleep(kPollMs);
  }
  if (!dialog) return 1;
  // Active, with a title bar in the active colours, as the user sees it once it opens. Under Xvfb
  // nothing gives the virtual desktop the input focus, so the title bar is also drawn active.
  SetForegroundWindow(dialog);
  SendMessageA(dialog, WM_NCACTIVATE, TRUE, 0);
  HWND list = GetDlgItem(dialog, kMemberList);
  SendMessageA(list, LB_SETCURSEL, p.selection, 0);
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(kMemberList, LBN_SELCHANGE),
               reinterpret_cast<LPARAM>(list));
  RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  // The ready file holds where the dialog is on the screen: x y width height.
  RECT r = {};
  GetWindowRect(dialog, &r);
  char where[64];
  int n = snprintf(where, sizeof where, "%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left,
                   r.bottom - r.top);
  HANDLE ready = CreateFileA(p.readyFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (ready != INVALID_HANDLE_VALUE) {
    DWORD written;
    WriteFile(ready, where, n, &written, nullptr);
    CloseHandle(ready);
  }
  for (DWORD waited = 0; !exists(p.doneFile) && waited < kWaitMs; waited += kPollMs) Sleep(kPollMs);
  SendMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 && argc != 5) {
    fprintf(stderr, "usage: dialog_opener PROXY [READY_FILE DONE_FILE SELECTION]\n");
    return 2;
  }
  HMODULE proxy = LoadLibraryA(argv[1]);
  if (!proxy) {
    fprintf(stderr, "cannot load %s: %lu\n", argv[1], GetLastError());
    return 3;
  }
  auto configure = reinterpret_cast<int(WINAPI *)(HWND, int)>(
      reinterpret_cast<void (*)()>(GetProcAddress(proxy, "ConfigurationDlg")));
  if (!configure) {
    fprintf(stderr, "%s does not export ConfigurationDlg\n", argv[1]);
    return 4;
  }
  Picture picture = {};
  HANDLE driver = nullptr;
  if (argc == 5) {
    picture = {argv[2], argv[3], atoi(argv[4])};
    driver = CreateThread(nullptr, 0, drive, &picture, 0, nullptr);
  }
  int result = configure(nullptr, 1);
  printf("ConfigurationDlg %d\n", result);
  fflush(stdout);
  if (driver) {
    WaitForSingleObject(driver, INFINITE);
    CloseHandle(driver);
  }
  FreeLibrary(proxy);
  return 0;
}
