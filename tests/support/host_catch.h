// The host's own exception frame, as a host built with another compiler has it (__try/__except
// around its plug-in call): a handler of the test's own, outside the proxy, that catches every
// exception raised below it and unwinds the frames in between, the proxy's included.
#pragma once

#include <windows.h>

namespace test {

// Runs body(arg) inside the host's frame; the code of the exception it caught, or 0 when body
// returned.
DWORD hostCatch(void (*body)(void *), void *arg);

// The same for any callable.
template <typename F>
DWORD hostCatch(F &&f) {
  return hostCatch([](void *p) { (*static_cast<F *>(p))(); }, &f);
}

}  // namespace test
