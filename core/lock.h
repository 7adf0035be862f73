// The module lock: one recursive critical section, taken at the export boundary. Every export
// holds it from just after its re-entry check to its return, so that the calls of several host
// threads run one at a time, member calls included (members are rarely thread-safe). Each thread
// counts its own holds, so that a thread unwound past its export by the host's own exception
// handler can leave every hold at once.
//
// The rules every caller keeps:
// - No two calls run inside one member at once. Every call into a member is made holding the
//   lock: the exports' calls, and the configuration dialog's (the probe and reference masks of
//   the plug-in page, and a member's own ConfigurationDlg and GetPluginInfo through CONFIG and
//   INFO..). A member's own dialog is the one message loop run holding the lock; meanwhile other
//   threads' calls wait for it.
// - A thread that owns a window never blocks on the lock: the thread that holds it may be sending
//   that window a message (a host forwards progress reports to its window with SendMessage) and
//   would wait for ever. proxyLock waits on such a thread (a GUI thread) by serving the messages
//   other threads send it, and only those: posted and input messages stay queued, so that the
//   user cannot act on a window in the middle of the wait and the host's WM_QUIT stays for its own
//   loop. A window procedure run meanwhile may call in again; it is served first, and the wait
//   goes on after it.
// - Waiters are served roughly in turn: a thread that finds others waiting does not take the lock
//   ahead of them, so that a host thread calling in a loop cannot starve the dialog's thread.
// - A thread waiting for the lock keeps no pointer into the state: a message served meanwhile may
//   change it (a RELOAD replaces the member table).
// - Window code (the configuration dialog) looks at the message and its notification code first
//   and takes the lock only for what reads or changes the state: a focus change or any other
//   notification it ignores takes nothing. It holds the lock across no message loop of its own (a
//   message box, the folder browser): what such a loop needs is copied out first.
#pragma once

#include <windows.h>

namespace zemu {

// Makes the lock and the thread counts; at process attach, before any export can run.
void lockCreate();
// Frees them; at process detach.
void lockDestroy();

// Takes the lock, serving sent messages while it waits on a thread with windows.
void proxyLock();
void proxyUnlock();

// Leaves every hold this thread has; for a thread whose export frame was unwound.
void proxyUnlockAll();

// This thread's count of holds, and leaving them down to keep: for a thread unwound past frames
// that took holds (the fault trap records the count as each member call starts).
ULONG_PTR proxyHolds();
void proxyUnlockTo(ULONG_PTR keep);

// Holds the lock for one export's body, or one piece of the dialog's work.
struct ProxyLockGuard {
  ProxyLockGuard() { proxyLock(); }
  ~ProxyLockGuard() { proxyUnlock(); }
  ProxyLockGuard(const ProxyLockGuard &) = delete;
  ProxyLockGuard &operator=(const ProxyLockGuard &) = delete;
};

}  // namespace zemu
