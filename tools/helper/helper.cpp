// The helper's life: it takes the handles its host handed it at the start (the host's process, the
// channel's section and events: no object it could open by a name), checks that the host is the
// process that started it, maps the channel, answers the hello, then serves one message after
// another until the host says quit or ends. A watcher thread ends the helper as soon as the host
// process is gone, even while a member runs for ever.
#include "tools/helper/helper.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "base/paths.h"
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

// One handle value in hex and the space after it; false when there is none.
bool takeHandle(const wchar_t *&p, HANDLE &out) {
  wchar_t *end = nullptr;
  const unsigned long value = wcstoul(p, &end, 16);
  if (end == p || *end != L' ' || value == 0) return false;
  out = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value));
  p = end + 1;
  return true;
}

// The command line "<exe>" HOST CHANNEL TOHELPER TOMODULE "<member folder>" (see wireStartHelper).
bool parseCommandLine(HANDLE (&handles)[4], wchar_t (&folder)[kPathSize]) {
  const wchar_t *p = GetCommandLineW();
  if (*p == L'"') {
    p = wcschr(p + 1, L'"');
    if (!p) return false;
    ++p;
  } else {
    while (*p && *p != L' ') ++p;
  }
  if (*p++ != L' ') return false;
  for (HANDLE &h : handles)
    if (!takeHandle(p, h)) return false;
  if (*p++ != L'"') return false;
  const wchar_t *close = wcschr(p, L'"');
  if (!close || close[1] || close == p) return false;
  const size_t n = static_cast<size_t>(close - p);
  if (n >= static_cast<size_t>(kPathSize)) return false;
  wmemcpy(folder, p, n);
  folder[n] = L'\0';
  // A full path of a folder: a drive's or a share's, ending with its backslash.
  const bool absolute = (n >= 3 && folder[1] == L':' && folder[2] == L'\\') ||
                        (n >= 3 && folder[0] == L'\\' && folder[1] == L'\\');
  return absolute && folder[n - 1] == L'\\';
}

// The process that started this one.
DWORD parentId() {
  struct BasicInformation {  // PROCESS_BASIC_INFORMATION, with the field named
    LONG_PTR exitStatus;
    void *peb;
    ULONG_PTR affinity;
    LONG_PTR priority;
    ULONG_PTR uniqueProcessId;
    ULONG_PTR inheritedFromUniqueProcessId;
  } info = {};
  typedef LONG(WINAPI * QueryFn)(HANDLE, int, void *, ULONG, ULONG *);
  const QueryFn query = reinterpret_cast<QueryFn>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  ULONG got = 0;
  if (!query || query(GetCurrentProcess(), 0, &info, sizeof info, &got) != 0) return 0;
  return static_cast<DWORD>(info.inheritedFromUniqueProcessId);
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

void useSection(uint32_t handle, uint64_t size) {
  Helper &h = g_helper;
  if (h.view) UnmapViewOfFile(h.view);
  if (h.section) CloseHandle(h.section);
  h.view = nullptr;
  h.section = nullptr;
  h.viewSize = 0;
  h.sectionHandle = handle;
  if (handle == 0 || size == 0 || size > kWireSectionLimit) return;
  HANDLE section = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle));
  // Never one of the handles the helper lives by: closing it later would cut the helper off.
  if (section == h.host || section == h.end.section || section == h.end.toHelperEvent ||
      section == h.end.toModuleEvent)
    return;
  void *view = MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0,
                             static_cast<SIZE_T>(size));
  MEMORY_BASIC_INFORMATION info;
  // The host's word on the size is checked against the view the system gives. A handle that is
  // no section of that size is not closed: it may be none the host gave.
  if (!view || !VirtualQuery(view, &info, sizeof info) || info.RegionSize < size) {
    if (view) UnmapViewOfFile(view);
    return;
  }
  h.section = section;
  h.view = static_cast<uint8_t *>(view);
  h.viewSize = size;
}

bool memberFile(const wchar_t *name, wchar_t (&path)[kPathSize]) {
  const size_t n = wcslen(name);
  if (n == 0 || wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) return false;
  for (const wchar_t *p = name; *p; ++p)
    if (*p < 0x20 || wcschr(L"\\/:*?\"<>|", *p)) return false;
  // The system drops trailing dots and spaces, which would make it another file's name.
  if (name[n - 1] == L'.' || name[n - 1] == L' ') return false;
  // A device's name, with or without an extension, opens the device wherever the folder is.
  if (zemu::isDeviceName(name, n)) return false;
  const size_t folder = wcslen(g_helper.memberFolder);
  if (folder + n >= static_cast<size_t>(kPathSize)) return false;
  wmemcpy(path, g_helper.memberFolder, folder);
  wmemcpy(path + folder, name, n + 1);
  return true;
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
  useSection(s.handle, s.size);
  return h.view && h.viewSize >= size;
}

}  // namespace zemu

using namespace zemu;

// zemuhelper32.exe HOST CHANNEL TOHELPER TOMODULE "MEMBERFOLDER"
int main() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(lastFilter);
  Helper &h = g_helper;
  HANDLE handles[4] = {};
  if (!parseCommandLine(handles, h.memberFolder)) return kExitArguments;
  h.host = handles[0];
  h.hostPid = GetProcessId(h.host);
  // A process that has ended may still be open elsewhere: it is no host either.
  if (!h.hostPid || WaitForSingleObject(h.host, 0) != WAIT_TIMEOUT) return kExitHost;
  // The handles came from the process that started this one, and it is the one served.
  if (parentId() != h.hostPid) return kExitPeer;
  HANDLE watcher = CreateThread(nullptr, 64 * 1024, watchHost, nullptr, 0, nullptr);
  if (!watcher) return kExitHost;
  CloseHandle(watcher);
  if (!wireMapChannel(h.end, handles[1], handles[2], handles[3])) return kExitChannel;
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
