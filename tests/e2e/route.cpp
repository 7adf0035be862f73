// The routed set-up shared by the end-to-end tests.
#include "route.h"

namespace e2e {

void Routed::SetUp() {
  viewer = dir / "viewer\\";
  members = dir / "members\\";
  CreateDirectoryA(viewer.c_str(), nullptr);
  CreateDirectoryA(members.c_str(), nullptr);
  test::copyFileTo(test::buildPath("ZEMU00AM.SPI"), viewer + "ZEMU00AM.SPI");
  test::copyFileTo(test::buildPath("zemuhost.exe"), viewer + "zemuhost.exe");
  test::copyFileTo(test::buildPath("TAR00AM.SPI"), members + "TAR00AM.SPI");
  test::copyFileTo(test::buildPath("ZIP00AM.SPI"), members + "ZIP00AM.SPI");
  auto r = host("setup " + test::quoted(members));
  ASSERT_EQ(r.exitCode, 0u) << r.output;
}

test::ChildResult Routed::host(const std::string &arguments) {
  return test::runProgram(viewer + "zemuhost.exe", arguments);
}

}  // namespace e2e
