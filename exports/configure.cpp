// ConfigurationDlg: the proxy's settings dialog. There is no about box of the proxy's own, and a
// member calling back into the proxy opens nothing.
#include <windows.h>

#include "cache/listing_cache.h"
#include "core/lock.h"
#include "core/routes.h"
#include "core/state.h"
#include "dialog/config_dialog.h"
#include "exports/exports.h"
#include "members/scan.h"
#include "members/trap.h"

using namespace zemu;

// fnc 1 opens the settings dialog, modal on the caller's thread and owned by parent; a second
// call while one is open, in this process or another, raises that one and returns at once.
// Nothing opens while a member is in a call on this thread, for the host's own calls made meanwhile
// too: the dialog may scan the folder anew under the member table that call walks.
extern "C" int WINAPI ConfigurationDlg(HWND parent, int fnc) {
  if (refuseReentry(__builtin_return_address(0)) || insideMember() || fnc != kFncSettings)
    return kResultNotProvided;
  {
    // A user who opens the dialog before any file sees the members of the folder, as the first
    // call that needs members would have found them.
    ProxyLockGuard guard;
    scanOnFirstRun();
  }
  runConfigurationDialog(parent);
  {
    // The user may have switched members off, changed their masks or scanned another folder:
    // files are offered to the members again, and no listing a member of the old table gave is
    // served, since the cache names a member by its file name alone.
    ProxyLockGuard guard;
    routesClear();
    cacheClear(g_state.listingCache);
  }
  return kResultSuccess;
}
