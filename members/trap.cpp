// The fault trap's handler, recovery and unwind behaviour for both widths. On x86 the handler's
// registration record sits in trapRun's frame, on the thread's fs:[0] chain for the length of the
// call; a caught fault unwinds the member's frames with RtlUnwind and jumps back with
// __builtin_longjmp. On x64 the handler is attached to the unwind data of a small calling stub
// (zemuTrapCall), and a caught fault unwinds with RtlUnwindEx to the stub's landing label. Whose a
// fault is, the member's or the host's, is told by the module its address lies in.
#include "members/trap.h"

#include <malloc.h>
#include <stdio.h>
#include <string.h>

#include "base/memory.h"
#include "base/paths.h"
#include "base/widetext.h"
#include "core/lock.h"
#include "members/bind.h"

namespace zemu {

namespace {

constexpr DWORD kUnwinding = 0x2;        // EXCEPTION_UNWINDING
constexpr DWORD kExitUnwind = 0x4;       // EXCEPTION_EXIT_UNWIND
constexpr DWORD kTargetUnwind = 0x20;    // EXCEPTION_TARGET_UNWIND: this frame is the target
constexpr DWORD kHeapCorruption = 0xC0000374;  // STATUS_HEAP_CORRUPTION, raised by the heap itself

// Whether the processor has MXCSR, asked once at attach by trapInit.
bool g_sse;

// The Windows folder and the system folder, each with a trailing backslash, found at attach by
// trapInit: a module loaded from under either is the system's.
wchar_t g_windowsFolder[kPathSize];
wchar_t g_systemFolder[kPathSize];

void folderWithBackslash(wchar_t (&out)[kPathSize], UINT length) {
  if (length == 0 || length >= kPathSize - 1) {
    out[0] = L'\0';  // unknown: no module counts as under it
    return;
  }
  if (out[length - 1] != L'\\') {
    out[length] = L'\\';
    out[length + 1] = L'\0';
  }
}

// The module whose image holds address, or none (the heap, a stack, no memory at all). Asked of
// the memory manager, without the loader's lock, so that the handler may ask it at any time.
HMODULE imageOf(const void *address) {
  MEMORY_BASIC_INFORMATION m;
  if (!address || !VirtualQuery(address, &m, sizeof m) || m.Type != MEM_IMAGE) return nullptr;
  return static_cast<HMODULE>(m.AllocationBase);
}

bool underFolder(const wchar_t *path, const wchar_t *folder) {
  const int n = lstrlenW(folder);
  if (n == 0 || lstrlenW(path) < n) return false;
  wchar_t head[kPathSize];
  lstrcpynW(head, path, n + 1);
  return lstrcmpiW(head, folder) == 0;
}

// A module of the system: loaded from the Windows folder (the system folder, its 32-bit twin,
// the side-by-side store) or the system folder.
bool systemModule(HMODULE module) {
  wchar_t path[kPathSize];
  const DWORD n = GetModuleFileNameW(module, path, kPathSize);
  if (n == 0 || n >= static_cast<DWORD>(kPathSize)) return false;
  return underFolder(path, g_windowsFolder) || underFolder(path, g_systemFolder);
}

// True when both modules were loaded from one folder: a member's own libraries beside it (an
// unpacking DLL), which its faults may lie in, are the member's.
bool sameFolder(HMODULE a, HMODULE b) {
  wchar_t pathA[kPathSize], pathB[kPathSize];
  DWORD n = GetModuleFileNameW(a, pathA, kPathSize);
  DWORD m = GetModuleFileNameW(b, pathB, kPathSize);
  if (n == 0 || n >= static_cast<DWORD>(kPathSize) || m == 0 || m >= static_cast<DWORD>(kPathSize))
    return false;
  cutToDirectory(pathA);
  cutToDirectory(pathB);
  return pathA[0] && lstrcmpiW(pathA, pathB) == 0;
}

// Whether the exception raised at address is the host's own: its address lies in the host's
// image, or in a module that is neither the called one, one beside it, nor the system's. Outside every module it
// is the member's (a jump through a wild pointer). A call of a system function made for a member
// (LocalFlags of its listing, DestroyWindow of its windows) names no member's module: there every
// fault but one in the host's image is the member's. Never inlined: its buffers would then take
// their room in the handler's own frame, which runs on what a stack overflow left.
__attribute__((noinline)) bool hostsException(const TrapFrame &f, ULONG_PTR address) {
  HMODULE at = imageOf(reinterpret_cast<const void *>(address));
  if (!at) return false;
  if (at == GetModuleHandleW(nullptr)) return true;
  HMODULE callee = imageOf(f.callee);
  if (at == callee || systemModule(at)) return false;
  return callee && !systemModule(callee) && !sameFolder(at, callee);
}

void saveControlWords(TrapFrame &f) {
  __asm__ __volatile__("fnstcw %0" : "=m"(f.fpuControl));
  if (g_sse) __asm__ __volatile__("stmxcsr %0" : "=m"(f.mxcsr));
}

// Puts back the host's control words where the member changed them; loading them is slower than
// reading them, and most members change neither.
void restoreControlWords(const TrapFrame &f) {
  unsigned short fpu;
  __asm__ __volatile__("fnstcw %0" : "=m"(fpu));
  if (fpu != f.fpuControl) __asm__ __volatile__("fldcw %0" : : "m"(f.fpuControl));
  if (g_sse) {
    unsigned csr;
    __asm__ __volatile__("stmxcsr %0" : "=m"(csr));
    if (csr != f.mxcsr) __asm__ __volatile__("ldmxcsr %0" : : "m"(f.mxcsr));
  }
}

void *insideMark() {
  return g_state.insideSlot != TLS_OUT_OF_INDEXES ? TlsGetValue(g_state.insideSlot) : nullptr;
}

void setInside(void *value) {
  if (g_state.insideSlot != TLS_OUT_OF_INDEXES) TlsSetValue(g_state.insideSlot, value);
}

// After a fault, caught or unwound by the host: the member may have left values on the x87 stack.
void putBack(TrapFrame &f) {
  f.done = true;
  __asm__ __volatile__("fninit");
  restoreControlWords(f);
  setInside(f.wasInside);
}

// The host's handler is unwinding the thread past this call (TrapEnable 0, an exception raised in
// the host's progress callback or in the host's code that the member's message loop ran): the
// member call ends here without returning. The handler lies outside the next enclosing trapped
// call (inside its member), or outside the proxy altogether when there is none: the proxy frames
// in between are left, and with them the holds of the module lock they took. A pin of the
// member's module is kept: the member may have left windows whose procedures are in it.
void unwoundByHost(TrapFrame &f) {
  if (f.done) return;
  putBack(f);
  proxyUnlockTo(f.wasInside ? static_cast<const TrapFrame *>(f.wasInside)->holds : 0);
}

// TrapEnable 0 lets faults pass to the host; any other value, negative ones too, catches them.
// Exceptions raised in the host's own callback, or in the host's code run by the member's message
// loop, are the host's whatever TrapEnable says. A stack overflow is caught unasked: what is left
// of the stack is too little for the questions.
bool catches(const TrapFrame &f, const EXCEPTION_RECORD *record) {
  if (g_state.trapEnable == 0 || f.inHost) return false;
  return record->ExceptionCode == STATUS_STACK_OVERFLOW ||
         !hostsException(f, reinterpret_cast<ULONG_PTR>(record->ExceptionAddress));
}

// An exception the trap lets pass goes on to the host's handlers with the host's control words:
// a handler that unwinds to its own frame resumes with the words of the moment it began (on x64
// the system's unwind loads them from there).
EXCEPTION_DISPOSITION decline(const TrapFrame &f) {
  restoreControlWords(f);
  return ExceptionContinueSearch;
}

void noteFault(TrapFrame &f, const EXCEPTION_RECORD *record) {
  f.call->fault.code = record->ExceptionCode;
  f.call->fault.address = reinterpret_cast<ULONG_PTR>(record->ExceptionAddress);
}

// Makes f this thread's innermost frame, in front of the one it was in.
void openFrame(TrapFrame &f, TrapCall &call, const void *callee, const wchar_t *member) {
  call.fault = TrapFault{};
  f.call = &call;
  f.callee = callee;
  f.member = member;
  f.pin = nullptr;
  f.inHost = false;
  f.done = false;
  f.wasInside = insideMark();
  f.holds = proxyHolds();
  setInside(&f);
}

void enter(TrapFrame &f, TrapCall &call, const void *callee, const wchar_t *member) {
  openFrame(f, call, callee, member);
  saveControlWords(f);
}

// The pin a call of the host's took while this call ran is given up once it has ended, outside
// the trap: the member's module goes when nothing else holds it.
void unpin(TrapFrame &f) {
  if (f.pin) FreeLibrary(f.pin);
  f.pin = nullptr;
}

void leave(TrapFrame &f) {
  restoreControlWords(f);
  setInside(f.wasInside);
  unpin(f);
}

void recover(TrapFrame &f) {
  putBack(f);
  if (f.call->fault.code == STATUS_STACK_OVERFLOW) _resetstkoflw();
  unpin(f);
}

const TrapFrame *enclosing(const TrapFrame *f) { return static_cast<const TrapFrame *>(f->wasInside); }

// Whether a call of callee for a member would run inside a member whose module is in a call on
// this thread already. Never inlined: the member runs on the stack below trapRun's frame, which
// stays as small as it can.
__attribute__((noinline)) bool calledAlready(const void *callee, const wchar_t *member) {
  const TrapFrame *f = static_cast<const TrapFrame *>(insideMark());
  if (!f || !member) return false;
  HMODULE module = imageOf(callee);
  for (; f; f = enclosing(f))
    if (f->member && ((module && imageOf(f->callee) == module) || lstrcmpiW(f->member, member) == 0))
      return true;
  return false;
}

// Whether the export called from caller is the host's own call: made by the host's code run by
// the member's message loop, with every call this thread is in a member's, none running the host's
// progress callback, and the caller in none of their modules.
bool hostsOwnCall(const TrapFrame *inner, const void *caller) {
  HMODULE from = imageOf(caller);
  if (!from || inner->inHost) return false;
  for (const TrapFrame *f = inner; f; f = enclosing(f))
    if (!f->member || imageOf(f->callee) == from) return false;
  return true;
}

// The host's call may release the modules of the members it interrupts (a selection gives up the
// held member): each is pinned with a reference of its own until its call ends.
void pinCallees(TrapFrame *inner) {
  for (TrapFrame *f = inner; f; f = static_cast<TrapFrame *>(f->wasInside))
    if (!f->pin && !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                       static_cast<LPCWSTR>(f->callee), &f->pin))
      f->pin = nullptr;
}

}  // namespace

