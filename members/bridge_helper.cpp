// The helper's life: the module makes the channel (an unnamed section and two unnamed events, so
// that no other process can open them by a name), starts zemuhelper32.exe beside the module with
// exactly those handles and the member folder it serves, and checks that it speaks our version;
// the messages then go through the channel. A helper that is lost is ended at once and forgotten;
// one that caught a member's fault is replaced before the next call; the next call starts a fresh
// one, also when its member lies in another folder than the running helper's. With Isolate=2 each
// member has a helper of its own: the one that serves the call is swapped into the running
// helper's fields of the bridge, and the others are kept beside it (kHelperLimit at most, the least
// recently used ended beyond that), so that the exchange and the claim work as with one helper.
#include "members/bridge_internal.h"

#include <wchar.h>

#include <utility>

#include "base/paths.h"
#include "core/state.h"

namespace zemu {

namespace {

constexpr DWORD kQuitWait = 2000;      // ms a helper told to quit may take before it is ended
// CallTimeout is taken within these bounds, so that every sum and difference of ticks the bridge
// makes stays far from the 32-bit wrap and from INFINITE.
constexpr DWORD kCallTimeoutLeast = 100;                 // ms
constexpr DWORD kCallTimeoutMost = 24 * 60 * 60 * 1000;  // ms: a day
static_assert(kDefaultCallTimeout >= kCallTimeoutLeast && kDefaultCallTimeout <= kCallTimeoutMost,
              "the default lies within the bounds");

}  // namespace

Bridge g_bridge;

DWORD bridgeCallTimeout() {
  const uint32_t t = g_state.callTimeout;
  if (t == 0) return kDefaultCallTimeout;
  return t < kCallTimeoutLeast ? kCallTimeoutLeast : t > kCallTimeoutMost ? kCallTimeoutMost : t;
}

void closeHandle(HANDLE &h) {
  if (h) CloseHandle(h);
  h = nullptr;
}

void endHelperNow() {
  Bridge &b = g_bridge;
  if (b.process) {
    TerminateProcess(b.process, 1);
    WaitForSingleObject(b.process, kEndWait);
  }
  closeHandle(b.process);
  wireCloseChannel(b.end);
  b.seen = 0;
  b.processId = 0;
  b.spoilt = false;
  b.helperFolder[0] = L'\0';
  b.helperMember[0] = L'\0';
  // The section's handle in that process went with it; the next helper gets its own.
  b.helperSection = 0;
}

bool bridgeHelperPath(wchar_t (&out)[kPathSize]) {
  DWORD n = GetModuleFileNameW(g_state.moduleHandle, out, kPathSize);
  if (n == 0 || n >= static_cast<DWORD>(kPathSize)) return false;
  wchar_t *slash = wcsrchr(out, L'\\');
  if (!slash) return false;
  slash[1] = L'\0';
  if (wcslen(out) + wcslen(kHelperName) >= static_cast<size_t>(kPathSize)) return false;
  wcscat(out, kHelperName);
  return true;
}

namespace {

// Starts a helper for the member folder of the call being built and greets it; false, with
// nothing left running, when any step fails.
bool startHelper() {
  Bridge &b = g_bridge;
  wchar_t exe[kPathSize];
  // Beside the module by its full path: never a program found through the search path.
  if (!b.callFolder[0] || !bridgeHelperPath(exe) || GetFileAttributesW(exe) == INVALID_FILE_ATTRIBUTES ||
      !wireMakeChannel(b.end))
    return false;
  b.seen = 0;
  PROCESS_INFORMATION pi;
  if (!wireStartHelper(exe, b.end, b.callFolder, nullptr, pi)) {
    wireCloseChannel(b.end);
    return false;
  }
  CloseHandle(pi.hThread);
  b.process = pi.hProcess;
  b.processId = pi.dwProcessId;
  memcpy(b.helperFolder, b.callFolder, sizeof b.helperFolder);
  memcpy(b.helperMember, b.callMember, sizeof b.helperMember);
  WireHello hello = {kBridgeVersion, GetCurrentProcessId(), 8 * sizeof(void *), 0};
  WireHeader header;
  sendPayload(kWireHello, 0, hello);
  bool ok = receiveFromHelper(header, false) && header.type == kWireHelloAnswer;
  if (ok) {
    WireHello answer = inPayload<WireHello>();
    ok = answer.version == kBridgeVersion && answer.pid == b.processId && answer.bits == 32;
  }
  if (!ok) endHelperNow();
  return ok;
}

}  // namespace

void retireHelper() {
  Bridge &b = g_bridge;
  // Told to quit, it releases its members (their entry routines see the release) and ends; one
  // that does not in time is ended.
  if (b.process && WaitForSingleObject(b.process, 0) == WAIT_TIMEOUT) {
    sendToHelper(b.out, kWireQuit, 0, 0);
    WaitForSingleObject(b.process, kQuitWait);
  }
  endHelperNow();
}

namespace {

// Swaps the running helper with the one kept at k; either may be none.
void swapRunning(KeptHelper &k) {
  Bridge &b = g_bridge;
  std::swap(b.process, k.process);
  std::swap(b.processId, k.processId);
  std::swap(b.end, k.end);
  std::swap(b.seen, k.seen);
  std::swap(b.helperFolder, k.folder);
  std::swap(b.helperMember, k.member);
  std::swap(b.spoilt, k.spoilt);
  std::swap(b.helperSection, k.section);
  std::swap(b.helperUse, k.lastUse);
}

void retireKept(KeptHelper &k) {
  if (!k.process) return;
  swapRunning(k);
  retireHelper();
  swapRunning(k);
}

bool runningServesCall() {
  const Bridge &b = g_bridge;
  return wcscmp(b.helperFolder, b.callFolder) == 0 && wcscmp(b.helperMember, b.callMember) == 0;
}

// The kept helper of the call's member, or none.
KeptHelper *keptForCall() {
  Bridge &b = g_bridge;
  for (KeptHelper &k : b.kept)
    if (k.process && wcscmp(k.folder, b.callFolder) == 0 && wcscmp(k.member, b.callMember) == 0)
      return &k;
  return nullptr;
}

// A free place to keep a helper in: when all are taken, the least recently used helper is ended.
KeptHelper &freePlace() {
  Bridge &b = g_bridge;
  KeptHelper *oldest = &b.kept[0];
  for (KeptHelper &k : b.kept) {
    if (!k.process) return k;
    // Ages on the clock, so that its wrap does not matter.
    if (b.useClock - k.lastUse > b.useClock - oldest->lastUse) oldest = &k;
  }
  retireKept(*oldest);
  return *oldest;
}

}  // namespace

bool helperServing() {
  Bridge &b = g_bridge;
  if (b.process && runningServesCall()) return true;
  KeptHelper *k = b.callMember[0] ? keptForCall() : nullptr;
  if (!k) return false;
  // A call the host's own handler unwound left the running helper in the middle of it: it goes
  // here, before another takes its place (runCall would end the wrong one).
  if (b.inCall) {
    endHelperNow();
    b.inCall = false;
  }
  swapRunning(*k);
  return true;
}

void forEachKeptHelper(void (*f)()) {
  for (KeptHelper &k : g_bridge.kept) {
    if (!k.process) continue;
    swapRunning(k);
    f();
    swapRunning(k);
  }
}

bool helperReady() {
  Bridge &b = g_bridge;
  if (!b.callMember[0]) {
    // A helper loads members of its own folder only. Helpers of single members (Isolate was 2
    // before the settings were read again) serve no call now.
    if (b.process && !runningServesCall()) retireHelper();
    for (KeptHelper &k : b.kept) retireKept(k);
  } else if (!runningServesCall()) {
    // The running helper is kept for its member, unless a member may have spoilt it, and the
    // call's member's own helper, if it has one, takes its place.
    if (b.process && b.spoilt) retireHelper();
    if (KeptHelper *k = keptForCall())
      swapRunning(*k);
    else if (b.process)
      swapRunning(freePlace());
  }
  // One that a member may have spoilt serves no other call.
  if (b.process && b.spoilt) retireHelper();
  if (b.process && WaitForSingleObject(b.process, 0) == WAIT_OBJECT_0) endHelperNow();
  if (!b.process && !startHelper()) return false;
  b.helperUse = ++b.useClock;
  return true;
}

void bridgeEnd(bool processEnding) {
  Bridge &b = g_bridge;
  if (processEnding) {
    // Threads of the process may be gone; the helper ends on its own when the process does.
    b.process = nullptr;
    b.end = WireEnd();
    for (KeptHelper &k : b.kept) {
      k.process = nullptr;
      k.end = WireEnd();
    }
    return;
  }
  retireHelper();
  for (KeptHelper &k : b.kept) retireKept(k);
  dropSection();
  claimEnd();
}

DWORD bridgeHelperId() { return g_bridge.process ? g_bridge.processId : 0; }

}  // namespace zemu
