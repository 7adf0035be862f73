// The wire format's shared checks, the channel and the start of a helper, used alike by the
// module, the helper and the tests that play either.
#include "members/bridge_protocol.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

namespace zemu {

bool wirePayloadSize(uint32_t type, uint32_t &size) {
  switch (type) {
    case kWireHello:
    case kWireHelloAnswer: size = sizeof(WireHello); return true;
    case kWireQuit: size = 0; return true;
    case kWireSection: size = sizeof(WireSection); return true;
    case kWireProgressAnswer: size = sizeof(WireProgressAnswer); return true;
    case kWireRelease: size = sizeof(WireCall); return true;
    case kWirePluginInfo: size = sizeof(WirePluginInfo); return true;
    case kWireIsSupported: size = sizeof(WireIsSupported); return true;
    case kWireArchiveInfo: size = sizeof(WireArchiveInfo); return true;
    case kWireFileInfo: size = sizeof(WireFileInfo); return true;
    case kWireGetFile: size = sizeof(WireGetFile); return true;
    case kWireConfigure: size = sizeof(WireConfigure); return true;
    case kWireExports: size = sizeof(WireCall); return true;
    case kWireAnswer: size = sizeof(WireAnswer); return true;
    case kWireProgress: size = sizeof(WireProgress); return true;
    case kWireGrow: size = sizeof(WireGrow); return true;
    default: return false;
  }
}

bool wireMessageValid(const void *message, DWORD bytes, bool fromHelper, WireHeader &header) {
  if (bytes < kWireHeaderSize || bytes > kWireMessageLimit) return false;
  memcpy(&header, message, sizeof header);
  uint32_t size;
  if (!wirePayloadSize(header.type, size)) return false;
  if (((header.type & kWireTypeAnswer) != 0) != fromHelper) return false;
  return header.length == bytes - kWireHeaderSize && header.length == size;
}

bool wireTextEnds(const void *field, size_t size, bool wide) {
  if (!wide) return memchr(field, 0, size) != nullptr;
  const wchar_t *w = static_cast<const wchar_t *>(field);
  for (size_t i = 0; i < size / sizeof(wchar_t); ++i)
    if (w[i] == 0) return true;
  return false;
}

void wirePost(WireLane &lane, HANDLE event, const void *message, uint32_t bytes) {
  memcpy(lane.message, message, bytes);
  lane.bytes = bytes;
  // The interlocked operations order the message before the count, and the count before the
  // look at waiting: a reader that set waiting after this count went up finds the count up.
  InterlockedIncrement(&lane.sequence);
  if (InterlockedExchange(&lane.waiting, 0) == 1) SetEvent(event);
}

namespace {

// The posted messages a disabled owner still gets while a dialog of another process is open over
// it: all but keyboard and mouse messages, which stay queued for after the dialog.
const struct {
  UINT first, last;
} kOwnerMessages[] = {
    {0, WM_NCMOUSEMOVE - 1},
    {WM_NCXBUTTONDBLCLK + 1, WM_KEYFIRST - 1},
    {WM_KEYLAST + 1, WM_MOUSEFIRST - 1},
    {WM_MOUSELAST + 1, 0xFFFFFFFF},
};

// Serves this thread's windows while a member's dialog in the helper is open: the messages sent
// to them (the dialog disables its owner and more), painting, timers and other posted messages,
// as the dialog's own message loop would in process. A WM_QUIT is kept for the caller's loop, to
// be posted again once the wait is over: quit is set.
void serveOwner(bool &quit, WPARAM &quitCode) {
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  for (int served = 0; served < 64; ++served) {
    bool got = PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE | PM_QS_PAINT) != 0;
    for (const auto &range : kOwnerMessages) {
      if (got) break;
      got = PeekMessageW(&msg, nullptr, range.first, range.last,
                         PM_REMOVE | PM_QS_POSTMESSAGE) != 0;
    }
    if (!got) return;
    if (msg.message == WM_QUIT) {
      quit = true;
      quitCode = msg.wParam;
      continue;
    }
    DispatchMessageW(&msg);
  }
}

// wireTake, with a WM_QUIT taken meanwhile left to the caller: quit set, its code in quitCode.
// watch: return kWireWoken on a wake without a message; spin: spin before the first sleep.
WireTaken takeServing(WireLane &lane, LONG &seen, HANDLE event, HANDLE peer, DWORD timeout,
                      WireServe serve, bool watch, bool spinFirst, uint8_t *out, DWORD &bytes,
                      bool &quit, WPARAM &quitCode) {
  LARGE_INTEGER frequency, start, t;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  const LONGLONG spin = frequency.QuadPart * kWireSpinMicros / 1000000;
  if (!spinFirst) start.QuadPart -= spin;
  const DWORD began = GetTickCount();
  for (unsigned i = 1;; ++i) {
    if (lane.sequence != seen) break;
    YieldProcessor();
    if (i % 64 != 0) continue;
    QueryPerformanceCounter(&t);
    if (t.QuadPart - start.QuadPart < spin) continue;
    // Nothing yet: sleep until the writer signals, the other side ends, or the time is up.
    InterlockedExchange(&lane.waiting, 1);
    if (lane.sequence != seen) break;
    DWORD left = INFINITE;
    if (timeout != INFINITE) {
      DWORD passed = GetTickCount() - began;
      if (passed >= timeout) return kWireTimedOut;
      left = timeout - passed;
    }
    HANDLE handles[2] = {event, peer};
    const DWORD wake = serve == kWireServeOwner
                           ? QS_SENDMESSAGE | QS_PAINT | QS_POSTMESSAGE | QS_TIMER
                           : QS_SENDMESSAGE;
    DWORD w = serve != kWireServeNothing ? MsgWaitForMultipleObjects(2, handles, FALSE, left, wake)
                                         : WaitForMultipleObjects(2, handles, FALSE, left);
    if (w == WAIT_OBJECT_0 + 1 && lane.sequence == seen) return kWireGone;
    if (w == WAIT_TIMEOUT) return kWireTimedOut;
    if (serve != kWireServeNothing && w == WAIT_OBJECT_0 + 2) {
      if (serve == kWireServeOwner)
        serveOwner(quit, quitCode);
      else
        wireServeSent();
    }
    if (w == WAIT_FAILED) return kWireGone;
    if (watch && w == WAIT_OBJECT_0 && lane.sequence == seen) return kWireWoken;
    // Woken, or a signal left from a message already taken: look again, and spin no more.
    start.QuadPart -= spin;
  }
  seen = lane.sequence;
  MemoryBarrier();
  bytes = lane.bytes;  // read once: the other side may change it while we look
  if (bytes > kWireMessageLimit) return kWireTooLong;
  memcpy(out, lane.message, bytes);
  return kWireTaken;
}

}  // namespace

