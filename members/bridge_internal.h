// What the files of the bridge share, for them alone: the bridge's state (one record, each part
// changed by the file that owns it: the helper's life by bridge_helper.cpp, the section and the
// fill by bridge_section.cpp, the exchange and the claim by bridge_exchange.cpp) and the
// functions one part offers the others. The calls themselves are in bridge.cpp, the widths of
// member images in bridge_images.cpp; members/bridge.h is what the rest of the module sees.
#pragma once

#include <windows.h>

#include <string.h>

#include "base/interface.h"
#include "base/records.h"
#include "members/bridge.h"
#include "members/bridge_protocol.h"

namespace zemu {

constexpr wchar_t kHelperName[] = L"zemuhelper32.exe";
constexpr int kFillParts = 4;  // threads that fill one large block at most (bridge_section.cpp)
constexpr DWORD kEndWait = 5000;  // ms for an ended helper to be gone
// Helpers at once at most: with Isolate=2 each member has its own, and beyond this many the least
// recently used one is ended.
constexpr int kHelperLimit = 64;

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

// A helper kept beside the running one for the member it serves (Isolate=2): what the running
// helper's fields of Bridge hold, swapped in when a call for its member comes.
struct KeptHelper {
  HANDLE process;  // none: the place is free
  DWORD processId;
  WireEnd end;
  LONG seen;
  wchar_t folder[kPathSize];
  wchar_t member[kWireMemberChars];
  bool spoilt;
  uint32_t section;
  uint32_t lastUse;
};

// The bridge's state, all zero until the first call; one per host process.
struct Bridge {
  HANDLE process;           // the running helper, or none
  DWORD processId;
  WireEnd end;              // the channel of the running helper
  LONG seen;                // messages taken from the helper
  wchar_t helperFolder[kPathSize];  // the member folder the running helper loads members from
  wchar_t callFolder[kPathSize];    // the member folder of the call being built
  wchar_t helperMember[kWireMemberChars];  // the one member the running helper serves (Isolate=2),
                                           // or empty: it serves every member of its folder
  wchar_t callMember[kWireMemberChars];    // the member of the call being built with Isolate=2,
                                           // or empty
  uint32_t helperUse;       // the running helper's last use, on the clock useClock
  uint32_t useClock;        // counts the calls that chose a helper
  KeptHelper kept[kHelperLimit - 1];  // the other helpers (Isolate=2)
  bool spoilt;              // the running helper caught a fault or found its heap broken: it is
                            // replaced before the next call
  HANDLE section;           // the shared section, or none; outlives helpers
  uint8_t *view;
  uint64_t sectionSize;
  uint32_t helperSection;   // the section's handle in the running helper's process; 0 until it
                            // has been duplicated there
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
  DWORD processors;         // of the machine, for the fill; 0 until asked
  Fill fill;                // the fill under way, read by its threads
  LONG fillGeneration;
  volatile LONG partState[kFillParts];  // generation * 4 | kPartCaller or kPartWorker
  volatile LONG partDone[kFillParts];   // generation * 4 | kPartFilled or kPartFailed; 0 before
  alignas(8) uint8_t call[kWireMessageLimit];  // the call message, built before the helper runs
  alignas(8) uint8_t out[kWireMessageLimit];   // every other message to the helper
  alignas(8) uint8_t in[kWireMessageLimit];
};
extern Bridge g_bridge;

// What a call needs besides its message: the host's progress callback, and for a dialog the
// sent messages served while waiting, without a time limit.
struct CallContext {
  ProgressFn progress;
  SpiLong lData;
  bool dialog;
};

// The helper's life (bridge_helper.cpp).

// How long the helper may be silent, neither answering nor reporting progress nor sending any other
// message, before it is ended: CallTimeout, 0 for the default, taken within kCallTimeoutLeast and
// kCallTimeoutMost. A member's dialog is never timed.
DWORD bridgeCallTimeout();
void closeHandle(HANDLE &h);
// Ends the running helper at once and forgets it.
void endHelperNow();
// Tells the running helper to quit, so that it releases its members, and ends it when it does not.
void retireHelper();
// A helper to send a call to, made the running one: the one that serves the call's folder (and
// with Isolate=2 its member), or a fresh one when there is none or it has ended since its last
// answer (killed, or crashed outside a call), so that a call is never sent to a process that is
// gone. False when none can be started.
bool helperReady();
// Makes the helper that serves the call being built the running one, without starting one; false
// when there is none.
bool helperServing();
// Runs f with each kept helper in turn made the running one (Isolate=2), and the running one
// back after.
void forEachKeptHelper(void (*f)());

// The data section and the fill of the host's blocks (bridge_section.cpp).

void dropSection();
// A section of at least size bytes; the one there is kept while it is large enough.
bool sectionFor(uint64_t size);
// The section's handle in the running helper's process, duplicated there on first use; 0 when
// there is no section or it cannot be handed over.
uint32_t sectionInHelper();
// Tells the helper the section as it is now, in answer to its request during call callId.
void tellSection(uint32_t callId);
// After a call that needed a very large section: a 32-bit host gives it up again (the helper
// gives up its view when the next call names none).
void trimSection();
// Waits until the helper has put n bytes of the answer's data in place (it does so after the
// answer, a chunk at a time); false when it died first or put nothing more in place for the call
// timeout.
bool awaitReady(uint64_t n);
// A 32-bit member's record as this module's record.
template <typename Char>
void convertRecord(const MemberRecord32<Char> &from, EntryRecord<Char> &to);
// Fills the host's block to with the n bytes of the answer's data in the section, as the helper
// streams them; false when the helper dies or stalls first.
bool fillBytes(uint8_t *to, uint64_t n);
// The listing in the section as a moveable local block of this module's records, ended by a zero
// record, copied as the helper puts it in place. False when the answer's sizes do not add up or
// the helper does not finish; listing is none when memory is short.
template <typename Char>
bool takeListing(const WireAnswer &a, HLOCAL &listing);

// The exchange with the helper and the claim on it (bridge_exchange.cpp).

// Sends the message whose payload of size bytes is in buffer, after room for the header.
void sendToHelper(uint8_t *buffer, uint32_t type, uint32_t callId, uint32_t size);
// Receives the helper's next message into in, checked against the wire format; false after the
// call timeout of silence (see bridge_exchange.cpp for what a waiting thread serves).
bool receiveFromHelper(WireHeader &header, bool dialog);

// The payload of the call message being built.
template <typename T>
T &callPayload() {
  return *reinterpret_cast<T *>(g_bridge.call + kWireHeaderSize);
}

template <typename T>
void sendPayload(uint32_t type, uint32_t callId, const T &payload) {
  memcpy(g_bridge.out + kWireHeaderSize, &payload, sizeof payload);
  sendToHelper(g_bridge.out, type, callId, sizeof payload);
}

template <typename T>
T inPayload() {
  T value;
  memcpy(&value, g_bridge.in + kWireHeaderSize, sizeof value);
  return value;
}

// Runs the call message built in call (of type and payload size) through the helper, as the trap
// runs a member call in process; false when the helper is lost (it is ended then).
bool runCall(uint32_t type, uint32_t size, WireAnswer &answer, const CallContext &ctx);

// Claims the bridge for one call of this thread; false when the call must fail at once (see
// bridge_exchange.cpp).
bool claimBridge(bool dialog);
void releaseBridge();
// The owner's call shows that it runs: it took a step that a call left behind would not take.
void claimBeat();
// Frees what the claim made, unless threads still wait for it; when the module detaches.
void claimEnd();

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

}  // namespace zemu
