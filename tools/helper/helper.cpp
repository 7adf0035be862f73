// The helper's life: it opens the pipe its host made for it, checks that the host serves it, opens
// the channel, answers the hello, then serves one message after another until the host says quit
// or ends. A watcher thread ends the helper as soon as the host process is gone, even while a
// member runs for ever.
#include "tools/helper/helper.h"

#include <stdlib.h>
#include <string.h>

#include "core/state.h"
#include "members/bind.h"
#include "members/trap.h"

namespace zemu {

Helper g_helper;

namespace {

LONG WINAPI lastFilter(EXCEPTION_POINTERS *) {
  // A fault outside the trap means a member broke the helper itself: end without a crash
  // dialog, and the host sees a helper that died.
  TerminateProcess(GetCurrentProcess(), kExitFault);
  return EXCEPTION_EXECUTE_HANDLER;
}

DWORD WINAPI watchHost(void *) {
  WaitForSingleObject(g_helper.host, INFINITE);
  TerminateProcess(GetCurrentProcess(), kExitHostGone);
  return 0;
}

bool parseNumber(const char *text, DWORD &out) {
  if (!text || !*text) return false;
  char *end = nullptr;
  unsigned long value = strtoul(text, &end, 10);
  if (*end || value == 0 || value > 0xFFFFFFFFul) return false;
  out = static_cast<DWORD>(value);
  return true;
}

HANDLE openPipe(DWORD hostPid, uint32_t serial) {
  wchar_t name[64];
  wirePipeName(name, hostPid, serial);
  // Identification only: the host may learn who we are, never act as us.
  HANDLE pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return nullptr;
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
    CloseHandle(pipe);
    return nullptr;
  }
  return pipe;
}

// The hello: the host's version must be ours; our answer names us either way, so that a host of
// another version can tell why we leave.
void greet() {
  Helper &h = g_helper;
  WireHeader header = receiveMessage(h.request);
  if (header.type != kWireHello) endHelper(kExitProtocol);
  WireHello hello;
  memcpy(&hello, h.request + kWireHeaderSize, sizeof hello);
  WireHello answer = {kBridgeVersion, GetCurrentProcessId(), 8 * sizeof(void *), 0};
  sendMessage(kWireHelloAnswer, header.callId, &answer, sizeof answer);
  if (hello.version != kBridgeVersion || hello.pid != h.hostPid) endHelper(kExitProtocol);
}

void serve() {
  Helper &h = g_helper;
  for (;;) {
    WireHeader header = receiveMessage(h.request);
    switch (header.type) {
      case kWireQuit:
        releaseAll();
        return;
      case kWireRelease:
      case kWirePluginInfo:
      case kWireIsSupported:
      case kWireArchiveInfo:
      case kWireFileInfo:
      case kWireGetFile:
      case kWireConfigure:
      case kWireExports:
        h.callId = header.callId;
        serveCall(header);
        h.callId = 0;
        break;
      default:  // a hello again, or a section or progress answer outside a call
        endHelper(kExitProtocol);
    }
  }
}

}  // namespace

void endHelper(UINT code) { TerminateProcess(GetCurrentProcess(), code); for (;;) Sleep(INFINITE); }

void sendMessage(uint32_t type, uint32_t callId, const void *payload, uint32_t size) {
  Helper &h = g_helper;
  WireHeader header = {type, size, callId};
  memcpy(h.out, &header, sizeof header);
  if (size) memcpy(h.out + kWireHeaderSize, payload, size);
  wirePost(h.end.channel->toModule, h.end.toModuleEvent, h.out, kWireHeaderSize + size);
}

WireHeader receiveMessage(uint8_t (&buffer)[kWireMessageLimit]) {
  Helper &h = g_helper;
  DWORD got = 0;
  WireHeader header = {};
  WireTaken taken = wireTake(h.end.channel->toHelper, h.seen, h.end.toHelperEvent, h.host,
                             INFINITE, kWireServeNothing, buffer, got);
  if (taken == kWireGone) endHelper(kExitHostGone);
  if (taken != kWireTaken || !wireMessageValid(buffer, got, false, header))
    endHelper(kExitProtocol);
  return header;
}

