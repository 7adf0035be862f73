// The member seam: every call into a member goes through one table of operations, with one
// implementation that calls the member in this process (members/member_local.cpp) and one that
// calls it in the helper process through the bridge (members/member_bridged.cpp). Where a member
// runs is decided once per call, in memberOpen, and nowhere else.
//
// A member is opened for one of three uses. Opened to serve a host's call (kServeCall) it is the
// held member: loaded and kept here as heldMember, or held by the helper as heldInHelper, whichever
// side it runs on, and memberDone after the call releases it unless holdEnable is set. Opened to be
// offered a file (kOffer) it is loaded by its offer as the selection decides. Opened to be looked
// at (kLookAt: the scan, the dialog) it is loaded for the look alone, here or in the helper, and
// memberClose releases it.
#pragma once

#include <windows.h>

#include "base/interface.h"
#include "core/state.h"

namespace zemu {

// The member functions the seam can tell a member has.
enum MemberFunction {
  kFnIsSupportedW,
  kFnGetArchiveInfoW,
  kFnGetFileInfoW,
  kFnGetFileW,
  kFnConfigurationDlg,
};

enum MemberUse {
  kServeCall,  // the held member, for a host's archive call
  kOffer,      // offered a host's file in a selection, loaded as the selection decides
  kLookAt,     // loaded for a look by the scan or the dialog
};

struct MemberOps;

struct Member {
  const MemberOps *ops;         // where it runs
  MemberUse use;
  const wchar_t *name;          // file name in the member folder, the opener's text
  wchar_t path[kPathSize];      // its full path, for a member in the helper
  HMODULE module;               // kLookAt here: the module loaded for the look, or none
};

// A host's file as the members are offered it in a selection: an 8-bit call has only ansi; a
// wide call has wide, and ansi when the name (or the file's short name) converts exactly.
struct MemberOffer {
  const char *ansi;
  const wchar_t *wide;
  SpiArg dw;
};

// The module a selection left for the member that accepted: loaded for this call alone (owned),
// the kept module itself, or none (a member in the helper, where it is held instead).
struct OfferSlot {
  HMODULE module;
  bool owned;
};

// Each operation has the shape of the member call it stands for and returns what the host is to
// get: after a caught fault, a lost helper or a missing function, 0 for IsSupported and
// kResultInternalError for the others, with an output handle of the host's set to none.
struct MemberOps {
  bool (*has)(Member &m, MemberFunction f);
  int (*pluginInfo)(Member &m, int infono, char *buf, int buflen);
  int (*getArchiveInfo)(Member &m, const char *buf, SpiLong len, UINT flag, HLOCAL *lphInf);
  int (*getArchiveInfoW)(Member &m, const wchar_t *buf, SpiLong len, UINT flag, HLOCAL *lphInf);
  int (*getFileInfo)(Member &m, const char *buf, SpiLong len, const char *filename, UINT flag,
                     void *lpInfo);
  int (*getFileInfoW)(Member &m, const wchar_t *buf, SpiLong len, const wchar_t *filename,
                      UINT flag, void *lpInfo);
  int (*getFile)(Member &m, const char *src, SpiLong len, char *dest, UINT flag,
                 ProgressFn progress, SpiLong lData);
  int (*getFileW)(Member &m, const wchar_t *src, SpiLong len, wchar_t *dest, UINT flag,
                  ProgressFn progress, SpiLong lData);
  int (*configurationDlg)(Member &m, HWND parent, int fnc);
  // Offers the host's file to the member of member table record index during a selection (keep:
  // members are kept loaded for it); true when it accepts. The accepting member's module is left
  // in slot; a member that declines or faults leaves none.
  bool (*offer)(Member &m, uint32_t index, const MemberOffer &file, bool keep, OfferSlot &slot);
  // Makes the member that won a selection the held member where holdEnable asks for it, and
  // releases a module loaded for the call alone otherwise.
  void (*holdWinner)(Member &m, OfferSlot &slot);
};

// Opens the member fileName for use: the one place that decides whether it runs here or in the
// helper. fileName must outlive m. Opened to serve a call, it becomes the held member of its side, and the member the other
// side holds makes way. Opened to be looked at here, its module is loaded; false when it cannot be.
bool memberOpen(Member &m, const wchar_t *fileName, MemberUse use);

// Releases the module a look loaded here; the helper releases a member looked at after each call.
void memberClose(Member &m);

// After every call served, whatever its outcome: without holdEnable no member stays loaded.
void memberDone();

}  // namespace zemu
