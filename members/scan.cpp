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
    if (memberPath(path, found.cFileName) && isProxyBuild(path)) continue;
    Member m;
    if (!openIfMember(m, found.cFileName)) continue;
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
  if (table) {
    s.memberTable = table;
    s.memberCount = haveFolder ? walkFolder(folder, table, counted) : 0;
  }

  noteMemberListScanned();
  SetCursor(previous);
}

void scanOnFirstRun() {
  readMemberTable();
  // A member calling back into the proxy scans nothing: the members would be called from inside
  // one of them. The scan is claimed before it begins, so that nothing it calls can begin it again
  // and free the table it is filling.
  if (!memberListPending() || insideMember()) return;
  noteMemberListScanned();
  scanPluginFolder();
  // An empty folder saves nothing, so that members copied there later are found by the next run.
  if (g_state.memberCount) saveChangedSettings();
}

bool memberListNotice(wchar_t (&out)[kNoticeSize]) {
  const ProxyState &s = g_state;
  int used = 0;
  out[0] = L'\0';
  auto line = [&](int written) {
    if (written > 0 && used + written < kNoticeSize) used += written;
    out[used] = L'\0';
  };
  if (uint32_t count = damagedMemberCount())
    line(swprintf(out + used, kNoticeSize - used,
                  L"The member list of the settings was damaged (0000=%u, more than the %u members "
                  L"a list holds): the %u members it names are listed; closing saves them.",
                  count, kMaxMembers, s.memberTable ? s.memberCount : 0));
  wchar_t folder[kPathSize], own[kPathSize] = {};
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
