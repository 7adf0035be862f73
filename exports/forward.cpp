// Call forwarding: GetArchiveInfo, GetFileInfo and GetFile on an archive file go to the member that
// accepted that file, and on an archive in memory to the current member (lastModule); the member
// is held or loaded for the call. Listings of archives on disk are served from the listing cache
// when it holds one made by the same member for the same archive, offset and file state.
#include <windows.h>

#include "base/paths.h"
#include "base/widetext.h"
#include "cache/listing_cache.h"
#include "core/lock.h"
#include "core/routes.h"
#include "core/state.h"
#include "exports/convert.h"
#include "exports/exports.h"
#include "exports/select.h"
#include "members/bind.h"
#include "members/bridge.h"
#include "members/bridge_protocol.h"
#include "members/scan.h"
#include "members/trap.h"

namespace zemu {

namespace {

// Room for every key: the path of a wide call and the member's name as UTF-8 take up to three bytes
// a unit.
constexpr size_t kProbeKeySize = kCacheKeySize + 4 * kPathSize + 8;

// Wide listings are cached apart from 8-bit ones: their keys name the member with this tag.
constexpr char kWideKeyTag[] = "\x1fW";

// The cache's view of an archive on disk: its key and the file's state now. keyed is false when
// the listing cannot be cached (no cache, in memory, no name, key too long); stamped is false when
// the file cannot be read, so that a cached listing of it is dropped.
struct CacheProbe {
  bool keyed;
  bool stamped;
  char key[kProbeKeySize];
  CacheStamp stamp;
};

// Keys name the member in UTF-8, whatever its name holds.
constexpr size_t kMemberKeySize = 3 * kPathSize + sizeof kWideKeyTag;

void probe(CacheProbe &p, const char *buf, SpiLong len, UINT flag, const wchar_t *member) {
  ProxyState &s = g_state;
  char name[kMemberKeySize];
  p.keyed = s.listingCache && buf && (flag & kInputMask) == kInputDisk &&
            toUtf8(member, name, sizeof name) && cacheKey(p.key, sizeof p.key, buf, len, name);
  p.stamped = p.keyed && archiveStamp(buf, &p.stamp);
}

void probeW(CacheProbe &p, const wchar_t *buf, SpiLong len, UINT flag, const wchar_t *member) {
  ProxyState &s = g_state;
  char path[3 * kPathSize];
  char tagged[kMemberKeySize];
  p.keyed = s.listingCache && buf && (flag & kInputMask) == kInputDisk &&
            toUtf8(buf, path, sizeof path) && toUtf8(member, tagged, sizeof tagged) &&
            appendText(tagged, sizeof tagged, kWideKeyTag) &&
            cacheKey(p.key, sizeof p.key, path, len, tagged);
  p.stamped = p.keyed && archiveStampW(buf, &p.stamp);
}

// The member a call on buf goes to, in member: for an archive file the member recorded for that
// file, or the one that accepts it now when none is; otherwise, and when no member accepts the
// file, the current member.
void memberFor(wchar_t (&member)[kPathSize], const char *buf, UINT flag) {
  if (buf && (flag & kInputMask) == kInputDisk) {
    const wchar_t *routed = routeFind(buf);
    if (!routed && selectForFile(buf)) routed = routeFind(buf);
    if (routed && copyText(member, sizeof member, routed)) return;
  }
  copyText(member, sizeof member, g_state.lastModule);
}

void memberForW(wchar_t (&member)[kPathSize], const wchar_t *buf, UINT flag) {
  if (buf && (flag & kInputMask) == kInputDisk) {
    const wchar_t *routed = routeFind(buf);
    if (!routed && selectForFile(buf)) routed = routeFind(buf);
    if (routed && copyText(member, sizeof member, routed)) return;
  }
  copyText(member, sizeof member, g_state.lastModule);
}

// The archive argument of a wide call as its 8-bit twin takes it: an archive file by its exact
// 8-bit name or its short name, an image in memory as it is. None when the file has neither name.
const char *narrowSource(char (&ansi)[kPathSize], const wchar_t *buf, UINT flag) {
  if ((flag & kInputMask) != kInputDisk) return reinterpret_cast<const char *>(buf);
  return buf && ansiPathFor(buf, ansi, sizeof ansi) ? ansi : nullptr;
}

// Hands the host a copy of the listing the cache holds for the probe, unlocked as a member hands
// its own; false on a miss.
bool servedFromCache(const CacheProbe &p, HLOCAL *lphInf) {
  void *copy = cacheLookup(g_state.listingCache, p.key, p.stamped ? &p.stamp : nullptr, nullptr);
  if (!copy) return false;
  HLOCAL h = LocalHandle(copy);
  LocalUnlock(h);
  *lphInf = h;
  return true;
}

// After every forwarded call, whatever its outcome: without holdEnable no member stays loaded.
void afterCall() {
  if (!g_state.holdEnable) releaseMember(g_state.heldMember);
}

// Copies the member's listing into the cache, if it really is a local block. The member's word is
// not trusted: the block is examined under the trap, since a pointer that is not a local handle
// may fault inside the heap functions.
void cacheListing(const CacheProbe &p, HLOCAL listing, bool wide = false) {
  UINT flags = LMEM_INVALID_HANDLE;
  if (!listing || !callTrapped(flags, &LocalFlags, listing) || flags == LMEM_INVALID_HANDLE)
    return;
  SIZE_T size = 0;
  if (!callTrapped(size, &LocalSize, listing) || size == 0 || size > 0xFFFFFFFEu) return;
  void *bytes = nullptr;
  if (!callTrapped(bytes, &LocalLock, listing) || !bytes) return;
  if (wide)
    cacheInsertWide(g_state.listingCache, p.key, p.stamp, static_cast<uint32_t>(size), bytes);
  else
    cacheInsert(g_state.listingCache, p.key, p.stamp, static_cast<uint32_t>(size), bytes);
  LocalUnlock(listing);
}

bool keepInHelper() { return g_state.holdEnable || g_state.keepLoaded; }

// Members that run in the helper process (members/bridge.h): the call goes through the bridge and
// no module of the member is loaded here. The helper keeps the member loaded between calls where
// the proxy would keep it here, as the held member. False when the call is not for such a member;
// then the member the helper holds, if any, makes way for the one called here.
bool bridged(const wchar_t *member, wchar_t (&path)[kPathSize]) {
  if (!memberInHelper(member) || !memberPath(path, member)) {
    releaseHeldInHelper();
    return false;
  }
  if (keepInHelper()) holdInHelper(path);
  return true;
}

// Whether the member in the helper has the wide function of bit; asked of the helper.
bool bridgedHas(const wchar_t *path, uint32_t bit) {
  uint32_t exports = 0;
  return bridgeExports(exports, path, keepInHelper()) == kBridgeAnswered && (exports & bit);
}

}  // namespace

}  // namespace zemu

