// A second host for the bridge tests, playing the module itself as the test program does:
//   bridge_child hold MEMBER FILE MS   IsSupported(FILE) through the helper, prints "helper PID",
//                                      waits MS ms, prints "answer N" and ends the helper
//   bridge_child hang MEMBER FILE 0    the same, then prints "calling" and lists FILE with a member
//                                      that never returns, under a timeout longer than any test
//   bridge_child sleep - - MS          only waits MS ms: a process that is not a module
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/state.h"
#include "members/bridge.h"
#include "members/trap.h"

using namespace zemu;

int main(int argc, char **argv) {
  if (argc != 5) return 2;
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
