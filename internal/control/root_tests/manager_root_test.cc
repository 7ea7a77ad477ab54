// The daemon refuses to run as root before it creates or locks anything.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/control/manager.h"

namespace vqx::control {
namespace {

TEST(ManagerAsRoot, RefusedBeforeAnythingIsCreated) {
  ASSERT_EQ(::geteuid(), 0u) << "this program runs as root";
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char tmpl[] = "/root/vqx-root-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // Only the parent exists at this point, so finding this path later would mean that the manager
  // had made it.
  std::string root = std::string(tmpl) + "/data";
  auto m = Manager::create(root);
  bool ready = false;
  // Records whether the run got as far as reporting itself ready.
  m->options().onReady = [&](const core::Context&) { ready = true; };
  auto st = m->run(core::Context::background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "run VQX as an unprivileged service account, not root");
  EXPECT_FALSE(ready);
  struct stat s;
  EXPECT_NE(::lstat(root.c_str(), &s), 0) << "the data root must not be created";
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace vqx::control