#ifndef _WIN64

}  // namespace zemu

// RtlUnwind(targetFrame, 0, record, 0) with ebp, ebx, esi and edi kept: Windows does not promise
// to keep them, and the handler goes on with values the compiler keeps there.
extern "C" void zemuUnwindTo(void *targetFrame, EXCEPTION_RECORD *record);
__asm__(
    ".text\n"
    ".globl _zemuUnwindTo\n"
    ".def _zemuUnwindTo; .scl 2; .type 32; .endef\n"
    "_zemuUnwindTo:\n"
    "  pushl %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  movl 20(%esp), %eax\n"
    "  movl 24(%esp), %edx\n"
    "  pushl $0\n"
    "  pushl %edx\n"
    "  pushl $0\n"
    "  pushl %eax\n"
    "  call _RtlUnwind@16\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n");

namespace zemu {

namespace {

NT_TIB *threadBlock() {
  NT_TIB *tib;
  __asm__("movl %%fs:0x18, %0" : "=r"(tib));
  return tib;
}

extern "C" EXCEPTION_DISPOSITION __cdecl trapHandler(EXCEPTION_RECORD *record, void *establisher,
                                                    CONTEXT *, void *) {
  TrapFrame *frame = static_cast<TrapFrame *>(establisher);
  if (record->ExceptionFlags & (kUnwinding | kExitUnwind)) {
    // Our own RtlUnwind stops at this record without calling it: this is someone else's.
    unwoundByHost(*frame);
    return ExceptionContinueSearch;
  }
  if (!catches(*frame, record)) return decline(*frame);
  noteFault(*frame, record);
  // Runs the unwind handlers of every frame the member registered inside the call, and leaves
  // this record at the head of the chain.
  zemuUnwindTo(establisher, record);
  __builtin_longjmp(frame->jump, 1);
}

}  // namespace

bool trapRun(TrapCall &call, const void *callee, const wchar_t *member, void (*body)(void *),
             void *arg) {
  if (calledAlready(callee, member)) {
    call.fault = TrapFault{};
    return false;
  }
  TrapFrame f;
  enter(f, call, callee, member);
  NT_TIB *tib = threadBlock();
  f.next = tib->ExceptionList;
  f.handler = reinterpret_cast<void *>(&trapHandler);
  tib->ExceptionList = reinterpret_cast<_EXCEPTION_REGISTRATION_RECORD *>(&f);
  if (__builtin_setjmp(f.jump) == 0) {
    body(arg);
    threadBlock()->ExceptionList = static_cast<_EXCEPTION_REGISTRATION_RECORD *>(f.next);
    leave(f);
    return true;
  }
  threadBlock()->ExceptionList = static_cast<_EXCEPTION_REGISTRATION_RECORD *>(f.next);
  recover(f);
  return false;
}

#else  // _WIN64

}  // namespace zemu