using namespace zemu;

extern "C" int WINAPI GetArchiveInfo(const char *buf, SpiLong len, UINT flag, HLOCAL *lphInf) {
  // Hosts read *lphInf even after a failure: it never keeps their old value.
  if (lphInf) *lphInf = nullptr;
  if (refuseReentry()) return kResultInternalError;
  ProxyLockGuard guard;
  scanOnFirstRun();
  wchar_t member[kPathSize];
  memberFor(member, buf, flag);
  // A member disabled after a fault in system code is not called again.
  if (memberDisabled(member)) return kResultInternalError;

  CacheProbe p;
  probe(p, buf, len, flag, member);
  if (p.keyed && lphInf && servedFromCache(p, lphInf)) return kResultSuccess;

  int result = kResultInternalError;
  wchar_t path[kPathSize];
  if (bridged(member, path)) {
    if (bridgeGetArchiveInfo(result, path, keepInHelper(), buf, len, flag, lphInf) !=
            kBridgeAnswered ||
        result != kResultSuccess) {
      if (lphInf) *lphInf = nullptr;
    } else if (p.stamped && lphInf) {
      cacheListing(p, *lphInf);
    }
    afterCall();
    return result;
  }
  auto fn = procAs<GetArchiveInfoFn>(bindHeld(member, kHeldGetArchiveInfo, "GetArchiveInfo"));
  if (fn) {
    if (!callMember(member, result, fn, buf, len, flag, lphInf)) {
      result = kResultInternalError;
      if (lphInf) *lphInf = nullptr;  // whatever the member left there half-made
    }
    if (result == kResultSuccess && p.stamped && lphInf) cacheListing(p, *lphInf);
  }
  afterCall();
  return result;
}

