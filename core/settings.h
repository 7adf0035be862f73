// The settings file: section "00AM" with the proxy's keys and the member list "0000", "0001", ...,
// and one section per member named by its file name with "Active" and "MaskName".
#pragma once

#include "core/state.h"

namespace zemu {

// Fills iniPath: the registry value IniFile under HKCU "Software\Vo.\ZEMU", else ZEMU.INI beside
// the module.
void locateSettingsFile();

// Reads the settings file into g_state and builds the member table. Runs only at attach.
void loadSettings();

// Writes g_state back to the settings file.
void saveSettings();

// A zeroed member table of count + 1 records, or none when it cannot be had, including a count
// whose table size does not fit the address space.
PluginRecord *allocMemberTable(uint32_t count);

// Frees the member table and sets memberCount to 0.
void freeMemberTable();

}  // namespace zemu