void useSection(uint32_t serial, uint64_t size) {
  Helper &h = g_helper;
  if (h.view) UnmapViewOfFile(h.view);
  if (h.section) CloseHandle(h.section);
  h.view = nullptr;
  h.section = nullptr;
  h.viewSize = 0;
  h.sectionSerial = serial;
  if (size == 0 || size > kWireSectionLimit) return;
  wchar_t name[64];
  wireSectionName(name, h.hostPid, serial);
  h.section = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name);
  if (!h.section) return;
  void *view = MapViewOfFile(h.section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0,
                             static_cast<SIZE_T>(size));
  MEMORY_BASIC_INFORMATION info;
  // The host's word on the size is checked against the view the system gives.
  if (!view || !VirtualQuery(view, &info, sizeof info) || info.RegionSize < size) {
    if (view) UnmapViewOfFile(view);
    CloseHandle(h.section);
    h.section = nullptr;
    return;
  }
  h.view = static_cast<uint8_t *>(view);
  h.viewSize = size;
}

bool sectionRoom(uint64_t size) {
  Helper &h = g_helper;
  if (h.view && h.viewSize >= size) return true;
  if (size > kWireSectionLimit) return false;
  WireGrow grow = {size};
  sendMessage(kWireGrow, h.callId, &grow, sizeof grow);
  WireHeader header = receiveMessage(h.reply);
  if (header.type != kWireSection || header.callId != h.callId) endHelper(kExitProtocol);
  WireSection s;
  memcpy(&s, h.reply + kWireHeaderSize, sizeof s);
  useSection(s.serial, s.size);
  return h.view && h.viewSize >= size;
}

}  // namespace zemu

using namespace zemu;

// zemuhelper32.exe HOSTPID SERIAL
int main(int argc, char **argv) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(lastFilter);
  Helper &h = g_helper;
  DWORD serial = 0;
  if (argc != 3 || !parseNumber(argv[1], h.hostPid) || !parseNumber(argv[2], serial))
    return kExitArguments;
  h.host = OpenProcess(SYNCHRONIZE, FALSE, h.hostPid);
  // A process that has ended may still be open elsewhere: it is no host either.
  if (!h.host || WaitForSingleObject(h.host, 0) != WAIT_TIMEOUT) return kExitHost;
  HANDLE watcher = CreateThread(nullptr, 64 * 1024, watchHost, nullptr, 0, nullptr);
  if (!watcher) return kExitHost;
  CloseHandle(watcher);

  h.pipe = openPipe(h.hostPid, serial);
  if (!h.pipe) return kExitPipe;
  // Only the host we serve may be at the other end: a pipe of that name made by anyone else is
  // left at once.
  ULONG server = 0;
  if (!GetNamedPipeServerProcessId(h.pipe, &server) || server != h.hostPid) return kExitPeer;
  if (!wireOpenChannel(h.end, h.hostPid, serial, false)) return kExitPipe;

  // The member loader and the fault trap are set up as the module sets them up at attach: the
  // loader's search flags (a member's libraries beside it and in the system folders, never in the
  // current folder, which is the host's during a call) and the trap's look at the processor (the
  // MXCSR a member leaves changed is put back). The helper has no module lock and counts no
  // refusals: those slots are none.
  g_state.moduleHandle = GetModuleHandleW(nullptr);
  g_state.trapEnable = 1;
  g_state.insideSlot = TlsAlloc();
  g_state.refusedSlot = TLS_OUT_OF_INDEXES;
  g_state.lockHoldSlot = TLS_OUT_OF_INDEXES;
  trapInit();
  loaderInit();

  greet();
  serve();
  return 0;
}
