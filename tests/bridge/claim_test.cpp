// Calls of several threads on the bridge: a call that is answering (reporting progress, or simply
// working within CallTimeout) is never cut off by a thread that waits behind it, whatever
// CallTimeout says; the waiting thread keeps serving the messages sent to its windows; a claim
// whose owner has left it (unwound by the host's handler, or the thread ended) is taken over.
#include "members/bridge.h"
#include "members/bridge_internal.h"

#include <windows.h>

#include <functional>
#include <string>

#include "bridge_support.h"
#include "core/state.h"
#include "members/trap.h"
#include "support/host_catch.h"
#include "support/wide_text.h"

using namespace zemu;
using namespace test;

namespace {

constexpr DWORD kLongCall = 6000;  // ms: longer than CallTimeout 500 plus every grace beyond it
constexpr DWORD kReportGap = 50;   // ms between the progress reports of a long GetFile
constexpr DWORD kUnderWay = 20000;  // ms a call may take to reach the member (a helper starts)

class ClaimTest : public ::testing::Test {
 protected:
  TempDir dir{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  std::string archive;  // starts with the fixture's signature "FIXT"
  ClaimTest() {
    prepareModuleState();
    g_state.callTimeout = 0;
    archive = signatureFile(dir / "a.arc", "FIXT", 64);
  }
  ~ClaimTest() override {
    bridgeEnd(false);
    g_state.callTimeout = 0;
  }
  std::wstring member(const std::string &file, const std::string &ini) {
    installFixture(dir.path, file, ini + "Accept=FIXT\r\nEntries=a|x.txt|5\r\n");
    return widen(dir / file);
  }
  // Waits until the member in the helper has logged a line with what: the call is under way.
  bool underWay(const std::string &what) {
    for (DWORD waited = 0; waited < kUnderWay; waited += 20) {
      if (!logWith(fixtureLog(dir.path), what).empty()) return true;
      Sleep(20);
    }
    return false;
  }
};

// A thread of its own for one call; run() starts it, join() waits for it.
struct CallThread {
  HANDLE thread = nullptr;
  std::function<void()> body;
  DWORD endedAt = 0;  // GetTickCount when body returned
  static DWORD WINAPI entry(void *p) {
    CallThread *t = static_cast<CallThread *>(p);
    t->body();
    t->endedAt = GetTickCount();
    return 0;
  }
  void run(std::function<void()> f) {
    body = std::move(f);
    thread = CreateThread(nullptr, 0, &entry, this, 0, nullptr);
  }
  bool join(DWORD ms) {
    if (!thread) return true;
    bool ended = WaitForSingleObject(thread, ms) == WAIT_OBJECT_0;
    if (ended) {
      CloseHandle(thread);
      thread = nullptr;
    }
    return ended;
  }
  ~CallThread() { join(INFINITE); }
};

LONG g_reports;  // progress reports the host saw

int WINAPI countProgress(int, int, SpiLong) {
  InterlockedIncrement(&g_reports);
  return 0;
}

std::string blockBytes(HLOCAL h) {
  if (!h) return "<none>";
  const char *p = static_cast<const char *>(LocalLock(h));
  std::string bytes(p ? p : "", p ? LocalSize(h) : 0);
  LocalUnlock(h);
  LocalFree(h);
  return bytes;
}

// A long call of one thread while a second thread waits for the bridge: the long call answers in
// full with the helper it began with, and the second is served after it, by the same helper.
TEST_F(ClaimTest, AnsweringCallIsNeverCutOffByAThreadWaitingBehindIt) {
  // CallTimeout; the member's keys; true: GetFile reporting progress all along, false: a silent
  // GetPluginInfo that answers within CallTimeout.
  struct Row {
    const char *name;
    uint32_t callTimeout;
    std::string ini;
    bool progress;
  } rows[] = {
      {"GetFile reporting every 50 ms for 6 s, CallTimeout 500", 500,
       "Progress=" + std::to_string(kLongCall / kReportGap) +
           "\r\nProgressGap=" + std::to_string(kReportGap) + "\r\n",
       true},
      {"GetPluginInfo silent for 6 s, CallTimeout 4294967295", 4294967295u,
       "Linger=" + std::to_string(kLongCall) + "\r\nLingerCalls=GetPluginInfo\r\n", false},
  };
  int n = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    g_state.callTimeout = r.callTimeout;
    clearFixtureLog(dir.path);
    const std::wstring slow = member("SLOW" + std::to_string(n) + ".SPI", r.ini);
    const std::wstring quick = member("QUICK" + std::to_string(n++) + ".SPI", "");
    g_reports = 0;
    CallThread owner, waiter;
    BridgeOutcome ownerOutcome = kBridgeLost, waiterOutcome = kBridgeLost;
    int ownerResult = -1, waiterResult = -1;
    HLOCAL block = nullptr;
    DWORD helperAtStart = 0, helperAtEnd = 0;
    owner.run([&] {
      char type[16];
      if (r.progress)
        ownerOutcome = bridgeGetFile(ownerResult, slow.c_str(), false, archive.c_str(), 1000,
                                     reinterpret_cast<char *>(&block), kOutputMemory,
                                     countProgress, 0);
      else
        ownerOutcome =
            bridgePluginInfo(ownerResult, slow.c_str(), false, 0, type, sizeof type);
      helperAtEnd = bridgeHelperId();
    });
    ASSERT_TRUE(underWay(r.progress ? "GetFile" : "GetPluginInfo"));
    helperAtStart = bridgeHelperId();
    waiter.run([&] {
      char type[16];
      waiterOutcome = bridgePluginInfo(waiterResult, quick.c_str(), false, 0, type, sizeof type);
    });
    ASSERT_TRUE(owner.join(kLongCall + 30000));
    ASSERT_TRUE(waiter.join(30000));
    EXPECT_EQ(ownerOutcome, kBridgeAnswered);
    EXPECT_EQ(helperAtEnd, helperAtStart) << "the helper was ended under the owner's call";
    if (r.progress) {
      EXPECT_EQ(ownerResult, 0);
      EXPECT_EQ(blockBytes(block), "x.txt");
      EXPECT_GT(g_reports, static_cast<LONG>(kLongCall / kReportGap))
          << "the member reported along";
    } else {
      EXPECT_EQ(ownerResult, 4) << "the type's length";
    }
    EXPECT_EQ(waiterOutcome, kBridgeAnswered);
    EXPECT_EQ(waiterResult, 4) << "the type's length";
    // The helper serves one call at a time and its member logs each: every line of the waiting
    // thread's member comes after the last of the owner's. (The threads' own end times would race:
    // the owner's thread may be held up between its call's end and its own.)
    const std::vector<std::string> log = fixtureLog(dir.path);
    const std::string slowName = "SLOW" + std::to_string(n - 1) + ".SPI";
    const std::string quickName = "QUICK" + std::to_string(n - 1) + ".SPI";
    size_t lastSlow = 0, firstQuick = log.size();
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].find(slowName) != std::string::npos) lastSlow = i;
      if (log[i].find(quickName) != std::string::npos && firstQuick == log.size()) firstQuick = i;
    }
    EXPECT_LT(firstQuick, log.size()) << "the waiting thread's member was never called";
    EXPECT_GT(firstQuick, lastSlow) << "the waiting thread was served during the owner's call";
    EXPECT_EQ(bridgeHelperId(), helperAtStart) << "one helper served both calls";
  }
}

