// Member loading and binding.
#include "members/bind.h"

#include <malloc.h>
#include <string.h>
#include <wchar.h>

#include "base/memory.h"
#include "base/paths.h"
#include "members/bridge.h"
#include "members/trap.h"

namespace zemu {

namespace {

bool isDriveAbsolute(const wchar_t *p) {
  return ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
         (p[2] == '\\' || p[2] == '/');
}

bool isUnc(const wchar_t *p) {
  return (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
}

// The flags every member load uses, set by loaderInit.
DWORD g_loadFlags = LOAD_WITH_ALTERED_SEARCH_PATH;

// A load or a release runs the member's entry routine: the thread is inside the member meanwhile,
// so that the member calling back into the proxy from there is refused (members/trap.h). The
// loader's error survives the unmarking.
HMODULE loadMarked(const wchar_t *path) {
  LoaderCallMark mark;
  markLoaderCall(mark);
  HMODULE module = LoadLibraryExW(path, nullptr, g_loadFlags);
  DWORD error = GetLastError();
  unmarkLoaderCall(mark);
  SetLastError(error);
  return module;
}

void freeMarked(HMODULE module) {
  LoaderCallMark mark;
  markLoaderCall(mark);
  FreeLibrary(module);
  unmarkLoaderCall(mark);
}

}  // namespace

bool moduleFolder(wchar_t (&out)[kPathSize]) {
  DWORD n = GetModuleFileNameW(g_state.moduleHandle, out, kPathSize);
  if (n == 0 || n >= static_cast<DWORD>(kPathSize)) return false;
  cutToDirectory(out);
  return out[0] != '\0';
}

void loaderInit() {
  // Where the system has AddDllDirectory it understands the LOAD_LIBRARY_SEARCH flags: the
  // member's own folder, then the system folders, never the current directory.
  g_loadFlags = GetProcAddress(GetModuleHandleA("kernel32.dll"), "AddDllDirectory")
                    ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
                    : LOAD_WITH_ALTERED_SEARCH_PATH;
}

bool memberFolder(wchar_t (&out)[kPathSize]) {
  ProxyState &s = g_state;
  // The same pluginPath resolves to the same folder (the proxy's own folder never moves), so a
  // selection that asks for it file after file pays for the resolving once.
  if (s.resolvedFolder[0] && wcscmp(s.pluginPath, s.resolvedFrom) == 0)
    return copyText(out, sizeof out, s.resolvedFolder);
  s.resolvedFolder[0] = L'\0';
  // The stored folder keeps the backslash it is given here, as it is written back.
  ensureTrailingBackslash(s.pluginPath, sizeof s.pluginPath);
  const wchar_t *folder = s.pluginPath;
  wchar_t joined[kPathSize];
  if (isDriveAbsolute(folder) || isUnc(folder)) {
    if (!copyText(joined, sizeof joined, folder)) return false;
  } else {
    if (!moduleFolder(joined)) return false;
    if (folder[0] == '\\' || folder[0] == '/') {
      // Rooted without a drive: on the proxy's own drive, not the current one.
      if (joined[1] != L':') return false;
      joined[2] = L'\0';
    }
    if (!appendText(joined, sizeof joined, folder)) return false;
  }
  // Resolves "." and ".." parts; for an absolute path this never consults the current directory.
  DWORD n = GetFullPathNameW(joined, kPathSize, out, nullptr);
  if (n == 0 || n >= static_cast<DWORD>(kPathSize) || !ensureTrailingBackslash(out, sizeof out))
    return false;
  copyText(s.resolvedFrom, sizeof s.resolvedFrom, s.pluginPath);
  copyText(s.resolvedFolder, sizeof s.resolvedFolder, out);
  return true;
}

bool isPlainFileName(const wchar_t *name) {
  if (!name || !name[0]) return false;
  if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) return false;
  for (const wchar_t *p = name; *p; ++p)
    if (*p == L'\\' || *p == L'/' || *p == L':') return false;
  return true;
}

bool memberPath(wchar_t (&out)[kPathSize], const wchar_t *fileName) {
  if (!isPlainFileName(fileName)) return false;
  return memberFolder(out) && appendText(out, sizeof out, fileName);
}

HMODULE loadModuleFile(const wchar_t *path) {
  HMODULE module = loadMarked(path);
  // The loader catches what a member's entry routine raises and fails the load; after a stack
  // overflow there the thread's guard page is gone until it is set again, and the next overflow
  // would end the thread.
  if (!module && GetLastError() == ERROR_STACK_OVERFLOW) _resetstkoflw();
  if (module && module == g_state.moduleHandle) {
    FreeLibrary(module);  // the proxy itself: only its reference count changes
    return nullptr;
  }
  return module;
}

HMODULE loadMember(const wchar_t *fileName) {
  wchar_t path[kPathSize];
  if (!memberPath(path, fileName)) return nullptr;
  return loadModuleFile(path);
}

void releaseMember(HMODULE &slot) {
  if (slot) freeMarked(slot);
  slot = nullptr;
  // Whoever releases the held member, its name and the addresses resolved in it go with it.
  if (&slot == &g_state.heldMember) {
    for (FARPROC &f : g_state.heldFunctions) f = nullptr;
    g_state.heldName[0] = L'\0';
  }
}

void releaseHeld() { releaseMember(g_state.heldMember); }

bool memberHeldHere() { return g_state.heldMember != nullptr; }

void setHeld(HMODULE module, const wchar_t *name) {
  ProxyState &s = g_state;
  releaseMember(s.heldMember);
  if (!module) return;
  if (!copyText(s.heldName, sizeof s.heldName, name)) {
    freeMarked(module);
    return;
  }
  s.heldMember = module;
}

void holdMember(HMODULE module, const wchar_t *name) {
  HMODULE own = nullptr;
  // A reference of its own, so that releasing the held member leaves a kept module loaded.
  if (module && GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   reinterpret_cast<LPCSTR>(module), &own))
    setHeld(own, name);
  else
    releaseMember(g_state.heldMember);
}

