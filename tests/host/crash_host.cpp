// A host with its own top-level exception filter. Usage: crash_host PROXY FILE. It loads the proxy,
// asks IsSupported for FILE with an open handle, and exits 42 if its filter sees a fault, 0 if the
// call returned.
#include <windows.h>

#include <stdio.h>

static LONG WINAPI hostFilter(EXCEPTION_POINTERS *info) {
  printf("host filter saw %08lx\n", info->ExceptionRecord->ExceptionCode);
  fflush(stdout);
  ExitProcess(42);
  return EXCEPTION_EXECUTE_HANDLER;
}

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  SetUnhandledExceptionFilter(hostFilter);
  HMODULE proxy = LoadLibraryA(argv[1]);
  if (!proxy) return 3;
  auto isSupported =
      reinterpret_cast<int(WINAPI *)(const char *, DWORD)>(
      reinterpret_cast<void (*)()>(GetProcAddress(proxy, "IsSupported")));
  if (!isSupported) return 4;
  HANDLE f = CreateFileA(argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  int answer = isSupported(argv[2], static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(f)));
  printf("IsSupported returned %d\n", answer);
  CloseHandle(f);
  FreeLibrary(proxy);
  return 0;
}
