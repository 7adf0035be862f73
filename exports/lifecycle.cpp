// The module entry routine: builds the proxy state at process attach and writes it back at detach.
#include <windows.h>

#include <string.h>

#include "cache/listing_cache.h"
#include "core/lock.h"
#include "core/settings.h"
#include "core/state.h"
#include "members/bind.h"
#include "members/trap.h"

namespace zemu {

namespace {

void attach() {
  ProxyState &s = g_state;
  HMODULE self = s.moduleHandle;
  memset(&s, 0, sizeof s);
  s.moduleHandle = self;
  s.insideSlot = TlsAlloc();
  s.refusedSlot = TlsAlloc();
  lockCreate();
  trapInit();
  loaderInit();
  locateSettingsFile();
  s.memberTable = nullptr;
  loadSettings();
  if (s.cacheEnable) s.listingCache = cacheCreate(s.cacheElement, s.cacheEnable);
}

// processEnding: the process is terminating and the loader is tearing modules down, so the held
// member must not be freed from here; the settings are still saved.
void detach(bool processEnding) {
  ProxyState &s = g_state;
  if (processEnding)
    s.heldMember = nullptr;
  else
    releaseMember(s.heldMember);
  releaseKeptMembers(processEnding);
  saveSettings();
  freeMemberTable();
  s.listingCache = cacheDestroy(s.listingCache);
  if (s.insideSlot != TLS_OUT_OF_INDEXES) TlsFree(s.insideSlot);
  if (s.refusedSlot != TLS_OUT_OF_INDEXES) TlsFree(s.refusedSlot);
  s.insideSlot = TLS_OUT_OF_INDEXES;
  s.refusedSlot = TLS_OUT_OF_INDEXES;
  lockDestroy();
}

}  // namespace

}  // namespace zemu

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  zemu::g_state.moduleHandle = instance;
  if (reason == DLL_PROCESS_ATTACH)
    zemu::attach();
  else if (reason == DLL_PROCESS_DETACH)
    zemu::detach(reserved != nullptr);
  return TRUE;
}
