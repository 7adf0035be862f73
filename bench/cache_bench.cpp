// Costs of the listing cache at 10, 1,000 and 100,000 entries: one entry look-up through the index
// (names asked in listing order and scattered) and by a scan in place, the copy a lookup hands out,
// building a listing in a fresh block, and an insert with its index. Figures are means over kMinSpan.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "cache/listing_cache.h"
#include "cache/listing_index.h"
#include "base/memory.h"

namespace {

using zemu::CacheStamp;
using zemu::kEntrySize;

constexpr double kMinSpan = 0.2;             // seconds each figure is measured over at least
constexpr uint32_t kFolders = 50;            // entries are spread over this many folders
constexpr uint32_t kSizes[] = {10, 1000, 100000};
constexpr uint32_t kCapacity = 5;            // the default CacheElement
constexpr int32_t kFlexible = 1;
constexpr CacheStamp kStamp = {1, 1, 1, 1, 1};
constexpr uint32_t kLcgMultiplier = 1664525u;  // a full-period generator for the query order
constexpr uint32_t kLcgIncrement = 1013904223u;

double now() {
  static LARGE_INTEGER frequency;
  if (!frequency.QuadPart) QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return double(t.QuadPart) / double(frequency.QuadPart);
}

void folderOf(uint32_t i, char *out) { sprintf(out, "dir%02u", i % kFolders); }
void nameOf(uint32_t i, char *out) { sprintf(out, "picture%06u.bmp", i); }

// The records of n entries and an end record, as a member builds them, into dest.
void fillListing(char *dest, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    char *r = dest + size_t(i) * kEntrySize;
    memcpy(r, "-lh5-", 5);
    memcpy(r + 8, &i, sizeof i);
    folderOf(i, r + zemu::kPathField);
    nameOf(i, r + zemu::kNameField);
  }
  memset(dest + size_t(n) * kEntrySize, 0, kEntrySize);
}

// Joined names of entries asked for one after another, packed back to back, with the position each
// must give: the host's own text is at hand when it asks, so reading it must not cost cache misses.
struct Queries {
  char *text;
  const char **name;
  uint32_t *position;
  uint32_t count;
};

// kQueries names of the n entries: in listing order (as a host that shows every entry asks), or
// scattered over the listing.
constexpr uint32_t kQueries = 1u << 16;
Queries makeQueries(uint32_t n, bool scattered) {
  Queries q;
  q.count = kQueries;
  q.text = new char[size_t(kQueries) * zemu::kJoinedNameSize];
  q.name = new const char *[kQueries];
  q.position = new uint32_t[kQueries];
  char *at = q.text;
  uint32_t state = 0;
  for (uint32_t k = 0; k < kQueries; ++k) {
    state = state * kLcgMultiplier + kLcgIncrement;
    uint32_t i = scattered ? state % n : k % n;
    q.name[k] = at;
    q.position[k] = i;
    folderOf(i, at);
    strcat(at, "\\");
    nameOf(i, at + strlen(at));
    at += strlen(at) + 1;
  }
  return q;
}

void freeQueries(Queries &q) {
  delete[] q.text;
  delete[] q.name;
  delete[] q.position;
}

struct Figure {
  double seconds;  // per repetition
  bool ok;         // every repetition gave the expected answer
};

Figure timeFind(zemu::ListingCache *cache, const Queries &q) {
  char record[kEntrySize];
  uint32_t done = 0;
  bool ok = true;
  double start = now(), span = 0;
  while (span < kMinSpan) {
    for (int k = 0; k < 64; ++k, ++done) {
      uint32_t j = done % q.count;
      bool found = zemu::cacheFindRecord(cache, "K", &kStamp, q.name[j], record);
      uint32_t position;
      memcpy(&position, record + 8, sizeof position);
      ok = ok && found && position == q.position[j];
    }
    span = now() - start;
  }
  return {span / done, ok};
}

