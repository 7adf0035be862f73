// The data section beside the channel, and the fill of the host's blocks from it. The section
// outlives helpers and grows on the helper's request; the data of an answer is copied out while
// the helper still puts it in place, a chunk at a time, and a large block is filled by several
// threads at once, each its own range of whole pages (or records).
#include "members/bridge_internal.h"

#include "core/state.h"

namespace zemu {

namespace {

constexpr uint64_t kSectionGrain = 64 * 1024;
// A 32-bit host keeps no larger section mapped between calls: its address space is 2 GiB.
constexpr uint64_t kSectionKept32 = 256ull << 20;
// Copying an answer's data into the host's new block costs mostly the first touch of the block's
// pages, which the system maps and clears one at a time: where a page fault is dear (a virtual
// machine), a block of 100 MiB takes several times longer to touch than to copy. A large block
// is filled by up to kFillParts threads at once, each its own range: the caller's thread and
// callbacks of the process's thread pool, which the caller waits for before it returns.
constexpr uint64_t kParallelFloor = 8ull << 20;  // smaller blocks are filled by the caller alone
constexpr uintptr_t kPageBytes = 4096;
// A part's state: the fill's generation times 4, and who claimed it.
constexpr LONG kPartCaller = 1;
constexpr LONG kPartWorker = 2;
constexpr LONG kPartFilled = 1;  // a part's end, with its generation
constexpr LONG kPartFailed = 2;
constexpr LONG kGenerationMask = 0x0FFFFFFF;

}  // namespace

void dropSection() {
  Bridge &b = g_bridge;
  if (b.view) UnmapViewOfFile(b.view);
  b.view = nullptr;
  closeHandle(b.section);
  b.sectionSize = 0;
  // The helper keeps its handle of the old section until a call names another one or none: a
  // handle value it holds is never given to another object meanwhile. So do the kept helpers
  // (Isolate=2): each gets the next section as a handle of its own.
  b.helperSection = 0;
  for (KeptHelper &k : b.kept) k.section = 0;
}

bool sectionFor(uint64_t size) {
  Bridge &b = g_bridge;
  if (b.view && b.sectionSize >= size) return true;
  if (size > kWireSectionLimit) return false;
  uint64_t want = b.sectionSize * 2 > size ? b.sectionSize * 2 : size;
  if (want > kWireSectionLimit) want = kWireSectionLimit;
  want = (want + kSectionGrain - 1) / kSectionGrain * kSectionGrain;
  if (want < kSectionGrain) want = kSectionGrain;
  dropSection();
  // Unnamed: the helper gets it as a handle duplicated into its process (sectionInHelper).
  b.section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                 static_cast<DWORD>(want >> 32), static_cast<DWORD>(want), nullptr);
  if (!b.section) return false;
  b.view = static_cast<uint8_t *>(
      MapViewOfFile(b.section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(want)));
  if (!b.view) {
    dropSection();
    return false;
  }
  b.sectionSize = want;
  return true;
}

uint32_t sectionInHelper() {
  Bridge &b = g_bridge;
  if (!b.view || !b.process) return 0;
  if (!b.helperSection) {
    HANDLE there = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), b.section, b.process, &there,
                         FILE_MAP_READ | FILE_MAP_WRITE, FALSE, 0))
      return 0;
    // Handle values are 32-bit numbers in every process, sign-extended in a 64-bit one.
    b.helperSection = static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(there));
  }
  return b.helperSection;
}

void tellSection(uint32_t callId) {
  Bridge &b = g_bridge;
  const uint32_t there = sectionInHelper();
  WireSection s = {there, 0, there ? b.sectionSize : 0};
  sendPayload(kWireSection, callId, s);
}

void trimSection() {
  if (sizeof(void *) == 4 && g_bridge.sectionSize > kSectionKept32) dropSection();
}

bool awaitReady(uint64_t n) {
  Bridge &b = g_bridge;
  DWORD heard = GetTickCount();
  ULONG seen = static_cast<ULONG>(b.end.channel->ready);
  for (unsigned i = 1;; ++i) {
    const ULONG ready = static_cast<ULONG>(b.end.channel->ready);
    if (static_cast<uint64_t>(ready) >= n) {
      MemoryBarrier();
      return true;
    }
    YieldProcessor();
    if (i % 4096 != 0) continue;
    if (WaitForSingleObject(b.process, 0) == WAIT_OBJECT_0)
      return static_cast<uint64_t>(static_cast<ULONG>(b.end.channel->ready)) >= n;
    const DWORD now = GetTickCount();
    if (ready != seen) {
      seen = ready;
      heard = now;
      claimBeat();
    } else if (now - heard > bridgeCallTimeout()) {
      return false;
    }
  }
}

