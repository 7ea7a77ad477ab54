// Starting and stopping a share. Both run wholly under the sharing lock and
// save every phase before the step it announces, so that a stop after a
// failure or a crash at any point can finish the work from the record.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/sharing/shares.h"
#include "internal/sharing/worker.h"
#include "internal/web/generations.h"
#include "internal/web/local_router.h"
#include "internal/workspace/workspace.h"

namespace vqx::sharing {

using web::ownedPath;
using web::persistent;
using web::readPointer;
using web::routerUnit;
using web::Site;

namespace {

// Marks unfinished share directories inside the sharing directory. Staging there makes the later
// rename a move within one directory, and removeLeftovers deletes whatever carries this prefix, so
// a finished share must not use it.
constexpr std::string_view kStagingPrefix = ".vqx-share-";
constexpr auto kReadinessPoll = std::chrono::milliseconds(300);

const char kConnectorFailed[] =
    "the connector could not start; run share stop to remove any pending resources before retrying";

// A share directory appears only complete: it is made and filled under a
// reserved name, then renamed to the id without replacing anything.
Status renameNoReplace(const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE makes the kernel fail with EEXIST when the target exists, in one step; a
  // separate check before a plain rename would leave a gap between the two.
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(core::pathError("rename", to, errno));
  }
  return core::ok();
}

// Share directories a start left half-made: they hold nothing outside the
// machine, since nothing is requested before the rename. Links are removed
// as links, never followed.
void removeLeftovers(const std::string& sharing) {
  // Best effort: an unreadable directory or a failed removal does not stop the caller. It must run
  // under the sharing lock, as both callers do, or it could delete the staging directory of a
  // start in progress.
  auto names = core::listDirectory(sharing);
  if (!names) return;
  for (const auto& name : *names) {
    if (!name.starts_with(kStagingPrefix)) continue;
    std::error_code ignored;
    std::filesystem::remove_all(sharing + "/" + name, ignored);
  }
}

// True for a failure that means the file is absent. Stop accepts that as work already done, while
// other failures still end it.
bool missingFile(const Status& s) { return !s && s.error().is(ENOENT); }

}  // namespace

// Proves that the site answers before it is shared. The response status is not examined, so a 404
// or 500 passes too; what counts is that the connection, verified for HTTPS, yields a response
// within 12 seconds or the caller's shorter limit.
Status checkShareOrigin(const core::Context& ctx, const http::Client& transport, const Site& site) {
  auto limited = core::Context::withTimeout(ctx, std::chrono::seconds(12));
  http::Request request;
  request.method = "HEAD";
  request.url = std::string(site.tls == "off" ? "http://" : "https://") + site.domain + "/";
  auto response = transport.open(limited.context, request);
  limited.cancel();
  if (!response) {
    return core::fail(
        "the local site could not be reached with a verified connection; fix its routing or HTTPS before sharing");
  }
  response->close();
  return core::ok();
}

Result<ShareStatus> Shares::startShare(const core::Context& ctx, const std::string& domain,
                                        const CFClientFactory& factory, const std::string& packageID,
                                        const std::string& zone, const std::string& subdomain,
                                        const std::string& tokenFile) const {
  return startShareWith(ctx, domain, factory, packageID, zone, subdomain, tokenFile, ShareStartSettings{});
}

