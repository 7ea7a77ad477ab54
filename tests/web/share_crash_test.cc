// A named share's preparation killed with SIGKILL at every point where it
// waits for the API leaves nothing unowned: a removal in a fresh process
// finds and deletes whatever was created, and nothing else.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/core/process.h"
#include "internal/sharing/shares.h"
#include "internal/workspace/workspace.h"
#include "tests/support/cloudflare_standin.h"
#include "tests/support/tempdir.h"

namespace vqx::sharing {
namespace {

using namespace std::chrono_literals;
using testing::CloudflareStandin;
using Kind = CloudflareStandin::Kind;

const std::string kCrashToken = "crash_" + std::string(30, 'C');

std::string stepProgram() { return std::string(std::getenv("VQX_BUILD_DIR")) + "/tests/web/vqx_share_step"; }

TEST(NamedShareCrash, KilledAtAnyCreationStepLeavesNothingUnowned) {
  testing::TempDir dir;
  CloudflareStandin cf;
  std::string account = cf.addAccount();
  std::string zone = cf.addZone(account, "example.com");
  cf.addToken(kCrashToken, account, {zone});
  // This tunnel and the record below belong to no share; they are the controls that every removal
  // must leave alone.
  std::string foreignTunnel = cf.addTunnel(account, "production");
  std::string foreignRecord =
      cf.addRecord({.zoneID = zone, .type = "CNAME", .name = "www.example.com", .content = "origin.example.net",
                    .proxied = true});
  std::string cert = dir.sub("api.pem");
  testing::writeFile(cert, cf.certificatePem());
  std::string root = dir.sub("data");
  ASSERT_TRUE(workspace::ensure(root));
  auto made = web::newAccount(root);
  ASSERT_TRUE(made) << made.error().message;
  const Shares shares{*made};

  struct Point {
    std::string name;
    // The bool picks the side of the operation to hold on: false stops before it takes effect,
    // true after it has, with the answer still unsent.
    std::optional<std::pair<Kind, bool>> hold;  // nullopt: let the operation finish
    // An upper bound only: false demands that no tunnel was made, true accepts either outcome.
    bool tunnelMayExist;
  };
  std::vector<Point> points = {
      {"tunnel look-up", std::pair{Kind::findTunnels, false}, false},
      {"tunnel creation before acting", std::pair{Kind::createTunnel, false}, false},
      {"tunnel creation, answer lost", std::pair{Kind::createTunnel, true}, true},
      {"DNS look-up", std::pair{Kind::findDNS, false}, true},
      {"DNS creation before acting", std::pair{Kind::createDNS, false}, true},
      {"DNS creation, answer lost", std::pair{Kind::createDNS, true}, true},
      {"after resources-ready", std::nullopt, true},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    // Fresh ids each round keep tunnel names distinct, since deleted tunnels from earlier rounds
    // stay listed. The hostname is reused, so a leftover record would show up.
    Share share{.id = workspace::id(), .siteID = workspace::id(), .domain = "app.test",
                .packageID = "cloudflared-2024.1.0-linux-amd64", .mode = "named", .hostname = "demo.example.com",
                .zone = "example.com", .zoneID = zone, .accountID = account, .enabled = true, .phase = "preparing",
                .createdAt = std::chrono::system_clock::now()};
    ASSERT_TRUE(workspace::ensure(shares.shareDirectory(share.id)));
    ASSERT_TRUE(shares.saveShare(share));
    auto args = [&](const std::string& op) {
      return std::vector<std::string>{stepProgram(), op, root, share.id, cf.base(), cert, kCrashToken};
    };

    // Set before the spawn, or the child could get past the request first.
    if (point.hold) cf.hold(point.hold->first, point.hold->second);
    auto child = core::spawn({.argv = args("prepare")});
    ASSERT_TRUE(child) << child.error().message;
    if (point.hold) {
      // Killing only once the request is held pins the crash to the intended point.
      ASSERT_TRUE(cf.waitHeld(30s));
      ::kill(*child, SIGKILL);
    }
    auto ended = core::waitChild(*child);
    ASSERT_TRUE(ended);
    // Compares two bools: death by SIGKILL is expected exactly when a hold was set.
    EXPECT_EQ(ended->signal == SIGKILL, point.hold.has_value());
    cf.release(false);
    Share crashed = *shares.loadShare(share.id);
    if (!point.hold) {
      EXPECT_EQ(crashed.phase, "resources-ready");
    }

    auto remover = core::spawn({.argv = args("remove")});
    ASSERT_TRUE(remover);
    auto removed = core::waitChild(*remover);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->code, 0);

    for (const auto& t : cf.tunnels()) {
      EXPECT_TRUE(t.name != "vqx-" + share.id || !t.deletedAt.empty()) << "a tunnel of the share is left";
    }
    for (const auto& r : cf.records()) EXPECT_NE(r.name, share.hostname) << "a record of the share is left";
    Share after = *shares.loadShare(share.id);
    EXPECT_TRUE(after.tunnelID.empty());
    EXPECT_TRUE(after.dnsID.empty());
    // Counts deleted tunnels too, so it tells whether one ever existed. After a kill at the tunnel
    // look-up it stays false, and the phase must be unchanged from the crash; otherwise it must be
    // "resources-removed".
    bool created = false;
    for (const auto& t : cf.tunnels()) created = created || t.name == "vqx-" + share.id;
    EXPECT_EQ(after.phase, created ? "resources-removed" : crashed.phase);
    EXPECT_TRUE(point.tunnelMayExist || !created);

    ASSERT_EQ(cf.records().size(), 1u);
    EXPECT_EQ(cf.records()[0].id, foreignRecord);
    int foreignLive = 0;
    for (const auto& t : cf.tunnels()) foreignLive += t.id == foreignTunnel && t.deletedAt.empty();
    EXPECT_EQ(foreignLive, 1);
  }
}

}  // namespace
}  // namespace vqx::sharing
