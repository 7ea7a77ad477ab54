#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/localdns/localdns.h"
#include "tests/support/tempdir.h"

namespace vqx::localdns {
namespace {

TEST(ResolverState, MissingWithoutResolvectlElseWhatSystemdSays) {
  vqx::testing::TempDir dir;
  const std::string absent = dir.sub("resolvectl");
  EXPECT_EQ(resolverState(core::Context::background(), absent), "missing");

  // With the tool present the answer is systemd's own about the unit.
  const std::string present = dir.sub("present");
  vqx::testing::writeFile(present, "");
  const bool active = std::system("systemctl is-active --quiet systemd-resolved.service >/dev/null 2>&1") == 0;
  EXPECT_EQ(resolverState(core::Context::background(), present), active ? "active" : "inactive");
}

}  // namespace
}  // namespace vqx::localdns