// zemuTrapCall(frame, body, arg) calls body(arg) and returns 1; after a caught fault the handler
// unwinds to zemuTrapLanding, which returns 0. The frame's address sits at 32(%rsp) of the stub,
// where the handler finds it from the establisher frame. Every callee-saved register (rbx, rbp,
// rsi, rdi, r12-r15, xmm6-xmm15) is saved in the prologue and restored on both ways out, so that
// the landing needs no more of the context than the stub's own stack pointer.
extern "C" int zemuTrapCall(zemu::TrapFrame *frame, void (*body)(void *), void *arg);
extern "C" void zemuTrapLanding();
extern "C" EXCEPTION_DISPOSITION zemuTrapHandler(EXCEPTION_RECORD *, void *, CONTEXT *,
                                                 DISPATCHER_CONTEXT *);
__asm__(
    ".text\n"
    ".globl zemuTrapCall\n"
    ".def zemuTrapCall; .scl 2; .type 32; .endef\n"
    ".seh_proc zemuTrapCall\n"
    "zemuTrapCall:\n"
    "  pushq %rbp\n"
    "  .seh_pushreg %rbp\n"
    "  pushq %rbx\n"
    "  .seh_pushreg %rbx\n"
    "  pushq %rsi\n"
    "  .seh_pushreg %rsi\n"
    "  pushq %rdi\n"
    "  .seh_pushreg %rdi\n"
    "  pushq %r12\n"
    "  .seh_pushreg %r12\n"
    "  pushq %r13\n"
    "  .seh_pushreg %r13\n"
    "  pushq %r14\n"
    "  .seh_pushreg %r14\n"
    "  pushq %r15\n"
    "  .seh_pushreg %r15\n"
    "  subq $216, %rsp\n"
    "  .seh_stackalloc 216\n"
    "  movaps %xmm6, 48(%rsp)\n"
    "  .seh_savexmm %xmm6, 48\n"
    "  movaps %xmm7, 64(%rsp)\n"
    "  .seh_savexmm %xmm7, 64\n"
    "  movaps %xmm8, 80(%rsp)\n"
    "  .seh_savexmm %xmm8, 80\n"
    "  movaps %xmm9, 96(%rsp)\n"
    "  .seh_savexmm %xmm9, 96\n"
    "  movaps %xmm10, 112(%rsp)\n"
    "  .seh_savexmm %xmm10, 112\n"
    "  movaps %xmm11, 128(%rsp)\n"
    "  .seh_savexmm %xmm11, 128\n"
    "  movaps %xmm12, 144(%rsp)\n"
    "  .seh_savexmm %xmm12, 144\n"
    "  movaps %xmm13, 160(%rsp)\n"
    "  .seh_savexmm %xmm13, 160\n"
    "  movaps %xmm14, 176(%rsp)\n"
    "  .seh_savexmm %xmm14, 176\n"
    "  movaps %xmm15, 192(%rsp)\n"
    "  .seh_savexmm %xmm15, 192\n"
    "  .seh_endprologue\n"
    "  .seh_handler zemuTrapHandler, @except, @unwind\n"
    "  movq %rcx, 32(%rsp)\n"
    "  movq %r8, %rcx\n"
    "  call *%rdx\n"
    "  movl $1, %eax\n"
    "  jmp 1f\n"
    ".globl zemuTrapLanding\n"
    "zemuTrapLanding:\n"
    "  xorl %eax, %eax\n"
    "1:\n"
    "  movaps 48(%rsp), %xmm6\n"
    "  movaps 64(%rsp), %xmm7\n"
    "  movaps 80(%rsp), %xmm8\n"
    "  movaps 96(%rsp), %xmm9\n"
    "  movaps 112(%rsp), %xmm10\n"
    "  movaps 128(%rsp), %xmm11\n"
    "  movaps 144(%rsp), %xmm12\n"
    "  movaps 160(%rsp), %xmm13\n"
    "  movaps 176(%rsp), %xmm14\n"
    "  movaps 192(%rsp), %xmm15\n"
    "  addq $216, %rsp\n"
    "  popq %r15\n"
    "  popq %r14\n"
    "  popq %r13\n"
    "  popq %r12\n"
    "  popq %rdi\n"
    "  popq %rsi\n"
    "  popq %rbx\n"
    "  popq %rbp\n"
    "  ret\n"
    ".seh_endproc\n");

