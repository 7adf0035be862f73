// The plug-in folder scan: rebuilds the member table from the "*.SPI" files of the member folder
// that report type "00AM", and reads a member's reference mask list from its own file filters.
// The scan reads the settings file and leaves the held and current member be; only the scan of a
// first run writes the settings file.
#pragma once

#include "core/state.h"

namespace zemu {

// Replaces memberTable and memberCount with the members found in the member folder, in the order
// the file search returns them, at most kMaxMembers. Needs no window: shows the wait cursor while
// it runs.
void scanPluginFolder();

// Readies the member table for a call that needs members. The first such call reads the member
// list of the settings (readMemberTable); on a first run (the settings held no member list) it
// then scans the member folder as RELOAD does and saves the list it found. Afterwards, and for a
// list the user saved, even an empty one, it only tests flags. A first-run scan is begun once:
// a call back into the proxy while it runs, from a member loaded or called by it, scans nothing.
// Members are loaded, so never call it from the entry routine.
void scanOnFirstRun();

// True when the file at path is a build of this module, of either width and under any name: its
// version resource carries the marker every build has. Such a file reports the type "00AM" too,
// but as a member it would load a proxy behind the proxy: the scan passes over it.
bool isProxyBuild(const wchar_t *path);

// Why the scan passes over a build of the proxy, in the words zemuhost and the dialog show.
constexpr char kProxyBuildReason[] = "a build of the proxy itself, never taken as a member";

constexpr int kNoticeSize = 1536;  // a damaged list, the folder or the helper, a few builds of
                                   // the proxy: a line each

// What the dialog tells of the member list beyond the members it lists, one line each: a list the
// settings held damaged (damagedMemberCount), a member folder that is not there, the members that
// need the missing helper (with the path it must have), and every build of the proxy in the member
// folder but the running module itself, with kProxyBuildReason. False when there is nothing to
// tell.
bool memberListNotice(wchar_t (&out)[kNoticeSize]);

// True when the member fileName runs in the helper (members/bridge.h) and zemuhelper32.exe is not
// at helper, the full path it must have.
bool helperMissingFor(const wchar_t *fileName, wchar_t (&helper)[kPathSize]);

// True when the member folder, resolved into folder, is not there (renamed or deleted).
bool memberFolderMissing(wchar_t (&folder)[kPathSize]);

constexpr int kMemberNoteSize = 2 * kPathSize + 128;  // a path and the words around it

// Why the member of record r cannot run now, in the words the dialog and zemuhost show: its file
// is not there, it needs the missing helper (with the path the helper must have), or it turned out
// no archive plug-in. False when nothing keeps it from running.
bool memberNote(const PluginRecord &r, wchar_t (&out)[kMemberNoteSize]);

// The member's filters (GetPluginInfo 2, 4, 6, ...) joined by ";" with a trailing ";", at most
// 999 characters; empty when the member fileName cannot be loaded or has no GetPluginInfo.
void readReferenceMasks(wchar_t (&out)[kMaskListSize], const wchar_t *fileName);

}  // namespace zemu