extern "C" int WINAPI GetFileInfo(const char *buf, SpiLong len, const char *filename, UINT flag,
                                  void *lpInfo) {
  if (refuseReentry()) return kResultInternalError;
  ProxyLockGuard guard;
  scanOnFirstRun();
  ProxyState &s = g_state;
  wchar_t member[kPathSize];
  memberFor(member, buf, flag);
  // A member disabled after a fault in system code is not called again.
  if (memberDisabled(member)) return kResultInternalError;

  CacheProbe p;
  probe(p, buf, len, flag, member);
  // The cache compares names exactly; a look-up without case goes to the member, whose first
  // match without case may be another entry.
  if (p.keyed && filename && lpInfo && !(flag & kIgnoreCase) &&
      cacheFindRecord(s.listingCache, p.key, p.stamped ? &p.stamp : nullptr, filename, lpInfo))
    return kResultSuccess;

  int result = kResultInternalError;
  wchar_t path[kPathSize];
  if (bridged(member, path)) {
    bridgeGetFileInfo(result, path, keepInHelper(), buf, len, filename, flag, lpInfo);
    afterCall();
    return result;
  }
  auto fn = procAs<GetFileInfoFn>(bindHeld(member, kHeldGetFileInfo, "GetFileInfo"));
  if (fn && !callMember(member, result, fn, buf, len, filename, flag, lpInfo))
    result = kResultInternalError;
  afterCall();
  return result;
}

extern "C" int WINAPI GetFile(const char *src, SpiLong len, char *dest, UINT flag,
                              ProgressFn progress, SpiLong lData) {
  if (refuseReentry()) return kResultInternalError;
  ProxyLockGuard guard;
  scanOnFirstRun();
  wchar_t member[kPathSize];
  memberFor(member, src, flag);
  // A member disabled after a fault in system code is not called again.
  if (memberDisabled(member)) return kResultInternalError;
  int result = kResultInternalError;
  wchar_t path[kPathSize];
  if (bridged(member, path)) {
    // The bridge relays the member's progress to the host's callback on this thread.
    if (bridgeGetFile(result, path, keepInHelper(), src, len, dest, flag, progress, lData) !=
            kBridgeAnswered &&
        (flag & kOutputMask) == kOutputMemory && dest)
      *reinterpret_cast<HLOCAL *>(dest) = nullptr;
    afterCall();
    return result;
  }
  auto fn = procAs<GetFileFn>(bindHeld(member, kHeldGetFile, "GetFile"));
  // The member reports progress to the proxy's thunk, which relays it to the host's callback.
  ProgressRelay relay;
  TrapCall call = {};
  call.relay = &relay;
  ProgressFn thunk = progressThunkFor(relay, progress, lData);
  if (fn && !callMember(call, member, result, fn, src, len, dest, flag, thunk, lData)) {
    result = kResultInternalError;
    // Whatever the member left there half-made; hosts read the handle after a failure too.
    if ((flag & kOutputMask) == kOutputMemory && dest) *reinterpret_cast<HLOCAL *>(dest) = nullptr;
  }
  afterCall();
  return result;
}

// The wide calls. A member with the wide call gets the caller's texts as they are; one without gets
// them in their 8-bit form through its 8-bit twin, and its records are converted to wide ones.

