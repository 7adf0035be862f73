// The module entry routine: builds the proxy state at process attach, and at detach writes back
// what this process changed, unless the process is ending.
#include <windows.h>

#include <string.h>

#include "base/memory.h"
#include "cache/listing_cache.h"
#include "core/lock.h"
#include "core/settings.h"
#include "core/state.h"
#include "dialog/shell_api.h"
#include "members/bind.h"
#include "members/bridge.h"
#include "members/trap.h"

namespace zemu {

namespace {

constexpr uint32_t kMaxCacheElements = 65535;  // listings the cache may be set to keep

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
  // A capacity beyond any use (a negative value reads as one) is held to kMaxCacheElements, so that a
  // 64-bit host does not set aside gigabytes of entries at every load.
  if (s.cacheEnable) {
    uint32_t capacity = static_cast<uint32_t>(s.cacheElement);
    if (capacity > kMaxCacheElements) capacity = kMaxCacheElements;
    s.listingCache = cacheCreate(capacity, s.cacheEnable);
  }
}

// The unload of a host that releases the module: the members go, the settings this process
// changed are written, and everything is freed.
void detach() {
  ProxyState &s = g_state;
  releaseHeld();
  releaseKeptMembers();
  bridgeEnd(false);
  shellApiRelease();
  saveChangedSettings();
  closeSettings();
  s.listingCache = cacheDestroy(s.listingCache);
  disabledFree();
  if (s.insideSlot != TLS_OUT_OF_INDEXES) TlsFree(s.insideSlot);
  if (s.refusedSlot != TLS_OUT_OF_INDEXES) TlsFree(s.refusedSlot);
  s.insideSlot = TLS_OUT_OF_INDEXES;
  s.refusedSlot = TLS_OUT_OF_INDEXES;
  lockDestroy();
}

// The process is ending with the module loaded: its other threads were ended wherever they were,
// perhaps inside a heap call or halfway through writing the settings file, and the loader is
// tearing the modules down. Nothing is written, freed or unloaded; the module only forgets.
void forget() {
  ProxyState &s = g_state;
  s.heldMember = nullptr;
  bridgeEnd(true);  // the helper ends by itself with the host; here it is only forgotten
  s.keptMembers = nullptr;
  s.keptCount = 0;
  forgetSettings();
  s.listingCache = nullptr;
  s.commonControls = s.shellLibrary = nullptr;
  s.disabled = nullptr;
  s.disabledCount = s.disabledRoom = 0;
}

}  // namespace

}  // namespace zemu

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  zemu::g_state.moduleHandle = instance;
  if (reason == DLL_PROCESS_ATTACH)
    zemu::attach();
  else if (reason == DLL_PROCESS_DETACH && reserved)
    zemu::forget();
  else if (reason == DLL_PROCESS_DETACH)
    zemu::detach();
  return TRUE;
}