template <typename Char>
void convertRecord(const MemberRecord32<Char> &from, EntryRecord<Char> &to) {
  memcpy(to.method, from.method, sizeof to.method);
  to.position = from.position;
  to.compsize = from.compsize;
  to.filesize = from.filesize;
  to.timestamp = from.timestamp;
  memcpy(to.path, from.path, sizeof to.path);
  memcpy(to.filename, from.filename, sizeof to.filename);
  // The answer is not trusted to end its texts.
  to.path[kFieldMax] = 0;
  to.filename[kFieldMax] = 0;
  to.crc = from.crc;
}

template void convertRecord(const MemberRecord32<char> &, EntryRecord<char> &);
template void convertRecord(const MemberRecord32<wchar_t> &, EntryRecord<wchar_t> &);

namespace {

// Units [first, end) of the section as the host's block holds them.
void putBytes(const Fill &f, uint64_t first, uint64_t end) {
  memcpy(f.to + first, g_bridge.view + first, static_cast<size_t>(end - first));
}

template <typename Char>
void putRecords(const Fill &f, uint64_t first, uint64_t end) {
  typedef MemberRecord32<Char> From;
  typedef EntryRecord<Char> To;
  const From *from = reinterpret_cast<const From *>(g_bridge.view);
  To *to = reinterpret_cast<To *>(f.to);
  if (sizeof(From) == sizeof(To)) {
    // The same layout (a 32-bit module): one copy, then the texts ended.
    memcpy(&to[first], &from[first], static_cast<size_t>(end - first) * sizeof(From));
    for (uint64_t k = first; k < end; ++k) {
      to[k].path[kFieldMax] = 0;
      to[k].filename[kFieldMax] = 0;
    }
  } else {
    for (uint64_t k = first; k < end; ++k) convertRecord(from[k], to[k]);
  }
}

// Fills units [first, end) of the block as the helper puts their bytes in place. touch: the
// pages that lie wholly in the range are touched first, while the helper is still at work on the
// parts before it; no other part writes to them.
bool fillRange(const Fill &f, uint64_t first, uint64_t end, bool touch) {
  if (touch) {
    const uintptr_t page = kPageBytes;
    uintptr_t at = (reinterpret_cast<uintptr_t>(f.to + first * f.toBytes) + page - 1) & ~(page - 1);
    const uintptr_t stop = reinterpret_cast<uintptr_t>(f.to + end * f.toBytes);
    for (; at + page <= stop; at += page) *reinterpret_cast<volatile uint8_t *>(at) = 0;
  }
  const uint64_t step = kWireStreamChunk / f.unitBytes ? kWireStreamChunk / f.unitBytes : 1;
  for (uint64_t u = first; u < end;) {
    const uint64_t n = end - u < step ? end - u : step;
    if (!awaitReady((u + n) * f.unitBytes)) return false;
    f.put(f, u, u + n);
    u += n;
  }
  return true;
}

// A pool callback that fills one part of a large block, when it can still claim it: one that
// begins only after the caller stopped waiting for it (the loader lock may hold new threads
// back, or the pool be busy) finds its part taken and leaves. Each holds a reference to this
// module until it has returned.
void CALLBACK fillWorker(PTP_CALLBACK_INSTANCE instance, void *arg) {
  Bridge &b = g_bridge;
  const ULONG_PTR v = reinterpret_cast<ULONG_PTR>(arg);
  const int part = static_cast<int>(v % kFillParts);
  const LONG free = static_cast<LONG>(v / kFillParts) * 4;
  if (InterlockedCompareExchange(&b.partState[part], free | kPartWorker, free) == free) {
    const bool ok = fillRange(b.fill, b.fill.bounds[part], b.fill.bounds[part + 1], true);
    InterlockedExchange(&b.partDone[part], free | (ok ? kPartFilled : kPartFailed));
  }
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&fillWorker), &self);
  FreeLibraryWhenCallbackReturns(instance, self);
}