Figure timeLookupCopy(zemu::ListingCache *cache, uint32_t bytes) {
  uint32_t done = 0;
  bool ok = true;
  double start = now(), span = 0;
  while (span < kMinSpan) {
    uint32_t size = 0;
    void *copy = zemu::cacheLookup(cache, "K", &kStamp, &size);
    ok = ok && copy && size == bytes;
    LocalFree(LocalHandle(copy));
    ++done;
    span = now() - start;
  }
  return {span / done, ok};
}

// A new local block filled with the listing and handed over unlocked: the least a member does to
// make a listing, before any reading of the archive.
Figure timeMakeListing(uint32_t n) {
  uint32_t done = 0;
  bool ok = true;
  double start = now(), span = 0;
  while (span < kMinSpan) {
    char *p = static_cast<char *>(zemu::lockedAlloc(SIZE_T(n + 1) * kEntrySize));
    ok = ok && p;
    if (p) {
      fillListing(p, n);
      HLOCAL h = LocalHandle(p);
      LocalUnlock(h);
      LocalFree(h);
    }
    ++done;
    span = now() - start;
  }
  return {span / done, ok};
}

Figure timeInsert(const char *listing, uint32_t bytes) {
  uint32_t done = 0;
  bool ok = true;
  double start = now(), span = 0;
  while (span < kMinSpan) {
    zemu::ListingCache *cache = zemu::cacheCreate(kCapacity, kFlexible);
    zemu::cacheInsert(cache, "K", kStamp, bytes, listing);
    ok = ok && zemu::cacheCount(cache) == 1 && zemu::cacheEntryAt(cache, 0)->index;
    zemu::cacheDestroy(cache);
    ++done;
    span = now() - start;
  }
  return {span / done, ok};
}

}  // namespace

int main() {
  printf("listing cache, flexible mode, capacity %u; times are means per operation in us\n\n",
         kCapacity);
  printf("%8s | %12s | %12s | %12s | %12s | %12s | %12s\n", "entries", "find, index",
         "find, index", "find, scan", "lookup copy", "make listing", "insert");
  printf("%8s | %12s | %12s | %12s | %12s | %12s | %12s\n", "", "in order", "scattered",
         "scattered", "", "", "and index");
  printf("---------+--------------+--------------+--------------+--------------+--------------+"
         "-------------\n");
  double inOrder[3] = {0, 0, 0}, scattered[3] = {0, 0, 0};
  bool allOk = true;
  for (int s = 0; s < 3; ++s) {
    uint32_t n = kSizes[s];
    uint32_t bytes = (n + 1) * kEntrySize;
    char *listing = new char[bytes];
    fillListing(listing, n);
    Queries ordered = makeQueries(n, false), spread = makeQueries(n, true);

    zemu::ListingCache *cache = zemu::cacheCreate(kCapacity, kFlexible);
    zemu::cacheInsert(cache, "K", kStamp, bytes, listing);
    Figure f[6];
    f[0] = timeFind(cache, ordered);
    f[1] = timeFind(cache, spread);
    f[3] = timeLookupCopy(cache, bytes);
    zemu::cacheDropIndex(cache, 0);
    f[2] = timeFind(cache, spread);
    zemu::cacheDestroy(cache);
    f[4] = timeMakeListing(n);
    f[5] = timeInsert(listing, bytes);

    printf("%8u", n);
    for (const Figure &x : f) {
      printf(" | %12.3f", x.seconds * 1e6);
      allOk = allOk && x.ok;
    }
    printf("\n");
    inOrder[s] = f[0].seconds;
    scattered[s] = f[1].seconds;
    freeQueries(ordered);
    freeQueries(spread);
    delete[] listing;
  }
  printf("\nfind through the index, 100,000 entries against 10: %.2f times in order, %.2f times "
         "scattered\n", inOrder[2] / inOrder[0], scattered[2] / scattered[0]);
  printf("look-ups of all 100,000 entries in order through the index: %.3f s\n",
         inOrder[2] * kSizes[2]);
  printf("an entry look-up that first copied the listing would cost lookup copy + find, scan\n");
  if (!allOk) printf("SOME ANSWERS WERE WRONG\n");
  return allOk ? 0 : 1;
}
