// Host threads beside the configuration dialog, through the real module: a worker thread whose
// GetFile forwards each progress report of its member to a window of the dialog's thread with
// SendMessage, as viewers do, while that thread is busy in the dialog or in the proxy's exports;
// and another thread's calls into a member while the member's own dialog or description runs
// from the plug-in page.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dialog/resource_ids.h"
#include "driver/dialog_driver.h"
#include "support/host.h"

namespace {

using dlg::section;

constexpr UINT kReport = WM_APP + 7;     // a progress report forwarded to the host's window
constexpr LRESULT kAnswered = 0x5EEDu;   // what the window answers it
constexpr DWORD kWatchdogMs = 30000;     // every report is answered well before this, or never
constexpr int kProgress = 29;            // the member reports 0..28 of 29, then 29 of 29
constexpr int kReports = kProgress + 1;
constexpr UINT kInMemory = 0x100;        // GetFile: the entry into a local block
constexpr zemu::SpiLong kFirstEntry = 1000;  // the fixture's position of its first entry

LRESULT CALLBACK hostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kReport) return kAnswered;
  return DefWindowProcA(window, message, wParam, lParam);
}

// The progress reports of one GetFile, as the worker forwarded them.
struct Reports {
  HWND window;
  DWORD deadline;  // tick count of the watchdog: a report still unanswered then is given up
  int sent;
  int answered;
  std::vector<double> answerMs;  // each answered report's wait for its answer
};

// The host's progress callback: the report goes to the host's window, as SendMessage would send
// it; the watchdog's bound lets a hung wait end so that the test reports instead of hanging.
int WINAPI forwardReport(int num, int denom, zemu::SpiLong lData) {
  Reports &r = *reinterpret_cast<Reports *>(lData);
  ++r.sent;
  const DWORD now = GetTickCount();
  const DWORD left = static_cast<LONG>(r.deadline - now) > 0 ? r.deadline - now : 0;
  LARGE_INTEGER frequency, before, after;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&before);
  DWORD_PTR answer = 0;
  if (left && SendMessageTimeoutA(r.window, kReport, num, denom, SMTO_NORMAL, left, &answer) &&
      answer == static_cast<DWORD_PTR>(kAnswered)) {
    QueryPerformanceCounter(&after);
    ++r.answered;
    r.answerMs.push_back(1000.0 * (after.QuadPart - before.QuadPart) / frequency.QuadPart);
  }
  return 0;
}

class Threads : public dlg::DialogTest {
 protected:
  // One member, A, that accepts the archive x.arc, with the fixture settings more; selected for it.
  void startWithMember(const std::string &more) {
    const std::string m = folder("members");
    test::installFixture(m, "A" ZEMU_PLUGIN_SUFFIX,
                         "Accept=SIGA\r\nEntries=|a.txt|3\r\n" + more);
    start(section("00AM", {"PluginPath=" + m, "0000=1", "0001=A" ZEMU_PLUGIN_SUFFIX,
                           "MaskEnable=0"}));
    members = m;
    archive = test::signatureFile(dir / "x.arc", "SIGA");
    char head[2048] = "SIGA";
    ASSERT_EQ(proxy.isSupported(archive.c_str(), reinterpret_cast<zemu::SpiArg>(head)), 1);
    getFile = proxy.get<test::GetFileFn>("GetFile");
    ASSERT_NE(getFile, nullptr);
  }
  // The first entry into a block, as the worker's call; its result.
  int extract(test::ProgressFn progress, zemu::SpiLong lData) {
    HLOCAL h = nullptr;
    int rc = getFile(archive.c_str(), kFirstEntry, reinterpret_cast<char *>(&h), kInMemory,
                     progress, lData);
    if (h) LocalFree(h);
    return rc;
  }
  std::string members, archive;
  test::GetFileFn getFile = nullptr;
};

// What the dialog's thread does while the worker's reports come: run the dialog, driven by focus
// changes and clicks, or call the proxy's exports from its own message loop.
enum class Meanwhile { kDialog, kExports };

struct ReportCase {
  const char *name;
  Meanwhile meanwhile;
};

// The driver's round on the dialog: focus to the member list and to the mask list and back (no
// lock needed), a selection, and clicks that change the state and change it back.
void driveRound(HWND dialog) {
  SendMessageA(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(dialog, IDC_MEMBER_LIST)),
               TRUE);
  SendMessageA(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(dialog, IDC_MASK_LIST)),
               TRUE);
  dlg::select(dialog, 0);
  dlg::click(dialog, IDC_ENABLE);
  dlg::click(dialog, IDC_ENABLE);
  dlg::click(dialog, IDC_PLUGIN_INFO);
  dlg::click(dialog, IDC_PLUGIN_INFO);
  dlg::click(dialog, IDC_CONFIG);
}

