// The fault trap's registration record, handler and recovery. The record sits on the caller's stack
// in the frame of callTrapped and is removed again on every way out of the call.
#include "members/trap.h"

#include <malloc.h>

namespace zemu {

namespace {

constexpr DWORD kUnwindFlags = 0x2 | 0x4;  // EXCEPTION_UNWINDING, EXCEPTION_EXIT_UNWIND

// Whether the processor has MXCSR, asked once at attach by trapInit.
bool g_sse;

bool haveSse() { return g_sse; }

NT_TIB *threadBlock() {
  NT_TIB *tib;
  __asm__("movl %%fs:0x18, %0" : "=r"(tib));
  return tib;
}

void saveControlWords(TrapFrame &f) {
  __asm__ __volatile__("fnstcw %0" : "=m"(f.fpuControl));
  if (haveSse()) __asm__ __volatile__("stmxcsr %0" : "=m"(f.mxcsr));
}

// Puts back the host's control words where the member changed them; loading them is slower than
// reading them, and most members change neither.
void restoreControlWords(const TrapFrame &f) {
  unsigned short fpu;
  __asm__ __volatile__("fnstcw %0" : "=m"(fpu));
  if (fpu != f.fpuControl) __asm__ __volatile__("fldcw %0" : : "m"(f.fpuControl));
  if (haveSse()) {
    unsigned csr;
    __asm__ __volatile__("stmxcsr %0" : "=m"(csr));
    if (csr != f.mxcsr) __asm__ __volatile__("ldmxcsr %0" : : "m"(f.mxcsr));
  }
}

void setInside(void *value) {
  if (g_state.insideSlot != TLS_OUT_OF_INDEXES) TlsSetValue(g_state.insideSlot, value);
}

extern "C" EXCEPTION_DISPOSITION __cdecl trapHandler(EXCEPTION_RECORD *record, void *establisher,
                                                    CONTEXT *, void *) {
  if (record->ExceptionFlags & kUnwindFlags) return ExceptionContinueSearch;
  TrapFrame *frame = static_cast<TrapFrame *>(establisher);
  frame->code = record->ExceptionCode;
  // Runs the unwind handlers of every frame the member registered inside the call, and leaves
  // this record at the head of the chain.
  RtlUnwind(establisher, nullptr, record, nullptr);
  __builtin_longjmp(frame->jump, 1);
}

}  // namespace

void trapInit() { g_sse = IsProcessorFeaturePresent(PF_XMMI_INSTRUCTIONS_AVAILABLE) != 0; }

bool insideMember() {
  return g_state.insideSlot != TLS_OUT_OF_INDEXES && TlsGetValue(g_state.insideSlot) != nullptr;
}

bool refuseReentry() {
  if (!insideMember()) return false;
  if (g_state.refusedSlot != TLS_OUT_OF_INDEXES)
    TlsSetValue(g_state.refusedSlot, reinterpret_cast<void *>(refusedCalls() + 1));
  return true;
}

ULONG_PTR refusedCalls() {
  if (g_state.refusedSlot == TLS_OUT_OF_INDEXES) return 0;
  return reinterpret_cast<ULONG_PTR>(TlsGetValue(g_state.refusedSlot));
}

void trapEnter(TrapFrame &f) {
  f.code = 0;
  f.wasInside = g_state.insideSlot != TLS_OUT_OF_INDEXES ? TlsGetValue(g_state.insideSlot) : nullptr;
  setInside(&f);
  saveControlWords(f);
  // TrapEnable 0 lets faults pass to the host; any other value, negative ones too, catches them.
  f.registered = g_state.trapEnable != 0;
  if (f.registered) {
    NT_TIB *tib = threadBlock();
    f.next = tib->ExceptionList;
    f.handler = reinterpret_cast<void *>(&trapHandler);
    tib->ExceptionList = reinterpret_cast<_EXCEPTION_REGISTRATION_RECORD *>(&f);
  }
}

void trapLeave(TrapFrame &f) {
  if (f.registered)
    threadBlock()->ExceptionList = static_cast<_EXCEPTION_REGISTRATION_RECORD *>(f.next);
  restoreControlWords(f);
  setInside(f.wasInside);
}

void trapRecover(TrapFrame &f) {
  threadBlock()->ExceptionList = static_cast<_EXCEPTION_REGISTRATION_RECORD *>(f.next);
  // The member may have left values on the x87 stack when it faulted.
  __asm__ __volatile__("fninit");
  restoreControlWords(f);
  if (f.code == STATUS_STACK_OVERFLOW) _resetstkoflw();
  setInside(f.wasInside);
}

}  // namespace zemu
