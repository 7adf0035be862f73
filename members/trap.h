// The fault trap: every call into a member runs inside callTrapped. While trapEnable is nonzero a
// structured-exception record on the thread's chain catches any fault of the member, unwinds the
// member's own frames and jumps back, and the call counts as failed. The host's x87 control word
// and MXCSR are put back after every member call, and the stack guard after a caught overflow.
#pragma once

#include <windows.h>

#include "core/state.h"

namespace zemu {

struct TrapFrame {
  void *next;              // exception registration record: previous record, then the handler;
  void *handler;           // it must come first, the handler finds the frame from it
  void *jump[5];           // __builtin_setjmp buffer
  unsigned short fpuControl;
  unsigned mxcsr;
  DWORD code;              // exception code of a caught fault
  void *wasInside;         // this thread's inside-member mark before the call
  bool registered;
};

// Asks what the trap needs of the processor; at attach, before any member call.
void trapInit();

void trapEnter(TrapFrame &frame);
void trapLeave(TrapFrame &frame);
void trapRecover(TrapFrame &frame);

// True while this thread is inside a call into a member: a call into the proxy then is a
// re-entry from that member (or from a host callback it made) and is refused.
bool insideMember();

// insideMember(), and counts the refusal: a member that calls back is not kept loaded, since its
// own reference to the proxy would keep both loaded for ever.
bool refuseReentry();

// This thread's count of calls refused by refuseReentry.
ULONG_PTR refusedCalls();

// Calls fn(args...) under the fault trap. True with the member's result, or false after a caught
// fault. LoadLibrary and FreeLibrary never run in here: leaving the loader by a jump would keep
// its lock.
template <typename R, typename... P, typename... A>
bool callTrapped(R &result, R(WINAPI *fn)(P...), A... args) {
  TrapFrame frame;
  trapEnter(frame);
  if (__builtin_setjmp(frame.jump) == 0) {
    R value = fn(args...);
    trapLeave(frame);
    result = value;
    return true;
  }
  trapRecover(frame);
  return false;
}

}  // namespace zemu
