// Settings file reading and writing. Keys left over from a longer earlier member list stay in the
// file; "0000" bounds the list, so they are never read back.
//
// Several processes may hold the module at once, and a user may edit the file by hand while one
// does. So the values last read or written are remembered, and an unload writes only the keys
// whose values this process changed since, and the keys the file lacks; the dialog writes all.
#include "core/settings.h"

#include <stdio.h>
#include <string.h>

#include "base/memory.h"
#include "base/paths.h"

namespace zemu {

namespace {

constexpr char kRegistryKey[] = "Software\\Vo.\\ZEMU";
constexpr char kAbsent[] = "\x01";  // read back for a key the file lacks; no value is this byte

// What the settings file held when this process last read or wrote it.
struct Remembered {
  char pluginPath[kPathSize];
  char lastModule[kPathSize];
  char lastTarget[kPathSize];
  int32_t maskEnable;
  int32_t maskEmpty;
  int32_t infoEnable;
  int32_t holdEnable;
  int32_t cacheEnable;
  PluginRecord *members;  // copy of the member table; none when there was none or no room
  uint32_t memberCount;
  bool membersKnown;      // members holds the member table as it was
  bool listInFile;        // the file holds a member list: read at load or written since
  bool listPending;       // none was read, and no folder scan has filled the table since
};

Remembered g_remembered;

void memberKey(char (&key)[16], uint32_t index) {
  snprintf(key, sizeof key, "%04u", index + 1);
}

bool fileHas(const char *section, const char *key, const char *ini) {
  char probe[4];
  GetPrivateProfileStringA(section, key, kAbsent, probe, sizeof probe, ini);
  return strcmp(probe, kAbsent) != 0;
}

// One pass of writing: every key, or only those changed since remembered and those missing.
struct Writer {
  const char *ini;
  bool all;

  // before: the remembered value, or none when it is not known.
  bool wanted(const char *section, const char *key, bool same) const {
    return all || !same || !fileHas(section, key, ini);
  }
  void text(const char *section, const char *key, const char *value, const char *before) const {
    if (wanted(section, key, before && strcmp(value, before) == 0))
      WritePrivateProfileStringA(section, key, value, ini);
  }
  void number(const char *section, const char *key, int32_t value, const int32_t *before) const {
    if (!wanted(section, key, before && value == *before)) return;
    char digits[16];
    snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(value));
    WritePrivateProfileStringA(section, key, digits, ini);
  }
};

// The remembered record of the member fileName, or none.
const PluginRecord *rememberedMember(const char *fileName) {
  const Remembered &r = g_remembered;
  if (!r.membersKnown) return nullptr;
  for (uint32_t i = 0; i < r.memberCount; ++i)
    if (strcmp(r.members[i].fileName, fileName) == 0) return &r.members[i];
  return nullptr;
}

void dropRememberedMembers() {
  Remembered &r = g_remembered;
  if (r.members) lockedFree(r.members);
  r.members = nullptr;
  r.memberCount = 0;
  r.membersKnown = false;
}

// The state's values become what the file is known to hold.
void remember() {
  const ProxyState &s = g_state;
  Remembered &r = g_remembered;
  memcpy(r.pluginPath, s.pluginPath, sizeof r.pluginPath);
  memcpy(r.lastModule, s.lastModule, sizeof r.lastModule);
  memcpy(r.lastTarget, s.lastTarget, sizeof r.lastTarget);
  r.maskEnable = s.maskEnable;
  r.maskEmpty = s.maskEmpty;
  r.infoEnable = s.infoEnable;
  r.holdEnable = s.holdEnable;
  r.cacheEnable = s.cacheEnable;
  dropRememberedMembers();
  uint32_t count = s.memberTable ? s.memberCount : 0;
  r.members = allocMemberTable(count);
  if (!r.members) return;  // without a copy every member key counts as changed
  if (count) memcpy(r.members, s.memberTable, count * sizeof(PluginRecord));
  r.memberCount = count;
  r.membersKnown = true;
}

void writeSettings(bool all) {
  const ProxyState &s = g_state;
  Remembered &r = g_remembered;
  const Writer w = {s.iniPath, all};
  w.text(kSection, "PluginPath", s.pluginPath, r.pluginPath);
  w.text(kSection, "LastModule", s.lastModule, r.lastModule);
  w.text(kSection, "LastTarget", s.lastTarget, r.lastTarget);
  w.number(kSection, "MaskEnable", s.maskEnable, &r.maskEnable);
  w.number(kSection, "MaskEmpty", s.maskEmpty, &r.maskEmpty);
  w.number(kSection, "InfoEnable", s.infoEnable, &r.infoEnable);
  w.number(kSection, "HoldEnable", s.holdEnable, &r.holdEnable);
  w.number(kSection, "CacheEnable", s.cacheEnable, &r.cacheEnable);

  // A table that could not be allocated has lost the list it was read from: writing it as empty
  // would lose it in the file too. An empty table where the file has no list is a first run.
  bool writeList = s.memberTable && (all || r.listInFile || s.memberCount > 0);
  if (writeList) {
    const int32_t count = static_cast<int32_t>(s.memberCount);
    const int32_t before = static_cast<int32_t>(r.memberCount);
    w.number(kSection, "0000", count, r.membersKnown ? &before : nullptr);
    char key[16];
    for (uint32_t i = 0; i < s.memberCount; ++i) {
      memberKey(key, i);
      bool known = r.membersKnown && i < r.memberCount;
      w.text(kSection, key, s.memberTable[i].fileName, known ? r.members[i].fileName : nullptr);
    }
    for (uint32_t i = 0; i < s.memberCount; ++i) {
      const PluginRecord &m = s.memberTable[i];
      // A record without a name has no section to write to; "[]" would only litter the file.
      if (!m.fileName[0]) continue;
      const PluginRecord *old = rememberedMember(m.fileName);
      w.number(m.fileName, "Active", m.active, old ? &old->active : nullptr);
      w.text(m.fileName, "MaskName", m.maskList, old ? old->maskList : nullptr);
    }
    r.listInFile = true;
  }
  remember();
}

// The registry's settings file path, or false when there is none to use.
bool readRegistryPath(char (&out)[kPathSize]) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kRegistryKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return false;
  // The value may be of any type and need not end in a NUL: the zero byte after the 260 that
  // may be read always ends it, and 260 bytes without a NUL are too long for a path.
  char value[kPathSize + 1] = {};
  DWORD size = kPathSize;
  LONG rc = RegQueryValueExA(key, kSettingsLocation.registryValue, nullptr, nullptr,
                             reinterpret_cast<BYTE *>(value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || !value[0]) return false;
  return copyText(out, sizeof out, value);
}

}  // namespace

