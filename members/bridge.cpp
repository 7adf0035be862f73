// The module's side of the bridge. One helper at a time serves this process: the module makes the
// pipe (only the current user may open it, only one instance, never a remote client) and the
// channel, starts the helper beside the module, checks that the pipe's client is that process and
// that it speaks our version; the messages then go through the channel. The module never trusts
// an answer: a message of the wrong type, call, size, or with counts and sizes beyond the section
// ends the helper like a timeout does.
#include "members/bridge.h"

#include <string.h>
#include <wchar.h>
#include <winternl.h>

#include "base/paths.h"
#include "core/state.h"
#include "members/bind.h"
#include "members/bridge_protocol.h"
#include "members/trap.h"

namespace zemu {

namespace {

constexpr wchar_t kHelperName[] = L"zemuhelper32.exe";
constexpr DWORD kPipeBuffer = 64 * 1024;
constexpr DWORD kQuitWait = 2000;      // ms a helper told to quit may take before it is ended
constexpr DWORD kEndWait = 5000;       // ms for an ended helper to be gone
constexpr uint64_t kSectionGrain = 64 * 1024;
// A 32-bit host keeps no larger section mapped between calls: its address space is 2 GiB.
constexpr uint64_t kSectionKept32 = 256ull << 20;
constexpr int kNameAttempts = 8;       // names tried when another object holds ours
// CallTimeout is taken within these bounds, so that every sum and difference of ticks the bridge
// makes stays far from the 32-bit wrap and from INFINITE.
constexpr DWORD kCallTimeoutLeast = 100;                 // ms
constexpr DWORD kCallTimeoutMost = 24 * 60 * 60 * 1000;  // ms: a day
static_assert(kDefaultCallTimeout >= kCallTimeoutLeast && kDefaultCallTimeout <= kCallTimeoutMost,
              "the default lies within the bounds");
constexpr DWORD kClaimSlice = 50;      // ms a thread waiting for the bridge sleeps between looks

// Copying an answer's data into the host's new block costs mostly the first touch of the block's
// pages, which the system maps and clears one at a time: where a page fault is dear (a virtual
// machine), a block of 100 MiB takes several times longer to touch than to copy. A large block
// is filled by up to kFillParts threads at once, each its own range: the caller's thread and
// callbacks of the process's thread pool, which the caller waits for before it returns.
constexpr uint64_t kParallelFloor = 8ull << 20;  // smaller blocks are filled by the caller alone
constexpr int kFillParts = 4;
constexpr uintptr_t kPageBytes = 4096;
// A part's state: the fill's generation times 4, and who claimed it.
constexpr LONG kPartCaller = 1;
constexpr LONG kPartWorker = 2;
constexpr LONG kPartFilled = 1;  // a part's end, with its generation
constexpr LONG kPartFailed = 2;
constexpr LONG kGenerationMask = 0x0FFFFFFF;

// One fill of a host block from the section: units of unitBytes bytes in the section, toBytes in
// the block, each range of them written by put.
struct Fill {
  void (*put)(const struct Fill &f, uint64_t first, uint64_t end);  // units [first, end)
  uint8_t *to;
  uint64_t units;
  uint32_t unitBytes;
  uint32_t toBytes;
  uint64_t bounds[kFillParts + 1];  // the first unit of each part, and the end
};

struct Bridge {
  HANDLE process;           // the running helper, or none
  DWORD processId;
  HANDLE pipe;              // kept open for the helper's life: its client is the helper
  WireEnd end;              // the channel of the running helper
  LONG seen;                // messages taken from the helper
  HANDLE connectEvent;      // manual-reset, for the pipe's connection; made once
  HANDLE section;           // the shared section, or none; outlives helpers
  uint8_t *view;
  uint64_t sectionSize;
  uint32_t sectionSerial;
  uint32_t serial;          // last serial used in a pipe or section name
  uint32_t callId;          // last call id sent
  bool inCall;              // a call is under way; still set when the host unwound one
  SRWLOCK claimLock;        // guards the claim: owner to waiters
  DWORD owner;              // the thread whose call has the bridge, or 0 (see claimBridge)
  ULONG_PTR ownerTeb;       // the owner thread's TEB
  ULONG_PTR ownerMark;      // the trap's frame of the owner's exchange, 0 outside it
  volatile DWORD ownerBeat; // GetTickCount when the owner's call last showed it runs
  bool dialogOpen;          // that call shows a member's dialog
  LONG waiters;             // threads waiting for the claim
  HANDLE freed;             // auto-reset: a claim was given up while threads waited; made once
  bool processKnown;        // inHelperProcess has been found out
  bool inHelperProcess;     // this process is a helper: members run in it
  DWORD processors;         // of the machine, for the fill; 0 until asked
  Fill fill;                // the fill under way, read by its threads
  LONG fillGeneration;
  volatile LONG partState[kFillParts];  // generation * 4 | kPartCaller or kPartWorker
  volatile LONG partDone[kFillParts];   // generation * 4 | kPartFilled or kPartFailed; 0 before
  alignas(8) uint8_t call[kWireMessageLimit];  // the call message, built before the helper runs
  alignas(8) uint8_t out[kWireMessageLimit];   // every other message to the helper
  alignas(8) uint8_t in[kWireMessageLimit];
};
Bridge g_bridge;

// What a call needs besides its message: the host's progress callback, and for a dialog the
// sent messages served while waiting, without a time limit.
struct CallContext {
  ProgressFn progress;
  SpiLong lData;
  bool dialog;
};

}  // namespace

// How long the helper may be silent, neither answering nor reporting progress nor sending any other
// message, before it is ended: CallTimeout, 0 for the default, within kCallTimeoutLeast and
// kCallTimeoutMost. A member's dialog is never timed.
DWORD bridgeCallTimeout() {
  const uint32_t t = g_state.callTimeout;
  if (t == 0) return kDefaultCallTimeout;
  return t < kCallTimeoutLeast ? kCallTimeoutLeast : t > kCallTimeoutMost ? kCallTimeoutMost : t;
}

namespace {

DWORD answerTimeout() { return bridgeCallTimeout(); }

void closeHandle(HANDLE &h) {
  if (h) CloseHandle(h);
  h = nullptr;
}

void dropSection() {
  Bridge &b = g_bridge;
  if (b.view) UnmapViewOfFile(b.view);
  b.view = nullptr;
  closeHandle(b.section);
  b.sectionSize = 0;
}

// Ends the running helper at once and forgets it.
void endHelperNow() {
  Bridge &b = g_bridge;
  if (b.process) {
    TerminateProcess(b.process, 1);
    WaitForSingleObject(b.process, kEndWait);
  }
  closeHandle(b.process);
  closeHandle(b.pipe);
  wireCloseChannel(b.end);
  b.seen = 0;
  b.processId = 0;
}

// Sends the message whose payload of size bytes is in buffer, after room for the header.
void sendMessage(uint8_t *buffer, uint32_t type, uint32_t callId, uint32_t size) {
  Bridge &b = g_bridge;
  WireHeader header = {type, size, callId};
  memcpy(buffer, &header, sizeof header);
  wirePost(b.end.channel->toHelper, b.end.toHelperEvent, buffer, kWireHeaderSize + size);
}

// The payload of the call message being built.
template <typename T>
T &callPayload() {
  return *reinterpret_cast<T *>(g_bridge.call + kWireHeaderSize);
}

template <typename T>
void sendPayload(uint32_t type, uint32_t callId, const T &payload) {
  memcpy(g_bridge.out + kWireHeaderSize, &payload, sizeof payload);
  sendMessage(g_bridge.out, type, callId, sizeof payload);
}

// Receives the helper's next message into in, checked against the wire format; false after
// CallTimeout of silence. A dialog call waits without limit and serves this thread's windows as
// a modal dialog's loop does: the member's dialog sends its owner WM_ENABLE and more, and would
// otherwise wait for ever. Any other call on a thread with windows serves the messages sent to
// them while the member works, so that their senders are answered; only inside the trapped call,
// where a call into the module from one of them is a re-entry and refused (the greeting of a
// fresh helper may come before it).
bool receiveMessage(WireHeader &header, bool dialog) {
  Bridge &b = g_bridge;
  DWORD got = 0;
  const WireServe serve = dialog                                  ? kWireServeOwner
                          : insideMember() && IsGUIThread(FALSE) ? kWireServeSent
                                                                  : kWireServeNothing;
  return wireTake(b.end.channel->toModule, b.seen, b.end.toModuleEvent, b.process,
                  dialog ? INFINITE : answerTimeout(), serve, b.in, got) == kWireTaken &&
         wireMessageValid(b.in, got, true, header);
}

template <typename T>
T inPayload() {
  T value;
  memcpy(&value, g_bridge.in + kWireHeaderSize, sizeof value);
  return value;
}

bool helperPath(wchar_t (&out)[kPathSize]) {
  DWORD n = GetModuleFileNameW(g_state.moduleHandle, out, kPathSize);
  if (n == 0 || n >= static_cast<DWORD>(kPathSize)) return false;
  wchar_t *slash = wcsrchr(out, L'\\');
  if (!slash) return false;
  slash[1] = L'\0';
  if (wcslen(out) + wcslen(kHelperName) >= static_cast<size_t>(kPathSize)) return false;
  wcscat(out, kHelperName);
  return true;
}

bool makeEvents() {
  Bridge &b = g_bridge;
  if (!b.connectEvent) b.connectEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return b.connectEvent != nullptr;
}

// Waits for the pipe's connection that ConnectNamedPipe started, the helper's end, or the timeout.
bool waitConnected(OVERLAPPED &ov) {
  Bridge &b = g_bridge;
  HANDLE handles[2] = {b.connectEvent, b.process};
  DWORD unused = 0;
  if (WaitForMultipleObjects(2, handles, FALSE, answerTimeout()) != WAIT_OBJECT_0) {
    CancelIo(b.pipe);
    GetOverlappedResult(b.pipe, &ov, &unused, TRUE);
    return false;
  }
  return GetOverlappedResult(b.pipe, &ov, &unused, FALSE) != 0;
}

// Starts a helper and greets it; false, with nothing left running, when any step fails.
bool startHelper() {
  Bridge &b = g_bridge;
  wchar_t exe[kPathSize];
  SECURITY_ATTRIBUTES sa;
  // Beside the module by its full path: never a program found through the search path.
  if (!helperPath(exe) || GetFileAttributesW(exe) == INVALID_FILE_ATTRIBUTES ||
      !ownerOnlySecurity(sa) || !makeEvents())
    return false;
  const DWORD self = GetCurrentProcessId();
  wchar_t name[64];
  const uint32_t serial = ++b.serial;
  wirePipeName(name, self, serial);
  // The first instance only: if another process already made a pipe of this name, this fails
  // rather than share it.
  b.pipe = CreateNamedPipeW(
      name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      kPipeBuffer, kPipeBuffer, 0, &sa);
  if (b.pipe == INVALID_HANDLE_VALUE) {
    b.pipe = nullptr;
    return false;
  }
  if (!wireOpenChannel(b.end, self, serial, true)) {
    closeHandle(b.pipe);
    return false;
  }
  b.seen = 0;
  OVERLAPPED ov = {};
  ov.hEvent = b.connectEvent;
  BOOL connected = ConnectNamedPipe(b.pipe, &ov);
  if (!connected && GetLastError() == ERROR_PIPE_CONNECTED) connected = TRUE;
  if (!connected && GetLastError() != ERROR_IO_PENDING) {
    closeHandle(b.pipe);
    wireCloseChannel(b.end);
    return false;
  }

  wchar_t command[kPathSize + 64];
  swprintf(command, sizeof command / sizeof command[0], L"\"%ls\" %lu %u", exe,
           static_cast<unsigned long>(self), serial);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  // No handle of the host is inherited: the helper opens the pipe by name.
  if (!CreateProcessW(exe, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &si, &pi)) {
    closeHandle(b.pipe);
    wireCloseChannel(b.end);
    return false;
  }
  CloseHandle(pi.hThread);
  b.process = pi.hProcess;
  b.processId = pi.dwProcessId;

  ULONG client = 0;
  bool ok = (connected || waitConnected(ov)) && GetNamedPipeClientProcessId(b.pipe, &client) &&
            client == b.processId;
  if (ok) {
    WireHello hello = {kBridgeVersion, self, 8 * sizeof(void *), 0};
    WireHeader header;
    sendPayload(kWireHello, 0, hello);
    ok = receiveMessage(header, false) && header.type == kWireHelloAnswer;
    if (ok) {
      WireHello answer = inPayload<WireHello>();
      ok = answer.version == kBridgeVersion && answer.pid == b.processId && answer.bits == 32;
    }
  }
  if (!ok) endHelperNow();
  return ok;
}

// A section of at least size bytes; the one there is kept while it is large enough.
bool sectionFor(uint64_t size) {
  Bridge &b = g_bridge;
  if (b.view && b.sectionSize >= size) return true;
  if (size > kWireSectionLimit) return false;
  uint64_t want = b.sectionSize * 2 > size ? b.sectionSize * 2 : size;
  if (want > kWireSectionLimit) want = kWireSectionLimit;
  want = (want + kSectionGrain - 1) / kSectionGrain * kSectionGrain;
  if (want < kSectionGrain) want = kSectionGrain;
  dropSection();
  SECURITY_ATTRIBUTES sa;
  if (!ownerOnlySecurity(sa)) return false;
  for (int attempt = 0; attempt < kNameAttempts && !b.section; ++attempt) {
    wchar_t name[64];
    b.sectionSerial = ++b.serial;
    wireSectionName(name, GetCurrentProcessId(), b.sectionSerial);
    b.section = CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE,
                                   static_cast<DWORD>(want >> 32), static_cast<DWORD>(want), name);
    // A section of that name made by someone else is never ours to use.
    if (b.section && GetLastError() == ERROR_ALREADY_EXISTS) closeHandle(b.section);
  }
  if (!b.section) return false;
  b.view = static_cast<uint8_t *>(
      MapViewOfFile(b.section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(want)));
  if (!b.view) {
    dropSection();
    return false;
  }
  b.sectionSize = want;
  return true;
}

void tellSection(uint32_t callId) {
  Bridge &b = g_bridge;
  WireSection s = {b.view ? b.sectionSerial : 0, 0, b.view ? b.sectionSize : 0};
  sendPayload(kWireSection, callId, s);
}

// A helper to send a call to: the running one, or a fresh one when there is none or the running
// one has ended since its last answer (killed, or crashed outside a call), so that a call is never
// sent to a process that is gone. False when none can be started.
bool helperReady() {
  Bridge &b = g_bridge;
  if (b.process && WaitForSingleObject(b.process, 0) == WAIT_OBJECT_0) endHelperNow();
  return b.process || startHelper();
}

// The inside-member mark of the thread whose TEB is teb: its slot of g_state.insideSlot, read as
// memory of this process, which fails rather than faults once the thread is gone. False when it
// cannot be read.
bool threadMark(ULONG_PTR teb, ULONG_PTR &mark) {
  const DWORD slot = g_state.insideSlot;
  if (!teb || slot == TLS_OUT_OF_INDEXES) return false;
  const TEB *t = reinterpret_cast<const TEB *>(teb);
  const HANDLE self = GetCurrentProcess();
  const DWORD direct = sizeof t->TlsSlots / sizeof t->TlsSlots[0];
  void *value = nullptr;
  if (slot < direct) {
    if (!ReadProcessMemory(self, &t->TlsSlots[slot], &value, sizeof value, nullptr)) return false;
  } else {
    void *expansion = nullptr;
    if (!ReadProcessMemory(self, &t->TlsExpansionSlots, &expansion, sizeof expansion, nullptr))
      return false;
    if (expansion && !ReadProcessMemory(self, static_cast<void **>(expansion) + (slot - direct),
                                        &value, sizeof value, nullptr))
      return false;
  }
  mark = reinterpret_cast<ULONG_PTR>(value);
  return true;
}

// This thread's TEB. gcc 12 takes the segment-relative read of NtCurrentTeb for a read through a
// null pointer and warns of it.
ULONG_PTR currentTeb() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
  return reinterpret_cast<ULONG_PTR>(NtCurrentTeb());
#pragma GCC diagnostic pop
}

