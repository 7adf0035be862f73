// A second host process for what a test cannot do inside its own: faults that must reach the host,
// a process that ends without releasing its plug-ins, and a host that shares the settings file
// with the test's own process. Its own top-level filter prints the exception code and exits 42.
//   host_child fault PROXY FILE      IsSupported(FILE, handle) through the proxy
//   host_child direct MEMBER FILE    IsSupported(FILE, handle) of a member, called directly
//   host_child select PROXY FILE     IsSupported(FILE, handle), then FreeLibrary
//   host_child exit PROXY FILE       IsSupported(FILE, handle), then ExitProcess with the proxy loaded
//   host_child load PROXY            LoadLibrary and FreeLibrary, no call between
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "base/interface.h"

static LONG WINAPI hostFilter(EXCEPTION_POINTERS *info) {
  printf("host filter saw %08lx\n", info->ExceptionRecord->ExceptionCode);
  fflush(stdout);
  ExitProcess(42);
  return EXCEPTION_EXECUTE_HANDLER;
}

#ifdef _WIN64
// Under wine64 the top-level filter never runs for a stack overflow that nothing handles: the
// stack left is too short to dispatch the exception that far, and Wine ends the process. A member
// called directly has no proxy in between, so the host sees that overflow as it is raised, with
// as little stack as it can.
static LONG WINAPI hostFirst(EXCEPTION_POINTERS *info) {
  if (info->ExceptionRecord->ExceptionCode != STATUS_STACK_OVERFLOW)
    return EXCEPTION_CONTINUE_SEARCH;
  static const char kLine[] = "host filter saw c00000fd\n";
  DWORD written;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), kLine, sizeof kLine - 1, &written, nullptr);
  ExitProcess(42);
}
#endif

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  bool loadOnly = strcmp(argv[1], "load") == 0;
  if (!loadOnly && argc < 4) return 2;
  SetUnhandledExceptionFilter(hostFilter);
#ifdef _WIN64
  if (strcmp(argv[1], "direct") == 0) AddVectoredExceptionHandler(1, hostFirst);
#endif
  HMODULE module = LoadLibraryA(argv[2]);
  if (!module) return 3;
  if (loadOnly) {
    FreeLibrary(module);
    return 0;
  }
  auto isSupported = reinterpret_cast<zemu::IsSupportedFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "IsSupported")));
  if (!isSupported) return 4;
  HANDLE f = CreateFileA(argv[3], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  int answer = isSupported(argv[3], reinterpret_cast<zemu::SpiArg>(f));
  printf("IsSupported returned %d\n", answer);
  fflush(stdout);
  CloseHandle(f);
  if (strcmp(argv[1], "exit") == 0) ExitProcess(7);
  FreeLibrary(module);
  return 0;
}
