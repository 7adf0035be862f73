// The decoded entries. Each entry kept in memory has a heap block of its own; the spill file
// takes entries one after another and is read back with positioned reads. Entries are never
// evicted: the budget and the spill limit bound what is kept, and the cache goes with its
// archive.
#include "arc/arc_cache.h"

#include <string.h>

#include "common/held.h"
#include "common/member.h"

using namespace member;

namespace arc {

// Keeps the decoded entries of one archive so that they can be written out again without decoding.
// cacheFor ties the single global cache to a file stamp and offset; cacheBegin then picks memory
// or the spill file and reserves the room, cacheAppend fills it, and cacheEnd either moves the
// entry into the slot table or gives the room back. cacheServe replays a slot that cacheHas has
// just confirmed. The state has no lock of its own, so callers must keep their calls apart.
CacheCounts cacheCounts;

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr wchar_t kCacheKey[] = L"CacheMiB";
constexpr wchar_t kSpillPrefix[] = L"arc";

// kNowhere must stay zero: slots are made empty by zeroed memory alone, in grow and freeSlot.
enum Where : BYTE { kNowhere, kInMemory, kInSpill };

struct Slot {
  uint64_t size;
  uint64_t at;           // offset in the spill file
  unsigned char *bytes;  // the heap block in memory (none for an empty entry)
  Where where;
};

// The entry being kept stays outside the slot table until it is complete, so cacheHas cannot
// report a partial one.
struct Cache {
  bool owned;  // the cache belongs to the archive of stamp at start
  FileStamp stamp;
  uint64_t start;
  Slot *slots;  // indexed by ordinal
  DWORD count;  // slots allocated
  // Includes the block of the entry still being written.
  uint64_t used;  // bytes in memory
  HANDLE spill;
  uint64_t spillEnd;
  bool spillFailed;  // the spill file could not be made or written: not tried again
  // The entry being kept.
  bool writing;
  bool failed;
  DWORD ordinal;
  Slot entry;
  uint64_t got;
};

Cache cache = {false, {}, 0, nullptr, 0, 0, INVALID_HANDLE_VALUE, 0, false, false, false, 0, {}, 0};

INIT_ONCE budgetOnce = INIT_ONCE_STATIC_INIT;
uint64_t budget = 0;

// The setting is widened before the multiplication: 4096 MiB is 2^32 bytes, which 32 bits cannot
// hold.
BOOL CALLBACK readBudget(PINIT_ONCE, PVOID, PVOID *) {
  budget = static_cast<uint64_t>(limitSetting(kCacheKey, zemu::kDefaultCacheMiB)) * kMiB;
  return TRUE;
}

// Lowers used by the entry's size, so used must already include it. For a spilled entry only the
// record is cleared.
void freeSlot(Slot &s) {
  if (s.where == kInMemory && s.bytes) {
    HeapFree(GetProcessHeap(), 0, s.bytes);
    cache.used -= s.size;
  }
  memset(&s, 0, sizeof s);
}

bool openSpill() {
  if (cache.spill != INVALID_HANDLE_VALUE) return true;
  if (cache.spillFailed) return false;
  wchar_t folder[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, folder);
  if (n > 0 && n <= MAX_PATH && GetTempFileNameW(folder, kSpillPrefix, 0, name)) {
    cache.spill = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    // GetTempFileNameW has already created the file, and without a handle delete-on-close cannot
    // remove it.
    if (cache.spill == INVALID_HANDLE_VALUE) DeleteFileW(name);
  }
  cache.spillEnd = 0;
  cache.spillFailed = cache.spill == INVALID_HANDLE_VALUE;
  return !cache.spillFailed;
}

// The OVERLAPPED offset makes each transfer independent of the file pointer, so reads and appends
// can mix. Offset 0x100000010 splits into high 1 and low 0x10. A short transfer counts as a
// failure.
bool spillIo(bool write, uint64_t at, void *data, DWORD n) {
  OVERLAPPED where = {};
  where.Offset = static_cast<DWORD>(at);
  where.OffsetHigh = static_cast<DWORD>(at >> 32);
  DWORD done = 0;
  BOOL ok = write ? WriteFile(cache.spill, data, n, &done, &where)
                  : ReadFile(cache.spill, data, n, &done, &where);
  return ok && done == n;
}

// Doubles from 256 until ordinal fits: ordinal 1000 gives 512, then 1024. On failure the old table
// and count stay valid.
bool grow(DWORD ordinal) {
  if (ordinal < cache.count) return true;
  DWORD count = cache.count ? cache.count : 256;
  while (count <= ordinal) {
    if (count > MAXDWORD / 2) return false;
    count *= 2;
  }
  SIZE_T bytes = static_cast<SIZE_T>(count) * sizeof(Slot);
  // In a 32-bit process the product can wrap; dividing back reveals it.
  if (bytes / sizeof(Slot) != count) return false;
  void *slots = cache.slots
                    ? HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, cache.slots, bytes)
                    : HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes);
  if (!slots) return false;
  cache.slots = static_cast<Slot *>(slots);
  cache.count = count;
  return true;
}

}  // namespace

uint64_t cacheBudget() {
  InitOnceExecuteOnce(&budgetOnce, readBudget, nullptr, nullptr);
  return budget;
}

