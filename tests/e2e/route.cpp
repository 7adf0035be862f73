// The routed set-up shared by the end-to-end tests.
#include "route.h"

namespace e2e {

// A failed assertion here ends only this function, so a derived SetUp must check HasFatalFailure
// before it builds on the folders.
void Routed::SetUp() {
  viewer = dir / "viewer\\";
  members = dir / "members\\";
  CreateDirectoryA(viewer.c_str(), nullptr);
  CreateDirectoryA(members.c_str(), nullptr);
  test::copyFileTo(test::buildPath(zemu::kModuleFileName), viewer + "ZEMU00AM" ZEMU_PLUGIN_SUFFIX);
  test::copyFileTo(test::buildPath("zemuhost.exe"), viewer + "zemuhost.exe");
  test::copyFileTo(test::buildPath(test::plugin("TAR00AM")),
                   members + "TAR00AM" ZEMU_PLUGIN_SUFFIX);
  test::copyFileTo(test::buildPath(test::plugin("ZIP00AM")),
                   members + "ZIP00AM" ZEMU_PLUGIN_SUFFIX);
  // This comes last because it runs the zemuhost copied above on the folder the two members were
  // just copied into.
  auto r = host("setup " + test::quoted(members));
  ASSERT_EQ(r.exitCode, 0u) << r.output;
}

// Starts the copy in viewer, not the build's own, so SetUp must have copied it first.
test::ChildResult Routed::host(const std::string &arguments) {
  return test::runProgram(viewer + "zemuhost.exe", arguments);
}

}  // namespace e2e
