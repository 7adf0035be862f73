// The configuration dialog's plug-in page: list 1101 shows the member table in table order, so a
// list position is a table index. Edits change the selected record at once; they reach the
// settings file at close or before a RELOAD rescans the folder.
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "base/memory.h"
#include "base/paths.h"
#include "core/lock.h"
#include "core/settings.h"
#include "core/state.h"
#include "dialog/config_dialog.h"
#include "dialog/resource_ids.h"
#include "members/bind.h"
#include "members/member.h"
#include "members/scan.h"
#include "members/trap.h"

namespace zemu {

namespace {

constexpr char kInfoTitle[] = "Plug-in Information";
constexpr char kReloadQuestion[] = "Reload ?";
constexpr wchar_t kDisabledNote[] = L"disabled: ";
constexpr int kDescriptionEntry = 1;       // GetPluginInfo 1: the member's description
constexpr int kDescriptionSize = kPathSize + 1;  // one byte more than offered: an unterminated
                                                 // answer still ends
constexpr int kVersionTextSize = 1024;     // a description and a copyright line
constexpr int kLeftWindowsMax = 32;        // windows a faulted member may leave behind
constexpr int kClassNameSize = 64;         // longer than the class names compared here
constexpr DWORD kLanguageShift = 16;       // translation: language above, code page below
constexpr UINT kTranslationSize = 2 * sizeof(WORD);  // one translation: language, code page
constexpr int kCodeSize = 16;              // the eight hexadecimal digits of a translation
constexpr int kQuerySize = 64;             // "\StringFileInfo\<code>\FileDescription"

uint32_t recordCount() { return g_state.memberTable ? g_state.memberCount : 0; }

// The record of the list's selection, or none.
PluginRecord *selectedRecord(HWND dialog) {
  LRESULT index = SendDlgItemMessageW(dialog, IDC_MEMBER_LIST, LB_GETCURSEL, 0, 0);
  if (index == LB_ERR || index < 0 || static_cast<uint32_t>(index) >= recordCount()) return nullptr;
  return &g_state.memberTable[index];
}

const wchar_t *versionString(void *data, const wchar_t *code, const wchar_t *name) {
  wchar_t query[kQuerySize];
  swprintf(query, kQuerySize, L"\\StringFileInfo\\%ls\\%ls", code, name);
  wchar_t *value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data, query, reinterpret_cast<void **>(&value), &length) || !value)
    return L"";
  return value;
}

// The version resource's description and copyright in the language of its first translation;
// empty without a readable resource or translation. A missing string shows as an empty line.
void readVersionText(const wchar_t *path, wchar_t (&out)[kVersionTextSize]) {
  out[0] = L'\0';
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  if (!size) return;
  void *data = lockedAlloc(size);
  if (!data) return;
  WORD *translation = nullptr;
  UINT length = 0;
  if (GetFileVersionInfoW(path, 0, size, data) &&
      VerQueryValueW(data, L"\\VarFileInfo\\Translation", reinterpret_cast<void **>(&translation),
                     &length) &&
      translation && length >= kTranslationSize) {
    wchar_t code[kCodeSize];
    swprintf(code, kCodeSize, L"%08x",
             (static_cast<unsigned>(translation[0]) << kLanguageShift) | translation[1]);
    const wchar_t *description = versionString(data, code, L"FileDescription");
    const wchar_t *copyright = versionString(data, code, L"LegalCopyright");
    if (description[0] || copyright[0])
      swprintf(out, kVersionTextSize, L"%ls\r\n%ls", description, copyright);
  }
  lockedFree(data);
}

// The controls of the selection when the list is empty.
void clearMemberDetails(HWND dialog) {
  CheckDlgButton(dialog, IDC_ENABLE, BST_UNCHECKED);
  SetDlgItemTextW(dialog, IDC_MASK_LIST, L"");
  SetDlgItemTextW(dialog, IDC_REFERENCE_MASKS, L"");
  EnableWindow(GetDlgItem(dialog, IDC_CONFIG), FALSE);
  SetDlgItemTextW(dialog, IDC_VERSION_TEXT, L"");
}

struct LeftWindows {
  HWND owner;
  HWND found[kLeftWindowsMax];
  int count;
};

