// The helper's life: the module makes the pipe (only the current user may open it, only one
// instance, never a remote client) and the channel, starts zemuhelper32.exe beside the module,
// checks that the pipe's client is that process and that it speaks our version; the messages then
// go through the channel. A helper that is lost is ended at once and forgotten; the next call
// starts a fresh one.
#include "members/bridge_internal.h"

#include <wchar.h>

#include "base/paths.h"
#include "core/state.h"

namespace zemu {

namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;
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
  closeHandle(b.pipe);
  wireCloseChannel(b.end);
  b.seen = 0;
  b.processId = 0;
}

namespace {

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
  if (WaitForMultipleObjects(2, handles, FALSE, bridgeCallTimeout()) != WAIT_OBJECT_0) {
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
    ok = receiveFromHelper(header, false) && header.type == kWireHelloAnswer;
    if (ok) {
      WireHello answer = inPayload<WireHello>();
      ok = answer.version == kBridgeVersion && answer.pid == b.processId && answer.bits == 32;
    }
  }
  if (!ok) endHelperNow();
  return ok;
}

}  // namespace

bool helperReady() {
  Bridge &b = g_bridge;
  if (b.process && WaitForSingleObject(b.process, 0) == WAIT_OBJECT_0) endHelperNow();
  return b.process || startHelper();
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
    sendToHelper(b.out, kWireQuit, 0, 0);
    if (WaitForSingleObject(b.process, kQuitWait) == WAIT_OBJECT_0) closeHandle(b.process);
  }
  endHelperNow();
  dropSection();
  closeHandle(b.connectEvent);
  claimEnd();
}

DWORD bridgeHelperId() { return g_bridge.process ? g_bridge.processId : 0; }

}  // namespace zemu
