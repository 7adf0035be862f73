// The password zemuhost gives a member (ArcPasswordW, see password.h). One answer per ask: the
// --password value the first time for an entry, or a line typed at the console (echo off, and
// put back as it was). A password found wrong is not given again: with --password the entry is
// refused, at the console the user is asked once more.
#include "tools/zemuhost/password.h"

#include <windows.h>
#include <wchar.h>

#include "tools/zemuhost/output.h"

namespace host {

namespace {

// ArcPasswordW's answers (tools/members/arc/arc_password.h).
constexpr int kGiven = 1;
constexpr int kDeclined = 0;

enum Refusal { kNone, kWrongGiven, kNoConsole, kUserDeclined };

struct PasswordState {
  wchar_t password[kPasswordSize];  // of --password
  bool given;
  Refusal refusal;  // why the last ask of this GetFile was refused
};

PasswordState g_password;

// A line typed at the console, without echo, into line; false at the end of input or an empty
// line. The console's mode is put back.
bool readHidden(HANDLE in, wchar_t *line, int size) {
  DWORD mode = 0;
  GetConsoleMode(in, &mode);
  SetConsoleMode(in, (mode & ~ENABLE_ECHO_INPUT) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
  wchar_t typed[kPasswordSize + 2];
  DWORD got = 0;
  bool ok = ReadConsoleW(in, typed, kPasswordSize + 1, &got, nullptr) && got > 0;
  SetConsoleMode(in, mode);
  while (got > 0 && (typed[got - 1] == L'\n' || typed[got - 1] == L'\r')) --got;
  if (got >= static_cast<DWORD>(size)) got = size - 1;
  ok = ok && got > 0;
  if (ok) {
    wmemcpy(line, typed, got);
    line[got] = 0;
  }
  SecureZeroMemory(typed, sizeof typed);
  return ok;
}

}  // namespace

void setPassword(wchar_t *argument) {
  lstrcpynW(g_password.password, argument, kPasswordSize);
  g_password.given = true;
  // The command line Windows keeps for the process (what a process list shows) holds the same
  // text: blotted out there too, after the option's name.
  wchar_t *line = GetCommandLineW();
  size_t length = wcslen(argument);
  if (line && length) {
    const wchar_t kOption[] = L"--password";
    for (wchar_t *at = wcsstr(line, kOption); at; at = wcsstr(at + 1, kOption)) {
      wchar_t *value = wcsstr(at + wcslen(kOption), argument);
      if (value) wmemset(value, L'*', length);
    }
  }
  SecureZeroMemory(argument, length * sizeof(wchar_t));
}

void forgetPassword() { SecureZeroMemory(&g_password, sizeof g_password); }

void passwordCallStart() { g_password.refusal = kNone; }

const char *passwordAdvice() {
  switch (g_password.refusal) {
    case kWrongGiven: return "the password given with --password is wrong for this entry";
    case kNoConsole:
      return "the entry is encrypted and standard input is not a console, so zemuhost asks "
             "nothing: give its password with --password PW";
    case kUserDeclined: return "the entry is encrypted and no password was given";
    default: return nullptr;
  }
}

}  // namespace host

// Found by ARC00AM in zemuhost.exe with GetProcAddress(GetModuleHandleW(nullptr), ...).
extern "C" __declspec(dllexport) int WINAPI ArcPasswordW(const wchar_t *archive, int wrong,
                                                          wchar_t *password, int size) {
  using namespace host;
  if (!password || size <= 1) return kDeclined;
  if (g_password.given) {
    if (wrong) {
      g_password.refusal = kWrongGiven;
      return kDeclined;
    }
    lstrcpynW(password, g_password.password, size);
    return kGiven;
  }
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!in || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) {
    g_password.refusal = kNoConsole;
    return kDeclined;
  }
  // The prompt goes to the console itself, whatever standard output is redirected to.
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  flushOutput();
  wchar_t prompt[2 * MAX_PATH + 80];
  _snwprintf(prompt, sizeof prompt / sizeof prompt[0], L"%lsPassword for %ls (empty to skip): ",
             wrong ? L"Wrong password. " : L"", archive ? archive : L"");
  prompt[sizeof prompt / sizeof prompt[0] - 1] = 0;
  DWORD written = 0;
  if (out != INVALID_HANDLE_VALUE) WriteConsoleW(out, prompt, lstrlenW(prompt), &written, nullptr);
  bool typed = readHidden(in, password, size);
  if (out != INVALID_HANDLE_VALUE) {
    WriteConsoleW(out, L"\r\n", 2, &written, nullptr);
    CloseHandle(out);
  }
  if (typed) return kGiven;
  g_password.refusal = kUserDeclined;
  return kDeclined;
}
