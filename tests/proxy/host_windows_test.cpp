// A member that runs a message loop during a call (a progress window, a modal dialog) runs the
// host's window procedures inside that call. What they do is the host's own: a fault there reaches
// the host's exception frame and disables no member, and their calls into the module are answered
// as the host's calls, but for those that would enter the member that is in its call already.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/host.h"
#include "support/host_catch.h"

namespace {

constexpr UINT kHostMessage = WM_APP + 1;

// What the host's window does when the member's loop dispatches the host's message to it.
enum Action { kFaultInHost, kFaultInHostLibrary, kCallModule };

struct WindowJob {
  Action action;
  std::function<int()> call;                // kCallModule: the call into the module
  zemu::IsSupportedFn libraryFault;         // kFaultInHostLibrary: a host library's function
  bool ran;
  int answer;                               // what the call into the module answered
};
WindowJob g_job;

LRESULT CALLBACK hostWindowProc(HWND window, UINT message, WPARAM wp, LPARAM lp) {
  if (message != kHostMessage) return DefWindowProcA(window, message, wp, lp);
  g_job.ran = true;
  if (g_job.action == kFaultInHost) {
    static int *volatile nowhere = nullptr;
    *nowhere = 1;
  } else if (g_job.action == kFaultInHostLibrary) {
    char head[64] = {};
    g_job.libraryFault("x.arc", reinterpret_cast<zemu::SpiArg>(head));
  } else {
    g_job.answer = g_job.call();
  }
  return 0;
}

class HostWindows : public test::HostTest {
 protected:
  HostWindows() {
    WNDCLASSA c = {};
    c.lpfnWndProc = hostWindowProc;
    c.hInstance = GetModuleHandleA(nullptr);
    c.lpszClassName = "ZemuTestHostWindow";
    RegisterClassA(&c);
    window = CreateWindowExA(0, c.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             c.hInstance, nullptr);
  }
  ~HostWindows() override { DestroyWindow(window); }

  // B runs its loop in the call pump; C takes the files that start with cAccepts.
  void start(const std::string &member, const std::string &pump, int hold,
             const std::string &cAccepts) {
    b = member;
    test::clearFixtureLog(dir.path);
    test::installFixture(dir.path, b, "Accept=SIGB\r\nEntries=|top.txt|5\r\nPump=" + pump + "\r\n");
    test::installFixture(dir.path, "C.SPI", "Accept=" + cAccepts + "\r\nEntries=|c.txt|4\r\n");
    test::writeFile(ini(), "[00AM]\r\nMaskEnable=0\r\nTrapEnable=1\r\nHoldEnable=" +
                               std::to_string(hold) + "\r\n0000=2\r\n0001=" + b +
                               "\r\n0002=C.SPI\r\n");
    archiveB = test::signatureFile(dir / "b.arc", "SIGB");
    archiveC = test::signatureFile(dir / "c.arc", "SIGC");
    proxy.load();
    ASSERT_NE(window, nullptr);
  }
  int select(const std::string &archive) {
    char head[2048] = {};
    memcpy(head, archive == archiveB ? "SIGB" : "SIGC", 4);
    return proxy.isSupported(archive.c_str(), reinterpret_cast<zemu::SpiArg>(head));
  }
  int listing(const std::string &archive) {
    HLOCAL h = nullptr;
    int result = proxy.get<test::GetArchiveInfoFn>("GetArchiveInfo")(archive.c_str(), 0, 0, &h);
    if (h) LocalFree(h);
    return result;
  }
  // GetFile of B's only entry to memory, and the bytes it gave.
  int getFile(std::string &bytes, test::ProgressFn progress = nullptr) {
    HLOCAL h = nullptr;
    int result = proxy.get<test::GetFileFn>("GetFile")(
        archiveB.c_str(), 1000, reinterpret_cast<char *>(&h), 0x100, progress, 0);
    bytes.clear();
    if (h) {
      bytes.assign(static_cast<const char *>(LocalLock(h)), LocalSize(h));
      LocalUnlock(h);
      LocalFree(h);
    }
    return result;
  }
  std::string current() {
    char name[MAX_PATH] = {};
    proxy.get<test::GetCurrentPluginFn>("GetCurrentPlugin")(name, sizeof name);
    return name;
  }
  // B's log lines, but its loads and unloads.
  std::vector<std::string> bCalls() {
    std::vector<std::string> calls;
    for (const std::string &line : test::logWith(test::fixtureLog(dir.path), b + " "))
      if (line.find(" attach pid=") == std::string::npos &&
          line.find(" detach pid=") == std::string::npos)
        calls.push_back(line.substr(b.size() + 1));
    return calls;
  }
  HWND window = nullptr;
  test::Proxy proxy{dir.path};
  std::string b, archiveB, archiveC;
};

TEST_F(HostWindows, AFaultOfTheHostsWindowInsideAMembersLoopReachesTheHost) {
  // A host library outside the member folder, whose IsSupported faults in its own code.
  test::TempDir library("hostlib");
  test::installFixture(library.path, "HOSTLIB.DLL", "Fault=IsSupported\r\nLog=-\r\n");
  HMODULE hostLibrary = LoadLibraryA((library / "HOSTLIB.DLL").c_str());
  ASSERT_NE(hostLibrary, nullptr);
  auto libraryFault = reinterpret_cast<zemu::IsSupportedFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(hostLibrary, "IsSupported")));
  // the call whose loop runs the host's window; where the host's window faults
  const char *calls[] = {"IsSupported", "GetArchiveInfo", "GetFile"};
  const struct {
    Action action;
    const char *where;
  } places[] = {{kFaultInHost, "in the host's image"}, {kFaultInHostLibrary, "in a host library"}};
  int members = 0;
  for (const char *call : calls) {
    for (const auto &place : places) {
      SCOPED_TRACE(std::string(call) + ", " + place.where);
      // A member of a new name each time: the host's unwind leaves B's module loaded. C takes B's
      // files too, so a disabled B would show as C.
      start("B" + std::to_string(++members) + ".SPI", call, 1, "SIGB");
      const std::string name = call;
      if (name != "IsSupported") {
        ASSERT_EQ(select(archiveB), 1);
      }
      g_job = WindowJob{place.action, nullptr, libraryFault, false, -100};
      PostMessageA(window, kHostMessage, 0, 0);
      DWORD caught = test::hostCatch([&] {
        if (name == "IsSupported") {
          select(archiveB);
        } else if (name == "GetArchiveInfo") {
          listing(archiveB);
        } else {
          std::string bytes;
          getFile(bytes);
        }
      });
      EXPECT_TRUE(g_job.ran) << "the member's loop ran the host's window";
      EXPECT_EQ(caught, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION))
          << "the host's own frame saw the host's fault";
      EXPECT_EQ(select(archiveB), 1);
      EXPECT_EQ(current(), b) << "the member is not disabled";
      std::string bytes;
      EXPECT_EQ(getFile(bytes), 0);
      EXPECT_EQ(bytes, "top.t");
      EXPECT_EQ(listing(archiveB), 0);
      proxy.unload();
    }
  }
  FreeLibrary(hostLibrary);
}

