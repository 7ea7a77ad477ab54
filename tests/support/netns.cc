#include "tests/support/netns.h"
#include "tests/support/wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/core/files.h"
#include "internal/core/process.h"

namespace vqx::testing {

namespace {

core::RunResult ip(const std::vector<std::string>& args) {
  core::SpawnOptions spawn{.argv = {"/usr/sbin/ip"}, .env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  auto r = core::run(spawn, {.timeout = allowFor(std::chrono::seconds(30))});
  if (!r) return core::RunResult{.status = {.code = -1}, .err = r.error().message};
  return *r;
}

}  // namespace

NetworkNamespace::NetworkNamespace(const std::string& tag)
    : name_("vqx-" + tag + "-" + std::to_string(::getpid())) {
  // A namespace left by a run that died under the same pid goes first.
  (void)ip({"netns", "delete", name_});
  // Noted, before it is made, in the file where scripts/test collects the
  // namespaces of its run's programs: any still there after the tests is
  // reported and deleted.
  if (const char* record = std::getenv("VQX_TEST_NETNS_RECORD"); record && *record) {
    auto file = core::openFile(record, O_WRONLY | O_APPEND);
    Status noted = file ? core::writeAll(file->get(), name_ + "\n") : Status(std::unexpected(file.error()));
    EXPECT_TRUE(noted) << "noting " << name_ << " in " << record << ": " << noted.error().message;
  }
  auto added = ip({"netns", "add", name_});
  EXPECT_EQ(added.status.code, 0) << "ip netns add: " << added.err;
  auto up = ip({"-n", name_, "link", "set", "lo", "up"});
  EXPECT_EQ(up.status.code, 0) << "loopback up: " << up.err;
}

NetworkNamespace::~NetworkNamespace() { (void)ip({"netns", "delete", name_}); }

}  // namespace vqx::testing
