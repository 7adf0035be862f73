// The module lock: one critical section that every export holds from just after its re-entry check
// to its return, so that calls of several host threads run one at a time, member calls included
// (members are rarely thread-safe). It is recursive; each thread counts its own holds, so that a
// thread unwound past its export by the host's own exception handler can leave every hold at once.
#pragma once

#include <windows.h>

namespace zemu {

// Makes the lock and the thread counts; at process attach, before any export can run.
void lockCreate();
// Frees them; at process detach.
void lockDestroy();

void proxyLock();
void proxyUnlock();

// Leaves every hold this thread has; for a thread whose export frame was unwound.
void proxyUnlockAll();

// This thread's count of holds, and leaving them down to keep: for a thread unwound past frames
// that took holds (the fault trap records the count as each member call starts).
ULONG_PTR proxyHolds();
void proxyUnlockTo(ULONG_PTR keep);

// Holds the lock for one export's body.
struct ProxyLockGuard {
  ProxyLockGuard() { proxyLock(); }
  ~ProxyLockGuard() { proxyUnlock(); }
  ProxyLockGuard(const ProxyLockGuard &) = delete;
  ProxyLockGuard &operator=(const ProxyLockGuard &) = delete;
};

}  // namespace zemu