// The host's progress callback calls the module: a re-entry, refused as ever.
int g_progressAnswer;
std::function<int()> g_progressCall;
int WINAPI callingProgress(int, int, zemu::SpiLong) {
  g_progressAnswer = g_progressCall();
  return 0;
}

TEST_F(HostWindows, TheHostsWindowsCallTheModuleInsideAMembersLoop) {
  // what the host's window calls while B runs its loop inside GetFile, and its answer: C's files
  // are served; B's are not, since B is in its call (no member is entered twice at once)
  struct Row {
    const char *what;
    int answer;
    std::function<int()> call;
  };
  const Row rows[] = {
      {"IsSupported of C's file", 1, [this] { return select(archiveC); }},
      {"GetArchiveInfo of C's file", 0, [this] { return listing(archiveC); }},
      {"GetPluginInfo 0", 4,
       [this] {
         char type[8] = {};
         return proxy.get<test::GetPluginInfoFn>("GetPluginInfo")(0, type, sizeof type);
       }},
      {"IsSupported of B's file", 0, [this] { return select(archiveB); }},
      {"GetFileInfo of B's file", 8,
       [this] {
         char record[zemu::kEntrySize] = {};
         return proxy.get<test::GetFileInfoFn>("GetFileInfo")(archiveB.c_str(), 0, "top.txt", 0,
                                                              record);
       }},
  };
  // Held or not, the host's selection gives up the held member B while B runs.
  for (int hold : {1, 0}) {
    for (const Row &row : rows) {
      SCOPED_TRACE(std::string(row.what) + ", HoldEnable " + std::to_string(hold));
      start("B.SPI", "GetFile", hold, "SIGC");
      ASSERT_EQ(select(archiveB), 1);
      g_job = WindowJob{kCallModule, row.call, nullptr, false, -100};
      PostMessageA(window, kHostMessage, 0, 0);
      std::string bytes;
      EXPECT_EQ(getFile(bytes), 0) << "B's call ends as ever";
      EXPECT_EQ(bytes, "top.t");
      EXPECT_TRUE(g_job.ran) << "the member's loop ran the host's window";
      EXPECT_EQ(g_job.answer, row.answer);
      const std::vector<std::string> seen = bCalls();
      ASSERT_GE(seen.size(), 4u);
      EXPECT_EQ(seen[2].rfind("GetFile ", 0), 0u) << seen[2];
      EXPECT_EQ(seen[3], "GetFile pumped 1") << "B was entered from inside its own call";
      EXPECT_EQ(select(archiveB), 1);
      EXPECT_EQ(current(), "B.SPI") << "B is not disabled";
      EXPECT_EQ(getFile(bytes), 0);
      proxy.unload();
    }
  }
  // The host's progress callback, which B calls, is inside B's call: its call is refused.
  start("B.SPI", "", 1, "SIGC");
  ASSERT_EQ(select(archiveB), 1);
  g_progressAnswer = -100;
  g_progressCall = [this] { return select(archiveC); };
  std::string bytes;
  EXPECT_EQ(getFile(bytes, callingProgress), 0);
  EXPECT_EQ(g_progressAnswer, 0);
}

}  // namespace
