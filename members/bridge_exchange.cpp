// The exchange with the helper and the claim on it. One call at a time uses the helper: a thread
// claims the bridge for its call and gives it up after; the call message goes out, and the
// helper's messages are served (progress reports, requests for a larger section) until its answer
// comes. The module never trusts a message: one of the wrong type, call or size ends the helper
// like a timeout does.
#include "members/bridge_internal.h"

#include <winternl.h>

#include "core/state.h"
#include "members/trap.h"

namespace zemu {

namespace {

constexpr DWORD kClaimSlice = 50;      // ms a thread waiting for the bridge sleeps between looks

}  // namespace

void sendToHelper(uint8_t *buffer, uint32_t type, uint32_t callId, uint32_t size) {
  Bridge &b = g_bridge;
  WireHeader header = {type, size, callId};
  memcpy(buffer, &header, sizeof header);
  wirePost(b.end.channel->toHelper, b.end.toHelperEvent, buffer, kWireHeaderSize + size);
}

// Receives the helper's next message into in, checked against the wire format; false after
// CallTimeout of silence. A dialog call waits without limit and serves this thread's windows as
// a modal dialog's loop does: the member's dialog sends its owner WM_ENABLE and more, and would
// otherwise wait for ever. Any other call on a thread with windows serves the messages sent to
// them while the member works, so that their senders are answered; only inside the trapped call,
// where a call into the module from one of them is a re-entry and refused (the greeting of a
// fresh helper may come before it).
bool receiveFromHelper(WireHeader &header, bool dialog) {
  Bridge &b = g_bridge;
  DWORD got = 0;
  const WireServe serve = dialog                                  ? kWireServeOwner
                          : insideMember() && IsGUIThread(FALSE) ? kWireServeSent
                                                                  : kWireServeNothing;
  return wireTake(b.end.channel->toModule, b.seen, b.end.toModuleEvent, b.process,
                  dialog ? INFINITE : bridgeCallTimeout(), serve, b.in, got) == kWireTaken &&
         wireMessageValid(b.in, got, true, header);
}

namespace {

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

// The owner's exchange begins (mark: the trap's frame it runs in) or has ended (0).
void markExchange(ULONG_PTR mark) {
  Bridge &b = g_bridge;
  AcquireSRWLockExclusive(&b.claimLock);
  b.ownerMark = mark;
  b.ownerBeat = GetTickCount();
  ReleaseSRWLockExclusive(&b.claimLock);
}

// The member's progress in the call under way, as the module hands it to the host's callback:
// the reports the board showed and the ones handed on, and when the callback may next be called.
struct Watch {
  ProgressFn thunk;    // the host's callback through the trap's thunk, or none
  LONG shown;          // the board's report count last looked at
  LONG handed;         // the report count the callback last got the position of
  bool stopped;        // the callback asked to stop: it is not called again in this call
  LONGLONG nextCall;   // performance counter: not before this the callback is called again
  LONGLONG gap;        // kWireProgressGap in performance counter units
  LONGLONG frequency;  // performance counter units a second
};

LONGLONG counterNow() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

// Hands the board's latest position to the host's callback; a nonzero answer is put on the board
// for the member's next report. Returns the answer.
int handProgress(Watch &w) {
  WireBoard &board = g_bridge.end.channel->board;
  const LONG reports = board.reports;
  MemoryBarrier();
  const LONGLONG position = InterlockedCompareExchange64(&board.position, 0, 0);
  w.handed = w.shown = reports;
  // From here on a report wakes this thread again.
  InterlockedExchange(&board.handed, reports);
  // The proxy's thunk calls the host's callback as in process: its exceptions are the host's.
  const int answer = w.thunk(wireNum(position), wireDenom(position), 0);
  if (answer != 0) {
    InterlockedExchange(&board.stop, answer);
    w.stopped = true;
  }
  w.nextCall = counterNow() + w.gap;
  return answer;
}

// Waits for the helper's next message, in the meantime handing the member's progress to the host
// (at most every kWireProgressGap ms). Silence is CallTimeout without a message or a new report;
// the host's callback does not count, as it is the host's time. False when the helper is lost.
bool receiveWatching(WireHeader &header, Watch &w, bool dialog) {
  Bridge &b = g_bridge;
  if (!w.thunk || dialog) return receiveFromHelper(header, dialog);
  const WireServe serve = insideMember() && IsGUIThread(FALSE) ? kWireServeSent : kWireServeNothing;
  const DWORD limit = bridgeCallTimeout();
  const WireBoard &board = b.end.channel->board;
  DWORD life = GetTickCount();
  bool spin = true;
  for (;;) {
    const DWORD passed = GetTickCount() - life;
    if (passed >= limit) return false;
    DWORD wait = limit - passed;
    const bool pending = !w.stopped && w.shown != w.handed;
    if (pending) {
      const LONGLONG left = w.nextCall - counterNow();
      if (left <= 0) {
        handProgress(w);
        life = GetTickCount();
        continue;
      }
      const DWORD due = static_cast<DWORD>(left * 1000 / w.frequency + 1);
      wait = wait < due ? wait : due;
    }
    DWORD got = 0;
    const WireTaken taken = wireWatch(b.end.channel->toModule, b.seen, b.end.toModuleEvent,
                                      b.process, wait, serve, spin, b.in, got);
    spin = false;
    if (taken == kWireTaken) return wireMessageValid(b.in, got, true, header);
    if (taken != kWireWoken && taken != kWireTimedOut) return false;
    const LONG reports = board.reports;
    if (reports != w.shown) {
      // A new report is a sign of life, as any message is.
      w.shown = reports;
      life = GetTickCount();
      claimBeat();
    }
  }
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
  c.sectionHandle = sectionInHelper();
  c.sectionSize = c.sectionHandle ? b.sectionSize : 0;
  WireBoard &board = b.end.channel->board;
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  Watch w = {};
  w.thunk = thunk;
  w.shown = w.handed = board.reports;
  w.frequency = frequency.QuadPart;
  w.gap = frequency.QuadPart * kWireProgressGap / 1000;
  w.nextCall = counterNow() + w.gap;
  // The post's interlocked count orders these before the call the helper reads.
  board.stop = 0;
  board.handed = w.handed;
  sendToHelper(b.call, type, callId, size);
  bool ok = true;
  while (ok) {
    WireHeader header;
    if (!receiveWatching(header, w, ctx.dialog) || header.callId != callId) {
      ok = false;
      continue;
    }
    claimBeat();
    if (header.type == kWireAnswer) {
      answer = inPayload<WireAnswer>();
      // The last position the member reported reaches the host, unless the host asked to stop.
      if (thunk && !w.stopped && board.reports != w.handed) handProgress(w);
      return true;
    } else if (header.type == kWireProgress && thunk && !w.stopped) {
      // The member's first report waits for the host's answer, as in process; the board holds its
      // position too.
      WireProgressAnswer reply = {handProgress(w)};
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

}  // namespace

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

void claimBeat() { g_bridge.ownerBeat = GetTickCount(); }

void claimEnd() {
  Bridge &b = g_bridge;
  AcquireSRWLockExclusive(&b.claimLock);
  if (!b.waiters) closeHandle(b.freed);
  ReleaseSRWLockExclusive(&b.claimLock);
}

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

}  // namespace zemu
