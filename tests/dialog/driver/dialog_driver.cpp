// The dialog driver: the second thread that plays the user, and the control readers it uses.
#include "dialog_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/paths.h"
#include "dialog/resource_ids.h"

namespace dlg {

namespace {

// Pause between two looks in the waiting loops, which add up these pauses rather than read a
// clock: kWaitMs of 10000 gives 500 looks.
constexpr DWORD kPollMs = 20;
// Buffer size with the terminating null: a control's text is cut after 4095 characters.
constexpr int kTextMax = 4096;

// Wine waits up to 2 s for a window manager to acknowledge every managed window that closes or
// hides, and Xvfb has none. This program's windows are left unmanaged: Wine's setting for the
// program of this name, read when the first window is made, so setting it before main is in time.
struct Unmanaged {
  Unmanaged() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, sizeof path);
    const char *name = zemu::fileNamePart(path);
    if (!name) return;
    std::string key = std::string("Software\\Wine\\AppDefaults\\") + name + "\\X11 Driver";
    HKEY k;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                        nullptr) != ERROR_SUCCESS)
      return;
    // The size counts the terminating null, as REG_SZ data must: "N" is 2 bytes.
    RegSetValueExA(k, "Managed", 0, REG_SZ, reinterpret_cast<const BYTE *>("N"), 2);
    RegCloseKey(k);
  }
} unmanaged;

// Carries the owner into the enumeration and the match out; found stays null when no window
// matches.
struct OwnedSearch {
  HWND owner;
  HWND found;
};

BOOL CALLBACK findOwned(HWND window, LPARAM param) {
  auto &search = *reinterpret_cast<OwnedSearch *>(param);
  // Hidden owned windows do not count, in step with waitGone, which takes a hidden popup as gone.
  if (GetWindow(window, GW_OWNER) == search.owner && IsWindowVisible(window)) {
    search.found = window;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK findStaticText(HWND window, LPARAM param) {
  char cls[32] = {};
  GetClassNameA(window, cls, sizeof cls);
  if (lstrcmpiA(cls, "Static") != 0) return TRUE;
  char buf[kTextMax] = {};
  SendMessageA(window, WM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf));
  // A static control without text, such as one holding only an icon, is passed over.
  if (!buf[0]) return TRUE;
  *reinterpret_cast<std::string *>(param) = buf;
  return FALSE;
}

// Cancels whatever the dialog still shows on top of itself, so that SC_CLOSE can end it.
void cancelPopups(HWND dialog) {
  // Closing one popup may bring up another, so the search is repeated, but at most 8 times, so
  // that a popup that stays cannot hold the test forever.
  for (int round = 0; round < 8; ++round) {
    HWND popup = ownedPopup(dialog);
    if (!popup) return;
    ADD_FAILURE() << "a popup of the dialog was still open at the end";
    // Posted rather than sent, so that this thread does not block in the popup's handler; waitGone
    // then limits the wait.
    PostMessageA(popup, WM_COMMAND, IDCANCEL, 0);
    PostMessageA(popup, WM_CLOSE, 0, 0);
    waitGone(popup);
  }
}

}  // namespace

HWND waitForWindow(const char *title, const std::atomic<bool> *gaveUp) {
  for (DWORD waited = 0; waited < kWaitMs && !(gaveUp && *gaveUp); waited += kPollMs) {
    HWND w = FindWindowA(nullptr, title);
    if (w) {
      // Returns once the window's thread takes messages, so its set-up is done.
      SendMessageA(w, WM_NULL, 0, 0);
      return w;
    }
    Sleep(kPollMs);
  }
  return nullptr;
}

// ConfigurationDlg blocks the calling thread until the dialog closes, so the user's part has to
// run on another thread. The calling thread handles the messages which that thread sends.
int runDialog(const test::Proxy &proxy, const std::function<void(HWND)> &drive, HWND parent) {
  auto configure = proxy.get<test::ConfigurationDlgFn>("ConfigurationDlg");
  if (!configure) return -100;
  std::atomic<bool> returned(false);
  std::thread user([&] {
    HWND dialog = waitForWindow(kTitle, &returned);
    if (!dialog) {
      ADD_FAILURE() << "the configuration dialog did not open";
      return;
    }
    drive(dialog);
    cancelPopups(dialog);
    SendMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
  });
  int result = configure(parent, 1);
  // Set before the join: if ConfigurationDlg returned without a dialog, the user thread stops
  // looking at once instead of after the full kWaitMs.
  returned = true;
  user.join();
  EXPECT_EQ(FindWindowA(nullptr, kTitle), nullptr) << "the dialog is still there after it returned";
  return result;
}

// Empty also when the dialog has no control of this id, since the buffer starts zeroed.
std::string text(HWND dialog, int id) {
  char buf[kTextMax] = {};
  SendMessageA(GetDlgItem(dialog, id), WM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf));
  return buf;
}

