// Local-memory helpers: every listing handed to or from hosts and members is a moveable local block.
#include "base/memory.h"

namespace zemu {

void *lockedAlloc(SIZE_T n) {
  HLOCAL h = LocalAlloc(LMEM_MOVEABLE | LMEM_ZEROINIT, n);
  if (!h) return nullptr;
  void *p = LocalLock(h);
  if (!p) LocalFree(h);
  return p;
}

void *lockedFree(void *p) {
  if (!p) return nullptr;
  HLOCAL h = LocalHandle(p);
  if (!h) return p;
  while (lockCount(h) > 0) LocalUnlock(h);
  LocalFree(h);
  return nullptr;
}

}  // namespace zemu
