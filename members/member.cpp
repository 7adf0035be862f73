// Opening members: where a member runs is decided here, once per use.
#include "members/member.h"

#include "members/bind.h"
#include "members/bridge.h"
#include "members/member_ops.h"

namespace zemu {

bool memberOpen(Member &m, const wchar_t *fileName, MemberUse use) {
  // No more than the fields are set: selection opens every member it offers a file to.
  m.use = use;
  m.name = fileName ? fileName : L"";
  m.module = nullptr;
  const bool there = fileName && memberInHelper(fileName) && memberPath(m.path, fileName);
  m.ops = there ? &kBridgedOps : &kLocalOps;
  if (!fileName) return false;
  switch (use) {
    case kServeCall:
      // The helper keeps the member called there where the proxy would hold it here; a member
      // called here makes the one the helper holds give way.
      if (!there)
        releaseHeldInHelper();
      else if (g_state.holdEnable || g_state.keepLoaded)
        holdInHelper(m.path);
      return true;
    case kOffer:
      return true;
    case kLookAt:
      if (!there) m.module = loadMember(fileName);
      return there || m.module;
  }
  return false;
}

void memberClose(Member &m) {
  if (m.module) releaseMember(m.module);
}

void memberDone() {
  if (!g_state.holdEnable) releaseHeld();
}

}  // namespace zemu
