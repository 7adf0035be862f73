// The plug-in folder scan. Pass 1 counts the members of the folder, pass 2 fills a fresh table of
// that many records; memberCount is always the number of records pass 2 filled, so a file that is
// gone or no longer a member by pass 2 leaves the table shorter, never with an empty record.
#include "members/scan.h"

#include <string.h>

#include "base/interface.h"
#include "base/paths.h"
#include "core/settings.h"
#include "members/bind.h"
#include "members/trap.h"

namespace zemu {

namespace {

constexpr int kTypeEntry = 0;            // GetPluginInfo 0: the plug-in type
constexpr int kFirstFilter = 2;          // GetPluginInfo 2, 4, 6, ...: the file filters; the odd
constexpr int kFilterStep = 2;           // entries between them are the format names
constexpr int kListChars = kMaskListSize - 1;
constexpr int kRoomForOneCharacter = 2;  // one character and its NUL
constexpr UINT kNewMember = 0xFFFF;      // Active read back as this: no Active key, a new member

GetPluginInfoFn pluginInfoOf(HMODULE module) {
  return procAs<GetPluginInfoFn>(GetProcAddress(module, "GetPluginInfo"));
}

// The filters of the loaded module joined into out. Each filter is written straight into the
// list at the write position with the room left, so the list never exceeds 999 characters. An
// empty filter adds nothing. A list of 999 characters holds fewer than 999 non-empty filters, so
// no member needs more entries than that: this also ends a member that answers nonzero with empty
// texts for ever. A fault ends the list where the last complete filter ended.
void referenceMasksOf(HMODULE module, char (&out)[kMaskListSize]) {
  char list[kMaskListSize] = {};
  int used = 0;
  GetPluginInfoFn info = module ? pluginInfoOf(module) : nullptr;
  for (int n = kFirstFilter, asked = 0; info && asked < kListChars; n += kFilterStep, ++asked) {
    int space = kListChars - used;
    if (space < kRoomForOneCharacter) break;
    char *at = list + used;
    int answer = 0;
    bool called = callTrapped(answer, info, n, at, space);
    // Only what fits the room offered counts, whatever the member returned or wrote past it.
    int length = static_cast<int>(strnlen(at, space - 1));
    memset(at + length, 0, space - length);
    if (!called || answer == 0) {
      memset(at, 0, space);
      break;
    }
    if (length == 0) continue;
    used += length;
    if (list[used - 1] != ';') list[used++] = ';';
  }
  memcpy(out, list, sizeof out);
}

// The module of the member file name when it is a member: it loads, has GetPluginInfo and reports
// exactly the type "00AM". None otherwise, with the module already released.
HMODULE loadIfMember(const char *name) {
  HMODULE module = loadMember(name);
  if (!module) return nullptr;
  GetPluginInfoFn info = pluginInfoOf(module);
  char type[kPathSize + 1] = {};  // one byte more than offered: an unterminated answer still ends
  int answer = 0;
  if (!info || !callTrapped(answer, info, kTypeEntry, type, kPathSize) ||
      strcmp(type, kSection) != 0)
    releaseMember(module);
  return module;
}

// A member found by pass 2: its settings from its own section, or for a member without an Active
// key, active and its reference mask list.
void fillRecord(PluginRecord &r, const char *name, HMODULE module) {
  const char *ini = g_state.iniPath;
  copyText(r.fileName, sizeof r.fileName, name);
  r.hasDialog = GetProcAddress(module, "ConfigurationDlg") ? 1 : 0;
  UINT active = GetPrivateProfileIntA(r.fileName, "Active", kNewMember, ini);
  if (active == kNewMember) {
    r.active = 1;
    referenceMasksOf(module, r.maskList);
  } else {
    r.active = static_cast<int32_t>(active);
    GetPrivateProfileStringA(r.fileName, "MaskName", "", r.maskList, kMaskListSize, ini);
  }
}

// One pass over the folder's "*.SPI" files ("*.SPH" on 64-bit) in the order the search returns
// them. Without a table it counts the members; with one it fills at most limit records. Returns the
// number counted or filled.
uint32_t walkFolder(const char *folder, PluginRecord *table, uint32_t limit) {
  char pattern[kPathSize];
  if (!copyText(pattern, sizeof pattern, folder) ||
      !appendText(pattern, sizeof pattern, kMemberPattern))
    return 0;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  uint32_t n = 0;
  do {
    if (table && n >= limit) break;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    HMODULE module = loadIfMember(found.cFileName);
    if (!module) continue;
    if (table) fillRecord(table[n], found.cFileName, module);
    ++n;
    releaseMember(module);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return n;
}

}  // namespace

void readReferenceMasks(char (&out)[kMaskListSize], const char *memberPath) {
  HMODULE module = memberPath ? loadModuleFile(memberPath) : nullptr;
  referenceMasksOf(module, out);
  releaseMember(module);
}

void scanPluginFolder() {
  ProxyState &s = g_state;
  ensureTrailingBackslash(s.pluginPath, sizeof s.pluginPath);
  // Members kept loaded for selection belong to the table being replaced.
  releaseKeptMembers();
  HCURSOR previous = SetCursor(LoadCursorA(nullptr, IDC_WAIT));
  s.memberCount = 0;

  // The folder the members load from: an empty pluginPath is the proxy's own folder.
  char folder[kPathSize];
  bool haveFolder = memberFolder(folder);
  uint32_t counted = haveFolder ? walkFolder(folder, nullptr, 0) : 0;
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
  // A member calling back into the proxy scans nothing: the members would be called from inside
  // one of them.
  if (!memberListPending() || insideMember()) return;
  scanPluginFolder();
  // An empty folder saves nothing, so that members copied there later are found by the next run.
  if (g_state.memberCount) saveChangedSettings();
}

}  // namespace zemu
