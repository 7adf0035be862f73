// The kept directory. Every array lives on the process heap and grows by doubling; a listing
// block is sized to its records and end record at once, so the host copies no spare room.
#include "common/catalog.h"

#include <string.h>

#include <algorithm>

namespace member {

namespace {

constexpr DWORD kFirstEntries = 64;
constexpr DWORD kFirstBytes = 4096;
constexpr int kJoinedSize = kTextField * 2;

// Makes room for more elements of size bytes at *array; false when no memory or too many.
bool grow(void **array, DWORD &capacity, DWORD used, DWORD more, DWORD size, DWORD first) {
  if (used + more >= used && used + more <= capacity) return true;
  DWORD wanted = capacity ? capacity : first;
  while (wanted < used + more) {
    if (wanted > MAXDWORD / 2 / size) return false;
    wanted *= 2;
  }
  if (wanted > MAXDWORD / size) return false;
  SIZE_T bytes = static_cast<SIZE_T>(wanted) * size;
  void *moved = *array ? HeapReAlloc(GetProcessHeap(), 0, *array, bytes)
                       : HeapAlloc(GetProcessHeap(), 0, bytes);
  if (!moved) return false;
  *array = moved;
  capacity = wanted;
  return true;
}

void freeArray(void *array) {
  if (array) HeapFree(GetProcessHeap(), 0, array);
}

bool listed(const CatalogEntry &entry) { return entry.usable && entry.kind != kKindOther; }

// Appends "path\0name\0" to a pool of Char; its offset, or kNoName when no memory.
template <typename Char>
DWORD pool(Char *&names, DWORD &used, DWORD &capacity, const Char *path, const Char *name) {
  DWORD pathLength = 0, nameLength = 0;
  while (path[pathLength]) ++pathLength;
  while (name[nameLength]) ++nameLength;
  DWORD more = pathLength + nameLength + 2;
  void *array = names;
  if (!grow(&array, capacity, used, more, sizeof(Char), kFirstBytes)) return kNoName;
  names = static_cast<Char *>(array);
  DWORD at = used;
  memcpy(names + at, path, (pathLength + 1) * sizeof(Char));
  memcpy(names + at + pathLength + 1, name, (nameLength + 1) * sizeof(Char));
  used += more;
  return at;
}

// Joined 8-bit names in upper case (CharUpperBuffA), as a set: open addressing over a table of
// pool offsets twice the entries' count, so a lookup stays short.
struct NameSet {
  DWORD *slots;   // offset + 1 into names of a joined name, 0 when free
  DWORD *values;  // a number kept with the name of each slot
  DWORD size;     // a power of two
  char *names;    // the upper-case joined names, each ended by a NUL
  DWORD used, capacity;
};

DWORD hashName(const char *text) {
  DWORD h = 2166136261u;  // FNV-1a
  for (; *text; ++text) h = (h ^ static_cast<unsigned char>(*text)) * 16777619u;
  return h;
}

void upperJoined(const char *path, const char *name, char *out) {
  lstrcpynA(out, path, kJoinedSize);
  int n = lstrlenA(out);
  lstrcpynA(out + n, name, kJoinedSize - n);
  CharUpperBuffA(out, lstrlenA(out));
}

bool setHas(const NameSet &set, const char *upper, DWORD *slot) {
  DWORD k = hashName(upper) & (set.size - 1);
  while (set.slots[k]) {
    if (strcmp(set.names + set.slots[k] - 1, upper) == 0) {
      *slot = k;
      return true;
    }
    k = (k + 1) & (set.size - 1);
  }
  *slot = k;
  return false;
}

// Adds upper unless it is there, and keeps value with it; false when no memory.
bool setAdd(NameSet &set, const char *upper, DWORD value = 0) {
  DWORD slot;
  if (setHas(set, upper, &slot)) {
    set.values[slot] = value;
    return true;
  }
  set.values[slot] = value;
  DWORD n = static_cast<DWORD>(lstrlenA(upper)) + 1;
  void *array = set.names;
  if (!grow(&array, set.capacity, set.used, n, 1, kFirstBytes)) return false;
  set.names = static_cast<char *>(array);
  memcpy(set.names + set.used, upper, n);
  set.slots[slot] = set.used + 1;
  set.used += n;
  return true;
}

constexpr int kMaxSuffix = 12;  // "~" and up to ten digits

// Makes name (a file's) unique in set with "~2", "~3", ... before its extension, the first that
// is free and fits the record; false when none does, or when no memory. tried keeps for each
// name made unique the last number it took: the forms below it are taken already, so many files
// of one substitute cost one try each.
bool makeUnique(const NameSet &set, NameSet &tried, const char *path, char *name) {
  char upper[kJoinedSize];
  DWORD slot;
  upperJoined(path, name, upper);
  if (!setHas(set, upper, &slot)) return true;
  char base[kJoinedSize];
  lstrcpyA(base, upper);
  DWORD first = setHas(tried, base, &slot) ? tried.values[slot] + 1 : 2;
  char stem[kTextField], extension[kTextField];
  const char *dot = nullptr;
  for (const char *p = name; *p; p = CharNextA(p))
    if (*p == '.') dot = p;
  if (!dot || dot == name) dot = name + lstrlenA(name);
  lstrcpynA(stem, name, static_cast<int>(dot - name) + 1);
  lstrcpynA(extension, dot, kTextField);
  for (DWORD k = first; k != 0; ++k) {
    char suffix[kMaxSuffix];
    wsprintfA(suffix, "~%lu", static_cast<unsigned long>(k));
    if (lstrlenA(stem) + lstrlenA(suffix) + lstrlenA(extension) > kTextMax) return false;
    char candidate[kTextField];
    wsprintfA(candidate, "%s%s%s", stem, suffix, extension);
    upperJoined(path, candidate, upper);
    if (!setHas(set, upper, &slot)) {
      lstrcpyA(name, candidate);
      return setAdd(tried, base, k);
    }
  }
  return false;
}

// An empty set for up to count names; false when no memory.
bool setStart(NameSet &set, DWORD count) {
  memset(&set, 0, sizeof set);
  set.size = 16;
  while (set.size < count * 2 && set.size < 0x40000000) set.size *= 2;
  SIZE_T bytes = static_cast<SIZE_T>(set.size) * sizeof(DWORD);
  set.slots = static_cast<DWORD *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes));
  set.values = static_cast<DWORD *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes));
  return set.slots && set.values;
}

