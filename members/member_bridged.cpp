// Members called in the helper process through the bridge (members/bridge.h). No module of such a
// member is loaded here; the helper keeps it loaded where the proxy would keep it here: the held
// member (holdEnable) and, while members are kept loaded, every member. The bridge answers for a
// failed call as the member seam does: 0 for IsSupported, kResultInternalError for the others.
#include "members/bind.h"
#include "members/bridge.h"
#include "members/bridge_protocol.h"
#include "members/member.h"
#include "members/member_ops.h"

namespace zemu {

namespace {

// A member looked at is loaded there for the look alone; one serving a call or offered a file
// stays where the held or kept members would stay.
bool keepThere(const Member &m) {
  return m.use != kLookAt && (g_state.holdEnable || g_state.keepLoaded);
}

void dropOutput(void *dest, UINT flag) {
  if ((flag & kOutputMask) == kOutputMemory && dest) *static_cast<HLOCAL *>(dest) = nullptr;
}

bool bridgedHas(Member &m, MemberFunction f) {
  static const uint32_t kBits[] = {kExportIsSupportedW, kExportGetArchiveInfoW,
                                   kExportGetFileInfoW, kExportGetFileW, kExportConfigurationDlg};
  uint32_t exports = 0;
  return bridgeExports(exports, m.path, keepThere(m)) == kBridgeAnswered && (exports & kBits[f]);
}

int bridgedPluginInfo(Member &m, int infono, char *buf, int buflen) {
  int result = 0;
  return bridgePluginInfo(result, m.path, keepThere(m), infono, buf, buflen) == kBridgeAnswered
             ? result
             : 0;
}

int bridgedGetArchiveInfo(Member &m, const char *buf, SpiLong len, UINT flag, HLOCAL *lphInf) {
  int result = kResultInternalError;
  if (bridgeGetArchiveInfo(result, m.path, keepThere(m), buf, len, flag, lphInf) !=
          kBridgeAnswered ||
      result != kResultSuccess) {
    if (lphInf) *lphInf = nullptr;
  }
  return result;
}

int bridgedGetArchiveInfoW(Member &m, const wchar_t *buf, SpiLong len, UINT flag,
                           HLOCAL *lphInf) {
  int result = kResultInternalError;
  bridgeGetArchiveInfoW(result, m.path, keepThere(m), buf, len, flag, lphInf);
  if (result != kResultSuccess && lphInf) *lphInf = nullptr;
  return result;
}

int bridgedGetFileInfo(Member &m, const char *buf, SpiLong len, const char *filename, UINT flag,
                       void *lpInfo) {
  int result = kResultInternalError;
  bridgeGetFileInfo(result, m.path, keepThere(m), buf, len, filename, flag, lpInfo);
  return result;
}

int bridgedGetFileInfoW(Member &m, const wchar_t *buf, SpiLong len, const wchar_t *filename,
                        UINT flag, void *lpInfo) {
  int result = kResultInternalError;
  bridgeGetFileInfoW(result, m.path, keepThere(m), buf, len, filename, flag, lpInfo);
  return result;
}

// The bridge relays the member's progress to the host's callback on this thread; a call that
// was not answered leaves the host no handle.
template <typename C>
int bridgedGetFileWith(BridgeOutcome (*call)(int &, const wchar_t *, bool, const C *, SpiLong, C *,
                                             UINT, ProgressFn, SpiLong),
                       Member &m, const C *src, SpiLong len, C *dest, UINT flag,
                       ProgressFn progress, SpiLong lData) {
  int result = kResultInternalError;
  if (call(result, m.path, keepThere(m), src, len, dest, flag, progress, lData) != kBridgeAnswered)
    dropOutput(dest, flag);
  return result;
}

int bridgedGetFile(Member &m, const char *src, SpiLong len, char *dest, UINT flag,
                   ProgressFn progress, SpiLong lData) {
  return bridgedGetFileWith(&bridgeGetFile, m, src, len, dest, flag, progress, lData);
}

int bridgedGetFileW(Member &m, const wchar_t *src, SpiLong len, wchar_t *dest, UINT flag,
                    ProgressFn progress, SpiLong lData) {
  return bridgedGetFileWith(&bridgeGetFileW, m, src, len, dest, flag, progress, lData);
}

int bridgedConfigurationDlg(Member &m, HWND parent, int fnc) {
  int result = kResultInternalError;
  bridgeConfigurationDlg(result, m.path, parent, fnc);
  return result;
}

// So a member that declines is released there unless members are kept, and one that faulted is
// released in any case, to be loaded afresh next time.
bool bridgedOffer(Member &m, uint32_t, const MemberOffer &file, bool, OfferSlot &slot) {
  slot.module = nullptr;
  slot.owned = false;
  const bool keep = keepThere(m);
  int answer = 0;
  BridgeOutcome outcome = kBridgeLost;
  if (file.wide && bridgedHas(m, kFnIsSupportedW))
    outcome = bridgeIsSupportedW(answer, m.path, keep, file.wide, file.dw);
  else if (file.ansi || !file.wide)
    outcome = bridgeIsSupported(answer, m.path, keep, file.ansi, file.dw);
  const bool accepted = outcome == kBridgeAnswered && answer != 0;
  if (keep && !accepted && (outcome == kBridgeFaulted || !g_state.keepLoaded))
    bridgeRelease(m.path);
  return accepted;  // a fault or a lost helper counts as "no"
}

void bridgedHoldWinner(Member &m, OfferSlot &) {
  if (g_state.holdEnable) holdInHelper(m.path);
}

}  // namespace

const MemberOps kBridgedOps = {
    bridgedHas,          bridgedPluginInfo,   bridgedGetArchiveInfo,   bridgedGetArchiveInfoW,
    bridgedGetFileInfo,  bridgedGetFileInfoW, bridgedGetFile,          bridgedGetFileW,
    bridgedConfigurationDlg, bridgedOffer,    bridgedHoldWinner,
};

}  // namespace zemu
