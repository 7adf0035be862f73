// The common controls and the shell, loaded when the dialog first needs them: a host that never
// opens the configuration dialog never loads COMCTL32 or SHELL32 (nor what they bring along:
// SHCORE, SHLWAPI, the theme library), which keeps every load of the module light. Both are
// loaded by full path from the system folder and stay loaded until the module is unloaded.
#pragma once

#include <windows.h>
#include <shlobj.h>

namespace zemu {

// Registers the common control classes the dialog's template uses; false when COMCTL32 cannot
// be loaded.
bool initCommonControls();

// The shell's folder browser: the chosen folder's path in folder (MAX_PATH units); false when
// the user cancelled, the folder has no path, or SHELL32 cannot be loaded.
bool browseForFolder(BROWSEINFOW &browse, wchar_t (&folder)[MAX_PATH]);

// Opens the document at path with the program the user chose for its kind, owned by owner; false
// when it cannot be opened.
bool openDocument(HWND owner, const wchar_t *path);

// Releases the libraries; at process detach of an unload.
void shellApiRelease();

}  // namespace zemu
