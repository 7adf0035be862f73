// A helper that breaks the protocol, for the tests of the module's side: it connects as
// zemuhelper32.exe does and then answers as the environment variable ZEMU_FAKE_HELPER says:
//   version   the hello answer names another version
//   pid       the hello answer names another process
//   bits      the hello answer names a 64-bit helper
//   silent    no hello answer at all
//   callid    answers a call under another call id
//   type      answers with a message type of the module's
//   count     a listing whose records are not in the section
//   size      a listing whose size is not its count of records
//   block     an extracted entry larger than the section
//   text      a GetPluginInfo text as long as the host's buffer
//   progress  a progress report in a call without a callback
//   grow      asks for a section beyond the largest one
//   long      a message longer than any message
//   record    a GetFileInfo record of the wrong size
//   stall     a listing answered within a granted section whose data never follows
//   halfstall a large entry (filled by several threads) of which half the data ever follows
//   halfdie   the same, and then the helper ends
// Any other mode answers as a member that returned 0.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "members/bridge_protocol.h"

using namespace zemu;

namespace {

WireEnd g_end;
LONG g_seen;
HANDLE g_host;
uint8_t g_in[kWireMessageLimit];
uint8_t g_out[kWireMessageLimit];
char g_mode[32];

void post(uint32_t type, uint32_t callId, const void *payload, uint32_t size) {
  WireHeader h = {type, size, callId};
  memcpy(g_out, &h, sizeof h);
  memcpy(g_out + kWireHeaderSize, payload, size);
  wirePost(g_end.channel->toModule, g_end.toModuleEvent, g_out, kWireHeaderSize + size);
}

WireHeader take() {
  DWORD got = 0;
  WireHeader h = {};
  if (wireTake(g_end.channel->toHelper, g_seen, g_end.toHelperEvent, g_host, INFINITE,
               kWireServeNothing, g_in, got) != kWireTaken)
    ExitProcess(0);
  memcpy(&h, g_in, sizeof h);
  return h;
}

bool is(const char *mode) { return strcmp(g_mode, mode) == 0; }

// The bad answer to a call; a mode that breaks nothing here answers as a member that said 0.
void answer(const WireHeader &call) {
  WireAnswer a = {};
  uint32_t id = call.callId;
  if (is("callid")) id += 1;
  if (is("count") && call.type == kWireArchiveInfo) {
    a.code = 1;  // a listing was made
    a.count = 10;
    a.size = 10 * sizeof(MemberEntry32);
  } else if (is("size") && call.type == kWireArchiveInfo) {
    a.code = 1;
    a.count = 10;
    a.size = 3;
  } else if (is("block") && call.type == kWireGetFile) {
    a.size = 1 << 20;
  } else if (is("text") && call.type == kWirePluginInfo) {
    WirePluginInfo m;
    memcpy(&m, g_in + kWireHeaderSize, sizeof m);
    a.result = m.buflen;
    a.count = static_cast<uint32_t>(m.buflen);
    memset(a.data, 'T', sizeof a.data);
  } else if (is("record") && call.type == kWireFileInfo) {
    a.count = 100;
  } else if (is("stall") && call.type == kWireArchiveInfo) {
    WireGrow g = {sizeof(MemberEntry32)};
    post(kWireGrow, id, &g, sizeof g);
    take();
    a.code = 1 | kWireStreamed;
    a.count = 1;
    a.size = sizeof(MemberEntry32);
    post(kWireAnswer, id, &a, sizeof a);
    Sleep(INFINITE);
  } else if ((is("halfstall") || is("halfdie")) && call.type == kWireGetFile) {
    const uint64_t size = 32 << 20;
    WireGrow g = {size};
    post(kWireGrow, id, &g, sizeof g);
    take();
    a.code = kWireStreamed;
    a.size = size;
    post(kWireAnswer, id, &a, sizeof a);
    // Half the bytes in place (the section is zero: its contents do not matter here), then no
    // more: the module's parts past the half wait in vain.
    InterlockedExchange(&g_end.channel->ready, static_cast<LONG>(size / 2));
    if (is("halfdie")) {
      Sleep(200);
      ExitProcess(0);
    }
    Sleep(INFINITE);
  } else if (is("progress")) {
    WireProgress p = {0, 1};
    post(kWireProgress, id, &p, sizeof p);
    take();
  } else if (is("grow")) {
    WireGrow g = {kWireSectionLimit + 1};
    post(kWireGrow, id, &g, sizeof g);
    take();
    return;  // then silence: the module has refused the size and waits for the answer
  } else if (is("long")) {
    WireLane &lane = g_end.channel->toModule;
    lane.bytes = kWireMessageLimit + 1;
    InterlockedIncrement(&lane.sequence);
    SetEvent(g_end.toModuleEvent);
    return;
  }
  post(is("type") ? static_cast<uint32_t>(kWireHello) : static_cast<uint32_t>(kWireAnswer), id, &a,
       is("type") ? sizeof(WireHello) : sizeof a);
}

}  // namespace

// Started as zemuhelper32.exe is: "<exe>" HOST CHANNEL TOHELPER TOMODULE "<folder>".
int main() {
  const wchar_t *p = wcschr(GetCommandLineW() + 1, L'"');
  unsigned long v[4] = {};
  if (!p || swscanf(p + 1, L" %lx %lx %lx %lx", &v[0], &v[1], &v[2], &v[3]) != 4) return 2;
  auto handle = [](unsigned long value) { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value)); };
  GetEnvironmentVariableA("ZEMU_FAKE_HELPER", g_mode, sizeof g_mode);
  g_host = handle(v[0]);
  const DWORD host = GetProcessId(g_host);
  if (!host || !wireMapChannel(g_end, handle(v[1]), handle(v[2]), handle(v[3]))) return 3;
  WireHeader hello = take();
  if (is("silent")) Sleep(INFINITE);
  WireHello answer = {kBridgeVersion, GetCurrentProcessId(), 32, 0};
  if (is("version")) answer.version = kBridgeVersion + 1;
  if (is("pid")) answer.pid = host;
  if (is("bits")) answer.bits = 64;
  post(kWireHelloAnswer, hello.callId, &answer, sizeof answer);
  for (;;) {
    WireHeader h = take();
    if (h.type == kWireQuit) return 0;
    ::answer(h);
  }
}