// The system's input-method windows follow the active window as their owner; they are not the
// member's.
bool isInputMethodWindow(HWND window) {
  char cls[kClassNameSize] = {};
  GetClassNameA(window, cls, sizeof cls);
  return lstrcmpiA(cls, "IME") == 0 || lstrcmpiA(cls, "MSCTFIME UI") == 0;
}

BOOL CALLBACK collectOwned(HWND window, LPARAM param) {
  LeftWindows &left = *reinterpret_cast<LeftWindows *>(param);
  if (GetWindow(window, GW_OWNER) == left.owner && !isInputMethodWindow(window) &&
      left.count < kLeftWindowsMax)
    left.found[left.count++] = window;
  return TRUE;
}

// After a fault caught inside a member's own dialog its windows are still there, with window
// procedures in a module about to be released: they go first, still under the trap.
void destroyLeftWindows(HWND dialog) {
  LeftWindows left = {};
  left.owner = dialog;
  EnumThreadWindows(GetCurrentThreadId(), collectOwned, reinterpret_cast<LPARAM>(&left));
  for (int i = 0; i < left.count; ++i) {
    BOOL destroyed = FALSE;
    callTrapped(destroyed, DestroyWindow, left.found[i]);
  }
}

void reload(HWND dialog) {
  if (MessageBoxA(dialog, kReloadQuestion, kDialogTitle, MB_OKCANCEL) != IDOK) return;
  ProxyLockGuard guard;
  // The folder typed into 1202 is the one the user sees: it is scanned, and saved with the list.
  takeFolderField(dialog);
  saveSettings();
  scanPluginFolder();
  SetDlgItemTextW(dialog, IDC_FOLDER, g_state.pluginPath);
  fillMemberList(dialog);
}

// The member's own dialog, holding the lock: fnc 0 asks for its about box, fnc 1 opens its
// settings. The member's dialog is owned by the configuration dialog, which is enabled again
// afterwards whatever became of the member's; a member in the helper process shows it there. True
// when the member has no about box (no ConfigurationDlg, answer -1, or a failed call) and gave its
// description (GetPluginInfo entry 1) instead, in text.
bool runDialogOf(HWND dialog, Member &m, int fnc, char (&text)[kDescriptionSize]) {
  const bool has = m.ops->has(m, kFnConfigurationDlg);
  int result = has ? m.ops->configurationDlg(m, dialog, fnc) : kResultNotProvided;
  // A member that failed inside its own dialog may have left windows of it behind.
  if (has && result == kResultInternalError) destroyLeftWindows(dialog);
  EnableWindow(dialog, TRUE);
  return fnc == kFncAbout && (result == kResultNotProvided || result == kResultInternalError) &&
         m.ops->pluginInfo(m, kDescriptionEntry, text, kPathSize) != 0;
}

}  // namespace

void fillMemberList(HWND dialog) {
  HWND list = GetDlgItem(dialog, IDC_MEMBER_LIST);
  SendMessageW(list, LB_RESETCONTENT, 0, 0);
  uint32_t count = recordCount();
  for (uint32_t i = 0; i < count; ++i)
    SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(g_state.memberTable[i].fileName));
  if (count == 0) {
    clearMemberDetails(dialog);
  } else {
    SendMessageW(list, LB_SETCURSEL, 0, 0);
    showMemberDetails(dialog);
  }
  // What the list leaves out (a damaged list, builds of the proxy) shows until a member is chosen.
  wchar_t notice[kNoticeSize];
  if (memberListNotice(notice)) SetDlgItemTextW(dialog, IDC_VERSION_TEXT, notice);
}

