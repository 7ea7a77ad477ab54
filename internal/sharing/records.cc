// Share records, their status and the share unit: what every sharing
// operation reads, and the checks that decide whether a record, a worker
// report or a unit file can be trusted.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/catalog/sha256.h"
#include "internal/core/fields.h"
#include "internal/core/files.h"
#include "internal/core/rfc3339.h"
#include "internal/core/text.h"
#include "internal/sharing/shares.h"
#include "internal/web/quoting.h"
#include "internal/workspace/workspace.h"

namespace vqx::sharing {

using web::domain;
using web::localDomain;
using web::systemQuote;

namespace {

using SystemClock = std::chrono::system_clock;

// shareStatus uses a worker report only while it is younger than this: one 14 seconds old counts,
// one exactly 15 seconds old does not.
constexpr auto kReportTrust = std::chrono::seconds(15);
// Upper bound, 65536 bytes, on what checkShareUnit will read from a unit file before hashing it.
constexpr std::size_t kMaxShareUnit = 64 * 1024;

bool isShareID(std::string_view text) { return core::isLowerHex(text, 32); }

// A host name that is already in its normal form.
bool normalHost(const std::string& name) {
  // The name must come back from domain() unchanged. A spelling it accepts but rewrites is
  // refused, so stored domains can be compared as plain strings, as shareInfo does.
  auto normal = domain(name);
  return normal && *normal == name;
}

// An empty string is not an error: out keeps the value it had. For createdAt, loadShare later
// refuses a time still at the epoch.
Status readTime(const core::Json& value, std::string_view member, SystemClock::time_point& out) {
  std::string text;
  if (auto s = core::readMember(value, member, text); !s) return s;
  if (text.empty()) return core::ok();
  auto t = core::parseRFC3339(text);
  if (!t) return core::fail("invalid JSON: member " + core::quote(member) + " must be an RFC 3339 time");
  out = *t;
  return core::ok();
}

// Compares against the header's list, so a phase missing there makes loadShare refuse the record
// and shareRecords fail as a whole.
bool knownPhase(std::string_view phase) {
  return std::find(std::begin(kSharePhases), std::end(kSharePhases), phase) != std::end(kSharePhases);
}

}  // namespace

bool lowerUUID(std::string_view text) {
  if (text.size() != 36) return false;
  // 32 digits and 4 hyphens make 36 characters. The groups of 8, 4, 4, 4 and 12 put the hyphens at
  // 8, 8+1+4=13, 18 and 23; every other position must hold a lowercase hex digit.
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !core::isLowerHex(text.substr(i, 1), 1)) return false;
  }
  return true;
}

namespace {

void writeShareTime(const SystemClock::time_point& t, core::Json& slot) { slot = core::formatRFC3339(t); }

// Pairs the writer and the reader, so createdAt and updatedAt go through the same RFC 3339
// conversion in both directions.
const core::Codec<SystemClock::time_point> kShareTime{writeShareTime, readTime};

const core::Fields<Share>& shareFields() {
  using core::Presence;
  // Built on the first call and kept for the life of the process. Encoding and decoding share this
  // one table, so a member added to Share reaches share.json only when it is listed here too.
  static const core::Fields<Share> table{
      core::field("id", &Share::id),
      core::field("siteID", &Share::siteID),
      core::field("domain", &Share::domain),
      core::field("packageID", &Share::packageID),
      core::field("mode", &Share::mode),
      core::field("hostname", &Share::hostname, Presence::omitEmpty),
      core::field("zone", &Share::zone, Presence::omitEmpty),
      core::field("zoneID", &Share::zoneID, Presence::omitEmpty),
      core::field("accountID", &Share::accountID, Presence::omitEmpty),
      core::field("tunnelID", &Share::tunnelID, Presence::omitEmpty),
      core::field("dnsID", &Share::dnsID, Presence::omitEmpty),
      core::field("enabled", &Share::enabled),
      core::field("phase", &Share::phase),
      core::field("unitSHA256", &Share::unitSHA256, Presence::omitEmpty),
      core::field("createdAt", &Share::createdAt, kShareTime),
  };
  return table;
}

const core::Fields<ShareRuntime>& runtimeReportFields() {
  static const core::Fields<ShareRuntime> table{
      core::field("id", &ShareRuntime::id),
      core::field("ready", &ShareRuntime::ready),
      core::field("hostname", &ShareRuntime::hostname, core::Presence::omitEmpty),
      core::field("message", &ShareRuntime::message),
      core::field("updatedAt", &ShareRuntime::updatedAt, kShareTime),
  };
  return table;
}

const core::Fields<ShareStatus>& shareStatusFields() {
  // The share is nested as an object of its own through shareFields(), so a status shows the
  // record with the same keys as share.json.
  static const core::Fields<ShareStatus> table{
      core::recordField("share", &ShareStatus::share, shareFields(), "share record"),
      core::field("running", &ShareStatus::running),
      core::field("ready", &ShareStatus::ready),
      core::field("url", &ShareStatus::url, core::Presence::omitEmpty),
      core::field("message", &ShareStatus::message),
  };
  return table;
}

const core::Fields<ShareZone>& shareZoneFields() {
  static const core::Fields<ShareZone> table{
      core::field("id", &ShareZone::id),
      core::field("name", &ShareZone::name),
      core::field("accountID", &ShareZone::accountID),
  };
  return table;
}

// A list of records, each an object written by its table.
template <class R>
core::Json recordList(const std::vector<R>& records, const core::Fields<R>& table) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  core::Json out = core::Json::array();
  for (const auto& record : records) out.push_back(table.encode(record));
  return out;
}

}  // namespace

