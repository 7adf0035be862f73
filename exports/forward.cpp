// Call forwarding: GetArchiveInfo, GetFileInfo and GetFile on an archive file go to the member that
// accepted that file, and on an archive in memory to the current member (lastModule); the member
// is held or loaded for the call. Listings of archives on disk are served from the listing cache
// when it holds one made by the same member for the same archive, offset and file state.
#include <windows.h>

#include "base/paths.h"
#include "cache/listing_cache.h"
#include "core/lock.h"
#include "core/routes.h"
#include "core/state.h"
#include "exports/exports.h"
#include "exports/select.h"
#include "members/bind.h"
#include "members/trap.h"

namespace zemu {

namespace {

// The cache's view of an archive on disk: its key and the file's state now. keyed is false when
// the listing cannot be cached (no cache, in memory, no name, key too long); stamped is false when
// the file cannot be read, so that a cached listing of it is dropped.
struct CacheProbe {
  bool keyed;
  bool stamped;
  char key[kCacheKeySize];
  CacheStamp stamp;
};

void probe(CacheProbe &p, const char *buf, SpiLong len, UINT flag, const char *member) {
  ProxyState &s = g_state;
  p.keyed = s.listingCache && buf && (flag & kInputMask) == kInputDisk &&
            cacheKey(p.key, sizeof p.key, buf, len, member);
  p.stamped = p.keyed && archiveStamp(buf, &p.stamp);
}

// The member a call on buf goes to, in member: for an archive file the member recorded for that
// file, or the one that accepts it now when none is; otherwise, and when no member accepts the
// file, the current member.
void memberFor(char (&member)[kPathSize], const char *buf, UINT flag) {
  if (buf && (flag & kInputMask) == kInputDisk) {
    const char *routed = routeFind(buf);
    if (!routed && selectForFile(buf)) routed = routeFind(buf);
    if (routed && copyText(member, sizeof member, routed)) return;
  }
  copyText(member, sizeof member, g_state.lastModule);
}

// After every forwarded call, whatever its outcome: without holdEnable no member stays loaded.
void afterCall() {
  if (!g_state.holdEnable) releaseMember(g_state.heldMember);
}

// Copies the member's listing into the cache, if it really is a local block. The member's word is
// not trusted: the block is examined under the trap, since a pointer that is not a local handle
// may fault inside the heap functions.
void cacheListing(const CacheProbe &p, HLOCAL listing) {
  UINT flags = LMEM_INVALID_HANDLE;
  if (!listing || !callTrapped(flags, &LocalFlags, listing) || flags == LMEM_INVALID_HANDLE)
    return;
  SIZE_T size = 0;
  if (!callTrapped(size, &LocalSize, listing) || size == 0 || size > 0xFFFFFFFEu) return;
  void *bytes = nullptr;
  if (!callTrapped(bytes, &LocalLock, listing) || !bytes) return;
  cacheInsert(g_state.listingCache, p.key, p.stamp, static_cast<uint32_t>(size), bytes);
  LocalUnlock(listing);
}

}  // namespace

}  // namespace zemu

using namespace zemu;

extern "C" int WINAPI GetArchiveInfo(const char *buf, SpiLong len, UINT flag, HLOCAL *lphInf) {
  // Hosts read *lphInf even after a failure: it never keeps their old value.
  if (lphInf) *lphInf = nullptr;
  if (refuseReentry()) return kResultInternalError;
  ProxyLockGuard guard;
  ProxyState &s = g_state;
  char member[kPathSize];
  memberFor(member, buf, flag);

  CacheProbe p;
  probe(p, buf, len, flag, member);
  if (p.keyed && lphInf) {
    void *copy = cacheLookup(s.listingCache, p.key, p.stamped ? &p.stamp : nullptr, nullptr);
    if (copy) {
      HLOCAL h = LocalHandle(copy);
      LocalUnlock(h);
      *lphInf = h;
      return kResultSuccess;
    }
  }

  int result = kResultInternalError;
  auto fn = procAs<GetArchiveInfoFn>(bindHeld(member, kHeldGetArchiveInfo, "GetArchiveInfo"));
  if (fn) {
    if (!callTrapped(result, fn, buf, len, flag, lphInf)) {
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
  ProxyState &s = g_state;
  char member[kPathSize];
  memberFor(member, buf, flag);

  CacheProbe p;
  probe(p, buf, len, flag, member);
  if (p.keyed && filename && lpInfo &&
      cacheFindRecord(s.listingCache, p.key, p.stamped ? &p.stamp : nullptr, filename, lpInfo))
    return kResultSuccess;

  int result = kResultInternalError;
  auto fn = procAs<GetFileInfoFn>(bindHeld(member, kHeldGetFileInfo, "GetFileInfo"));
  if (fn && !callTrapped(result, fn, buf, len, filename, flag, lpInfo))
    result = kResultInternalError;
  afterCall();
  return result;
}

extern "C" int WINAPI GetFile(const char *src, SpiLong len, char *dest, UINT flag,
                              ProgressFn progress, SpiLong lData) {
  if (refuseReentry()) return kResultInternalError;
  ProxyLockGuard guard;
  char member[kPathSize];
  memberFor(member, src, flag);
  int result = kResultInternalError;
  auto fn = procAs<GetFileFn>(bindHeld(member, kHeldGetFile, "GetFile"));
  if (fn && !callTrapped(result, fn, src, len, dest, flag, progress, lData))
    result = kResultInternalError;
  afterCall();
  return result;
}
