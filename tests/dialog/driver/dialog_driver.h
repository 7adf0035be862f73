// Driving the real configuration dialog as a user would: the host's thread opens it with
// ConfigurationDlg(parent, 1) and a second thread finds it by its title, reads and sets its
// controls with SendMessageA, clicks with BM_CLICK and closes it with WM_SYSCOMMAND/SC_CLOSE.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/host.h"

namespace dlg {

constexpr char kTitle[] = "ZEMU configuration (00AM)";
constexpr DWORD kWaitMs = 10000;  // longest wait for a window to appear or a click to finish

// Opens the dialog of proxy on this thread and runs drive(dialog) on a second thread once the
// dialog is up; afterwards any popup the dialog still owns is cancelled and the dialog closed
// with SC_CLOSE. Returns what ConfigurationDlg returned.
int runDialog(const test::Proxy &proxy, const std::function<void(HWND)> &drive,
              HWND parent = nullptr);

// The top-level window with this title, waiting up to kWaitMs for it, or until gaveUp is set;
// none if it never comes.
HWND waitForWindow(const char *title, const std::atomic<bool> *gaveUp = nullptr);

std::string text(HWND dialog, int id);
void setText(HWND dialog, int id, const std::string &value);
bool checked(HWND dialog, int id);
bool enabled(HWND dialog, int id);
// BM_CLICK sent to the control: returns once the dialog has handled the click.
void click(HWND dialog, int id);
// A click whose handler may open a popup (message box, folder browser): popup is the window the
// dialog then owns, or none when the click was handled without one. finish() waits until the
// click has been handled completely, after its popup closed.
struct Click {
  HWND popup;
  std::shared_ptr<std::atomic<bool>> done;
  bool finish() const;
};
Click clickForPopup(HWND dialog, int id);
// Presses the button id (IDOK, IDCANCEL) of a popup and waits for the click that opened it.
void answer(const Click &click, int id);
// A visible top-level window owned by the dialog, or none.
HWND ownedPopup(HWND dialog);
// Waits until the popup is gone; false if it stays.
bool waitGone(HWND popup);
// The message text of a message box.
std::string messageText(HWND box);

std::vector<std::string> listItems(HWND dialog);
// Selects list entry index as a user's click does: LB_SETCURSEL and the LBN_SELCHANGE the list
// then notifies.
void select(HWND dialog, int index);

// What the dialog shows for the selected member.
struct Details {
  bool active;
  std::string masks;      // 1114
  std::string reference;  // 1112
  bool config;            // CONFIG enabled
  std::string version;    // 1001
};
Details details(HWND dialog);

// A test with the proxy in its own fresh folder and its settings file ZEMU.INI beside it.
class DialogTest : public test::HostTest {
 protected:
  DialogTest() : proxy(dir.path) {}
  // A fresh empty folder dir\name\.
  std::string folder(const std::string &name) const;
  // Writes the settings file and loads the proxy, which reads it at attach.
  void start(const std::string &settings);
  int open(const std::function<void(HWND)> &drive) { return runDialog(proxy, drive); }
  test::Proxy proxy;
};

// RELOAD answered with button id of its question; checks the question.
void reload(HWND dialog, int id);

// A settings file section: "[name]\r\n" and key=value lines.
std::string section(const std::string &name, const std::vector<std::string> &lines);

}  // namespace dlg