core::Json toJson(const Share& share) { return shareFields().encode(share); }
Result<Share> shareFromJson(const core::Json& value) { return shareFields().decode(value, "share record"); }
core::Json toJson(const ShareRuntime& report) { return runtimeReportFields().encode(report); }
Result<ShareRuntime> shareRuntimeFromJson(const core::Json& value) {
  return runtimeReportFields().decode(value, "share status");
}

core::Json toJson(const ShareStatus& status) { return shareStatusFields().encode(status); }
core::Json toJson(const std::vector<ShareStatus>& statuses) { return recordList(statuses, shareStatusFields()); }
core::Json toJson(const std::vector<ShareZone>& zones) { return recordList(zones, shareZoneFields()); }

bool validQuickHost(std::string_view name) {
  // At most 253 characters pass, the longest a DNS name can be in text form.
  if (name.size() >= 254) return false;
  std::string suffix = "." + std::string(kQuickTunnelDomain);
  if (!name.ends_with(suffix)) return false;
  // The label is everything before the suffix, so a name with further labels keeps a dot in it and
  // fails the character check below.
  std::string_view label = name.substr(0, name.size() - suffix.size());
  if (label.empty() || label.front() == '-' || label.back() == '-') return false;
  // Zero matches no hyphen, so the first character never counts as a repeat. In "a--b" the second
  // hyphen finds the first one in previous and the name is refused.
  char previous = 0;
  for (char c : label) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-') return false;
    if (c == '-' && previous == '-') return false;
    previous = c;
  }
  return true;
}

std::string shareUnitName(const std::string& id) { return "vqx-share-" + id + ".service"; }

// The text depends on the arguments alone, so equal inputs give equal bytes. That matters because
// a unit is recognised by the SHA-256 of its whole content: even a changed space gives another
// digest.
std::string shareUnitBytes(const std::string& dataRoot, const std::string& executable, const std::string& home,
                           const std::string& configDirectory, const Share& share) {
  std::string out;
  // env -i empties the environment, so the worker starts with HOME and XDG_CONFIG_HOME only.
  // systemQuote keeps each path a single argument when it holds spaces. With SendSIGKILL=no,
  // systemd does not kill processes that outlast the 90 second stop timeout, and Restart=no leaves
  // a failed worker down.
  for (const std::string& line :
       {std::string("# Managed by VQX web."), "# Workspace: " + dataRoot, std::string("[Unit]"),
        "Description=VQX public link for " + share.domain, std::string("After=network-online.target"),
        std::string("StartLimitIntervalSec=60"), std::string("StartLimitBurst=5"), std::string("[Service]"),
        std::string("Type=exec"),
        "ExecStart=/usr/bin/env -i " + systemQuote("HOME=" + home) + " " +
            systemQuote("XDG_CONFIG_HOME=" + configDirectory) + " " + systemQuote(executable) + " internal-sharing " +
            systemQuote(dataRoot) + " " + systemQuote(share.id),
        std::string("Restart=no"), std::string("KillMode=mixed"), std::string("KillSignal=SIGTERM"),
        std::string("TimeoutStopSec=90"), std::string("SendSIGKILL=no"), std::string("UMask=0077"),
        std::string("NoNewPrivileges=true"), std::string("PrivateTmp=true"), std::string("LimitNOFILE=16384"),
        std::string("StandardOutput=null"), std::string("StandardError=null")}) {
    out += line;
    // The last line gets its newline too, and it is part of the hashed bytes.
    out += '\n';
  }
  return out;
}