void setFree(NameSet &set) {
  freeArray(set.slots);
  freeArray(set.values);
  freeArray(set.names);
}

// Converts every listed entry's name for the 8-bit listing once; false when no memory. With
// substitutes, the exact names are taken first, then each substitute in archive order gets the
// first form that no file before it took, so that a host that finds entries by name finds each.
bool narrowNames(Catalog &catalog) {
  if (catalog.narrowReady) return true;
  NameSet set = {}, tried = {};
  bool ok = !catalog.substitute ||
            (setStart(set, catalog.count) && setStart(tried, catalog.count));
  for (int pass = 0; pass < (catalog.substitute ? 2 : 1) && ok; ++pass) {
    for (DWORD i = 0; i < catalog.count && ok; ++i) {
      CatalogEntry &entry = catalog.entries[i];
      if (pass == 0) entry.narrow = kNoName;
      if (entry.narrow != kNoName) continue;
      EntryName name;
      bool changed = false;
      if (pass == 0 && !catalogName(catalog, entry, name)) continue;
      if (pass == 1 && !(listed(entry) &&
                         substituteName(catalogRaw(catalog, entry), entry.rawLength,
                                        entry.codePage, entry.kind == kKindFolder, name, &changed) &&
                         changed))
        continue;
      bool file = name.name[0] != 0;
      if (pass == 1 && file && !makeUnique(set, tried, name.path, name.name)) continue;
      if (catalog.substitute && file) {
        char upper[kJoinedSize];
        upperJoined(name.path, name.name, upper);
        if (!setAdd(set, upper)) ok = false;
      }
      entry.narrow = pool(catalog.narrow, catalog.narrowUsed, catalog.narrowCapacity, name.path,
                          name.name);
      if (entry.narrow == kNoName) ok = false;
    }
  }
  setFree(set);
  setFree(tried);
  if (!ok) return false;
  catalog.narrowReady = true;
  return true;
}

bool wideNames(Catalog &catalog) {
  if (catalog.wideReady) return true;
  for (DWORD i = 0; i < catalog.count; ++i) {
    CatalogEntry &entry = catalog.entries[i];
    entry.wide = kNoName;
    EntryNameW name;
    if (!catalogNameW(catalog, entry, name)) continue;
    entry.wide = pool(catalog.wide, catalog.wideUsed, catalog.wideCapacity, name.path, name.name);
    if (entry.wide == kNoName) return false;
  }
  catalog.wideReady = true;
  return true;
}

const char *pathOf(const Catalog &c, const CatalogEntry &e) { return c.narrow + e.narrow; }
const wchar_t *widePathOf(const Catalog &c, const CatalogEntry &e) { return c.wide + e.wide; }

