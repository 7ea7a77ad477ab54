// Public links for sites: the share record and its status, the small
// Cloudflare API client the named shares use, and the pure checks the share
// commands and other tools share. The operations that read or change shares
// are the web manager's (manager.h).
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
#include "internal/web/share_domains.h"
#include "internal/web/share_options.h"

namespace vqx::web {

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

}  // namespace vqx::web
