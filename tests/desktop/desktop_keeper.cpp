// Holds the Wine prefix's desktop for as long as it runs. The first program that needs the desktop
// starts Wine's desktop process, which inherits that program's standard output and keeps it open
// until the desktop is idle: ctest, which reads a test's output to its end, then counts the test
// as running for as long as other programs keep the desktop busy. tools/test.sh starts one keeper
// per slot before the tests, with its output going nowhere, so that no test starts the desktop.
// The file named by the argument is made once the desktop is up; the keeper runs until its
// prefix's server ends it.
#include <windows.h>

int main(int argc, char **argv) {
  if (!GetDesktopWindow()) return 1;
  // A window of the keeper's own keeps it among the desktop's users.
  HWND owner = CreateWindowExA(0, "STATIC", "desktop keeper", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               nullptr, nullptr);
  if (!owner) return 1;
  if (argc > 1) {
    HANDLE ready = CreateFileA(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready == INVALID_HANDLE_VALUE) return 1;
    CloseHandle(ready);
  }
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  return 0;
}