std::string Shares::sharingDirectory() const { return web.webDirectory() + "/sharing"; }

std::string Shares::shareDirectory(const std::string& id) const { return sharingDirectory() + "/" + id; }

std::string Shares::shareUnitPath(const std::string& id) const {
  return web.userUnitDirectory() + "/" + shareUnitName(id);
}

Result<Share> Shares::loadShare(const std::string& id) const {
  // Must come before the path is built: 32 hex digits cannot hold a slash or "..", so the id
  // cannot lead out of the sharing directory.
  if (!isShareID(id)) return core::fail("invalid share identity");
  auto document = workspace::read(shareDirectory(id) + "/share.json");
  if (!document) return std::unexpected(document.error());
  auto share = shareFromJson(*document);
  if (!share) return share;
  // The id inside the record must match the directory it was read from, so a record copied into
  // another share's directory is refused.
  if (!normalHost(share->domain) || share->id != id || !isShareID(share->siteID) ||
      !core::isValidName(share->packageID)) {
    return core::fail("invalid share registration");
  }
  // An empty unitSHA256 is allowed and means no unit digest is recorded; checkShareUnit then
  // reports the unit as absent.
  if ((share->mode != "quick" && share->mode != "named") || share->createdAt == SystemClock::time_point{} ||
      !knownPhase(share->phase) || !(share->unitSHA256.empty() || core::isLowerHex(share->unitSHA256, 64))) {
    return core::fail("invalid share lifecycle record");
  }
  if (share->mode == "named") {
    // The added dot demands a real subdomain: with zone "example.com", "app.example.com" passes,
    // while "example.com" and "myexample.com" do not.
    if (!isShareID(share->zoneID) || !isShareID(share->accountID) || share->hostname.empty() ||
        !share->hostname.ends_with("." + share->zone) || share->zone.empty() || localDomain(share->zone)) {
      return core::fail("invalid named share registration");
    }
    if (auto host = domain(share->hostname); !host) return std::unexpected(host.error());
  }
  // Both ids may be empty, as they are before the resources exist. The check runs for quick shares
  // as well.
  if (!(share->tunnelID.empty() || lowerUUID(share->tunnelID)) ||
      !(share->dnsID.empty() || isShareID(share->dnsID))) {
    return core::fail("invalid Cloudflare resource identity");
  }
  return share;
}

// Nothing is checked here; loadShare judges the record when it is next read. share.id chooses the
// directory, so it must be set before the call.
Status Shares::saveShare(const Share& share) const {
  return workspace::atomic(shareDirectory(share.id) + "/share.json", toJson(share));
}

Result<std::vector<Share>> Shares::shareRecords() const {
  std::vector<Share> shares;
  std::string directory = sharingDirectory();
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) {
    // A missing sharing directory means no shares yet, so the answer is an empty list; other open
    // errors are reported.
    if (errno == ENOENT) return shares;
    return std::unexpected(core::pathError("open", directory, errno));
  }
  // The entry types come with the listing; only a file system that does
  // not give them costs a stat per entry.
  std::vector<std::pair<std::string, unsigned char>> entries;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it
  // has to be cleared first.
  errno = 0;
  while (dirent* entry = ::readdir(listing)) {
    // Names that are not share ids, "." and ".." among them, are skipped. The name is copied
    // because the next readdir may overwrite the entry.
    if (isShareID(entry->d_name)) entries.emplace_back(entry->d_name, entry->d_type);
  }
  // Saved before closedir, which may change errno.
  int listError = errno;
  ::closedir(listing);
  if (listError != 0) return std::unexpected(core::pathError("readdir", directory, listError));
  for (const auto& [name, type] : entries) {
    bool isDirectory = type == DT_DIR;
    if (type == DT_UNKNOWN) {
      // lstat does not follow links, so a symbolic link named like a share id is not taken for a
      // directory and fails the listing.
      auto st = core::lstatPath(shareDirectory(name));
      if (!st) return std::unexpected(st.error());
      isDirectory = S_ISDIR(st->st_mode);
    }
    if (!isDirectory) return core::fail("invalid sharing directory");
    auto share = loadShare(name);
    if (!share) return std::unexpected(share.error());
    shares.push_back(std::move(*share));
  }
  // Sorted by position, so that whole records move only once.
  std::vector<std::pair<SystemClock::time_point, std::size_t>> order;
  order.reserve(shares.size());
  for (std::size_t i = 0; i < shares.size(); ++i) order.emplace_back(shares[i].createdAt, i);
  // Newest first. std::sort is not stable, so records with equal times have no promised order.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Share> sorted;
  sorted.reserve(shares.size());
  // Times 10, 30, 20 give the positions 1, 2, 0. Each position occurs once, so no record is moved
  // from twice.
  for (const auto& [time, i] : order) sorted.push_back(std::move(shares[i]));
  return sorted;
}

