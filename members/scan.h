// The plug-in folder scan: rebuilds the member table from the "*.SPI" files of the member folder
// that report type "00AM", and reads a member's reference mask list from its own file filters.
// The scan reads the settings file but never writes it, and leaves the held and current member be.
#pragma once

#include "core/state.h"

namespace zemu {

// Replaces memberTable and memberCount with the members found in the member folder, in the order
// the file search returns them. Needs no window: shows the wait cursor while it runs.
void scanPluginFolder();

// The member's filters (GetPluginInfo 2, 4, 6, ...) joined by ";" with a trailing ";", at most
// 999 characters; empty when the file cannot be loaded or has no GetPluginInfo.
void readReferenceMasks(char (&out)[kMaskListSize], const char *memberPath);

}  // namespace zemu