Result<ShareStatus> Shares::startShareWith(const core::Context& ctx, const std::string& domain,
                                            const CFClientFactory& factory, const std::string& packageID,
                                            const std::string& zone, const std::string& subdomain,
                                            const std::string& tokenFile, const ShareStartSettings& settings) const {
  if (auto s = validateShareOptions(zone, subdomain, tokenFile); !s) return std::unexpected(s.error());
  if (auto s = workspace::ensure(sharingDirectory()); !s) return std::unexpected(s.error());
  // Replaced just before the lambda returns ok; on the other paths the error from withLock is
  // returned instead.
  Result<ShareStatus> result = core::fail("share start did not run");
  auto locked = workspace::withLock(ctx, sharingDirectory(), [&]() -> Status {
    removeLeftovers(sharingDirectory());
    auto pointed = readPointer(web.root(), "active");
    if (!pointed) return std::unexpected(pointed.error());
    auto site = find(*pointed, domain);
    if (!site) return std::unexpected(site.error());
    if (!site->enabled || !web.active(ctx, false, routerUnit())) {
      return core::fail("start the site and its web router before sharing it");
    }
    auto records = shareRecords();
    if (!records) return std::unexpected(records.error());
    // One unfinished share blocks its site, whatever the phase: a record left at "preparing" or
    // "starting" by a failed start may still have resources to remove. Stopped records do not
    // count.
    for (const auto& other : *records) {
      if (other.siteID == site->id && other.phase != "stopped") {
        return core::fail("this site already has a share or pending cleanup; run share stop before creating another");
      }
    }
    auto package = web.load(web.root(), packageID);
    if (!package) return std::unexpected(package.error());
    if (package->package.kind != "cloudflared" || !package->package.executables.contains("cloudflared")) {
      return core::fail("sharing requires an authenticated Cloudflare connector package");
    }
    {
      auto transport = settings.transport(web.root(), *pointed, *site);
      if (!transport) return std::unexpected(transport.error());
      if (auto s = checkShareOrigin(ctx, *transport, *site); !s) return s;
    }
    std::error_code made;
    std::filesystem::create_directories(web.userUnitDirectory(), made);
    if (made) return std::unexpected(core::pathError("mkdir", web.userUnitDirectory(), made.value()));
    if (auto s = ownedPath(web.userUnitDirectory(), true, false); !s) return s;
    // Asks the user manager a harmless question first, so that a missing manager is found before a
    // tunnel or DNS record is requested and not when the unit is started.
    if (!web.run(ctx, false, "systemctl", {"--user", "show-environment"}).status) {
      return core::fail("the user systemd manager is unavailable; enable VQX startup first");
    }

    Share share{.id = workspace::id(), .siteID = site->id, .domain = site->domain, .packageID = packageID,
                .mode = "quick", .enabled = true, .phase = "preparing",
                .createdAt = std::chrono::system_clock::now()};
    // Stays empty for a quick share; the later steps test it to decide whether there are
    // Cloudflare resources and a token to handle.
    std::optional<CFClient> client;
    std::string token;
    if (!zone.empty()) {
      auto read = readCFToken(tokenFile.empty() ? sharingDirectory() + "/account-token" : tokenFile);
      if (!read) return std::unexpected(read.error());
      token = *read;
      client.emplace(factory(token));
      auto zones = client->zones(ctx);
      if (!zones) return std::unexpected(zones.error());
      auto chosen = std::find_if(zones->begin(), zones->end(), [&](const ShareZone& z) { return z.name == zone; });
      if (chosen == zones->end()) return core::fail("the token does not authorize the selected Cloudflare zone");
      share.mode = "named";
      share.zone = chosen->name;
      share.zoneID = chosen->id;
      share.accountID = chosen->accountID;
      // For example, subdomain "demo" in zone "example.com" gives "demo.example.com".
      share.hostname = subdomain + "." + zone;
      // Checked before the share is recorded, so a hostname already in use is refused with nothing
      // to clean up.
      auto existing = findShareRecords(ctx, *client, share);
      if (!existing) return std::unexpected(existing.error());
      if (!existing->empty()) return core::fail("the chosen hostname already has DNS records; choose another subdomain");
    }

    std::string staging = sharingDirectory() + "/" + std::string(kStagingPrefix) + share.id;
    // mkdir fails if the name exists, so the directory is new and has mode 0700 from the start.
    // Only an interrupted call is repeated.
    while (::mkdir(staging.c_str(), 0700) != 0) {
      if (errno != EINTR) return std::unexpected(core::pathError("mkdir", staging, errno));
    }
    if (auto s = workspace::atomic(staging + "/share.json", toJson(share)); !s) return s;
    // The share keeps its own copy of the token, which stopShare reads to remove the resources.
    // Replacing the stored account token or deleting the user's token file later does not affect
    // it.
    if (client) {
      if (auto s = workspace::atomicBytes(staging + "/account-token", token, 0600); !s) return s;
    }
    settings.step("staged");
    // From here on a failure leaves a record that stop can find. The rename and the directory sync
    // must both come before prepareNamedShare, or a crash could leave Cloudflare resources that no
    // record on disk mentions.
    if (auto s = renameNoReplace(staging, shareDirectory(share.id)); !s) return s;
    if (auto s = core::syncDirectory(sharingDirectory()); !s) return s;
    settings.step("preparing");
    if (client) {
      if (auto s = prepareNamedShare(ctx, share, *client); !s) return s;
      settings.step("resources-ready");
    }

    auto executable = core::executablePath();
    if (!executable) return std::unexpected(executable.error());
    // The unit names this executable, so its path has to pass the persistence check before it is
    // written into a file that outlives this process.
    if (auto s = persistent(*executable); !s) return s;
    std::string unit = shareUnitBytes(web.root(), *executable, web.home(), web.config(), share);
    // The hash of the exact unit text is what lets stop recognise the file as this share's. Until
    // it is saved an empty value tells stop that there is no unit to handle.
    share.unitSHA256 = catalog::sha256Hex(unit);
    share.phase = "starting";
    std::string unitPath = shareUnitPath(share.id);
    // Anything but a clear ENOENT refuses, including a failed lookup. This comes before the hash
    // is saved, so the record never lays claim to a unit that was there already.
    if (auto st = core::lstatPath(unitPath); st || !st.error().is(ENOENT)) {
      return core::fail("a sharing unit already exists; no unit was overwritten");
    }
    // Saved before the unit is written: after a crash between the two, stop finds a hash without a
    // file and goes on as long as the unit is not active. The other order could leave a unit that
    // the record does not know.
    if (auto s = saveShare(share); !s) return s;
    settings.step("starting");
    if (auto s = workspace::atomicBytes(unitPath, unit, 0600); !s) return s;
    settings.step("unit-written");
    // The reload comes first so that systemd knows the new unit file when it is asked to start it.
    // If either command fails the record stays at "starting", and stop does the cleanup.
    for (std::vector<std::string> args : {std::vector<std::string>{"--user", "daemon-reload"},
                                          std::vector<std::string>{"--user", "start", shareUnitName(share.id)}}) {
      if (auto ran = web.run(ctx, false, "systemctl", args); !ran.status) return ran.status;
    }
    settings.step("unit-started");

    // The wait is measured on the steady clock, so setting the system time neither shortens nor
    // extends it. The status is checked before the deadline, so even a readiness of zero gets one
    // look.
    auto deadline = std::chrono::steady_clock::now() + settings.readiness;
    for (;;) {
      ShareStatus status = shareStatus(ctx, share);
      // An interrupt cuts the unit's check short, which reads as a stopped
      // unit; the caller must hear of the interrupt, not of a failed connector.
      if (ctx.done()) return std::unexpected(ctx.err());
      if (status.ready) {
        // The active phase is saved before success is reported. If the save fails, the caller gets
        // the error while the connector runs on, and stop can still end it.
        share.phase = "active";
        if (auto s = saveShare(share); !s) return s;
        status.share = share;
        result = status;
        return core::ok();
      }
      // A unit that is no longer running will not become ready, so this fails at once without
      // using up the time. On this error and on the deadline's the record and resources stay for
      // share stop.
      if (!status.running) return core::fail(kConnectorFailed);
      if (std::chrono::steady_clock::now() >= deadline) {
        return core::fail("the link is not connected yet; check share info or run share stop to revoke it");
      }
      // Sleeps for 300 ms or for what is left, whichever is shorter: with 120 ms to go it waits
      // 120 ms, then takes a last status before giving up.
      if (ctx.waitFor(std::min<std::chrono::steady_clock::duration>(kReadinessPoll,
                                                                     deadline - std::chrono::steady_clock::now()))) {
        return std::unexpected(ctx.err());
      }
    }
  });
  if (!locked) return std::unexpected(locked.error());
  return result;
}

