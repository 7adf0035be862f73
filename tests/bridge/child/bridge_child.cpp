// A second host for the bridge tests, playing the module itself as the test program does:
//   bridge_child hold MEMBER FILE MS   IsSupported(FILE) through the helper, prints "helper PID",
//                                      waits MS ms, prints "answer N" and ends the helper
//   bridge_child hang MEMBER FILE 0    the same, then prints "calling" and lists FILE with a member
//                                      that never returns, under a timeout longer than any test
//   bridge_child sleep - - MS          only waits MS ms: a process that is not a module
//   bridge_child look - - PID          a third process of the same user looking for the bridge of
//                                      host PID: tries the names its channel, events, sections and
//                                      pipe would have had by name (serials 1 to 64), lists the
//                                      session's named objects, and prints "opened N" (what it
//                                      could open), "listed N" (names holding ZEMU00AM; -1 when
//                                      the list cannot be read)
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>

#include "core/state.h"
#include "members/bridge.h"
#include "members/trap.h"

using namespace zemu;

namespace {

int openedByName(DWORD host) {
  int opened = 0;
  wchar_t name[96];
  for (unsigned serial = 1; serial <= 64; ++serial) {
    for (const wchar_t *part : {L"C", L"S"}) {
      swprintf(name, 96, L"Local\\ZEMU00AM-%lu-%ls%u", static_cast<unsigned long>(host), part,
               serial);
      if (HANDLE h = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name)) {
        CloseHandle(h);
        ++opened;
      }
    }
    for (const wchar_t *part : {L"H", L"M"}) {
      swprintf(name, 96, L"Local\\ZEMU00AM-%lu-%ls%u", static_cast<unsigned long>(host), part,
               serial);
      if (HANDLE h = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name)) {
        CloseHandle(h);
        ++opened;
      }
    }
    swprintf(name, 96, L"\\\\.\\pipe\\ZEMU00AM-%lu-P%u", static_cast<unsigned long>(host), serial);
    HANDLE pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      CloseHandle(pipe);
      ++opened;
    }
  }
  return opened;
}

// The names in the session's directory of named objects that hold ZEMU00AM; -1 when it cannot
// be read.
int listedNames() {
  struct Unicode {
    USHORT length, maximum;
    wchar_t *buffer;
  };
  struct Attributes {
    ULONG length;
    HANDLE root;
    Unicode *name;
    ULONG attributes;
    void *descriptor, *quality;
  };
  typedef LONG(WINAPI * OpenFn)(HANDLE *, ACCESS_MASK, Attributes *);
  typedef LONG(WINAPI * QueryFn)(HANDLE, void *, ULONG, BOOLEAN, BOOLEAN, ULONG *, ULONG *);
  HMODULE nt = GetModuleHandleW(L"ntdll.dll");
  auto open = reinterpret_cast<OpenFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(nt, "NtOpenDirectoryObject")));
  auto query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(nt, "NtQueryDirectoryObject")));
  DWORD session = 0;
  if (!open || !query || !ProcessIdToSessionId(GetCurrentProcessId(), &session)) return -1;
  wchar_t path[64];
  swprintf(path, 64, L"\\Sessions\\%lu\\BaseNamedObjects", static_cast<unsigned long>(session));
  Unicode u = {static_cast<USHORT>(wcslen(path) * 2), static_cast<USHORT>(sizeof path), path};
  Attributes a = {sizeof a, nullptr, &u, 0x40 /* case-insensitive */, nullptr, nullptr};
  HANDLE dir = nullptr;
  if (open(&dir, 1 /* query */, &a) != 0) return -1;
  int found = 0;
  ULONG context = 0, got = 0;
  alignas(8) static unsigned char buffer[4096];
  for (bool first = true;; first = false) {
    const LONG status = query(dir, buffer, sizeof buffer, TRUE, first, &context, &got);
    if (status != 0) break;
    const Unicode &entry = *reinterpret_cast<const Unicode *>(buffer);
    std::wstring n(entry.buffer, entry.length / 2);
    if (n.find(L"ZEMU00AM") != std::wstring::npos) ++found;
  }
  CloseHandle(dir);
  return found;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) return 2;
  if (strcmp(argv[1], "look") == 0) {
    const DWORD host = static_cast<DWORD>(strtoul(argv[4], nullptr, 10));
    printf("opened %d\n", openedByName(host));
    printf("listed %d\n", listedNames());
    fflush(stdout);
    return 0;
  }
  if (strcmp(argv[1], "sleep") == 0) {
    Sleep(static_cast<DWORD>(atoi(argv[4])));
    return 0;
  }
  g_state.moduleHandle = GetModuleHandleA(nullptr);
  g_state.trapEnable = 1;
  trapInit();
  g_state.insideSlot = TlsAlloc();
  g_state.callTimeout = 120000;
  wchar_t member[MAX_PATH];
  if (!MultiByteToWideChar(CP_ACP, 0, argv[2], -1, member, MAX_PATH)) return 2;
  char head[kHeadSize] = "FIXT";
  int answer = -1;
  if (bridgeIsSupported(answer, member, false, argv[3], reinterpret_cast<SpiArg>(head)) !=
      kBridgeAnswered)
    return 3;
  printf("helper %lu\n", static_cast<unsigned long>(bridgeHelperId()));
  fflush(stdout);
  if (strcmp(argv[1], "hang") == 0) {
    printf("calling\n");
    fflush(stdout);
    HLOCAL listing = nullptr;
    bridgeGetArchiveInfo(answer, member, false, argv[3], 0, 0, &listing);
    return 4;
  }
  Sleep(static_cast<DWORD>(atoi(argv[4])));
  printf("answer %d\n", answer);
  fflush(stdout);
  bridgeEnd(false);
  return 0;
}
