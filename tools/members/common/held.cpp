// The held archive. The slot is one pointer, exchanged under a lock that is held for nothing but
// the exchange: no lock is held while an archive is read, so a progress callback that calls the
// member again cannot deadlock it. By default a timer closes the file of the archive in the slot
// once no call has used it for kIdleCloseMs: a host working through the archive has it open for
// the whole batch of calls, and another program that saves the archive by renaming a new file
// over it (which Windows and Wine refuse while any handle is open) finds it closed a moment
// after the host stopped. The timer only closes the handle, under the lock, never drops an
// archive: the next call opens the file again and keeps the directory when the stamp is the same.
#include "common/held.h"

#include <string.h>

namespace member {

namespace {

Held *g_slot = nullptr;
CRITICAL_SECTION g_slotLock;
INIT_ONCE g_lockOnce = INIT_ONCE_STATIC_INIT;
HANDLE g_timer = nullptr;  // the idle timer, made by the first keepHeld that keeps a file open
DWORD g_lastUse = 0;       // GetTickCount when the slot was last filled
constexpr DWORD kIdleCloseMs = 200;
HMODULE g_module = nullptr;

INIT_ONCE g_settingsOnce = INIT_ONCE_STATIC_INIT;
uint64_t g_limit = 0;
int g_keepOpen = 2;  // KeepOpen: 0 closed after each call, 1 kept, 2 kept while calls come
wchar_t g_ini[MAX_PATH + 4];  // the member's ini file, or empty
volatile LONG g_opens = 0;    // archive files opened by takeHeld
void (*g_onDrop)(const Held &held) = nullptr;

constexpr uint64_t kDefaultLimit = 0xFFFFFFFFull;  // 4 GiB less one byte
constexpr uint64_t kMiB = 1ull << 20;
constexpr wchar_t kLimitSection[] = L"Limits";
constexpr wchar_t kLimitKey[] = L"MaxEntryMiB";
constexpr wchar_t kKeepOpenKey[] = L"KeepOpen";

// True while path still names the file held open, unchanged since it was opened.
bool stillTheSame(const Held &held, const wchar_t *path) {
  FileStamp named, open;
  // Renamed over or restored: the name tells. When the name's stamp has the id of the held file,
  // the name leads to that very file and its stamp is the file's own; otherwise a write in place
  // through another handle is told by the open file.
  if (!stampByName(path, named) || !sameStamp(named, held.stamp)) return false;
  if (named.id != 0 && held.stamp.id != 0) return true;
  return stampOfFile(held.source.file, open) && sameStamp(open, held.stamp);
}

// Opens path with the stamp it has now.
int openPath(const wchar_t *path, Source &source, FileStamp &stamp) {
  InterlockedIncrement(&g_opens);
  int rc = openSourceW(source, path, 0, kInputDisk);
  if (rc == kResultSuccess && !stampOfFile(source.file, stamp)) {
    closeSource(source);
    rc = kResultReadError;
  }
  return rc;
}

// A held archive for path, already open in source, which it takes over.
int holdOpened(const wchar_t *path, Source &source, const FileStamp &stamp, Held *&out) {
  out = nullptr;
  Held *held = static_cast<Held *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Held)));
  if (!held) {
    closeSource(source);
    return kResultNoMemory;
  }
  held->source = source;
  held->stamp = stamp;
  catalogInit(held->catalog);
  size_t units = lstrlenW(path) + 1;
  held->path = static_cast<wchar_t *>(HeapAlloc(GetProcessHeap(), 0, units * sizeof(wchar_t)));
  if (!held->path) {
    dropHeld(held);
    return kResultNoMemory;
  }
  memcpy(held->path, path, units * sizeof(wchar_t));
  out = held;
  return kResultSuccess;
}

BOOL CALLBACK readSettings(PINIT_ONCE, PVOID, PVOID *) {
  g_limit = kDefaultLimit;
  g_ini[0] = L'\0';
  wchar_t ini[MAX_PATH + 4];
  DWORD n = g_module ? GetModuleFileNameW(g_module, ini, MAX_PATH) : 0;
  if (n == 0 || n >= MAX_PATH) return TRUE;
  wchar_t *dot = nullptr;
  for (wchar_t *p = ini; *p; ++p) {
    if (*p == L'.') dot = p;
    if (*p == L'\\') dot = nullptr;
  }
  if (!dot) dot = ini + n;
  lstrcpyW(dot, L".INI");
  lstrcpyW(g_ini, ini);
  UINT mib = GetPrivateProfileIntW(kLimitSection, kLimitKey, 0, ini);
  if (mib > 0) {
    uint64_t limit = static_cast<uint64_t>(mib) * kMiB;
    g_limit = limit < kRecordLimit ? limit : kRecordLimit;
  }
  UINT keep = GetPrivateProfileIntW(kLimitSection, kKeepOpenKey, 2, ini);
  g_keepOpen = keep == 0 ? 0 : keep == 1 ? 1 : 2;
  return TRUE;
}

