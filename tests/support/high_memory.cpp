// The 64-bit test programs' memory above 4 GiB: the free ranges below it are reserved before the
// first block is allocated (operator new's first call, during static construction), so that the
// heap made after it, the test thread's stack and every later mapping come from above it. Small
// blocks of heaps made before (the process heap, the C runtime's) may still lie below; the tests'
// own buffers do not come from them.
#include "support/high_memory.h"

#include <stdlib.h>

#include <new>

namespace test {

namespace {

HANDLE g_heap;  // highHeap()

#ifdef _WIN64
constexpr ULONG_PTR kLowLimit = 0x100000000ull;  // 4 GiB
constexpr ULONG_PTR kGranularity = 0x10000;      // the allocation granularity of VirtualAlloc

void reserveLowMemory() {
  ULONG_PTR at = kGranularity;
  while (at < kLowLimit) {
    MEMORY_BASIC_INFORMATION info;
    if (!VirtualQuery(reinterpret_cast<void *>(at), &info, sizeof info)) break;
    const ULONG_PTR base = reinterpret_cast<ULONG_PTR>(info.BaseAddress);
    ULONG_PTR end = base + info.RegionSize;
    if (end > kLowLimit) end = kLowLimit;
    if (info.State == MEM_FREE) {
      const ULONG_PTR start = (base + kGranularity - 1) & ~(kGranularity - 1);
      if (start < end)
        VirtualAlloc(reinterpret_cast<void *>(start), end - start, MEM_RESERVE, PAGE_NOACCESS);
    }
    at = end > at ? end : at + kGranularity;
  }
}

struct Body {
  int (*run)();
  int result;
  HANDLE done;
};

// Runs the body, then waits to be ended with the process: a thread that is still ending when the
// process is terminated, or a first thread terminated by another, makes Wine fault now and then
// while it tears the process down.
DWORD WINAPI bodyThread(void *arg) {
  Body *body = static_cast<Body *>(arg);
  body->result = body->run();
  SetEvent(body->done);
  Sleep(INFINITE);
  return 0;
}
#endif

}  // namespace

HANDLE highHeap() {
  if (!g_heap) {
#ifdef _WIN64
    reserveLowMemory();
    g_heap = HeapCreate(0, 0, 0);
#endif
    if (!g_heap) g_heap = GetProcessHeap();
  }
  return g_heap;
}

int runAboveLowMemory(int (*body)()) {
#ifdef _WIN64
  highHeap();
  Body b = {body, 1, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  constexpr SIZE_T kStack = 16 << 20;  // the tests' deep recursions and large local buffers
  HANDLE thread = b.done ? CreateThread(nullptr, kStack, bodyThread, &b,
                                        STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr)
                         : nullptr;
  if (thread) {
    WaitForSingleObject(b.done, INFINITE);
    CloseHandle(thread);
    return b.result;
  }
#endif
  return body();
}

bool aboveLowMemory(const void *p) {
#ifdef _WIN64
  return reinterpret_cast<ULONG_PTR>(p) >= kLowLimit;
#else
  (void)p;
  return true;
#endif
}

}  // namespace test

#ifdef _WIN64
// The test programs' own blocks (strings, vectors, test objects) come from the heap above 4 GiB.
void *operator new(size_t size) {
  void *p = HeapAlloc(test::highHeap(), 0, size ? size : 1);
  if (!p) abort();
  return p;
}
void *operator new[](size_t size) { return operator new(size); }
void operator delete(void *p) noexcept {
  if (p) HeapFree(test::highHeap(), 0, p);
}
void operator delete[](void *p) noexcept { operator delete(p); }
void operator delete(void *p, size_t) noexcept { operator delete(p); }
void operator delete[](void *p, size_t) noexcept { operator delete(p); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
  return HeapAlloc(test::highHeap(), 0, size ? size : 1);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
  return HeapAlloc(test::highHeap(), 0, size ? size : 1);
}
#endif
