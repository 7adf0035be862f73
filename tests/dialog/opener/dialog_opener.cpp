// A host that opens the proxy's configuration dialog: loads the module given on the command line,
// calls ConfigurationDlg(parent, 1) and prints what it returned. With a ready file and a done
// file it also drives the dialog for a picture: selects a list entry, writes the ready file once
// the dialog is drawn, and closes the dialog when the done file appears.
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
  HWND list = GetDlgItem(dialog, kMemberList);
  SendMessageA(list, LB_SETCURSEL, p.selection, 0);
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(kMemberList, LBN_SELCHANGE),
               reinterpret_cast<LPARAM>(list));
  RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  HANDLE ready = CreateFileA(p.readyFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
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