BOOL CALLBACK makeLock(PINIT_ONCE, PVOID, PVOID *) {
  InitializeCriticalSection(&g_slotLock);
  return TRUE;
}

// Takes the slot's archive out, or puts held in and gives back what was there.
Held *exchangeSlot(Held *held) {
  InitOnceExecuteOnce(&g_lockOnce, makeLock, nullptr, nullptr);
  EnterCriticalSection(&g_slotLock);
  Held *was = g_slot;
  g_slot = held;
  if (held) g_lastUse = GetTickCount();
  LeaveCriticalSection(&g_slotLock);
  return was;
}

// The timer: the file of an archive left in the slot for kIdleCloseMs is closed.
VOID CALLBACK closeIdle(PVOID, BOOLEAN) {
  EnterCriticalSection(&g_slotLock);
  Held *held = g_slot;
  if (held && held->source.file != INVALID_HANDLE_VALUE &&
      GetTickCount() - g_lastUse >= kIdleCloseMs)
    closeSource(held->source);
  LeaveCriticalSection(&g_slotLock);
}

}  // namespace

bool keepOpen() {
  InitOnceExecuteOnce(&g_settingsOnce, readSettings, nullptr, nullptr);
  return g_keepOpen != 0;
}

UINT limitSetting(const wchar_t *key, UINT fallback) {
  InitOnceExecuteOnce(&g_settingsOnce, readSettings, nullptr, nullptr);
  return g_ini[0] ? GetPrivateProfileIntW(kLimitSection, key, fallback, g_ini) : fallback;
}

DWORD heldOpens() { return static_cast<DWORD>(g_opens); }

void setHeldDropHook(void (*onDrop)(const Held &held)) { g_onDrop = onDrop; }

int takeHeld(const wchar_t *path, Held *&held) {
  held = nullptr;
  if (!path) return kResultInternalError;
  Held *kept = exchangeSlot(nullptr);
  bool samePath = kept && CompareStringOrdinal(kept->path, -1, path, -1, TRUE) == CSTR_EQUAL;
  if (samePath && kept->source.file != INVALID_HANDLE_VALUE && stillTheSame(*kept, path)) {
    held = kept;
    return kResultSuccess;
  }
  Source source;
  FileStamp stamp;
  int rc = openPath(path, source, stamp);
  // Closed after the last call: the directory is kept if the file opened now is the same.
  if (rc == kResultSuccess && samePath && kept->source.file == INVALID_HANDLE_VALUE &&
      sameStamp(stamp, kept->stamp)) {
    kept->source = source;
    held = kept;
    return kResultSuccess;
  }
  if (kept) dropHeld(kept);
  if (rc != kResultSuccess) return rc;
  return holdOpened(path, source, stamp, held);
}

int takeHeldA(const char *path, Held *&held) {
  held = nullptr;
  if (!path) return kResultInternalError;
  wchar_t *wide = widePath(path);
  if (!wide) return kResultReadError;  // not a name in the system code page: no such file
  int rc = takeHeld(wide, held);
  HeapFree(GetProcessHeap(), 0, wide);
  return rc;
}

void keepHeld(Held *held) {
  if (!held) return;
  if (!keepOpen()) closeSource(held->source);
  // The timer runs in the timer queue's own thread: a close is short.
  if (g_keepOpen == 2 && !g_timer && held->source.file != INVALID_HANDLE_VALUE)
    CreateTimerQueueTimer(&g_timer, nullptr, closeIdle, nullptr, kIdleCloseMs, kIdleCloseMs / 2,
                          WT_EXECUTEINTIMERTHREAD);
  Held *other = exchangeSlot(held);
  if (other && other != held) dropHeld(other);
}

void dropHeld(Held *held) {
  if (!held) return;
  if (held->detach) held->detach(held->attached);
  if (g_onDrop) g_onDrop(*held);
  closeSource(held->source);
  catalogFree(held->catalog);
  if (held->path) HeapFree(GetProcessHeap(), 0, held->path);
  HeapFree(GetProcessHeap(), 0, held);
}

