// The module lock, each thread's count of its holds (kept in a TLS slot), and the wait for it. A
// thread that cannot take the lock at once queues: it counts itself among the waiters and sleeps
// on an event that every release sets while anyone waits, looking at the lock again each time it
// wakes; a thread with windows also wakes for the messages sent to it, and serves them.
#include "core/lock.h"

#include <windows.h>

#include "core/state.h"

namespace zemu {

namespace {

// A waiter looks at the lock at least this often even without a signal: a signal taken by a
// waiter that then left by an unwind (of a window procedure served in its wait) is not lost for
// the others.
constexpr DWORD kLookAgainMs = 100;

HANDLE g_released;  // auto-reset: set at each release while g_waiting is nonzero
LONG g_waiting;     // threads queued for the lock

ULONG_PTR holds() {
  if (g_state.lockHoldSlot == TLS_OUT_OF_INDEXES) return 0;
  return reinterpret_cast<ULONG_PTR>(TlsGetValue(g_state.lockHoldSlot));
}

void setHolds(ULONG_PTR n) {
  if (g_state.lockHoldSlot != TLS_OUT_OF_INDEXES)
    TlsSetValue(g_state.lockHoldSlot, reinterpret_cast<void *>(n));
}

LONG waiting() { return InterlockedCompareExchange(&g_waiting, 0, 0); }

// After a release: one waiter, if any, looks again.
void wakeWaiter() {
  if (waiting() > 0 && g_released) SetEvent(g_released);
}

// Serves the messages other threads sent to this thread's windows, and nothing else.
void serveSentMessages() {
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}

// Sleeps until a release signals, a message is sent to this thread (gui), or kLookAgainMs pass.
void sleepForTurn(bool gui) {
  if (gui) {
    MsgWaitForMultipleObjectsEx(g_released ? 1 : 0, &g_released, kLookAgainMs, QS_SENDMESSAGE, 0);
  } else if (g_released) {
    WaitForSingleObject(g_released, kLookAgainMs);
  } else {
    Sleep(1);
  }
}

// Takes the lock after others: queued first, so that a thread that has just released it and calls
// in again does not take it before those already waiting; tryFirst only when nobody was.
void waitForLock(bool tryFirst) {
  const bool gui = IsGUIThread(FALSE) != FALSE;
  InterlockedIncrement(&g_waiting);
  for (bool look = tryFirst;; look = true) {
    if (gui) serveSentMessages();
    if (look && TryEnterCriticalSection(&g_state.lock)) break;
    sleepForTurn(gui);
  }
  InterlockedDecrement(&g_waiting);
}

}  // namespace

void lockCreate() {
  ProxyState &s = g_state;
  InitializeCriticalSection(&s.lock);
  s.lockHoldSlot = TlsAlloc();
  g_released = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  g_waiting = 0;
  s.lockMade = true;
}

void lockDestroy() {
  ProxyState &s = g_state;
  if (!s.lockMade) return;
  DeleteCriticalSection(&s.lock);
  if (s.lockHoldSlot != TLS_OUT_OF_INDEXES) TlsFree(s.lockHoldSlot);
  s.lockHoldSlot = TLS_OUT_OF_INDEXES;
  if (g_released) CloseHandle(g_released);
  g_released = nullptr;
  s.lockMade = false;
}

void proxyLock() {
  if (!g_state.lockMade) return;
  if (holds() > 0) {
    EnterCriticalSection(&g_state.lock);  // this thread's own: taken at once
  } else if (waiting() > 0) {
    waitForLock(false);
  } else if (!TryEnterCriticalSection(&g_state.lock)) {
    waitForLock(true);
  }
  setHolds(holds() + 1);
}

void proxyUnlock() {
  if (!g_state.lockMade) return;
  ULONG_PTR n = holds();
  if (n == 0) return;  // already left, by proxyUnlockAll on an unwind
  setHolds(n - 1);
  LeaveCriticalSection(&g_state.lock);
  if (n == 1) wakeWaiter();
}

void proxyUnlockAll() { proxyUnlockTo(0); }

ULONG_PTR proxyHolds() { return g_state.lockMade ? holds() : 0; }

void proxyUnlockTo(ULONG_PTR keep) {
  if (!g_state.lockMade) return;
  ULONG_PTR n = holds();
  if (n <= keep) return;
  for (; n > keep; --n) LeaveCriticalSection(&g_state.lock);
  setHolds(keep);
  if (keep == 0) wakeWaiter();
}

}  // namespace zemu
