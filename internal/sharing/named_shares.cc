// The outside resources of a named share: its tunnel and its DNS record.
// Before every request that creates something outside the machine the
// record is saved with a phase that announces it, and every resource id is
// saved once it is verified, so that a stop after a crash at any point knows
// what may exist; nothing is ever removed without proof that it is the
// share's own.
#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/core/fields.h"
#include "internal/core/text.h"
#include "internal/sharing/shares.h"
#include "internal/workspace/workspace.h"

namespace vqx::sharing {

namespace {

const char kCredentialsMismatch[] = "the private tunnel credentials no longer match this share";

// What tunnel-credentials.json in the share's directory holds. tunnelID stays empty from the first
// write until the tunnel exists.
struct ShareCredentials {
  std::string accountTag;
  std::string tunnelSecret;
  std::string tunnelID;
};

// The keys are the tunnel program's own.
const core::Fields<ShareCredentials>& credentialsFields() {
  static const core::Fields<ShareCredentials> table{
      core::field("AccountTag", &ShareCredentials::accountTag),
      core::field("TunnelSecret", &ShareCredentials::tunnelSecret),
      core::field("TunnelID", &ShareCredentials::tunnelID),
  };
  return table;
}

core::Json credentialsJson(const ShareCredentials& c) { return credentialsFields().encode(c); }

Result<ShareCredentials> readCredentials(const std::string& path) {
  auto document = workspace::read(path);
  if (!document) return std::unexpected(document.error());
  return credentialsFields().decode(*document, "tunnel credentials");
}

// The API's resources as this program reads them; members it does not name
// are ignored, as the API adds members over time.
const core::Fields<CFTunnel>& tunnelFields() {
  static const core::Fields<CFTunnel> table{
      core::field("id", &CFTunnel::id),
      core::field("name", &CFTunnel::name),
      core::field("account_tag", &CFTunnel::accountTag),
      core::field("config_src", &CFTunnel::configSrc),
      core::field("deleted_at", &CFTunnel::deletedAt),
  };
  return table;
}

const core::Fields<CFDNS>& dnsFields() {
  static const core::Fields<CFDNS> table{
      core::field("id", &CFDNS::id),           core::field("type", &CFDNS::type),
      core::field("name", &CFDNS::name),       core::field("content", &CFDNS::content),
      core::field("comment", &CFDNS::comment), core::field("proxied", &CFDNS::proxied),
  };
  return table;
}

Status decodeTunnel(const core::Json& value, CFTunnel& out) {
  if (auto s = tunnelFields().readObject(value, "tunnel", out); !s) return s;
  // Any deletion time marks the tunnel deleted, an empty one too.
  out.deleted = core::presentMember(value, "deleted_at") != nullptr;
  return core::ok();
}

Status decodeDNS(const core::Json& value, CFDNS& out) { return dnsFields().readObject(value, "DNS record", out); }

// Builds a decoder that fills the caller's vector through a reference, so the vector must outlive
// the call that runs the decoder. The first bad element ends the decoding with its error, and the
// elements before it stay in out.
template <class T, class Decode>
CFDecoder listOf(std::vector<T>& out, Decode decode) {
  return [&out, decode](const core::Json& value) -> Status {
    if (!value.is_array()) return core::fail("not a list");
    for (const auto& item : value) {
      T element;
      if (auto s = decode(item, element); !s) return s;
      out.push_back(std::move(element));
    }
    return core::ok();
  };
}

template <class T, class Decode>
CFDecoder oneOf(T& out, Decode decode) {
  return [&out, decode](const core::Json& value) { return decode(value, out); };
}

std::string tunnelsPath(const Share& share) { return "/accounts/" + share.accountID + "/cfd_tunnel"; }
std::string recordsPath(const Share& share) { return "/zones/" + share.zoneID + "/dns_records"; }

// The account's live tunnels named for the share.
Result<std::vector<CFTunnel>> findTunnels(const core::Context& ctx, const CFClient& client, const Share& share) {
  // The name is only a search key; callers check what comes back with tunnelOwned before they use
  // its id.
  std::vector<CFTunnel> tunnels;
  auto answer = client.call(ctx, "GET",
                            tunnelsPath(share) + "?is_deleted=false&name=" + core::queryEscape(shareTunnelName(share)),
                            nullptr, listOf(tunnels, decodeTunnel));
  if (!answer.outcome) return std::unexpected(answer.outcome.error());
  return tunnels;
}

}  // namespace

// The query names no record type, so an A or TXT record set up by someone else also counts as
// taking the host name.
Result<std::vector<CFDNS>> findShareRecords(const core::Context& ctx, const CFClient& client, const Share& share) {
  std::vector<CFDNS> records;
  auto answer = client.call(ctx, "GET", recordsPath(share) + "?name=" + core::queryEscape(share.hostname), nullptr,
                            listOf(records, decodeDNS));
  if (!answer.outcome) return std::unexpected(answer.outcome.error());
  return records;
}

// The name carries the share's id, so a tunnel can be found again when its own id was not saved:
// share ab12 gives vqx-ab12.
std::string shareTunnelName(const Share& share) { return "vqx-" + share.id; }

std::string shareDNSComment(const Share& share) { return "Managed by VQX share " + share.id; }

// 32 random bytes become 44 characters of base64 and decode back to the 32 bytes that
// validateShareCredentials demands. Without random bytes the process aborts, as there is no
// fallback for a secret.
std::string randomShareSecret() {
  auto bytes = core::secureRandom(32);
  if (!bytes) std::abort();
  return core::base64Encode(*bytes);
}

// All conditions must hold, since a matching name alone proves nothing. The id is tested for its
// form because it becomes part of request paths and of the DNS record's content.
bool tunnelOwned(const CFTunnel& tunnel, const Share& share) {
  return lowerUUID(tunnel.id) && tunnel.name == shareTunnelName(share) && tunnel.accountTag == share.accountID &&
         tunnel.configSrc == "local" && !tunnel.deleted;
}

// Compares the fields that prepareNamedShare sets in a new record, except ttl, and the form of the
// id. A record edited in one of them no longer counts as the share's. share.tunnelID must be
// known, since the content is built from it.
bool dnsOwned(const Share& share, const CFDNS& record) {
  return core::isLowerHex(record.id, 32) && record.name == share.hostname && record.type == "CNAME" &&
         record.content == share.tunnelID + "." + std::string(kTunnelServiceDomain) && record.proxied &&
         record.comment == shareDNSComment(share);
}

// requireTunnel decides about a file without a tunnel id: with false it passes, as during setup,
// and with true the id must equal the share's. An id that is present and different fails either
// way.
Status Shares::validateShareCredentials(const Share& share, bool requireTunnel) const {
  auto c = readCredentials(shareDirectory(share.id) + "/tunnel-credentials.json");
  if (!c) return std::unexpected(c.error());
  auto secret = core::base64Decode(c->tunnelSecret);
  if (!secret || secret->size() != 32 || c->accountTag != share.accountID ||
      !(c->tunnelID.empty() || c->tunnelID == share.tunnelID) || (requireTunnel && c->tunnelID != share.tunnelID)) {
    return core::fail(kCredentialsMismatch);
  }
  return core::ok();
}

// Can be run again after a stop: an id already in share skips its step, and a resource left by an
// interrupted run is found by name and adopted if it proves to be the share's. The order is
// credentials, tunnel, DNS, since each needs the one before.
Status Shares::prepareNamedShare(const core::Context& ctx, Share& share, const CFClient& client) const {
  std::string path = shareDirectory(share.id) + "/tunnel-credentials.json";
  auto credentials = readCredentials(path);
  if (!credentials) {
    // Only a missing file leads to a new secret. Replacing one that merely failed to read would
    // lose the secret an existing tunnel was created with.
    if (!credentials.error().is(ENOENT)) return std::unexpected(credentials.error());
    credentials = ShareCredentials{share.accountID, randomShareSecret(), ""};
    if (auto s = workspace::atomic(path, credentialsJson(*credentials)); !s) return s;
  }
  if (auto s = validateShareCredentials(share, false); !s) return s;

  if (share.tunnelID.empty()) {
    auto found = findTunnels(ctx, client, share);
    if (!found) return std::unexpected(found.error());
    if (found->size() > 1) return core::fail("ambiguous owned Cloudflare tunnel; no resources were changed");
    CFTunnel tunnel;
    if (found->size() == 1) {
      tunnel = found->front();
    } else {
      // removeNamedShare searches for a tunnel without a saved id only in this phase, so the save
      // must come before the POST. If the answer is lost, the phase stays and the search can find
      // the tunnel.
      share.phase = "creating-tunnel";
      if (auto s = saveShare(share); !s) return s;
      core::Json body = core::Json::object();
      body["name"] = shareTunnelName(share);
      body["config_src"] = "local";
      body["tunnel_secret"] = credentials->tunnelSecret;
      auto answer = client.call(ctx, "POST", tunnelsPath(share), &body, oneOf(tunnel, decodeTunnel));
      if (!answer.outcome) return answer.outcome;
    }
    if (!tunnelOwned(tunnel, share)) return core::fail("Cloudflare tunnel ownership could not be verified");
    share.tunnelID = tunnel.id;
    share.phase = "tunnel-created";
    if (auto s = saveShare(share); !s) return s;
  }
  // Also runs when the tunnel id was already saved, which completes a file left without the id by
  // a stop between the two writes.
  credentials->tunnelID = share.tunnelID;
  if (auto s = workspace::atomic(path, credentialsJson(*credentials)); !s) return s;

  if (!share.dnsID.empty()) return core::ok();
  auto records = findShareRecords(ctx, client, share);
  if (!records) return std::unexpected(records.error());
  if (records->size() > 1) return core::fail("the chosen hostname already has DNS records; choose another subdomain");
  CFDNS record;
  if (records->size() == 1) {
    record = records->front();
    // A record from an earlier run whose answer was lost matches and is adopted; anything else
    // under the name ends the setup.
    if (!dnsOwned(share, record)) {
      return core::fail("the chosen hostname already has a DNS record; VQX never replaces existing DNS");
    }
  } else {
    share.phase = "creating-dns";
    if (auto s = saveShare(share); !s) return s;
    core::Json body = core::Json::object();
    body["type"] = "CNAME";
    body["name"] = share.hostname;
    body["content"] = share.tunnelID + "." + std::string(kTunnelServiceDomain);
    body["proxied"] = true;
    body["ttl"] = 1;
    body["comment"] = shareDNSComment(share);
    auto answer = client.call(ctx, "POST", recordsPath(share), &body, oneOf(record, decodeDNS));
    if (!answer.outcome) return answer.outcome;
  }
  if (!dnsOwned(share, record)) return core::fail("Cloudflare DNS ownership could not be verified");
  share.dnsID = record.id;
  share.phase = "resources-ready";
  return saveShare(share);
}

// Removes DNS first and the tunnel second, because dnsOwned compares the record with the tunnel
// id, which must still be known. Each finished step is saved, so a rerun continues from there.
Status Shares::removeNamedShare(const core::Context& ctx, Share& share, const CFClient& client) const {
  if (share.tunnelID.empty() && share.phase == "creating-tunnel") {
    auto found = findTunnels(ctx, client, share);
    if (!found) return std::unexpected(found.error());
    if (found->size() > 1) return core::fail("ambiguous tunnel recovery");
    if (found->size() == 1) {
      if (!tunnelOwned(found->front(), share)) return core::fail("tunnel recovery ownership differs");
      share.tunnelID = found->front().id;
      if (auto s = saveShare(share); !s) return s;
    }
  }

  if (!share.tunnelID.empty() && share.dnsID.empty()) {
    auto records = findShareRecords(ctx, client, share);
    if (!records) return std::unexpected(records.error());
    for (const auto& record : *records) {
      if (!dnsOwned(share, record)) continue;
      share.dnsID = record.id;
      if (auto s = saveShare(share); !s) return s;
    }
  }

  if (!share.dnsID.empty()) {
    std::string path = recordsPath(share) + "/" + share.dnsID;
    CFDNS record;
    auto read = client.call(ctx, "GET", path, nullptr, oneOf(record, decodeDNS));
    // The status is looked at before the outcome, so that a record already gone counts as removed.
    if (read.status != 404) {
      if (!read.outcome) return read.outcome;
      // The saved id alone does not allow a deletion; the record as it is now must still match.
      if (record.id != share.dnsID || !dnsOwned(share, record)) {
        return core::fail("the share DNS record was changed externally; it was left untouched");
      }
      auto removed = client.call(ctx, "DELETE", path, nullptr, nullptr);
      if (!removed.outcome && removed.status != 404) return removed.outcome;
    }
    share.dnsID.clear();
    share.phase = "dns-removed";
    if (auto s = saveShare(share); !s) return s;
  }

  if (!share.tunnelID.empty()) {
    std::string path = tunnelsPath(share) + "/" + share.tunnelID;
    CFTunnel tunnel;
    auto read = client.call(ctx, "GET", path, nullptr, oneOf(tunnel, decodeTunnel));
    if (read.status != 404) {
      if (!read.outcome) return read.outcome;
      // tunnelOwned refuses a deleted tunnel, so that case is let through separately: with the
      // right id and a deletion time there is nothing left to delete, and only the saved id is
      // cleared.
      if (tunnel.id != share.tunnelID || (!tunnelOwned(tunnel, share) && !tunnel.deleted)) {
        return core::fail("the share tunnel was changed externally; it was left untouched");
      }
      if (!tunnel.deleted) {
        auto removed = client.call(ctx, "DELETE", path, nullptr, nullptr);
        if (!removed.outcome && removed.status != 404) return removed.outcome;
      }
    }
    share.tunnelID.clear();
    share.phase = "resources-removed";
    if (auto s = saveShare(share); !s) return s;
  }
  return core::ok();
}

}  // namespace vqx::sharing