void wireServeSent() {
  MSG msg;
  // Looking at the queue for sent messages calls their window procedures; nothing is removed.
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}

WireTaken wireTake(WireLane &lane, LONG &seen, HANDLE event, HANDLE peer, DWORD timeout,
                   WireServe serve, uint8_t *out, DWORD &bytes) {
  bool quit = false;
  WPARAM quitCode = 0;
  const WireTaken taken = takeServing(lane, seen, event, peer, timeout, serve, false, true, out,
                                      bytes, quit, quitCode);
  if (quit) PostQuitMessage(static_cast<int>(quitCode));
  return taken;
}

WireTaken wireWatch(WireLane &lane, LONG &seen, HANDLE event, HANDLE peer, DWORD timeout,
                    WireServe serve, bool spin, uint8_t *out, DWORD &bytes) {
  bool quit = false;
  WPARAM quitCode = 0;
  const WireTaken taken = takeServing(lane, seen, event, peer, timeout, serve, true, spin, out,
                                      bytes, quit, quitCode);
  if (quit) PostQuitMessage(static_cast<int>(quitCode));
  return taken;
}

bool wireMakeChannel(WireEnd &end) {
  memset(&end, 0, sizeof end);
  // Unnamed and not inheritable: no other process can open them by a name, and a process this
  // one starts gets them only when it is handed them (wireStartHelper).
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      sizeof(WireChannel), nullptr);
  HANDLE toHelper = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE toModule = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (section && toHelper && toModule && wireMapChannel(end, section, toHelper, toModule))
    return true;
  if (section) CloseHandle(section);
  if (toHelper) CloseHandle(toHelper);
  if (toModule) CloseHandle(toModule);
  return false;
}

