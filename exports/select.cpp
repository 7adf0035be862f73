// Member selection: IsSupported offers the host's file to the members and remembers the first
// that accepts it as the current member (lastModule) and as the member of that file, holding it
// loaded when holdEnable is set. selectForFile does the same for a file the host never asked about.
#include <windows.h>

#include <string.h>

#include "base/masks.h"
#include "base/paths.h"
#include "base/widetext.h"
#include "core/lock.h"
#include "core/routes.h"
#include "core/state.h"
#include "exports/select.h"
#include "exports/exports.h"
#include "members/bind.h"
#include "members/member.h"
#include "members/scan.h"
#include "members/trap.h"

namespace zemu {

namespace {

constexpr int kPassMasked = 0;  // a pass that considers only records whose mask list matches
constexpr int kPassAll = 1;     // a pass that considers every active record

// The passes of a selection policy: 0 "no check" one pass over every active record; 1 "firstly"
// the matching records, then every active record again; 2 "absolutely" only the matching records;
// any other value no pass at all.
int policyPasses(int32_t policy, int (&passes)[2]) {
  switch (policy) {
    case 0: passes[0] = kPassAll; return 1;
    case 1: passes[0] = kPassMasked; passes[1] = kPassAll; return 2;
    case 2: passes[0] = kPassMasked; return 1;
    default: return 0;
  }
}

// The host's file name as the members are offered it. An 8-bit call has only ansi; a wide call
// has wide, and ansi when the name (or the file's short name) converts exactly, so that members
// without the wide call can be asked too.
struct OfferName {
  const char *ansi;
  const wchar_t *wide;
};

// The name part the masks are matched against, found once per selection.
struct MaskName {
  const char *ansi;     // for an 8-bit call
  const wchar_t *wide;  // for a wide call, or none
};

MaskName maskNameOf(const OfferName &name) {
  if (name.wide) return MaskName{nullptr, fileNamePartW(name.wide)};
  const char *part = fileNamePart(name.ansi);
  return MaskName{part ? part : "", nullptr};
}

bool masksMatch(const PluginRecord &r, const MaskName &name) {
  // Masks are compared on UTF-16 for a wide name, and in the system code page for an 8-bit one.
  const wchar_t *list = r.maskList;
  if (!list[0] && g_state.maskEmpty) list = L"*";
  if (name.wide) return matchMaskListW(name.wide, list);
  char ansiList[2 * kMaskListSize];
  return toAnsiMasks(list, ansiList, sizeof ansiList) && matchMaskList(name.ansi, ansiList);
}

struct HostFile {
  HANDLE handle;
  LONG low, high;
  bool known;  // the position could be read
};

void rewind(const HostFile &f) {
  if (!f.known) return;
  LONG high = f.high;
  SetFilePointer(f.handle, f.low, &high, FILE_BEGIN);
}

// The file goes to the members in table order under the selection policy; the first member that
// answers nonzero wins; a member that cannot be loaded, lacks IsSupported or faults is passed over.
// The winner is left open in m, its module in slot as its offer leaves it.
const PluginRecord *offerToMembers(const OfferName &name, SpiArg dw, const HostFile &file,
                                   bool keep, Member &m, OfferSlot &slot) {
  ProxyState &s = g_state;
  const MaskName maskName = maskNameOf(name);
  int passes[2];
  int passCount = s.memberTable ? policyPasses(s.maskEnable, passes) : 0;
  const PluginRecord *winner = nullptr;
  for (int pass = 0; pass < passCount && !winner; ++pass) {
    for (uint32_t i = 0; i < s.memberCount && !winner; ++i) {
      const PluginRecord &r = s.memberTable[i];
      // A record whose type and filters are unread (the helper was missing) is no member yet.
      if (!r.active || r.unread != kRead || memberDisabled(r.fileName)) continue;
      rewind(file);
      if (passes[pass] == kPassMasked && !masksMatch(r, maskName)) continue;
      if (memberOpen(m, r.fileName, kOffer) &&
          m.ops->offer(m, i, MemberOffer{name.ansi, name.wide, dw}, keep, slot))
        winner = &r;
    }
  }
  // The host finds its file where it left it, whatever the members read.
  rewind(file);
  return winner;
}

bool membersToOffer() {
  int passes[2];
  return g_state.memberTable && g_state.memberCount && policyPasses(g_state.maskEnable, passes);
}

}  // namespace

namespace {

// Offers the first 2 KB of the file open in h to the members, as selectForFile does.
bool selectOpenFile(HANDLE h, const OfferName &name) {
  ProxyState &s = g_state;
  // The first 2 KB, padded with zeros, as hosts hand them to IsSupported.
  char head[kHeadSize] = {};
  DWORD got = 0;
  bool read = GetFileType(h) == FILE_TYPE_DISK && ReadFile(h, head, sizeof head, &got, nullptr);
  CloseHandle(h);
  if (!read) return false;

  const bool keep = s.keepLoaded && prepareKeptMembers();
  Member m;
  OfferSlot slot = {};
  HostFile none = {};
  const PluginRecord *winner =
      offerToMembers(name, reinterpret_cast<SpiArg>(head), none, keep, m, slot);
  if (!winner) return false;
  if (name.wide)
    routeRecord(name.wide, winner->fileName);
  else
    routeRecord(name.ansi, winner->fileName);
  // The winner serves the call that asked; held, it need not be loaded again for it. A kept
  // module is held afresh, with a reference of its own.
  if (s.holdEnable && !slot.owned && slot.module) releaseHeld();
  m.ops->holdWinner(m, slot);
  return true;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

bool selectForFile(const char *path) {
  if (!path || !membersToOffer()) return false;
  HANDLE h = CreateFileA(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  return h != INVALID_HANDLE_VALUE && selectOpenFile(h, OfferName{path, nullptr});
}

bool selectForFile(const wchar_t *path) {
  if (!path || !membersToOffer()) return false;
  HANDLE h = CreateFileW(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char ansi[kPathSize];
  bool haveAnsi = ansiPathFor(path, ansi, sizeof ansi);
  return selectOpenFile(h, OfferName{haveAnsi ? ansi : nullptr, path});
}

namespace {

// Every call drops the held member, then offers the file as offerToMembers does. The accepting
// member becomes the current member (lastModule) and is recorded as the member of this file.
int isSupportedFor(const OfferName &name, SpiArg dw) {
  ProxyState &s = g_state;
  HostFile file = {};
  if (isFileHandleArg(dw)) {
    file.handle = reinterpret_cast<HANDLE>(dw);
    // A pipe or a console would block every member that reads it: only disk files are offered.
    if (GetFileType(file.handle) != FILE_TYPE_DISK) return 0;
    SetLastError(NO_ERROR);
    file.low = static_cast<LONG>(SetFilePointer(file.handle, 0, &file.high, FILE_CURRENT));
    file.known = !(static_cast<DWORD>(file.low) == INVALID_SET_FILE_POINTER &&
                   GetLastError() != NO_ERROR);
  }

  Member m;
  OfferSlot slot = {};
  // Without room to keep them, members are loaded for this call alone, as without KeepLoaded.
  const bool keep = s.keepLoaded && membersToOffer() && prepareKeptMembers();

  // While members are kept loaded the held member's module stays loaded anyway, so its reference
  // is set aside rather than given back, and taken up again if the same member wins: a host that
  // opens file after file of one kind pays no loader call for the hold.
  HeldMember previous = keep ? setHeldAside() : HeldMember{};
  if (!keep) {
    releaseHeld();
    releaseHeldInHelper();
  }
  const PluginRecord *winner = offerToMembers(name, dw, file, keep, m, slot);

  if (winner && !slot.owned && s.holdEnable && previous.module == slot.module) {
    takeUpHeld(previous);
    previous.module = nullptr;
  }
  releaseMember(previous.module);
  if (!winner) return 0;
  m.ops->holdWinner(m, slot);
  copyText(s.lastModule, sizeof s.lastModule, winner->fileName);
  // A host name too long for lastTarget is recorded as empty rather than cut.
  if (name.wide) {
    routeRecord(name.wide, winner->fileName);
    if (!copyText(s.lastTarget, sizeof s.lastTarget, name.wide)) s.lastTarget[0] = L'\0';
  } else if (toWide(name.ansi, s.lastTarget, kPathSize)) {
    // The route records the same UTF-16 name: one conversion serves both.
    routeRecord(s.lastTarget, winner->fileName);
  } else {
    s.lastTarget[0] = L'\0';
  }
  return 1;
}

}  // namespace

}  // namespace zemu

using namespace zemu;

extern "C" int WINAPI IsSupported(const char *filename, SpiArg dw) {
  if (refuseReentry(__builtin_return_address(0))) return 0;
  ProxyLockGuard guard;
  scanOnFirstRun();
  return isSupportedFor(OfferName{filename, nullptr}, dw);
}

// The wide name goes to members with IsSupportedW as it is, and to the others by its exact 8-bit
// form or the file's short name; a member that can be given neither declines.
extern "C" int WINAPI IsSupportedW(const wchar_t *filename, SpiArg dw) {
  if (refuseReentry(__builtin_return_address(0))) return 0;
  ProxyLockGuard guard;
  scanOnFirstRun();
  char ansi[kPathSize];
  bool haveAnsi = filename && ansiPathFor(filename, ansi, sizeof ansi);
  return isSupportedFor(OfferName{haveAnsi ? ansi : nullptr, filename}, dw);
}