// How long the bridge's own code of a live call (before and after its exchange) may go without a
// beat: it waits for the helper at most the call timeout at a time, and an ended helper kEndWait.
DWORD ownerQuiet() { return 2 * bridgeCallTimeout() + kEndWait; }

// True while the owner of the claim is still inside the call that made it. A thread that ended
// has left it. In the exchange the thread is inside while the trap's frame of that exchange is
// its innermost: the trap puts the mark back when the host's own handler unwinds the thread past
// it (from the host's callback, or a window procedure served meanwhile), and the exchange may
// last as long as the member answers. Before and after the exchange the call runs the bridge's
// own code, which beats at least every ownerQuiet while it lives.
bool ownerInCall(const Bridge &b) {
  HANDLE t = OpenThread(SYNCHRONIZE, FALSE, b.owner);
  if (!t) return GetLastError() == ERROR_ACCESS_DENIED;
  const bool alive = WaitForSingleObject(t, 0) == WAIT_TIMEOUT;
  CloseHandle(t);
  if (!alive) return false;
  ULONG_PTR mark = 0;
  if (b.ownerMark && threadMark(b.ownerTeb, mark)) return mark == b.ownerMark;
  return GetTickCount() - b.ownerBeat <= ownerQuiet();
}

// The owner's call shows that it runs: it took a step that a call left behind would not take.
void claimBeat() { g_bridge.ownerBeat = GetTickCount(); }

