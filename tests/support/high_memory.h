// Memory above 4 GiB for the 64-bit test programs, as a 64-bit host on Windows has it (heaps and
// stacks of a high-entropy process lie above 4 GiB; Wine puts them below). A pointer that the
// module or a member cuts to 32 bits then points nowhere and fails under Wine as on Windows.
#pragma once

#include <windows.h>

namespace test {

// In a 64-bit program: reserves every free range below 4 GiB (once), so that later stacks and
// mappings lie above it, and returns a heap whose blocks lie above it too; operator new takes its
// blocks there. In a 32-bit program: the process heap, and nothing is reserved.
HANDLE highHeap();

// In a 64-bit program: runs body on a thread of its own, whose stack lies above 4 GiB, and returns
// its result while that thread waits to be ended with the process. In a 32-bit one: calls body.
int runAboveLowMemory(int (*body)());

// True when p lies at or above 4 GiB (always true in a 32-bit program).
bool aboveLowMemory(const void *p);

}  // namespace test
