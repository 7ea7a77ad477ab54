/*
 * Puts together a test host in stages, each needing the earlier ones, and runs commands inside it
 * as the test account. Every command goes through runAsAccount with the mounts gathered in binds_
 * and the namespace held by ns_, so a mount added later reaches the commands run after it.
 * Download servers are forked into that same namespace and tracked by process id: the catalog's in
 * origin_, the others in servers_. Teardown is ordered too, because the daemon and the units must
 * be stopped while the manager, namespace and data root still exist.
 */
#include "tests/web/web_host.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vqx::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

WebHost::WebHost(core::Account account, std::string buildDir, std::string port)
    : account_(std::move(account)), build_(std::move(buildDir)), port_(std::move(port)) {}

std::optional<std::string> WebHost::unavailable() {
  const char* build = std::getenv("VQX_BUILD_DIR");
  const char* port = std::getenv("VQX_TEST_DOWNLOAD_PORT");
  // An empty port counts as unset.
  if (!port || !*port) return "the test build has no loopback download origin";
  if (!build || !std::filesystem::exists(std::string(build) + "/catalog-kit/linux/v1/catalog-stable.json")) {
    return "the catalog kit packages are not built";
  }
  return std::nullopt;
}

Result<std::unique_ptr<WebHost>> WebHost::startForTest(const std::string& tag) {
  if (auto why = unavailable()) return core::fail(*why);
  // Neither getenv result is null here: unavailable() has just returned nothing, which needs both
  // variables to be set.
  return start(std::getenv("VQX_BUILD_DIR"), std::getenv("VQX_TEST_DOWNLOAD_PORT"), tag);
}

Result<std::unique_ptr<WebHost>> WebHost::start(const std::string& buildDir, const std::string& port,
                                                const std::string& tag) {
  auto account = testAccount();
  if (!account) return std::unexpected(account.error());
  // The constructor is private, so make_unique cannot be used. From here on an early return
  // destroys a partly built host, and the destructor has to cope with that.
  std::unique_ptr<WebHost> host(new WebHost(*account, buildDir, port));
  host->dir_ = std::make_unique<AccountDir>(host->account_);
  host->root_ = host->dir_->sub("data");

  std::string bin = host->dir_->sub("bin");
  makeAccountDir(host->account_, bin, 0755);
  host->vqx_ = bin + "/vqx";
  fs::copy_file(buildDir + "/cmd/vqx/vqx", host->vqx_);
  if (::chown(host->vqx_.c_str(), std::stoul(account->uid), std::stoul(account->gid)) != 0) {
    return core::fail("cannot hand vqx to the account");
  }
  fs::permissions(host->vqx_, fs::perms(0755));

  // The platform and the namespace must both exist before serveCatalog(), which takes the origin
  // file's path from the one and the server's command prefix from the other.
  host->system_ = std::make_unique<RouterPlatform>(host->account_, host->root_, buildDir);
  host->binds_ = host->system_->binds();
  host->ns_ = std::make_unique<NetworkNamespace>(tag);
  if (!host->serveCatalog()) return core::fail("the download server did not start");
  auto manager = UserManager::start(host->account_, host->ns_->name());
  if (!manager) return std::unexpected(manager.error());
  host->manager_ = std::move(*manager);
  host->binds_.push_back(host->manager_->journalBind());
  // A host name that does not resolve makes sudo warn on standard error
  // before every command, as on many fresh servers; what vqx reads from sudo
  // must survive that.
  std::string hosts = host->dir_->sub("hosts");
  writeFile(hosts, "127.0.0.1 localhost\n::1 localhost\n", 0644);
  // mapHosts() rewrites the file at this same path, so the mount is added only once.
  host->binds_.emplace_back(hosts, "/etc/hosts");
  return host;
}

void WebHost::removeUnits(const std::string& prefix) const {
  const std::string units = account_.home + "/.config/systemd/user";
  std::error_code ec;
  // The first two entries are systemctl arguments and unit names start at index 2: one matching
  // unit gives size 3, and size 2 means there is nothing to disable.
  std::vector<std::string> ours{"disable", "--now"};
  // With the error code, a missing unit directory gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(units, ec)) {
    const std::string name = entry.path().filename();
    // The newline ends the match at the full path, so a root ending in /data does not claim the
    // units of one ending in /data2.
    if (name.starts_with(prefix) && readFile(entry.path()).find("# Workspace: " + root_ + "\n") != std::string::npos) {
      ours.push_back(name);
    }
  }
  // Units are disabled while their files still exist; the reload comes after the deletion so that
  // the manager forgets them.
  if (ours.size() > 2) (void)manager_->systemctl(ours);
  for (std::size_t i = 2; i < ours.size(); ++i) std::filesystem::remove(units + "/" + ours[i], ec);
  (void)manager_->systemctl({"daemon-reload"});
}