// The owner's exchange begins (mark: the trap's frame it runs in) or has ended (0).
void markExchange(ULONG_PTR mark) {
  Bridge &b = g_bridge;
  AcquireSRWLockExclusive(&b.claimLock);
  b.ownerMark = mark;
  b.ownerBeat = GetTickCount();
  ReleaseSRWLockExclusive(&b.claimLock);
}

// Sends the call message built in call and serves the helper until it answers. False when the
// helper is lost; it is ended then. Runs inside the trapped call of runCall.
bool exchange(uint32_t type, uint32_t size, WireAnswer &answer, const CallContext &ctx,
              ProgressFn thunk) {
  Bridge &b = g_bridge;
  markExchange(reinterpret_cast<ULONG_PTR>(currentTrapFrame()));
  if (!helperReady()) return false;
  uint32_t callId = ++b.callId;
  if (callId == 0) callId = b.callId = 1;
  // Every call names the data section as it is now, after the call's image went into it.
  WireCall &c = *reinterpret_cast<WireCall *>(b.call + kWireHeaderSize);
  c.sectionSerial = b.view ? b.sectionSerial : 0;
  c.sectionSize = b.view ? b.sectionSize : 0;
  sendMessage(b.call, type, callId, size);
  bool ok = true;
  while (ok) {
    WireHeader header;
    if (!receiveMessage(header, ctx.dialog) || header.callId != callId) {
      ok = false;
      continue;
    }
    claimBeat();
    if (header.type == kWireAnswer) {
      answer = inPayload<WireAnswer>();
      return true;
    } else if (header.type == kWireProgress && thunk) {
      // The proxy's thunk calls the host's callback as in process: its exceptions are the host's.
      const WireProgress p = inPayload<WireProgress>();
      WireProgressAnswer reply = {thunk(p.num, p.denom, 0)};
      sendPayload(kWireProgressAnswer, callId, reply);
    } else if (header.type == kWireGrow) {
      const uint64_t want = inPayload<WireGrow>().size;
      // A size we will not map is refused with an empty section; the member's answer then says
      // it had no room.
      if (!sectionFor(want)) dropSection();
      tellSection(callId);
    } else {
      ok = false;
    }
  }
  endHelperNow();
  return false;
}

struct Exchange {
  uint32_t type;
  uint32_t size;
  WireAnswer *answer;
  const CallContext *ctx;
  ProgressFn thunk;
};

BOOL WINAPI exchangeTrapped(Exchange *e) {
  return exchange(e->type, e->size, *e->answer, *e->ctx, e->thunk) ? TRUE : FALSE;
}

