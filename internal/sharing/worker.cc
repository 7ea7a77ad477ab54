// The share worker: the process of a share unit. It checks that the share
// and its site are still valid, puts the local proxy in front of the site,
// starts the tunnel connector pointed at it, learns the public host name and
// reports every two seconds whether the link really answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/core/processes.h"
#include "internal/core/text.h"
#include "internal/core/threads.h"
#include "internal/sharing/shares.h"
#include "internal/sharing/worker.h"
#include "internal/web/generations.h"
#include "internal/web/local_router.h"
#include "internal/web/proc_sockets.h"
#include "internal/workspace/workspace.h"

namespace vqx::sharing {

namespace {

// Bounds the memory one output line can take. A line of exactly 65536 bytes is still accepted; the
// next byte without a newline switches the reader to draining.
constexpr std::size_t kMaxConnectorLine = 64 * 1024;

// Only lower case is accepted, so a capital, a slash, a colon or the closing quote of a JSON
// string ends the name.
bool quickHostChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

// The public host name: set once by the output reader, read by the proxy
// and the reports.
class PublicHost {
 public:
  // Returns a copy made under the lock. An empty string means the name is not known yet.
  std::string get() const {
    std::shared_lock lock(mu_);
    return host_;
  }
  // The first non-empty name wins. Later quick hosts in the output change nothing, and an empty
  // argument leaves the name open for a later call.
  void setOnce(const std::string& host) {
    std::unique_lock lock(mu_);
    if (host_.empty()) host_ = host;
  }

 private:
  mutable std::shared_mutex mu_;
  std::string host_;
};

// Reads the connector's output line by line; for a quick share the first
// valid quick host becomes the public host name. After an overlong line or
// a read failure the rest is drained, so the connector never blocks.
void readConnectorOutput(int fd, bool quick, PublicHost& host) {
  // Kept across reads, because a line may be split between two of them; it is only searched once
  // its newline arrives.
  std::string line;
  bool draining = false;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Draining is never switched off again: reading goes on to keep the pipe from filling, but no
    // host name can be learned from here on.
    if (draining) continue;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\n') {
        line += buffer[i];
        if (line.size() > kMaxConnectorLine) {
          draining = true;
          break;
        }
        continue;
      }
      if (quick) {
        std::string found = quickHostInLine(line);
        if (!found.empty()) host.setOnce(found);
      }
      line.clear();
    }
  }
}

// The time is taken at each call, so a report that repeats an unchanged state still carries a
// fresh updatedAt.
Status writeReport(const std::string& path, const std::string& id, bool ready, const std::string& host,
                   const std::string& message) {
  ShareRuntime report{.id = id, .ready = ready, .hostname = host, .message = message,
                      .updatedAt = std::chrono::system_clock::now()};
  return workspace::atomic(path, toJson(report));
}

// A GET of /ready on the connector's metrics address: 200 within 2 seconds.
bool connectorReady(const core::Context& ctx, const std::string& metrics) {
  http::Options options;
  options.timeout = std::chrono::seconds(2);
  http::Client client(options);
  http::Request request;
  request.url = "http://" + metrics + "/ready";
  auto response = client.send(ctx, request);
  // A request that fails and an answer other than 200 both count as not ready; the caller simply
  // asks again on its next round.
  return response && response->status == 200;
}

}  // namespace

std::string quickHostInLine(std::string_view line) {
  std::string suffix = "." + std::string(kQuickTunnelDomain);
  std::size_t from = 0;
  for (;;) {
    auto at = line.find("https://", from);
    if (at == std::string_view::npos) return "";
    std::size_t start = at + 8, end = start;
    while (end < line.size() && quickHostChar(line[end])) ++end;
    std::string_view name = line.substr(start, end - start);
    if (name.ends_with(suffix) && name.size() > suffix.size()) return validQuickHost(name) ? std::string(name) : "";
    from = start;
  }
}

// Matches the socket inodes held by the process against the kernel's TCP table. The metrics port
// is chosen before the connector binds it, so an answer on that port proves nothing until the
// listener is known to belong to the connector. A table that cannot be read gives false.
bool shareMetricsOwned(pid_t pid, int port) {
  if (pid <= 1) return false;
  std::set<std::string> inodes;
  if (!web::processSocketInodes(std::to_string(pid), inodes)) return false;
  auto table = core::readFileNoFollow("/proc/net/tcp", 64 << 20);
  if (!table) return false;
  for (const auto& line : core::split(*table, '\n')) {
    auto f = web::procFields(line);
    // Field 1 is the local address, field 3 the state (0A is listening) and field 9 the inode. The
    // size test comes first so that short lines are never indexed.
    if (f.size() < 10 || f[3] != "0A" || !inodes.contains(f[9])) continue;
    auto colon = f[1].find(':');
    if (colon == std::string::npos || f[1].substr(0, colon) != "0100007F") continue;
    if (std::strtol(f[1].c_str() + colon + 1, nullptr, 16) == port) return true;
  }
  return false;
}

