// The plug-in folder scan. Pass 1 counts the members of the folder, pass 2 fills a fresh table of
// that many records; memberCount is always the number of records pass 2 filled, so a file that is
// gone or no longer a member by pass 2 leaves the table shorter, never with an empty record.
#include "members/scan.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "base/interface.h"
#include "base/memory.h"
#include "base/paths.h"
#include "core/routes.h"
#include "core/settings.h"
#include "members/bind.h"
#include "members/bridge.h"
#include "members/member.h"
#include "members/trap.h"

namespace zemu {

namespace {

constexpr int kTypeEntry = 0;            // GetPluginInfo 0: the plug-in type
constexpr int kFirstFilter = 2;          // GetPluginInfo 2, 4, 6, ...: the file filters; the odd
constexpr int kFilterStep = 2;           // entries between them are the format names
constexpr int kListChars = kMaskListSize - 1;
constexpr int kRoomForOneCharacter = 2;  // one character and its NUL
constexpr UINT kNewMember = 0xFFFF;      // Active read back as this: no Active key, a new member

// A member's filters come in the system code page; a byte that is no character there becomes the
// replacement character, which no file name holds.
void widenMasks(const char (&list)[kMaskListSize], wchar_t (&out)[kMaskListSize]) {
  if (!MultiByteToWideChar(CP_ACP, 0, list, -1, out, kMaskListSize)) out[0] = L'\0';
}

// The filters of the member joined into out. Each filter is written straight into the list at the
// write position with the room left, so the list never exceeds 999 characters. An empty filter
// adds nothing. A list of 999 characters holds fewer than 999 non-empty filters, so no member
// needs more entries than that: this also ends a member that answers nonzero with empty texts for
// ever. A fault ends the list where the last complete filter ended.
void referenceMasks(Member &m, wchar_t (&out)[kMaskListSize]) {
  char list[kMaskListSize] = {};
  int used = 0;
  for (int n = kFirstFilter, asked = 0; asked < kListChars; n += kFilterStep, ++asked) {
    int space = kListChars - used;
    if (space < kRoomForOneCharacter) break;
    char *at = list + used;
    int answer = m.ops->pluginInfo(m, n, at, space);
    // Only what fits the room offered counts, whatever the member returned or wrote past it.
    int length = static_cast<int>(strnlen(at, space - 1));
    memset(at + length, 0, space - length);
    if (answer == 0) {
      memset(at, 0, space);
      break;
    }
    if (length == 0) continue;
    used += length;
    if (list[used - 1] != ';') list[used++] = ';';
  }
  widenMasks(list, out);
}

}  // namespace

bool isProxyBuild(const wchar_t *path) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  if (size == 0) return false;
  void *info = lockedAlloc(size);
  if (!info) return false;
  void *value = nullptr;
  UINT length = 0;
  const bool marked =
      GetFileVersionInfoW(path, 0, size, info) &&
      VerQueryValueW(info, L"\\StringFileInfo\\041104b0\\ZemuProxy", &value, &length) && value &&
      length > 0 && wcscmp(static_cast<const wchar_t *>(value), L"00AM") == 0;
  lockedFree(info);
  return marked;
}

