// The two implementations of the member seam (members/member.h), for memberOpen to choose from.
#pragma once

#include "members/member.h"

namespace zemu {

extern const MemberOps kLocalOps;    // members/member_local.cpp: in this process
extern const MemberOps kBridgedOps;  // members/member_bridged.cpp: in the helper process

}  // namespace zemu
