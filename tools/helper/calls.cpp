// The member calls as the helper runs them: each call names its member by its file name in the
// helper's member folder (nothing else is loaded); the member is loaded with the module's own
// loader on first use and, unless the call asks to keep it, released
// after the call. Every member function runs under the module's fault trap; listings and extracted
// blocks are checked as local blocks, copied to offset 0 of the section and freed here.
#include <string.h>

#include "base/interface.h"
#include "members/bind.h"
#include "members/trap.h"
#include "tools/helper/helper.h"

namespace zemu {

namespace {

typedef int(WINAPI *GetPluginInfoWFn)(int infono, wchar_t *buf, int buflen);
typedef int(WINAPI *IsSupportedWFn)(const wchar_t *filename, SpiArg dw);
typedef int(WINAPI *GetArchiveInfoWFn)(const wchar_t *buf, SpiLong len, UINT flag,
                                       HLOCAL *lphInf);
typedef int(WINAPI *GetFileInfoWFn)(const wchar_t *buf, SpiLong len, const wchar_t *filename,
                                    UINT flag, void *lpInfo);
typedef int(WINAPI *GetFileWFn)(const wchar_t *src, SpiLong len, wchar_t *dest, UINT flag,
                                ProgressFn progress, SpiLong lData);

constexpr uint32_t kListingMade = 1;  // WireAnswer.code of GetArchiveInfo: the member gave a block

int findLoaded(const wchar_t *name) {
  Helper &h = g_helper;
  for (int i = 0; i < h.loadedCount; ++i)
    if (wcscmp(h.loaded[i].name, name) == 0) return i;
  return -1;
}

void releaseAt(int i) {
  Helper &h = g_helper;
  FreeLibrary(h.loaded[i].module);
  memmove(&h.loaded[i], &h.loaded[i + 1], (h.loadedCount - i - 1) * sizeof h.loaded[0]);
  --h.loadedCount;
}

// The member's module, loaded now if it is not yet; none when it cannot be loaded.
// name has passed memberFile.
HMODULE memberModule(const wchar_t *name) {
  Helper &h = g_helper;
  int i = findLoaded(name);
  if (i >= 0) return h.loaded[i].module;
  wchar_t path[kPathSize];
  if (!memberFile(name, path)) return nullptr;
  HMODULE module = loadModuleFile(path);
  if (!module) return nullptr;
  if (h.loadedCount == kLoadedLimit) releaseAt(0);
  LoadedMember &m = h.loaded[h.loadedCount++];
  memcpy(m.name, name, sizeof m.name);
  m.module = module;
  return module;
}

void afterCall(const WireCall &c) {
  if (c.flags & kWireKeep) return;
  int i = findLoaded(c.member);
  if (i >= 0) releaseAt(i);
}

// The current folder of the host for this call, so that relative names mean the same file.
void takeFolder(const WireCall &c) {
  Helper &h = g_helper;
  if (!c.folder[0] || wcscmp(c.folder, h.folder) == 0) return;
  if (SetCurrentDirectoryW(c.folder)) memcpy(h.folder, c.folder, sizeof h.folder);
}

// The call's fields in range, and its member a plain file name of the member folder (a release
// of every member names none).
bool callValid(const WireCall &c, uint32_t type) {
  wchar_t path[kPathSize];
  return (c.flags & ~kWireCallFlags) == 0 && wireTextEnds(c.member, sizeof c.member, true) &&
         wireTextEnds(c.folder, sizeof c.folder, true) &&
         ((type == kWireRelease && !c.member[0]) || memberFile(c.member, path));
}

// After a member's call: a heap the member wrote over is broken for every later call, whoever
// makes it; the host replaces a helper that says so.
bool heapBroken() {
  HANDLE heaps[64];
  const DWORD n = GetProcessHeaps(64, heaps);
  if (n == 0 || n > 64) return !HeapValidate(GetProcessHeap(), 0, nullptr);
  for (DWORD i = 0; i < n; ++i)
    if (!HeapValidate(heaps[i], 0, nullptr)) return true;
  return false;
}

// A 32-bit member takes len as a 32-bit long: an offset or position of up to 4 GiB - 1, or a
// negative value as the host gave it.
bool narrowLen(int64_t len, SpiLong &out) {
  if (len < INT32_MIN || len > static_cast<int64_t>(UINT32_MAX)) return false;
  out = static_cast<SpiLong>(static_cast<uint32_t>(len));
  return true;
}

// The input of an archive call: a path text, or the image at the start of the section.
bool archiveInput(uint32_t flag, int64_t len, const uint8_t *text, bool wide, const void *&buf) {
  Helper &h = g_helper;
  if ((flag & kInputMask) == kInputDisk) {
    buf = text;
    return wireTextEnds(text, kWireTextBytes, wide);
  }
  if (len < 0 || !h.view || static_cast<uint64_t>(len) > h.viewSize) return false;
  buf = h.view;
  return true;
}

// The block the member handed out, locked, with its size; none when it is not a local block. The
// member's word is not trusted: a value that is not a handle may fault inside the heap functions.
void *lockBlock(HLOCAL block, SIZE_T &size) {
  UINT flags = LMEM_INVALID_HANDLE;
  size = 0;
  if (!block || !callTrapped(flags, &LocalFlags, block) || flags == LMEM_INVALID_HANDLE)
    return nullptr;
  if (!callTrapped(size, &LocalSize, block)) return nullptr;
  void *bytes = nullptr;
  if (!callTrapped(bytes, &LocalLock, block)) return nullptr;
  return bytes;
}

void freeBlock(HLOCAL block) {
  HLOCAL left = nullptr;
  if (block) callTrapped(left, &LocalFree, block);
}

// The bytes of the locked block that follow the answer into the section.
void streamAfterAnswer(WireAnswer &a, HLOCAL block, const uint8_t *bytes, SIZE_T size) {
  Helper &h = g_helper;
  h.streamBlock = block;
  h.streamFrom = bytes;
  h.streamSize = size;
  a.size = size;
  a.code |= kWireStreamed;
}

// A large block is put in place by several threads: this one the first range, a chunk at a time,
// counting the bytes in ready as it goes, so that the host copies each chunk while the next one
// comes; callbacks of the thread pool the others, after which ready counts the whole block.
constexpr SIZE_T kParallelStream = 8 << 20;  // smaller blocks are put in place by this thread
constexpr int kStreamParts = 4;

struct StreamPart {
  const uint8_t *from;
  uint8_t *to;
  SIZE_T size;
};
StreamPart g_parts[kStreamParts];
volatile LONG g_partsDone;

void CALLBACK streamPart(PTP_CALLBACK_INSTANCE, void *arg) {
  const StreamPart &p = *static_cast<const StreamPart *>(arg);
  memcpy(p.to, p.from, p.size);
  InterlockedIncrement(&g_partsDone);
}

int streamThreads() {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  return si.dwNumberOfProcessors < static_cast<DWORD>(kStreamParts)
             ? static_cast<int>(si.dwNumberOfProcessors)
             : kStreamParts;
}

void streamData() {
  Helper &h = g_helper;
  const int parts = h.streamSize >= kParallelStream ? streamThreads() : 1;
  // The first range, which this thread puts in place; the others go to the pool.
  SIZE_T first = h.streamSize;
  if (parts > 1) {
    const SIZE_T each = h.streamSize / parts / kWireStreamChunk * kWireStreamChunk;
    first = each;
    InterlockedExchange(&g_partsDone, 0);
    for (int k = 1; k < parts; ++k) {
      StreamPart &p = g_parts[k];
      const SIZE_T at = each * k;
      p.from = h.streamFrom + at;
      p.to = h.view + at;
      p.size = k + 1 < parts ? each : h.streamSize - at;
      if (!TrySubmitThreadpoolCallback(&streamPart, &p, nullptr)) streamPart(nullptr, &p);
    }
  }
  for (SIZE_T done = 0; done < first;) {
    SIZE_T n = first - done < kWireStreamChunk ? first - done : kWireStreamChunk;
    memcpy(h.view + done, h.streamFrom + done, n);
    done += n;
    InterlockedExchange(&h.end.channel->ready, static_cast<LONG>(done));
  }
  if (parts > 1) {
    for (unsigned i = 1; g_partsDone < parts - 1; ++i) {
      if (i % 256 == 0)
        Sleep(0);
      else
        YieldProcessor();
    }
    InterlockedExchange(&h.end.channel->ready, static_cast<LONG>(h.streamSize));
  }
  if (h.streamBlock) LocalUnlock(h.streamBlock);
  h.streamBlock = nullptr;
  h.streamFrom = nullptr;
  h.streamSize = 0;
}

// The member's listing for the section: its records up to the one that ends it, or up to the end
// of the block when none does. A block that is not a local block (or has no size, which is what
// the heap says of a pointer it never gave out) is no listing: the module hands the host none,
// with the member's result, and caches nothing, as it caches nothing of such a block in process.
// False for such a block, which is then left alone rather than freed.
bool sendListing(WireAnswer &a, HLOCAL block, bool wide) {
  SIZE_T size = 0;
  uint8_t *bytes = static_cast<uint8_t *>(lockBlock(block, size));
  if (bytes && size == 0) LocalUnlock(block);
  if (!bytes || size == 0) return false;
  const SIZE_T record = wide ? sizeof(MemberEntry32W) : sizeof(MemberEntry32);
  SIZE_T count = 0;
  while (count < size / record && bytes[count * record] != 0) ++count;
  if (!sectionRoom(count * record)) {
    a.result = kResultNoMemory;
    LocalUnlock(block);
    return true;
  }
  a.count = static_cast<uint32_t>(count);
  a.code = kListingMade;
  streamAfterAnswer(a, block, bytes, count * record);
  return true;
}

// An extracted entry for the section.
void sendBlock(WireAnswer &a, HLOCAL block) {
  SIZE_T size = 0;
  void *bytes = lockBlock(block, size);
  if (!bytes) {
    a.result = kResultMemoryError;
    return;
  }
  if (!sectionRoom(size)) {
    a.result = kResultNoMemory;
    LocalUnlock(block);
    return;
  }
  streamAfterAnswer(a, block, static_cast<const uint8_t *>(bytes), size);
}

template <typename F>
F memberFunction(HMODULE module, const char *name) {
  return module ? procAs<F>(GetProcAddress(module, name)) : nullptr;
}

// A caught fault of the call in g_helper.trap: its code, and for a fault outside the member's own
// image, in system code that may have been left with a lock held, where it lay, so that the module
// disables the member as it does one that faulted there in its own process.
void faulted(WireAnswer &a, HMODULE module) {
  const TrapFault &fault = g_helper.trap.fault;
  a.status = kWireFaulted;
  a.result = kResultInternalError;
  a.code = fault.code;
  a.count = 0;
  if (!faultInSystemCode(fault, module)) return;
  a.count = kWireFaultInSystem;
  char where[kWireFaultNoteBytes] = {};
  describeFault(fault, where, sizeof where);
  memcpy(a.data, where, sizeof where);
}

// Each serve function fills the answer of its call; the member module is loaded already.
void servePluginInfo(const WirePluginInfo &m, HMODULE module, WireAnswer &a) {
  const bool wide = m.call.flags & kWireWide;
  // The member gets at most the answer's room, one unit of it kept for the NUL it may forget.
  uint8_t text[kWireInfoBytes + 2] = {};
  const int unit = wide ? 2 : 1;
  int offered = m.buflen < kWireInfoBytes / unit ? m.buflen : kWireInfoBytes / unit;
  bool called;
  if (wide) {
    auto fn = memberFunction<GetPluginInfoWFn>(module, "GetPluginInfoW");
    if (!fn) return void(a.status = kWireMissing);
    called = callTrapped(g_helper.trap, a.result, fn, m.infono, reinterpret_cast<wchar_t *>(text), offered);
  } else {
    auto fn = memberFunction<GetPluginInfoFn>(module, "GetPluginInfo");
    if (!fn) return void(a.status = kWireMissing);
    called = callTrapped(g_helper.trap, a.result, fn, m.infono, reinterpret_cast<char *>(text), offered);
  }
  if (!called) return faulted(a, module);
  // The text the member left within the room it was offered, without its NUL.
  int units = 0;
  while (units < offered - 1 && (wide ? (text[2 * units] | text[2 * units + 1]) : text[units]))
    ++units;
  a.count = static_cast<uint32_t>(units * unit);
  memcpy(a.data, text, a.count);
}

void serveIsSupported(const WireIsSupported &m, HMODULE module, WireAnswer &a) {
  const bool wide = m.call.flags & kWireWide;
  if (!wireTextEnds(m.name, sizeof m.name, wide)) return void(a.status = kWireRefused);
  // The member always gets the first 2 KB; the address of the copy here is far above 64 KB.
  SpiArg dw = reinterpret_cast<SpiArg>(m.head);
  const void *name = (m.call.flags & kWireNoName) ? nullptr : m.name;
  bool called;
  if (wide) {
    auto fn = memberFunction<IsSupportedWFn>(module, "IsSupportedW");
    if (!fn) return void(a.status = kWireMissing);
    called = callTrapped(g_helper.trap, a.result, fn, static_cast<const wchar_t *>(name), dw);
  } else {
    auto fn = memberFunction<IsSupportedFn>(module, "IsSupported");
    if (!fn) return void(a.status = kWireMissing);
    called = callTrapped(g_helper.trap, a.result, fn, static_cast<const char *>(name), dw);
  }
  if (!called) faulted(a, module);
}

void serveArchiveInfo(const WireArchiveInfo &m, HMODULE module, WireAnswer &a) {
  const bool wide = m.call.flags & kWireWide;
  const void *buf = nullptr;
  SpiLong len = 0;
  if (!narrowLen(m.len, len) || !archiveInput(m.flag, m.len, m.buf, wide, buf))
    return void(a.status = kWireRefused);
  HLOCAL listing = nullptr;
  bool called;
  if (wide) {
    auto fn = memberFunction<GetArchiveInfoWFn>(module, "GetArchiveInfoW");
    if (!fn) return void(a.status = kWireMissing);
    called = callTrapped(g_helper.trap, a.result, fn, static_cast<const wchar_t *>(buf), len, m.flag, &listing);
  } else {
    auto fn = memberFunction<GetArchiveInfoFn>(module, "GetArchiveInfo");
    if (!fn) return void(a.status = kWireMissing);
    called = callTrapped(g_helper.trap, a.result, fn, static_cast<const char *>(buf), len, m.flag, &listing);
  }
  // After a fault the block may be half made: it is left alone.
  if (!called) return faulted(a, module);
  if (a.result == kResultSuccess && listing && !sendListing(a, listing, wide)) listing = nullptr;
  g_helper.spent = listing;
}

void serveFileInfo(const WireFileInfo &m, HMODULE module, WireAnswer &a) {
  const bool wide = m.call.flags & kWireWide;
  const void *buf = nullptr;
  SpiLong len = 0;
  if (!narrowLen(m.len, len) || !archiveInput(m.flag, m.len, m.buf, wide, buf) ||
      !wireTextEnds(m.name, sizeof m.name, wide))
    return void(a.status = kWireRefused);
  // The record is as large as the member's kind needs; what it leaves unwritten stays zero.
  bool called;
  if (wide) {
    auto fn = memberFunction<GetFileInfoWFn>(module, "GetFileInfoW");
    if (!fn) return void(a.status = kWireMissing);
    called = callTrapped(g_helper.trap, a.result, fn, static_cast<const wchar_t *>(buf), len,
                         reinterpret_cast<const wchar_t *>(m.name), m.flag,
                         static_cast<void *>(a.data));
    a.count = sizeof(MemberEntry32W);
  } else {
    auto fn = memberFunction<GetFileInfoFn>(module, "GetFileInfo");
    if (!fn) return void(a.status = kWireMissing);
    called = callTrapped(g_helper.trap, a.result, fn, static_cast<const char *>(buf), len,
                         reinterpret_cast<const char *>(m.name), m.flag,
                         static_cast<void *>(a.data));
    a.count = sizeof(MemberEntry32);
  }
  if (!called) {
    faulted(a, module);
    a.count = 0;
  }
}

// The member's progress callback: puts the position on the channel's board. The first report of
// a call asks the host's callback and waits for its answer, as in process; later ones do not
// wait, and wake the module when it has handed a position on since the last wake (it then waits
// for the next report). The member gets the host's answer to an earlier report (nonzero: stop)
// as soon as the module put it there.
int WINAPI relayProgress(int num, int denom, SpiLong) {
  Helper &h = g_helper;
  WireBoard &board = h.end.channel->board;
  InterlockedExchange64(&board.position, wirePosition(num, denom));
  InterlockedIncrement(&board.reports);
  if (h.progressFirst) {
    h.progressFirst = false;
    WireProgress p = {num, denom};
    sendMessage(kWireProgress, h.callId, &p, sizeof p);
    WireHeader header = receiveMessage(h.reply);
    if (header.type != kWireProgressAnswer || header.callId != h.callId) endHelper(kExitProtocol);
    WireProgressAnswer answer;
    memcpy(&answer, h.reply + kWireHeaderSize, sizeof answer);
    // The module has handed this report on: the next one wakes it.
    return answer.answer;
  }
  const LONG handed = board.handed;
  if (handed != h.progressHanded) {
    h.progressHanded = handed;
    SetEvent(h.end.toModuleEvent);
  }
  return board.stop;
}

void serveGetFile(const WireGetFile &m, HMODULE module, WireAnswer &a) {
  const bool wide = m.call.flags & kWireWide;
  const bool toMemory = (m.flag & kOutputMask) == kOutputMemory;
  const void *src = nullptr;
  SpiLong len = 0;
  if (!narrowLen(m.len, len) || !archiveInput(m.flag, m.len, m.src, wide, src) ||
      (!toMemory && !wireTextEnds(m.dest, sizeof m.dest, wide)) || m.progress > 1)
    return void(a.status = kWireRefused);
  HLOCAL block = nullptr;
  // For memory the member's dest is where it puts its block; for disk the folder text, which the
  // member may not write to, so it gets a copy.
  uint8_t folder[kWireTextBytes];
  memcpy(folder, m.dest, sizeof folder);
  void *dest = toMemory ? static_cast<void *>(&block) : static_cast<void *>(folder);
  ProgressFn progress = m.progress ? relayProgress : nullptr;
  g_helper.progressHanded = g_helper.end.channel->board.handed;
  g_helper.progressFirst = true;
  bool called;
  if (wide) {
    auto fn = memberFunction<GetFileWFn>(module, "GetFileW");
    if (!fn) return void(a.status = kWireMissing);
    called = callTrapped(g_helper.trap, a.result, fn, static_cast<const wchar_t *>(src), len,
                         static_cast<wchar_t *>(dest), m.flag, progress, SpiLong(0));
  } else {
    auto fn = memberFunction<GetFileFn>(module, "GetFile");
    if (!fn) return void(a.status = kWireMissing);
    called = callTrapped(g_helper.trap, a.result, fn, static_cast<const char *>(src), len,
                         static_cast<char *>(dest), m.flag, progress, SpiLong(0));
  }
  if (!called) return faulted(a, module);
  if (toMemory && a.result == kResultSuccess && block) sendBlock(a, block);
  g_helper.spent = block;
}

void serveConfigure(const WireConfigure &m, HMODULE module, WireAnswer &a) {
  auto fn = memberFunction<ConfigurationDlgFn>(module, "ConfigurationDlg");
  if (!fn) return void(a.status = kWireMissing);
  // A window handle's value is the same in every process; 32 bits of it are significant.
  HWND parent = reinterpret_cast<HWND>(static_cast<ULONG_PTR>(static_cast<uint32_t>(m.parent)));
  if (!callTrapped(g_helper.trap, a.result, fn, parent, static_cast<int>(m.fnc))) faulted(a, module);
}

// The member's functions, as bits.
void serveExports(HMODULE module, WireAnswer &a) {
  static const struct {
    const char *name;
    uint32_t bit;
  } kExports[] = {
      {"GetPluginInfo", kExportGetPluginInfo},       {"IsSupported", kExportIsSupported},
      {"GetArchiveInfo", kExportGetArchiveInfo},     {"GetFileInfo", kExportGetFileInfo},
      {"GetFile", kExportGetFile},                   {"ConfigurationDlg", kExportConfigurationDlg},
      {"GetPluginInfoW", kExportGetPluginInfoW},     {"IsSupportedW", kExportIsSupportedW},
      {"GetArchiveInfoW", kExportGetArchiveInfoW},   {"GetFileInfoW", kExportGetFileInfoW},
      {"GetFileW", kExportGetFileW},
  };
  for (const auto &e : kExports)
    if (GetProcAddress(module, e.name)) a.code |= e.bit;
}

}  // namespace

void releaseAll() {
  while (g_helper.loadedCount) releaseAt(g_helper.loadedCount - 1);
}

void serveCall(const WireHeader &header) {
  Helper &h = g_helper;
  const uint8_t *payload = h.request + kWireHeaderSize;
  const WireCall &c = *reinterpret_cast<const WireCall *>(payload);
  WireAnswer a = {};
  a.status = kWireAnswered;
  InterlockedExchange(&h.end.channel->ready, 0);
  if (!callValid(c, header.type)) {
    a.status = kWireRefused;
  } else if (header.type == kWireRelease) {
    if (!c.member[0]) {
      releaseAll();
    } else {
      int i = findLoaded(c.member);
      if (i >= 0) releaseAt(i);
    }
  } else if (HMODULE module = memberModule(c.member)) {
    takeFolder(c);
    // The host names its data section in every call; a new one replaces ours.
    if (c.sectionHandle != h.sectionHandle || c.sectionSize != h.viewSize ||
        (c.sectionSize && !h.view))
      useSection(c.sectionHandle, c.sectionSize);
    switch (header.type) {
      case kWirePluginInfo:
        servePluginInfo(*reinterpret_cast<const WirePluginInfo *>(payload), module, a);
        break;
      case kWireIsSupported:
        serveIsSupported(*reinterpret_cast<const WireIsSupported *>(payload), module, a);
        break;
      case kWireArchiveInfo:
        serveArchiveInfo(*reinterpret_cast<const WireArchiveInfo *>(payload), module, a);
        break;
      case kWireFileInfo:
        serveFileInfo(*reinterpret_cast<const WireFileInfo *>(payload), module, a);
        break;
      case kWireGetFile:
        serveGetFile(*reinterpret_cast<const WireGetFile *>(payload), module, a);
        break;
      case kWireConfigure:
        serveConfigure(*reinterpret_cast<const WireConfigure *>(payload), module, a);
        break;
      case kWireExports:
        serveExports(module, a);
        break;
    }
    afterCall(c);
    if (heapBroken()) a.spoilt = kWireSpoilt;
  } else {
    a.status = kWireMissing;
  }
  if (a.status != kWireAnswered && a.status != kWireFaulted) a.result = kResultInternalError;
  sendMessage(kWireAnswer, header.callId, &a, sizeof a);
  streamData();
  // Freed while the host takes its copy.
  freeBlock(h.spent);
  h.spent = nullptr;
}

}  // namespace zemu
