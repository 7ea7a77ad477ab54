// Public links for sites: the share record and its status, the small
// Cloudflare API client the named shares use, and the pure checks the share
// commands and other tools share, and the operations that read or change
// shares. Of the web part it takes the committed sites, the private router
// transport and the account (its units and packages).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/http/client.h"
#include "internal/sharing/domains.h"
#include "internal/sharing/options.h"
#include "internal/web/account.h"
#include "internal/web/local_router.h"
#include "internal/web/site.h"

namespace vqx::sharing {

// The eleven lifecycle phases, in the order a share passes through them.
inline constexpr std::string_view kSharePhases[] = {
    "preparing",   "creating-tunnel", "tunnel-created", "creating-dns",      "resources-ready", "starting",
    "active",      "stopping",        "dns-removed",    "resources-removed", "stopped"};

// One share, stored as share.json in its directory. JSON keys in this
// order: id, siteID, domain, packageID, mode, hostname, zone, zoneID,
// accountID, tunnelID, dnsID (those six left out when empty), enabled,
// phase, unitSHA256 (left out when empty), createdAt.
struct Share {
  std::string id;
  std::string siteID;
  std::string domain;
  std::string packageID;
  std::string mode;  // "quick" or "named"
  std::string hostname;
  std::string zone;
  std::string zoneID;
  std::string accountID;
  std::string tunnelID;
  std::string dnsID;
  bool enabled = false;
  std::string phase;
  std::string unitSHA256;
  std::chrono::system_clock::time_point createdAt{};

  bool operator==(const Share&) const = default;
};
core::Json toJson(const Share& share);
// Decodes the fields without judging them (loadShare does).
Result<Share> shareFromJson(const core::Json& value);

// The worker's report, status.json of the share: id, ready, hostname (left
// out when empty), message, updatedAt.
struct ShareRuntime {
  std::string id;
  bool ready = false;
  std::string hostname;
  std::string message;
  std::chrono::system_clock::time_point updatedAt{};
};
core::Json toJson(const ShareRuntime& report);
Result<ShareRuntime> shareRuntimeFromJson(const core::Json& value);

// What every share command answers: share, running, ready, url (left out
// when empty), message.
struct ShareStatus {
  Share share;
  bool running = false;
  bool ready = false;
  std::string url;
  std::string message;
};
core::Json toJson(const ShareStatus& status);
core::Json toJson(const std::vector<ShareStatus>& statuses);

// A zone the stored token may publish under: id, name, accountID.
struct ShareZone {
  std::string id;
  std::string name;
  std::string accountID;

  bool operator==(const ShareZone&) const = default;
};
core::Json toJson(const std::vector<ShareZone>& zones);

// A tunnel as the API describes it; deleted_at is empty while it is not
// deleted.
struct CFTunnel {
  std::string id;
  std::string name;
  std::string accountTag;
  std::string configSrc;
  std::string deletedAt;
  bool deleted = false;
};

// A DNS record as the API describes it.
struct CFDNS {
  std::string id;
  std::string type;
  std::string name;
  std::string content;
  std::string comment;
  bool proxied = false;
};

// The status code of an API call (0 when no answer arrived) beside its
// outcome; callers treat 404 on reads and deletions as "already gone".
struct CFAnswer {
  int status = 0;
  Status outcome;
};

// Decodes the envelope's result for the caller; a failure means the API
// returned something that is not the expected resource.
using CFDecoder = std::function<Status(const core::Json& result)>;

// The client of the Cloudflare API: a bearer token, the API's base address
// (origin plus "/client/v4") and the HTTP client that carries the requests.
class CFClient {
 public:
  CFClient(std::string token, std::string base, http::Client http);

  // One request. Every request carries the bearer token, "Content-Type:
  // application/json" and "User-Agent: VQX/1"; a body is sent as compact
  // JSON. At most 2 MiB of the answer is read, and nothing is retried.
  CFAnswer call(const core::Context& ctx, const std::string& method, const std::string& pathAndQuery,
                const core::Json* body, const CFDecoder& decode) const;
  // The active zones the token may use, pages of 50, at most 20 pages.
  Result<std::vector<ShareZone>> zones(const core::Context& ctx) const;

  const std::string& base() const { return base_; }