// A thread with a window that waits for the bridge behind another thread's call keeps answering
// the messages sent to its window meanwhile.
TEST_F(ClaimTest, WaitingWindowThreadAnswersSentMessages) {
  g_state.callTimeout = 500;
  const std::wstring slow = member("SLOW.SPI", "Progress=80\r\nProgressGap=50\r\n");  // 4 s
  const std::wstring quick = member("QUICK.SPI", "");
  HWND window = CreateWindowExA(0, "STATIC", "waiting thread", WS_POPUP, 0, 0, 20, 20, nullptr,
                                nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  CallThread owner, sender;
  BridgeOutcome ownerOutcome = kBridgeLost;
  int ownerResult = -1;
  HLOCAL block = nullptr;
  owner.run([&] {
    ownerOutcome = bridgeGetFile(ownerResult, slow.c_str(), false, archive.c_str(), 1000,
                                 reinterpret_cast<char *>(&block), kOutputMemory, countProgress,
                                 0);
  });
  ASSERT_TRUE(underWay("GetFile"));
  // While this thread waits below, another sends its window a message and waits for the answer.
  LRESULT sent = 0;
  DWORD answeredAt = 0;
  sender.run([&] {
    Sleep(500);
    DWORD_PTR answer = 0;
    sent = SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_NORMAL, 1500, &answer);
    answeredAt = GetTickCount();
  });
  int result = -1;
  char type[16];
  EXPECT_EQ(bridgePluginInfo(result, quick.c_str(), false, 0, type, sizeof type), kBridgeAnswered);
  const DWORD servedAt = GetTickCount();
  ASSERT_TRUE(sender.join(30000));
  ASSERT_TRUE(owner.join(30000));
  EXPECT_NE(sent, 0) << "the sent message was not answered while the thread waited";
  EXPECT_LE(static_cast<LONG>(answeredAt - servedAt), 0) << "answered only after the wait";
  EXPECT_EQ(ownerOutcome, kBridgeAnswered);
  EXPECT_EQ(ownerResult, 0);
  EXPECT_EQ(blockBytes(block), "x.txt");
  EXPECT_EQ(result, 4);
  DestroyWindow(window);
}

