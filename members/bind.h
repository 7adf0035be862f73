// Loading members and resolving their functions. Every load of a member goes through loadMember:
// the name must be a plain file name inside the member folder, the folder is never looked up
// through the search path or the current directory, and the proxy is never its own member.
#pragma once

#include <windows.h>

#include "core/state.h"

namespace zemu {

// Chooses how members are loaded, from what the system offers; at attach, before any load.
void loaderInit();

// The proxy's own folder, with a trailing backslash; false when it does not fit.
bool moduleFolder(wchar_t (&out)[kPathSize]);

// The member folder with a trailing backslash: pluginPath, or the proxy's own folder when it is
// empty, with a relative pluginPath taken relative to that folder. False when it does not fit.
bool memberFolder(wchar_t (&out)[kPathSize]);

// True for a name that may be loaded from the member folder: not empty, not "." or "..", and
// without "\", "/" or ":".
bool isPlainFileName(const wchar_t *name);

// Full path of the member fileName; false for an unsafe name or a path that does not fit.
bool memberPath(wchar_t (&out)[kPathSize], const wchar_t *fileName);

// Loads a module file with its own folder searched first for its dependencies. None if it fails
// or if the file is the proxy itself. Every load and release of a member runs its entry routine
// with the thread marked as inside the member, so that a call back into the proxy from there is
// refused as a re-entry.
HMODULE loadModuleFile(const wchar_t *path);

// A resolved export as the function type it has.
template <typename F>
F procAs(FARPROC p) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
}

// Loads the member fileName from the member folder, or none.
HMODULE loadMember(const wchar_t *fileName);

// Releases the module in slot, if any, and empties the slot.
void releaseMember(HMODULE &slot);

// The address of exportName in the member in slot, loading fileName into an empty slot first.
// When the member lacks the function it is released and the slot emptied.
FARPROC bindMember(HMODULE &slot, const wchar_t *fileName, const char *exportName);

// The address of exportName in the member memberName, held in heldMember: a held member of
// another name is released first, and the address is resolved once while the module stays held.
// A member that lacks a required function is released; one that lacks an optional function (the
// wide calls) stays held for its 8-bit twin.
FARPROC bindHeld(const wchar_t *memberName, HeldFunction which, const char *exportName,
                 bool required = true);

// Releases the member held here, if any, with its name and resolved exports.
void releaseHeld();

// True while a member is held here.
bool memberHeldHere();

// Makes module, with its reference, the held member named name (releasing the one held before).
void setHeld(HMODULE module, const wchar_t *name);

// Makes module, with a reference of its own, the held member named name.
void holdMember(HMODULE module, const wchar_t *name);

// A member that runs in the helper is held there (heldInHelper): the helper keeps it loaded
// between the calls for it, as heldMember is kept here. holdInHelper makes the member at path the
// held one, releasing the member held before, here or in the helper; releaseHeldInHelper releases
// the one the helper holds. While members are kept loaded the helper keeps every member anyway,
// and only the name is forgotten.
void holdInHelper(const wchar_t *path);
void releaseHeldInHelper();

// The held member's module, name and resolved exports, set aside with its reference.
struct HeldMember {
  HMODULE module;
  FARPROC functions[kHeldFunctionCount];
  wchar_t name[kPathSize];
};
// Takes the held member out of the state, reference and all; the state then holds none.
HeldMember setHeldAside();
// Makes a member set aside the held member again.
void takeUpHeld(const HeldMember &held);

// Makes the kept members those of the current member table and folder, releasing kept members of
// another table or folder; run once per selection, before keptIsSupported. False when there is
// no room to keep them.
bool prepareKeptMembers();

// The kept module of member table record index for fileName, loading it on first use, with its
// IsSupported; false when it cannot be loaded or lacks IsSupported.
// isSupportedW, if given, receives its IsSupportedW, or none.
bool keptIsSupported(uint32_t index, const wchar_t *fileName, FARPROC &isSupported, HMODULE &module,
                     FARPROC *isSupportedW = nullptr);

// Takes the kept module of record index out of the kept members, with its reference.
HMODULE takeKeptMember(uint32_t index);

// Releases every kept member. processEnding: the loader is tearing the process down, so the
// modules are only forgotten.
void releaseKeptMembers(bool processEnding = false);

}  // namespace zemu
