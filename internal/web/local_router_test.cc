// The authority files the verified local-router transport accepts, and the
// spawner's children: they outlive the thread that asked and die with the
// process. Connections through the transport to a real router are
// exercised by tests/web.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/web/local_router.h"
#include "internal/workspace/workspace.h"
#include "tests/support/tempdir.h"
#include "tests/support/result_text.h"
#include "tests/support/wait.h"

namespace vqx::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using testing::writeFile;


TEST(ShareOriginTransport, TheSitesAuthorityMustBeAnOwnedFileHoldingACertificate) {
  testing::TempDir dir;
  std::string root = dir.sub("data");
  std::string local = root + "/web/storage/pki/authorities/local";
  ASSERT_TRUE(workspace::ensure(local));
  Site localSite{.domain = "app.test", .tls = "local"};
  Site offSite{.domain = "plain.test", .tls = "off"};
  Site autoSite{.domain = "example.com", .tls = "auto"};
  State state;
  const std::string unavailable = "the site's trusted certificate authority is unavailable";
  const std::string unverified = "the site's certificate authority could not be verified";

  // Nothing served locally yet; no ACME root means the system's alone.
  EXPECT_EQ(testing::outcome(shareOriginTransport(root, state, localSite)), unavailable);
  EXPECT_EQ(testing::outcome(shareOriginTransport(root, state, autoSite)), "ok");
  state.acmeRoot = dir.sub("acme-root.pem");
  EXPECT_EQ(testing::outcome(shareOriginTransport(root, state, offSite)), unavailable) << "loaded for tls off too";

  // Whatever certificate parses: the file holds one.
  ASSERT_TRUE(core::run({.argv = {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir.sub("k.pem"), "-out",
                                  dir.sub("root.crt"), "-days", "2", "-subj", "/CN=root"}},
                        {.timeout = 30s}));
  std::string pem = readFile(dir.sub("root.crt"));
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string want;
  } cases[] = {
      {"certificate", [&](const std::string& p) { writeFile(p, pem, 0644); }, "ok"},
      {"certificate among other blocks",
       [&](const std::string& p) { writeFile(p, readFile(dir.sub("k.pem")) + pem, 0644); }, "ok"},
      {"no certificate", [&](const std::string& p) { writeFile(p, readFile(dir.sub("k.pem")), 0644); }, unverified},
      {"over 1 MiB", [&](const std::string& p) { writeFile(p, pem + std::string(1 << 20, '\n'), 0644); }, unverified},
      {"symbolic link",
       [&](const std::string& p) {
         writeFile(dir.sub("elsewhere.crt"), pem, 0644);
         fs::create_symlink(dir.sub("elsewhere.crt"), p);
       },
       unavailable},
      {"writable by others",
       [&](const std::string& p) {
         writeFile(p, pem, 0644);
         fs::permissions(p, fs::perms(0666));
       },
       unavailable},
  };
  for (const auto& c : cases) {
    for (const auto& [site, path] : {std::pair{localSite, local + "/root.crt"}, std::pair{offSite, state.acmeRoot}}) {
      fs::remove(path);
      c.make(path);
      auto transport = shareOriginTransport(root, state, site);
      EXPECT_EQ(testing::outcome(transport), c.want) << c.name << " " << site.tls;
      if (!transport) continue;
      EXPECT_EQ(transport->options().connectAddress, "127.0.0.1");
      EXPECT_EQ(transport->options().connectPort, site.tls == "off" ? 80 : 443);
      EXPECT_EQ(transport->options().serverName, site.domain);
      EXPECT_EQ(transport->options().maxRedirects, 0);
    }
  }
}

// Run by Spawner.ChildrenOutliveTheirThreadAndDieWithTheProcess in a
// process of its own: starts a child from a thread that ends at once, and
// reports the child's pid and sessions once the thread is gone.
TEST(Spawner, Helper) {
  const char* report = std::getenv("VQX_SPAWNER_REPORT");
  if (report == nullptr) GTEST_SKIP() << "runs only inside the spawner test";
  std::string marker = std::string(report) + ".term";
  pid_t child = 0;
  std::thread([&] {
    core::SpawnOptions command{.argv = {"/bin/sh", "-c",
                                        "trap 'echo term >" + marker + "; exit 0' TERM; while :; do sleep 0.05; done"}};
    command.newSession = true;  // dropped by the spawner
    command.parentDeathSignal = SIGKILL;
    auto started = startHealthRouter(command);
    ASSERT_TRUE(started) << started.error().message;
    child = started->pid;
  }).join();
  std::this_thread::sleep_for(300ms);
  bool alive = ::kill(child, 0) == 0 && !fs::exists(marker);
  writeFile(report, std::to_string(child) + " " + std::to_string(alive) + " " + std::to_string(::getsid(child) == ::getsid(0)));
  // The process ends with its child unreaped; the kernel sends it SIGTERM.
}

TEST(Spawner, ChildrenOutliveTheirThreadAndDieWithTheProcess) {
  testing::TempDir dir;
  std::string report = dir.sub("report");
  auto self = core::executablePath();
  ASSERT_TRUE(self);
  auto r = core::run({.argv = {*self, "--gtest_filter=Spawner.Helper"},
                      .env = std::vector<std::string>{"VQX_SPAWNER_REPORT=" + report, "PATH=/usr/bin:/bin"}},
                     {.timeout = 60s});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->status.success()) << r->out << r->err;
  auto fields = core::split(core::trimSpace(readFile(report)), ' ');
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[1], "1") << "the child ended with the thread that asked for it";
  EXPECT_EQ(fields[2], "1") << "the caller's new session was kept";
  // The child's trap runs once its current sleep ends, which a busy machine
  // can delay by seconds; the file exists before the word is in it.
  for (auto until = std::chrono::steady_clock::now() + vqx::testing::allowFor(30s);
       readFile(report + ".term") != "term\n" && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(readFile(report + ".term"), "term\n") << "no SIGTERM when the process ended";
}

}  // namespace
}  // namespace vqx::web
