// The module never trusts an answer: against a helper that breaks the protocol (fake_helper, put
// beside a stand-in module as zemuhelper32.exe), every call fails as a lost helper would, the
// helper is ended, and nothing of the host's is written.
#include <windows.h>

#include <string.h>

#include "bridge_support.h"
#include "support/wide_text.h"
#include "core/state.h"
#include "members/bridge.h"

using namespace zemu;
using namespace test;

namespace {

class AnswerTest : public ::testing::Test {
 protected:
  TempDir dir{"answers"};
  HMODULE stand = nullptr;  // the bridge looks for the helper beside the module, this one
  AnswerTest() {
    prepareModuleState();
    g_state.callTimeout = 3000;
    copyFileTo(buildPath("tests/fake_helper.exe"), dir / "zemuhelper32.exe");
    installFixture(dir.path, "MOD.SPI", "Log=-\r\n");
    stand = LoadLibraryA((dir / "MOD.SPI").c_str());
    if (stand) g_state.moduleHandle = stand;
  }
  ~AnswerTest() override {
    bridgeEnd(false);
    SetEnvironmentVariableA("ZEMU_FAKE_HELPER", nullptr);
    g_state.moduleHandle = GetModuleHandleA(nullptr);
    g_state.callTimeout = 0;
    if (stand) FreeLibrary(stand);
  }
};

enum Call { kIsSupported, kListing, kEntry, kText, kRecord };

// Makes the call; false when it wrote anything of the host's.
bool call(Call c, const std::string &member, const std::string &archive, int &result,
          BridgeOutcome &outcome) {
  const std::wstring path = widen(member);
  const wchar_t *m = path.c_str();
  switch (c) {
    case kIsSupported: {
      char head[kHeadSize] = "FIXT";
      outcome =
          bridgeIsSupported(result, m, false, archive.c_str(), reinterpret_cast<SpiArg>(head));
      return true;
    }
    case kListing: {
      HLOCAL listing = reinterpret_cast<HLOCAL>(1);
      outcome = bridgeGetArchiveInfo(result, m, false, archive.c_str(), 0, 0, &listing);
      return listing == nullptr;
    }
    case kEntry: {
      HLOCAL block = nullptr;
      outcome = bridgeGetFile(result, m, false, archive.c_str(), 1000,
                              reinterpret_cast<char *>(&block), kOutputMemory, nullptr, 0);
      return block == nullptr;
    }
    case kText: {
      char buf[16];
      memset(buf, '#', sizeof buf);
      outcome = bridgePluginInfo(result, m, false, 1, buf, 8);
      return std::string(buf, sizeof buf) == std::string(sizeof buf, '#');
    }
    case kRecord: {
      ArchiveEntry record;
      memset(&record, '#', sizeof record);
      outcome = bridgeGetFileInfo(result, m, false, archive.c_str(), 0, "x", 0, &record);
      return reinterpret_cast<unsigned char *>(&record)[0] == '#';
    }
  }
  return false;
}

TEST_F(AnswerTest, BrokenAnswersEndTheHelper) {
  ASSERT_NE(stand, nullptr);
  std::string member = dir / "MOD.SPI";
  std::string archive = signatureFile(dir / "a.arc", "FIXT", 64);
  // the fake helper's mode; the call that meets it
  struct Row {
    const char *mode;
    Call call;
  } rows[] = {
      {"version", kIsSupported}, {"pid", kIsSupported},    {"bits", kIsSupported},
      {"silent", kIsSupported},  {"callid", kIsSupported}, {"type", kIsSupported},
      {"long", kIsSupported},    {"count", kListing},      {"size", kListing},
      {"grow", kListing},        {"stall", kListing},      {"block", kEntry},
      {"progress", kEntry},      {"halfstall", kEntry},    {"halfdie", kEntry},
      {"text", kText},           {"record", kRecord},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.mode);
    SetEnvironmentVariableA("ZEMU_FAKE_HELPER", r.mode);
    int result = -1;
    BridgeOutcome outcome = kBridgeAnswered;
    EXPECT_TRUE(call(r.call, member, archive, result, outcome)) << "the host's buffer was written";
    EXPECT_EQ(outcome, kBridgeLost);
    EXPECT_EQ(result, r.call == kIsSupported || r.call == kText ? 0 : kResultInternalError);
    EXPECT_EQ(bridgeHelperId(), 0u);
    EXPECT_TRUE(helpersOf(GetCurrentProcessId()).empty()) << "the broken helper was ended";
  }
  // The same fake, answering as it should, serves a call: the rows failed for their answers.
  SetEnvironmentVariableA("ZEMU_FAKE_HELPER", "none");
  int result = -1;
  BridgeOutcome outcome = kBridgeLost;
  call(kIsSupported, member, archive, result, outcome);
  EXPECT_EQ(outcome, kBridgeAnswered);
}

}  // namespace
