// The proxy state and the plug-in record. There is exactly one ProxyState, g_state, set up by the
// entry routine at process attach; every export reads and writes it while it holds the module lock
// (core/lock.h). The member table always holds memberCount + 1 records, all zero when made; the
// last is spare. Names and paths are UTF-16, so that the member folder, the member files and the
// settings file may hold characters the system code page lacks; the 8-bit calls convert them.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "base/records.h"

namespace zemu {

constexpr const char kSection[] = "00AM";  // settings section and the plug-in type text

// What is known of a record's file beyond its name (PluginRecord::unread, the settings' Unread).
enum UnreadState : int32_t {
  kRead = 0,            // a member: its type was read, its filters taken or its settings kept
  kAwaitsHelper = 1,    // runs in the helper, which was missing when it was found: its type and
                        // filters are read once zemuhelper32.exe is there
  kNoArchiveMember = 2  // found so, then read in the helper: it reports another type than "00AM"
};

struct PluginRecord {
  int32_t active;                   // nonzero: takes part in selection
  int32_t hasDialog;                // -1 not probed, 0 no ConfigurationDlg, 1 has one
  int32_t unread;                   // UnreadState; selection passes over all but kRead
  wchar_t fileName[kPathSize];      // member file inside pluginPath, no directory
  wchar_t maskList[kMaskListSize];  // masks separated by ";"
};

struct ListingCache;

// A member kept loaded for selection while keepLoaded is set, with its IsSupported resolved.
struct KeptMember {
  wchar_t fileName[kPathSize];  // the record it was loaded for
  HMODULE module;            // none: not loaded (yet)
  FARPROC isSupported;
  FARPROC isSupportedW;      // or none: the member has only the 8-bit call
};

// Which member accepted which host file: IsSupported records every file a member takes, so that
// the archive calls on that file go to that member, whatever was asked about since.
constexpr int kRouteCount = 64;

struct FileRoute {
  uint32_t hash;              // of target, to skip most comparisons
  uint32_t used;              // routeClock when last found or recorded; 0: the entry is free
  wchar_t target[kPathSize];  // the host's file name, exactly as passed, in UTF-16
  wchar_t member[kPathSize];  // file name of the member that accepted it
};

// The exports of heldMember resolved once while it stays held.
enum HeldFunction {
  kHeldGetArchiveInfo,
  kHeldGetFileInfo,
  kHeldGetFile,
  kHeldGetArchiveInfoW,
  kHeldGetFileInfoW,
  kHeldGetFileW,
  kHeldGetPluginInfo,
  kHeldConfigurationDlg,
  kHeldFunctionCount
};

// A member disabled for the rest of the process after a fault in system code, which may have left
// a system lock held, with what the dialog shows about it.
constexpr int kFaultNoteSize = 96;
constexpr uint32_t kDisabledFirst = 32;  // room the list is first given; it doubles when full

struct DisabledMember {
  wchar_t fileName[kPathSize];
  char note[kFaultNoteSize];  // "faulted in system code at ntdll.dll+0x1a2b (c0000005)"
};

struct ProxyState {
  HMODULE moduleHandle;             // the proxy's own module
  HMODULE heldMember;               // member kept loaded between calls, or none
  int32_t holdEnable;               // nonzero: the accepting member stays loaded
  int32_t trapEnable;               // nonzero: faults inside members are caught; never written
  PluginRecord *memberTable;        // memberCount + 1 records, or none
  uint32_t memberCount;             // records in use
  wchar_t lastTarget[kPathSize];    // host file name of the last successful IsSupported
  wchar_t lastModule[kPathSize];    // file name of the current member
  wchar_t pluginPath[kPathSize];    // folder of the members
  int32_t maskEnable;               // selection policy: 0 no check, 1 firstly, 2 absolutely
  int32_t maskEmpty;                // nonzero: an empty mask list counts as "*"
  int32_t infoEnable;               // nonzero: GetPluginInfo publishes the members' masks
  int32_t cacheEnable;              // listing cache: 0 off, 1 flexible, 2 fixed
  int32_t cacheElement;             // listing cache capacity; never written
  wchar_t iniPath[kPathSize];       // full path of the settings file
  ListingCache *listingCache;       // exists only if cacheEnable was nonzero at attach
  DWORD insideSlot;                 // TLS slot, nonzero while this thread is inside a member call
  int32_t keepLoaded;               // nonzero: members stay loaded between selections; never written
  int32_t isolate;                  // nonzero: 32-bit members run in the helper; never written
  uint32_t callTimeout;             // ms the helper may take to answer, 0 the default; never written
  KeptMember *keptMembers;          // keptCount entries, parallel to keptTable, or none
  uint32_t keptCount;
  const PluginRecord *keptTable;    // the member table the kept members belong to
  wchar_t keptFolder[kPathSize];    // the member folder they were loaded from
  FARPROC heldFunctions[kHeldFunctionCount];  // resolved exports of heldMember, or none yet
  DWORD refusedSlot;                // TLS slot: this thread's count of calls refused as re-entries
  wchar_t resolvedFrom[kPathSize];    // the pluginPath that memberFolder resolved last
  wchar_t resolvedFolder[kPathSize];  // and the member folder it resolved to, or "" for none
  wchar_t heldName[kPathSize];        // file name of the member heldMember holds
  wchar_t heldInHelper[kPathSize];    // full path of the member the helper holds, or "" for none
  CRITICAL_SECTION lock;            // the module lock, held by every export
  DWORD lockHoldSlot;               // TLS slot: this thread's holds of the lock
  bool lockMade;                    // the lock exists (between attach and detach)
  FileRoute routes[kRouteCount];    // files and the members that accepted them
  uint32_t routeClock;              // counts route uses, for least-recently-used replacement
  uint32_t routeAnsiEntry;          // 1 + the route routeAnsi was found at last, or 0 for none
  char routeAnsi[kPathSize];        // an 8-bit name as a call passed it, found without converting
  DisabledMember *disabled;         // members disabled after faults in system code, or none
  uint32_t disabledCount;
  uint32_t disabledRoom;            // records the disabled block holds
  wchar_t disabledFolder[kPathSize];  // the member folder the disabled members were loaded from
  HMODULE commonControls;           // COMCTL32, loaded when the dialog first opens, or none
  HMODULE shellLibrary;             // SHELL32, loaded when the dialog first needs it, or none
  bool awaitingHelper;              // some record is kAwaitsHelper: calls look for the helper
  DWORD helperLookedAt;             // GetTickCount of the last look for it on their behalf
};

constexpr uint32_t kDefaultCallTimeout = 30000;  // CallTimeout when the settings have none

extern ProxyState g_state;

}  // namespace zemu
