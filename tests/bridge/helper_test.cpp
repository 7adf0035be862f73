// The helper never trusts a message: this test plays the module towards a real zemuhelper32.exe
// and sends it what a broken or hostile module might. A message that breaks the wire format ends
// the helper; a call with fields out of range is refused and the helper serves the next one; a
// pipe that its host does not serve, or a host that is not running, is left at once.
#include <windows.h>

#include <string.h>
#include <wchar.h>

#include "bridge_support.h"
#include "members/bridge_protocol.h"
#include "tools/helper/helper.h"

using namespace zemu;
using namespace test;

namespace {

uint32_t g_serial = 700000;  // far above the serials of the bridge in this process

// The module's end, played by hand.
struct RawHost {
  HANDLE pipe = nullptr;
  WireEnd end = {};
  LONG seen = 0;
  HANDLE process = nullptr;
  uint8_t in[kWireMessageLimit];
  uint8_t out[kWireMessageLimit];

  // Makes the pipe and channel of host pid claimed and starts a helper that serves that host.
  bool start(DWORD claimed) {
    uint32_t serial = ++g_serial;
    SECURITY_ATTRIBUTES sa;
    wchar_t name[64];
    wirePipeName(name, claimed, serial);
    if (!ownerOnlySecurity(sa)) return false;
    pipe = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_MESSAGE, 1,
                            4096, 4096, 0, &sa);
    if (pipe == INVALID_HANDLE_VALUE || !wireOpenChannel(end, claimed, serial, true)) return false;
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ConnectNamedPipe(pipe, &ov);
    std::string exe = buildPath("tests/zemuhelper32.exe");
    std::string command =
        test::quoted(exe) + " " + std::to_string(claimed) + " " + std::to_string(serial);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    bool started = CreateProcessA(exe.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                                  nullptr, &si, &pi);
    if (started) {
      CloseHandle(pi.hThread);
      process = pi.hProcess;
      HANDLE handles[2] = {ov.hEvent, process};
      WaitForMultipleObjects(2, handles, FALSE, 10000);
    }
    CloseHandle(ov.hEvent);
    return started;
  }

  ~RawHost() {
    if (process) {
      TerminateProcess(process, 99);
      CloseHandle(process);
    }
    wireCloseChannel(end);
    if (pipe && pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
  }

  void post(uint32_t type, const void *payload, uint32_t size, uint32_t length) {
    WireHeader h = {type, length, 7};
    memcpy(out, &h, sizeof h);
    memcpy(out + kWireHeaderSize, payload, size);
    wirePost(end.channel->toHelper, end.toHelperEvent, out, kWireHeaderSize + size);
  }
  template <typename T>
  void post(uint32_t type, const T &payload) {
    post(type, &payload, sizeof payload, sizeof payload);
  }

  // The helper's next message, or type 0 when none came within 10 s.
  WireHeader take() {
    WireHeader h = {};
    DWORD got = 0;
    if (wireTake(end.channel->toModule, seen, end.toModuleEvent, process, 10000,
                 kWireServeNothing, in, got) == kWireTaken &&
        got >= kWireHeaderSize)
      memcpy(&h, in, sizeof h);
    return h;
  }

  bool greet() {
    WireHello hello = {kBridgeVersion, GetCurrentProcessId(), 8 * sizeof(void *), 0};
    post(kWireHello, hello);
    return take().type == kWireHelloAnswer;
  }

  // The helper's exit code, or STILL_ACTIVE when it still runs after 10 s.
  DWORD exitCode() {
    DWORD code = STILL_ACTIVE;
    if (WaitForSingleObject(process, 10000) == WAIT_OBJECT_0) GetExitCodeProcess(process, &code);
    return code;
  }

  WireAnswer answer() {
    WireAnswer a = {};
    memcpy(&a, in + kWireHeaderSize, sizeof a);
    return a;
  }
};

// A call to the fixture member of folder, for the rows to spoil.
void fillCall(WireCall &c, const std::string &member) {
  memset(&c, 0, sizeof c);
  MultiByteToWideChar(CP_ACP, 0, member.c_str(), -1, c.member, kWireMemberChars);
}

TEST(HelperDistrust, MessagesThatBreakTheFormatEndTheHelper) {
  // name; the message sent after the hello: type, bytes sent, length claimed
  struct Row {
    const char *name;
    uint32_t type;
    uint32_t size;
    uint32_t length;
  } rows[] = {
      {"length not the type's", kWireIsSupported, 100, 100},
      {"claimed length not what came", kWireIsSupported, sizeof(WireIsSupported), 100},
      {"unknown type", 99, 0, 0},
      {"a type of the helper's", kWireAnswer, sizeof(WireAnswer), sizeof(WireAnswer)},
      {"a progress answer outside a call", kWireProgressAnswer, 4, 4},
      {"a section outside a call", kWireSection, sizeof(WireSection), sizeof(WireSection)},
      {"a second hello", kWireHello, sizeof(WireHello), sizeof(WireHello)},
  };
  static uint8_t zeros[kWirePayloadLimit];
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    RawHost host;
    ASSERT_TRUE(host.start(GetCurrentProcessId()));
    ASSERT_TRUE(host.greet());
    host.post(r.type, zeros, r.size, r.length);
    EXPECT_EQ(host.exitCode(), kExitProtocol);
  }
}