void setText(HWND dialog, int id, const std::string &value) {
  SendMessageA(GetDlgItem(dialog, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(value.c_str()));
}

bool checked(HWND dialog, int id) {
  return SendMessageA(GetDlgItem(dialog, id), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

bool enabled(HWND dialog, int id) {
  // IsWindowEnabled does not go through the dialog's thread, so this message first waits until
  // that thread takes messages again.
  SendMessageA(dialog, WM_NULL, 0, 0);
  return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE;
}

// Not for a button that opens a modal popup: the call would return only after the popup closed,
// and the calling thread could not close it. clickForPopup is for those.
void click(HWND dialog, int id) { SendMessageA(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }

HWND ownedPopup(HWND dialog) {
  OwnedSearch search = {dialog, nullptr};
  EnumWindows(findOwned, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

bool Click::finish() const {
  for (DWORD waited = 0; waited < kWaitMs; waited += kPollMs) {
    if (*done) return true;
    Sleep(kPollMs);
  }
  ADD_FAILURE() << "a click was not handled in time";
  return false;
}

Click clickForPopup(HWND dialog, int id) {
  // The flag is shared because the detached thread may outlive this call and the Click, as after a
  // timeout.
  Click click = {nullptr, std::make_shared<std::atomic<bool>>(false)};
  HWND button = GetDlgItem(dialog, id);
  auto done = click.done;
  // The click returns only when its popup is closed, so it runs on a thread of its own.
  std::thread([button, done] {
    SendMessageA(button, BM_CLICK, 0, 0);
    *done = true;
  }).detach();
  for (DWORD waited = 0; waited < kWaitMs; waited += kPollMs) {
    // A handler waiting in a modal popup has not returned, so done stays false while the popup is
    // open; done without a popup means that none is left to answer.
    if (HWND popup = ownedPopup(dialog)) {
      SendMessageA(popup, WM_NULL, 0, 0);
      click.popup = popup;
      return click;
    }
    if (*done) return click;
    Sleep(kPollMs);
  }
  ADD_FAILURE() << "the click of " << id << " neither returned nor opened a window";
  return click;
}

// A missing popup fails the test and leaves this function only; the caller runs on.
void answer(const Click &click, int id) {
  ASSERT_NE(click.popup, nullptr);
  SendMessageA(GetDlgItem(click.popup, id), BM_CLICK, 0, 0);
  EXPECT_TRUE(waitGone(click.popup));
  // The handler goes on after its popup closes, so what it changes can be read only after this
  // wait.
  click.finish();
}

void reload(HWND dialog, int id) {
  Click click = clickForPopup(dialog, IDC_RELOAD);
  ASSERT_NE(click.popup, nullptr) << "RELOAD asked nothing";
  char title[256] = {};
  GetWindowTextA(click.popup, title, sizeof title);
  EXPECT_STREQ(title, kTitle);
  EXPECT_EQ(messageText(click.popup), "Reload ?");
  answer(click, id);
}

std::string DialogTest::folder(const std::string &name) const {
  std::string path = dir / (name + "\\");
  test::removeTree(path);
  // Makes the last level only, so the folder above must exist.
  CreateDirectoryA(path.c_str(), nullptr);
  return path;
}

void DialogTest::start(const std::string &settings) {
  test::writeFile(ini(), settings);
  proxy.load();
}

bool waitGone(HWND popup) {
  for (DWORD waited = 0; waited < kWaitMs; waited += kPollMs) {
    if (!IsWindow(popup) || !IsWindowVisible(popup)) return true;
    Sleep(kPollMs);
  }
  return false;
}

std::string messageText(HWND box) {
  std::string found;
  EnumChildWindows(box, findStaticText, reinterpret_cast<LPARAM>(&found));
  return found;
}

std::vector<std::string> listItems(HWND dialog) {
  HWND list = GetDlgItem(dialog, IDC_MEMBER_LIST);
  std::vector<std::string> items;
  // A count of 0 or an error (LB_ERR, -1) gives an empty result.
  LRESULT n = SendMessageA(list, LB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < n; ++i) {
    char buf[kTextMax] = {};
    SendMessageA(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(buf));
    items.push_back(buf);
  }
  return items;
}

void select(HWND dialog, int index) {
  HWND list = GetDlgItem(dialog, IDC_MEMBER_LIST);
  SendMessageA(list, LB_SETCURSEL, index, 0);
  // A list box does not notify its parent of LB_SETCURSEL, so without this message the page would
  // go on showing the previous member.
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDC_MEMBER_LIST, LBN_SELCHANGE),
               reinterpret_cast<LPARAM>(list));
}

Details details(HWND dialog) {
  // The order must be that of the fields in Details: swapped texts would still compile.
  return {checked(dialog, IDC_ENABLE), text(dialog, IDC_MASK_LIST),
          text(dialog, IDC_REFERENCE_MASKS), enabled(dialog, IDC_CONFIG),
          text(dialog, IDC_VERSION_TEXT)};
}

// With "00AM" and {"MaskEnable=2"} the result is "[00AM]\r\nMaskEnable=2\r\n".
std::string section(const std::string &name, const std::vector<std::string> &lines) {
  std::string out = "[" + name + "]\r\n";
  for (const auto &line : lines) out += line + "\r\n";
  return out;
}

}  // namespace dlg
