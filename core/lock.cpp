// The module lock and each thread's count of its holds, kept in a TLS slot.
#include "core/lock.h"

#include <windows.h>

#include "core/state.h"

namespace zemu {

namespace {

ULONG_PTR holds() {
  if (g_state.lockHoldSlot == TLS_OUT_OF_INDEXES) return 0;
  return reinterpret_cast<ULONG_PTR>(TlsGetValue(g_state.lockHoldSlot));
}

void setHolds(ULONG_PTR n) {
  if (g_state.lockHoldSlot != TLS_OUT_OF_INDEXES)
    TlsSetValue(g_state.lockHoldSlot, reinterpret_cast<void *>(n));
}

}  // namespace

void lockCreate() {
  ProxyState &s = g_state;
  InitializeCriticalSection(&s.lock);
  s.lockHoldSlot = TlsAlloc();
  s.lockMade = true;
}

void lockDestroy() {
  ProxyState &s = g_state;
  if (!s.lockMade) return;
  DeleteCriticalSection(&s.lock);
  if (s.lockHoldSlot != TLS_OUT_OF_INDEXES) TlsFree(s.lockHoldSlot);
  s.lockHoldSlot = TLS_OUT_OF_INDEXES;
  s.lockMade = false;
}

void proxyLock() {
  if (!g_state.lockMade) return;
  EnterCriticalSection(&g_state.lock);
  setHolds(holds() + 1);
}

void proxyUnlock() {
  if (!g_state.lockMade) return;
  ULONG_PTR n = holds();
  if (n == 0) return;  // already left, by proxyUnlockAll on an unwind
  setHolds(n - 1);
  LeaveCriticalSection(&g_state.lock);
}

void proxyUnlockAll() { proxyUnlockTo(0); }

ULONG_PTR proxyHolds() { return g_state.lockMade ? holds() : 0; }

void proxyUnlockTo(ULONG_PTR keep) {
  if (!g_state.lockMade) return;
  ULONG_PTR n = holds();
  if (n <= keep) return;
  for (; n > keep; --n) LeaveCriticalSection(&g_state.lock);
  setHolds(keep);
}

}  // namespace zemu