// Sleeps until a claim is given up or kClaimSlice has passed. A thread with windows serves the
// messages sent to them meanwhile, and takes nothing posted: a dialog waiting here goes on
// answering SendMessage.
void awaitFreed(HANDLE freed) {
  const DWORD n = freed ? 1 : 0;
  if (IsGUIThread(FALSE)) {
    const DWORD w = MsgWaitForMultipleObjects(n, &freed, FALSE, kClaimSlice, QS_SENDMESSAGE);
    if (w == WAIT_OBJECT_0 + n) wireServeSent();
  } else if (freed) {
    WaitForSingleObject(freed, kClaimSlice);
  } else {
    Sleep(kClaimSlice);
  }
}

// Claims the bridge for one call of this thread. Calls come one at a time under the module's lock, but the configuration dialog calls outside
// it: a call of another thread waits until the owner's call has ended, however long that call
// takes while it answers, and takes over only a claim that its owner has left (see ownerInCall).
// While a member's dialog is open (for as long as the user keeps it) a call of another thread
// fails at once, since the helper is busy with the dialog, and a call of this thread from a
// window served meanwhile is a re-entry and fails too. A claim that a call unwound by the host's
// own handler left behind is taken over by its own thread at once.
bool claimBridge(bool dialog) {
  Bridge &b = g_bridge;
  const DWORD self = GetCurrentThreadId();
  bool waiting = false;
  bool claimed = true;
  AcquireSRWLockExclusive(&b.claimLock);
  for (;;) {
    const DWORD owner = b.owner;
    if (owner == self && insideMember()) claimed = false;
    if (owner == 0 || owner == self) break;
    if (!ownerInCall(b)) break;
    if (b.dialogOpen) {
      claimed = false;
      break;
    }
    if (!b.freed) b.freed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!waiting) ++b.waiters;
    waiting = true;
    HANDLE freed = b.freed;
    ReleaseSRWLockExclusive(&b.claimLock);
    awaitFreed(freed);
    AcquireSRWLockExclusive(&b.claimLock);
  }
  if (waiting) --b.waiters;
  if (claimed) {
    b.owner = self;
    b.ownerTeb = currentTeb();
    b.ownerMark = 0;
    b.ownerBeat = GetTickCount();
    b.dialogOpen = dialog;
  }
  ReleaseSRWLockExclusive(&b.claimLock);
  return claimed;
}

void releaseBridge() {
  Bridge &b = g_bridge;
  AcquireSRWLockExclusive(&b.claimLock);
  b.owner = 0;
  b.ownerMark = 0;
  b.dialogOpen = false;
  HANDLE wake = b.waiters ? b.freed : nullptr;
  ReleaseSRWLockExclusive(&b.claimLock);
  if (wake) SetEvent(wake);
}

// The bridge for the length of one call of this thread.
struct BridgeClaim {
  bool held;
  explicit BridgeClaim(bool dialog = false) : held(claimBridge(dialog)) {}
  ~BridgeClaim() {
    if (held) releaseBridge();
  }
  BridgeClaim(const BridgeClaim &) = delete;
  BridgeClaim &operator=(const BridgeClaim &) = delete;
};

// The call as the trap runs a member call in process: the thread is inside a member for its
// length (a call into the module from the host's callback or from the host's windows served
// meanwhile is refused), the host's callback is the trap's thunk, and what the host raises there
// is the host's. A fault of the bridge's own code ends the helper.
bool runCall(uint32_t type, uint32_t size, WireAnswer &answer, const CallContext &ctx) {
  Bridge &b = g_bridge;
  // A call the host's own handler unwound left the helper in the middle of it.
  if (b.inCall) endHelperNow();
  claimBeat();
  ProgressRelay relay = {};
  TrapCall call = {&relay, {}};
  Exchange e = {type, size, &answer, &ctx, progressThunkFor(relay, ctx.progress, ctx.lData)};
  BOOL ok = FALSE;
  b.inCall = true;
  if (!callTrapped(call, ok, &exchangeTrapped, &e)) {
    ok = FALSE;
    endHelperNow();
  }
  markExchange(0);
  b.inCall = false;
  return ok != FALSE;
}

// The common part of a call message; false when the member's path cannot be sent.
bool fillCall(WireCall &c, const wchar_t *memberPath, bool keep, bool wide) {
  memset(&c, 0, sizeof c);
  c.flags = (keep ? kWireKeep : 0) | (wide ? kWireWide : 0);
  if (!memberPath || wcslen(memberPath) >= static_cast<size_t>(kWireMemberChars)) return false;
  wcscpy(c.member, memberPath);
  DWORD n = GetCurrentDirectoryW(kWireMemberChars, c.folder);
  if (n == 0 || n >= static_cast<DWORD>(kWireMemberChars)) c.folder[0] = L'\0';
  return true;
}

// A host text into a field; false when it does not fit. An absent text travels as an empty one.
bool putText(uint8_t (&field)[kWireTextBytes], const char *text) {
  size_t n = text ? strlen(text) : 0;
  if (n >= sizeof field) return false;
  if (n) memcpy(field, text, n);
  field[n] = 0;
  return true;
}

bool putText(uint8_t (&field)[kWireTextBytes], const wchar_t *text) {
  size_t n = text ? wcslen(text) : 0;
  if ((n + 1) * sizeof(wchar_t) > sizeof field) return false;
  if (n) memcpy(field, text, n * sizeof(wchar_t));
  field[2 * n] = field[2 * n + 1] = 0;
  return true;
}

// The image of an archive in memory, copied to the section's start; false when it is too large.
bool putImage(UINT flag, const void *buf, SpiLong len) {
  if ((flag & kInputMask) == kInputDisk) return true;
  if (len < 0 || !buf || static_cast<uint64_t>(len) > kWireSectionLimit) return false;
  if (!sectionFor(static_cast<uint64_t>(len))) return false;
  memcpy(g_bridge.view, buf, static_cast<size_t>(len));
  return true;
}

// The outcome and result of an answer that has been checked; failed is the module's result for a
// call that did not reach the member or faulted there.
BridgeOutcome outcomeOf(const WireAnswer &a, int &result, int failed) {
  switch (a.status) {
    case kWireAnswered: result = a.result; return kBridgeAnswered;
    case kWireFaulted:
      result = failed;
      if (a.count == kWireFaultInSystem) {
        // The helper's system code may be left with a lock held: the member is disabled as one
        // that faulted there in this process. Its place is shown as the text the helper sent,
        // ended here whatever it holds.
        char where[kWireFaultNoteBytes];
        memcpy(where, a.data, sizeof where);
        where[sizeof where - 1] = '\0';
        disableMember(fileNamePart(callPayload<WireCall>().member), where);
        // And the helper is ended: a lock its system code holds would hang the calls of the
        // other members until the call timeout. The next call starts a fresh one.
        endHelperNow();
      }
      return kBridgeFaulted;
    case kWireMissing: result = failed; return kBridgeMissing;
    default: result = failed; return kBridgeRefused;
  }
}