template <typename Char>
size_t length(const Char *text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

template <typename Record, typename Char>
void fillRecord(Record &record, const CatalogEntry &entry, const Char *path) {
  memset(&record, 0, sizeof record);
  memcpy(record.method, entry.methodText, sizeof record.method);
  record.position = static_cast<ULONG_PTR>(entry.position);
  record.compsize = static_cast<ULONG_PTR>(entry.compsize);
  record.filesize = static_cast<ULONG_PTR>(entry.size);
  record.timestamp = clampTime(entry.time);
  size_t pathLength = length(path);
  const Char *name = path + pathLength + 1;
  memcpy(record.path, path, (pathLength + 1) * sizeof(Char));  // the rest stays zero
  memcpy(record.filename, name, (length(name) + 1) * sizeof(Char));
  record.crc = entry.crc;
}

// A block of the listed records: those whose name at field is in names.
template <typename Record, typename Char>
int buildListing(const Catalog &catalog, DWORD CatalogEntry::*field, const Char *names,
                 HLOCAL *lphInf) {
  DWORD count = 0;
  for (DWORD i = 0; i < catalog.count; ++i)
    if (catalog.entries[i].*field != kNoName) ++count;
  HLOCAL block =
      LocalAlloc(LMEM_MOVEABLE | LMEM_ZEROINIT, (static_cast<SIZE_T>(count) + 1) * sizeof(Record));
  if (!block) return kResultNoMemory;
  Record *records = static_cast<Record *>(LocalLock(block));
  if (!records) {
    LocalFree(block);
    return kResultMemoryError;
  }
  DWORD k = 0;
  for (DWORD i = 0; i < catalog.count; ++i) {
    const CatalogEntry &entry = catalog.entries[i];
    if (entry.*field != kNoName) fillRecord(records[k++], entry, names + entry.*field);
  }
  LocalUnlock(block);
  *lphInf = block;
  return kResultSuccess;
}

// True when path followed by name equals wanted; without case when asked, as CharUpperBuffA
// folds the system code page.
bool sameName(const char *path, const char *wanted, bool ignoreCase) {
  char joined[kJoinedSize];
  size_t pathLength = length(path);
  const char *name = path + pathLength + 1;
  memcpy(joined, path, pathLength);
  memcpy(joined + pathLength, name, length(name) + 1);
  if (!ignoreCase) return strcmp(joined, wanted) == 0;
  CharUpperBuffA(joined, lstrlenA(joined));
  return strcmp(joined, wanted) == 0;
}

bool sameName(const wchar_t *path, const wchar_t *wanted, bool ignoreCase) {
  wchar_t joined[kJoinedSize];
  size_t pathLength = length(path);
  const wchar_t *name = path + pathLength + 1;
  memcpy(joined, path, pathLength * sizeof(wchar_t));
  memcpy(joined + pathLength, name, (length(name) + 1) * sizeof(wchar_t));
  return CompareStringOrdinal(joined, -1, wanted, -1, ignoreCase) == CSTR_EQUAL;
}

}  // namespace

void catalogInit(Catalog &catalog) { memset(&catalog, 0, sizeof catalog); }

void catalogFree(Catalog &catalog) {
  freeArray(catalog.entries);
  freeArray(catalog.raw);
  freeArray(catalog.byPosition);
  freeArray(catalog.narrow);
  freeArray(catalog.wide);
  catalogInit(catalog);
}

CatalogEntry *catalogAdd(Catalog &catalog, const char *raw, int rawLength) {
  if (rawLength < 0 || rawLength > kRawNameMax) rawLength = 0;
  void *entries = catalog.entries;
  if (!grow(&entries, catalog.capacity, catalog.count, 1, sizeof(CatalogEntry), kFirstEntries))
    return nullptr;
  catalog.entries = static_cast<CatalogEntry *>(entries);
  void *names = catalog.raw;
  DWORD more = static_cast<DWORD>(rawLength);
  if (!grow(&names, catalog.rawCapacity, catalog.rawUsed, more ? more : 1, 1, kFirstBytes))
    return nullptr;
  catalog.raw = static_cast<char *>(names);
  CatalogEntry *entry = catalog.entries + catalog.count++;
  memset(entry, 0, sizeof *entry);
  entry->raw = catalog.rawUsed;
  entry->rawLength = static_cast<WORD>(rawLength);
  entry->kind = kKindOther;
  entry->narrow = entry->wide = kNoName;
  if (rawLength) memcpy(catalog.raw + catalog.rawUsed, raw, rawLength);
  catalog.rawUsed += more;
  catalog.narrowReady = catalog.wideReady = false;
  return entry;
}

bool catalogIndex(Catalog &catalog) {
  freeArray(catalog.byPosition);
  catalog.byPosition = static_cast<DWORD *>(
      HeapAlloc(GetProcessHeap(), 0, (static_cast<SIZE_T>(catalog.count) + 1) * sizeof(DWORD)));
  if (!catalog.byPosition) return false;
  for (DWORD i = 0; i < catalog.count; ++i) catalog.byPosition[i] = i;
  const CatalogEntry *entries = catalog.entries;
  std::sort(catalog.byPosition, catalog.byPosition + catalog.count, [entries](DWORD a, DWORD b) {
    return entries[a].position < entries[b].position ||
           (entries[a].position == entries[b].position && a < b);
  });
  for (DWORD k = 0; k + 1 < catalog.count; ++k) {
    CatalogEntry &a = catalog.entries[catalog.byPosition[k]];
    CatalogEntry &b = catalog.entries[catalog.byPosition[k + 1]];
    if (a.position == b.position) a.shared = b.shared = true;
  }
  return true;
}