Result<ShareStatus> Shares::stopShare(const core::Context& ctx, const std::string& domain,
                                       const CFClientFactory& factory) const {
  if (auto s = workspace::ensure(sharingDirectory()); !s) return std::unexpected(s.error());
  Result<ShareStatus> result = core::fail("share stop did not run");
  auto locked = workspace::withLock(ctx, sharingDirectory(), [&]() -> Status {
    removeLeftovers(sharingDirectory());
    auto records = shareRecords();
    if (!records) return std::unexpected(records.error());
    auto found = std::find_if(records->begin(), records->end(), [&](const Share& s) { return s.domain == domain; });
    if (found == records->end()) return core::fail("this site has no share");
    Share share = *found;
    // Stopping a stopped share succeeds and just reports its status.
    if (share.phase == "stopped") {
      result = shareStatus(ctx, share);
      return core::ok();
    }
    std::string unitPath = shareUnitPath(share.id);
    std::string unitName = shareUnitName(share.id);
    // A recorded hash means a unit may exist. A file that fails the check for another reason than
    // absence ends the stop before anything changes. A missing file is accepted only while the
    // unit is inactive, as after a crash before it was written or after it was removed.
    if (!share.unitSHA256.empty()) {
      auto checked = checkShareUnit(share);
      if (!checked && !missingFile(checked)) return checked;
      if (missingFile(checked) && web.active(ctx, true, unitName)) {
        return core::fail(
            "the sharing unit file is missing while its process is active; restore the exact owned unit before "
            "stopping it");
      }
    }
    share.enabled = false;
    // The "creating-tunnel" phase is kept, so the saved record still tells that the stop began
    // while a tunnel was being created; other phases become "stopping". Saving this first means an
    // interrupted stop can be seen in the record and run again.
    if (share.phase != "creating-tunnel") share.phase = "stopping";
    if (auto s = saveShare(share); !s) return s;

    // The connector is stopped before its Cloudflare resources are removed. The second look with
    // active guards against a stop command that succeeds while the unit still runs; the resources
    // are then kept.
    if (!share.unitSHA256.empty()) {
      auto st = core::lstatPath(unitPath);
      if (st) {
        if (auto ran = web.run(ctx, false, "systemctl", {"--user", "stop", unitName}); !ran.status) return ran.status;
        if (web.active(ctx, true, unitName)) return core::fail("the share has not stopped; external resources were retained");
      } else if (!st.error().is(ENOENT)) {
        return std::unexpected(st.error());
      }
    }
    if (share.mode == "named") {
      // Uses the share's own token copy, which is why the secrets are deleted further down, after
      // the removal has succeeded.
      auto token = readCFToken(shareDirectory(share.id) + "/account-token");
      if (!token) return std::unexpected(token.error());
      if (auto s = removeNamedShare(ctx, share, factory(*token)); !s) return s;
    }
    if (!share.unitSHA256.empty()) {
      // Checked again right before the unlink, because the file may have changed during the
      // systemctl and Cloudflare calls. The unit file is kept until the removal has succeeded, so
      // a stop that failed there can be repeated with the unit still in place.
      auto checked = checkShareUnit(share);
      if (checked) {
        if (::unlink(unitPath.c_str()) != 0) return std::unexpected(core::pathError("remove", unitPath, errno));
        if (auto ran = web.run(ctx, false, "systemctl", {"--user", "daemon-reload"}); !ran.status) return ran.status;
      } else if (!missingFile(checked)) {
        return checked;
      }
    }
    // Missing files are fine here, since a share need not have all three. One that is present must
    // pass the ownership check before it is unlinked; share.json stays as the record of the
    // stopped share.
    for (const char* name : {"account-token", "tunnel-credentials.json", "connector.json"}) {
      std::string path = shareDirectory(share.id) + "/" + name;
      auto owned = ownedPath(path, false, true);
      if (owned) {
        if (::unlink(path.c_str()) != 0) return std::unexpected(core::pathError("remove", path, errno));
      } else if (!missingFile(owned)) {
        return owned;
      }
    }
    // Saved last: "stopped" lets startShareWith share the site again and makes later stops return
    // early, so it must not be written while work remains. The cleared hash says that no unit
    // belongs to this record any more.
    share.phase = "stopped";
    share.unitSHA256.clear();
    if (auto s = saveShare(share); !s) return s;
    result = shareStatus(ctx, share);
    return core::ok();
  });
  if (!locked) return std::unexpected(locked.error());
  return result;
}

}  // namespace vqx::sharing