BridgeOutcome lost(int &result, int failed) {
  result = failed;
  return kBridgeLost;
}

BridgeOutcome refused(int &result, int failed) {
  result = failed;
  return kBridgeRefused;
}

// After a call that needed a very large section: a 32-bit host gives it up again (the helper
// gives up its view when the next call names none).
void trimSection() {
  if (sizeof(void *) == 4 && g_bridge.sectionSize > kSectionKept32) dropSection();
}

// Waits until the helper has put n bytes of the answer's data in place (it does so after the
// answer, a chunk at a time); false when it died first or put nothing more in place for the call
// timeout.
bool awaitReady(uint64_t n) {
  Bridge &b = g_bridge;
  DWORD heard = GetTickCount();
  ULONG seen = static_cast<ULONG>(b.end.channel->ready);
  for (unsigned i = 1;; ++i) {
    const ULONG ready = static_cast<ULONG>(b.end.channel->ready);
    if (static_cast<uint64_t>(ready) >= n) {
      MemoryBarrier();
      return true;
    }
    YieldProcessor();
    if (i % 4096 != 0) continue;
    if (WaitForSingleObject(b.process, 0) == WAIT_OBJECT_0)
      return static_cast<uint64_t>(static_cast<ULONG>(b.end.channel->ready)) >= n;
    const DWORD now = GetTickCount();
    if (ready != seen) {
      seen = ready;
      heard = now;
      claimBeat();
    } else if (now - heard > answerTimeout()) {
      return false;
    }
  }
}

// A 32-bit member's record as this module's record.
template <typename Char>
void convertRecord(const MemberRecord32<Char> &from, EntryRecord<Char> &to) {
  memcpy(to.method, from.method, sizeof to.method);
  to.position = from.position;
  to.compsize = from.compsize;
  to.filesize = from.filesize;
  to.timestamp = from.timestamp;
  memcpy(to.path, from.path, sizeof to.path);
  memcpy(to.filename, from.filename, sizeof to.filename);
  // The answer is not trusted to end its texts.
  to.path[kFieldMax] = 0;
  to.filename[kFieldMax] = 0;
  to.crc = from.crc;
}

// Units [first, end) of the section as the host's block holds them.
void putBytes(const Fill &f, uint64_t first, uint64_t end) {
  memcpy(f.to + first, g_bridge.view + first, static_cast<size_t>(end - first));
}

template <typename Char>
void putRecords(const Fill &f, uint64_t first, uint64_t end) {
  typedef MemberRecord32<Char> From;
  typedef EntryRecord<Char> To;
  const From *from = reinterpret_cast<const From *>(g_bridge.view);
  To *to = reinterpret_cast<To *>(f.to);
  if (sizeof(From) == sizeof(To)) {
    // The same layout (a 32-bit module): one copy, then the texts ended.
    memcpy(&to[first], &from[first], static_cast<size_t>(end - first) * sizeof(From));
    for (uint64_t k = first; k < end; ++k) {
      to[k].path[kFieldMax] = 0;
      to[k].filename[kFieldMax] = 0;
    }
  } else {
    for (uint64_t k = first; k < end; ++k) convertRecord(from[k], to[k]);
  }
}

// Fills units [first, end) of the block as the helper puts their bytes in place. touch: the
// pages that lie wholly in the range are touched first, while the helper is still at work on the
// parts before it; no other part writes to them.
bool fillRange(const Fill &f, uint64_t first, uint64_t end, bool touch) {
  if (touch) {
    const uintptr_t page = kPageBytes;
    uintptr_t at = (reinterpret_cast<uintptr_t>(f.to + first * f.toBytes) + page - 1) & ~(page - 1);
    const uintptr_t stop = reinterpret_cast<uintptr_t>(f.to + end * f.toBytes);
    for (; at + page <= stop; at += page) *reinterpret_cast<volatile uint8_t *>(at) = 0;
  }
  const uint64_t step = kWireStreamChunk / f.unitBytes ? kWireStreamChunk / f.unitBytes : 1;
  for (uint64_t u = first; u < end;) {
    const uint64_t n = end - u < step ? end - u : step;
    if (!awaitReady((u + n) * f.unitBytes)) return false;
    f.put(f, u, u + n);
    u += n;
  }
  return true;
}

// A pool callback that fills one part of a large block, when it can still claim it: one that
// begins only after the caller stopped waiting for it (the loader lock may hold new threads
// back, or the pool be busy) finds its part taken and leaves. Each holds a reference to this
// module until it has returned.
void CALLBACK fillWorker(PTP_CALLBACK_INSTANCE instance, void *arg) {
  Bridge &b = g_bridge;
  const ULONG_PTR v = reinterpret_cast<ULONG_PTR>(arg);
  const int part = static_cast<int>(v % kFillParts);
  const LONG free = static_cast<LONG>(v / kFillParts) * 4;
  if (InterlockedCompareExchange(&b.partState[part], free | kPartWorker, free) == free) {
    const bool ok = fillRange(b.fill, b.fill.bounds[part], b.fill.bounds[part + 1], true);
    InterlockedExchange(&b.partDone[part], free | (ok ? kPartFilled : kPartFailed));
  }
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&fillWorker), &self);
  FreeLibraryWhenCallbackReturns(instance, self);
}

int fillThreads() {
  Bridge &b = g_bridge;
  if (!b.processors) {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    b.processors = si.dwNumberOfProcessors ? si.dwNumberOfProcessors : 1;
  }
  return b.processors < static_cast<DWORD>(kFillParts) ? static_cast<int>(b.processors)
                                                        : kFillParts;
}

// Fills the host's block f.to of f.units units from the section, as the helper streams them;
// false when the helper dies or stalls first. A large block is cut into parts that threads of
// their own fill at the same time as this one.
bool fillBlock(Fill &f) {
  Bridge &b = g_bridge;
  const int parts = f.units * f.toBytes >= kParallelFloor ? fillThreads() : 1;
  if (parts <= 1) return fillRange(f, 0, f.units, false);
  // Parts of whole pages of the section for bytes, of whole records for listings.
  const uint64_t grain = f.unitBytes == 1 ? kPageBytes : 1;
  for (int k = 0; k <= kFillParts; ++k) {
    const int at = k < parts ? k : parts;
    f.bounds[k] = at == parts ? f.units : f.units / parts * at / grain * grain;
  }
  const LONG generation = (b.fillGeneration = (b.fillGeneration + 1) & kGenerationMask);
  const LONG free = generation * 4;
  b.fill = f;
  for (int k = 0; k < kFillParts; ++k) {
    InterlockedExchange(&b.partDone[k], 0);
    InterlockedExchange(&b.partState[k], k < parts ? free : free | kPartCaller);
  }
  for (int k = 1; k < parts; ++k) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&fillWorker), &self))
      break;
    const ULONG_PTR arg = static_cast<ULONG_PTR>(generation) * kFillParts + k;
    if (!TrySubmitThreadpoolCallback(&fillWorker, reinterpret_cast<void *>(arg), nullptr)) {
      FreeLibrary(self);
      break;
    }
  }
  bool ok = fillRange(b.fill, b.fill.bounds[0], b.fill.bounds[1], false);
  // The parts no thread has claimed yet are this thread's: filled here, or after a failure only
  // taken, so that a late thread finds nothing to do.
  for (int k = 1; k < parts; ++k) {
    if (InterlockedCompareExchange(&b.partState[k], free | kPartCaller, free) != free) continue;
    if (ok) ok = fillRange(b.fill, b.fill.bounds[k], b.fill.bounds[k + 1], false);
  }
  // The parts threads have claimed end within the call timeout: awaitReady gives up then.
  for (int k = 1; k < parts; ++k) {
    if (b.partState[k] != (free | kPartWorker)) continue;
    for (unsigned i = 1; b.partDone[k] == 0; ++i) {
      if (i % 256 == 0)
        Sleep(0);
      else
        YieldProcessor();
    }
    if (b.partDone[k] != (free | kPartFilled)) ok = false;
  }
  MemoryBarrier();
  return ok;
}

