// Members called in this process: each call resolves the member's function (in the held member,
// or in the module loaded for a look) and runs it under the fault trap. A member's progress reaches
// the host through the proxy's thunk, so that the host's callback runs outside the trap's reach.
#include <string.h>

#include "members/bind.h"
#include "members/member.h"
#include "members/member_ops.h"
#include "members/trap.h"

namespace zemu {

namespace {

// The function exportName of the member: in the held member for a call served (required: a member
// that lacks it is released), in the module of a look otherwise.
template <typename F>
F resolve(Member &m, HeldFunction which, const char *exportName, bool required = true) {
  if (m.use == kLookAt) return m.module ? procAs<F>(GetProcAddress(m.module, exportName)) : nullptr;
  return procAs<F>(bindHeld(m.name, which, exportName, required));
}

// Whatever a member left in the host's handle before it faulted is half-made.
void dropHandle(HLOCAL *handle) {
  if (handle) *handle = nullptr;
}

void dropOutput(void *dest, UINT flag) {
  if ((flag & kOutputMask) == kOutputMemory) dropHandle(static_cast<HLOCAL *>(dest));
}

bool localHas(Member &m, MemberFunction f) {
  switch (f) {
    case kFnIsSupportedW:
      return m.module && GetProcAddress(m.module, "IsSupportedW");
    case kFnGetArchiveInfoW:
      return resolve<FARPROC>(m, kHeldGetArchiveInfoW, "GetArchiveInfoW", false) != nullptr;
    case kFnGetFileInfoW:
      return resolve<FARPROC>(m, kHeldGetFileInfoW, "GetFileInfoW", false) != nullptr;
    case kFnGetFileW:
      return resolve<FARPROC>(m, kHeldGetFileW, "GetFileW", false) != nullptr;
    case kFnConfigurationDlg:
      return resolve<FARPROC>(m, kHeldConfigurationDlg, "ConfigurationDlg", false) != nullptr;
  }
  return false;
}

int localPluginInfo(Member &m, int infono, char *buf, int buflen) {
  auto fn = resolve<GetPluginInfoFn>(m, kHeldGetPluginInfo, "GetPluginInfo");
  int result = 0;
  if (!fn || !callMember(m.name, result, fn, infono, buf, buflen)) return 0;
  return result;
}

int localGetArchiveInfo(Member &m, const char *buf, SpiLong len, UINT flag, HLOCAL *lphInf) {
  auto fn = resolve<GetArchiveInfoFn>(m, kHeldGetArchiveInfo, "GetArchiveInfo");
  int result = kResultInternalError;
  if (fn && !callMember(m.name, result, fn, buf, len, flag, lphInf)) {
    result = kResultInternalError;
    dropHandle(lphInf);
  }
  return result;
}

int localGetArchiveInfoW(Member &m, const wchar_t *buf, SpiLong len, UINT flag, HLOCAL *lphInf) {
  auto fn = resolve<GetArchiveInfoWFn>(m, kHeldGetArchiveInfoW, "GetArchiveInfoW", false);
  int result = kResultInternalError;
  if (fn && !callMember(m.name, result, fn, buf, len, flag, lphInf)) {
    result = kResultInternalError;
    dropHandle(lphInf);
  }
  return result;
}

int localGetFileInfo(Member &m, const char *buf, SpiLong len, const char *filename, UINT flag,
                     void *lpInfo) {
  auto fn = resolve<GetFileInfoFn>(m, kHeldGetFileInfo, "GetFileInfo");
  int result = kResultInternalError;
  if (fn && !callMember(m.name, result, fn, buf, len, filename, flag, lpInfo))
    result = kResultInternalError;
  return result;
}

int localGetFileInfoW(Member &m, const wchar_t *buf, SpiLong len, const wchar_t *filename,
                      UINT flag, void *lpInfo) {
  auto fn = resolve<GetFileInfoWFn>(m, kHeldGetFileInfoW, "GetFileInfoW", false);
  int result = kResultInternalError;
  if (fn && !callMember(m.name, result, fn, buf, len, filename, flag, lpInfo))
    result = kResultInternalError;
  return result;
}

// The member reports progress to the proxy's thunk, which relays it to the host's callback.
template <typename F, typename C, typename D>
int localGetFileWith(Member &m, F fn, const C *src, SpiLong len, D *dest, UINT flag,
                     ProgressFn progress, SpiLong lData) {
  if (!fn) return kResultInternalError;
  ProgressRelay relay;
  TrapCall call = {};
  call.relay = &relay;
  ProgressFn thunk = progressThunkFor(relay, progress, lData);
  int result = kResultInternalError;
  if (!callMember(call, m.name, result, fn, src, len, dest, flag, thunk, lData)) {
    result = kResultInternalError;
    dropOutput(dest, flag);
  }
  return result;
}

int localGetFile(Member &m, const char *src, SpiLong len, char *dest, UINT flag,
                 ProgressFn progress, SpiLong lData) {
  return localGetFileWith(m, resolve<GetFileFn>(m, kHeldGetFile, "GetFile"), src, len, dest, flag,
                          progress, lData);
}

int localGetFileW(Member &m, const wchar_t *src, SpiLong len, wchar_t *dest, UINT flag,
                  ProgressFn progress, SpiLong lData) {
  return localGetFileWith(m, resolve<GetFileWFn>(m, kHeldGetFileW, "GetFileW", false), src, len,
                          dest, flag, progress, lData);
}

int localConfigurationDlg(Member &m, HWND parent, int fnc) {
  auto fn = resolve<ConfigurationDlgFn>(m, kHeldConfigurationDlg, "ConfigurationDlg", false);
  int result = kResultInternalError;
  if (fn && !callMember(m.name, result, fn, parent, fnc)) result = kResultInternalError;
  return result;
}

// A member with the wide call gets a wide name as it is; one without gets its 8-bit form, and
// declines a name that has none. While members are kept loaded the kept module answers; otherwise
// the member is loaded for this offer alone.
bool localOffer(Member &m, uint32_t index, const MemberOffer &file, bool keep, OfferSlot &slot) {
  FARPROC narrow = nullptr, wide = nullptr;
  slot.owned = !keep;
  if (keep) {
    if (!keptIsSupported(index, m.name, narrow, slot.module, file.wide ? &wide : nullptr))
      return false;
  } else {
    narrow = bindMember(slot.module, m.name, "IsSupported");
    if (narrow && file.wide) wide = GetProcAddress(slot.module, "IsSupportedW");
  }
  if (!narrow) return false;
  // A wide name without an 8-bit form goes only to members with the wide call.
  if (!wide && file.wide && !file.ansi) {
    if (slot.owned) releaseMember(slot.module);
    slot.module = nullptr;
    return false;
  }
  int answer = 0;
  ULONG_PTR refused = refusedCalls();
  bool faulted =
      wide ? !callMember(m.name, answer, procAs<IsSupportedWFn>(wide), file.wide, file.dw)
           : !callMember(m.name, answer, procAs<IsSupportedFn>(narrow), file.ansi, file.dw);
  if (faulted) answer = 0;  // a caught fault counts as "no"
  if (!slot.owned && (faulted || refusedCalls() != refused)) {
    // A member that faulted may have left its own state broken: it is released and loaded afresh
    // next time. One that called back into the proxy (a copy of it, say) would, kept, hold the
    // proxy loaded for ever through its own reference: it is loaded for each call instead.
    slot.module = takeKeptMember(index);
    slot.owned = true;
  }
  if (answer) return true;
  if (slot.owned) releaseMember(slot.module);
  slot.module = nullptr;
  return false;
}

void localHoldWinner(Member &m, OfferSlot &slot) {
  ProxyState &s = g_state;
  if (!slot.owned) {
    // The kept module stays kept; a new hold is one reference more.
    if (s.holdEnable && !memberHeldHere()) holdMember(slot.module, m.name);
  } else if (s.holdEnable) {
    setHeld(slot.module, m.name);
  } else {
    releaseMember(slot.module);
  }
}

}  // namespace

const MemberOps kLocalOps = {
    localHas,          localPluginInfo,   localGetArchiveInfo,   localGetArchiveInfoW,
    localGetFileInfo,  localGetFileInfoW, localGetFile,          localGetFileW,
    localConfigurationDlg, localOffer,    localHoldWinner,
};

}  // namespace zemu