ShareProxyServer::ShareProxyServer(std::size_t maxConnections)
    : stop_(::eventfd(0, EFD_CLOEXEC)), maxConnections_(maxConnections) {}

// The eventfd counter holds the write until something reads it, so the signal is not tied to the
// moment of the call.
void ShareProxyServer::stop() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
}

Status runShareWorker(const core::Context& context, const std::string& dataRoot, const std::string& shareID) {
  auto account = web::newAccount(dataRoot);
  if (!account) return std::unexpected(account.error());
  return runShareWorker(context, Shares{*account}, shareID);
}

// Everything up to the "Connecting" report is checking and setup that leaves the status file
// untouched on failure. Once the proxy thread runs, each return must go through finish. The result
// is success when ctx ended the run and a failure when the connector ended by itself.
Status runShareWorker(const core::Context& ctx, const Shares& shares, const std::string& shareID,
                      const ShareWorkerSettings& settings) {
  auto share = shares.loadShare(shareID);
  if (!share) return std::unexpected(share.error());
  if (!share->enabled) return core::fail("this share is disabled");
  if (auto s = shares.checkShareUnit(*share); !s) return s;
  auto package = shares.web.load(shares.web.root(), share->packageID);
  if (!package) return std::unexpected(package.error());
  auto executable = package->package.executables.find("cloudflared");
  if (package->package.kind != "cloudflared" || executable == package->package.executables.end()) {
    return core::fail("invalid authenticated connector");
  }
  // The active state is read once; site and transport both come from this copy. The loop below
  // does not read it again, so a later change to the site takes effect only in a new run.
  auto pointed = web::readPointer(shares.web.root(), "active");
  if (!pointed) return std::unexpected(pointed.error());
  auto site = web::find(*pointed, share->siteID);
  // The domain is compared as well as the ID, so a site that was given another domain after the
  // share was made is refused.
  if (!site || !site->enabled || site->domain != share->domain) return core::fail("the shared site is no longer enabled");
  auto transport = settings.transport ? settings.transport(shares.web.root(), *pointed, *site)
                                      : web::shareProxyTransport(shares.web.root(), *pointed, *site);
  if (!transport) return std::unexpected(transport.error());
  // Asked before the connector starts, so a site that does not answer is never given a public
  // link.
  if (auto s = checkShareOrigin(ctx, *transport, *site); !s) return s;

  // The proxy listener on a port the system picks.
  core::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return std::unexpected(core::sysError("socket", errno));
  // Zero-initialized, so the port is 0 and bind picks a free one; getsockname then writes the real
  // port back into address. Since the socket already listens, early connections queue until the
  // server accepts them.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 128) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(core::sysError("share proxy listener", errno));
  }
  std::string proxyAddress = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  auto metricsPort = web::allocatePort();
  if (!metricsPort) return std::unexpected(metricsPort.error());
  std::string metrics = "127.0.0.1:" + std::to_string(*metricsPort);
  // The connector sends this as the Host header, which is how the proxy recognizes its requests.
  // Names under .invalid are reserved and never resolve in public DNS.
  const std::string privateHost = workspace::id() + ".invalid";
  const bool quick = share->mode == "quick";
  PublicHost host;
  // A named share knows its host from the start. A quick share stays without one, and so not
  // ready, until the output reader finds it.
  if (!quick) host.setOnce(share->hostname);

  std::string directory = shares.shareDirectory(share->id);
  std::string statusPath = directory + "/status.json";
  auto report = [&](bool ready, const std::string& message) {
    (void)writeReport(statusPath, share->id, ready, host.get(), message);
  };
  report(false, "Connecting");

  // Everything below ends in the same order on every way out.
  auto serving = core::Context::withCancel(ctx);
  ShareProxyServer server;
  auto serveVisitors = [&] {
    (void)server.serve(listener.get(), shareProxy(privateHost, [&] { return host.get(); }, *transport, *site,
                                                  serving.context));
  };
  std::thread proxyThread;
  if (auto started = core::startThread(proxyThread, serveVisitors); !started) return started;
  // Declared before finish, which captures both by reference and may run before either is set;
  // hence its valid() and joinable() tests.
  core::UniqueFd readEnd;
  std::thread readerThread;
  // Call this exactly once after the proxy thread has started: destroying a joinable std::thread
  // would terminate the process. The server is stopped and its exchanges cancelled before the
  // join, which would otherwise wait for visitors. "Disconnected" is written last, after both
  // threads are gone.
  auto finish = [&](Status result) -> Status {
    if (readEnd.valid()) ::shutdown(readEnd.get(), SHUT_RD);
    server.stop();
    serving.cancel();
    proxyThread.join();
    if (readerThread.joinable()) readerThread.join();
    report(false, "Disconnected");
    return result;
  };

  std::string credentials = directory + "/tunnel-credentials.json";
  if (!quick) {
    if (!lowerUUID(share->tunnelID)) return finish(core::fail("the share tunnel is not ready"));
    if (auto s = web::ownedPath(credentials, false, true); !s) return finish(s);
    if (auto s = shares.validateShareCredentials(*share, true); !s) return finish(s);
  }
  // Stays an empty object for a quick share, whose origin is passed in the arguments instead. A
  // named share gets its origin from the ingress rules here.
  core::Json config = core::Json::object();
  if (!quick) {
    core::Json first = core::Json::object();
    first["hostname"] = share->hostname;
    first["originRequest"] = core::Json::object({{"httpHostHeader", privateHost}});
    first["service"] = "http://" + proxyAddress;
    // A rule without a hostname matches everything the first one did not, so other hosts get 404
    // and never reach the proxy.
    core::Json last = core::Json::object();
    last["service"] = "http_status:404";
    config["credentials-file"] = credentials;
    config["ingress"] = core::Json::array({first, last});
    config["tunnel"] = share->tunnelID;
  }
  std::string configPath = directory + "/connector.json";
  if (auto s = workspace::atomic(configPath, config); !s) return finish(s);

  std::vector<std::string> argv = {package->dir + "/" + executable->second,
                                   "tunnel", "--config", configPath, "--no-autoupdate", "--metrics", metrics,
                                   "--protocol", "http2", "--grace-period", "10s", "--loglevel", "info",
                                   "--output", "json"};
  if (quick) {
    argv.insert(argv.end(), {"--url", "http://" + proxyAddress, "--http-host-header", privateHost});
  } else {
    argv.insert(argv.end(), {"run", share->tunnelID});
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return finish(std::unexpected(core::sysError("pipe", errno)));
  readEnd = core::UniqueFd(pipeFds[0]);
  core::UniqueFd writeEnd(pipeFds[1]);
  core::SpawnOptions spawn;
  spawn.argv = argv;
  // A fixed environment instead of the worker's own. HOME is the share's directory, so whatever
  // the connector looks up under its home stays there.
  spawn.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + directory, "LANG=C.UTF-8",
                                       "NO_AUTOUPDATE=true"};
  spawn.out = core::Stdio::from(writeEnd.get());
  spawn.err = core::Stdio::from(writeEnd.get());
  auto connector = web::startHealthRouter(spawn);
  // The worker's copy of the write end must be closed, or the reader would never see the end of
  // the output and joining it would hang.
  writeEnd.reset();
  if (!connector) return finish(core::fail("Cloudflare connector could not start"));
  // A helper thread the system will not start ends the connector (which
  // also ends the reader's input) before the rest is finished.
  auto unstarted = [&](Status refused) {
    (void)core::systemProcesses().signal(connector->pidfd.get(), SIGKILL);
    (void)core::systemProcesses().wait(core::Context::background(), connector->pidfd.get());
    return finish(refused);
  };
  auto readOutput = [&] { readConnectorOutput(readEnd.get(), quick, host); };
  if (auto started = core::startThread(readerThread, readOutput); !started) return unstarted(started);

  std::atomic<bool> exited{false};
  std::atomic<int> exitCode{-1};
  core::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  // Waits on a background context so that cancelling ctx does not cut it short: this thread ends
  // with the connector. The exit code is stored before exited, so whoever sees exited as true
  // reads the final code.
  auto awaitExit = [&] {
    auto status = core::systemProcesses().wait(core::Context::background(), connector->pidfd.get());
    exitCode = status ? status->code : -1;
    exited = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  };
  std::thread waiter;
  if (auto started = core::startThread(waiter, awaitExit); !started) return unstarted(started);

  Status result;
  for (;;) {
    // Tested before ctx, but an exit during shutdown still counts as a clean end. Otherwise even
    // exit code 0 is a failure, because the connector is meant to run until it is told to stop.
    if (exited) {
      if (ctx.done()) break;
      result = core::fail(exitCode == 0 ? "Cloudflare connector stopped unexpectedly" : "Cloudflare connector disconnected");
      break;
    }
    if (ctx.done()) {
      (void)core::systemProcesses().signal(connector->pidfd.get(), SIGTERM);
      break;
    }
    std::string known = host.get();
    // Cheapest test first, and the HTTP request only once the port is known to be the connector's.
    // It is computed anew each round, so a lost link turns the report back to not ready.
    bool ready = !known.empty() && shareMetricsOwned(connector->pid, *metricsPort) && connectorReady(ctx, metrics);
    report(ready, ready ? "Connected" : "Connecting to Cloudflare");
    // Sleeps for one tick unless ctx ends or the connector exits. The result can be ignored
    // because the top of the loop tests both. With a tick of 2000 ms and a readiness request of up
    // to 2 seconds, reports can be about 4 seconds apart.
    pollfd fds[2] = {{ctx.fd(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(settings.tick.count()));
  }
  // After SIGTERM this waits for the connector to finish its 10-second grace period. Only then
  // does finish join the reader, whose input ends with the connector.
  waiter.join();
  return finish(result);
}

}  // namespace vqx::sharing
