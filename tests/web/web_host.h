// A host for the built vqx's web, site and sites commands, run as the test
// account: a data root under a new directory of the account, a copy of vqx
// the account can run, the router's system side (RouterPlatform), a private
// network namespace with the catalog kit served on the build's loopback
// download origin inside it, and the account's user manager (with its
// journal) in that namespace. The router the commands start runs under the
// system-unit stand-in; it ends with the host. Root only; one per account
// at a time (the user manager's lock).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/files.h"
#include "tests/support/account.h"
#include "tests/support/netns.h"
#include "tests/support/user_manager.h"
#include "tests/web/router_platform.h"

namespace vqx::testing {

class WebHost {
 public:
  // buildDir holds cmd/vqx/vqx, the stand-ins and catalog-kit/; port is the
  // build's download origin port; tag names the network namespace.
  static Result<std::unique_ptr<WebHost>> start(const std::string& buildDir, const std::string& port,
                                                const std::string& tag);
  // Why this test build cannot start a host (it has no loopback download
  // origin, or the catalog kit packages are not built), or nothing.
  static std::optional<std::string> unavailable();
  // start() with the build directory and download port CTest gives.
  static Result<std::unique_ptr<WebHost>> startForTest(const std::string& tag);
  ~WebHost();
  WebHost(const WebHost&) = delete;
  WebHost& operator=(const WebHost&) = delete;

  struct Ran {
    std::string out, err;
    bool ok = false;
  };
  // The built vqx as the account with VQX_HOME at the data root, the
  // product's mounts and namespace; in dir (a project, also its PWD) when
  // given.
  Ran vqx(std::vector<std::string> args, const std::string& dir = "",
          std::chrono::seconds timeout = std::chrono::seconds(180)) const;
  // What a command that updates the system trust store may take: the
  // product's five minutes for the update on a busy host, and its grace.
  static constexpr std::chrono::seconds kTrustLimit{330};
  // Any program so.
  Ran run(const std::vector<std::string>& args, const std::string& dir = "",
          std::chrono::seconds timeout = std::chrono::seconds(180)) const;
  // curl -sS --max-time 10 ARGS as the account in the namespace: its
  // output and errors together.
  std::string curl(std::vector<std::string> args) const;

  // Serves the kit again, with the kit's variant document of that name as
  // its stable catalog when one is named, and each "URLPATH=FILE" of files
  // served in place of the kit's. Returns false when the server did not
  // start.
  bool serveCatalog(const std::string& variant = "", const std::vector<std::string>& files = {});

  // Starts vqx_download_server with these arguments in the host's network
  // namespace, the way the kit is served, and waits for it to write its
  // origin to originFile (which the arguments must name with
  // --origin-file). It stops with the host. Returns -1 when it did not
  // start; its process id otherwise, for stop.
  pid_t serve(const std::vector<std::string>& serverArgs, const std::string& originFile);
  void stop(pid_t server);
  // Names that resolve to 127.0.0.1 for the product, besides localhost.
  void mapHosts(const std::vector<std::string>& names);
  // A further mount of the product's: from bound over to.
  void bind(const std::string& from, const std::string& to) { binds_.emplace_back(from, to); }

  // The router's main process, its unit's invocation and the program the
  // process runs, as the stand-in started them (pid 0 before the first).
  struct RouterProcess {
    pid_t pid = 0;
    std::string invocation, program;
  };
  RouterProcess router() const;

  const core::Account& account() const { return account_; }
  const AccountDir& dir() const { return *dir_; }
  const std::string& root() const { return root_; }
  const std::string& vqxPath() const { return vqx_; }
  const UserManager& manager() const { return *manager_; }
  // Stops, disables and deletes the account's user units of this data root
  // whose names begin with prefix: the account's unit directory outlives the
  // host, and no later manager of the account must start them. The host's
  // end does so for every unit of its data root, after it has stopped the
  // daemon running there.
  void removeUnits(const std::string& prefix) const;
  const NetworkNamespace& network() const { return *ns_; }
  // The product's mounts: the router platform's and the manager's journal.
  const std::vector<std::pair<std::string, std::string>>& binds() const { return binds_; }

 private:
  WebHost(core::Account account, std::string buildDir, std::string port);
  void stopCatalog();
  pid_t startServer(const std::vector<std::string>& serverArgs, const std::string& originFile);

  core::Account account_;
  std::string build_, port_;
  std::unique_ptr<AccountDir> dir_;
  std::string root_, vqx_;
  std::unique_ptr<RouterPlatform> system_;
  std::unique_ptr<NetworkNamespace> ns_;
  std::unique_ptr<UserManager> manager_;
  pid_t origin_ = -1;
  std::vector<pid_t> servers_;
  std::vector<std::pair<std::string, std::string>> binds_;
};

}  // namespace vqx::testing
