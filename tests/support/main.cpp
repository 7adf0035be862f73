// The test programs' main: runs the tests, then ends the process at once with their result.
// Wine under load sometimes faults while it tears a finished process down (seen with programs that
// load nothing of ours); what the tests found is already decided and printed by then. Every test
// releases what it loaded itself, so nothing of the module's own detach is skipped. The argument
// --bridged makes the run's members the 32-bit tree's (support/host.h). In a 64-bit program the
// tests run on a thread whose stack, like their heap, lies above 4 GiB (support/high_memory.h).
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include "support/high_memory.h"
#include "support/host.h"

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--bridged") == 0 && !test::bridgeMembers()) {
      fprintf(stderr, "--bridged: this build has no 32-bit tree to take members from\n");
      return 2;
    }
  }
  int result = test::runAboveLowMemory([] { return RUN_ALL_TESTS(); });
  fflush(stdout);
  fflush(stderr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
  return result;
}