extern "C" int WINAPI GetArchiveInfoW(const wchar_t *buf, SpiLong len, UINT flag, HLOCAL *lphInf) {
  if (lphInf) *lphInf = nullptr;
  if (refuseReentry()) return kResultInternalError;
  ProxyLockGuard guard;
  scanOnFirstRun();
  wchar_t member[kPathSize];
  memberForW(member, buf, flag);
  // A member disabled after a fault in system code is not called again.
  if (memberDisabled(member)) return kResultInternalError;

  CacheProbe p;
  probeW(p, buf, len, flag, member);
  if (p.keyed && lphInf && servedFromCache(p, lphInf)) return kResultSuccess;

  int result = kResultInternalError;
  wchar_t path[kPathSize];
  if (bridged(member, path)) {
    if (bridgedHas(path, kExportGetArchiveInfoW)) {
      bridgeGetArchiveInfoW(result, path, keepInHelper(), buf, len, flag, lphInf);
    } else {
      char ansi[kPathSize];
      const char *source = narrowSource(ansi, buf, flag);
      HLOCAL listing = nullptr;
      if (!source) {
        result = kResultReadError;
      } else if (bridgeGetArchiveInfo(result, path, keepInHelper(), source, len, flag,
                                      lphInf ? &listing : nullptr) == kBridgeAnswered &&
                 result == kResultSuccess && lphInf) {
        *lphInf = widenListing(listing);
        if (!*lphInf) result = kResultNoMemory;
      } else {
        dropListing(listing);
      }
    }
    if (result != kResultSuccess && lphInf) *lphInf = nullptr;
  } else {
    auto wide = procAs<GetArchiveInfoWFn>(
        bindHeld(member, kHeldGetArchiveInfoW, "GetArchiveInfoW", false));
    auto narrow = wide ? nullptr
                       : procAs<GetArchiveInfoFn>(bindHeld(member, kHeldGetArchiveInfo, "GetArchiveInfo"));
    if (wide) {
      if (!callMember(member, result, wide, buf, len, flag, lphInf)) {
        result = kResultInternalError;
        if (lphInf) *lphInf = nullptr;
      }
    } else if (narrow) {
      char ansi[kPathSize];
      const char *source = narrowSource(ansi, buf, flag);
      HLOCAL listing = nullptr;
      if (!source) {
        result = kResultReadError;  // the file has no name the member could open
      } else if (!callMember(member, result, narrow, source, len, flag,
                             lphInf ? &listing : nullptr)) {
        result = kResultInternalError;
      } else if (result == kResultSuccess && lphInf) {
        *lphInf = widenListing(listing);
        if (!*lphInf) result = kResultNoMemory;
      } else {
        dropListing(listing);  // an error's listing, which the wide caller never sees
      }
    }
  }
  if (result == kResultSuccess && p.stamped && lphInf) cacheListing(p, *lphInf, true);
  afterCall();
  return result;
}

extern "C" int WINAPI GetFileInfoW(const wchar_t *buf, SpiLong len, const wchar_t *filename,
                                   UINT flag, void *lpInfo) {
  if (refuseReentry()) return kResultInternalError;
  ProxyLockGuard guard;
  scanOnFirstRun();
  ProxyState &s = g_state;
  wchar_t member[kPathSize];
  memberForW(member, buf, flag);
  // A member disabled after a fault in system code is not called again.
  if (memberDisabled(member)) return kResultInternalError;

  CacheProbe p;
  probeW(p, buf, len, flag, member);
  if (p.keyed && filename && lpInfo && !(flag & kIgnoreCase) &&
      cacheFindRecordW(s.listingCache, p.key, p.stamped ? &p.stamp : nullptr, filename, lpInfo))
    return kResultSuccess;

  int result = kResultInternalError;
  wchar_t path[kPathSize];
  if (bridged(member, path)) {
    if (bridgedHas(path, kExportGetFileInfoW)) {
      bridgeGetFileInfoW(result, path, keepInHelper(), buf, len, filename, flag, lpInfo);
    } else {
      char ansi[kPathSize];
      char name[kPathSize];
      const char *source = narrowSource(ansi, buf, flag);
      ArchiveEntry record = {};
      if (!source) {
        result = kResultReadError;
      } else if (!filename || !toAnsiExact(filename, name, sizeof name)) {
        result = kResultInternalError;
      } else if (bridgeGetFileInfo(result, path, keepInHelper(), source, len, name, flag,
                                   lpInfo ? &record : nullptr) == kBridgeAnswered &&
                 result == kResultSuccess && lpInfo) {
        widenRecord(record, *static_cast<ArchiveEntryW *>(lpInfo));
      }
    }
  } else {
    auto wide = procAs<GetFileInfoWFn>(bindHeld(member, kHeldGetFileInfoW, "GetFileInfoW", false));
    auto narrow = wide ? nullptr
                       : procAs<GetFileInfoFn>(bindHeld(member, kHeldGetFileInfo, "GetFileInfo"));
    if (wide) {
      if (!callMember(member, result, wide, buf, len, filename, flag, lpInfo))
        result = kResultInternalError;
    } else if (narrow) {
      char ansi[kPathSize];
      char name[kPathSize];
      const char *source = narrowSource(ansi, buf, flag);
      ArchiveEntry record = {};
      if (!source) {
        result = kResultReadError;
      } else if (!filename || !toAnsiExact(filename, name, sizeof name)) {
        // A name without an 8-bit form cannot be in an 8-bit member's listing.
        result = kResultInternalError;
      } else if (!callMember(member, result, narrow, source, len, name, flag,
                             lpInfo ? &record : nullptr)) {
        result = kResultInternalError;
      } else if (result == kResultSuccess && lpInfo) {
        widenRecord(record, *static_cast<ArchiveEntryW *>(lpInfo));
      }
    }
  }
  afterCall();
  return result;
}

