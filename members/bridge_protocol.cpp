// The wire format's shared checks and names, used alike by the module and the helper.
#include "members/bridge_protocol.h"

#include <stdio.h>
#include <string.h>

namespace zemu {

namespace {

// The security descriptor of ownerOnlySecurity, built on first use; its ACL and the user's SID
// live here because an absolute descriptor only points at them.
struct OwnerSecurity {
  bool built;
  SECURITY_DESCRIPTOR descriptor;
  alignas(8) unsigned char user[256];  // TOKEN_USER with the SID after it
  alignas(8) unsigned char acl[256];
};
OwnerSecurity g_security;

bool buildSecurity(OwnerSecurity &o) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  BOOL read = GetTokenInformation(token, TokenUser, o.user, sizeof o.user, &size);
  CloseHandle(token);
  if (!read) return false;
  PSID sid = reinterpret_cast<TOKEN_USER *>(o.user)->User.Sid;
  ACL *acl = reinterpret_cast<ACL *>(o.acl);
  return IsValidSid(sid) && InitializeAcl(acl, sizeof o.acl, ACL_REVISION) &&
         AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) &&
         InitializeSecurityDescriptor(&o.descriptor, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(&o.descriptor, TRUE, acl, FALSE);
}

}  // namespace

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

void wirePipeName(wchar_t (&out)[64], DWORD hostPid, uint32_t serial) {
  swprintf(out, 64, L"\\\\.\\pipe\\ZEMU00AM-%lu-P%u", static_cast<unsigned long>(hostPid), serial);
}

void wireSectionName(wchar_t (&out)[64], DWORD hostPid, uint32_t serial) {
  swprintf(out, 64, L"Local\\ZEMU00AM-%lu-S%u", static_cast<unsigned long>(hostPid), serial);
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
WireTaken takeServing(WireLane &lane, LONG &seen, HANDLE event, HANDLE peer, DWORD timeout,
                      WireServe serve, uint8_t *out, DWORD &bytes, bool &quit, WPARAM &quitCode) {
  LARGE_INTEGER frequency, start, t;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  const LONGLONG spin = frequency.QuadPart * kWireSpinMicros / 1000000;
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
  const WireTaken taken =
      takeServing(lane, seen, event, peer, timeout, serve, out, bytes, quit, quitCode);
  if (quit) PostQuitMessage(static_cast<int>(quitCode));
  return taken;
}

namespace {

void channelName(wchar_t (&out)[64], DWORD hostPid, uint32_t serial, const wchar_t *part) {
  swprintf(out, 64, L"Local\\ZEMU00AM-%lu-%ls%u", static_cast<unsigned long>(hostPid), part,
           serial);
}

HANDLE channelEvent(DWORD hostPid, uint32_t serial, const wchar_t *part, bool create,
                    SECURITY_ATTRIBUTES *sa) {
  wchar_t name[64];
  channelName(name, hostPid, serial, part);
  if (!create) return OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name);
  HANDLE e = CreateEventW(sa, FALSE, FALSE, name);
  if (e && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(e);
    return nullptr;
  }
  return e;
}

}  // namespace

bool wireOpenChannel(WireEnd &end, DWORD hostPid, uint32_t serial, bool create) {
  memset(&end, 0, sizeof end);
  SECURITY_ATTRIBUTES sa;
  if (create && !ownerOnlySecurity(sa)) return false;
  wchar_t name[64];
  channelName(name, hostPid, serial, L"C");
  if (create) {
    end.section = CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0,
                                     sizeof(WireChannel), name);
    if (end.section && GetLastError() == ERROR_ALREADY_EXISTS) {
      CloseHandle(end.section);
      end.section = nullptr;
    }
  } else {
    end.section = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name);
  }
  if (end.section) {
    end.channel = static_cast<WireChannel *>(
        MapViewOfFile(end.section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(WireChannel)));
  }
  MEMORY_BASIC_INFORMATION info;
  if (end.channel && (!VirtualQuery(end.channel, &info, sizeof info) ||
                      info.RegionSize < sizeof(WireChannel))) {
    UnmapViewOfFile(end.channel);
    end.channel = nullptr;
  }
  if (end.channel) {
    end.toHelperEvent = channelEvent(hostPid, serial, L"H", create, &sa);
    end.toModuleEvent = channelEvent(hostPid, serial, L"M", create, &sa);
  }
  if (end.channel && end.toHelperEvent && end.toModuleEvent) return true;
  wireCloseChannel(end);
  return false;
}

void wireCloseChannel(WireEnd &end) {
  if (end.channel) UnmapViewOfFile(end.channel);
  if (end.section) CloseHandle(end.section);
  if (end.toHelperEvent) CloseHandle(end.toHelperEvent);
  if (end.toModuleEvent) CloseHandle(end.toModuleEvent);
  memset(&end, 0, sizeof end);
}

bool ownerOnlySecurity(SECURITY_ATTRIBUTES &sa) {
  OwnerSecurity &o = g_security;
  if (!o.built) o.built = buildSecurity(o);
  if (!o.built) return false;
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = &o.descriptor;
  sa.bInheritHandle = FALSE;
  return true;
}

}  // namespace zemu