Status Shares::checkShareUnit(const Share& share) const {
  std::string path = shareUnitPath(share.id);
  // Gives the same error as a missing file, so callers need handle only one case for "no unit".
  if (share.unitSHA256.empty()) return std::unexpected(core::pathError("lstat", path, ENOENT));
  if (auto s = web.checkUnit(path, false); !s) return s;
  auto text = core::readFileNoFollow(path, kMaxShareUnit);
  if (!text) return std::unexpected(text.error());
  // The file is compared with the digest in the record, not with freshly built text, so a unit
  // stays valid when shareUnitBytes later changes.
  if (catalog::sha256Hex(*text) != share.unitSHA256) {
    return core::fail("the sharing unit was changed externally; it was left untouched");
  }
  return core::ok();
}

// Each step needs the one before it: enabled, unit intact, unit active, then a fresh report. The
// first that fails ends the walk, and its message is the answer.
ShareStatus Shares::shareStatus(const core::Context& ctx, const Share& share) const {
  ShareStatus status{.share = share, .message = "Stopped"};
  if (!share.enabled) {
    if (share.phase != "stopped") {
      status.message = "Cleanup needed. Run share stop again to finish removing the owned resources.";
    }
    return status;
  }
  status.message = "Connecting";
  // Any failure lands here, whether the unit is missing, unreadable or changed, and running stays
  // false without asking systemd.
  if (!checkShareUnit(share)) {
    status.message = "Sharing unit needs repair";
    return status;
  }
  status.running = web.active(ctx, true, shareUnitName(share.id));
  if (!status.running) {
    status.message = "Not connected";
    return status;
  }
  auto document = workspace::read(shareDirectory(share.id) + "/status.json");
  // From here on, a missing, unreadable, foreign or stale report leaves the share running but not
  // ready, with the message "Connecting".
  if (!document) return status;
  auto report = shareRuntimeFromJson(*document);
  if (!report || report->id != share.id) return status;
  auto age = SystemClock::now() - report->updatedAt;
  // A negative age means the report is dated in the future, for example after the clock was set
  // back; it is ignored like an old one.
  if (age < SystemClock::duration::zero() || age >= kReportTrust) return status;
  status.ready = report->ready;
  status.message = report->message;
  // The URL is given only for a host that fits the record: the exact recorded name, or one of the
  // quick-link form. Otherwise ready and message still stand and url stays empty.
  if (!report->hostname.empty() && ((share.mode == "named" && report->hostname == share.hostname) ||
                                    (share.mode == "quick" && validQuickHost(report->hostname)))) {
    status.url = "https://" + report->hostname;
  }
  return status;
}

Result<std::vector<ShareStatus>> Shares::shares(const core::Context& ctx) const {
  auto records = shareRecords();
  if (!records) return std::unexpected(records.error());
  std::vector<ShareStatus> out;
  for (const auto& share : *records) {
    // Stopped records are dropped before shareStatus runs, so history costs no unit check.
    if (share.phase != "stopped") out.push_back(shareStatus(ctx, share));
  }
  return out;
}

Result<ShareStatus> Shares::shareInfo(const core::Context& ctx, const std::string& domain) const {
  auto records = shareRecords();
  if (!records) return std::unexpected(records.error());
  for (const auto& share : *records) {
    // Records come newest first, so the first match is the newest. The comparison is exact, so the
    // domain must be given in its normal form.
    if (share.domain == domain) return shareStatus(ctx, share);
  }
  return core::fail("this site has no share");
}

}  // namespace vqx::sharing
