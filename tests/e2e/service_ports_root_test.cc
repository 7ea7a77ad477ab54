// A start whose service port another account holds on an address that also
// takes the port's connections, [::] open for IPv6 only: the engine listens
// on 127.0.0.1 beside it, and the start is refused as soon as it does, not
// once the readiness limit has passed. The service manager runs in a child
// of this root test as the account; root is the other account.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/control/listener_audit.h"
#include "internal/control/manager.h"
#include "internal/control/registration.h"
#include "tests/support/account.h"
#include "tests/support/context.h"
#include "tests/support/download_server.h"
#include "tests/support/ports.h"

namespace vqx::testing {
namespace {

using nlohmann::json;

TEST(ForeignListener, AnotherAccountsIPv6OnlyListenerEndsTheStartOnceTheEngineListens) {
  auto account = testAccount();
  ASSERT_TRUE(account) << account.error().message;
  AccountDir dir(*account);
  const std::string root = dir.sub("data");
  makeAccountDir(*account, root);
  const int port = freePort();

  core::UniqueFd v6(listenIPv6Only(port));
  ASSERT_TRUE(v6.valid());

  const auto kit = kitDir();
  auto out = inAccountChild(*account, {}, {}, [&] {
    DownloadServer server(DownloadServer::Options{.root = kit});
    auto manager = control::Manager::create(root);
    manager->options().catalog.baseURL = server.origin();
    // Were the start to wait for the limit, it would outlast the test.
    manager->options().readinessLimit = std::chrono::hours(24);
    auto added = manager->add(background(), {{"kind", "redis"}, {"port", std::to_string(port)}});
    if (!added) return json{{"added", added.error().message}}.dump();
    auto started = manager->start(background(), *added);
    return json{{"ok", started.has_value()},
                {"message", started ? "" : started.error().message},
                {"running", manager->processes().running(added->id)}}
        .dump();
  });
  auto reply = json::parse(out, nullptr, false);
  ASSERT_TRUE(reply.is_object() && reply.contains("ok")) << out;
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["message"], control::foreignListenerMessage(port, "[::]:" + std::to_string(port)));
  EXPECT_EQ(reply["running"], false) << "the engine was stopped";
}

}  // namespace
}  // namespace vqx::testing
