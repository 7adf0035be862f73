// The listing cache on local memory. In fixed mode every cached listing and index stays locked once
// while cached; in flexible mode they are unlocked between uses and locked only while read.
// Moves and drops shift entries in place, so entries in use stay a prefix ended by a keyless entry.
#include "cache/listing_cache.h"

#include <winternl.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "cache/listing_index.h"
#include "base/memory.h"

namespace zemu {

namespace {

// 0x1F can occur neither in a file name nor as the trail byte of a double-byte character, so the
// path, the offset and the member name of a key never run into one another.
constexpr char kKeySeparator = '\x1f';

static_assert(sizeof(ListingCache) % alignof(CacheEntry) == 0, "entries follow the header aligned");

CacheEntry *entries(ListingCache *cache) { return reinterpret_cast<CacheEntry *>(cache + 1); }

bool fixedMode(const ListingCache *cache) { return (cache->mode & kCacheFixed) != 0; }

bool sameStamp(const CacheStamp &a, const CacheStamp &b) {
  return a.size == b.size && a.lastWrite == b.lastWrite && a.changeTime == b.changeTime &&
         a.fileIndex == b.fileIndex && a.volume == b.volume;
}

uint64_t fileTimeValue(const FILETIME &t) {
  return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// GetFileInformationByHandleEx (kernel32, from Vista on) and NtQueryInformationFile (ntdll) are
// looked up, not imported, so that the module still loads where they are missing. Two threads may
// both look one up; they store the same value.
typedef BOOL(WINAPI *FileInfoExFn)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
typedef LONG(NTAPI *QueryFileFn)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
void *const kNotResolved = reinterpret_cast<void *>(1);
void *volatile g_fileInfoEx = kNotResolved;
void *volatile g_queryFile = kNotResolved;

void *resolve(void *volatile &slot, const char *module, const char *name) {
  void *fn = slot;
  if (fn == kNotResolved) {
    HMODULE m = GetModuleHandleA(module);
    fn = m ? reinterpret_cast<void *>(GetProcAddress(m, name)) : nullptr;
    InterlockedExchangePointer(&slot, fn);
  }
  return fn;
}

// The file's index on its volume: FileInternalInformation, which reads the file alone. (The
// index from GetFileInformationByHandle comes with the volume's serial number, whose query costs
// far more than all the rest on some systems, Wine among them: 0.4 ms a call.)
uint64_t fileIndex(HANDLE f) {
  auto query = reinterpret_cast<QueryFileFn>(resolve(g_queryFile, "ntdll.dll",
                                                     "NtQueryInformationFile"));
  IO_STATUS_BLOCK io;
  FILE_INTERNAL_INFORMATION internal;
  if (!query || query(f, &io, &internal, sizeof internal, FileInternalInformation) < 0) return 0;
  return static_cast<uint64_t>(internal.IndexNumber.QuadPart);
}

typedef BOOLEAN(NTAPI *DosToNtPathFn)(PCWSTR, PUNICODE_STRING, PCWSTR *, PVOID);
typedef LONG(NTAPI *QueryAttributesFn)(POBJECT_ATTRIBUTES, PFILE_NETWORK_OPEN_INFORMATION);
typedef VOID(NTAPI *FreeTextFn)(PUNICODE_STRING);
void *volatile g_dosToNt = kNotResolved;
void *volatile g_queryAttributes = kNotResolved;
void *volatile g_freeText = kNotResolved;

// The stamp by name, without opening the file: NtQueryFullAttributesFile, which GetFileAttributesEx
// reads too, gives the size, the last-write time and the change time that GetFileAttributesEx
// leaves out, for the cost of GetFileAttributesEx. (Opening the file costs several times as much:
// under Wine an open and the queries on it take about 0.1 ms, a cached listing's whole budget.)
// False where ntdll lacks a function, the path does not convert, the query fails, or the file
// system keeps no change time; a folder is left to the other ways too.
bool stampByName(const wchar_t *path, CacheStamp *out) {
  auto toNt = reinterpret_cast<DosToNtPathFn>(
      resolve(g_dosToNt, "ntdll.dll", "RtlDosPathNameToNtPathName_U"));
  auto query = reinterpret_cast<QueryAttributesFn>(
      resolve(g_queryAttributes, "ntdll.dll", "NtQueryFullAttributesFile"));
  auto freeText =
      reinterpret_cast<FreeTextFn>(resolve(g_freeText, "ntdll.dll", "RtlFreeUnicodeString"));
  if (!toNt || !query || !freeText) return false;
  UNICODE_STRING name;
  if (!toNt(path, &name, nullptr, nullptr)) return false;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  FILE_NETWORK_OPEN_INFORMATION info;
  LONG status = query(&attributes, &info);
  freeText(&name);
  if (status < 0 || info.ChangeTime.QuadPart == 0 ||
      (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  out->size = static_cast<uint64_t>(info.EndOfFile.QuadPart);
  out->lastWrite = static_cast<uint64_t>(info.LastWriteTime.QuadPart);
  out->changeTime = static_cast<uint64_t>(info.ChangeTime.QuadPart);
  return true;
}

// An 8-bit path as the 8-bit file functions read it: in the ANSI or the OEM code page.
bool widePath(const char *path, wchar_t (&wide)[kPathSize]) {
  UINT codePage = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
  return MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, path, -1, wide, kPathSize) > 0;
}

bool stampByName(const char *path, CacheStamp *out) {
  wchar_t wide[kPathSize];
  return widePath(path, wide) && stampByName(wide, out);
}

// The stamp from the open file: times and the change time, size and index; without
// GetFileInformationByHandleEx, what GetFileInformationByHandle gives (no change time).
bool stampFromHandle(HANDLE f, CacheStamp *out) {
  auto infoEx = reinterpret_cast<FileInfoExFn>(resolve(g_fileInfoEx, "kernel32.dll",
                                                       "GetFileInformationByHandleEx"));
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (infoEx && infoEx(f, FileBasicInfo, &basic, sizeof basic) &&
      infoEx(f, FileStandardInfo, &standard, sizeof standard)) {
    out->size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
    out->lastWrite = static_cast<uint64_t>(basic.LastWriteTime.QuadPart);
    out->changeTime = static_cast<uint64_t>(basic.ChangeTime.QuadPart);
    out->fileIndex = fileIndex(f);
    return true;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(f, &info)) return false;
  out->size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out->lastWrite = fileTimeValue(info.ftLastWriteTime);
  out->fileIndex = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out->volume = info.dwVolumeSerialNumber;
  return true;
}

void freeBlock(HLOCAL h) {
  if (!h) return;
  while (lockCount(h) > 0) LocalUnlock(h);
  LocalFree(h);
}

void freeEntry(CacheEntry &e) {
  lockedFree(e.key);
  freeBlock(e.data);
  freeBlock(e.index);
  memset(&e, 0, sizeof e);
}

// Position of the entry whose key equals key, or capacity when there is none.
uint32_t findKey(ListingCache *cache, const char *key) {
  CacheEntry *e = entries(cache);
  for (uint32_t i = 0; i < cache->capacity && e[i].key; ++i)
    if (strcmp(e[i].key, key) == 0) return i;
  return cache->capacity;
}

void moveToFront(ListingCache *cache, uint32_t i) {
  CacheEntry *e = entries(cache);
  CacheEntry hit = e[i];
  memmove(&e[1], &e[0], i * sizeof(CacheEntry));
  e[0] = hit;
}

// Frees the entry at i and closes the gap; the spare zero entry at capacity fills the last place.
void dropEntry(ListingCache *cache, uint32_t i) {
  CacheEntry *e = entries(cache);
  freeEntry(e[i]);
  memmove(&e[i], &e[i + 1], (cache->capacity - i) * sizeof(CacheEntry));
}

// True when a current entry is stored under key; it is then moved to the front. A stale or
// vanished archive drops its entry and misses.
bool hitEntry(ListingCache *cache, const char *key, const CacheStamp *stamp) {
  if (!cache || !key) return false;
  uint32_t i = findKey(cache, key);
  if (i == cache->capacity) return false;
  if (!stamp || !sameStamp(*stamp, entries(cache)[i].stamp)) {
    dropEntry(cache, i);
    return false;
  }
  moveToFront(cache, i);
  return true;
}

}  // namespace

ListingCache *cacheCreate(uint32_t capacity, int32_t mode) {
  uint64_t bytes = sizeof(ListingCache) + (uint64_t(capacity) + 1) * sizeof(CacheEntry);
  if (bytes > SIZE_MAX) return nullptr;
  ListingCache *cache = static_cast<ListingCache *>(lockedAlloc(static_cast<SIZE_T>(bytes)));
  if (!cache) return nullptr;
  cache->mode = mode;
  cache->capacity = capacity;
  return cache;
}

void cacheClear(ListingCache *cache) {
  if (!cache) return;
  CacheEntry *e = entries(cache);
  for (uint32_t i = 0; i < cache->capacity; ++i) freeEntry(e[i]);
}

ListingCache *cacheDestroy(ListingCache *cache) {
  if (!cache) return nullptr;
  CacheEntry *e = entries(cache);
  for (uint32_t i = 0; i < cache->capacity; ++i) freeEntry(e[i]);
  lockedFree(cache);
  return nullptr;
}

namespace {

// The stamp of the file at path, by the 8-bit or the wide file functions.
template <typename C, typename Open, typename Attributes>
bool stampOf(const C *path, CacheStamp *out, Open open, Attributes attributes) {
  if (!path) return false;
  memset(out, 0, sizeof *out);
  if (stampByName(path, out)) return true;
  memset(out, 0, sizeof *out);
  // Opened for its attributes only, sharing everything, so that no writer or deleter is stopped.
  HANDLE f = open(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f != INVALID_HANDLE_VALUE) {
    bool got = stampFromHandle(f, out);
    CloseHandle(f);
    if (got) return true;
    memset(out, 0, sizeof *out);
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!attributes(path, GetFileExInfoStandard, &data)) return false;
  out->size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  out->lastWrite = fileTimeValue(data.ftLastWriteTime);
  return true;
}

}  // namespace

bool archiveStamp(const char *path, CacheStamp *out) {
  return stampOf(path, out, CreateFileA, GetFileAttributesExA);
}

bool archiveStampW(const wchar_t *path, CacheStamp *out) {
  return stampOf(path, out, CreateFileW, GetFileAttributesExW);
}

bool cacheKey(char *out, size_t size, const char *path, long long len, const char *memberName) {
  if (!path || !memberName) {
    if (size) out[0] = '\0';
    return false;
  }
  int n = snprintf(out, size, "%s%c%lld%c%s", path, kKeySeparator, len, kKeySeparator, memberName);
  if (n >= 0 && static_cast<size_t>(n) < size) return true;
  if (size) out[0] = '\0';
  return false;
}

void *cacheLookup(ListingCache *cache, const char *key, const CacheStamp *stamp,
                  uint32_t *sizeOut) {
  if (sizeOut) *sizeOut = 0;
  if (!hitEntry(cache, key, stamp)) return nullptr;
  CacheEntry &e = entries(cache)[0];
  void *data = LocalLock(e.data);
  if (!data) return nullptr;
  void *copy = lockedAlloc(SIZE_T(e.size) + 1);
  if (copy) {
    memcpy(copy, data, e.size);
    if (sizeOut) *sizeOut = e.size;
  }
  LocalUnlock(e.data);
  return copy;
}

namespace {

void insert(ListingCache *cache, const char *key, const CacheStamp &stamp, uint32_t size,
            const void *bytes, bool indexed) {
  if (!cache || !cache->capacity || !key || (size && !bytes) || size == UINT32_MAX) return;
  CacheEntry *e = entries(cache);
  uint32_t i = 0;
  while (i < cache->capacity && e[i].key && strcmp(e[i].key, key) != 0) ++i;
  if (i < cache->capacity && e[i].key) return;  // already cached: that entry stays where it is
  // The last entry goes before the new copy is made, so that the cache never holds one listing
  // more than its capacity. Should the copy then fail, the entries in use stay a prefix.
  if (i == cache->capacity) {
    i = cache->capacity - 1;
    freeEntry(e[i]);
  }
  void *data = lockedAlloc(SIZE_T(size) + 1);
  if (!data) return;
  size_t keyLength = strlen(key);
  char *keyCopy = static_cast<char *>(lockedAlloc(keyLength + 1));
  if (!keyCopy) {
    lockedFree(data);
    return;
  }
  memcpy(keyCopy, key, keyLength + 1);
  if (size) memcpy(data, bytes, size);
  uint32_t slots = 0;
  void *index = indexed ? indexBuild(data, size, &slots) : nullptr;

  memmove(&e[1], &e[0], i * sizeof(CacheEntry));
  CacheEntry &front = e[0];
  front.key = keyCopy;
  front.size = size;
  front.data = LocalHandle(data);
  front.stamp = stamp;
  front.index = index ? LocalHandle(index) : nullptr;
  front.indexSlots = slots;
  if (!fixedMode(cache)) {
    LocalUnlock(front.data);
    if (front.index) LocalUnlock(front.index);
  }
}

// True when the wide record's path and name, joined as the 8-bit ones are, equal name.
bool wideNameIs(const ArchiveEntryW &r, const wchar_t *name) {
  size_t pathLength = wcsnlen(r.path, kFieldSize);
  if (wcsncmp(name, r.path, pathLength) != 0) return false;
  name += pathLength;
  if (pathLength && r.path[pathLength - 1] != L'\\') {
    if (*name != L'\\') return false;
    ++name;
  }
  size_t nameLength = wcsnlen(r.filename, kFieldSize);
  return wcsncmp(name, r.filename, nameLength) == 0 && name[nameLength] == L'\0';
}

}  // namespace

void cacheInsert(ListingCache *cache, const char *key, const CacheStamp &stamp, uint32_t size,
                 const void *bytes) {
  insert(cache, key, stamp, size, bytes, true);
}

void cacheInsertWide(ListingCache *cache, const char *key, const CacheStamp &stamp, uint32_t size,
                     const void *bytes) {
  insert(cache, key, stamp, size, bytes, false);
}

bool cacheFindRecordW(ListingCache *cache, const char *key, const CacheStamp *stamp,
                      const wchar_t *joinedName, void *record) {
  if (!joinedName || !hitEntry(cache, key, stamp)) return false;
  CacheEntry &e = entries(cache)[0];
  const ArchiveEntryW *data = static_cast<const ArchiveEntryW *>(LocalLock(e.data));
  if (!data) return false;
  bool found = false;
  uint32_t whole = e.size / kEntrySizeW;
  for (uint32_t r = 0; r < whole && data[r].method[0] && !found; ++r) {
    if (!wideNameIs(data[r], joinedName)) continue;
    memcpy(record, &data[r], kEntrySizeW);
    found = true;
  }
  LocalUnlock(e.data);
  return found;
}

bool cacheFindRecord(ListingCache *cache, const char *key, const CacheStamp *stamp,
                     const char *joinedName, void *record) {
  if (!joinedName || !hitEntry(cache, key, stamp)) return false;
  CacheEntry &e = entries(cache)[0];
  const void *data = LocalLock(e.data);
  if (!data) return false;
  void *index = e.index ? LocalLock(e.index) : nullptr;
  uint32_t r = index ? indexFind(index, e.indexSlots, data, joinedName)
                     : scanFind(data, e.size, joinedName);
  if (index) LocalUnlock(e.index);
  if (r != kNoRecord)
    memcpy(record, static_cast<const char *>(data) + static_cast<size_t>(r) * kEntrySize,
           kEntrySize);
  LocalUnlock(e.data);
  return r != kNoRecord;
}

uint32_t cacheCount(const ListingCache *cache) {
  if (!cache) return 0;
  const CacheEntry *e = reinterpret_cast<const CacheEntry *>(cache + 1);
  uint32_t n = 0;
  while (n < cache->capacity && e[n].key) ++n;
  return n;
}

const CacheEntry *cacheEntryAt(const ListingCache *cache, uint32_t position) {
  if (position >= cacheCount(cache)) return nullptr;
  return reinterpret_cast<const CacheEntry *>(cache + 1) + position;
}

void cacheDropIndex(ListingCache *cache, uint32_t position) {
  if (position >= cacheCount(cache)) return;
  CacheEntry &e = entries(cache)[position];
  freeBlock(e.index);
  e.index = nullptr;
  e.indexSlots = 0;
}

}  // namespace zemu
