// The progress callback a member receives: the proxy's own thunk, which relays each call to the
// host's callback of the trapped call the thread is in. While the host's callback runs, the trap
// declines every exception, so that one raised there reaches the host's own handlers.
#include "members/trap.h"

namespace zemu {

namespace {

int WINAPI progressThunk(int nNum, int nDenom, SpiLong) {
  TrapFrame *frame = currentTrapFrame();
  // Called from another thread, or after the call: there is no host callback to relay to.
  if (!frame || !frame->call->relay || !frame->call->relay->host) return 0;
  const ProgressRelay &relay = *frame->call->relay;
  bool wasInHost = frame->inHost;
  frame->inHost = true;
  int answer = relay.host(nNum, nDenom, relay.lData);
  frame->inHost = wasInHost;
  return answer;
}

}  // namespace

ProgressFn progressThunkFor(ProgressRelay &relay, ProgressFn host, SpiLong lData) {
  relay.host = host;
  relay.lData = lData;
  return host ? &progressThunk : nullptr;
}

}  // namespace zemu
