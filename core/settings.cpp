// Settings file reading and writing. Keys left over from a longer earlier member list stay in the
// file; "0000" bounds the list, so they are never read back.
#include "core/settings.h"

#include <stdio.h>
#include <string.h>

#include "base/memory.h"
#include "base/paths.h"

namespace zemu {

namespace {

constexpr char kRegistryKey[] = "Software\\Vo.\\ZEMU";
constexpr char kDefaultIniName[] = "ZEMU.INI";

void memberKey(char (&key)[16], uint32_t index) {
  snprintf(key, sizeof key, "%04u", index + 1);
}

void writeNumber(const char *section, const char *key, int32_t value, const char *ini) {
  char text[16];
  snprintf(text, sizeof text, "%u", static_cast<unsigned>(value));
  WritePrivateProfileStringA(section, key, text, ini);
}

// The registry's settings file path, or false when there is none to use.
bool readRegistryPath(char (&out)[kPathSize]) {
  HKEY key;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, kRegistryKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  // The value may be of any type and need not end in a NUL: the zero byte after the 260 that
  // may be read always ends it, and 260 bytes without a NUL are too long for a path.
  char value[kPathSize + 1] = {};
  DWORD size = kPathSize;
  LONG rc = RegQueryValueExA(key, "IniFile", nullptr, nullptr, reinterpret_cast<BYTE *>(value),
                             &size);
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
      !appendText(s.iniPath, sizeof s.iniPath, kDefaultIniName))
    copyText(s.iniPath, sizeof s.iniPath, kDefaultIniName);
}

PluginRecord *allocMemberTable(uint32_t count) {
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

  s.memberCount = GetPrivateProfileIntA(kSection, "0000", 0, ini);
  s.memberTable = allocMemberTable(s.memberCount);
  if (!s.memberTable) s.memberCount = 0;

  char key[16];
  for (uint32_t i = 0; i < s.memberCount; ++i) {
    memberKey(key, i);
    GetPrivateProfileStringA(kSection, key, "", s.memberTable[i].fileName, kPathSize, ini);
  }
  for (uint32_t i = 0; i < s.memberCount; ++i) {
    PluginRecord &r = s.memberTable[i];
    r.hasDialog = -1;
    r.active = GetPrivateProfileIntA(r.fileName, "Active", 1, ini);
    GetPrivateProfileStringA(r.fileName, "MaskName", "", r.maskList, kMaskListSize, ini);
  }
}

void saveSettings() {
  ProxyState &s = g_state;
  const char *ini = s.iniPath;
  WritePrivateProfileStringA(kSection, "PluginPath", s.pluginPath, ini);
  WritePrivateProfileStringA(kSection, "LastModule", s.lastModule, ini);
  WritePrivateProfileStringA(kSection, "LastTarget", s.lastTarget, ini);

  writeNumber(kSection, "MaskEnable", s.maskEnable, ini);
  writeNumber(kSection, "MaskEmpty", s.maskEmpty, ini);
  writeNumber(kSection, "InfoEnable", s.infoEnable, ini);
  writeNumber(kSection, "HoldEnable", s.holdEnable, ini);
  writeNumber(kSection, "CacheEnable", s.cacheEnable, ini);

  uint32_t count = s.memberTable ? s.memberCount : 0;
  writeNumber(kSection, "0000", static_cast<int32_t>(count), ini);
  char key[16];
  for (uint32_t i = 0; i < count; ++i) {
    memberKey(key, i);
    WritePrivateProfileStringA(kSection, key, s.memberTable[i].fileName, ini);
  }
  for (uint32_t i = 0; i < count; ++i) {
    const PluginRecord &r = s.memberTable[i];
    // A record without a name has no section to write to; "[]" would only litter the file.
    if (!r.fileName[0]) continue;
    writeNumber(r.fileName, "Active", r.active, ini);
    WritePrivateProfileStringA(r.fileName, "MaskName", r.maskList, ini);
  }
}

}  // namespace zemu
