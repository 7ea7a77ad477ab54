#include "tests/web/router_platform.h"

#include <signal.h>

#include <filesystem>

#include "internal/catalog/sha256.h"
#include "internal/core/text.h"

namespace vqx::testing {

namespace {

namespace fs = std::filesystem;

// Sets the mode explicitly because directory creation is subject to the umask.
void rootDir(const std::string& path, unsigned mode = 0755) {
  fs::create_directories(path);
  fs::permissions(path, fs::perms(mode));
}

}  // namespace

RouterPlatform::RouterPlatform(const core::Account& account, const std::string& dataRoot, const std::string& buildDir)
    : account_(account), dataRoot_(dataRoot), loginctl_(account) {
  std::string units = dir_.sub("units"), standin = units + "/.vqx-standin";
  rootDir(dir_.path());
  rootDir(units);
  rootDir(standin);
  // The bind over /usr/bin/systemctl hides the real binary, so a copy is kept where the units bind
  // still shows it.
  fs::copy_file("/usr/bin/systemctl", standin + "/systemctl.real");
  std::string sudoers = dir_.sub("sudoers.d");
  rootDir(sudoers);
  std::string w = dataRoot + "/web", unit = "vqx-web-" + account.uid + ".service";
  std::string user = account.name + " ALL=(root) NOPASSWD: ";
  std::string rules;
  // Untrust's removal also names the entry's links in the certificate
  // directory, one of them named by the authority's subject hash.
  for (const auto& command :
       {"/usr/bin/install -o root -g root -m 0644 -- " + w + "/router.service /etc/systemd/system/" + unit,
        std::string("/usr/bin/systemctl daemon-reload"), "/usr/bin/systemctl enable --now " + unit,
        "/usr/bin/systemctl restart --no-block " + unit, std::string("/usr/bin/readlink -- /proc/*/exe"),
        "/usr/bin/install -o root -g root -m 0644 -- " + w + "/storage/pki/authorities/local/root.crt " + trustEntry(),
        "/usr/bin/rm -f -- " + trustEntry(), "/usr/bin/rm -f -- " + trustEntry() + " /etc/ssl/certs/*",
        std::string("/usr/sbin/update-ca-certificates")}) {
    rules += user + command + "\n";
  }
  // This sudoers.d hides the stand-in loginctl's own, so its rule goes here.
  rules += loginctl_.rule();
  writeFile(sudoers + "/vqx-test", rules, 0440);
  std::string authorities = dir_.sub("ca-certificates"), certs = dir_.sub("certs");
  for (const auto& [from, to] :
       {std::pair{"/usr/local/share/ca-certificates", authorities}, std::pair{"/etc/ssl/certs", certs}}) {
    rootDir(to);
    // Links stay links, so those in certs that point into the authorities directory resolve to the
    // private copy once both are bound.
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  loginctl_.setLingering(account.uid, true);
  binds_ = {{buildDir + "/tests/support/vqx_system_systemctl", "/usr/bin/systemctl"},
            loginctl_.bind(),
            {units, "/etc/systemd/system"},
            {sudoers, "/etc/sudoers.d"},
            {authorities, "/usr/local/share/ca-certificates"},
            {certs, "/etc/ssl/certs"}};
}

RouterPlatform::~RouterPlatform() {
  std::string state = dir_.sub("units/.vqx-standin/vqx-web-" + account_.uid + ".service.state");
  if (fs::exists(state)) {
    pid_t pid = std::stoi(readFile(state));
    // kill() treats 0 and negative numbers as process groups, and 1 is init.
    if (pid > 1) ::kill(pid, SIGTERM);
  }
  // Our units go with the data root they name.
  std::string units = account_.home + "/.config/systemd/user";
  // With the error code, a missing directory gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(units, ec)) {
    // The newline after the data root makes the match exact: /home/ann/vqx does not match a unit
    // of /home/ann/vqx2.
    if (e.is_regular_file() && !e.is_symlink() &&
        core::hasPrefix(readFile(e.path()), "# Managed by VQX web.\n# Workspace: " + dataRoot_ + "\n")) {
      fs::remove(e.path());
    }
  }
  // Runs after the removal above, which leaves the enabled units' links dangling.
  for (const auto& e : fs::directory_iterator(units + "/default.target.wants", ec)) {
    if (e.is_symlink() && !fs::exists(e.path())) fs::remove(e.path());
  }
}

// The constructor writes this path into its sudo rules, so account_ and dataRoot_ must be set
// before the first call.
std::string RouterPlatform::trustEntry() const {
  return "/usr/local/share/ca-certificates/vqx-" + account_.uid + "-" + catalog::sha256Hex(dataRoot_).substr(0, 16) +
         ".crt";
}

}  // namespace vqx::testing
