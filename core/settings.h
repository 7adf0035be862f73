// The settings file: section "00AM" with the proxy's keys and the member list "0000", "0001", ...,
// and one section per member named by its file name with "Active" and "MaskName".
#pragma once

#include <stddef.h>

#include "core/state.h"

namespace zemu {

// Where a module of one pointer width keeps its settings: the file beside it and the value under
// HKCU "Software\Vo.\ZEMU" that may name another file. The 64-bit module keeps its own, so that
// both modules can share a folder with different member tables.
struct SettingsLocation {
  const char *defaultFile;
  const char *registryValue;
};
constexpr SettingsLocation settingsLocationFor(size_t pointerBytes) {
  return pointerBytes == 8 ? SettingsLocation{"ZEMU64.INI", "IniFile64"}
                           : SettingsLocation{"ZEMU.INI", "IniFile"};
}
constexpr SettingsLocation kSettingsLocation = settingsLocationFor(sizeof(void *));

// Fills iniPath: the file named by the registry value, else the default file beside the module.
// The registry key is only read, never created.
void locateSettingsFile();

// Reads the settings file into g_state and builds the member table, and remembers what it read.
// Runs at attach.
void loadSettings();

// Writes everything g_state holds to the settings file (the dialog's close and RELOAD), and
// remembers it as what the file holds. A member table that could not be allocated writes no
// member list.
void saveSettings();

// Writes only what this process changed since it last read or wrote the settings, and the keys
// the file lacks, in the order saveSettings writes them; what another process or a hand edit put
// there meanwhile stays. While the file holds no member list and the table is empty, no member
// list is written: that is a first run still to be scanned, not a list the user saved.
void saveChangedSettings();

// Frees the member table and what loadSettings remembered (the detach of an unload).
void closeSettings();

// Drops the member table and what was remembered without freeing or writing anything: the
// process is ending and the loader is tearing it down.
void forgetSettings();

// True while the settings held no member list ("0000") when read and no folder scan has filled
// the table since: the first call that needs members scans the folder.
bool memberListPending();
// The folder scan has replaced the member table.
void noteMemberListScanned();

constexpr uint32_t kMaxMembers = 65535;  // the most members a table may hold

// A zeroed member table of count + 1 records, or none when it cannot be had, including a count
// over kMaxMembers and one whose table size does not fit the address space.
PluginRecord *allocMemberTable(uint32_t count);

// Frees the member table and sets memberCount to 0.
void freeMemberTable();

}  // namespace zemu