extern "C" int WINAPI GetFileW(const wchar_t *src, SpiLong len, wchar_t *dest, UINT flag,
                               ProgressFn progress, SpiLong lData) {
  if (refuseReentry()) return kResultInternalError;
  ProxyLockGuard guard;
  scanOnFirstRun();
  wchar_t member[kPathSize];
  memberForW(member, src, flag);
  // A member disabled after a fault in system code is not called again.
  if (memberDisabled(member)) return kResultInternalError;
  int result = kResultInternalError;
  wchar_t path[kPathSize];
  if (bridged(member, path)) {
    BridgeOutcome outcome = kBridgeLost;
    if (bridgedHas(path, kExportGetFileW)) {
      outcome = bridgeGetFileW(result, path, keepInHelper(), src, len, dest, flag, progress, lData);
    } else {
      char ansi[kPathSize];
      char folder[kPathSize];
      const char *source = narrowSource(ansi, src, flag);
      char *target = reinterpret_cast<char *>(dest);
      if ((flag & kOutputMask) == kOutputDisk)
        target = dest && ansiPathFor(dest, folder, sizeof folder) ? folder : nullptr;
      if (!source)
        result = kResultReadError;
      else if (target)
        outcome = bridgeGetFile(result, path, keepInHelper(), source, len, target, flag, progress,
                                lData);
    }
    if (outcome != kBridgeAnswered && (flag & kOutputMask) == kOutputMemory && dest)
      *reinterpret_cast<HLOCAL *>(dest) = nullptr;
  } else {
    auto wide = procAs<GetFileWFn>(bindHeld(member, kHeldGetFileW, "GetFileW", false));
    auto narrow = wide ? nullptr : procAs<GetFileFn>(bindHeld(member, kHeldGetFile, "GetFile"));
    ProgressRelay relay;
    TrapCall call = {};
    call.relay = &relay;
    ProgressFn thunk = progressThunkFor(relay, progress, lData);
    bool faulted = false;
    if (wide) {
      faulted = !callMember(call, member, result, wide, src, len, dest, flag, thunk, lData);
    } else if (narrow) {
      char ansi[kPathSize];
      char folder[kPathSize];
      const char *source = narrowSource(ansi, src, flag);
      // To memory dest is the host's HLOCAL *; to disk it is a folder, given by its 8-bit name.
      char *target = reinterpret_cast<char *>(dest);
      if ((flag & kOutputMask) == kOutputDisk)
        target = dest && ansiPathFor(dest, folder, sizeof folder) ? folder : nullptr;
      if (!source) {
        result = kResultReadError;
      } else if (!target) {
        result = kResultInternalError;  // the folder has no name the member could write to
      } else {
        faulted = !callMember(call, member, result, narrow, source, len, target, flag, thunk, lData);
      }
    }
    if (faulted) {
      result = kResultInternalError;
      if ((flag & kOutputMask) == kOutputMemory && dest) *reinterpret_cast<HLOCAL *>(dest) = nullptr;
    }
  }
  afterCall();
  return result;
}