constexpr uint32_t kListingMade = 1;  // WireAnswer.code of GetArchiveInfo: the member gave a block

// The listing in the section as a moveable local block of this module's records, ended by a zero
// record, copied as the helper puts it in place. False when the answer's sizes do not add up or
// the helper does not finish; listing is none when memory is short.
template <typename Char>
bool takeListing(const WireAnswer &a, HLOCAL &listing) {
  typedef MemberRecord32<Char> From;
  typedef EntryRecord<Char> To;
  Bridge &b = g_bridge;
  listing = nullptr;
  if (a.size != static_cast<uint64_t>(a.count) * sizeof(From) || a.size > b.sectionSize ||
      (a.size && !b.view))
    return false;
  HLOCAL block = LocalAlloc(LMEM_MOVEABLE, (static_cast<SIZE_T>(a.count) + 1) * sizeof(To));
  To *records = block ? static_cast<To *>(LocalLock(block)) : nullptr;
  if (!records) {
    // No room here; the section is the helper's until it has finished.
    if (block) LocalFree(block);
    return awaitReady(a.size);
  }
  Fill f = {&putRecords<Char>, reinterpret_cast<uint8_t *>(records), a.count, sizeof(From),
            sizeof(To), {}};
  if (!fillBlock(f)) {
    LocalUnlock(block);
    LocalFree(block);
    return false;
  }
  memset(&records[a.count], 0, sizeof(To));
  LocalUnlock(block);
  listing = block;
  return true;
}

template <typename Char>
BridgeOutcome archiveInfo(int &result, const wchar_t *memberPath, bool keep, const Char *buf,
                          SpiLong len, UINT flag, HLOCAL *lphInf) {
  const int failed = kResultInternalError;
  if (lphInf) *lphInf = nullptr;
  BridgeClaim claim;
  if (!claim.held) return lost(result, failed);
  const bool wide = sizeof(Char) == 2;
  WireArchiveInfo &m = callPayload<WireArchiveInfo>();
  memset(&m, 0, sizeof m);
  if (!fillCall(m.call, memberPath, keep, wide)) return refused(result, failed);
  m.flag = flag;
  m.len = len;
  if ((flag & kInputMask) == kInputDisk ? !putText(m.buf, buf) : !putImage(flag, buf, len))
    return refused(result, failed);
  WireAnswer a;
  CallContext ctx = {};
  if (!runCall(kWireArchiveInfo, sizeof m, a, ctx)) return lost(result, failed);
  BridgeOutcome outcome = outcomeOf(a, result, failed);
  if (outcome != kBridgeAnswered || result != kResultSuccess || !(a.code & kListingMade))
    return outcome;
  HLOCAL listing;
  if (!takeListing<Char>(a, listing)) {
    endHelperNow();
    return lost(result, failed);
  }
  if (!listing) result = kResultNoMemory;
  if (lphInf)
    *lphInf = listing;
  else if (listing)
    LocalFree(listing);
  trimSection();
  return outcome;
}

template <typename Char>
BridgeOutcome fileInfo(int &result, const wchar_t *memberPath, bool keep, const Char *buf,
                       SpiLong len, const Char *filename, UINT flag, void *lpInfo) {
  const int failed = kResultInternalError;
  BridgeClaim claim;
  if (!claim.held) return lost(result, failed);
  const bool wide = sizeof(Char) == 2;
  WireFileInfo &m = callPayload<WireFileInfo>();
  memset(&m, 0, sizeof m);
  if (!fillCall(m.call, memberPath, keep, wide) || !putText(m.name, filename))
    return refused(result, failed);
  m.flag = flag;
  m.len = len;
  if ((flag & kInputMask) == kInputDisk ? !putText(m.buf, buf) : !putImage(flag, buf, len))
    return refused(result, failed);
  WireAnswer a;
  CallContext ctx = {};
  if (!runCall(kWireFileInfo, sizeof m, a, ctx)) return lost(result, failed);
  BridgeOutcome outcome = outcomeOf(a, result, failed);
  if (outcome != kBridgeAnswered || result != kResultSuccess) return outcome;
  if (a.count != sizeof(MemberRecord32<Char>)) {
    endHelperNow();
    return lost(result, failed);
  }
  MemberRecord32<Char> from;
  memcpy(&from, a.data, sizeof from);
  EntryRecord<Char> to = {};
  convertRecord(from, to);
  if (lpInfo) memcpy(lpInfo, &to, sizeof to);
  return outcome;
}