constexpr int kFrameSlot = 32;  // where zemuTrapCall keeps the frame's address

extern "C" EXCEPTION_DISPOSITION zemuTrapHandler(EXCEPTION_RECORD *record, void *establisher,
                                                 CONTEXT *context, DISPATCHER_CONTEXT *dc) {
  zemu::TrapFrame *frame =
      *reinterpret_cast<zemu::TrapFrame **>(static_cast<char *>(establisher) + kFrameSlot);
  if (record->ExceptionFlags & (zemu::kUnwinding | zemu::kExitUnwind)) {
    // Our own unwind reaches this frame as its target; any other is someone else's.
    if (!(record->ExceptionFlags & zemu::kTargetUnwind)) zemu::unwoundByHost(*frame);
    return ExceptionContinueSearch;
  }
  if (!zemu::catches(*frame, record)) return zemu::decline(*frame);
  zemu::noteFault(*frame, record);
  if (record->ExceptionCode == STATUS_STACK_OVERFLOW) {
    // What is left of the stack is too little for an unwind (RtlUnwindEx would overflow again):
    // the call resumes at the landing label at once, with the stub's stack pointer, and the
    // member's frames are dropped without their unwind handlers.
    context->Rip = reinterpret_cast<DWORD64>(&zemuTrapLanding);
    context->Rsp = reinterpret_cast<DWORD64>(establisher);
    return ExceptionContinueExecution;
  }
  // Runs the unwind handlers of every frame inside the call and resumes at the landing label
  // with the stub's own registers.
  RtlUnwindEx(establisher, reinterpret_cast<void *>(&zemuTrapLanding), record, nullptr,
              dc->ContextRecord, dc->HistoryTable);
  return ExceptionContinueSearch;
}

