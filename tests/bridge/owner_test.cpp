// While a member's dialog is open in the helper, its owner in this process is served as a modal
// dialog's own loop would serve it in process: it paints, its timers and posted messages arrive,
// while keyboard and mouse messages wait for the dialog to close, and a WM_QUIT is left for the
// host's loop. Meanwhile a call of another thread fails at once and leaves the dialog open.
#include <windows.h>

#include "bridge_support.h"
#include "support/wide_text.h"
#include "core/state.h"
#include "members/bridge.h"

using namespace zemu;
using namespace test;

namespace {

// What the owner received while the member's dialog was open.
struct Seen {
  bool inDialog;
  bool closeOnTimer;
  int paints, timers, posted, keys;
};
Seen g_seen;

LRESULT CALLBACK ownerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Seen &s = g_seen;
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(window, &ps);
      EndPaint(window, &ps);
      if (s.inDialog && ++s.paints == 1) SetWindowTextW(window, L"painted");
      return 0;
    }
    case WM_TIMER:
      // The dialog may close once the owner has seen what it waits for.
      if (s.inDialog && ++s.timers && s.paints && s.closeOnTimer) SetWindowTextW(window, L"close");
      return 0;
    case WM_APP:
      if (s.inDialog) ++s.posted;
      return 0;
    case WM_KEYDOWN:
      if (s.inDialog) ++s.keys;
      return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

class BridgeOwner : public ::testing::Test {
 protected:
  TempDir dir{"probe-owner"};
  std::string member = dir / "OWNER.SPI";
  HWND owner = nullptr;
  BridgeOwner() {
    prepareModuleState();
    g_state.callTimeout = 0;
    copyFileTo(buildPath("tests/probe/owner.spi"), member);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = ownerProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"ZemuBridgeOwner";
    RegisterClassW(&wc);
    owner = CreateWindowExW(0, wc.lpszClassName, L"owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                            200, 100, nullptr, nullptr, wc.hInstance, nullptr);
    // Its first paint before the dialog.
    MSG msg;
    UpdateWindow(owner);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  ~BridgeOwner() override {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    if (owner) DestroyWindow(owner);
    bridgeEnd(false);
  }
};

TEST_F(BridgeOwner, IsServedWhileTheMembersDialogIsOpen) {
  ASSERT_NE(owner, nullptr);
  MSG msg;
  SetTimer(owner, 1, 20, nullptr);
  PostMessageW(owner, WM_APP, 0, 0);
  PostMessageW(owner, WM_KEYDOWN, 'A', 0);
  PostQuitMessage(5);

  g_seen = Seen{true, true, 0, 0, 0, 0};
  int result = -1;
  EXPECT_EQ(bridgeConfigurationDlg(result, widen(member).c_str(), owner, 1), kBridgeAnswered);
  g_seen.inDialog = false;
  EXPECT_EQ(result, 1) << "the member saw its owner paint while its dialog was open";
  EXPECT_GE(g_seen.paints, 1);
  EXPECT_GE(g_seen.timers, 1);
  EXPECT_EQ(g_seen.posted, 1);
  EXPECT_EQ(g_seen.keys, 0) << "a keyboard message reached the disabled owner";
  KillTimer(owner, 1);
  EXPECT_TRUE(PeekMessageW(&msg, owner, WM_KEYDOWN, WM_KEYDOWN, PM_REMOVE))
      << "the keyboard message waits for after the dialog";
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) && msg.wParam == 5)
      << "the host's WM_QUIT was kept for its own loop";
}

// Another thread of the host: once the owner has painted, it makes a call, then lets the dialog
// close.
struct OtherCall {
  HWND owner;
  std::string member;
  BridgeOutcome outcome;
  DWORD took;
};

DWORD WINAPI otherThread(void *arg) {
  OtherCall &c = *static_cast<OtherCall *>(arg);
  for (int i = 0; i < 500; ++i) {
    wchar_t text[16] = {};
    InternalGetWindowText(c.owner, text, 16);
    if (wcscmp(text, L"painted") == 0) break;
    Sleep(10);
  }
  const DWORD began = GetTickCount();
  int result = -1;
  char text[16];
  c.outcome = bridgePluginInfo(result, widen(c.member).c_str(), false, 0, text, sizeof text);
  c.took = GetTickCount() - began;
  SetWindowTextW(c.owner, L"close");
  return 0;
}

TEST_F(BridgeOwner, AnotherThreadsCallFailsAndLeavesTheDialogOpen) {
  ASSERT_NE(owner, nullptr);
  g_seen = Seen{true, false, 0, 0, 0, 0};
  OtherCall other = {owner, member, kBridgeAnswered, 0};
  HANDLE thread = CreateThread(nullptr, 0, otherThread, &other, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  int result = -1;
  EXPECT_EQ(bridgeConfigurationDlg(result, widen(member).c_str(), owner, 1), kBridgeAnswered);
  g_seen.inDialog = false;
  EXPECT_EQ(result, 1);
  const DWORD pid = bridgeHelperId();
  EXPECT_NE(pid, 0u) << "the dialog's helper was ended";
  WaitForSingleObject(thread, 10000);
  CloseHandle(thread);
  EXPECT_EQ(other.outcome, kBridgeLost);
  EXPECT_LT(other.took, 1000u) << "the other thread waited for the dialog";
  // Once the dialog is closed, that thread's calls are served again, by the same helper.
  int answer = -1;
  char text[16];
  EXPECT_EQ(bridgePluginInfo(answer, widen(member).c_str(), false, 0, text, sizeof text),
                             kBridgeAnswered);
  EXPECT_EQ(bridgeHelperId(), pid);
}

}  // namespace
