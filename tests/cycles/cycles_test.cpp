// The module loaded and released again and again, as hosts that open a plug-in per file do: each
// cycle must give back every handle and heap block it took.
//
// The test holds the common controls and the shell loaded, as the windowed hosts that load
// plug-ins do; otherwise each cycle would load and unload them with the proxy, and the cycles
// would mostly measure those system DLLs.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "support/host.h"

namespace {

constexpr int kCycles = 1000;
constexpr int kSettled = 100;                  // cycles before the first measurement
constexpr long kHandleBound = 16;              // growth allowed from cycle 100 to 1000
constexpr long long kHeapBound = 64 * 1024;    // bytes, likewise

struct Usage {
  DWORD handles;
  long long heapBytes;  // busy blocks over every heap of the process
};

// The system's handle list, as NtQuerySystemInformation gives it.
struct HandleEntry {
  USHORT process;
  USHORT creatorBackTrace;
  UCHAR objectType;
  UCHAR flags;
  USHORT handle;
  PVOID object;
  ACCESS_MASK access;
};
struct HandleList {
  ULONG count;
  HandleEntry entries[1];
};
constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kLengthMismatch = static_cast<LONG>(0xC0000004);
using QuerySystemFn = LONG(WINAPI *)(ULONG, PVOID, ULONG, PULONG);

// The handles of this process. Where GetProcessHandleCount counts none (Wine does not keep the
// count), they are counted in the system's handle list. Its buffer is not taken from a heap, so
// counting leaves the heap figures be.
DWORD handleCount() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count) return count;
  auto query = reinterpret_cast<QuerySystemFn>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return 0;
  for (ULONG size = 1 << 20; size <= (1u << 28); size *= 2) {
    void *buffer = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!buffer) return 0;
    ULONG needed = 0;
    LONG status = query(kSystemHandleInformation, buffer, size, &needed);
    if (status == 0) {
      const HandleList *list = static_cast<const HandleList *>(buffer);
      for (ULONG i = 0; i < list->count; ++i)
        if (list->entries[i].process == static_cast<USHORT>(GetCurrentProcessId())) ++count;
    }
    VirtualFree(buffer, 0, MEM_RELEASE);
    if (status != kLengthMismatch) break;
  }
  return count;
}

Usage usage() {
  Usage u = {handleCount(), 0};
  HANDLE heaps[256];
  DWORD count = GetProcessHeaps(256, heaps);
  if (count > 256) count = 256;
  for (DWORD i = 0; i < count; ++i) {
    if (!HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY entry = {};
    while (HeapWalk(heaps[i], &entry))
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) u.heapBytes += entry.cbData;
    HeapUnlock(heaps[i]);
  }
  return u;
}

class Cycles : public test::HostTest {};

TEST_F(Cycles, LoadAndUnloadLeaveHandlesAndHeapFlat) {
  HMODULE controls = LoadLibraryA("comctl32.dll");
  HMODULE shell = LoadLibraryA("shell32.dll");
  ASSERT_NE(controls, nullptr);
  ASSERT_NE(shell, nullptr);
  // name, settings ("" for none: each cycle then finds the file the cycle before wrote),
  // whether each cycle selects a file (a member loaded, held and released at unload)
  const struct {
    const char *name;
    const char *settings;
    bool select;
  } cases[] = {
      {"load and unload only", "", false},
      {"a member held, the cache on",
       "[00AM]\r\nMaskEnable=0\r\nCacheEnable=1\r\n0000=1\r\n0001=A.SPI\r\n", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    DeleteFileA(ini().c_str());
    if (c.settings[0]) test::writeFile(ini(), c.settings);
    test::installFixture(dir.path, "A.SPI", "Accept=SIGA\r\nLog=-\r\n");
    std::string file = test::signatureFile(dir / "x.bin", "SIGA");
    char head[2048] = "SIGA";
    zemu::SpiArg dw = reinterpret_cast<zemu::SpiArg>(head);
    test::Proxy proxy(dir.path);
    Usage settled = {0, 0};
    int accepted = 0;
    for (int i = 1; i <= kCycles; ++i) {
      HMODULE module = LoadLibraryA(proxy.path.c_str());
      ASSERT_NE(module, nullptr) << "cycle " << i;
      if (c.select) {
        auto isSupported = reinterpret_cast<test::IsSupportedFn>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, "IsSupported")));
        ASSERT_NE(isSupported, nullptr);
        accepted += isSupported(file.c_str(), dw);
      }
      FreeLibrary(module);
      if (i == kSettled) settled = usage();
    }
    Usage last = usage();
    long handleGrowth = static_cast<long>(last.handles) - static_cast<long>(settled.handles);
    long long heapGrowth = last.heapBytes - settled.heapBytes;
    printf("[ figures  ] %s: cycles %d..%d: handles %lu -> %lu, heap %lld -> %lld bytes\n", c.name,
           kSettled, kCycles, settled.handles, last.handles, settled.heapBytes, last.heapBytes);
    if (c.select) {
      EXPECT_EQ(accepted, kCycles);
    }
    EXPECT_LE(handleGrowth, kHandleBound);
    EXPECT_LE(heapGrowth, kHeapBound);
    EXPECT_GT(settled.handles, 0u);
    EXPECT_GT(settled.heapBytes, 0);
  }
  FreeLibrary(shell);
  FreeLibrary(controls);
}

}  // namespace