void locateSettingsFile() {
  ProxyState &s = g_state;
  if (readRegistryPath(s.iniPath)) return;
  char path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(s.moduleHandle, path, sizeof path);
  if (n == 0 || n >= sizeof path) path[0] = '\0';
  cutToDirectory(path);
  if (!copyText(s.iniPath, sizeof s.iniPath, path) ||
      !appendText(s.iniPath, sizeof s.iniPath, kSettingsLocation.defaultFile))
    copyText(s.iniPath, sizeof s.iniPath, kSettingsLocation.defaultFile);
}

PluginRecord *allocMemberTable(uint32_t count) {
  // No folder holds that many plug-ins: a larger count is a damaged file, and on a 64-bit host it
  // would have the proxy allocate gigabytes and read millions of keys at every load.
  if (count > kMaxMembers) return nullptr;
  uint64_t bytes = (static_cast<uint64_t>(count) + 1) * sizeof(PluginRecord);
  if (bytes > static_cast<SIZE_T>(-1)) return nullptr;
  return static_cast<PluginRecord *>(lockedAlloc(static_cast<SIZE_T>(bytes)));
}

void freeMemberTable() {
  ProxyState &s = g_state;
  if (s.memberTable) lockedFree(s.memberTable);
  s.memberTable = nullptr;
  s.memberCount = 0;
}

void loadSettings() {
  ProxyState &s = g_state;
  const char *ini = s.iniPath;
  GetPrivateProfileStringA(kSection, "PluginPath", "", s.pluginPath, kPathSize, ini);
  GetPrivateProfileStringA(kSection, "LastModule", "", s.lastModule, kPathSize, ini);
  GetPrivateProfileStringA(kSection, "LastTarget", "", s.lastTarget, kPathSize, ini);

  s.maskEnable = GetPrivateProfileIntA(kSection, "MaskEnable", 2, ini);
  s.maskEmpty = GetPrivateProfileIntA(kSection, "MaskEmpty", 0, ini);
  s.infoEnable = GetPrivateProfileIntA(kSection, "InfoEnable", 1, ini);
  s.holdEnable = GetPrivateProfileIntA(kSection, "HoldEnable", 1, ini);
  s.trapEnable = GetPrivateProfileIntA(kSection, "TrapEnable", 1, ini);
  s.cacheEnable = GetPrivateProfileIntA(kSection, "CacheEnable", 0, ini);
  s.cacheElement = GetPrivateProfileIntA(kSection, "CacheElement", 5, ini);
  s.keepLoaded = GetPrivateProfileIntA(kSection, "KeepLoaded", 0, ini);
  s.isolate = GetPrivateProfileIntA(kSection, "Isolate", 0, ini);
  s.callTimeout = GetPrivateProfileIntA(kSection, "CallTimeout", kDefaultCallTimeout, ini);

  Remembered &r = g_remembered;
  r.listInFile = fileHas(kSection, "0000", ini);
  r.listPending = !r.listInFile;
  s.memberCount = GetPrivateProfileIntA(kSection, "0000", 0, ini);
  s.memberTable = allocMemberTable(s.memberCount);
  if (!s.memberTable) s.memberCount = 0;

  char key[16];
  for (uint32_t i = 0; i < s.memberCount; ++i) {
    memberKey(key, i);
    GetPrivateProfileStringA(kSection, key, "", s.memberTable[i].fileName, kPathSize, ini);
  }
  for (uint32_t i = 0; i < s.memberCount; ++i) {
    PluginRecord &m = s.memberTable[i];
    m.hasDialog = -1;
    m.active = GetPrivateProfileIntA(m.fileName, "Active", 1, ini);
    GetPrivateProfileStringA(m.fileName, "MaskName", "", m.maskList, kMaskListSize, ini);
  }
  remember();
}

void saveSettings() {
  writeSettings(true);
  g_remembered.listPending = false;
}

void saveChangedSettings() { writeSettings(false); }

void closeSettings() {
  freeMemberTable();
  dropRememberedMembers();
}

void forgetSettings() {
  g_state.memberTable = nullptr;
  g_state.memberCount = 0;
  g_remembered.members = nullptr;
  g_remembered.memberCount = 0;
  g_remembered.membersKnown = false;
}

bool memberListPending() { return g_remembered.listPending; }

void noteMemberListScanned() { g_remembered.listPending = false; }

}  // namespace zemu
