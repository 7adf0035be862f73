// A viewer's folder with the proxy and the console host, and a member folder with the companion
// members, set up with the host's own setup command.
#pragma once

#include <string>

#include "support/host.h"

namespace e2e {

class Routed : public test::HostTest {
 protected:
  void SetUp() override;
  // zemuhost with arguments, run from the viewer's folder.
  test::ChildResult host(const std::string &arguments);
  std::string viewer, members;
};

}  // namespace e2e