void showMemberDetails(HWND dialog) {
  PluginRecord *r = selectedRecord(dialog);
  if (!r) return;
  CheckDlgButton(dialog, IDC_ENABLE, r->active ? BST_CHECKED : BST_UNCHECKED);
  wchar_t path[kPathSize];
  bool havePath = memberPath(path, r->fileName);
  wchar_t masks[kMaskListSize];
  memcpy(masks, r->maskList, sizeof masks);
  SetDlgItemTextW(dialog, IDC_MASK_LIST, masks);

  // A member disabled after a fault in system code is not called again, not even for its masks.
  const char *disabled = memberDisabled(r->fileName);
  wchar_t reference[kMaskListSize] = {};
  if (havePath && !disabled) readReferenceMasks(reference, r->fileName);
  SetDlgItemTextW(dialog, IDC_REFERENCE_MASKS, reference);

  Member m = {};
  if (r->hasDialog == -1 && !disabled) {
    r->hasDialog = havePath && memberOpen(m, r->fileName, kLookAt) &&
                   m.ops->has(m, kFnConfigurationDlg);
    memberClose(m);
  }
  EnableWindow(GetDlgItem(dialog, IDC_CONFIG), r->hasDialog == 1 && !disabled);

  wchar_t version[kVersionTextSize] = {};
  if (havePath) readVersionText(path, version);
  if (disabled) {
    size_t used = wcslen(version);
    wchar_t note[kFaultNoteSize];
    if (!MultiByteToWideChar(CP_ACP, 0, disabled, -1, note, kFaultNoteSize)) note[0] = L'\0';
    swprintf(version + used, kVersionTextSize - used, L"%ls%ls%ls", used ? L"\r\n" : L"",
             kDisabledNote, note);
  }
  // What keeps the member from running: its file or the helper missing, or no archive plug-in.
  wchar_t note[kMemberNoteSize];
  if (memberNote(*r, note)) {
    size_t used = wcslen(version);
    swprintf(version + used, kVersionTextSize - used, L"%ls%ls", used ? L"\r\n" : L"", note);
  }
  SetDlgItemTextW(dialog, IDC_VERSION_TEXT, version);
}

// The member's dialog runs holding the lock, so that no other thread's call runs inside the
// member meanwhile; the description box comes after, without it.
void runMemberDialog(HWND dialog, int fnc) {
  char text[kDescriptionSize] = {};
  bool described = false;
  {
    ProxyLockGuard guard;
    PluginRecord *r = selectedRecord(dialog);
    wchar_t name[kPathSize];
    if (!r || memberDisabled(r->fileName) || !copyText(name, sizeof name, r->fileName)) return;
    Member m;
    if (!memberOpen(m, name, kLookAt)) return;
    described = runDialogOf(dialog, m, fnc, text);
    memberClose(m);
  }
  if (described) MessageBoxA(dialog, text, kInfoTitle, MB_OK);
}

// The notification code decides first: a control's one notification that the page acts on is a
// selection change, a click or a text change; the others (focus changes among them) take
// nothing, not even the lock.
bool pageCommand(HWND dialog, int id, int code) {
  const int wanted = id == IDC_MEMBER_LIST ? LBN_SELCHANGE
                     : id == IDC_MASK_LIST ? EN_CHANGE
                                           : BN_CLICKED;
  if (code != wanted) return false;
  switch (id) {
    // These take the lock themselves: the reload question and the description box are shown
    // without it.
    case IDC_CONFIG:
      runMemberDialog(dialog, kFncSettings);
      return true;
    case IDC_INFO:
      runMemberDialog(dialog, kFncAbout);
      return true;
    case IDC_RELOAD:
      reload(dialog);
      return true;
    default:
      break;
  }
  ProxyLockGuard guard;
  PluginRecord *r = selectedRecord(dialog);
  switch (id) {
    case IDC_MEMBER_LIST:
      showMemberDetails(dialog);
      return true;
    case IDC_ENABLE:
      if (r) r->active = IsDlgButtonChecked(dialog, IDC_ENABLE) == BST_CHECKED ? 1 : 0;
      return true;
    case IDC_REFERENCE_BUTTON:
      if (r) {
        wchar_t reference[kMaskListSize] = {};
        GetDlgItemTextW(dialog, IDC_REFERENCE_MASKS, reference, kMaskListSize);
        memcpy(r->maskList, reference, sizeof reference);
        SetDlgItemTextW(dialog, IDC_MASK_LIST, reference);
      }
      return true;
    case IDC_MASK_LIST:
      if (r) GetDlgItemTextW(dialog, IDC_MASK_LIST, r->maskList, kMaskListSize);
      return true;
    default:
      return false;
  }
}

}  // namespace zemu
