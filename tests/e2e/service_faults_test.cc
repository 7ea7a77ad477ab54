// The service manager run in-process against the kit's packages, where a
// program misbehaves. A first database initialisation that never ends (the
// catalog variant whose initdb sleeps ignoring SIGTERM): neither a client
// that hangs up nor the initialisation limit leaves the program running, the
// password file behind or the service registered. An engine that never
// passes its probe: the readiness limit and a client that hangs up both stop
// it, and nothing of it keeps running. A port won by another process in the
// moment between the port check and the engine's own listen: none of the
// service's credentials reach it, and the start fails saying so.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/control/listener_audit.h"
#include "internal/control/manager.h"
#include "internal/control/registration.h"
#include "internal/core/context.h"
#include "internal/core/processes.h"
#include "internal/core/text.h"
#include "internal/workspace/state.h"
#include "tests/support/download_server.h"
#include "tests/support/ports.h"
#include "tests/support/processes.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vqx::control {
namespace {

using namespace std::chrono_literals;
using testing::DownloadServer;
using testing::kitDir;
using testing::TempDir;

// The pids of this account's processes that run the broken initdb's sleep
// with the package environment of this data root.
std::vector<pid_t> sleepers(const std::string& root) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmd = testing::readFile(e.path().string() + "/cmdline");
    auto environ = testing::readFile(e.path().string() + "/environ");
    if (cmd == std::string("sleep\0" "3600\0", 11) &&
        environ.find("LD_LIBRARY_PATH=" + root + "/packages/") != std::string::npos) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

bool anyPasswordFile(const std::string& root) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root + "/services", ec)) {
    if (std::filesystem::exists(e.path() / ".init-password")) return true;
  }
  return false;
}

class HangingInitdb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto variant = kitDir() + "/variants/postgresql-initdb-ignores-term.json";
    ASSERT_TRUE(std::filesystem::exists(variant)) << variant << " is missing: build the catalog kit first";
    server.setRule("/linux/v1/catalog-stable.json", DownloadServer::Rule{.body = testing::readFile(variant)});
    manager = Manager::create(root);
    manager->options().catalog.baseURL = server.origin();
  }
  Result<workspace::Service> add(const core::Context& ctx) {
    return manager->add(ctx, {{"kind", "pgsql"}, {"port", std::to_string(testing::freePort())}});
  }
  void expectNothingLeft() {
    EXPECT_TRUE(sleepers(root).empty());
    EXPECT_FALSE(anyPasswordFile(root));
    auto state = workspace::load(root);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->services.empty());
  }

  TempDir dir;
  const std::string root = dir.sub("data");
  DownloadServer server{DownloadServer::Options{.root = kitDir()}};
  std::unique_ptr<Manager> manager;
};