void releaseHeld() {
  // The timer first, waiting for a close under way: it must not run once the module is gone.
  if (g_timer) DeleteTimerQueueTimer(nullptr, g_timer, INVALID_HANDLE_VALUE);
  g_timer = nullptr;
  dropHeld(exchangeSlot(nullptr));
}

int heldCatalog(Held &held, uint64_t start, ReadCatalogFn read) {
  if (held.read && held.start == start) return kResultSuccess;
  catalogFree(held.catalog);
  held.read = false;
  Source source = held.source;  // the same open file, the archive starting at start
  source.start = start;
  int rc = start > source.size ? kResultBrokenData : read(source, held.catalog);
  if (rc == kResultSuccess) {
    held.read = true;
    held.start = start;
  } else {
    catalogFree(held.catalog);
  }
  return rc;
}

int withCatalog(const char *path, const wchar_t *pathW, SpiLong len, unsigned flag,
                ReadCatalogFn read, UseCatalogFn use, void *context) {
  unsigned input = flag & kInputMask;
  if (input == kInputMemory) {
    Source source;
    int rc = path ? openSource(source, path, len, flag) : openSourceW(source, pathW, len, flag);
    if (rc != kResultSuccess) return rc;
    Catalog catalog;
    catalogInit(catalog);
    rc = read(source, catalog);
    if (rc == kResultSuccess) rc = use(catalog, context);
    catalogFree(catalog);
    return rc;
  }
  if (input != kInputDisk) return kResultNotProvided;
  if (len < 0) return kResultInternalError;
  Held *held;
  int rc = path ? takeHeldA(path, held) : takeHeld(pathW, held);
  if (rc != kResultSuccess) return rc;
  rc = heldCatalog(*held, static_cast<uint64_t>(len), read);
  if (rc != kResultSuccess) {
    dropHeld(held);  // not an archive of this member, or a damaged one: nothing worth keeping
    return rc;
  }
  rc = use(held->catalog, context);
  keepHeld(held);
  return rc;
}

namespace {

struct EntryQuery {
  const void *name;  // char or wchar_t
  unsigned flag;
  void *info;
};

int useListing(Catalog &catalog, void *context) {
  return catalogListing(catalog, static_cast<HLOCAL *>(context));
}
int useListingW(Catalog &catalog, void *context) {
  return catalogListingW(catalog, static_cast<HLOCAL *>(context));
}
int useEntry(Catalog &catalog, void *context) {
  EntryQuery &q = *static_cast<EntryQuery *>(context);
  return catalogFileInfo(catalog, static_cast<const char *>(q.name), q.flag, q.info);
}
int useEntryW(Catalog &catalog, void *context) {
  EntryQuery &q = *static_cast<EntryQuery *>(context);
  return catalogFileInfoW(catalog, static_cast<const wchar_t *>(q.name), q.flag, q.info);
}

}  // namespace

int answerArchiveInfo(const char *buf, SpiLong len, unsigned flag, HLOCAL *lphInf,
                      ReadCatalogFn read) {
  if (!lphInf) return kResultInternalError;
  *lphInf = nullptr;
  return withCatalog(buf, nullptr, len, flag, read, useListing, lphInf);
}

int answerArchiveInfoW(const wchar_t *buf, SpiLong len, unsigned flag, HLOCAL *lphInf,
                       ReadCatalogFn read) {
  if (!lphInf) return kResultInternalError;
  *lphInf = nullptr;
  if (!buf) return kResultInternalError;
  return withCatalog(nullptr, buf, len, flag, read, useListingW, lphInf);
}

int answerEntryInfo(const char *buf, SpiLong len, const char *filename, unsigned flag,
                    void *lpInfo, ReadCatalogFn read) {
  if (!filename || !lpInfo) return kResultInternalError;
  EntryQuery q = {filename, flag, lpInfo};
  return withCatalog(buf, nullptr, len, flag, read, useEntry, &q);
}

int answerEntryInfoW(const wchar_t *buf, SpiLong len, const wchar_t *filename, unsigned flag,
                     void *lpInfo, ReadCatalogFn read) {
  if (!buf || !filename || !lpInfo) return kResultInternalError;
  EntryQuery q = {filename, flag, lpInfo};
  return withCatalog(nullptr, buf, len, flag, read, useEntryW, &q);
}

uint64_t entryLimit() {
  InitOnceExecuteOnce(&g_settingsOnce, readSettings, nullptr, nullptr);
  return g_limit;
}

void setMemberModule(HMODULE module) { g_module = module; }

}  // namespace member
