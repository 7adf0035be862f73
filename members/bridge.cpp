// The calls of the bridge, one function for each member call: each claims the bridge, builds its
// call message (the member's path, the host's texts, an archive image in the section), runs it
// through the helper and hands the answer out as the member in process would have: results,
// records, and blocks of this process. A text or size that a 32-bit member cannot take is refused
// here, never cut; an answer whose counts or sizes do not add up ends the helper.
#include "members/bridge.h"

#include <string.h>
#include <wchar.h>

#include "base/paths.h"
#include "core/state.h"
#include "members/bridge_internal.h"
#include "members/trap.h"

namespace zemu {

namespace {

constexpr uint32_t kListingMade = 1;  // WireAnswer.code of GetArchiveInfo: the member gave a block

// The common part of a call message; false when the member's path cannot be sent. The helper is
// sent the member's file name alone: it loads members of its own folder only, which is the
// folder of the path (a member of another folder is served by a fresh helper; see helperReady).
bool fillCall(WireCall &c, const wchar_t *memberPath, bool keep, bool wide) {
  memset(&c, 0, sizeof c);
  c.flags = (keep ? kWireKeep : 0) | (wide ? kWireWide : 0);
  const wchar_t *slash = memberPath ? wcsrchr(memberPath, L'\\') : nullptr;
  if (!slash || !slash[1]) return false;
  const size_t folder = static_cast<size_t>(slash + 1 - memberPath);
  if (folder >= static_cast<size_t>(kPathSize) ||
      wcslen(slash + 1) >= static_cast<size_t>(kWireMemberChars))
    return false;
  Bridge &b = g_bridge;
  wmemcpy(b.callFolder, memberPath, folder);
  b.callFolder[folder] = L'\0';
  wcscpy(c.member, slash + 1);
  // With Isolate=2 the member has a helper of its own.
  if (g_state.isolate >= 2)
    wcscpy(b.callMember, c.member);
  else
    b.callMember[0] = L'\0';
  DWORD n = GetCurrentDirectoryW(kWireMemberChars, c.folder);
  if (n == 0 || n >= static_cast<DWORD>(kWireMemberChars)) c.folder[0] = L'\0';
  return true;
}

// A host text into a field; false when it does not fit. An absent text travels as an empty one.
bool putText(uint8_t (&field)[kWireTextBytes], const char *text) {
  size_t n = text ? strlen(text) : 0;
  if (n >= sizeof field) return false;
  if (n) memcpy(field, text, n);
  field[n] = 0;
  return true;
}

bool putText(uint8_t (&field)[kWireTextBytes], const wchar_t *text) {
  size_t n = text ? wcslen(text) : 0;
  if ((n + 1) * sizeof(wchar_t) > sizeof field) return false;
  if (n) memcpy(field, text, n * sizeof(wchar_t));
  field[2 * n] = field[2 * n + 1] = 0;
  return true;
}

// The image of an archive in memory, copied to the section's start; false when it is too large.
bool putImage(UINT flag, const void *buf, SpiLong len) {
  if ((flag & kInputMask) == kInputDisk) return true;
  if (len < 0 || !buf || static_cast<uint64_t>(len) > kWireSectionLimit) return false;
  if (!sectionFor(static_cast<uint64_t>(len))) return false;
  memcpy(g_bridge.view, buf, static_cast<size_t>(len));
  return true;
}

// The outcome and result of an answer that has been checked; failed is the module's result for a
// call that did not reach the member or faulted there.
BridgeOutcome outcomeOf(const WireAnswer &a, int &result, int failed) {
  if (a.spoilt != 0) g_bridge.spoilt = true;
  switch (a.status) {
    case kWireAnswered: result = a.result; return kBridgeAnswered;
    case kWireFaulted:
      result = failed;
      // A member that faulted may have broken the helper's memory before: the helper serves no
      // further call.
      g_bridge.spoilt = true;
      if (a.count == kWireFaultInSystem) {
        // The helper's system code may be left with a lock held: the member is disabled as one
        // that faulted there in this process. Its place is shown as the text the helper sent,
        // ended here whatever it holds.
        char where[kWireFaultNoteBytes];
        memcpy(where, a.data, sizeof where);
        where[sizeof where - 1] = '\0';
        disableMember(fileNamePart(callPayload<WireCall>().member), where);
        // And the helper is ended: a lock its system code holds would hang the calls of the
        // other members until the call timeout. The next call starts a fresh one.
        endHelperNow();
      }
      return kBridgeFaulted;
    case kWireMissing: result = failed; return kBridgeMissing;
    default: result = failed; return kBridgeRefused;
  }
}

BridgeOutcome lost(int &result, int failed) {
  result = failed;
  return kBridgeLost;
}

BridgeOutcome refused(int &result, int failed) {
  result = failed;
  return kBridgeRefused;
}

template <typename Char>
BridgeOutcome archiveInfo(int &result, const wchar_t *memberPath, bool keep, const Char *buf,
                          SpiLong len, UINT flag, HLOCAL *lphInf) {
  const int failed = kResultInternalError;
  if (lphInf) *lphInf = nullptr;
  BridgeClaim claim;
  if (!claim.held) return lost(result, failed);
  const bool wide = sizeof(Char) == 2;
  WireArchiveInfo &m = callPayload<WireArchiveInfo>();
  memset(&m, 0, sizeof m);
  if (!fillCall(m.call, memberPath, keep, wide)) return refused(result, failed);
  m.flag = flag;
  m.len = len;
  if ((flag & kInputMask) == kInputDisk ? !putText(m.buf, buf) : !putImage(flag, buf, len))
    return refused(result, failed);
  WireAnswer a;
  CallContext ctx = {};
  if (!runCall(kWireArchiveInfo, sizeof m, a, ctx)) return lost(result, failed);
  BridgeOutcome outcome = outcomeOf(a, result, failed);
  if (outcome != kBridgeAnswered || result != kResultSuccess || !(a.code & kListingMade))
    return outcome;
  HLOCAL listing;
  if (!takeListing<Char>(a, listing)) {
    endHelperNow();
    return lost(result, failed);
  }
  if (!listing) result = kResultNoMemory;
  if (lphInf)
    *lphInf = listing;
  else if (listing)
    LocalFree(listing);
  trimSection();
  return outcome;
}

template <typename Char>
BridgeOutcome fileInfo(int &result, const wchar_t *memberPath, bool keep, const Char *buf,
                       SpiLong len, const Char *filename, UINT flag, void *lpInfo) {
  const int failed = kResultInternalError;
  BridgeClaim claim;
  if (!claim.held) return lost(result, failed);
  const bool wide = sizeof(Char) == 2;
  WireFileInfo &m = callPayload<WireFileInfo>();
  memset(&m, 0, sizeof m);
  if (!fillCall(m.call, memberPath, keep, wide) || !putText(m.name, filename))
    return refused(result, failed);
  m.flag = flag;
  m.len = len;
  if ((flag & kInputMask) == kInputDisk ? !putText(m.buf, buf) : !putImage(flag, buf, len))
    return refused(result, failed);
  WireAnswer a;
  CallContext ctx = {};
  if (!runCall(kWireFileInfo, sizeof m, a, ctx)) return lost(result, failed);
  BridgeOutcome outcome = outcomeOf(a, result, failed);
  if (outcome != kBridgeAnswered || result != kResultSuccess) return outcome;
  if (a.count != sizeof(MemberRecord32<Char>)) {
    endHelperNow();
    return lost(result, failed);
  }
  MemberRecord32<Char> from;
  memcpy(&from, a.data, sizeof from);
  EntryRecord<Char> to = {};
  convertRecord(from, to);
  if (lpInfo) memcpy(lpInfo, &to, sizeof to);
  return outcome;
}

template <typename Char>
BridgeOutcome getFile(int &result, const wchar_t *memberPath, bool keep, const Char *src,
                      SpiLong len, Char *dest, UINT flag, ProgressFn progress, SpiLong lData) {
  const int failed = kResultInternalError;
  const bool wide = sizeof(Char) == 2;
  const bool toMemory = (flag & kOutputMask) == kOutputMemory;
  HLOCAL *block = toMemory ? reinterpret_cast<HLOCAL *>(dest) : nullptr;
  BridgeClaim claim;
  if (!claim.held) return lost(result, failed);
  WireGetFile &m = callPayload<WireGetFile>();
  memset(&m, 0, sizeof m);
  if (!fillCall(m.call, memberPath, keep, wide) || (!toMemory && !putText(m.dest, dest)))
    return refused(result, failed);
  m.flag = flag;
  m.len = len;
  m.progress = progress ? 1 : 0;
  if ((flag & kInputMask) == kInputDisk ? !putText(m.src, src) : !putImage(flag, src, len))
    return refused(result, failed);
  WireAnswer a;
  CallContext ctx = {progress, lData, false};
  if (!runCall(kWireGetFile, sizeof m, a, ctx)) return lost(result, failed);
  BridgeOutcome outcome = outcomeOf(a, result, failed);
  if (outcome != kBridgeAnswered || result != kResultSuccess || !toMemory) return outcome;
  Bridge &b = g_bridge;
  if (a.size > b.sectionSize || (a.size && !b.view)) {
    endHelperNow();
    return lost(result, failed);
  }
  HLOCAL h = LocalAlloc(LMEM_MOVEABLE, static_cast<SIZE_T>(a.size));
  uint8_t *bytes = h && a.size ? static_cast<uint8_t *>(LocalLock(h)) : nullptr;
  if (!h || (a.size && !bytes)) {
    if (h) LocalFree(h);
    // No room here; the section is the helper's until it has finished.
    if (!awaitReady(a.size)) {
      endHelperNow();
      return lost(result, failed);
    }
    result = kResultNoMemory;
    return outcome;
  }
  // Copied as the helper puts the bytes in place.
  if (a.size && !fillBytes(bytes, a.size)) {
    LocalUnlock(h);
    LocalFree(h);
    endHelperNow();
    return lost(result, failed);
  }
  if (a.size) LocalUnlock(h);
  if (block)
    *block = h;
  else
    LocalFree(h);
  trimSection();
  return outcome;
}

template <typename Char>
BridgeOutcome pluginInfo(int &result, const wchar_t *memberPath, bool keep, int infono, Char *buf,
                         int buflen) {
  const int failed = 0;
  BridgeClaim claim;
  if (!claim.held) return lost(result, failed);
  const bool wide = sizeof(Char) == 2;
  WirePluginInfo &m = callPayload<WirePluginInfo>();
  memset(&m, 0, sizeof m);
  if (!fillCall(m.call, memberPath, keep, wide)) return refused(result, failed);
  m.infono = infono;
  m.buflen = buflen;
  WireAnswer a;
  CallContext ctx = {};
  if (!runCall(kWirePluginInfo, sizeof m, a, ctx)) return lost(result, failed);
  BridgeOutcome outcome = outcomeOf(a, result, failed);
  if (outcome != kBridgeAnswered) return outcome;
  // The text must fit both the answer and the room the member was offered, with its NUL.
  const uint32_t offered = buflen < kWireInfoBytes / static_cast<int>(sizeof(Char))
                               ? static_cast<uint32_t>(buflen > 0 ? buflen : 0)
                               : kWireInfoBytes / sizeof(Char);
  if (a.count % sizeof(Char) != 0 || (a.count && a.count / sizeof(Char) >= offered)) {
    endHelperNow();
    return lost(result, failed);
  }
  if (buf && buflen > 0) {
    memcpy(buf, a.data, a.count);
    buf[a.count / sizeof(Char)] = 0;
  }
  return outcome;
}

template <typename Char>
BridgeOutcome isSupported(int &result, const wchar_t *memberPath, bool keep, const Char *filename,
                          SpiArg dw) {
  const int failed = 0;
  BridgeClaim claim;
  if (!claim.held) return lost(result, failed);
  const bool wide = sizeof(Char) == 2;
  WireIsSupported &m = callPayload<WireIsSupported>();
  memset(&m, 0, sizeof m);
  if (!fillCall(m.call, memberPath, keep, wide) || !putText(m.name, filename))
    return refused(result, failed);
  // A name that is none reaches the member as none, not as an empty one.
  if (!filename) m.call.flags |= kWireNoName;
  if (isFileHandleArg(dw)) {
    // The host's file is read here, and left where the host had it.
    HANDLE file = reinterpret_cast<HANDLE>(dw);
    LONG high = 0;
    SetLastError(NO_ERROR);
    DWORD low = SetFilePointer(file, 0, &high, FILE_CURRENT);
    bool known = !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
    DWORD got = 0;
    if (!ReadFile(file, m.head, sizeof m.head, &got, nullptr)) got = 0;
    memset(m.head + got, 0, sizeof m.head - got);
    if (known) SetFilePointer(file, static_cast<LONG>(low), &high, FILE_BEGIN);
  } else {
    const void *head = reinterpret_cast<const void *>(dw);
    if (IsBadReadPtr(head, sizeof m.head)) return refused(result, failed);
    memcpy(m.head, head, sizeof m.head);
  }
  WireAnswer a;
  CallContext ctx = {};
  if (!runCall(kWireIsSupported, sizeof m, a, ctx)) return lost(result, failed);
  return outcomeOf(a, result, failed);
}

}  // namespace

BridgeOutcome bridgePluginInfo(int &result, const wchar_t *memberPath, bool keep, int infono,
                               char *buf, int buflen) {
  return pluginInfo(result, memberPath, keep, infono, buf, buflen);
}

BridgeOutcome bridgePluginInfoW(int &result, const wchar_t *memberPath, bool keep, int infono,
                                wchar_t *buf, int buflen) {
  return pluginInfo(result, memberPath, keep, infono, buf, buflen);
}

BridgeOutcome bridgeIsSupported(int &result, const wchar_t *memberPath, bool keep,
                                const char *filename, SpiArg dw) {
  return isSupported(result, memberPath, keep, filename, dw);
}

BridgeOutcome bridgeIsSupportedW(int &result, const wchar_t *memberPath, bool keep,
                                 const wchar_t *filename, SpiArg dw) {
  return isSupported(result, memberPath, keep, filename, dw);
}

BridgeOutcome bridgeGetArchiveInfo(int &result, const wchar_t *memberPath, bool keep,
                                   const char *buf, SpiLong len, UINT flag, HLOCAL *lphInf) {
  return archiveInfo(result, memberPath, keep, buf, len, flag, lphInf);
}

BridgeOutcome bridgeGetArchiveInfoW(int &result, const wchar_t *memberPath, bool keep,
                                    const wchar_t *buf, SpiLong len, UINT flag, HLOCAL *lphInf) {
  return archiveInfo(result, memberPath, keep, buf, len, flag, lphInf);
}

BridgeOutcome bridgeGetFileInfo(int &result, const wchar_t *memberPath, bool keep, const char *buf,
                                SpiLong len, const char *filename, UINT flag, void *lpInfo) {
  return fileInfo(result, memberPath, keep, buf, len, filename, flag, lpInfo);
}

BridgeOutcome bridgeGetFileInfoW(int &result, const wchar_t *memberPath, bool keep,
                                 const wchar_t *buf, SpiLong len, const wchar_t *filename,
                                 UINT flag, void *lpInfo) {
  return fileInfo(result, memberPath, keep, buf, len, filename, flag, lpInfo);
}

BridgeOutcome bridgeGetFile(int &result, const wchar_t *memberPath, bool keep, const char *src,
                            SpiLong len, char *dest, UINT flag, ProgressFn progress,
                            SpiLong lData) {
  return getFile(result, memberPath, keep, src, len, dest, flag, progress, lData);
}

BridgeOutcome bridgeGetFileW(int &result, const wchar_t *memberPath, bool keep, const wchar_t *src,
                             SpiLong len, wchar_t *dest, UINT flag, ProgressFn progress,
                             SpiLong lData) {
  return getFile(result, memberPath, keep, src, len, dest, flag, progress, lData);
}

BridgeOutcome bridgeConfigurationDlg(int &result, const wchar_t *memberPath, HWND parent, int fnc) {
  const int failed = kResultInternalError;
  BridgeClaim claim(true);
  if (!claim.held) return lost(result, failed);
  WireConfigure &m = callPayload<WireConfigure>();
  memset(&m, 0, sizeof m);
  if (!fillCall(m.call, memberPath, false, false)) return refused(result, failed);
  m.fnc = fnc;
  m.parent = static_cast<uint64_t>(reinterpret_cast<ULONG_PTR>(parent));
  Bridge &b = g_bridge;
  if (!helperReady()) return lost(result, failed);
  // The member's dialog may come to the front although the helper is not the active process.
  AllowSetForegroundWindow(b.processId);
  WireAnswer a;
  CallContext ctx = {nullptr, 0, true};
  if (!runCall(kWireConfigure, sizeof m, a, ctx)) return lost(result, failed);
  return outcomeOf(a, result, failed);
}

BridgeOutcome bridgeExports(uint32_t &exports, const wchar_t *memberPath, bool keep) {
  exports = 0;
  int result = 0;
  BridgeClaim claim;
  if (!claim.held) return kBridgeLost;
  WireCall &c = callPayload<WireCall>();
  if (!fillCall(c, memberPath, keep, false)) return kBridgeRefused;
  WireAnswer a;
  CallContext ctx = {};
  if (!runCall(kWireExports, sizeof c, a, ctx)) return kBridgeLost;
  BridgeOutcome outcome = outcomeOf(a, result, 0);
  if (outcome == kBridgeAnswered) exports = a.code;
  return outcome;
}

namespace {

// Releases every member of the running helper; a spoilt helper goes, and its members with it.
void releaseAllInRunning() {
  Bridge &b = g_bridge;
  if (!b.process) return;
  if (b.spoilt) return retireHelper();
  WireCall &c = callPayload<WireCall>();
  memset(&c, 0, sizeof c);
  memcpy(b.callFolder, b.helperFolder, sizeof b.callFolder);
  memcpy(b.callMember, b.helperMember, sizeof b.callMember);
  WireAnswer a;
  CallContext ctx = {};
  runCall(kWireRelease, sizeof c, a, ctx);
}

bool anyHelper() {
  const Bridge &b = g_bridge;
  if (b.process) return true;
  for (const KeptHelper &k : b.kept)
    if (k.process) return true;
  return false;
}

}  // namespace

void bridgeRelease(const wchar_t *memberPath) {
  Bridge &b = g_bridge;
  if (!anyHelper()) return;
  BridgeClaim claim;
  if (!claim.held) return;
  // A spoilt helper serves no further call: it goes, and its members with it.
  if (b.process && b.spoilt) retireHelper();
  if (!memberPath) {
    releaseAllInRunning();
    forEachKeptHelper(&releaseAllInRunning);
    return;
  }
  // A member that no helper serves (of another folder, or without a helper of its own) is not
  // loaded in one.
  WireCall &c = callPayload<WireCall>();
  if (!fillCall(c, memberPath, false, false) || !helperServing()) return;
  if (b.spoilt) return retireHelper();
  WireAnswer a;
  CallContext ctx = {};
  runCall(kWireRelease, sizeof c, a, ctx);
}

}  // namespace zemu