template <typename Char>
BridgeOutcome getFile(int &result, const wchar_t *memberPath, bool keep, const Char *src,
                      SpiLong len, Char *dest, UINT flag, ProgressFn progress, SpiLong lData) {
  const int failed = kResultInternalError;
  const bool wide = sizeof(Char) == 2;
  const bool toMemory = (flag & kOutputMask) == kOutputMemory;
  HLOCAL *block = toMemory ? reinterpret_cast<HLOCAL *>(dest) : nullptr;
  BridgeClaim claim;
  if (!claim.held) return lost(result, failed);
  WireGetFile &m = callPayload<WireGetFile>();
  memset(&m, 0, sizeof m);
  if (!fillCall(m.call, memberPath, keep, wide) || (!toMemory && !putText(m.dest, dest)))
    return refused(result, failed);
  m.flag = flag;
  m.len = len;
  m.progress = progress ? 1 : 0;
  if ((flag & kInputMask) == kInputDisk ? !putText(m.src, src) : !putImage(flag, src, len))
    return refused(result, failed);
  WireAnswer a;
  CallContext ctx = {progress, lData, false};
  if (!runCall(kWireGetFile, sizeof m, a, ctx)) return lost(result, failed);
  BridgeOutcome outcome = outcomeOf(a, result, failed);
  if (outcome != kBridgeAnswered || result != kResultSuccess || !toMemory) return outcome;
  Bridge &b = g_bridge;
  if (a.size > b.sectionSize || (a.size && !b.view)) {
    endHelperNow();
    return lost(result, failed);
  }
  HLOCAL h = LocalAlloc(LMEM_MOVEABLE, static_cast<SIZE_T>(a.size));
  uint8_t *bytes = h && a.size ? static_cast<uint8_t *>(LocalLock(h)) : nullptr;
  if (!h || (a.size && !bytes)) {
    if (h) LocalFree(h);
    // No room here; the section is the helper's until it has finished.
    if (!awaitReady(a.size)) {
      endHelperNow();
      return lost(result, failed);
    }
    result = kResultNoMemory;
    return outcome;
  }
  // Copied as the helper puts the bytes in place.
  Fill f = {&putBytes, bytes, a.size, 1, 1, {}};
  if (a.size && !fillBlock(f)) {
    LocalUnlock(h);
    LocalFree(h);
    endHelperNow();
    return lost(result, failed);
  }
  if (a.size) LocalUnlock(h);
  if (block)
    *block = h;
  else
    LocalFree(h);
  trimSection();
  return outcome;
}

template <typename Char>
BridgeOutcome pluginInfo(int &result, const wchar_t *memberPath, bool keep, int infono, Char *buf,
                         int buflen) {
  const int failed = 0;
  BridgeClaim claim;
  if (!claim.held) return lost(result, failed);
  const bool wide = sizeof(Char) == 2;
  WirePluginInfo &m = callPayload<WirePluginInfo>();
  memset(&m, 0, sizeof m);
  if (!fillCall(m.call, memberPath, keep, wide)) return refused(result, failed);
  m.infono = infono;
  m.buflen = buflen;
  WireAnswer a;
  CallContext ctx = {};
  if (!runCall(kWirePluginInfo, sizeof m, a, ctx)) return lost(result, failed);
  BridgeOutcome outcome = outcomeOf(a, result, failed);
  if (outcome != kBridgeAnswered) return outcome;
  // The text must fit both the answer and the room the member was offered, with its NUL.
  const uint32_t offered = buflen < kWireInfoBytes / static_cast<int>(sizeof(Char))
                               ? static_cast<uint32_t>(buflen > 0 ? buflen : 0)
                               : kWireInfoBytes / sizeof(Char);
  if (a.count % sizeof(Char) != 0 || (a.count && a.count / sizeof(Char) >= offered)) {
    endHelperNow();
    return lost(result, failed);
  }
  if (buf && buflen > 0) {
    memcpy(buf, a.data, a.count);
    buf[a.count / sizeof(Char)] = 0;
  }
  return outcome;
}

template <typename Char>
BridgeOutcome isSupported(int &result, const wchar_t *memberPath, bool keep, const Char *filename,
                          SpiArg dw) {
  const int failed = 0;
  BridgeClaim claim;
  if (!claim.held) return lost(result, failed);
  const bool wide = sizeof(Char) == 2;
  WireIsSupported &m = callPayload<WireIsSupported>();
  memset(&m, 0, sizeof m);
  if (!fillCall(m.call, memberPath, keep, wide) || !putText(m.name, filename))
    return refused(result, failed);
  // A name that is none reaches the member as none, not as an empty one.
  if (!filename) m.call.flags |= kWireNoName;
  if (isFileHandleArg(dw)) {
    // The host's file is read here, and left where the host had it.
    HANDLE file = reinterpret_cast<HANDLE>(dw);
    LONG high = 0;
    SetLastError(NO_ERROR);
    DWORD low = SetFilePointer(file, 0, &high, FILE_CURRENT);
    bool known = !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
    DWORD got = 0;
    if (!ReadFile(file, m.head, sizeof m.head, &got, nullptr)) got = 0;
    memset(m.head + got, 0, sizeof m.head - got);
    if (known) SetFilePointer(file, static_cast<LONG>(low), &high, FILE_BEGIN);
  } else {
    const void *head = reinterpret_cast<const void *>(dw);
    if (IsBadReadPtr(head, sizeof m.head)) return refused(result, failed);
    memcpy(m.head, head, sizeof m.head);
  }
  WireAnswer a;
  CallContext ctx = {};
  if (!runCall(kWireIsSupported, sizeof m, a, ctx)) return lost(result, failed);
  return outcomeOf(a, result, failed);
}

}  // namespace

BridgeOutcome bridgePluginInfo(int &result, const wchar_t *memberPath, bool keep, int infono,
                               char *buf, int buflen) {
  return pluginInfo(result, memberPath, keep, infono, buf, buflen);
}

BridgeOutcome bridgePluginInfoW(int &result, const wchar_t *memberPath, bool keep, int infono,
                                wchar_t *buf, int buflen) {
  return pluginInfo(result, memberPath, keep, infono, buf, buflen);
}

BridgeOutcome bridgeIsSupported(int &result, const wchar_t *memberPath, bool keep,
                                const char *filename, SpiArg dw) {
  return isSupported(result, memberPath, keep, filename, dw);
}

BridgeOutcome bridgeIsSupportedW(int &result, const wchar_t *memberPath, bool keep,
                                 const wchar_t *filename, SpiArg dw) {
  return isSupported(result, memberPath, keep, filename, dw);
}

BridgeOutcome bridgeGetArchiveInfo(int &result, const wchar_t *memberPath, bool keep,
                                   const char *buf, SpiLong len, UINT flag, HLOCAL *lphInf) {
  return archiveInfo(result, memberPath, keep, buf, len, flag, lphInf);
}

BridgeOutcome bridgeGetArchiveInfoW(int &result, const wchar_t *memberPath, bool keep,
                                    const wchar_t *buf, SpiLong len, UINT flag, HLOCAL *lphInf) {
  return archiveInfo(result, memberPath, keep, buf, len, flag, lphInf);
}

BridgeOutcome bridgeGetFileInfo(int &result, const wchar_t *memberPath, bool keep, const char *buf,
                                SpiLong len, const char *filename, UINT flag, void *lpInfo) {
  return fileInfo(result, memberPath, keep, buf, len, filename, flag, lpInfo);
}

BridgeOutcome bridgeGetFileInfoW(int &result, const wchar_t *memberPath, bool keep,
                                 const wchar_t *buf, SpiLong len, const wchar_t *filename,
                                 UINT flag, void *lpInfo) {
  return fileInfo(result, memberPath, keep, buf, len, filename, flag, lpInfo);
}

BridgeOutcome bridgeGetFile(int &result, const wchar_t *memberPath, bool keep, const char *src,
                            SpiLong len, char *dest, UINT flag, ProgressFn progress,
                            SpiLong lData) {
  return getFile(result, memberPath, keep, src, len, dest, flag, progress, lData);
}

