// The helper sets up the member loader and the fault trap as the module does at attach: a member's
// libraries are looked for beside it and in the system folders, never in the current folder (which
// the helper takes over from the host for every call), and every member call there starts with
// the helper's own control words, MXCSR included, whatever the call before it left.
#include <windows.h>

#include <string.h>

#include "bridge_support.h"
#include "support/wide_text.h"
#include "core/state.h"
#include "members/bind.h"
#include "members/bridge.h"

using namespace zemu;
using namespace test;

namespace {

// The current folder of this process for the length of a test.
struct CurrentFolder {
  char was[MAX_PATH] = {};
  explicit CurrentFolder(const std::string &folder) {
    GetCurrentDirectoryA(sizeof was, was);
    SetCurrentDirectoryA(folder.c_str());
  }
  ~CurrentFolder() { SetCurrentDirectoryA(was); }
};

TEST(HelperSetup, MemberLibrariesAreFoundWhereTheModuleLooks) {
  prepareModuleState();
  loaderInit();
  TempDir dir{"probe-loader"};
  const std::string members = dir / "members\\", current = dir / "current\\";
  CreateDirectoryA(members.c_str(), nullptr);
  CreateDirectoryA(current.c_str(), nullptr);
  const std::string library = buildPath("tests/probe/lib/zemuprobe.dll");
  const std::string member = members + "DEP.SPI";
  copyFileTo(buildPath("tests/probe/dep.spi"), member);
  copyFileTo(library, current + "zemuprobe.dll");
  CurrentFolder inCurrent(current);
  // where the member's library is besides the current folder; the member loads with it beside
  const struct Row {
    const char *name;
    bool beside;
  } rows[] = {{"only in the current folder", false}, {"beside the member too", true}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    if (r.beside) copyFileTo(library, members + "zemuprobe.dll");
    HMODULE here = loadModuleFile(widen(member).c_str());
    EXPECT_EQ(here != nullptr, r.beside) << "the module's own loader";
    if (here) FreeLibrary(here);
    int result = -1;
    char text[32] = {};
    EXPECT_EQ(bridgePluginInfo(result, widen(member).c_str(), false, 0, text, sizeof text),
              r.beside ? kBridgeAnswered : kBridgeMissing);
    EXPECT_STREQ(text, r.beside ? "value 7" : "");
  }
  bridgeEnd(false);
}

TEST(HelperSetup, EveryMemberCallStartsWithTheHelpersControlWords) {
  prepareModuleState();
  TempDir dir{"probe-words"};
  const std::string member = dir / "WORDS.SPI";
  copyFileTo(buildPath("tests/probe/words.spi"), member);
  char head[kHeadSize] = {};
  {
    // The member does leave other words behind: called here without the trap, and put back.
    HMODULE m = LoadLibraryA(member.c_str());
    ASSERT_NE(m, nullptr);
    auto isSupported = reinterpret_cast<IsSupportedFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(m, "IsSupported")));
    unsigned short fpu, fpuAfter;
    unsigned csr, csrAfter;
    __asm__ __volatile__("fnstcw %0" : "=m"(fpu));
    __asm__ __volatile__("stmxcsr %0" : "=m"(csr));
    isSupported("a.arc", reinterpret_cast<SpiArg>(head));
    __asm__ __volatile__("fnstcw %0" : "=m"(fpuAfter));
    __asm__ __volatile__("stmxcsr %0" : "=m"(csrAfter));
    __asm__ __volatile__("fldcw %0" : : "m"(fpu));
    __asm__ __volatile__("ldmxcsr %0" : : "m"(csr));
    FreeLibrary(m);
    EXPECT_EQ(fpuAfter, 0x0C7F);
    EXPECT_EQ(csrAfter, 0x7F80u);
  }
  int result = -1;
  char before[32] = {}, after[32] = {};
  ASSERT_EQ(bridgePluginInfo(result, widen(member).c_str(), true, 0, before, sizeof before),
            kBridgeAnswered);
  EXPECT_STRNE(before, "0c7f 00007f80");
  ASSERT_EQ(bridgeIsSupported(result, widen(member).c_str(), true, "a.arc",
                              reinterpret_cast<SpiArg>(head)),
            kBridgeAnswered);
  ASSERT_EQ(bridgePluginInfo(result, widen(member).c_str(), true, 0, after, sizeof after),
            kBridgeAnswered);
  EXPECT_STREQ(after, before) << "x87 control word and MXCSR as the call before left them";
  bridgeEnd(false);
}

}  // namespace