 private:
  std::string token_;
  std::string base_;
  http::Client http_;
};

// Makes the client for a token; every operation that talks to Cloudflare is
// given one, and the commands give newCFClient.
using CFClientFactory = std::function<CFClient(const std::string& token)>;

// The product's client: the build's API origin, 30 seconds per request, no
// redirect followed, the system's certificate authorities.
CFClient newCFClient(const std::string& token);

// The trimmed token of a private token file (the owned-path check for a
// secret, at most 4096 bytes, only the token's characters).
Result<std::string> readCFToken(const std::string& path);

// A host name of the quick-link form: one label of lowercase letters and
// digits in runs joined by single hyphens, then the quick-tunnel domain.
bool validQuickHost(std::string_view name);

// The share unit's text for these paths (a free function: the golden tests
// and start use it alike).
std::string shareUnitBytes(const std::string& dataRoot, const std::string& executable, const std::string& home,
                           const std::string& configDirectory, const Share& share);
// vqx-share-<id>.service.
std::string shareUnitName(const std::string& id);

// A new tunnel secret: 32 secure random bytes in standard Base64 (44
// characters). The process ends when the system has no randomness to give.
std::string randomShareSecret();

// True when the tunnel is this share's own: a lowercase UUID id, the share's
// tunnel name, the share's account, locally managed and not deleted.
bool tunnelOwned(const CFTunnel& tunnel, const Share& share);
// True when the DNS record is this share's own: a 32-hex id, the share's
// host name, a proxied CNAME to the recorded tunnel, and the share's comment.
bool dnsOwned(const Share& share, const CFDNS& record);

// The names the share gives its outside resources.
std::string shareTunnelName(const Share& share);
std::string shareDNSComment(const Share& share);

// The DNS records of the share's host name in its zone.
Result<std::vector<CFDNS>> findShareRecords(const core::Context& ctx, const CFClient& client, const Share& share);

// 8-4-4-4-12 lowercase hexadecimal digits.
bool lowerUUID(std::string_view text);

// The values a share start may be given instead of the product's own.
struct ShareStartSettings {
  // How long the start waits for the worker to report the link ready.
  std::chrono::steady_clock::duration readiness{std::chrono::seconds(90)};
  // Called with the phase (or step) just saved or written.
  std::function<void(std::string_view point)> step = [](std::string_view) {};
  // The verified transport the origin check goes through: the one the
  // share proxy will use.
  std::function<Result<http::Client>(const std::string& dataRoot, const web::State& state, const web::Site& site)>
      transport = web::shareProxyTransport;
};

// The shares of one account and data root. Records are written only under
// the sharing lock (web/sharing); readers take no lock and see whole files.
struct Shares {
  web::Account web;

  // <Root>/web/sharing and the share's directory in it.
  std::string sharingDirectory() const;
  std::string shareDirectory(const std::string& id) const;
  // The share's unit file in the user unit directory.
  std::string shareUnitPath(const std::string& id) const;
  // Reads and checks one record.
  Result<Share> loadShare(const std::string& id) const;
  Status saveShare(const Share& share) const;
  // Every record, newest first; one bad record fails the whole listing.
  Result<std::vector<Share>> shareRecords() const;
  // The record's status; never fails.
  ShareStatus shareStatus(const core::Context& ctx, const Share& share) const;
  // The status of every share that is not stopped, newest first.
  Result<std::vector<ShareStatus>> shares(const core::Context& ctx) const;
  // The newest share of the domain, whatever its phase.
  Result<ShareStatus> shareInfo(const core::Context& ctx, const std::string& domain) const;
  // No error when the share's unit file is exactly the one written for it; a
  // record without a unit digest gives the "does not exist" error (ENOENT).
  Status checkShareUnit(const Share& share) const;

  // Checks a token file against the API and stores it as the account token.
  Result<std::vector<ShareZone>> connectSharing(const core::Context& ctx, const std::string& tokenFile,
                                                const CFClientFactory& factory) const;
  // The zones of the stored account token; none stored: an empty list.
  Result<std::vector<ShareZone>> sharingZones(const core::Context& ctx) const;
  Result<std::vector<ShareZone>> sharingZones(const core::Context& ctx, const CFClientFactory& factory) const;

  // The share's tunnel credentials file, checked against the record.
  Status validateShareCredentials(const Share& share, bool requireTunnel) const;
  // Creates or adopts the named share's tunnel and DNS record, saving the
  // record before each creating request and each id once verified. The
  // caller holds the sharing lock.
  Status prepareNamedShare(const core::Context& ctx, Share& share, const CFClient& client) const;
  // Removes the owned DNS record and tunnel, never anything it cannot prove
  // to be the share's own. The caller holds the sharing lock.
  Status removeNamedShare(const core::Context& ctx, Share& share, const CFClient& client) const;

  // Publishes the enabled site: checks it, creates the record (and for a
  // named share its tunnel and DNS record), writes and starts the share unit
  // and waits up to 90 seconds for the worker to report the link ready.
  Result<ShareStatus> startShare(const core::Context& ctx, const std::string& domain, const CFClientFactory& factory,
                                 const std::string& packageID, const std::string& zone, const std::string& subdomain,
                                 const std::string& tokenFile) const;
  Result<ShareStatus> startShareWith(const core::Context& ctx, const std::string& domain,
                                     const CFClientFactory& factory, const std::string& packageID,
                                     const std::string& zone, const std::string& subdomain,
                                     const std::string& tokenFile, const ShareStartSettings& settings) const;
  // Revokes the newest share of the domain: stops its unit, removes its
  // owned resources, unit and private files, and keeps the record as history.
  Result<ShareStatus> stopShare(const core::Context& ctx, const std::string& domain,
                                const CFClientFactory& factory) const;
};

// internal-sharing: runs the share's proxy and tunnel until the context ends
// or they fail.
Status runShareWorker(const core::Context& context, const std::string& dataRoot, const std::string& shareID);

}  // namespace vqx::sharing