TEST(HelperDistrust, LaneLongerThanAnyMessageEndsTheHelper) {
  RawHost host;
  ASSERT_TRUE(host.start(GetCurrentProcessId()));
  ASSERT_TRUE(host.greet());
  WireLane &lane = host.end.channel->toHelper;
  lane.bytes = kWireMessageLimit + 1;
  InterlockedIncrement(&lane.sequence);
  SetEvent(host.end.toHelperEvent);
  EXPECT_EQ(host.exitCode(), kExitProtocol);
}

TEST(HelperDistrust, HelloOfAnotherVersionIsAnsweredThenLeft) {
  RawHost host;
  ASSERT_TRUE(host.start(GetCurrentProcessId()));
  WireHello hello = {kBridgeVersion + 1, GetCurrentProcessId(), 32, 0};
  host.post(kWireHello, hello);
  ASSERT_EQ(host.take().type, kWireHelloAnswer);
  WireHello answer;
  memcpy(&answer, host.in + kWireHeaderSize, sizeof answer);
  EXPECT_EQ(answer.version, kBridgeVersion);
  EXPECT_EQ(answer.bits, 32u);
  EXPECT_EQ(host.exitCode(), kExitProtocol);
}

TEST(HelperDistrust, CallsWithFieldsOutOfRangeAreRefused) {
  TempDir dir("distrust");
  installFixture(dir.path, "B.SPI", "Log=-\r\nAccept=*\r\nEntries=a|x|1\r\n");
  std::string member = dir / "B.SPI";
  std::string archive = signatureFile(dir / "a.arc", "FIXT", 64);
  RawHost host;
  ASSERT_TRUE(host.start(GetCurrentProcessId()));
  ASSERT_TRUE(host.greet());
  // name; how the otherwise good GetArchiveInfo call is spoilt
  struct Row {
    const char *name;
    void (*spoil)(WireArchiveInfo &);
  } rows[] = {
      {"member path without its NUL",
       [](WireArchiveInfo &m) { wmemset(m.call.member, L'A', kWireMemberChars); }},
      {"folder without its NUL",
       [](WireArchiveInfo &m) { wmemset(m.call.folder, L'A', kWireMemberChars); }},
      {"an unknown call flag", [](WireArchiveInfo &m) { m.call.flags = 8; }},
      {"archive path without its NUL",
       [](WireArchiveInfo &m) { memset(m.buf, 'x', sizeof m.buf); }},
      {"an offset beyond 32 bits", [](WireArchiveInfo &m) { m.len = 1ll << 33; }},
      {"an image without a section",
       [](WireArchiveInfo &m) {
         m.flag = kInputMemory;
         m.len = 64;
       }},
      {"an image beyond a section that is not there",
       [](WireArchiveInfo &m) {
         m.flag = kInputMemory;
         m.len = 64;
         m.call.sectionSerial = 999999;
         m.call.sectionSize = 1 << 20;
       }},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    WireArchiveInfo m;
    memset(&m, 0, sizeof m);
    fillCall(m.call, member);
    memcpy(m.buf, archive.c_str(), archive.size() + 1);
    r.spoil(m);
    host.post(kWireArchiveInfo, m);
    ASSERT_EQ(host.take().type, kWireAnswer);
    EXPECT_EQ(host.answer().status, kWireRefused);
    EXPECT_EQ(host.answer().result, kResultInternalError);
  }
  // The helper still serves a good call, and lists the archive.
  WireArchiveInfo good;
  memset(&good, 0, sizeof good);
  fillCall(good.call, member);
  memcpy(good.buf, archive.c_str(), archive.size() + 1);
  host.post(kWireArchiveInfo, good);
  WireHeader h = host.take();
  ASSERT_EQ(h.type, kWireGrow) << "the listing asks for a section";
  WireSection none = {0, 0, 0};
  host.post(kWireSection, none);
  ASSERT_EQ(host.take().type, kWireAnswer);
  EXPECT_EQ(host.answer().status, kWireAnswered);
  EXPECT_EQ(host.answer().result, kResultNoMemory) << "no section granted: no room for it";
}

TEST(HelperDistrust, PipeNotServedByTheHostIsLeft) {
  // The helper is told its host is another process, whose name this test's pipe carries.
  ChildProcess other("bridge_child.exe", "sleep - - 10000");
  ASSERT_NE(other.process, nullptr);
  RawHost host;
  ASSERT_TRUE(host.start(other.pid));
  EXPECT_EQ(host.exitCode(), kExitPeer);
}

TEST(HelperDistrust, HostThatIsNotRunningIsLeft) {
  ChildProcess gone("bridge_child.exe", "sleep - - 0");
  ASSERT_NE(gone.process, nullptr);
  ASSERT_EQ(gone.wait(10000), 0u);
  RawHost host;
  ASSERT_TRUE(host.start(gone.pid));
  EXPECT_EQ(host.exitCode(), kExitHost);
}

}  // namespace
