// Passwords for encrypted zip entries: the remembered ones, the ask of one GetFile and the dialog.
// A password lives only here, in UTF-16, in a slot of its archive (path and stamp); the byte forms
// handed to libarchive (UTF-8, then the system and OEM code pages, as writers differ) are built in
// a scratch buffer that is zeroed after each use, and libarchive zeroes its own copies when the
// reader is freed. Nothing here writes a password anywhere. All of it runs under the member's lock.
#include "arc/arc_password.h"

#include <string.h>

using namespace member;

namespace arc {

namespace {

constexpr int kFormBytes = kPasswordChars * 4;  // one byte form of a password, its NUL included
constexpr int kForms = 3;                       // UTF-8, system code page, OEM code page
constexpr UINT kTickMs = 1000;                  // the dialog's progress report while it waits
constexpr UINT_PTR kTimerId = 1;
constexpr INT_PTR kDialogStopped = IDABORT;  // the host stopped it (not IDOK, not IDCANCEL)

struct Remembered {
  wchar_t *path;  // heap; none for a free slot
  FileStamp stamp;
  wchar_t password[kPasswordChars];
  bool have;        // password holds one the user gave
  bool declined;    // the user declined, at declinedAt
  DWORD declinedAt;
  DWORD used;       // tick of the last use, for the least recent
};

struct Ask {
  bool active;          // between passwordBegin and passwordEnd
  const wchar_t *path;  // the caller's, for this GetFile
  FileStamp stamp;
  ProgressFn progress;
  int denominator;
  SpiLong lData;
  int slot;             // of the archive, or -1 until found or made
  int form;             // the next form of the slot's password to offer
  bool offered;         // a password was offered for this entry: a further call means it failed
  bool typedNow;        // the slot's password was given in this call
  int asks;             // the user was asked this many times for this entry
  PasswordOutcome outcome;
  char scratch[kFormBytes];
};

struct DialogState {
  const wchar_t *path;
  bool wrong;
  wchar_t *password;  // receives the password, kPasswordChars units
  ProgressFn progress;
  int denominator;
  SpiLong lData;
};

HMODULE g_module;
Remembered g_slots[kArchivesRemembered];
Ask g_ask;

void forgetPassword(Remembered &r) {
  SecureZeroMemory(r.password, sizeof r.password);
  r.have = false;
}

void freeSlot(Remembered &r) {
  forgetPassword(r);
  if (r.path) HeapFree(GetProcessHeap(), 0, r.path);
  memset(&r, 0, sizeof r);
}

// The slot of the archive at path with stamp, or -1. A slot of the same path whose file changed
// since is freed: its password belonged to another file.
int findSlot(const wchar_t *path, const FileStamp &stamp) {
  for (int i = 0; i < kArchivesRemembered; ++i) {
    Remembered &r = g_slots[i];
    if (!r.path || lstrcmpiW(r.path, path) != 0) continue;
    if (sameStamp(r.stamp, stamp)) return i;
    freeSlot(r);
  }
  return -1;
}

// A slot for the archive: a free one, or the least recently used, dropped. -1 without memory.
int makeSlot(const wchar_t *path, const FileStamp &stamp) {
  int pick = 0;
  for (int i = 0; i < kArchivesRemembered; ++i) {
    if (!g_slots[i].path) {
      pick = i;
      break;
    }
    if (g_slots[i].used < g_slots[pick].used) pick = i;
  }
  freeSlot(g_slots[pick]);
  size_t bytes = (lstrlenW(path) + 1) * sizeof(wchar_t);
  wchar_t *copy = static_cast<wchar_t *>(HeapAlloc(GetProcessHeap(), 0, bytes));
  if (!copy) return -1;
  memcpy(copy, path, bytes);
  g_slots[pick].path = copy;
  g_slots[pick].stamp = stamp;
  g_slots[pick].used = GetTickCount();
  return pick;
}

// Byte form number form of password into out; false when that code page cannot hold it or the
// form is the same as an earlier one (nothing new to try).
bool byteForm(const wchar_t *password, int form, char *out) {
  const UINT page = form == 0 ? CP_UTF8 : form == 1 ? GetACP() : GetOEMCP();
  char earlier[kFormBytes];
  int n = 0;
  if (form == 0) {
    n = WideCharToMultiByte(CP_UTF8, 0, password, -1, out, kFormBytes, nullptr, nullptr);
  } else if (page != CP_UTF8) {  // a system code page of UTF-8 has the first form already
    // Windows refuses these flags for UTF-8; for the other code pages they catch a lost character.
    BOOL lost = FALSE;
    n = WideCharToMultiByte(page, WC_NO_BEST_FIT_CHARS, password, -1, out, kFormBytes, nullptr,
                            &lost);
    if (lost) n = 0;
  }
  bool fresh = n > 1;
  for (int k = 0; fresh && k < form; ++k) {
    if (byteForm(password, k, earlier) && strcmp(earlier, out) == 0) fresh = false;
  }
  SecureZeroMemory(earlier, sizeof earlier);
  if (!fresh) SecureZeroMemory(out, kFormBytes);
  return fresh;
}

// The window the dialog belongs to: the active window of this thread, else the foreground window
// when it is one of this process.
HWND ownerWindow() {
  HWND owner = GetActiveWindow();
  if (owner) return owner;
  HWND front = GetForegroundWindow();
  DWORD process = 0;
  if (front && GetWindowThreadProcessId(front, &process) && process == GetCurrentProcessId())
    return front;
  return nullptr;
}

INT_PTR CALLBACK dialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  DialogState *d = reinterpret_cast<DialogState *>(GetWindowLongPtrW(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG:
      d = reinterpret_cast<DialogState *>(lParam);
      SetWindowLongPtrW(dialog, DWLP_USER, lParam);
      SetDlgItemTextW(dialog, IDC_ARC_ARCHIVE, d->path);
      ShowWindow(GetDlgItem(dialog, IDC_ARC_WRONG), d->wrong ? SW_SHOW : SW_HIDE);
      SendDlgItemMessageW(dialog, IDC_ARC_PASSWORD, EM_LIMITTEXT, kPasswordChars - 1, 0);
      if (d->progress) SetTimer(dialog, kTimerId, kTickMs, nullptr);
      return TRUE;  // the focus goes to the edit, the first control that takes it
    case WM_TIMER:
      if (d && d->progress && wParam == kTimerId && d->progress(0, d->denominator, d->lData)) {
        KillTimer(dialog, kTimerId);
        EndDialog(dialog, kDialogStopped);
      }
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        if (LOWORD(wParam) == IDOK)
          GetDlgItemTextW(dialog, IDC_ARC_PASSWORD, d->password, kPasswordChars);
        SetDlgItemTextW(dialog, IDC_ARC_PASSWORD, L"");  // the edit's copy goes at once
        KillTimer(dialog, kTimerId);
        EndDialog(dialog, LOWORD(wParam));
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

// Asks for the password of the archive: the host's function, else the dialog. A password is
// written to password only with kHostPasswordGiven.
int askUser(bool wrong, wchar_t *password) {
  password[0] = 0;
  auto host = reinterpret_cast<HostPasswordFn>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(nullptr), kHostPasswordFunction)));
  if (host) {
    int answer = host(g_ask.path, wrong ? 1 : 0, password, kPasswordChars);
    password[kPasswordChars - 1] = 0;
    if (answer == kHostPasswordGiven && password[0]) return kHostPasswordGiven;
    SecureZeroMemory(password, kPasswordChars * sizeof(wchar_t));
    if (answer != kHostPasswordAsk) return kHostPasswordDeclined;
  }
  DialogState d = {g_ask.path, wrong, password, g_ask.progress, g_ask.denominator, g_ask.lData};
  INT_PTR r = DialogBoxParamW(g_module, L"ARCPASSWORD", ownerWindow(), dialogProc,
                              reinterpret_cast<LPARAM>(&d));
  if (r == IDOK && password[0]) return kHostPasswordGiven;  // an empty one counts as Cancel
  SecureZeroMemory(password, kPasswordChars * sizeof(wchar_t));
  if (r == kDialogStopped) g_ask.outcome = kPasswordStopped;
  return kHostPasswordDeclined;
}

// The next form of the slot's password not offered yet for this entry, or none.
const char *nextForm(Remembered &r) {
  while (r.have && g_ask.form < kForms) {
    if (byteForm(r.password, g_ask.form++, g_ask.scratch)) {
      g_ask.offered = true;
      return g_ask.scratch;
    }
  }
  return nullptr;
}

}  // namespace

