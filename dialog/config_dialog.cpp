// The configuration dialog's frame: the single-instance entry, the dialog procedure, the upper
// group (folder, policies, cache mode), context help and closing. The dialog is never cancelled:
// closing it always takes the upper group's choices and saves the settings. It takes the module
// lock (core/lock.h) only once a message is known to read or change the state, and holds it across
// no message loop but a member's own dialog, so other threads' calls go on while it is open.
#include "dialog/config_dialog.h"

#include <shlobj.h>
#include <wchar.h>

#include "base/paths.h"
#include "core/lock.h"
#include "core/settings.h"
#include "core/state.h"
#include "dialog/resource_ids.h"
#include "dialog/shell_api.h"
#include "members/bind.h"
#include "members/scan.h"
#include "members/trap.h"

namespace zemu {

namespace {

constexpr wchar_t kTemplateName[] = L"ZEMUCFG";
constexpr char kHelpFile[] = "ZEMU.HLP";
constexpr wchar_t kHelpFileW[] = L"ZEMU.HLP";
constexpr wchar_t kGuide[] = L"USERGUIDE.html";
constexpr wchar_t kGuideJapanese[] = L"USERGUIDE-ja.html";
constexpr wchar_t kHelpTitle[] = L"ZEMU help";
constexpr wchar_t kNoGuide[] =
    L"The user guide USERGUIDE.html is not in the folder of the plug-in:\n%ls\n\n"
    L"Copy USERGUIDE.html from the release (ZEMU00AM.zip) into that folder.";
constexpr wchar_t kBrowseTitle[] = L"Choice Folder";
constexpr int kTextChars = kMaskListSize - 1;  // edits 1202 and 1114 take up to 999 characters
constexpr WPARAM kSysCommandMask = 0xFFF0;     // the low four bits of a system command are the system's

// The values of maskEnable, maskEmpty and cacheEnable that the radio buttons stand for.
constexpr int32_t kPolicyNone = 0, kPolicyFirstly = 1, kPolicyAbsolutely = 2;
constexpr int32_t kEmptySkipped = 0, kEmptyAll = 1;
constexpr int32_t kCacheOff = 0, kCacheFlexible = 1, kCacheFixed = 2;

// Context help: each control's help context number is its ID; a pair of zeros ends the table.
const DWORD kHelpTable[] = {
    IDC_VERSION_TEXT,      IDC_VERSION_TEXT,      IDC_MEMBER_LIST,       IDC_MEMBER_LIST,
    IDC_RELOAD,            IDC_RELOAD,            IDC_CONFIG,            IDC_CONFIG,
    IDC_INFO,              IDC_INFO,              IDC_ENABLE,            IDC_ENABLE,
    IDC_REFERENCE_BUTTON,  IDC_REFERENCE_BUTTON,  IDC_REFERENCE_MASKS,   IDC_REFERENCE_MASKS,
    IDC_MASK_HELP,         IDC_MASK_HELP,         IDC_MASK_LIST,         IDC_MASK_LIST,
    IDC_FOLDER_BUTTON,     IDC_FOLDER_BUTTON,     IDC_FOLDER,            IDC_FOLDER,
    IDC_POLICY_NONE,       IDC_POLICY_NONE,       IDC_POLICY_FIRSTLY,    IDC_POLICY_FIRSTLY,
    IDC_POLICY_ABSOLUTELY, IDC_POLICY_ABSOLUTELY, IDC_EMPTY_ALL,         IDC_EMPTY_ALL,
    IDC_EMPTY_SKIP,        IDC_EMPTY_SKIP,        IDC_PLUGIN_INFO,       IDC_PLUGIN_INFO,
    IDC_PLUGIN_HOLD,       IDC_PLUGIN_HOLD,       IDC_CACHE_OFF,         IDC_CACHE_OFF,
    IDC_CACHE_FLEXIBLE,    IDC_CACHE_FLEXIBLE,    IDC_CACHE_FIXED,       IDC_CACHE_FIXED,
    0,                     0};

bool isChecked(HWND dialog, int id) { return IsDlgButtonChecked(dialog, id) == BST_CHECKED; }

bool hasHelp(int id) {
  for (const DWORD *p = kHelpTable; p[0]; p += 2)
    if (p[0] == static_cast<DWORD>(id)) return true;
  return false;
}

// Stores folder into pluginPath with its trailing backslash; a folder that does not fit with it
// is not taken, never cut.
bool storeFolderWithBackslash(const wchar_t *folder) {
  wchar_t path[kPathSize];
  if (!copyText(path, sizeof path, folder) || !ensureTrailingBackslash(path, sizeof path))
    return false;
  return copyText(g_state.pluginPath, sizeof g_state.pluginPath, path);
}

void initDialog(HWND dialog) {
  ProxyLockGuard guard;
  const ProxyState &s = g_state;
  SetWindowTextA(dialog, kDialogTitle);
  EnableWindow(GetDlgItem(dialog, IDC_CONFIG), FALSE);
  SendDlgItemMessageW(dialog, IDC_FOLDER, EM_LIMITTEXT, kTextChars, 0);
  SendDlgItemMessageW(dialog, IDC_MASK_LIST, EM_LIMITTEXT, kTextChars, 0);

  // A value that no button stands for shows as the first button of its group.
  int policy = s.maskEnable == kPolicyFirstly      ? IDC_POLICY_FIRSTLY
               : s.maskEnable == kPolicyAbsolutely ? IDC_POLICY_ABSOLUTELY
                                                   : IDC_POLICY_NONE;
  CheckRadioButton(dialog, IDC_POLICY_NONE, IDC_POLICY_ABSOLUTELY, policy);
  CheckRadioButton(dialog, IDC_EMPTY_ALL, IDC_EMPTY_SKIP,
                   s.maskEmpty == kEmptyAll ? IDC_EMPTY_ALL : IDC_EMPTY_SKIP);
  int cache = s.cacheEnable == kCacheFlexible ? IDC_CACHE_FLEXIBLE
              : s.cacheEnable == kCacheFixed  ? IDC_CACHE_FIXED
                                              : IDC_CACHE_OFF;
  CheckRadioButton(dialog, IDC_CACHE_OFF, IDC_CACHE_FIXED, cache);

  SetDlgItemTextW(dialog, IDC_FOLDER, s.pluginPath);
  CheckDlgButton(dialog, IDC_PLUGIN_INFO, s.infoEnable ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(dialog, IDC_PLUGIN_HOLD, s.holdEnable ? BST_CHECKED : BST_UNCHECKED);
  fillMemberList(dialog);
}

// The upper group's choices reach the state, the settings are saved and the dialog ends. The
// folder is not rescanned; a new cache mode takes effect at the next attach.
void closeDialog(HWND dialog) {
  ProxyLockGuard guard;
  ProxyState &s = g_state;
  takeFolderField(dialog);
  s.cacheEnable = isChecked(dialog, IDC_CACHE_FLEXIBLE) ? kCacheFlexible
                  : isChecked(dialog, IDC_CACHE_FIXED)  ? kCacheFixed
                                                        : kCacheOff;
  s.maskEnable = isChecked(dialog, IDC_POLICY_FIRSTLY)      ? kPolicyFirstly
                 : isChecked(dialog, IDC_POLICY_ABSOLUTELY) ? kPolicyAbsolutely
                                                            : kPolicyNone;
  s.maskEmpty = isChecked(dialog, IDC_EMPTY_ALL) ? kEmptyAll : kEmptySkipped;
  saveSettings();
  EndDialog(dialog, 1);
}

// The shell folder browser; a chosen folder is shown, scanned and listed. Nothing is saved first.
void chooseFolder(HWND dialog) {
  wchar_t name[MAX_PATH] = {};
  BROWSEINFOW browse = {};
  browse.hwndOwner = dialog;
  browse.pidlRoot = nullptr;
  browse.pszDisplayName = name;
  browse.lpszTitle = kBrowseTitle;
  browse.ulFlags = BIF_RETURNONLYFSDIRS;
  wchar_t folder[MAX_PATH] = {};
  if (!browseForFolder(browse, folder)) return;
  ProxyLockGuard guard;
  if (!storeFolderWithBackslash(folder)) return;
  SetDlgItemTextW(dialog, IDC_FOLDER, g_state.pluginPath);
  scanPluginFolder();
  fillMemberList(dialog);
}

// The file name in the module's own folder, in out; false when it is not there.
bool besideModule(wchar_t (&out)[kPathSize], const wchar_t *name) {
  if (!moduleFolder(out) || !appendText(out, sizeof out, name)) return false;
  DWORD attributes = GetFileAttributesW(out);
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool haveHelpFile() {
  wchar_t path[kPathSize];
  return besideModule(path, kHelpFileW);
}

// The help is the user guide that the release ships beside the module, in Japanese for a
// Japanese user interface when that one is there. A Windows Help file beside the module, where a
// user keeps one, is opened as before; without either the user is told what to copy where.
void showGuide(HWND owner) {
  wchar_t guide[kPathSize];
  const bool japanese = PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_JAPANESE;
  if (((japanese && besideModule(guide, kGuideJapanese)) || besideModule(guide, kGuide)) &&
      openDocument(owner, guide))
    return;
  if (haveHelpFile()) {
    WinHelpA(owner, kHelpFile, HELP_FINDER, 0);
    return;
  }
  wchar_t folder[kPathSize];
  if (!moduleFolder(folder)) folder[0] = L'\0';
  wchar_t text[kPathSize + 160];
  swprintf(text, sizeof text / sizeof text[0], kNoGuide, folder);
  MessageBoxW(owner, text, kHelpTitle, MB_OK | MB_ICONINFORMATION);
}

void showContextHelp(HWND dialog, const HELPINFO *help) {
  HWND control = static_cast<HWND>(help->hItemHandle);
  int id = static_cast<int>(GetWindowLongA(control, GWL_ID));
  if (!hasHelp(id)) return;
  if (haveHelpFile())
    WinHelpA(control, kHelpFile, HELP_WM_HELP, reinterpret_cast<ULONG_PTR>(kHelpTable));
  else
    showGuide(dialog);
}

// The four mask-list controls 1111 to 1114.
void enableMaskControls(HWND dialog, bool enable) {
  for (int id = IDC_REFERENCE_BUTTON; id <= IDC_MASK_LIST; ++id)
    EnableWindow(GetDlgItem(dialog, id), enable);
}

bool command(HWND dialog, int id, int code) {
  ProxyState &s = g_state;
  switch (id) {
    case IDC_MEMBER_LIST:
    case IDC_RELOAD:
    case IDC_CONFIG:
    case IDC_INFO:
    case IDC_ENABLE:
    case IDC_REFERENCE_BUTTON:
    case IDC_MASK_LIST:
      return pageCommand(dialog, id, code);
    case IDC_MASK_HELP:
      if (code != BN_CLICKED) return false;
      showGuide(dialog);
      return true;
    case IDC_FOLDER_BUTTON:
      if (code != BN_CLICKED) return false;
      chooseFolder(dialog);
      return true;
    case IDC_POLICY_NONE:
    case IDC_POLICY_FIRSTLY:
    case IDC_POLICY_ABSOLUTELY:
      if (code != BN_CLICKED) return false;
      enableMaskControls(dialog, id != IDC_POLICY_NONE);
      return true;
    case IDC_PLUGIN_INFO:
      if (code != BN_CLICKED) return false;
      {
        ProxyLockGuard guard;
        s.infoEnable = isChecked(dialog, id) ? 1 : 0;
      }
      return true;
    case IDC_PLUGIN_HOLD:
      if (code != BN_CLICKED) return false;
      {
        ProxyLockGuard guard;
        s.holdEnable = isChecked(dialog, id) ? 1 : 0;
        releaseMember(s.heldMember);
        releaseHeldInHelper();
      }
      return true;
    case IDC_CACHE_OFF:
    case IDC_CACHE_FLEXIBLE:
    case IDC_CACHE_FIXED:
      return code == BN_CLICKED;  // read at close
    default:
      return false;  // Enter and Escape too: the dialog closes only through its close command
  }
}

INT_PTR CALLBACK dialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      initDialog(dialog);
      return TRUE;
    case WM_SYSCOMMAND:
      if ((wParam & kSysCommandMask) != SC_CLOSE) return FALSE;
      closeDialog(dialog);
      return TRUE;
    case WM_HELP:
      showContextHelp(dialog, reinterpret_cast<const HELPINFO *>(lParam));
      return TRUE;
    case WM_COMMAND:
      return command(dialog, LOWORD(wParam), HIWORD(wParam)) ? TRUE : FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

bool takeFolderField(HWND dialog) {
  wchar_t text[kMaskListSize] = {};
  GetDlgItemTextW(dialog, IDC_FOLDER, text, kMaskListSize);
  wchar_t withBackslash[kPathSize];
  if (!copyText(withBackslash, sizeof withBackslash, text) ||
      !ensureTrailingBackslash(withBackslash, sizeof withBackslash))
    return false;
  return copyText(g_state.pluginPath, sizeof g_state.pluginPath, text);
}

// One dialog at a time across all processes: a second call raises the open one and returns.
void runConfigurationDialog(HWND parent) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, kDialogTitle);
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    HWND open = FindWindowA(nullptr, kDialogTitle);
    if (open) SetForegroundWindow(open);
  } else {
    initCommonControls();
    // A dialog of wide windows, so that folders and member names the code page lacks show.
    DialogBoxParamW(g_state.moduleHandle, kTemplateName, parent, dialogProc, 0);
  }
  if (mutex) CloseHandle(mutex);
}

}  // namespace zemu