void cacheDrop() {
  // Frees the block of an unfinished entry, which no slot refers to yet.
  cacheEnd(false);
  for (DWORD i = 0; i < cache.count; ++i) freeSlot(cache.slots[i]);
  if (cache.slots) HeapFree(GetProcessHeap(), 0, cache.slots);
  cache.slots = nullptr;
  cache.count = 0;
  cache.used = 0;
  if (cache.spill != INVALID_HANDLE_VALUE) CloseHandle(cache.spill);  // deletes it
  cache.spill = INVALID_HANDLE_VALUE;
  cache.spillEnd = 0;
  cache.spillFailed = false;
  cache.owned = false;
  cache.start = 0;
}

void cacheFor(const FileStamp &stamp, uint64_t start) {
  if (cache.owned && cache.start == start && memcmp(&cache.stamp, &stamp, sizeof stamp) == 0)
    return;
  cacheDrop();
  cache.owned = true;
  cache.stamp = stamp;
  cache.start = start;
}

bool cacheHas(DWORD ordinal, uint64_t size) {
  return cache.owned && ordinal < cache.count && cache.slots[ordinal].where != kNowhere &&
         cache.slots[ordinal].size == size;
}

bool cacheBegin(DWORD ordinal, uint64_t size, bool spill) {
  // An unfinished entry is given up first, so its room counts as free in the tests below.
  cacheEnd(false);
  if (!cache.owned || cacheHas(ordinal, size) || !grow(ordinal)) return false;
  memset(&cache.entry, 0, sizeof cache.entry);
  cache.entry.size = size;
  // used never exceeds the budget, so the subtraction cannot wrap. With 64 MiB allowed and 60
  // used, 4 MiB fits and 5 does not.
  if (size <= cacheBudget() - cache.used && size <= static_cast<SIZE_T>(-1)) {
    cache.entry.where = kInMemory;
    if (size) {
      cache.entry.bytes = static_cast<unsigned char *>(
          HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(size)));
      // A failed allocation leaves the spill file as the second choice.
      if (!cache.entry.bytes) cache.entry.where = kNowhere;
    }
  }
  if (cache.entry.where == kNowhere && spill && size <= kSpillLimit - cache.spillEnd &&
      openSpill()) {
    cache.entry.where = kInSpill;
    cache.entry.at = cache.spillEnd;
    cache.spillEnd += size;
  }
  if (cache.entry.where == kNowhere) return false;
  if (cache.entry.where == kInMemory) cache.used += size;
  cache.writing = true;
  cache.failed = false;
  cache.ordinal = ordinal;
  cache.got = 0;
  return true;
}

void cacheAppend(const void *data, DWORD n) {
  if (!cache.writing || cache.failed) return;
  // Comparing with what remains avoids an overflowing sum: at 90 of 100 bytes, a piece of 11 is
  // refused.
  if (n > cache.entry.size - cache.got) {
    cache.failed = true;  // longer than its header says
    return;
  }
  if (cache.entry.where == kInMemory) {
    memcpy(cache.entry.bytes + cache.got, data, n);
  } else if (!spillIo(true, cache.entry.at + cache.got, const_cast<void *>(data), n)) {
    cache.failed = true;
    cache.spillFailed = true;
  }
  cache.got += n;
}

void cacheEnd(bool whole) {
  if (!cache.writing) return;
  cache.writing = false;
  // The count also rejects an entry that ended short of its declared size.
  if (whole && !cache.failed && cache.got == cache.entry.size) {
    if (cache.entry.where == kInSpill) ++cacheCounts.spilled;
    // The slot now owns the heap block. The copy left in cache.entry is not freed, because writing
    // is already false.
    cache.slots[cache.ordinal] = cache.entry;
    return;
  }
  if (cache.entry.where == kInSpill && cache.entry.at + cache.entry.size == cache.spillEnd)
    cache.spillEnd = cache.entry.at;  // the space is taken by the next entry
  freeSlot(cache.entry);
}

// Does not check ordinal: call it only after cacheHas was true. An empty entry skips the loops and
// is just closed.
int cacheServe(DWORD ordinal, Output &out, unsigned char *chunk, DWORD chunkSize) {
  Slot &s = cache.slots[ordinal];
  int rc = kResultSuccess;
  if (s.where == kInMemory) {
    // The whole entry in one write: one progress report besides the first.
    for (uint64_t done = 0; rc == kResultSuccess && done < s.size;) {
      uint64_t left = s.size - done;
      // writeOutput takes a DWORD length, so 5 GiB goes out as 4294967295 bytes, then 1073741825.
      DWORD n = left < MAXDWORD ? static_cast<DWORD>(left) : MAXDWORD;
      rc = writeOutput(out, s.bytes + done, n);
      done += n;
    }
  } else {
    for (uint64_t done = 0; rc == kResultSuccess && done < s.size;) {
      uint64_t left = s.size - done;
      DWORD n = left < chunkSize ? static_cast<DWORD>(left) : chunkSize;
      if (!spillIo(false, s.at + done, chunk, n)) {
        // With the slot forgotten, the next request decodes the entry from the archive again. This
        // clears s.size too, so the loop must be left here.
        freeSlot(s);
        rc = kResultReadError;
        break;
      }
      rc = writeOutput(out, chunk, n);
      done += n;
    }
  }
  if (rc != kResultSuccess) {
    abandonOutput(out);
    return rc;
  }
  ++cacheCounts.served;
  return closeOutput(out);
}

}  // namespace arc