namespace zemu {

bool trapRun(TrapCall &call, const void *callee, const wchar_t *member, void (*body)(void *),
             void *arg) {
  if (calledAlready(callee, member)) {
    call.fault = TrapFault{};
    return false;
  }
  TrapFrame f;
  enter(f, call, callee, member);
  if (zemuTrapCall(&f, body, arg)) {
    leave(f);
    return true;
  }
  recover(f);
  return false;
}

#endif  // _WIN64

void trapInit() {
  g_sse = IsProcessorFeaturePresent(PF_XMMI_INSTRUCTIONS_AVAILABLE) != 0;
  folderWithBackslash(g_windowsFolder, GetSystemWindowsDirectoryW(g_windowsFolder, kPathSize));
  folderWithBackslash(g_systemFolder, GetSystemDirectoryW(g_systemFolder, kPathSize));
}

TrapFrame *currentTrapFrame() { return static_cast<TrapFrame *>(insideMark()); }

bool insideMember() { return insideMark() != nullptr; }

void markLoaderCall(LoaderCallMark &mark) {
  mark.call = TrapCall{};
  // No member's call: a call of the host's meanwhile is refused.
  openFrame(mark.frame, mark.call, nullptr, nullptr);
}

void unmarkLoaderCall(LoaderCallMark &mark) { setInside(mark.frame.wasInside); }

bool refuseReentry(const void *caller) {
  TrapFrame *inner = currentTrapFrame();
  if (!inner) return false;
  if (hostsOwnCall(inner, caller)) {
    pinCallees(inner);
    return false;
  }
  if (g_state.refusedSlot != TLS_OUT_OF_INDEXES)
    TlsSetValue(g_state.refusedSlot, reinterpret_cast<void *>(refusedCalls() + 1));
  return true;
}

ULONG_PTR refusedCalls() {
  if (g_state.refusedSlot == TLS_OUT_OF_INDEXES) return 0;
  return reinterpret_cast<ULONG_PTR>(TlsGetValue(g_state.refusedSlot));
}

bool faultOutsideModule(const TrapFault &fault, HMODULE module) {
  switch (fault.code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_STACK_OVERFLOW:
    case kHeapCorruption:
      break;
    default:
      return false;  // raised on purpose, by RaiseException
  }
  if (!module) return true;
  // The image's extent from its own PE header.
  ULONG_PTR base = reinterpret_cast<ULONG_PTR>(module) & ~static_cast<ULONG_PTR>(3);
  const IMAGE_DOS_HEADER *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  const IMAGE_NT_HEADERS *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  ULONG_PTR size = nt->OptionalHeader.SizeOfImage;
  return fault.address < base || fault.address - base >= size;
}

bool faultInSystemCode(const TrapFault &fault, HMODULE module) {
  if (!faultOutsideModule(fault, module)) return false;
  // A library beside the member (its unpacking DLL) is the member's own code.
  HMODULE at = imageOf(reinterpret_cast<const void *>(fault.address));
  return !(at && module && sameFolder(at, module) && !systemModule(at));
}

void describeFault(const TrapFault &fault, char *out, int size) {
  if (!out || size <= 0) return;
  HMODULE module = nullptr;
  WCHAR path[MAX_PATH] = {};
  char name[MAX_PATH] = {};
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(fault.address), &module) &&
      GetModuleFileNameW(module, path, MAX_PATH)) {
    const WCHAR *part = path;
    for (const WCHAR *p = path; *p; ++p)
      if (*p == L'\\' || *p == L'/') part = p + 1;
    toAnsiShown(CP_ACP, part, name, sizeof name);
  }
  if (name[0])
    snprintf(out, size, "%s+0x%llx (%08lx)", name,
             static_cast<unsigned long long>(fault.address - reinterpret_cast<ULONG_PTR>(module)),
             static_cast<unsigned long>(fault.code));
  else
    snprintf(out, size, "0x%llx (%08lx)", static_cast<unsigned long long>(fault.address),
             static_cast<unsigned long>(fault.code));
}

