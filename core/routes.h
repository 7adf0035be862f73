// Which member accepted which host file. IsSupported records each file a member takes; the archive
// calls on a file name use the member recorded for it. The table keeps the kRouteCount files used
// most recently; the least recently used entry makes room for a new one.
#pragma once

namespace zemu {

// Files are recorded by their UTF-16 names, so that the 8-bit and the wide calls on one file meet;
// an 8-bit name is converted from the system code page.

// Records that member accepted the host file target. A name too long to record is not recorded.
void routeRecord(const wchar_t *target, const wchar_t *member);
void routeRecord(const char *target, const wchar_t *member);

// The member recorded for target, or none; a hit counts as a use.
const wchar_t *routeFind(const wchar_t *target);
const wchar_t *routeFind(const char *target);

// Forgets every file; when the member table is replaced.
void routesClear();

}  // namespace zemu
