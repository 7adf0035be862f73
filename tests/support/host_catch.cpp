// The host's frame: on x86 a registration record on the fs:[0] chain whose handler unwinds with
// RtlUnwind and jumps back; on x64 a stub whose unwind data names the handler, which unwinds with
// RtlUnwindEx to the stub's landing label.
#include "support/host_catch.h"

namespace {

// hostCatch runs the body under hostHandler and returns the code field of a HostFrame on its own
// stack, which stays 0 unless the handler stores an exception code there. The handler finds that
// frame through the establisher address, stores the code, unwinds and sends control back into
// hostCatch. On x86 the frame itself is the registration record, so next and handler must stay its
// first two fields; on x64 the stub keeps a pointer to it.
struct HostFrame {
#ifndef _WIN64
  void *next;
  void *handler;
  void *jump[5];
#endif
  DWORD code;
};

}  // namespace

#ifndef _WIN64

extern "C" void hostUnwindTo(void *targetFrame, EXCEPTION_RECORD *record);
// Four pushes and the return address take 20 bytes, so the arguments start at 20(%esp). The
// registers are saved here because RtlUnwind may change them.
__asm__(
    ".text\n"
    ".globl _hostUnwindTo\n"
    "_hostUnwindTo:\n"
    "  pushl %ebp\n  pushl %ebx\n  pushl %esi\n  pushl %edi\n"
    "  movl 20(%esp), %eax\n  movl 24(%esp), %edx\n"
    "  pushl $0\n  pushl %edx\n  pushl $0\n  pushl %eax\n"
    "  call _RtlUnwind@16\n"
    "  popl %edi\n  popl %esi\n  popl %ebx\n  popl %ebp\n"
    "  ret\n");

extern "C" EXCEPTION_DISPOSITION __cdecl hostHandler(EXCEPTION_RECORD *record, void *establisher,
                                                    CONTEXT *, void *) {
  // During an unwind the handler is only being notified; catching here would start a second
  // unwind.
  if (record->ExceptionFlags & 0x6) return ExceptionContinueSearch;
  HostFrame *frame = static_cast<HostFrame *>(establisher);
  frame->code = record->ExceptionCode;
  hostUnwindTo(establisher, record);
  __builtin_longjmp(frame->jump, 1);
}

namespace test {

__attribute__((noinline)) DWORD hostCatch(void (*body)(void *), void *arg) {
  HostFrame f = {};
  NT_TIB *tib;
  __asm__("movl %%fs:0x18, %0" : "=r"(tib));
  f.next = tib->ExceptionList;
  f.handler = reinterpret_cast<void *>(&hostHandler);
  tib->ExceptionList = reinterpret_cast<_EXCEPTION_REGISTRATION_RECORD *>(&f);
  if (__builtin_setjmp(f.jump) == 0) body(arg);
  // The TIB address is read afresh because a local may not survive the long jump. Both ways out
  // unlink the frame before it dies.
  __asm__("movl %%fs:0x18, %0" : "=r"(tib));
  tib->ExceptionList = static_cast<_EXCEPTION_REGISTRATION_RECORD *>(f.next);
  return f.code;
}

}  // namespace test

#else

extern "C" int hostCatchCall(HostFrame *frame, void (*body)(void *), void *arg);
extern "C" void hostCatchLanding();
// The 40 bytes are 32 of home space for the callee and the slot at 32(%rsp) for the HostFrame
// pointer. With eight pushes and the return address that makes 112, which keeps the stack aligned
// to 16 at the call.
__asm__(
    ".text\n"
    ".globl hostCatchCall\n"
    ".def hostCatchCall; .scl 2; .type 32; .endef\n"
    ".seh_proc hostCatchCall\n"
    "hostCatchCall:\n"
    "  pushq %rbp\n  .seh_pushreg %rbp\n  pushq %rbx\n  .seh_pushreg %rbx\n"
    "  pushq %rsi\n  .seh_pushreg %rsi\n  pushq %rdi\n  .seh_pushreg %rdi\n"
    "  pushq %r12\n  .seh_pushreg %r12\n  pushq %r13\n  .seh_pushreg %r13\n"
    "  pushq %r14\n  .seh_pushreg %r14\n  pushq %r15\n  .seh_pushreg %r15\n"
    "  subq $40, %rsp\n  .seh_stackalloc 40\n  .seh_endprologue\n"
    "  .seh_handler hostHandler, @except\n"
    "  movq %rcx, 32(%rsp)\n  movq %r8, %rcx\n  call *%rdx\n  movl $1, %eax\n  jmp 1f\n"
    ".globl hostCatchLanding\n"
    "hostCatchLanding:\n  xorl %eax, %eax\n"
    "1:\n  addq $40, %rsp\n"
    "  popq %r15\n  popq %r14\n  popq %r13\n  popq %r12\n"
    "  popq %rdi\n  popq %rsi\n  popq %rbx\n  popq %rbp\n  ret\n"
    ".seh_endproc\n");

extern "C" EXCEPTION_DISPOSITION hostHandler(EXCEPTION_RECORD *record, void *establisher,
                                             CONTEXT *, DISPATCHER_CONTEXT *dc) {
  if (record->ExceptionFlags & 0x6) return ExceptionContinueSearch;
  // The establisher is the stub's stack pointer after its prologue, so offset 32 is the slot the
  // stub filled before calling the body.
  HostFrame *frame = *reinterpret_cast<HostFrame **>(static_cast<char *>(establisher) + 32);
  frame->code = record->ExceptionCode;
  RtlUnwindEx(establisher, reinterpret_cast<void *>(&hostCatchLanding), record, nullptr,
              dc->ContextRecord, dc->HistoryTable);
  return ExceptionContinueSearch;
}

namespace test {

DWORD hostCatch(void (*body)(void *), void *arg) {
  HostFrame f = {};
  hostCatchCall(&f, body, arg);
  return f.code;
}

}  // namespace test

#endif