BridgeOutcome bridgeGetFileW(int &result, const wchar_t *memberPath, bool keep, const wchar_t *src,
                             SpiLong len, wchar_t *dest, UINT flag, ProgressFn progress,
                             SpiLong lData) {
  return getFile(result, memberPath, keep, src, len, dest, flag, progress, lData);
}

BridgeOutcome bridgeConfigurationDlg(int &result, const wchar_t *memberPath, HWND parent, int fnc) {
  const int failed = kResultInternalError;
  BridgeClaim claim(true);
  if (!claim.held) return lost(result, failed);
  WireConfigure &m = callPayload<WireConfigure>();
  memset(&m, 0, sizeof m);
  if (!fillCall(m.call, memberPath, false, false)) return refused(result, failed);
  m.fnc = fnc;
  m.parent = static_cast<uint64_t>(reinterpret_cast<ULONG_PTR>(parent));
  Bridge &b = g_bridge;
  if (!helperReady()) return lost(result, failed);
  // The member's dialog may come to the front although the helper is not the active process.
  AllowSetForegroundWindow(b.processId);
  WireAnswer a;
  CallContext ctx = {nullptr, 0, true};
  if (!runCall(kWireConfigure, sizeof m, a, ctx)) return lost(result, failed);
  return outcomeOf(a, result, failed);
}

BridgeOutcome bridgeExports(uint32_t &exports, const wchar_t *memberPath, bool keep) {
  exports = 0;
  int result = 0;
  BridgeClaim claim;
  if (!claim.held) return kBridgeLost;
  WireCall &c = callPayload<WireCall>();
  if (!fillCall(c, memberPath, keep, false)) return kBridgeRefused;
  WireAnswer a;
  CallContext ctx = {};
  if (!runCall(kWireExports, sizeof c, a, ctx)) return kBridgeLost;
  BridgeOutcome outcome = outcomeOf(a, result, 0);
  if (outcome == kBridgeAnswered) exports = a.code;
  return outcome;
}

namespace {

// What the 64-bit module found out about "*.SPI" files: most are 32-bit, but a 64-bit plug-in
// named .spi loads here like any 64-bit member. Kept by name until the next scan.
constexpr int kImageWidths = 64;
struct ImageWidth {
  wchar_t name[kPathSize];
  bool is32;
};
ImageWidth g_widths[kImageWidths];
int g_widthCount;
int g_widthNext;

constexpr WORD kMachineAmd64 = 0x8664;

// False only for a file whose PE header says it is built for x64; a file that cannot be read
// counts as the 32-bit member its suffix names.
bool readImageIs32(const wchar_t *fileName) {
  wchar_t path[kPathSize];
  if (!memberPath(path, fileName)) return true;
  HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return true;
  unsigned char head[1024] = {};
  DWORD got = 0;
  bool read = ReadFile(f, head, sizeof head, &got, nullptr) != 0;
  CloseHandle(f);
  if (!read || got < 0x40 || head[0] != 'M' || head[1] != 'Z') return true;
  DWORD at = head[0x3C] | head[0x3D] << 8 | head[0x3E] << 16 | static_cast<DWORD>(head[0x3F]) << 24;
  if (at > got - 6 || memcmp(head + at, "PE\0\0", 4) != 0) return true;
  WORD machine = static_cast<WORD>(head[at + 4] | head[at + 5] << 8);
  return machine != kMachineAmd64;
}

bool imageIs32(const wchar_t *fileName) {
  // The names come from the member table, the same units every time: an exact compare will do.
  for (int i = 0; i < g_widthCount; ++i)
    if (wcscmp(g_widths[i].name, fileName) == 0) return g_widths[i].is32;
  bool is32 = readImageIs32(fileName);
  ImageWidth &w = g_widths[g_widthNext];
  if (wcslen(fileName) < static_cast<size_t>(kPathSize)) {
    wcscpy(w.name, fileName);
    w.is32 = is32;
    g_widthNext = (g_widthNext + 1) % kImageWidths;
    if (g_widthCount < kImageWidths) ++g_widthCount;
  }
  return is32;
}

}  // namespace

void bridgeForgetImages() { g_widthCount = g_widthNext = 0; }

namespace {

// ".SPI" at the end of name, in any case; asked for every member of every selection, so without
// the system's locale-aware compare.
bool endsInSpi(const wchar_t *name, size_t n) {
  if (n < 4 || name[n - 4] != L'.') return false;
  const wchar_t *p = name + n - 3;
  return (p[0] | 0x20) == 's' && (p[1] | 0x20) == 'p' && (p[2] | 0x20) == 'i';
}

}  // namespace

bool memberInHelper(const wchar_t *fileName) {
  Bridge &b = g_bridge;
  if (!fileName) return false;
  if (sizeof(void *) == 4 && !g_state.isolate) return false;
  const size_t n = wcslen(fileName);
  const bool member32 = endsInSpi(fileName, n);
  if (sizeof(void *) == 8) return member32 && imageIs32(fileName);
  if (!member32) return false;
  if (!b.processKnown) {
    wchar_t exe[kPathSize];
    DWORD got = GetModuleFileNameW(nullptr, exe, kPathSize);
    const wchar_t *slash =
        got && got < static_cast<DWORD>(kPathSize) ? wcsrchr(exe, L'\\') : nullptr;
    b.inHelperProcess = slash && lstrcmpiW(slash + 1, kHelperName) == 0;
    b.processKnown = true;
  }
  return !b.inHelperProcess;
}

void bridgeRelease(const wchar_t *memberPath) {
  Bridge &b = g_bridge;
  if (!b.process) return;
  BridgeClaim claim;
  if (!claim.held) return;
  WireCall &c = callPayload<WireCall>();
  if (memberPath) {
    if (!fillCall(c, memberPath, false, false)) return;
  } else {
    memset(&c, 0, sizeof c);
  }
  WireAnswer a;
  CallContext ctx = {};
  runCall(kWireRelease, sizeof c, a, ctx);
}

void bridgeEnd(bool processEnding) {
  Bridge &b = g_bridge;
  if (processEnding) {
    // Threads of the process may be gone; the helper ends on its own when the process does.
    b.process = nullptr;
    b.pipe = nullptr;
    b.end = WireEnd();
    return;
  }
  if (b.process) {
    sendMessage(b.out, kWireQuit, 0, 0);
    if (WaitForSingleObject(b.process, kQuitWait) == WAIT_OBJECT_0) closeHandle(b.process);
  }
  endHelperNow();
  dropSection();
  closeHandle(b.connectEvent);
  AcquireSRWLockExclusive(&b.claimLock);
  if (!b.waiters) closeHandle(b.freed);
  ReleaseSRWLockExclusive(&b.claimLock);
}

DWORD bridgeHelperId() { return g_bridge.process ? g_bridge.processId : 0; }

}  // namespace zemu
