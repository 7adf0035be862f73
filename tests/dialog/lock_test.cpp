// The module lock as the dialog's thread meets it, the lock of this program's own state: while
// another thread holds the lock and sends this thread's window a message, the wait for the lock
// serves it; a message served in the wait may take the lock itself; and this thread's count of
// holds stays right through both, so that the lock is free for others afterwards.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "core/lock.h"
#include "core/state.h"

namespace {

constexpr UINT kPing = WM_APP + 1;      // answered at once
constexpr UINT kTakeLock = WM_APP + 2;  // answered after taking and leaving the lock
constexpr LRESULT kAnswered = 0x10CC;
constexpr DWORD kBoundMs = 10000;       // a message not served by then is given up, and fails

// What the window's thread saw while it handled kTakeLock.
struct Seen {
  std::atomic<bool> entered;
  ULONG_PTR holds;  // its holds while it had the lock
};
Seen g_seen;

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kPing) return kAnswered;
  if (message == kTakeLock) {
    g_seen.entered = true;
    zemu::proxyLock();
    g_seen.holds = zemu::proxyHolds();
    zemu::proxyUnlock();
    return kAnswered;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

DWORD WINAPI runFunction(void *fn) {
  (*static_cast<std::function<void()> *>(fn))();
  return 0;
}

// A thread running fn; joined, with a bound, by finished.
struct Thread {
  std::function<void()> fn;
  HANDLE handle;
  explicit Thread(std::function<void()> f) : fn(std::move(f)) {
    handle = CreateThread(nullptr, 0, runFunction, &fn, 0, nullptr);
  }
  bool finished() const { return handle && WaitForSingleObject(handle, kBoundMs) == WAIT_OBJECT_0; }
  ~Thread() {
    if (handle) {
      WaitForSingleObject(handle, INFINITE);
      CloseHandle(handle);
    }
  }
};

class ModuleLock : public ::testing::Test {
 protected:
  ModuleLock() {
    zemu::lockCreate();
    held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WNDCLASSA wc = {};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "ZemuLockTest";
    RegisterClassA(&wc);
    window = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             wc.hInstance, nullptr);
    g_seen.entered = false;
    g_seen.holds = 0;
  }
  ~ModuleLock() override {
    if (window) DestroyWindow(window);
    CloseHandle(held);
    zemu::lockDestroy();
  }
  // message sent to the window from the calling thread: true when the window answered it.
  bool send(UINT message) {
    DWORD_PTR answer = 0;
    return SendMessageTimeoutA(window, message, 0, 0, SMTO_NORMAL, kBoundMs, &answer) &&
           answer == static_cast<DWORD_PTR>(kAnswered);
  }
  // Another thread takes and leaves the lock: it is free.
  static bool freeForOthers() {
    Thread other([] {
      zemu::proxyLock();
      zemu::proxyUnlock();
    });
    return other.finished();
  }
  HANDLE held = nullptr;  // set once the holding thread has the lock
  HWND window = nullptr;
};

TEST_F(ModuleLock, TheWaitServesAMessageTheHolderSends) {
  ASSERT_NE(window, nullptr);
  bool answered = false;
  Thread holder([&] {
    zemu::proxyLock();
    SetEvent(held);
    answered = send(kPing);
    zemu::proxyUnlock();
  });
  ASSERT_EQ(WaitForSingleObject(held, kBoundMs), WAIT_OBJECT_0);
  zemu::proxyLock();
  EXPECT_EQ(zemu::proxyHolds(), 1u);
  zemu::proxyLock();
  EXPECT_EQ(zemu::proxyHolds(), 2u);
  zemu::proxyUnlock();
  zemu::proxyUnlock();
  EXPECT_EQ(zemu::proxyHolds(), 0u);
  EXPECT_TRUE(holder.finished());
  EXPECT_TRUE(answered) << "the holder's message was not served while its window's thread waited";
  EXPECT_TRUE(freeForOthers());
}

// A third thread's message whose handler takes the lock arrives while this thread waits: the
// handler waits in turn, gets the lock once the holder leaves it, with one hold, and leaves it;
// then this thread's own wait ends, with one hold of its own.
TEST_F(ModuleLock, AMessageServedInTheWaitMayTakeTheLockItself) {
  ASSERT_NE(window, nullptr);
  Thread holder([&] {
    zemu::proxyLock();
    SetEvent(held);
    for (DWORD waited = 0; !g_seen.entered && waited < kBoundMs; waited += 10) Sleep(10);
    Sleep(50);  // the handler is in its own wait by now
    zemu::proxyUnlock();
  });
  bool answered = false;
  Thread sender([&] {
    WaitForSingleObject(held, kBoundMs);
    answered = send(kTakeLock);
  });
  ASSERT_EQ(WaitForSingleObject(held, kBoundMs), WAIT_OBJECT_0);
  zemu::proxyLock();
  EXPECT_EQ(zemu::proxyHolds(), 1u);
  zemu::proxyUnlock();
  EXPECT_EQ(zemu::proxyHolds(), 0u);
  EXPECT_TRUE(sender.finished());
  EXPECT_TRUE(answered) << "the message was not served in the wait";
  EXPECT_EQ(g_seen.holds, 1u);
  EXPECT_TRUE(holder.finished());
  EXPECT_TRUE(freeForOthers());
}

}  // namespace
