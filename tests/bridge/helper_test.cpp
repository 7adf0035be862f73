// The helper never trusts a message: this test plays the module towards a real zemuhelper32.exe
// and sends it what a broken or hostile module might. A message that breaks the wire format ends
// the helper; a call with fields out of range, or naming anything but a file of its member folder,
// is refused and the helper serves the next one; a host that did not start it, or that is not
// running, is left at once.
#include <windows.h>

#include <string.h>
#include <wchar.h>

#include "bridge_support.h"
#include "members/bridge_protocol.h"
#include "support/wide_text.h"
#include "tools/helper/helper.h"

using namespace zemu;
using namespace test;

namespace {

// The module's end, played by hand.
struct RawHost {
  WireEnd end = {};
  LONG seen = 0;
  HANDLE process = nullptr;
  uint8_t in[kWireMessageLimit];
  uint8_t out[kWireMessageLimit];

  // Makes a channel and starts a helper for it and the member folder, as the module does; host, when
  // given, is handed over as the helper's host in place of this process.
  bool start(const std::string &folder = buildPath("tests\\"), HANDLE host = nullptr) {
    if (!wireMakeChannel(end)) return false;
    PROCESS_INFORMATION pi;
    if (!wireStartHelper(widen(buildPath("tests/zemuhelper32.exe")).c_str(), end,
                         widen(folder).c_str(), host, pi))
      return false;
    CloseHandle(pi.hThread);
    process = pi.hProcess;
    return true;
  }

  ~RawHost() {
    if (process) {
      TerminateProcess(process, 99);
      CloseHandle(process);
    }
    wireCloseChannel(end);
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

// A call to the member of that file name, for the rows to spoil.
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
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(host.greet());
    host.post(r.type, zeros, r.size, r.length);
    EXPECT_EQ(host.exitCode(), kExitProtocol);
  }
}

TEST(HelperDistrust, LaneLongerThanAnyMessageEndsTheHelper) {
  RawHost host;
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(host.greet());
  WireLane &lane = host.end.channel->toHelper;
  lane.bytes = kWireMessageLimit + 1;
  InterlockedIncrement(&lane.sequence);
  SetEvent(host.end.toHelperEvent);
  EXPECT_EQ(host.exitCode(), kExitProtocol);
}

TEST(HelperDistrust, HelloOfAnotherVersionIsAnsweredThenLeft) {
  RawHost host;
  ASSERT_TRUE(host.start());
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
  std::string member = "B.SPI";
  std::string archive = signatureFile(dir / "a.arc", "FIXT", 64);
  RawHost host;
  ASSERT_TRUE(host.start(dir.path));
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
         m.call.sectionHandle = 0x7ffc;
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

TEST(HelperDistrust, CallsNamingAnythingButAFileOfItsFolderAreRefused) {
  TempDir dir("names");
  const std::string members = dir / "members\\";
  CreateDirectoryA(members.c_str(), nullptr);
  installFixture(members, "GOOD.SPI", "Log=-\r\n");
  // A DLL outside the member folder that leaves its mark when it is loaded.
  const std::string marker = dir / "loaded.log";
  installFixture(dir.path, "OUT.SPI", "Log=" + marker + "\r\n");
  RawHost host;
  ASSERT_TRUE(host.start(members));
  ASSERT_TRUE(host.greet());
  const std::string outside = dir / "OUT.SPI";
  const char *const names[] = {
      outside.c_str(),          // a full path
      "..\\OUT.SPI",            // up out of the folder
      "../OUT.SPI",
      "C:OUT.SPI",              // a drive's current folder
      "GOOD.SPI:stream",        // a stream
      "NUL",                    // devices, with or without an extension
      "con.spi",
      "COM1",
      "LPT9.dll",
      ".",
      "..",
      "GOOD.SPI.",              // the system drops the trailing dot: another name for a file
      "GOOD.SPI ",
      "*.SPI",
      "",
  };
  for (const char *name : names) {
    SCOPED_TRACE(name);
    for (uint32_t type : {kWireExports, kWirePluginInfo}) {
      WirePluginInfo m;
      memset(&m, 0, sizeof m);
      fillCall(m.call, name);
      m.buflen = 64;
      if (type == kWireExports)
        host.post(type, &m.call, sizeof m.call, sizeof m.call);
      else
        host.post(type, m);
      ASSERT_EQ(host.take().type, kWireAnswer);
      EXPECT_EQ(host.answer().status, kWireRefused);
    }
  }
  EXPECT_EQ(GetFileAttributesA(marker.c_str()), INVALID_FILE_ATTRIBUTES)
      << "the DLL outside the member folder was loaded";
  // A member of the folder is served, by its file name.
  WireCall good;
  fillCall(good, "GOOD.SPI");
  host.post(kWireExports, good);
  ASSERT_EQ(host.take().type, kWireAnswer);
  EXPECT_EQ(host.answer().status, kWireAnswered);
  EXPECT_NE(host.answer().code & kExportGetArchiveInfo, 0u);
}

TEST(HelperDistrust, HostThatDidNotStartItIsLeft) {
  // The helper is handed another running process as its host.
  ChildProcess other("bridge_child.exe", "sleep - - 10000");
  ASSERT_NE(other.process, nullptr);
  RawHost host;
  ASSERT_TRUE(host.start(buildPath("tests\\"), other.process));
  EXPECT_EQ(host.exitCode(), kExitPeer);
}

TEST(HelperDistrust, HostThatIsNotRunningIsLeft) {
  ChildProcess gone("bridge_child.exe", "sleep - - 0");
  ASSERT_NE(gone.process, nullptr);
  ASSERT_EQ(gone.wait(10000), 0u);
  RawHost host;
  ASSERT_TRUE(host.start(buildPath("tests\\"), gone.process));
  EXPECT_EQ(host.exitCode(), kExitHost);
}

}  // namespace