void setPasswordModule(HMODULE module) { g_module = module; }

void passwordBegin(const wchar_t *path, const FileStamp &stamp, ProgressFn progress,
                   int denominator, SpiLong lData) {
  SecureZeroMemory(g_ask.scratch, sizeof g_ask.scratch);
  memset(&g_ask, 0, sizeof g_ask);
  g_ask.active = true;
  g_ask.path = path;
  g_ask.stamp = stamp;
  g_ask.progress = progress;
  g_ask.denominator = denominator;
  g_ask.lData = lData;
  g_ask.slot = -1;
  g_ask.outcome = kPasswordNotAsked;
}

PasswordOutcome passwordEnd() {
  SecureZeroMemory(g_ask.scratch, sizeof g_ask.scratch);
  PasswordOutcome outcome = g_ask.outcome;
  if (g_ask.slot >= 0) {
    Remembered &r = g_slots[g_ask.slot];
    r.used = GetTickCount();
    // A refusal renews the hold: the run of calls goes on.
    if (outcome == kPasswordDeclined) r.declinedAt = r.used;
  }
  g_ask.active = false;
  return outcome;
}

bool passwordAsking() { return g_ask.active; }

const char *passwordForEntry(struct archive *, void *) {
  if (!g_ask.active) return nullptr;  // a reader used outside GetFile decrypts nothing
  SecureZeroMemory(g_ask.scratch, sizeof g_ask.scratch);
  if (g_ask.outcome != kPasswordNotAsked) return nullptr;  // declined or stopped: libarchive fails
  if (g_ask.slot < 0) g_ask.slot = findSlot(g_ask.path, g_ask.stamp);
  if (g_ask.slot < 0) g_ask.slot = makeSlot(g_ask.path, g_ask.stamp);
  if (g_ask.slot < 0) return nullptr;
  Remembered &r = g_slots[g_ask.slot];
  if (const char *form = nextForm(r)) return form;
  bool wrong = g_ask.offered;  // every form of the last password failed for this entry
  if (wrong && g_ask.typedNow) forgetPassword(r);
  if (r.declined && GetTickCount() - r.declinedAt < kDeclineHoldMs) {
    g_ask.outcome = kPasswordDeclined;
    return nullptr;
  }
  if (g_ask.asks >= kAsksPerEntry) {
    g_ask.outcome = kPasswordDeclined;
    return nullptr;
  }
  ++g_ask.asks;
  wchar_t typed[kPasswordChars];
  int answer = askUser(wrong, typed);
  if (answer != kHostPasswordGiven) {
    SecureZeroMemory(typed, sizeof typed);
    if (g_ask.outcome == kPasswordNotAsked) {
      g_ask.outcome = kPasswordDeclined;
      r.declined = true;
      r.declinedAt = GetTickCount();
    }
    return nullptr;
  }
  forgetPassword(r);
  memcpy(r.password, typed, sizeof r.password);
  SecureZeroMemory(typed, sizeof typed);
  r.have = true;
  r.declined = false;
  g_ask.typedNow = true;
  g_ask.form = 0;
  return nextForm(r);
}

void passwordsForget() {
  for (Remembered &r : g_slots) freeSlot(r);
  SecureZeroMemory(g_ask.scratch, sizeof g_ask.scratch);
}

}  // namespace arc
