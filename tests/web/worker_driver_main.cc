// Test driver for site workers: a program that answers every invocation as
// vqx does (so the units it installs run the product's own worker mode
// under this executable's path), except a few test words that call the web
// manager's operations the way the apply step will:
//
//   apply ROOT STATE-FILE      stage, start and check the new workers, commit
//                              "current", enable them, install and start the
//                              router, load the generation, reconcile
//   stage ROOT STATE-FILE      stage and start the new workers only (the
//                              candidates die with this process's record)
//   reconcile ROOT             reconcile against the current generation
//   install-router ROOT        installRouter for the current generation
//   trust ROOT install|remove  LocalTrust
//   fetch ROOT DOMAIN PATH [NAME]
//                              one GET through the verified local-router
//                              transport: "STATUS BODY"; with NAME, for the
//                              site as if its domain were NAME
//
// Each word prints "ok" and any warnings, or "error: MESSAGE", and exits 0.
// Test tooling only, never part of vqx.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/vqx/dispatcher.h"
#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/web/local_router.h"
#include "internal/web/manager.h"
#include "internal/web/site.h"
#include "internal/workspace/workspace.h"

namespace vqx::web {
namespace {

using namespace std::chrono_literals;

bool connects(const Site& site) {
  int fd = -1;
  int rc = -1;
  if (site.Kind == "php") {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", site.Socket.c_str());
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(site.Port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ::close(fd);
  return rc == 0;
}

// Until the worker accepts, then the Node listener check.
Status ready(const Manager& m, const core::Context& ctx, const Site& site) {
  for (int i = 0; i < 200 && !connects(site); i++) std::this_thread::sleep_for(50ms);
  if (!connects(site)) return core::fail("worker " + site.Worker + " never accepted a connection");
  return site.Kind == "node" ? m.checkNodeListener(ctx, site) : core::ok();
}

Result<State> readState(const std::string& path) {
  auto text = core::readFileNoFollow(path, 1 << 20);
  if (!text) return std::unexpected(text.error());
  auto json = core::parseJSON(*text);
  if (!json) return std::unexpected(json.error());
  return stateFromJson(*json);
}

bool isNew(const Site& site, const State& previous) {
  for (const auto& old : previous.Sites) {
    if (old.ID == site.ID) return !(old.Enabled && old.Worker == site.Worker);
  }
  return true;
}

Result<std::vector<std::string>> apply(const Manager& m, const std::string& stateFile, bool commit) {
  auto ctx = core::Context::background();
  auto next = readState(stateFile);
  if (!next) return std::unexpected(next.error());
  if (auto s = m.setup(); !s) return std::unexpected(s.error());
  State previous;
  if (auto current = StateFor(m.Root)) previous = current->state;
  auto generation = m.stage(ctx, *next, previous);
  if (!generation) return std::unexpected(generation.error());
  std::vector<Site> started;
  for (const auto& site : next->Sites) {
    if (!site.Enabled || site.Worker.empty() || !isNew(site, previous)) continue;
    if (auto s = m.installWorker(ctx, *generation, site); !s) return std::unexpected(s.error());
    if (auto s = ready(m, ctx, site); !s) return std::unexpected(s.error());
    started.push_back(site);
  }
  if (!commit) return std::vector<std::string>{};
  if (auto s = commitPointer(m.Root, next->Revision, "current"); !s) return std::unexpected(s.error());
  for (const auto& site : started) {
    if (auto s = m.enableWorker(ctx, site); !s) return std::unexpected(s.error());
  }
  if (auto s = m.installRouter(ctx, *next); !s) return std::unexpected(s.error());
  if (!m.active(ctx, false, RouterUnit())) {
    if (auto s = m.startRouter(ctx); !s) return std::unexpected(s.error());
  }
  Status loaded = core::fail("router never answered");
  for (int i = 0; i < 100 && !(loaded = m.reload(ctx, *next)); i++) std::this_thread::sleep_for(100ms);
  if (!loaded) return std::unexpected(loaded.error());
  return m.reconcile(ctx, *next);
}

Result<std::vector<std::string>> word(const std::vector<std::string>& args) {
  auto m = New(args[1]);
  if (!m) return std::unexpected(m.error());
  auto ctx = core::Context::background();
  const std::string& w = args[0];
  if ((w == "apply" || w == "stage") && args.size() == 3) return apply(*m, args[2], w == "apply");
  if (w == "trust" && args.size() == 3) {
    if (auto s = m->LocalTrust(ctx, args[2] == "install"); !s) return std::unexpected(s.error());
    return std::vector<std::string>{};
  }
  auto current = StateFor(m->Root);
  if (!current) return std::unexpected(current.error());
  if (w == "reconcile" && args.size() == 2) return m->reconcile(ctx, current->state);
  if (w == "install-router" && args.size() == 2) {
    if (auto s = m->installRouter(ctx, current->state); !s) return std::unexpected(s.error());
    return std::vector<std::string>{};
  }
  if (w == "fetch" && (args.size() == 4 || args.size() == 5)) {
    auto site = Find(current->state, args[2]);
    if (!site) return std::unexpected(site.error());
    if (args.size() == 5) site->Domain = args[4];
    auto client = shareOriginTransport(m->Root, current->state, *site);
    if (!client) return std::unexpected(client.error());
    std::string scheme = site->TLS == "off" ? "http" : "https";
    auto response = client->send(ctx, {.url = scheme + "://" + site->Domain + args[3]});
    if (!response) return std::unexpected(response.error());
    return std::vector<std::string>{std::to_string(response->status) + " " + response->body};
  }
  return core::fail("unknown driver invocation");
}

}  // namespace
}  // namespace vqx::web

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::string w : {"apply", "stage", "reconcile", "install-router", "trust", "fetch"}) {
    if (args.size() >= 2 && args[0] == w) {
      auto result = vqx::web::word(args);
      if (!result) {
        std::printf("error: %s\n", result.error().message.c_str());
        return 0;
      }
      std::printf("ok\n");
      for (const auto& line : *result) std::printf("%s\n", line.c_str());
      return 0;
    }
  }
  return vqx::cli::mainEntry(args);
}