namespace {

constexpr DWORD kHelperLookInterval = 1000;  // ms between looks for a missing helper
constexpr DWORD kLargestPlugin = 64u << 20;  // a larger file is read no further for its exports

bool fileThere(const wchar_t *path) {
  DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The bytes of the file at path in a locked block of size bytes, or none.
unsigned char *readWholeFile(const wchar_t *path, DWORD &size) {
  HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return nullptr;
  LARGE_INTEGER length;
  unsigned char *bytes = nullptr;
  if (GetFileSizeEx(f, &length) && length.QuadPart > 0 && length.QuadPart <= kLargestPlugin) {
    size = static_cast<DWORD>(length.QuadPart);
    bytes = static_cast<unsigned char *>(lockedAlloc(size));
    DWORD got = 0;
    if (bytes && (!ReadFile(f, bytes, size, &got, nullptr) || got != size)) {
      lockedFree(bytes);
      bytes = nullptr;
    }
  }
  CloseHandle(f);
  return bytes;
}

// A PE image read from its file: every offset checked against the bytes read.
struct ImageBytes {
  const unsigned char *bytes;
  DWORD size;
  DWORD sections;  // offset of the section table
  WORD sectionCount;

  bool has(DWORD at, DWORD n) const { return at <= size && n <= size - at; }
  DWORD word32(DWORD at) const {
    DWORD v = 0;
    if (has(at, 4)) memcpy(&v, bytes + at, 4);
    return v;
  }
  // The file offset of rva, or 0 when no section holds it.
  DWORD offsetOf(DWORD rva) const {
    for (WORD i = 0; i < sectionCount; ++i) {
      IMAGE_SECTION_HEADER h;
      DWORD at = sections + i * static_cast<DWORD>(sizeof h);
      if (!has(at, sizeof h)) return 0;
      memcpy(&h, bytes + at, sizeof h);
      DWORD span = h.Misc.VirtualSize > h.SizeOfRawData ? h.Misc.VirtualSize : h.SizeOfRawData;
      if (rva >= h.VirtualAddress && rva - h.VirtualAddress < span)
        return h.PointerToRawData + (rva - h.VirtualAddress);
    }
    return 0;
  }
};

// True when the DLL at path exports by name the calls every archive plug-in has (GetPluginInfo,
// IsSupported, GetArchiveInfo), read from its export table without loading it: what can be told
// of a member that can run only in the missing helper. Image plug-ins lack GetArchiveInfo.
bool exportsArchiveCalls(const wchar_t *path) {
  DWORD size = 0;
  unsigned char *bytes = readWholeFile(path, size);
  if (!bytes) return false;
  ImageBytes image = {bytes, size, 0, 0};
  const char *wanted[] = {"GetPluginInfo", "IsSupported", "GetArchiveInfo"};
  bool found[3] = {};
  DWORD pe = image.word32(0x3C);
  IMAGE_FILE_HEADER file;
  WORD magic = 0;
  if (size >= 0x40 && bytes[0] == 'M' && bytes[1] == 'Z' && image.has(pe, 4 + sizeof file + 2) &&
      memcmp(bytes + pe, "PE\0\0", 4) == 0) {
    memcpy(&file, bytes + pe + 4, sizeof file);
    const DWORD optional = pe + 4 + static_cast<DWORD>(sizeof file);
    memcpy(&magic, bytes + optional, 2);
    image.sections = optional + file.SizeOfOptionalHeader;
    image.sectionCount = file.NumberOfSections;
    // The export directory is the first entry of the data directories, which follow the fields
    // of the optional header's width.
    DWORD directories = 0, directoryCount = 0;
    if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
      directories = optional + offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory);
      directoryCount = image.word32(optional + offsetof(IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes));
    } else if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
      directories = optional + offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory);
      directoryCount = image.word32(optional + offsetof(IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes));
    }
    DWORD exports = directoryCount ? image.offsetOf(image.word32(directories)) : 0;
    IMAGE_EXPORT_DIRECTORY e;
    if (exports && image.has(exports, sizeof e)) {
      memcpy(&e, bytes + exports, sizeof e);
      DWORD names = image.offsetOf(e.AddressOfNames);
      for (DWORD i = 0; names && i < e.NumberOfNames && image.has(names + 4 * i, 4); ++i) {
        DWORD at = image.offsetOf(image.word32(names + 4 * i));
        for (int k = 0; at && k < 3; ++k) {
          DWORD n = static_cast<DWORD>(strlen(wanted[k])) + 1;
          if (image.has(at, n) && memcmp(bytes + at, wanted[k], n) == 0) found[k] = true;
        }
      }
    }
  }
  lockedFree(bytes);
  return found[0] && found[1] && found[2];
}

}  // namespace

bool helperMissingFor(const wchar_t *fileName, wchar_t (&helper)[kPathSize]) {
  if (!memberInHelper(fileName)) return false;
  return !bridgeHelperPath(helper) || !fileThere(helper);
}

