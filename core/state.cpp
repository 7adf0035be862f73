// The one proxy state of the module, set up field by field by the entry routine at attach.
#include "core/state.h"

namespace zemu {

ProxyState g_state;

}  // namespace zemu
