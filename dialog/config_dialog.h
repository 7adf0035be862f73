// The configuration dialog's pieces shared by its frame (config_dialog.cpp: entry point, upper
// group, closing) and its plug-in page (plugin_page.cpp: the member list and its buttons).
// Both run on the thread inside ConfigurationDlg and change g_state directly, holding the lock.
#pragma once

#include <windows.h>

#include "base/interface.h"

namespace zemu {

// Window title of the open dialog and name of the mutex that keeps it to one at a time.
constexpr char kDialogTitle[] = "ZEMU configuration (00AM)";

constexpr int kFncAbout = 0;     // ConfigurationDlg: the about box
constexpr int kFncSettings = 1;  // ConfigurationDlg: the settings dialog


// Opens the modal settings dialog owned by parent, or raises the one already open in this process
// or another.
void runConfigurationDialog(HWND parent);

// Takes the folder typed into 1202 into pluginPath, as typed. A text that would not fit 259
// characters with its trailing backslash is not taken: the old folder stays. True when taken.
bool takeFolderField(HWND dialog);

// The plug-in page.
void fillMemberList(HWND dialog);
void showMemberDetails(HWND dialog);
void runMemberDialog(HWND dialog, int fnc);

// Handles a WM_COMMAND of the plug-in page's controls; false when it is not handled.
bool pageCommand(HWND dialog, int id, int code);

}  // namespace zemu
