// The helper's door: only its own host can reach it, and one bad member cannot spoil the calls of
// the others. A third process of the same user finds none of the bridge's objects by a name; a
// member that broke the helper's heap, whether it then faulted or returned, leaves a helper that
// serves no further call, so the next member's call is answered right by a fresh one.
#include <windows.h>

#include <string>

#include "bridge_support.h"
#include "core/state.h"
#include "members/bridge.h"
#include "support/wide_text.h"

using namespace zemu;
using namespace test;

namespace {

class DoorTest : public ::testing::Test {
 protected:
  TempDir dir{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  std::string archive;
  DoorTest() {
    prepareModuleState();
    g_state.callTimeout = 0;
    archive = signatureFile(dir / "a.arc", "FIXT", 64);
  }
  ~DoorTest() override { bridgeEnd(false); }
};

TEST_F(DoorTest, NoObjectOfTheBridgeOpensByName) {
  installFixture(dir.path, "B.SPI", "Log=-\r\nAccept=FIXT\r\nEntries=a|x|1\r\n");
  const std::wstring member = widen(dir / "B.SPI");
  // A running helper with a data section: an image listed from memory.
  std::string image = readFile(archive);
  int result = -1;
  HLOCAL listing = nullptr;
  ASSERT_EQ(bridgeGetArchiveInfo(result, member.c_str(), true, image.data(),
                                 static_cast<SpiLong>(image.size()), kInputMemory, &listing),
            kBridgeAnswered);
  ASSERT_EQ(result, 0);
  ASSERT_NE(listing, nullptr);
  LocalFree(listing);
  ASSERT_NE(bridgeHelperId(), 0u);
  ChildProcess look("bridge_child.exe", "look - - " + std::to_string(GetCurrentProcessId()));
  ASSERT_NE(look.process, nullptr);
  EXPECT_EQ(look.readLine(20000), "opened 0") << "channel, events, sections or pipe by name";
  EXPECT_EQ(look.readLine(20000), "listed 0") << "named objects of the bridge in the session";
  EXPECT_EQ(look.wait(20000), 0u);
}

TEST_F(DoorTest, MemberThatBrokeTheHeapSpoilsNoOtherCall) {
  installFixture(dir.path, "GOOD.SPI",
                 "Log=-\r\nAccept=FIXT\r\nEntries=a|x.txt|5;b|y.bin|7\r\nGenerate=300\r\n");
  const std::wstring good = widen(dir / "GOOD.SPI");
  char head[kHeadSize] = "FIXT";
  // how the bad member ends its call after writing over the helper's heap
  for (const char *kind : {"heap", "heapfault"}) {
    SCOPED_TRACE(kind);
    const std::string bad = std::string("BAD") + kind + ".SPI";
    installFixture(dir.path, bad,
                   std::string("Log=-\r\nAccept=FIXT\r\nFault=IsSupported\r\nFaultKind=") + kind +
                       "\r\n");
    // The good member first, kept loaded in the helper the bad one is about to spoil.
    int result = -1;
    HLOCAL listing = nullptr;
    ASSERT_EQ(bridgeGetArchiveInfo(result, good.c_str(), true, archive.c_str(), 0, 0, &listing),
              kBridgeAnswered);
    ASSERT_EQ(result, 0);
    LocalFree(listing);
    bridgeIsSupported(result, widen(dir / bad).c_str(), true, archive.c_str(),
                      reinterpret_cast<SpiArg>(head));
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      listing = nullptr;
      result = -1;
      EXPECT_EQ(bridgeGetArchiveInfo(result, good.c_str(), true, archive.c_str(), 0, 0, &listing),
                kBridgeAnswered);
      EXPECT_EQ(result, 0);
      ASSERT_NE(listing, nullptr);
      EXPECT_EQ(LocalSize(listing), 303 * sizeof(EntryRecord<char>)) << "302 records and the end";
      LocalFree(listing);
    }
  }
}

}  // namespace
