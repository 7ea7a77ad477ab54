/*
 * Reports the state of local .test DNS, installs and removes it from a normal account, and carries
 * out the helper's own actions. enable copies the running executable to a path named after its
 * digest, checks the copy and runs it through sudo; that process arrives in rootCommand with the
 * action install. disable does the same with remove, using the helper named in the receipt. The
 * receipt ties the steps together: inspect takes it as proof of installation, and the serve and
 * route actions run only from the helper it names.
 */
#include "internal/localdns/localdns.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "internal/core/fields.h"
#include "internal/core/files.h"
#include "internal/localdns/responder.h"
#include "internal/localdns/route.h"
#include "internal/localdns/system.h"

namespace vqx::localdns {

namespace {

const core::Fields<Inspection>& inspectionFields() {
  static const core::Fields<Inspection> table{
      core::field("installed", &Inspection::installed),
      core::field("running", &Inspection::running),
      core::field("routing", &Inspection::routing),
      core::field("address", &Inspection::address),
      core::field("domain", &Inspection::domain),
      core::field("message", &Inspection::message, core::Presence::omitEmpty),
  };
  return table;
}

}  // namespace

core::Json toJson(const Inspection& s) { return inspectionFields().encode(s); }

namespace {

bool unitActive(const core::Context& context, std::string_view unit) {
  // Only success counts as active; an error from run, whatever its cause, reads as not active.
  return run(context, "systemctl", {"is-active", "--quiet", std::string(unit)}).has_value();
}

// The file's bytes match the digest, trusted as a root-owned regular file.
bool trustedCopy(const std::string& path, const std::string& sha256) {
  // Ownership and file type are checked before the content is hashed, and a file that cannot be
  // hashed counts as a mismatch.
  if (!trustedPathPolicy(path, false, false)) return false;
  auto sum = hashFile(path);
  return sum && *sum == sha256;
}

}  // namespace

Result<Inspection> inspect(const core::Context& context) {
  Inspection s;
  // Set before the receipt is read, so a status without an installation carries them too. The
  // address must stay the one rootCommand passes to serve.
  s.address = "127.0.0.2:53";
  s.domain = "~test";
  auto record = readReceipt();
  if (!record) {
    if (receiptMissing(record.error())) {
      s.message = "Local DNS is not installed.";
      return s;
    }
    // An earlier helper that ran under a strict umask left its state
    // unreadable; enabling again repairs it.
    if (record.error().is(EACCES)) {
      return core::fail(std::string(kStateDir) + " cannot be read by this account; run vqx dns enable to repair it");
    }
    return std::unexpected(record.error());
  }
  // The receipt alone decides installed; running and routing come from systemd, so an installation
  // with a stopped unit is reported as such.
  s.installed = true;
  s.running = unitActive(context, kResponderUnit);
  s.routing = unitActive(context, kRouteUnit);
  if (!s.running || !s.routing) s.message = "Local DNS is installed but not fully running.";
  return s;
}

std::string resolverState(const core::Context& context, const std::string& resolvectlPath) {
  // The package that brings the daemon brings its command-line tool too, and
  // enable needs both.
  if (!core::lstatPath(resolvectlPath)) return "missing";
  return run(context, "systemctl", {"is-active", "--quiet", "systemd-resolved.service"}) ? "active" : "inactive";
}

Status enable(const core::Context& context) {
  // Root is refused here, while rootCommand demands it for everything but serve.
  if (::geteuid() == 0) {
    return core::fail("run vqx dns enable as your normal Linux account; sudo is requested for its system integration");
  }
  // Tested before anything is copied, so a refusal leaves the system as it was.
  if (!run(context, "systemctl", {"is-active", "--quiet", "systemd-resolved.service"})) {
    return core::fail("local DNS requires Linux with active systemd-resolved; no system DNS settings were changed");
  }
  if (auto ok = trustedPathPolicy("/usr/local/lib", true, false); !ok) return ok;
  auto exe = core::executablePath();
  if (!exe) return std::unexpected(exe.error());
  auto st = core::lstatPath(*exe);
  if (!st || !S_ISREG(st->st_mode)) return core::fail("VQX executable is not a regular file");
  auto sum = hashFile(*exe);
  if (!sum) return std::unexpected(sum.error());
  // With the digest in the name, a changed executable gets a new path, and an unchanged one finds
  // its earlier copy and skips the install.
  std::string target = std::string(kHelperPrefix) + *sum;

  auto existing = core::lstatPath(target);
  // Only ENOENT means that the copy has yet to be made; after any other error it is unknown what
  // is there.
  if (!existing && !existing.error().is(ENOENT)) return std::unexpected(existing.error());
  if (!existing) {
    auto install = toolPath("install");
    if (!install) return std::unexpected(install.error());
    // The copy is made under a name with the process ID, such as the target plus ".new-4321", so
    // the final name never shows a half-written file.
    std::string staging = target + ".new-" + std::to_string(::getpid());
    if (core::pathExists(staging)) return core::fail("DNS installation staging path is already occupied");
    if (auto ok = sudo(context, {*install, "-o", "root", "-g", "root", "-m", "0755", "--", *exe, staging}); !ok) return ok;
    // The digest was taken before the copy, so an executable replaced in between is caught here,
    // before the copy gets its final name.
    if (!trustedCopy(staging, *sum)) return core::fail("VQX changed while copying the DNS helper; refusing to execute it");
    auto mv = toolPath("mv");
    if (!mv) return std::unexpected(mv.error());
    // With -n, mv leaves a target alone that appeared in the meantime; the check below then
    // decides whether that file will do.
    if (auto ok = sudo(context, {*mv, "-n", "--", staging, target}); !ok) return ok;
  }
  // Covers both ways of getting here, a copy found in place and one just moved, before it is run
  // as root.
  if (!trustedCopy(target, *sum)) return core::fail("root-owned DNS helper does not match the current executable");
  return sudo(context, {target, "internal-local-dns", "install"});
}

Status disable(const core::Context& context) {
  auto record = readReceipt();
  if (!record) return std::unexpected(record.error());
  // The recorded helper is run, not the current executable, which may be a different build from
  // the one installed.
  return sudo(context, {record->helper, "internal-local-dns", "remove"});
}

Status rootCommand(const core::Context& context, const std::string& action) {
  // sudo hands on the account's umask (with 022 added): what the helper
  // makes must not depend on it, nor what the responder may read.
  ::umask(022);
  auto helper = self();
  if (!helper) return std::unexpected(helper.error());
  // Handled before the root check, so the responder can run under an unprivileged account. serve
  // blocks until the context is cancelled or listening fails.
  if (action == "serve") {
    auto record = readReceipt();
    if (!record) return std::unexpected(record.error());
    if (record->helper != helper->path) return core::fail("DNS helper receipt mismatch");
    return serve(context, "127.0.0.2:53");
  }
  if (::geteuid() != 0) return core::fail("the local DNS system helper requires root");
  if (action == "install" || action == "remove") {
    if (action == "install") {
      // The state directory is prepared before the lock is taken, and only for install; remove
      // goes straight to the lock.
      if (auto ok = prepareStateDirectory(); !ok) return ok;
    }
    // One lock covers both actions, so an install and a removal cannot interleave.
    return withLock([&]() -> Status {
      if (action == "install") return install(context, helper->path, helper->sha256);
      return remove(context, helper->path);
    });
  }
  if (action == "route-start" || action == "route-stop") {
    auto record = readReceipt();
    if (!record) return std::unexpected(record.error());
    // A copy left from another build has a different path and is refused, so only the installed
    // helper changes the routing.
    if (record->helper != helper->path) return core::fail("DNS route helper receipt mismatch");
    return action == "route-start" ? routeStart(context) : routeStop(context);
  }
  return core::fail("unknown local DNS helper action");
}

}  // namespace vqx::localdns