WebHost::~WebHost() {
  // What the data root runs goes before the data root does: a daemon a test
  // started (with the engines it supervises), and the units of this data
  // root, which the account's next user manager would otherwise start.
  if (fs::exists(root_ + "/control.sock")) (void)vqx({"daemon", "stop"});
  // manager_ is null when start() failed before the user manager was up.
  if (manager_) removeUnits("vqx-");
  manager_.reset();
  stopCatalog();
  for (pid_t pid : servers_) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  // Left to the implicit order, reverse of declaration, the namespace would go before the
  // platform.
  system_.reset();
  ns_.reset();
  dir_.reset();
}

WebHost::Ran WebHost::vqx(std::vector<std::string> args, const std::string& dir, std::chrono::seconds timeout) const {
  args.insert(args.begin(), vqx_);
  return run(args, dir, timeout);
}

WebHost::Ran WebHost::run(const std::vector<std::string>& args, const std::string& dir,
                          std::chrono::seconds timeout) const {
  // The slowdown reaches the test's own programs run so (the worker driver).
  std::vector<std::string> env{"VQX_HOME=" + root_, slowdownVariable()};
  if (!dir.empty()) env.push_back("PWD=" + dir);
  auto r = runAsAccount(account_, {.argv = args, .env = env, .dir = dir, .binds = binds_, .netns = ns_->name(),
                                   .timeout = timeout});
  // A command that could not be run also comes back with ok false, its reason in err and out
  // empty.
  if (!r) return {"", r.error().message, false};
  return {r->out, r->err, r->status.success()};
}

std::string WebHost::curl(std::vector<std::string> args) const {
  args.insert(args.begin(), {"/usr/bin/curl", "-sS", "--max-time", "10"});
  auto r = runAsAccount(account_, {.argv = args, .binds = binds_, .netns = ns_->name(), .timeout = 30s});
  return r ? r->out + r->err : r.error().message;
}

bool WebHost::serveCatalog(const std::string& variant, const std::vector<std::string>& files) {
  // The new server takes the same port, so the old one must have exited first. If the new one then
  // fails to start, no catalog is served.
  stopCatalog();
  const std::string kit = build_ + "/catalog-kit";
  const std::string originFile = system_->sub("origin");
  std::vector<std::string> args{"--root", kit, "--port", port_, "--origin-file", originFile};
  if (!variant.empty()) args.insert(args.end(), {"--stable-catalog", kit + "/variants/" + variant + ".json"});
  for (const auto& file : files) args.insert(args.end(), {"--file", file});
  origin_ = startServer(args, originFile);
  return origin_ > 0;
}

pid_t WebHost::serve(const std::vector<std::string>& serverArgs, const std::string& originFile) {
  pid_t pid = startServer(serverArgs, originFile);
  if (pid > 0) servers_.push_back(pid);
  return pid;
}

void WebHost::stop(pid_t server) {
  auto it = std::find(servers_.begin(), servers_.end(), server);
  // An id that is not in the list is ignored, so a second stop() cannot signal a process that has
  // since been given the same number.
  if (it == servers_.end()) return;
  servers_.erase(it);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
}

pid_t WebHost::startServer(const std::vector<std::string>& serverArgs, const std::string& originFile) {
  std::error_code ec;
  // The file's appearance is the sign that the server is ready; one left by an earlier server
  // would end the wait at once.
  fs::remove(originFile, ec);
  std::vector<std::string> argv = ns_->enter();
  argv.push_back(build_ + "/tests/support/vqx_download_server");
  argv.insert(argv.end(), serverArgs.begin(), serverArgs.end());
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    // execv needs a null pointer after the last argument.
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  // Up to 500 waits of 20 ms, about 10 seconds in all.
  for (int i = 0; i < 500 && !fs::exists(originFile); i++) std::this_thread::sleep_for(20ms);
  if (fs::exists(originFile)) return pid;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

void WebHost::mapHosts(const std::vector<std::string>& names) {
  // The text is built afresh, so names from an earlier call are dropped unless given again.
  std::string text = "127.0.0.1 localhost\n::1 localhost\n";
  for (const auto& name : names) text += "127.0.0.1 " + name + "\n";
  writeFile(dir_->sub("hosts"), text, 0644);
}

void WebHost::stopCatalog() {
  // kill() with -1 would signal every process the caller may signal, and with 0 its own process
  // group.
  if (origin_ <= 0) return;
  ::kill(origin_, SIGTERM);
  ::waitpid(origin_, nullptr, 0);
  origin_ = -1;
}

WebHost::RouterProcess WebHost::router() const {
  RouterProcess r;
  std::istringstream in(readFile(system_->sub("units/.vqx-standin/vqx-web-" + account_.uid + ".service.state")));
  // Read only to step over the second field and reach the invocation.
  std::string start;
  in >> r.pid >> start >> r.invocation;
  std::error_code ec;
  // If the process has already gone, the error code keeps this from throwing and program stays
  // empty.
  if (r.pid > 1) r.program = fs::read_symlink("/proc/" + std::to_string(r.pid) + "/exe", ec).string();
  return r;
}

}  // namespace vqx::testing