TEST_F(Threads, EveryProgressReportSentToTheDialogsThreadIsAnswered) {
  const ReportCase rows[] = {
      {"the dialog, driven by focus changes and clicks", Meanwhile::kDialog},
      {"the proxy's exports, called from the thread's message loop", Meanwhile::kExports},
  };
  WNDCLASSA wc = {};
  wc.lpfnWndProc = hostWindowProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "ZemuHostWindow";
  RegisterClassA(&wc);
  HWND window = CreateWindowExA(0, wc.lpszClassName, "host", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                nullptr, nullptr, wc.hInstance, nullptr);
  ASSERT_NE(window, nullptr);
  startWithMember("Progress=" + std::to_string(kProgress) + "\r\nProgressGap=20\r\n");
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    Reports reports = {window, GetTickCount() + kWatchdogMs, 0, 0, {}};
    std::atomic<bool> done(false);
    int rc = -1;
    auto work = [&] {
      rc = extract(forwardReport, reinterpret_cast<zemu::SpiLong>(&reports));
      done = true;
      PostMessageA(window, WM_NULL, 0, 0);
    };
    std::thread worker;
    if (row.meanwhile == Meanwhile::kDialog) {
      dlg::runDialog(
          proxy,
          [&](HWND dialog) {
            worker = std::thread(work);
            while (!done) driveRound(dialog);
          },
          window);
    } else {
      auto info = proxy.get<test::GetPluginInfoFn>("GetPluginInfo");
      ASSERT_NE(info, nullptr);
      worker = std::thread(work);
      char head[2048] = "SIGA";
      while (!done) {
        char text[64];
        info(0, text, sizeof text);
        proxy.isSupported(archive.c_str(), reinterpret_cast<zemu::SpiArg>(head));
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
      }
    }
    if (worker.joinable()) worker.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(reports.sent, kReports);
    EXPECT_EQ(reports.answered, reports.sent) << "progress reports unanswered by the watchdog";
    if (!reports.answerMs.empty()) {
      std::vector<double> ms = reports.answerMs;
      std::sort(ms.begin(), ms.end());
      printf("[ times    ] %s: %d of %d reports answered, median %.2f ms, slowest %.2f ms\n",
             row.name, reports.answered, reports.sent, ms[ms.size() / 2], ms.back());
    }
  }
  DestroyWindow(window);
}

// The host's progress callback of a worker that only tells it is inside GetFile.
int WINAPI noteInside(int, int, zemu::SpiLong lData) {
  *reinterpret_cast<std::atomic<bool> *>(lData) = true;
  return 0;
}

// The control that has the focus on the dialog's thread.
HWND focusOf(HWND dialog) {
  GUITHREADINFO info = {};
  info.cbSize = sizeof info;
  GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &info);
  return info.hwndFocus;
}

// While another thread's GetFile holds the module lock, inside its member for seconds, the focus
// moves between the member list and the mask list and back: each move is handled before that call
// ends, since neither the list's nor the edit's focus notifications need the lock.
TEST_F(Threads, FocusChangesWaitForNoOtherThreadsCall) {
  startWithMember("ProgressGap=5000\r\n");  // after its first report GetFile stays 5 s inside
  std::atomic<bool> inside(false), done(false);
  int reached = 0;  // focus changes that reached their control
  bool movedDuringTheCall = false;
  open([&](HWND dialog) {
    std::thread worker([&] {
      extract(noteInside, reinterpret_cast<zemu::SpiLong>(&inside));
      done = true;
    });
    for (DWORD waited = 0; !inside && waited < dlg::kWaitMs; waited += 10) Sleep(10);
    const int targets[] = {IDC_MEMBER_LIST, IDC_MASK_LIST, IDC_MEMBER_LIST};
    for (int id : targets) {
      SendMessageA(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(dialog, id)), TRUE);
      if (focusOf(dialog) == GetDlgItem(dialog, id)) ++reached;
    }
    movedDuringTheCall = inside && !done;
    worker.join();
  });
  EXPECT_TRUE(inside) << "the other thread's call never came";
  EXPECT_EQ(reached, 3) << "a focus change did not reach its control";
  EXPECT_TRUE(movedDuringTheCall) << "the focus changes waited for the other thread's call";
}

// The plug-in page's button, the member's settings beyond the counting, whether the description
// box follows, and the member's call that must have run alone.
struct AloneCase {
  const char *name;
  int button;
  const char *settings;
  bool box;
  const char *logged;
};

// A member counts the calls inside it while another thread extracts from it in a loop and its own
// ConfigurationDlg, or its description for INFO.., runs from the plug-in page: never two at once.
TEST_F(Threads, NoOtherCallRunsInsideAMemberWhileTheDialogCallsIt) {
  const AloneCase rows[] = {
      {"CONFIG", IDC_CONFIG, "", false, "ConfigurationDlg 1"},
      {"INFO.. without an about box", IDC_INFO, "DlgResult=-1\r\n", true, "GetPluginInfo 1"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    proxy.unload();
    startWithMember(std::string("CountCalls=1\r\nLinger=300\r\n"
                                "LingerCalls=GetFile ConfigurationDlg GetPluginInfo\r\n") +
                    row.settings);
    std::atomic<bool> stop(false);
    std::atomic<int> calls(0), failed(0);
    bool boxShown = false;
    open([&](HWND dialog) {
      test::clearFixtureLog(members);
      std::thread worker([&] {
        while (!stop) {
          if (extract(nullptr, 0) != 0) ++failed;
          ++calls;
        }
      });
      dlg::Click click = dlg::clickForPopup(dialog, row.button);
      boxShown = click.popup != nullptr;
      if (click.popup) dlg::answer(click, IDOK);
      click.finish();
      stop = true;
      worker.join();
    });
    EXPECT_EQ(boxShown, row.box);
    const auto log = test::fixtureLog(members);
    EXPECT_EQ(test::logWith(log, row.logged).size(), 1u);
    EXPECT_GE(calls, 1) << "the other thread made no call";
    EXPECT_EQ(failed, 0);
    const auto overlaps = test::logWith(log, "overlap:");
    EXPECT_TRUE(overlaps.empty()) << overlaps.size() << " times two calls ran inside the member, "
                                  << "first: " << (overlaps.empty() ? "" : overlaps[0]);
  }
}

}  // namespace