const char *memberDisabled(const wchar_t *fileName) {
  const ProxyState &s = g_state;
  for (uint32_t i = 0; fileName && i < s.disabledCount; ++i)
    if (lstrcmpiW(s.disabled[i].fileName, fileName) == 0) return s.disabled[i].note;
  for (const TrapFrame *f = currentTrapFrame(); fileName && f; f = enclosing(f))
    if (f->member && lstrcmpiW(f->member, fileName) == 0) return "in a call on this thread";
  return nullptr;
}

void noteMemberFault(const wchar_t *fileName, const void *fn, const TrapFault &fault) {
  ProxyLockGuard guard;
  HMODULE module = nullptr;
  // The member's module is asked only now, after the fault: a call that went well pays nothing.
  if (!fileName || memberDisabled(fileName) ||
      !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(fn), &module) ||
      !faultInSystemCode(fault, module))
    return;
  char where[kFaultNoteSize];
  describeFault(fault, where, sizeof where);
  disableMember(fileName, where);
}

void disableMember(const wchar_t *fileName, const char *where) {
  ProxyLockGuard guard;
  ProxyState &s = g_state;
  if (!fileName || memberDisabled(fileName)) return;
  // A full list grows: no member once disabled is ever forgotten for a newer one.
  if (s.disabledCount == s.disabledRoom) {
    const uint32_t room = s.disabledRoom ? 2 * s.disabledRoom : kDisabledFirst;
    auto *grown = static_cast<DisabledMember *>(lockedAlloc(room * sizeof(DisabledMember)));
    if (!grown) return;
    if (s.disabled) {
      memcpy(grown, s.disabled, s.disabledCount * sizeof(DisabledMember));
      lockedFree(s.disabled);
    }
    s.disabled = grown;
    s.disabledRoom = room;
  }
  // The list names members by file name: it holds members of one folder.
  if (s.disabledCount == 0 && !memberFolder(s.disabledFolder)) s.disabledFolder[0] = L'\0';
  DisabledMember &d = s.disabled[s.disabledCount++];
  lstrcpynW(d.fileName, fileName, kPathSize);
  snprintf(d.note, sizeof d.note, "faulted in system code at %s", where);
}

void disabledForFolder(const wchar_t *folder) {
  ProxyState &s = g_state;
  if (s.disabledCount && lstrcmpiW(s.disabledFolder, folder ? folder : L"") != 0)
    s.disabledCount = 0;
}

void disabledFree() {
  ProxyState &s = g_state;
  if (s.disabled) lockedFree(s.disabled);
  s.disabled = nullptr;
  s.disabledCount = s.disabledRoom = 0;
}

}  // namespace zemu
