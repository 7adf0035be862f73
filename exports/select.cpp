// Member selection: IsSupported offers the host's file to the members and remembers the first
// that accepts it as the current member (lastModule), holding it loaded when holdEnable is set.
#include <windows.h>

#include <string.h>

#include "base/masks.h"
#include "base/paths.h"
#include "core/state.h"
#include "exports/exports.h"
#include "members/bind.h"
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

bool masksMatch(const PluginRecord &r, const char *namePart) {
  const char *list = r.maskList;
  if (!list[0] && g_state.maskEmpty) list = "*";
  return matchMaskList(namePart, list);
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

// Offers the file to the member of record index. The accepting member's module is left in slot:
// loaded for this call alone (owned), or, while members are kept loaded, the kept module itself.
bool offer(uint32_t index, const PluginRecord &r, const char *filename, SpiArg dw, bool keep,
           HMODULE &slot, bool &owned) {
  IsSupportedFn fn = nullptr;
  owned = !keep;
  if (keep) {
    FARPROC kept = nullptr;
    if (!keptIsSupported(index, r.fileName, kept, slot)) return false;
    fn = procAs<IsSupportedFn>(kept);
  } else {
    fn = procAs<IsSupportedFn>(bindMember(slot, r.fileName, "IsSupported"));
  }
  if (!fn) return false;
  int answer = 0;
  uint32_t refused = g_state.refusedCalls;
  bool faulted = !callTrapped(answer, fn, filename, dw);
  if (faulted) answer = 0;  // a caught fault counts as "no"
  if (!owned && (faulted || g_state.refusedCalls != refused)) {
    // A member that faulted may have left its own state broken: it is released and loaded afresh
    // next time. One that called back into the proxy (a copy of it, say) would, kept, hold the
    // proxy loaded for ever through its own reference: it is loaded for each call instead.
    slot = takeKeptMember(index);
    owned = true;
  }
  if (answer) return true;
  if (owned) releaseMember(slot);
  slot = nullptr;
  return false;
}

}  // namespace

}  // namespace zemu

using namespace zemu;

// The file goes to the members in table order under the selection policy; the first member that
// answers nonzero wins; a member that cannot be loaded, lacks IsSupported or faults is passed over.
extern "C" int WINAPI IsSupported(const char *filename, SpiArg dw) {
  if (refuseReentry()) return 0;
  ProxyState &s = g_state;
  const char *namePart = fileNamePart(filename);
  if (!namePart) namePart = "";

  HostFile file = {};
  if (isFileHandleArg(dw)) {
    file.handle = reinterpret_cast<HANDLE>(dw);
    SetLastError(NO_ERROR);
    file.low = static_cast<LONG>(SetFilePointer(file.handle, 0, &file.high, FILE_CURRENT));
    file.known = !(static_cast<DWORD>(file.low) == INVALID_SET_FILE_POINTER &&
                   GetLastError() != NO_ERROR);
  }

  const PluginRecord *winner = nullptr;
  HMODULE slot = nullptr;
  bool owned = false;
  int passes[2];
  int passCount = s.memberTable ? policyPasses(s.maskEnable, passes) : 0;
  // Without room to keep them, members are loaded for this call alone, as without KeepLoaded.
  const bool keep = s.keepLoaded && passCount && prepareKeptMembers();

  // Every call drops the held member. While members are kept loaded its module stays loaded
  // anyway, so its reference is set aside rather than given back, and taken up again if the same
  // member wins: a host that opens file after file of one kind pays no loader call for the hold.
  HeldMember previous = keep ? setHeldAside() : HeldMember{};
  if (!keep) releaseMember(s.heldMember);
  for (int pass = 0; pass < passCount && !winner; ++pass) {
    for (uint32_t i = 0; i < s.memberCount && !winner; ++i) {
      const PluginRecord &r = s.memberTable[i];
      if (!r.active) continue;
      rewind(file);
      if (passes[pass] == kPassMasked && !masksMatch(r, namePart)) continue;
      if (offer(i, r, filename, dw, keep, slot, owned)) winner = &r;
    }
  }
  // The host finds its file where it left it, whatever the members read.
  rewind(file);

  if (winner && !owned && s.holdEnable && previous.module == slot) {
    takeUpHeld(previous);
    previous.module = nullptr;
  }
  releaseMember(previous.module);
  if (!winner) return 0;
  if (!owned) {
    // The kept module stays kept; a new hold is one reference more.
    if (s.holdEnable && !s.heldMember) holdMember(slot);
  } else if (s.holdEnable) {
    s.heldMember = slot;
  } else {
    releaseMember(slot);
  }
  copyText(s.lastModule, sizeof s.lastModule, winner->fileName);
  // A host name too long for lastTarget is recorded as empty rather than cut.
  if (!filename || !copyText(s.lastTarget, sizeof s.lastTarget, filename)) s.lastTarget[0] = '\0';
  return 1;
}