void releaseHeldInHelper() {
  ProxyState &s = g_state;
  if (!s.heldInHelper[0]) return;
  if (!s.keepLoaded) bridgeRelease(s.heldInHelper);
  s.heldInHelper[0] = L'\0';
}

void holdInHelper(const wchar_t *path) {
  ProxyState &s = g_state;
  if (s.heldInHelper[0] && wcscmp(s.heldInHelper, path) == 0) return;
  releaseHeldInHelper();
  releaseMember(s.heldMember);
  copyText(s.heldInHelper, sizeof s.heldInHelper, path);
}

HeldMember setHeldAside() {
  ProxyState &s = g_state;
  HeldMember held = {s.heldMember, {}, {}};
  for (int i = 0; i < kHeldFunctionCount; ++i) {
    held.functions[i] = s.heldFunctions[i];
    s.heldFunctions[i] = nullptr;
  }
  copyText(held.name, sizeof held.name, s.heldName);
  s.heldMember = nullptr;
  s.heldName[0] = L'\0';
  return held;
}

void takeUpHeld(const HeldMember &held) {
  ProxyState &s = g_state;
  setHeld(held.module, held.name);
  if (s.heldMember)
    for (int i = 0; i < kHeldFunctionCount; ++i) s.heldFunctions[i] = held.functions[i];
}

FARPROC bindHeld(const wchar_t *memberName, HeldFunction which, const char *exportName,
                 bool required) {
  ProxyState &s = g_state;
  if (!memberName) return nullptr;
  // The held member serves only calls meant for it; a call for another member takes its place.
  if (s.heldMember && wcscmp(s.heldName, memberName) != 0) releaseMember(s.heldMember);
  if (s.heldMember && s.heldFunctions[which]) return s.heldFunctions[which];
  if (!s.heldMember) {
    HMODULE module = loadMember(memberName);
    setHeld(module, memberName);
    if (!s.heldMember) return nullptr;
  }
  FARPROC function = GetProcAddress(s.heldMember, exportName);
  if (!function) {
    if (required) releaseMember(s.heldMember);
    return nullptr;
  }
  s.heldFunctions[which] = function;
  return function;
}

HMODULE takeKeptMember(uint32_t index) {
  ProxyState &s = g_state;
  if (!s.keptMembers || index >= s.keptCount) return nullptr;
  HMODULE module = s.keptMembers[index].module;
  s.keptMembers[index].module = nullptr;
  return module;
}

void releaseKeptMembers(bool processEnding) {
  ProxyState &s = g_state;
  for (uint32_t i = 0; s.keptMembers && i < s.keptCount; ++i)
    if (s.keptMembers[i].module && !processEnding) freeMarked(s.keptMembers[i].module);
  if (s.keptMembers) lockedFree(s.keptMembers);
  s.keptMembers = nullptr;
  s.keptCount = 0;
  s.keptTable = nullptr;
  s.keptFolder[0] = L'\0';
}

bool prepareKeptMembers() {
  ProxyState &s = g_state;
  wchar_t folder[kPathSize];
  if (!memberFolder(folder)) folder[0] = L'\0';
  if (s.keptMembers && s.keptTable == s.memberTable && s.keptCount == s.memberCount &&
      wcscmp(s.keptFolder, folder) == 0)
    return true;
  releaseKeptMembers();
  s.keptMembers = static_cast<KeptMember *>(
      lockedAlloc(static_cast<SIZE_T>(s.memberCount) * sizeof(KeptMember)));
  if (!s.keptMembers) return false;
  s.keptCount = s.memberCount;
  s.keptTable = s.memberTable;
  copyText(s.keptFolder, sizeof s.keptFolder, folder);
  return true;
}

bool keptIsSupported(uint32_t index, const wchar_t *fileName, FARPROC &isSupported, HMODULE &module,
                     FARPROC *isSupportedW) {
  ProxyState &s = g_state;
  if (!s.keptMembers || index >= s.keptCount) return false;
  KeptMember &k = s.keptMembers[index];
  if (k.module && wcscmp(k.fileName, fileName) != 0) {
    freeMarked(k.module);
    k.module = nullptr;
  }
  if (!k.module) {
    if (!copyText(k.fileName, sizeof k.fileName, fileName)) return false;
    k.module = loadMember(fileName);
    k.isSupported = k.module ? GetProcAddress(k.module, "IsSupported") : nullptr;
    k.isSupportedW = k.module ? GetProcAddress(k.module, "IsSupportedW") : nullptr;
    if (k.module && !k.isSupported) {
      freeMarked(k.module);
      k.module = nullptr;
    }
  }
  isSupported = k.isSupported;
  if (isSupportedW) *isSupportedW = k.isSupportedW;
  module = k.module;
  return k.module != nullptr;
}

FARPROC bindMember(HMODULE &slot, const wchar_t *fileName, const char *exportName) {
  if (!slot) slot = loadMember(fileName);
  if (!slot) return nullptr;
  FARPROC function = GetProcAddress(slot, exportName);
  if (!function) releaseMember(slot);
  return function;
}

}  // namespace zemu