bool wireMapChannel(WireEnd &end, HANDLE section, HANDLE toHelper, HANDLE toModule) {
  memset(&end, 0, sizeof end);
  WireChannel *channel = static_cast<WireChannel *>(
      MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(WireChannel)));
  MEMORY_BASIC_INFORMATION info;
  if (!channel) return false;
  if (!VirtualQuery(channel, &info, sizeof info) || info.RegionSize < sizeof(WireChannel)) {
    UnmapViewOfFile(channel);
    return false;
  }
  end.section = section;
  end.channel = channel;
  end.toHelperEvent = toHelper;
  end.toModuleEvent = toModule;
  return true;
}

void wireCloseChannel(WireEnd &end) {
  if (end.channel) UnmapViewOfFile(end.channel);
  if (end.section) CloseHandle(end.section);
  if (end.toHelperEvent) CloseHandle(end.toHelperEvent);
  if (end.toModuleEvent) CloseHandle(end.toModuleEvent);
  memset(&end, 0, sizeof end);
}

namespace {

// An inheritable duplicate of a handle of this process, for one start; none when it fails.
HANDLE inheritable(HANDLE h, DWORD access, DWORD options) {
  HANDLE out = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &out, access, TRUE, options))
    return nullptr;
  return out;
}

}  // namespace

bool wireStartHelper(const wchar_t *exe, const WireEnd &end, const wchar_t *folder, HANDLE host,
                     PROCESS_INFORMATION &pi) {
  memset(&pi, 0, sizeof pi);
  if (!exe || !folder || wcslen(exe) + wcslen(folder) + 64 > kWireCommandChars) return false;
  // The helper gets exactly these handles, under the same values: inheritable duplicates made for
  // this start alone and named in the process's handle list, so that no other handle of this
  // process, inheritable or not, reaches it; the duplicates are closed again at once.
  HANDLE own[4] = {
      host ? inheritable(host, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, 0)
           : inheritable(GetCurrentProcess(), SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, 0),
      inheritable(end.section, 0, DUPLICATE_SAME_ACCESS),
      inheritable(end.toHelperEvent, 0, DUPLICATE_SAME_ACCESS),
      inheritable(end.toModuleEvent, 0, DUPLICATE_SAME_ACCESS),
  };
  bool ok = own[0] && own[1] && own[2] && own[3];
  SIZE_T bytes = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &bytes);
  alignas(8) uint8_t storage[512];
  LPPROC_THREAD_ATTRIBUTE_LIST list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage);
  ok = ok && bytes <= sizeof storage && InitializeProcThreadAttributeList(list, 1, 0, &bytes);
  const bool listMade = ok;
  ok = ok && UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, own, sizeof own,
                                       nullptr, nullptr);
  if (ok) {
    wchar_t command[kWireCommandChars];
    swprintf(command, kWireCommandChars, L"\"%ls\" %lx %lx %lx %lx \"%ls\"", exe,
             static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(own[0])),
             static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(own[1])),
             static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(own[2])),
             static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(own[3])), folder);
    STARTUPINFOEXW si = {};
    si.StartupInfo.cb = sizeof si;
    si.lpAttributeList = list;
    ok = CreateProcessW(exe, command, nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &si.StartupInfo, &pi) != 0;
  }
  if (listMade) DeleteProcThreadAttributeList(list);
  for (HANDLE h : own)
    if (h) CloseHandle(h);
  return ok;
}

}  // namespace zemu
