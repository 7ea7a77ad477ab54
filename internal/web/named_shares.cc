// The outside resources of a named share: its tunnel and its DNS record.
// Before every request that creates something outside the machine the
// record is saved with a phase that announces it, and every resource id is
// saved once it is verified, so that a stop after a crash at any point knows
// what may exist; nothing is ever removed without proof that it is the
// share's own.
#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/core/text.h"
#include "internal/web/manager.h"
#include "internal/workspace/workspace.h"

namespace vqx::web {

namespace {

// One message for every mismatch validateShareCredentials finds, so it does not tell which field
// differed.
const char kCredentialsMismatch[] = "the private tunnel credentials no longer match this share";

// The member names are also the JSON keys of tunnel-credentials.json. TunnelID stays empty from
// the first write of the file until the share's tunnel is known; AccountTag holds the share's
// AccountID.
struct shareCredentials {
  std::string AccountTag;
  std::string TunnelSecret;
  std::string TunnelID;
};

core::Json credentialsJson(const shareCredentials& c) {
  core::Json out = core::Json::object();
  out["AccountTag"] = c.AccountTag;
  out["TunnelSecret"] = c.TunnelSecret;
  out["TunnelID"] = c.TunnelID;
  return out;
}

// A failure to read the file is passed on unchanged, because prepareNamedShare tests it for ENOENT
// to tell a missing file from an unreadable one.
Result<shareCredentials> readCredentials(const std::string& path) {
  auto document = workspace::read(path);
  if (!document) return std::unexpected(document.error());
  if (auto s = core::requireObject(*document, "tunnel credentials"); !s) return std::unexpected(s.error());
  shareCredentials c;
  // The braced list runs all the reads before the loop starts; the loop then returns the first
  // failure in list order. The decoders below work the same way.
  for (auto s : {core::readMember(*document, "AccountTag", c.AccountTag),
                 core::readMember(*document, "TunnelSecret", c.TunnelSecret),
                 core::readMember(*document, "TunnelID", c.TunnelID)}) {
    if (!s) return std::unexpected(s.error());
  }
  return c;
}

Status decodeTunnel(const core::Json& value, cfTunnel& out) {
  if (auto s = core::requireObject(value, "tunnel"); !s) return s;
  for (auto s : {core::readMember(value, "id", out.ID), core::readMember(value, "name", out.Name),
                 core::readMember(value, "account_tag", out.AccountTag),
                 core::readMember(value, "config_src", out.ConfigSrc),
                 core::readMember(value, "deleted_at", out.DeletedAt)}) {
    if (!s) return s;
  }
  // An absent or null deleted_at means a live tunnel; any other value, even an empty string, marks
  // it as deleted.
  auto deleted = value.find("deleted_at");
  out.Deleted = deleted != value.end() && !deleted->is_null();
  return core::ok();
}

Status decodeDNS(const core::Json& value, cfDNS& out) {
  if (auto s = core::requireObject(value, "DNS record"); !s) return s;
  for (auto s : {core::readMember(value, "id", out.ID), core::readMember(value, "type", out.Type),
                 core::readMember(value, "name", out.Name), core::readMember(value, "content", out.Content),
                 core::readMember(value, "comment", out.Comment), core::readMember(value, "proxied", out.Proxied)}) {
    if (!s) return s;
  }
  return core::ok();
}

// The returned decoder keeps a reference to out, so out must outlive the request it is passed to.
// Elements are appended as they decode: if the third of four fails, the first two are already in
// out, so callers look at the outcome before using the list.
template <class T, class Decode>
cfDecoder listOf(std::vector<T>& out, Decode decode) {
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

// Holds out by reference like listOf, for an answer that is a single object.
template <class T, class Decode>
cfDecoder oneOf(T& out, Decode decode) {
  return [&out, decode](const core::Json& value) { return decode(value, out); };
}

std::string tunnelsPath(const Share& share) { return "/accounts/" + share.AccountID + "/cfd_tunnel"; }
std::string recordsPath(const Share& share) { return "/zones/" + share.ZoneID + "/dns_records"; }

// The account's live tunnels named for the share.
Result<std::vector<cfTunnel>> findTunnels(const core::Context& ctx, const cfClient& client, const Share& share) {
  std::vector<cfTunnel> tunnels;
  // The filter only narrows the search by name and leaves out deleted tunnels. A match is not yet
  // proof of ownership; callers still apply tunnelOwned.
  auto answer = client.call(ctx, "GET",
                            tunnelsPath(share) + "?is_deleted=false&name=" + core::queryEscape(shareTunnelName(share)),
                            nullptr, listOf(tunnels, decodeTunnel));
  if (!answer.outcome) return std::unexpected(answer.outcome.error());
  return tunnels;
}

}  // namespace

// Searches by hostname alone, whatever the type or content, so the result can include records that
// are not the share's. Callers must pass each through dnsOwned before using or removing it.
Result<std::vector<cfDNS>> findShareRecords(const core::Context& ctx, const cfClient& client, const Share& share) {
  std::vector<cfDNS> records;
  auto answer = client.call(ctx, "GET", recordsPath(share) + "?name=" + core::queryEscape(share.Hostname), nullptr,
                            listOf(records, decodeDNS));
  if (!answer.outcome) return std::unexpected(answer.outcome.error());
  return records;
}

// Derived from the share's ID alone, so a tunnel whose creation was never recorded can be found
// again by name: ID "ab12" gives "vqx-ab12". tunnelOwned compares it exactly, so a changed format
// would disown existing tunnels.
std::string shareTunnelName(const Share& share) { return "vqx-" + share.ID; }

std::string shareDNSComment(const Share& share) { return "Managed by VQX share " + share.ID; }

// The 32 bytes match the decoded length validateShareCredentials demands. Without secure
// randomness the process aborts rather than continue with a weaker secret.
std::string randomShareSecret() {
  auto bytes = core::secureRandom(32);
  if (!bytes) std::abort();
  return core::base64Encode(*bytes);
}

// Every condition must hold. A deleted tunnel never counts as owned, which is why removeNamedShare
// tests Deleted separately.
bool tunnelOwned(const cfTunnel& tunnel, const Share& share) {
  return lowerUUID(tunnel.ID) && tunnel.Name == shareTunnelName(share) && tunnel.AccountTag == share.AccountID &&
         tunnel.ConfigSrc == "local" && !tunnel.Deleted;
}

// The expected content is built from share.TunnelID, so that field must be set before a record can
// be recognised. For TunnelID "T" the content must be "T." followed by kTunnelServiceDomain; a
// record with the right name but another target or comment is foreign.
bool dnsOwned(const Share& share, const cfDNS& record) {
  return core::isLowerHex(record.ID, 32) && record.Name == share.Hostname && record.Type == "CNAME" &&
         record.Content == share.TunnelID + "." + std::string(kTunnelServiceDomain) && record.Proxied &&
         record.Comment == shareDNSComment(share);
}

// Without requireTunnel an empty TunnelID in the file is accepted, the state before the tunnel is
// known or after a stop between saving the share and rewriting the file. With it, the file must
// name exactly the share's tunnel.
Status Manager::validateShareCredentials(const Share& share, bool requireTunnel) const {
  auto c = readCredentials(shareDirectory(share.ID) + "/tunnel-credentials.json");
  if (!c) return std::unexpected(c.error());
  auto secret = core::base64Decode(c->TunnelSecret);
  if (!secret || secret->size() != 32 || c->AccountTag != share.AccountID ||
      !(c->TunnelID.empty() || c->TunnelID == share.TunnelID) || (requireTunnel && c->TunnelID != share.TunnelID)) {
    return core::fail(kCredentialsMismatch);
  }
  return core::ok();
}

// Can be repeated after a stop: a recorded TunnelID skips the tunnel search and creation, and a
// recorded DNSID skips the DNS step. share is updated in place and saved along the way, so after a
// failure it still holds what was reached.
Status Manager::prepareNamedShare(const core::Context& ctx, Share& share, const cfClient& client) const {
  std::string path = shareDirectory(share.ID) + "/tunnel-credentials.json";
  auto credentials = readCredentials(path);
  if (!credentials) {
    // Only a missing file leads to a new secret. Replacing a file that merely failed to read could
    // lose the secret an existing tunnel was created with.
    if (!credentials.error().is(ENOENT)) return std::unexpected(credentials.error());
    credentials = shareCredentials{share.AccountID, randomShareSecret(), ""};
    // The secret reaches the disk before the tunnel request carries it, so a stop right after
    // creation does not lose it.
    if (auto s = workspace::atomic(path, credentialsJson(*credentials)); !s) return s;
  }
  if (auto s = validateShareCredentials(share, false); !s) return s;

  if (share.TunnelID.empty()) {
    auto found = findTunnels(ctx, client, share);
    if (!found) return std::unexpected(found.error());
    if (found->size() > 1) return core::fail("ambiguous owned Cloudflare tunnel; no resources were changed");
    cfTunnel tunnel;
    // A single match is taken over instead of creating a second tunnel, as when an earlier run
    // stopped before saving the ID. It still has to pass the ownership check below, as does a
    // newly created one.
    if (found->size() == 1) {
      tunnel = found->front();
    } else {
      // removeNamedShare looks for this exact phase to decide whether an unrecorded tunnel may
      // exist.
      share.Phase = "creating-tunnel";
      if (auto s = saveShare(share); !s) return s;
      core::Json body = core::Json::object();
      body["name"] = shareTunnelName(share);
      body["config_src"] = "local";
      body["tunnel_secret"] = credentials->TunnelSecret;
      auto answer = client.call(ctx, "POST", tunnelsPath(share), &body, oneOf(tunnel, decodeTunnel));
      if (!answer.outcome) return answer.outcome;
    }
    if (!tunnelOwned(tunnel, share)) return core::fail("Cloudflare tunnel ownership could not be verified");
    share.TunnelID = tunnel.ID;
    share.Phase = "tunnel-created";
    if (auto s = saveShare(share); !s) return s;
  }
  credentials->TunnelID = share.TunnelID;
  // Written even when the TunnelID was already recorded, which completes a file left without it by
  // a stop after the share was saved.
  if (auto s = workspace::atomic(path, credentialsJson(*credentials)); !s) return s;

  if (!share.DNSID.empty()) return core::ok();
  auto records = findShareRecords(ctx, client, share);
  if (!records) return std::unexpected(records.error());
  if (records->size() > 1) return core::fail("the chosen hostname already has DNS records; choose another subdomain");
  cfDNS record;
  if (records->size() == 1) {
    record = records->front();
    // A record that passes is the share's own from an earlier run and is adopted; anything else
    // under the hostname ends the call before a change to DNS.
    if (!dnsOwned(share, record)) {
      return core::fail("the chosen hostname already has a DNS record; VQX never replaces existing DNS");
    }
  } else {
    share.Phase = "creating-dns";
    if (auto s = saveShare(share); !s) return s;
    core::Json body = core::Json::object();
    body["type"] = "CNAME";
    body["name"] = share.Hostname;
    body["content"] = share.TunnelID + "." + std::string(kTunnelServiceDomain);
    body["proxied"] = true;
    body["ttl"] = 1;
    body["comment"] = shareDNSComment(share);
    auto answer = client.call(ctx, "POST", recordsPath(share), &body, oneOf(record, decodeDNS));
    if (!answer.outcome) return answer.outcome;
  }
  // Checks the service's answer to the creation too, so a DNSID is recorded only for a record that
  // dnsOwned will recognise at removal.
  if (!dnsOwned(share, record)) return core::fail("Cloudflare DNS ownership could not be verified");
  share.DNSID = record.ID;
  share.Phase = "resources-ready";
  return saveShare(share);
}

// Works in the order recover IDs, remove the DNS record, remove the tunnel. Each ID is cleared and
// saved only once its resource is gone, so a repeated call resumes at the first one still
// recorded.
Status Manager::removeNamedShare(const core::Context& ctx, Share& share, const cfClient& client) const {
  if (share.TunnelID.empty() && share.Phase == "creating-tunnel") {
    auto found = findTunnels(ctx, client, share);
    if (!found) return std::unexpected(found.error());
    if (found->size() > 1) return core::fail("ambiguous tunnel recovery");
    if (found->size() == 1) {
      if (!tunnelOwned(found->front(), share)) return core::fail("tunnel recovery ownership differs");
      share.TunnelID = found->front().ID;
      if (auto s = saveShare(share); !s) return s;
    }
  }

  // Depends on no phase: a known tunnel without a DNSID may still have a record whose creation was
  // not saved. Foreign records under the hostname are skipped, not treated as an error.
  if (!share.TunnelID.empty() && share.DNSID.empty()) {
    auto records = findShareRecords(ctx, client, share);
    if (!records) return std::unexpected(records.error());
    for (const auto& record : *records) {
      if (!dnsOwned(share, record)) continue;
      share.DNSID = record.ID;
      if (auto s = saveShare(share); !s) return s;
    }
  }

  if (!share.DNSID.empty()) {
    std::string path = recordsPath(share) + "/" + share.DNSID;
    cfDNS record;
    auto read = client.call(ctx, "GET", path, nullptr, oneOf(record, decodeDNS));
    // Tested before the outcome, since a 404 means the record is already gone and only the share
    // needs updating. The DELETE accepts 404 for the same reason.
    if (read.status != 404) {
      if (!read.outcome) return read.outcome;
      // The record is read afresh and compared just before deletion, because a matching ID alone
      // does not show that its content is still the share's.
      if (record.ID != share.DNSID || !dnsOwned(share, record)) {
        return core::fail("the share DNS record was changed externally; it was left untouched");
      }
      auto removed = client.call(ctx, "DELETE", path, nullptr, nullptr);
      if (!removed.outcome && removed.status != 404) return removed.outcome;
    }
    share.DNSID.clear();
    share.Phase = "dns-removed";
    if (auto s = saveShare(share); !s) return s;
  }

  // Must follow the DNS step: dnsOwned needs TunnelID, so clearing it earlier would make the
  // share's own record unrecognisable.
  if (!share.TunnelID.empty()) {
    std::string path = tunnelsPath(share) + "/" + share.TunnelID;
    cfTunnel tunnel;
    auto read = client.call(ctx, "GET", path, nullptr, oneOf(tunnel, decodeTunnel));
    if (read.status != 404) {
      if (!read.outcome) return read.outcome;
      // A tunnel with the recorded ID that is already deleted fails tunnelOwned but passes here
      // through its Deleted flag; the DELETE is then skipped and only the share is updated.
      if (tunnel.ID != share.TunnelID || (!tunnelOwned(tunnel, share) && !tunnel.Deleted)) {
        return core::fail("the share tunnel was changed externally; it was left untouched");
      }
      if (!tunnel.Deleted) {
        auto removed = client.call(ctx, "DELETE", path, nullptr, nullptr);
        if (!removed.outcome && removed.status != 404) return removed.outcome;
      }
    }
    share.TunnelID.clear();
    share.Phase = "resources-removed";
    if (auto s = saveShare(share); !s) return s;
  }
  return core::ok();
}

}  // namespace vqx::web