int fillThreads() {
  Bridge &b = g_bridge;
  if (!b.processors) {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    b.processors = si.dwNumberOfProcessors ? si.dwNumberOfProcessors : 1;
  }
  return b.processors < static_cast<DWORD>(kFillParts) ? static_cast<int>(b.processors)
                                                        : kFillParts;
}

// Fills the host's block f.to of f.units units from the section, as the helper streams them;
// false when the helper dies or stalls first. A large block is cut into parts that threads of
// their own fill at the same time as this one.
bool fillBlock(Fill &f) {
  Bridge &b = g_bridge;
  const int parts = f.units * f.toBytes >= kParallelFloor ? fillThreads() : 1;
  if (parts <= 1) return fillRange(f, 0, f.units, false);
  // Parts of whole pages of the section for bytes, of whole records for listings.
  const uint64_t grain = f.unitBytes == 1 ? kPageBytes : 1;
  for (int k = 0; k <= kFillParts; ++k) {
    const int at = k < parts ? k : parts;
    f.bounds[k] = at == parts ? f.units : f.units / parts * at / grain * grain;
  }
  const LONG generation = (b.fillGeneration = (b.fillGeneration + 1) & kGenerationMask);
  const LONG free = generation * 4;
  b.fill = f;
  for (int k = 0; k < kFillParts; ++k) {
    InterlockedExchange(&b.partDone[k], 0);
    InterlockedExchange(&b.partState[k], k < parts ? free : free | kPartCaller);
  }
  for (int k = 1; k < parts; ++k) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&fillWorker), &self))
      break;
    const ULONG_PTR arg = static_cast<ULONG_PTR>(generation) * kFillParts + k;
    if (!TrySubmitThreadpoolCallback(&fillWorker, reinterpret_cast<void *>(arg), nullptr)) {
      FreeLibrary(self);
      break;
    }
  }
  bool ok = fillRange(b.fill, b.fill.bounds[0], b.fill.bounds[1], false);
  // The parts no thread has claimed yet are this thread's: filled here, or after a failure only
  // taken, so that a late thread finds nothing to do.
  for (int k = 1; k < parts; ++k) {
    if (InterlockedCompareExchange(&b.partState[k], free | kPartCaller, free) != free) continue;
    if (ok) ok = fillRange(b.fill, b.fill.bounds[k], b.fill.bounds[k + 1], false);
  }
  // The parts threads have claimed end within the call timeout: awaitReady gives up then.
  for (int k = 1; k < parts; ++k) {
    if (b.partState[k] != (free | kPartWorker)) continue;
    for (unsigned i = 1; b.partDone[k] == 0; ++i) {
      if (i % 256 == 0)
        Sleep(0);
      else
        YieldProcessor();
    }
    if (b.partDone[k] != (free | kPartFilled)) ok = false;
  }
  MemoryBarrier();
  return ok;
}

}  // namespace

bool fillBytes(uint8_t *to, uint64_t n) {
  Fill f = {&putBytes, to, n, 1, 1, {}};
  return fillBlock(f);
}

template <typename Char>
bool takeListing(const WireAnswer &a, HLOCAL &listing) {
  typedef MemberRecord32<Char> From;
  typedef EntryRecord<Char> To;
  Bridge &b = g_bridge;
  listing = nullptr;
  if (a.size != static_cast<uint64_t>(a.count) * sizeof(From) || a.size > b.sectionSize ||
      (a.size && !b.view))
    return false;
  HLOCAL block = LocalAlloc(LMEM_MOVEABLE, (static_cast<SIZE_T>(a.count) + 1) * sizeof(To));
  To *records = block ? static_cast<To *>(LocalLock(block)) : nullptr;
  if (!records) {
    // No room here; the section is the helper's until it has finished.
    if (block) LocalFree(block);
    return awaitReady(a.size);
  }
  Fill f = {&putRecords<Char>, reinterpret_cast<uint8_t *>(records), a.count, sizeof(From),
            sizeof(To), {}};
  if (!fillBlock(f)) {
    LocalUnlock(block);
    LocalFree(block);
    return false;
  }
  memset(&records[a.count], 0, sizeof(To));
  LocalUnlock(block);
  listing = block;
  return true;
}

template bool takeListing<char>(const WireAnswer &, HLOCAL &);
template bool takeListing<wchar_t>(const WireAnswer &, HLOCAL &);

}  // namespace zemu