namespace {

// Opens the member file name for a look when it is a member: it loads (here or in the helper),
// has GetPluginInfo and reports exactly the type "00AM". False otherwise, with nothing left open.
bool openIfMember(Member &m, const wchar_t *name) {
  if (!memberOpen(m, name, kLookAt)) return false;
  char type[kPathSize + 1] = {};  // one byte more than offered: an unterminated answer still ends
  m.ops->pluginInfo(m, kTypeEntry, type, kPathSize);
  if (strcmp(type, kSection) == 0) return true;
  memberClose(m);
  return false;
}

// A member found by pass 2: its settings from its own section, or for a member without an Active
// key, active and its reference mask list.
void fillRecord(PluginRecord &r, Member &m) {
  const wchar_t *ini = g_state.iniPath;
  copyText(r.fileName, sizeof r.fileName, m.name);
  r.hasDialog = m.ops->has(m, kFnConfigurationDlg) ? 1 : 0;
  UINT active = GetPrivateProfileIntW(r.fileName, L"Active", kNewMember, ini);
  if (active == kNewMember) {
    r.active = 1;
    referenceMasks(m, r.maskList);
  } else {
    r.active = static_cast<int32_t>(active);
    GetPrivateProfileStringW(r.fileName, L"MaskName", L"", r.maskList, kMaskListSize, ini);
  }
}

// A file that looks like an archive plug-in but runs in the helper, which is missing: listed
// with its settings, or, new, active and with its type and filters unread until the helper is
// there.
bool awaitsHelper(const wchar_t *name, const wchar_t *path) {
  wchar_t helper[kPathSize];
  return helperMissingFor(name, helper) && exportsArchiveCalls(path);
}

void fillAwaitingRecord(PluginRecord &r, const wchar_t *name) {
  const wchar_t *ini = g_state.iniPath;
  copyText(r.fileName, sizeof r.fileName, name);
  r.hasDialog = -1;
  UINT active = GetPrivateProfileIntW(r.fileName, L"Active", kNewMember, ini);
  if (active == kNewMember) {
    r.active = 1;
    r.unread = kAwaitsHelper;
    g_state.awaitingHelper = true;
  } else {
    r.active = static_cast<int32_t>(active);
    GetPrivateProfileStringW(r.fileName, L"MaskName", L"", r.maskList, kMaskListSize, ini);
  }
}

// One pass over the folder's files of one pattern in the order the search returns them, up to
// limit members in all. Without a table it counts the members; with one it fills the records from
// position n. Returns the new n. Members that run in the helper process are asked there, never
// loaded here.
uint32_t walkPattern(const wchar_t *folder, const wchar_t *suffixPattern, PluginRecord *table,
                     uint32_t limit, uint32_t n) {
  wchar_t pattern[kPathSize];
  if (!copyText(pattern, sizeof pattern, folder) ||
      !appendText(pattern, sizeof pattern, suffixPattern))
    return n;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return n;
  do {
    if (n >= limit) break;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    wchar_t path[kPathSize];
    if (!memberPath(path, found.cFileName) || isProxyBuild(path)) continue;
    Member m;
    if (!openIfMember(m, found.cFileName)) {
      if (awaitsHelper(found.cFileName, path)) {
        if (table) fillAwaitingRecord(table[n], found.cFileName);
        ++n;
      }
      continue;
    }
    if (table) fillRecord(table[n], m);
    ++n;
    memberClose(m);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return n;
}

// Both passes walk the members of the module's own width ("*.SPI", "*.SPH" on 64-bit) and, on
// 64-bit, then the 32-bit ones, which run in the helper process.
uint32_t walkFolder(const wchar_t *folder, PluginRecord *table, uint32_t limit) {
  uint32_t n = walkPattern(folder, kMemberPatternW, table, limit, 0);
  if (sizeof(void *) == 8) n = walkPattern(folder, kMemberPattern32W, table, limit, n);
  return n;
}

}  // namespace

void readReferenceMasks(wchar_t (&out)[kMaskListSize], const wchar_t *fileName) {
  Member m;
  out[0] = L'\0';
  if (!memberOpen(m, fileName, kLookAt)) return;
  referenceMasks(m, out);
  memberClose(m);
}

void scanPluginFolder() {
  ProxyState &s = g_state;
  ensureTrailingBackslash(s.pluginPath, sizeof s.pluginPath);
  // Members kept loaded for selection, and the files routed to members, belong to the table
  // being replaced: a routed name may be gone, or now name a member of another folder.
  releaseKeptMembers();
  routesClear();
  bridgeForgetImages();
  HCURSOR previous = SetCursor(LoadCursorA(nullptr, IDC_WAIT));
  s.memberCount = 0;

  // The folder the members load from: an empty pluginPath is the proxy's own folder.
  wchar_t folder[kPathSize];
  bool haveFolder = memberFolder(folder);
  disabledForFolder(haveFolder ? folder : L"");
  uint32_t counted = haveFolder ? walkFolder(folder, nullptr, kMaxMembers) : 0;
  PluginRecord *table = allocMemberTable(counted);
  freeMemberTable();
  s.awaitingHelper = false;
  s.helperLookedAt = 0;
  if (table) {
    s.memberTable = table;
    s.memberCount = haveFolder ? walkFolder(folder, table, counted) : 0;
  }

  noteMemberListScanned();
  SetCursor(previous);
}

namespace {

// The records that await the helper, once it is there: a look at its file at most once every
// kHelperLookInterval, and only while some record awaits it. Each is read there as the scan reads
// a member: an archive plug-in gets its filters (unless masks were set for it meanwhile), one that
// reports another type is no member and is passed over until the next scan.
void readAwaitingMembers() {
  ProxyState &s = g_state;
  const DWORD now = GetTickCount();
  if (s.helperLookedAt && now - s.helperLookedAt < kHelperLookInterval) return;
  s.helperLookedAt = now ? now : 1;
  bool still = false;
  for (uint32_t i = 0; s.memberTable && i < s.memberCount; ++i) {
    PluginRecord &r = s.memberTable[i];
    if (r.unread != kAwaitsHelper) continue;
    wchar_t helper[kPathSize];
    if (helperMissingFor(r.fileName, helper)) {
      still = true;
      continue;
    }
    Member m;
    if (!memberOpen(m, r.fileName, kLookAt)) {
      still = true;  // its file is gone, or does not load now: asked again at a later look
      continue;
    }
    char type[kPathSize + 1] = {};
    // No answer at all is a helper that could not be started or lost the call, not a type: the
    // member is asked again at a later look.
    if (m.ops->pluginInfo(m, kTypeEntry, type, kPathSize) == 0 && !type[0]) {
      memberClose(m);
      still = true;
      continue;
    }
    if (strcmp(type, kSection) == 0) {
      r.unread = kRead;
      r.hasDialog = -1;
      if (!r.maskList[0]) referenceMasks(m, r.maskList);
    } else {
      r.unread = kNoArchiveMember;
    }
    memberClose(m);
  }
  s.awaitingHelper = still;
}

}  // namespace

void scanOnFirstRun() {
  readMemberTable();
  if (g_state.awaitingHelper && !insideMember()) readAwaitingMembers();
  // A member calling back into the proxy scans nothing: the members would be called from inside
  // one of them. The scan is claimed before it begins, so that nothing it calls can begin it again
  // and free the table it is filling.
  if (!memberListPending() || insideMember()) return;
  noteMemberListScanned();
  scanPluginFolder();
  // An empty folder saves nothing, so that members copied there later are found by the next run.
  if (g_state.memberCount) saveChangedSettings();
}

bool memberFolderMissing(wchar_t (&folder)[kPathSize]) {
  if (!memberFolder(folder)) return false;
  DWORD attributes = GetFileAttributesW(folder);
  return attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// What a member that runs in the missing helper needs: "needs " and this.
void helperNeedText(wchar_t (&out)[kMemberNoteSize], const wchar_t *helper) {
  if (sizeof(void *) == 8)
    swprintf(out, kMemberNoteSize,
             L"zemuhelper32.exe (32-bit members run in it), which is missing: put it at %ls",
             helper);
  else
    swprintf(out, kMemberNoteSize,
             L"zemuhelper32.exe (Isolate=%d runs the members in it), which is missing: put it at "
             L"%ls",
             static_cast<int>(g_state.isolate), helper);
}

bool memberNote(const PluginRecord &r, wchar_t (&out)[kMemberNoteSize]) {
  out[0] = L'\0';
  wchar_t path[kPathSize], helper[kPathSize];
  if (r.unread == kNoArchiveMember)
    swprintf(out, kMemberNoteSize,
             L"not an archive plug-in: read in the helper, it reports another type than 00AM; "
             L"RELOAD drops it");
  else if (memberPath(path, r.fileName) && !fileThere(path))
    swprintf(out, kMemberNoteSize, L"not found: %ls is not there", path);
  else if (helperMissingFor(r.fileName, helper)) {
    wchar_t need[kMemberNoteSize];
    helperNeedText(need, helper);
    swprintf(out, kMemberNoteSize, L"needs %ls", need);
  }
  else if (r.unread == kAwaitsHelper)
    swprintf(out, kMemberNoteSize, L"its type and filters are read in the helper at the next call");
  return out[0] != L'\0';
}

bool memberListNotice(wchar_t (&out)[kNoticeSize]) {
  const ProxyState &s = g_state;
  int used = 0;
  out[0] = L'\0';
  auto line = [&](int written) {
    if (written > 0 && used + written < kNoticeSize) used += written;
    out[used] = L'\0';
  };
  const uint32_t listed = s.memberTable ? s.memberCount : 0;
  if (uint32_t count = damagedMemberCount())
    line(swprintf(out + used, kNoticeSize - used,
                  L"The member list of the settings was damaged (0000=%u, more than the %u members "
                  L"a list holds): the %u members it names are listed; closing saves them.",
                  count, kMaxMembers, listed));
  wchar_t folder[kPathSize], own[kPathSize] = {};
  if (memberFolderMissing(folder)) {
    line(swprintf(out + used, kNoticeSize - used,
                  L"%lsThe member folder %ls is not there (renamed, moved or deleted): the %u "
                  L"member(s) listed cannot run. Put the folder back (they run again at once), or "
                  L"choose the folder they are in now.",
                  used ? L"\r\n" : L"", folder, listed));
    return true;
  }
  // The members that run in a helper that is missing, counted once with the helper's path.
  uint32_t needHelper = 0;
  wchar_t helper[kPathSize] = {};
  for (uint32_t i = 0; i < listed; ++i)
    if (s.memberTable[i].unread != kNoArchiveMember &&
        helperMissingFor(s.memberTable[i].fileName, helper))
      ++needHelper;
  if (needHelper) {
    wchar_t need[kMemberNoteSize];
    helperNeedText(need, helper);
    line(swprintf(out + used, kNoticeSize - used, L"%ls%u listed member(s) cannot run: each needs %ls.",
                  used ? L"\r\n" : L"", needHelper, need));
  }
  if (!memberFolder(folder)) return used > 0;
  GetModuleFileNameW(s.moduleHandle, own, kPathSize);
  const wchar_t *patterns[] = {kMemberPatternW, sizeof(void *) == 8 ? kMemberPattern32W : nullptr};
  for (const wchar_t *suffixPattern : patterns) {
    wchar_t pattern[kPathSize];
    if (!suffixPattern || !copyText(pattern, sizeof pattern, folder) ||
        !appendText(pattern, sizeof pattern, suffixPattern))
      continue;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) continue;
    do {
      wchar_t path[kPathSize];
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
          !memberPath(path, found.cFileName) || lstrcmpiW(path, own) == 0 || !isProxyBuild(path))
        continue;
      line(swprintf(out + used, kNoticeSize - used, L"%ls%ls: not a member, %hs",
                    used ? L"\r\n" : L"", found.cFileName, kProxyBuildReason));
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  return used > 0;
}

}  // namespace zemu