// A thread with a window whose own bridged call is under way answers the messages sent to its
// window while the member works.
TEST_F(ClaimTest, WindowThreadInABridgedCallAnswersSentMessages) {
  const std::wstring slow = member("SLOW.SPI", "Linger=3000\r\nLingerCalls=GetPluginInfo\r\n");
  HWND window = CreateWindowExA(0, "STATIC", "calling thread", WS_POPUP, 0, 0, 20, 20, nullptr,
                                nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  CallThread sender;
  LRESULT sent = 0;
  DWORD answeredAt = 0;
  sender.run([&] {
    if (!underWay("GetPluginInfo")) return;
    DWORD_PTR answer = 0;
    sent = SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_NORMAL, 1500, &answer);
    answeredAt = GetTickCount();
  });
  int result = -1;
  char type[16];
  EXPECT_EQ(bridgePluginInfo(result, slow.c_str(), false, 0, type, sizeof type), kBridgeAnswered);
  const DWORD answeredHere = GetTickCount();
  ASSERT_TRUE(sender.join(30000));
  EXPECT_EQ(result, 4);
  EXPECT_NE(sent, 0) << "the sent message was not answered while the member worked";
  EXPECT_LE(static_cast<LONG>(answeredAt - answeredHere), 0) << "answered only after the call";
  DestroyWindow(window);
}

// CallTimeout as the bridge takes it: 0 is the default, the rest lies within a tenth of a second
// and a day, so that no sum of ticks wraps.
TEST(CallTimeout, IsTakenWithinItsBounds) {
  // CallTimeout in the settings, the silence the bridge allows
  const struct {
    uint32_t set;
    DWORD taken;
  } rows[] = {
      {0, 30000},         {1, 100},           {99, 100},          {100, 100},
      {500, 500},         {86400000, 86400000}, {86400001, 86400000}, {0x7FFFFFFF, 86400000},
      {4294967294u, 86400000}, {4294967295u, 86400000},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::to_string(r.set));
    g_state.callTimeout = r.set;
    EXPECT_EQ(bridgeCallTimeout(), r.taken);
  }
  g_state.callTimeout = 0;
}

int WINAPI raisingProgress(int, int, SpiLong) {
  RaiseException(0xE0000BAD, 0, 0, nullptr);
  return 0;
}

// A claim left by a call the host's own handler unwound is taken over by another thread, whether
// the thread that left it lives on (idle in the host) or has ended; the call then gets a fresh
// helper, since the old one was left in the middle of the unwound call.
TEST_F(ClaimTest, LeftClaimIsTakenOverByAnotherThread) {
  const std::wstring m = member("B.SPI", "");
  for (bool ownerEnds : {false, true}) {
    SCOPED_TRACE(ownerEnds ? "the owner thread has ended" : "the owner thread lives on");
    HANDLE left = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE finish = CreateEventA(nullptr, TRUE, ownerEnds, nullptr);
    CallThread owner;
    DWORD caught = 0;
    owner.run([&] {
      HLOCAL block = nullptr;
      int result = -1;
      caught = hostCatch([&] {
        bridgeGetFile(result, m.c_str(), false, archive.c_str(), 1000,
                      reinterpret_cast<char *>(&block), kOutputMemory, raisingProgress, 0);
      });
      SetEvent(left);
      WaitForSingleObject(finish, INFINITE);  // the host's thread, idle
    });
    ASSERT_EQ(WaitForSingleObject(left, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(caught, 0xE0000BADu);
    if (ownerEnds) {
      ASSERT_TRUE(owner.join(30000));
    }
    const DWORD before = bridgeHelperId();
    int result = -1;
    char type[16];
    EXPECT_EQ(bridgePluginInfo(result, m.c_str(), false, 0, type, sizeof type), kBridgeAnswered);
    EXPECT_EQ(result, 4);
    EXPECT_NE(bridgeHelperId(), before) << "the helper left in the unwound call was kept";
    SetEvent(finish);
    ASSERT_TRUE(owner.join(30000));
    CloseHandle(left);
    CloseHandle(finish);
  }
}

}  // namespace
