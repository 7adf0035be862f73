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

// Reads the settings file into g_state, all but the member list, and remembers what it read.
// Runs at attach: the member table stays empty until readMemberTable.
void loadSettings();

// Reads the member list of the settings file into the member table, once after loadSettings: the
// first call that needs members does (scanOnFirstRun), under the module lock, so that loading the
// module reads no more than the "00AM" keys under the loader lock. A count over kMaxMembers is a
// damaged list: the table then holds the names listed, "0001" onwards up to the first key the
// file lacks, at most kMaxMembers, and the count stays in the file until the list is saved.
void readMemberTable();

// The count "0000" of a damaged list that readMemberTable read, or 0 for none; until a folder
// scan replaces the table or saveSettings writes it whole.
uint32_t damagedMemberCount();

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

// The most members a table may hold. No folder holds that many plug-ins; a larger count is a
// damaged file, which would have a host's load allocate gigabytes and read a key per member.
constexpr uint32_t kMaxMembers = 4096;

// A zeroed member table of count + 1 records, or none when it cannot be had, including a count
// over kMaxMembers and one whose table size does not fit the address space.
PluginRecord *allocMemberTable(uint32_t count);

// Frees the member table and sets memberCount to 0.
void freeMemberTable();

}  // namespace zemu
