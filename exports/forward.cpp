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
#include "members/member.h"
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
// file, the current member. False for a member disabled after a fault in system code, which is not
// called again.
template <typename C>
bool memberFor(wchar_t (&member)[kPathSize], const C *buf, UINT flag) {
  const wchar_t *routed = nullptr;
  if (buf && (flag & kInputMask) == kInputDisk) {
    routed = routeFind(buf);
    if (!routed && selectForFile(buf)) routed = routeFind(buf);
  }
  if (!routed || !copyText(member, sizeof member, routed))
    copyText(member, sizeof member, g_state.lastModule);
  return !memberDisabled(member);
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

}  // namespace

}  // namespace zemu

using namespace zemu;

// Each call goes to its member through the member seam (members/member.h), which runs it here or
// in the helper; the wide calls reach a member without them through its 8-bit twin
// (exports/convert.h).

extern "C" int WINAPI GetArchiveInfo(const char *buf, SpiLong len, UINT flag, HLOCAL *lphInf) {
  // Hosts read *lphInf even after a failure: it never keeps their old value.
  if (lphInf) *lphInf = nullptr;
  if (refuseReentry(__builtin_return_address(0))) return kResultInternalError;
  ProxyLockGuard guard;
  scanOnFirstRun();
  wchar_t name[kPathSize];
  if (!memberFor(name, buf, flag)) return kResultInternalError;
  CacheProbe p;
  probe(p, buf, len, flag, name);
  if (p.keyed && lphInf && servedFromCache(p, lphInf)) return kResultSuccess;
  Member m;
  memberOpen(m, name, kServeCall);
  int result = m.ops->getArchiveInfo(m, buf, len, flag, lphInf);
  if (result == kResultSuccess && p.stamped && lphInf) cacheListing(p, *lphInf);
  memberDone();
  return result;
}

extern "C" int WINAPI GetFileInfo(const char *buf, SpiLong len, const char *filename, UINT flag,
                                  void *lpInfo) {
  if (refuseReentry(__builtin_return_address(0))) return kResultInternalError;
  ProxyLockGuard guard;
  scanOnFirstRun();
  wchar_t name[kPathSize];
  if (!memberFor(name, buf, flag)) return kResultInternalError;
  CacheProbe p;
  probe(p, buf, len, flag, name);
  // The cache compares names exactly; a look-up without case goes to the member, whose first
  // match without case may be another entry.
  if (p.keyed && filename && lpInfo && !(flag & kIgnoreCase) &&
      cacheFindRecord(g_state.listingCache, p.key, p.stamped ? &p.stamp : nullptr, filename,
                      lpInfo))
    return kResultSuccess;
  Member m;
  memberOpen(m, name, kServeCall);
  int result = m.ops->getFileInfo(m, buf, len, filename, flag, lpInfo);
  memberDone();
  return result;
}

extern "C" int WINAPI GetFile(const char *src, SpiLong len, char *dest, UINT flag,
                              ProgressFn progress, SpiLong lData) {
  if (refuseReentry(__builtin_return_address(0))) return kResultInternalError;
  ProxyLockGuard guard;
  scanOnFirstRun();
  wchar_t name[kPathSize];
  if (!memberFor(name, src, flag)) return kResultInternalError;
  Member m;
  memberOpen(m, name, kServeCall);
  int result = m.ops->getFile(m, src, len, dest, flag, progress, lData);
  memberDone();
  return result;
}

extern "C" int WINAPI GetArchiveInfoW(const wchar_t *buf, SpiLong len, UINT flag, HLOCAL *lphInf) {
  if (lphInf) *lphInf = nullptr;
  if (refuseReentry(__builtin_return_address(0))) return kResultInternalError;
  ProxyLockGuard guard;
  scanOnFirstRun();
  wchar_t name[kPathSize];
  if (!memberFor(name, buf, flag)) return kResultInternalError;
  CacheProbe p;
  probeW(p, buf, len, flag, name);
  if (p.keyed && lphInf && servedFromCache(p, lphInf)) return kResultSuccess;
  Member m;
  memberOpen(m, name, kServeCall);
  int result = wideGetArchiveInfo(m, buf, len, flag, lphInf);
  if (result == kResultSuccess && p.stamped && lphInf) cacheListing(p, *lphInf, true);
  memberDone();
  return result;
}

extern "C" int WINAPI GetFileInfoW(const wchar_t *buf, SpiLong len, const wchar_t *filename,
                                   UINT flag, void *lpInfo) {
  if (refuseReentry(__builtin_return_address(0))) return kResultInternalError;
  ProxyLockGuard guard;
  scanOnFirstRun();
  wchar_t name[kPathSize];
  if (!memberFor(name, buf, flag)) return kResultInternalError;
  CacheProbe p;
  probeW(p, buf, len, flag, name);
  if (p.keyed && filename && lpInfo && !(flag & kIgnoreCase) &&
      cacheFindRecordW(g_state.listingCache, p.key, p.stamped ? &p.stamp : nullptr, filename,
                       lpInfo))
    return kResultSuccess;
  Member m;
  memberOpen(m, name, kServeCall);
  int result = wideGetFileInfo(m, buf, len, filename, flag, lpInfo);
  memberDone();
  return result;
}

extern "C" int WINAPI GetFileW(const wchar_t *src, SpiLong len, wchar_t *dest, UINT flag,
                               ProgressFn progress, SpiLong lData) {
  if (refuseReentry(__builtin_return_address(0))) return kResultInternalError;
  ProxyLockGuard guard;
  scanOnFirstRun();
  wchar_t name[kPathSize];
  if (!memberFor(name, src, flag)) return kResultInternalError;
  Member m;
  memberOpen(m, name, kServeCall);
  int result = wideGetFile(m, src, len, dest, flag, progress, lData);
  memberDone();
  return result;
}
