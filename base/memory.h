// Local-memory blocks as they cross the plug-in boundary: moveable, zero-filled, locked while used.
#pragma once

#include <windows.h>

namespace zemu {

// A moveable zero-filled local block of n bytes, locked; none if the allocation or lock fails.
void *lockedAlloc(SIZE_T n);

// Unlocks the block at p until its lock count is zero and frees it; returns none. A pointer that
// is not a local block is returned unchanged.
void *lockedFree(void *p);

// Lock count of a local block, from LocalFlags.
inline UINT lockCount(HLOCAL h) { return LocalFlags(h) & LMEM_LOCKCOUNT; }

}  // namespace zemu
