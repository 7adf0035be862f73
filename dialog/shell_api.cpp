// COMCTL32 and SHELL32 on first use.
#include "dialog/shell_api.h"

#include <shellapi.h>

#include "base/paths.h"
#include "core/state.h"
#include "members/bind.h"

namespace zemu {

namespace {

// A system library by its full path in the system folder, loaded once.
HMODULE systemLibrary(HMODULE &slot, const wchar_t *name) {
  // The slot is filled only by a successful load, so after a failure it stays null and the next
  // call tries again.
  if (slot) return slot;
  wchar_t path[kPathSize];
  UINT n = GetSystemDirectoryW(path, kPathSize);
  // GetSystemDirectoryW gives 0 on failure and the size it needs when the buffer is too small; in
  // both cases path holds no folder to build on.
  if (n == 0 || n >= static_cast<UINT>(kPathSize) || !ensureTrailingBackslash(path, sizeof path) ||
      !appendText(path, sizeof path, name))
    return nullptr;
  slot = LoadLibraryW(path);
  return slot;
}

// F must match the export's real signature and calling convention, since the address is simply
// cast to it. Only the module handle is kept; the address is looked up on each call.
template <typename F>
F systemFunction(HMODULE &slot, const wchar_t *library, const char *name) {
  HMODULE module = systemLibrary(slot, library);
  return module ? procAs<F>(GetProcAddress(module, name)) : nullptr;
}

}  // namespace

bool initCommonControls() {
  auto init = systemFunction<void(WINAPI *)()>(g_state.commonControls, L"comctl32.dll",
                                               "InitCommonControls");
  if (!init) return false;
  init();
  return true;
}

bool browseForFolder(BROWSEINFOW &browse, wchar_t (&folder)[MAX_PATH]) {
  auto browseFn = systemFunction<PIDLIST_ABSOLUTE(WINAPI *)(LPBROWSEINFOW)>(
      g_state.shellLibrary, L"shell32.dll", "SHBrowseForFolderW");
  auto pathFn = systemFunction<BOOL(WINAPI *)(PCIDLIST_ABSOLUTE, LPWSTR)>(
      g_state.shellLibrary, L"shell32.dll", "SHGetPathFromIDListW");
  auto freeFn = systemFunction<void(WINAPI *)(PIDLIST_RELATIVE)>(g_state.shellLibrary, L"shell32.dll", "ILFree");
  // All three are resolved before the browser opens, so a choice can always be turned into a path
  // and its item list freed.
  if (!browseFn || !pathFn || !freeFn) return false;
  PIDLIST_ABSOLUTE chosen = browseFn(&browse);
  if (!chosen) return false;
  folder[0] = L'\0';
  BOOL named = pathFn(chosen, folder);
  // The caller owns the item list, so it is freed whether or not it had a path.
  freeFn(chosen);
  return named && folder[0];
}

bool openDocument(HWND owner, const wchar_t *path) {
  auto open = systemFunction<HINSTANCE(WINAPI *)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT)>(
      g_state.shellLibrary, L"shell32.dll", "ShellExecuteW");
  // ShellExecute answers a value above 32 for success.
  return open && reinterpret_cast<INT_PTR>(open(owner, L"open", path, nullptr, nullptr,
                                                SW_SHOWNORMAL)) > 32;
}

void shellApiRelease() {
  if (g_state.shellLibrary) FreeLibrary(g_state.shellLibrary);
  if (g_state.commonControls) FreeLibrary(g_state.commonControls);
  // Cleared slots make a second release harmless.
  g_state.shellLibrary = nullptr;
  g_state.commonControls = nullptr;
}

}  // namespace zemu
