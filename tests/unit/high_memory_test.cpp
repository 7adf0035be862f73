// The 64-bit test programs hand the module memory above 4 GiB, as a 64-bit host on Windows does:
// the test's stack, its strings and vectors, and a fresh thread's stack all lie there, so a
// pointer cut to 32 bits anywhere below fails.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/high_memory.h"

#ifdef _WIN64
namespace {

DWORD WINAPI stackOfThread(void *out) {
  char local[16] = {};
  *static_cast<ULONG_PTR *>(out) = reinterpret_cast<ULONG_PTR>(local);
  return 0;
}

TEST(HighMemory, TheTestsBuffersLieAboveFourGiB) {
  char head[2048] = {};
  std::string text(2048, 'x');
  std::vector<char> bytes(64);
  auto block = std::make_unique<char[]>(16);
  // (what, where)
  const struct {
    const char *what;
    const void *at;
  } cases[] = {{"a stack buffer", head},
               {"a string", text.data()},
               {"a vector", bytes.data()},
               {"a new block", block.get()}};
  for (const auto &c : cases)
    EXPECT_TRUE(test::aboveLowMemory(c.at)) << c.what << " at " << c.at;

  ULONG_PTR threadLocal = 0;
  HANDLE thread = CreateThread(nullptr, 0, stackOfThread, &threadLocal, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  EXPECT_TRUE(test::aboveLowMemory(reinterpret_cast<void *>(threadLocal)))
      << "a new thread's stack at " << reinterpret_cast<void *>(threadLocal);
}

}  // namespace
#endif