// The first index in byPosition whose entry's position is not below position.
static DWORD lowerBound(const Catalog &catalog, uint64_t position) {
  DWORD low = 0, high = catalog.count;
  while (low < high) {
    DWORD middle = low + (high - low) / 2;
    if (catalog.entries[catalog.byPosition[middle]].position < position)
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

const CatalogEntry *catalogAt(const Catalog &catalog, uint64_t position) {
  if (!catalog.byPosition) return nullptr;
  DWORD k = lowerBound(catalog, position);
  if (k == catalog.count) return nullptr;
  const CatalogEntry &entry = catalog.entries[catalog.byPosition[k]];
  return entry.position == position ? &entry : nullptr;
}

uint64_t catalogNextPosition(const Catalog &catalog, uint64_t position, uint64_t limit) {
  if (!catalog.byPosition || position == ~0ull) return limit;
  DWORD k = lowerBound(catalog, position + 1);
  if (k == catalog.count) return limit;
  uint64_t next = catalog.entries[catalog.byPosition[k]].position;
  return next < limit ? next : limit;
}

int catalogListing(Catalog &catalog, HLOCAL *lphInf) {
  *lphInf = nullptr;
  if (!narrowNames(catalog)) return kResultNoMemory;
  return buildListing<ArchiveEntry>(catalog, &CatalogEntry::narrow, catalog.narrow, lphInf);
}

int catalogListingW(Catalog &catalog, HLOCAL *lphInf) {
  *lphInf = nullptr;
  if (!wideNames(catalog)) return kResultNoMemory;
  return buildListing<ArchiveEntryW>(catalog, &CatalogEntry::wide, catalog.wide, lphInf);
}

int catalogFileInfo(Catalog &catalog, const char *name, unsigned flag, void *lpInfo) {
  if (!name || !lpInfo) return kResultInternalError;
  if (!narrowNames(catalog)) return kResultNoMemory;
  char wanted[kJoinedSize];
  if (lstrlenA(name) >= kJoinedSize) return kResultInternalError;
  lstrcpyA(wanted, name);
  bool ignoreCase = (flag & kIgnoreCase) != 0;
  if (ignoreCase) CharUpperBuffA(wanted, lstrlenA(wanted));
  for (DWORD i = 0; i < catalog.count; ++i) {
    const CatalogEntry &entry = catalog.entries[i];
    if (entry.narrow == kNoName || !sameName(pathOf(catalog, entry), wanted, ignoreCase)) continue;
    ArchiveEntry record;
    fillRecord(record, entry, pathOf(catalog, entry));
    memcpy(lpInfo, &record, sizeof record);
    return kResultSuccess;
  }
  return kResultInternalError;
}

int catalogFileInfoW(Catalog &catalog, const wchar_t *name, unsigned flag, void *lpInfo) {
  if (!name || !lpInfo) return kResultInternalError;
  if (!wideNames(catalog)) return kResultNoMemory;
  if (lstrlenW(name) >= kJoinedSize) return kResultInternalError;
  bool ignoreCase = (flag & kIgnoreCase) != 0;
  for (DWORD i = 0; i < catalog.count; ++i) {
    const CatalogEntry &entry = catalog.entries[i];
    if (entry.wide == kNoName) continue;
    const wchar_t *path = widePathOf(catalog, entry);
    if (!sameName(path, name, ignoreCase)) continue;
    ArchiveEntryW record;
    fillRecord(record, entry, path);
    memcpy(lpInfo, &record, sizeof record);
    return kResultSuccess;
  }
  return kResultInternalError;
}

bool catalogName(const Catalog &catalog, const CatalogEntry &entry, EntryName &name) {
  return listed(entry) && convertName(catalogRaw(catalog, entry), entry.rawLength, entry.codePage,
                                      entry.kind == kKindFolder, name);
}

bool catalogListedName(Catalog &catalog, const CatalogEntry &entry, EntryName &name) {
  if (!narrowNames(catalog) || entry.narrow == kNoName) return false;
  const char *path = pathOf(catalog, entry);
  lstrcpynA(name.path, path, kTextField);
  lstrcpynA(name.name, path + lstrlenA(path) + 1, kTextField);
  return true;
}

bool catalogNameW(const Catalog &catalog, const CatalogEntry &entry, EntryNameW &name) {
  return listed(entry) && convertNameW(catalogRaw(catalog, entry), entry.rawLength,
                                       entry.codePage, entry.kind == kKindFolder, name);
}

}  // namespace member
