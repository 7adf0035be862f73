// The fault trap: every call into a member runs inside callTrapped, under a structured-exception
// handler of the proxy's own: a record on the thread's fs:[0] chain on x86, the unwind data of the
// calling stub on x64. With trapEnable nonzero it catches the faults of the called module, unwinds
// the member's own frames and returns to the caller, and the call counts as failed. A fault is the
// member's when it lies in the called module, in a system DLL (one in the Windows folder) or
// outside every module; one in the host's image or in any other module is the host's own, raised by
// a host window procedure that the member's message loop ran, and the trap declines it, whatever
// trapEnable says, as it declines every exception with trapEnable 0 and those raised while the
// member runs the host's progress callback (see progressThunkFor). What the trap declines goes on
// to the host's own handlers; when one of them unwinds the thread past the trap, the inside-member
// mark and the control words are put back, and the holds of the module lock taken by the proxy's
// frames the thread leaves are given up.
// The host's x87 control word and MXCSR are put back after every member call, and the stack
// guard after a caught overflow.
#pragma once

#include <windows.h>

#include "base/interface.h"
#include "core/state.h"

namespace zemu {

// A caught fault: its exception code and the address it was raised at.
struct TrapFault {
  DWORD code;
  ULONG_PTR address;
};

// The host's progress callback and its lData, for the proxy's thunk to call during one call.
struct ProgressRelay {
  ProgressFn host;
  SpiLong lData;
};

// One trapped call, as the caller sees it: what it tells the trap, and what the trap tells it.
struct TrapCall {
  ProgressRelay *relay;  // in: the host's callback the member may call through the thunk, or none
  TrapFault fault;       // out: after a caught fault, what and where
};

// The trap's per-call state, on the stack of trapRun for the length of the call.
struct TrapFrame {
#ifndef _WIN64
  void *next;     // exception registration record: previous record, then the handler; it must
  void *handler;  // come first, the handler finds the frame from it
  void *jump[5];  // __builtin_setjmp buffer
#endif
  TrapCall *call;
  const void *callee;      // the function called: the trap answers for the faults of its module
  const wchar_t *member;   // the member's file name for a call of callMember, or none
  HMODULE pin;       // a reference to the callee's module taken for a call of the host's meanwhile
  void *wasInside;   // this thread's inside-member mark before the call: the enclosing frame
  ULONG_PTR holds;   // this thread's holds of the module lock when the call started
  bool inHost;       // the member is running the host's progress callback
  bool done;         // the frame's state was put back (by an unwind of the host's)
  unsigned short fpuControl;
  unsigned mxcsr;
};

// Asks what the trap needs of the processor; at attach, before any member call.
void trapInit();

// Runs body(arg) under the trap, on behalf of callee, the function body calls, in the member
// member (none for a call of callTrapped): true when it returned, false after a caught fault, with
// call.fault set. A call of a member whose module is in a call on this thread already (its message
// loop ran a window procedure of the host's, which called the proxy) is not made: false, with
// call.fault all zero, which disables no member. The proxy never runs LoadLibrary or FreeLibrary
// in here itself: leaving the loader by a jump would keep its lock (a call of the host's that a
// member's message loop ran may load members inside that member's call).
bool trapRun(TrapCall &call, const void *callee, const wchar_t *member, void (*body)(void *),
             void *arg);

template <typename B>
void runBody(void *body) {
  (*static_cast<B *>(body))();
}

// Calls fn(args...) under the fault trap for the member member (none: a call of the proxy's own).
template <typename R, typename... P, typename... A>
bool callTrappedFor(TrapCall &call, const wchar_t *member, R &result, R(WINAPI *fn)(P...),
                    A... args) {
  auto body = [&]() { result = fn(args...); };
  return trapRun(call, reinterpret_cast<const void *>(fn), member, &runBody<decltype(body)>, &body);
}

// Calls fn(args...) under the fault trap. True with the member's result, or false after a caught
// fault, with call.fault telling what and where.
template <typename R, typename... P, typename... A>
bool callTrapped(TrapCall &call, R &result, R(WINAPI *fn)(P...), A... args) {
  return callTrappedFor(call, nullptr, result, fn, args...);
}

template <typename R, typename... P, typename... A>
bool callTrapped(R &result, R(WINAPI *fn)(P...), A... args) {
  TrapCall call = {};
  return callTrapped(call, result, fn, args...);
}

// The callback to hand a member in place of the host's: the proxy's thunk, which finds relay
// through the trapped call it runs in (call.relay = &relay), marks the thread as running host
// code while it calls host(nNum, nDenom, lData) and passes its result back unchanged. None when
// the host gave none.
ProgressFn progressThunkFor(ProgressRelay &relay, ProgressFn host, SpiLong lData);

// The innermost trapped call this thread is in, or none.
TrapFrame *currentTrapFrame();

// True while this thread is inside a call into a member, the host's progress callback and the
// host's window procedures run by the member's message loop included.
bool insideMember();

// A member's entry routine runs on the thread that loads or releases it, inside LoadLibrary or
// FreeLibrary: it is a call into the member like any other, though the trap cannot guard it (the
// loader catches what it raises). markLoaderCall marks the thread as inside a member for the
// length of one load or release, so that a call back into the proxy from the entry routine is
// refused as a re-entry; unmarkLoaderCall puts the mark back as it was. The mark is a frame of its
// own, so that whatever reads the innermost trapped call finds one with no host callback.
struct LoaderCallMark {
  TrapCall call;
  TrapFrame frame;
};
void markLoaderCall(LoaderCallMark &mark);
void unmarkLoaderCall(LoaderCallMark &mark);

// Whether an export called from caller (its return address) is refused as a re-entry, and counts
// the refusal: a member that calls back is not kept loaded, since its own reference to the proxy
// would keep both loaded for ever. Inside a member call a call is refused when it comes from the
// code of a member in a call on this thread, from the host's progress callback, from code outside
// every module, or while the thread is in a call that is no member's own (the bridge, a member's
// load or release, a system function called for a member). A call from the host's image or
// another module, made by a host window procedure that a member's message loop ran, is the host's
// own and goes ahead; the members in a call on this thread stay loaded until their calls end,
// whatever that call releases, and are not called again meanwhile (see memberDisabled, trapRun).
bool refuseReentry(const void *caller);

// This thread's count of calls refused by refuseReentry.
ULONG_PTR refusedCalls();

// The note of the member fileName when it is disabled, or none. A member whose caught fault lay
// in system code (see faultOutsideModule) is disabled for the rest of the process: selection
// passes it over and its calls give 8. So is, for the host's calls made meanwhile, a member in a
// call on this thread: no two calls run inside one member at once.
const char *memberDisabled(const wchar_t *fileName);

// After a caught fault in a call of fn, a function of the member fileName: a fault outside the
// member's own image disables the member.
void noteMemberFault(const wchar_t *fileName, const void *fn, const TrapFault &fault);

// Disables the member fileName after a fault in system code at where ("ntdll.dll+0x1a2b
// (c0000005)", see describeFault); nothing for a member disabled already.
void disableMember(const wchar_t *fileName, const char *where);

// callTrapped for a call of fn, a function of the member fileName: after a caught fault,
// noteMemberFault.
template <typename R, typename... P, typename... A>
bool callMember(TrapCall &call, const wchar_t *fileName, R &result, R(WINAPI *fn)(P...),
                A... args) {
  if (callTrappedFor(call, fileName, result, fn, args...)) return true;
  noteMemberFault(fileName, reinterpret_cast<const void *>(fn), call.fault);
  return false;
}

template <typename R, typename... P, typename... A>
bool callMember(const wchar_t *fileName, R &result, R(WINAPI *fn)(P...), A... args) {
  TrapCall call = {};
  return callMember(call, fileName, result, fn, args...);
}

// True for a caught fault that a processor or the system raised (not RaiseException of the
// member's own code) at an address outside the image of module: in the heap or another system
// DLL, which may have been left with a lock held.
bool faultOutsideModule(const TrapFault &fault, HMODULE module);

// A new member folder (RELOAD, a new folder): the members disabled in another folder are
// forgotten, since a member of the same name there is another file. A rescan of the same folder
// keeps them disabled.
void disabledForFolder(const wchar_t *folder);

// Frees the list of disabled members; at the detach of an unload.
void disabledFree();

// faultOutsideModule, except for a fault in a library loaded from the member's own folder (an
// unpacking DLL beside it), which is the member's own code: true when the member is to be
// disabled.
bool faultInSystemCode(const TrapFault &fault, HMODULE module);

// "<module>+<offset> (<code>)" for the fault, e.g. "ntdll.dll+0x1a2b3 (c0000005)", or
// "<address> (<code>)" outside every module.
void describeFault(const TrapFault &fault, char *out, int size);

}  // namespace zemu