TEST_F(HangingInitdb, AClientThatHangsUpStopsItsProcessGroup) {
  manager->options().initGrace = 500ms;
  auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
  bool seen = false;
  std::thread hangUp([&, cancel = cancel] {
    for (int i = 0; i < 3000 && !seen; ++i) {
      seen = !sleepers(root).empty() && anyPasswordFile(root);
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  auto added = add(ctx);
  hangUp.join();
  EXPECT_TRUE(seen) << "the broken initdb never ran";
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message, ctx.err().message);
  expectNothingLeft();
}

TEST_F(HangingInitdb, PastItsLimitAProgramIgnoringSigtermIsKilledAfterTheGrace) {
  EXPECT_EQ(manager->options().initGrace, 10s) << "the grace a daemon gives";
  manager->options().initLimit = 1s;
  manager->options().initGrace = 2s;
  bool seen = false;
  std::thread watch([&] {
    for (int i = 0; i < 1500 && !seen; ++i) {
      seen = !sleepers(root).empty();
      std::this_thread::sleep_for(10ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto added = add(core::Context::background());
  const auto took = std::chrono::steady_clock::now() - start;
  watch.join();
  EXPECT_TRUE(seen) << "the broken initdb never ran";
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().message.find("deadline"), std::string::npos) << added.error().message;
  // The limit ran out, then the grace was given before the kill.
  EXPECT_GE(took, manager->options().initLimit + manager->options().initGrace);
  expectNothingLeft();
}

// PostgreSQL refusing every TCP login, so its probe can never succeed.
class UnreadyEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = Manager::create(root);
    manager->options().catalog.baseURL = server.origin();
    auto added = manager->add(core::Context::background(),
                              {{"kind", "postgresql"}, {"port", std::to_string(testing::freePort())}});
    ASSERT_TRUE(added) << added.error().message;
    service = *added;
    auto hba = root + "/services/" + service.id + "/data/pg_hba.conf";
    testing::writeFile(hba, "host all all 127.0.0.1/32 reject\n");
  }
  // Processes of this account whose working directory is the service's data.
  std::vector<pid_t> engines() { return testing::processesWorkingIn(root + "/services/" + service.id + "/data"); }

  TempDir dir;
  const std::string root = dir.sub("data");
  DownloadServer server{DownloadServer::Options{.root = kitDir()}};
  std::unique_ptr<Manager> manager;
  workspace::Service service;
};

// The readiness limit stops the engine and says how: cleanly on its stop
// signal, or, for an engine frozen meanwhile, killed at its stop limit,
// which the service's log tells too.
TEST_F(UnreadyEngine, TheReadinessLimitStopsItAndSaysHow) {
  struct Case {
    const char* name;
    bool frozen;
    std::string message;
    std::string logged;
  } cases[] = {
      {"answering its stop signal", false, "service did not become ready in five minutes; it was stopped cleanly",
       "received fast shutdown request"},
      {"frozen", true,
       "service did not become ready in five minutes; it was killed after 1 s, as its stop signal did not end it",
       "did not stop within its 1 s stop limit; killing it and every process it started."},
  };
  for (const auto& c : cases) {
    // Long enough on a busy machine for the engine to be up and refusing the
    // probe, so that the stop reaches a running server.
    manager->options().readinessLimit = testing::allowFor(1500ms);
    manager->options().stopLimits.starting = 1s;
    std::atomic<bool> done = false;
    std::thread freezer([&] {
      if (!c.frozen) return;
      testing::waitUntil([&] { return done || manager->processes().running(service.id); });
      if (auto engine = manager->processes().live(service.id)) ::kill(engine->pid, SIGSTOP);
    });
    auto started = manager->start(core::Context::background(), service);
    done = true;
    freezer.join();
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().message, c.message) << c.name;
    EXPECT_FALSE(manager->processes().running(service.id)) << c.name;
    EXPECT_TRUE(engines().empty()) << c.name;
    EXPECT_NE(testing::readFile(root + "/services/" + service.id + "/service.log").find(c.logged), std::string::npos)
        << c.name;
  }
}

TEST_F(UnreadyEngine, AClientThatHangsUpStopsIt) {
  auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
  std::thread hangUp([&, cancel = cancel] {
    for (int i = 0; i < 1000 && !manager->processes().running(service.id); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto started = manager->start(ctx, service);
  hangUp.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, ctx.err().message);
  EXPECT_FALSE(manager->processes().running(service.id));
  EXPECT_TRUE(engines().empty());
  auto status = manager->status();
  ASSERT_TRUE(status);
  ASSERT_EQ(status->size(), 1u);
  EXPECT_EQ((*status)[0]["status"], "stopped");
}

// A listener on 127.0.0.1:port of this test process that keeps every byte
// its clients send. For PostgreSQL it answers as a server would to get the
// password: no TLS, then a request for the password in clear text.
class Squatter {
 public:
  Squatter(int port, bool postgres) : postgres_(postgres) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_.get(), 16) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~Squatter() {
    stop_ = true;
    thread_.join();
  }
  bool listening() const { return listening_; }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void serve() {
    std::vector<std::pair<core::UniqueFd, std::string>> clients;
    while (!stop_) {
      std::vector<pollfd> fds{{fd_.get(), POLLIN, 0}};
      for (auto& c : clients) fds.push_back({c.first.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) clients.emplace_back(core::UniqueFd(c), std::string());
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        auto& [fd, pending] = clients[i - 1];
        char buf[4096];
        auto n = ::read(fd.get(), buf, sizeof buf);
        if (n <= 0) continue;
        {
          std::lock_guard lock(mu_);
          received_.append(buf, static_cast<std::size_t>(n));
        }
        if (postgres_) answerPostgres(fd.get(), pending.append(buf, static_cast<std::size_t>(n)));
      }
      std::erase_if(clients, [](auto& c) {
        pollfd p{c.first.get(), POLLIN, 0};
        char b;
        return ::poll(&p, 1, 0) == 1 && ::recv(c.first.get(), &b, 1, MSG_PEEK) == 0;
      });
    }
  }
  static std::uint32_t be32(const std::string& s, std::size_t at) {
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
  }
  static void answerPostgres(int fd, std::string& pending) {
    while (pending.size() >= 8) {
      auto length = be32(pending, 0);
      if (length == 8 && be32(pending, 4) == 80877103) {  // a request for TLS: refused
        (void)!::write(fd, "N", 1);
      } else if (pending.size() >= length && be32(pending, 4) == 196608) {  // the start-up message
        static const char kCleartext[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};
        (void)!::write(fd, kCleartext, sizeof kCleartext);
      } else {
        return;
      }
      pending.erase(0, length);
    }
  }

  const bool postgres_;
  core::UniqueFd fd_;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string received_;
  std::thread thread_;
};

// The real processes, except that the next engine start first lets the
// squatter take the port, and then starts the engine a second late, or never
// lets it listen at all (the shell waits instead of becoming the engine).
class SquattingProcesses final : public core::PidfdProcesses {
 public:
  Result<core::Child> start(core::SpawnOptions options) override {
    if (arm_) {
      arm_();
      arm_ = nullptr;
      std::string script = neverListen_ ? "exec sleep 3600" : "sleep 1; exec \"$0\" \"$@\"";
      options.argv.insert(options.argv.begin(), {"/bin/sh", "-c", script});
    }
    return core::systemProcesses().start(std::move(options));
  }
  std::function<void()> arm_;
  bool neverListen_ = false;
};

struct SquatCase {
  std::string kind;
  bool neverListen = false;
};

class SquattedPort : public ::testing::TestWithParam<SquatCase> {
 protected:
  void SetUp() override {
    manager = Manager::create(root, processes);
    manager->options().catalog.baseURL = server.origin();
  }
  // Processes of this account working in the service's data directory.
  std::vector<pid_t> engines(const workspace::Service& service) {
    return testing::processesWorkingIn(root + "/services/" + service.id + "/data");
  }

  TempDir dir;
  const std::string root = dir.sub("data");
  DownloadServer server{DownloadServer::Options{.root = kitDir()}};
  SquattingProcesses processes;
  std::unique_ptr<Manager> manager;
};

TEST_P(SquattedPort, NoCredentialReachesAListenerThatIsNotTheEngine) {
  const auto& c = GetParam();
  Arguments arguments{{"kind", c.kind}, {"port", std::to_string(testing::freePort())}};
  if (findServiceKind(c.kind)->secondaryPort != 0) arguments["secondary-port"] = std::to_string(testing::freePort());
  auto added = manager->add(core::Context::background(), arguments);
  ASSERT_TRUE(added) << added.error().message;
  const auto service = *added;
  auto creds = manager->credentials(service);
  ASSERT_TRUE(creds);
  const std::string password = (*creds)["password"];

  std::unique_ptr<Squatter> squatter;
  processes.arm_ = [&] { squatter = std::make_unique<Squatter>(service.port, c.kind == "postgresql"); };
  processes.neverListen_ = c.neverListen;
  manager->options().readinessLimit = 1500ms;
  auto started = manager->start(core::Context::background(), service);
  ASSERT_TRUE(squatter && squatter->listening()) << "the squatter did not get the port";
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, foreignListenerMessage(service.port));
  const auto received = squatter->received();
  for (const auto& secret : {password, core::base64Encode("vqx:" + password), std::string("AWS4-HMAC-SHA256")}) {
    EXPECT_EQ(received.find(secret), std::string::npos) << "the squatter received " << secret;
  }
  EXPECT_FALSE(manager->processes().running(service.id));
  EXPECT_TRUE(engines(service).empty());
  auto status = manager->status();
  ASSERT_TRUE(status);
  ASSERT_EQ(status->size(), 1u);
  EXPECT_EQ((*status)[0]["status"], "stopped");
}

INSTANTIATE_TEST_SUITE_P(AuthenticatingKinds, SquattedPort,
                         ::testing::Values(SquatCase{"postgresql"}, SquatCase{"redis"}, SquatCase{"memcached"},
                                           SquatCase{"minio"}, SquatCase{"mailpit"}, SquatCase{"typesense"},
                                           SquatCase{"meilisearch"}, SquatCase{"redis", true}),
                         [](const auto& info) { return info.param.kind + (info.param.neverListen ? "NeverListening" : ""); });

}  // namespace
}  // namespace vqx::control
