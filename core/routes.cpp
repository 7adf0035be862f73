// The route table: a fixed array searched by hash, then by the exact bytes of the name (hosts pass
// the same text for IsSupported and the calls that follow; a name never recorded is selected anew).
// A host calls on one archive many times: the 8-bit name found last is kept beside the route it
// found, so that the next call with the same bytes finds it without converting or hashing. Any
// change to the table forgets it.
#include "core/routes.h"

#include <string.h>
#include <wchar.h>

#include "base/paths.h"
#include "base/widetext.h"
#include "core/state.h"

namespace zemu {

namespace {

uint32_t nameHash(const wchar_t *text) {
  uint32_t h = 2166136261u;  // FNV-1a over the 16-bit units
  for (const wchar_t *p = text; *p; ++p) h = (h ^ static_cast<uint16_t>(*p)) * 16777619u;
  return h;
}

FileRoute *findRoute(const wchar_t *target, uint32_t hash) {
  for (FileRoute &r : g_state.routes)
    if (r.used && r.hash == hash && wcscmp(r.target, target) == 0) return &r;
  return nullptr;
}

uint32_t tick() {
  ProxyState &s = g_state;
  if (++s.routeClock == 0) {
    // After 2^32 uses the order restarts; every entry stays but counts as used long ago.
    for (FileRoute &r : s.routes)
      if (r.used) r.used = 1;
    s.routeClock = 2;
  }
  return s.routeClock;
}

void forgetAnsiName() { g_state.routeAnsiEntry = 0; }

}  // namespace

void routeRecord(const wchar_t *target, const wchar_t *member) {
  if (!target || !member || wcslen(target) >= kPathSize) return;
  forgetAnsiName();
  uint32_t hash = nameHash(target);
  FileRoute *r = findRoute(target, hash);
  if (!r) {
    r = &g_state.routes[0];
    for (FileRoute &candidate : g_state.routes)
      if (candidate.used < r->used) r = &candidate;
    r->hash = hash;
    wcscpy(r->target, target);
  }
  if (!copyText(r->member, sizeof r->member, member)) {
    r->used = 0;
    return;
  }
  r->used = tick();
}

void routeRecord(const char *target, const wchar_t *member) {
  wchar_t wide[kPathSize];
  if (toWide(target, wide, kPathSize)) routeRecord(wide, member);
}

const wchar_t *routeFind(const char *target) {
  ProxyState &s = g_state;
  if (!target) return nullptr;
  if (s.routeAnsiEntry && strcmp(s.routeAnsi, target) == 0) {
    FileRoute &r = s.routes[s.routeAnsiEntry - 1];
    r.used = tick();
    return r.member;
  }
  wchar_t wide[kPathSize];
  if (!toWide(target, wide, kPathSize)) return nullptr;
  FileRoute *r = findRoute(wide, nameHash(wide));
  if (!r) return nullptr;
  r->used = tick();
  if (copyText(s.routeAnsi, sizeof s.routeAnsi, target))
    s.routeAnsiEntry = static_cast<uint32_t>(r - s.routes) + 1;
  return r->member;
}

const wchar_t *routeFind(const wchar_t *target) {
  if (!target) return nullptr;
  FileRoute *r = findRoute(target, nameHash(target));
  if (!r) return nullptr;
  r->used = tick();
  return r->member;
}

void routesClear() {
  forgetAnsiName();
  for (FileRoute &r : g_state.routes) r.used = 0;
}

}  // namespace zemu
