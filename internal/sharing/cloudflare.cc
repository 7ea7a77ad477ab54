// The Cloudflare API client of named shares and the stored account token.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/sharing/shares.h"
#include "internal/workspace/workspace.h"
#include "vqx/build_info.h"

namespace vqx::sharing {

using web::domain;
using web::ownedPath;

namespace {

// Bounds a response body to 2 MiB (2u << 20 is 2,097,152 bytes); call gives up while still reading
// once the text grows past it.
constexpr std::size_t kMaxAnswer = 2u << 20;
constexpr std::size_t kMaxTokenFile = 4096;
// Together with kZonePage this bounds a listing to 20 requests of 50 zones. The literal
// per_page=50 in the query and the 1000 in the final error of zones repeat these numbers, so
// change them together.
constexpr int kZonePages = 20;
constexpr std::size_t kZonePage = 50;

const char kUnreachable[] = "Cloudflare could not be reached; resource state was retained for recovery";

// The status is put in the text so the user can tell, say, a 403 from a 500. call also uses it for
// a 200 whose envelope does not report success.
Error rejected(int status) {
  return Error{"Cloudflare rejected the request (HTTP " + std::to_string(status) +
               "); check the token's zone DNS and account tunnel permissions"};
}

// ^[A-Za-z0-9_-]{20,256}$
bool tokenText(std::string_view token) {
  if (token.size() < 20 || token.size() > 256) return false;
  // Plain ASCII ranges keep the answer independent of the locale. What passes holds no space,
  // quote or line break, so it can stand in the Authorization header as it is.
  for (char c : token) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

CFClient::CFClient(std::string token, std::string base, http::Client http)
    : token_(std::move(token)), base_(std::move(base)), http_(std::move(http)) {}

CFClient newCFClient(const std::string& token) {
  http::Options options;
  options.timeout = std::chrono::seconds(30);
  // With no redirects allowed, a 3xx ends up in call, which reports it as unreachable.
  options.maxRedirects = 0;
  return CFClient(token, std::string(build::kCloudflareAPIOrigin) + "/client/v4", http::Client(options));
}

// Sends one request and unwraps the JSON envelope around the answer. The returned status is 0 when
// there was no usable answer and the HTTP status otherwise, even on failure, so a caller can tell
// an error response from no response. decode runs before this returns, so it may capture the
// caller's locals by reference.
CFAnswer CFClient::call(const core::Context& ctx, const std::string& method, const std::string& pathAndQuery,
                        const core::Json* body, const CFDecoder& decode) const {
  http::Request request;
  request.method = method;
  request.url = base_ + pathAndQuery;
  request.headers = {{"Authorization", "Bearer " + token_},
                     {"Content-Type", "application/json"},
                     {"User-Agent", "VQX/1"}};
  if (body != nullptr) request.body = core::dumpCompact(*body);
  // The stream closes its connection whichever way this returns.
  auto stream = http_.open(ctx, request);
  if (!stream) return {0, core::fail(kUnreachable)};
  int status = stream->status();
  // Redirects are never followed: one that arrives is the same as no answer.
  if (status >= 300 && status < 400) return {0, core::fail(kUnreachable)};
  std::string text;
  char buffer[16384];
  for (;;) {
    auto n = stream->read(buffer, sizeof buffer);
    if (!n) {
      return {status, core::fail("Cloudflare returned an invalid response (HTTP " + std::to_string(status) + ")")};
    }
    if (*n == 0) break;
    text.append(buffer, *n);
    // Checked after the append, so the text can pass the cap by at most one 16 KiB buffer before
    // the call fails. The body is read before the status is judged, so an oversized 404 is
    // reported as an invalid response, not as a rejection.
    if (text.size() > kMaxAnswer) {
      return {status, core::fail("Cloudflare returned an invalid response (HTTP " + std::to_string(status) + ")")};
    }
  }
  stream->close();
  if (status < 200 || status > 299) return {status, std::unexpected(rejected(status))};
  // A 2xx status is not enough: the body must be a JSON object without duplicate keys whose
  // "success" is the boolean true. A missing member or the text "true" counts as a rejection.
  auto parsed = core::parseJSON(text, {.maxBytes = kMaxAnswer, .rejectDuplicateKeys = true});
  if (!parsed || !parsed->is_object()) return {status, std::unexpected(rejected(status))};
  const core::Json& envelope = *parsed;
  auto success = envelope.find("success");
  if (success == envelope.end() || !success->is_boolean() || !success->get<bool>()) {
    return {status, std::unexpected(rejected(status))};
  }
  // Without a decoder the result member is not looked at, so an answer lacking one still succeeds.
  // With one, a missing result fails like a bad one, and the decoder's own error text is replaced
  // by the general message.
  if (decode) {
    auto result = envelope.find("result");
    Status decoded = result == envelope.end() ? core::fail("no result") : decode(*result);
    if (!decoded) {
      return {status, core::fail("Cloudflare returned an invalid resource (HTTP " + std::to_string(status) + ")")};
    }
  }
  return {status, core::ok()};
}

Result<std::vector<ShareZone>> CFClient::zones(const core::Context& ctx) const {
  std::vector<ShareZone> zones;
  for (int page = 1; page <= kZonePages; ++page) {
    std::vector<ShareZone> found;
    // Separates two failures: a wrongly shaped entry fails the decoder and becomes the invalid
    // resource error of call, while a well-shaped zone with a bad name or id sets this flag and
    // gets its own message below.
    bool invalid = false;
    auto answer = call(ctx, "GET", "/zones?status=active&per_page=50&page=" + std::to_string(page), nullptr,
                       [&](const core::Json& result) -> Status {
                         if (!result.is_array()) return core::fail("not a list");
                         for (const auto& item : result) {
                           if (!item.is_object()) return core::fail("not a zone");
                           ShareZone zone;
                           // An absent or null account is read as an empty object, so its id goes
                           // through the same checks as a present one.
                           core::Json account = core::Json::object();
                           if (auto a = item.find("account"); a != item.end() && !a->is_null()) {
                             if (!a->is_object()) return core::fail("not an account");
                             account = *a;
                           }
                           std::string status;
                           // The four reads all run while the list is built; the loop then reports
                           // the first failure in list order.
                           for (auto s : {core::readMember(item, "id", zone.id), core::readMember(item, "name", zone.name),
                                          core::readMember(item, "status", status),
                                          core::readMember(account, "id", zone.accountID)}) {
                             if (!s) return s;
                           }
                           // The name must already be in the normal form that domain gives,
                           // because startShareWith compares it with the user's zone by plain
                           // equality and builds the hostname from it.
                           auto normal = domain(zone.name);
                           if (!normal || *normal != zone.name || !core::isLowerHex(zone.id, 32) ||
                               !core::isLowerHex(zone.accountID, 32)) {
                             invalid = true;
                           }
                           found.push_back(std::move(zone));
                         }
                         return core::ok();
                       });
    if (!answer.outcome) return std::unexpected(answer.outcome.error());
    if (invalid) return core::fail("Cloudflare returned an invalid authorized zone");
    // A short page is the last one. With 130 zones the pages hold 50, 50 and 30, and the third
    // returns; with exactly 100 a third, empty page is needed to learn that the list has ended.
    bool full = found.size() >= kZonePage;
    zones.insert(zones.end(), found.begin(), found.end());
    if (!full) return zones;
  }
  return core::fail("more than 1000 zones are available; use a token restricted to the zones you intend to share");
}

Result<std::string> readCFToken(const std::string& path) {
  // Ownership and mode are checked before the file is opened. sharingZones looks for ENOENT in
  // this error, so the wrapping has to keep the cause.
  if (auto s = ownedPath(path, false, true); !s) {
    return std::unexpected(core::wrap("Cloudflare token file must be owned and mode 0600", s.error()));
  }
  auto fd = core::openForRead(path);
  if (!fd) return std::unexpected(fd.error());
  // Type and size are taken from the open descriptor, so they describe the file that is read even
  // if the path is replaced meanwhile.
  auto st = core::fstatFd(fd->get(), path);
  if (!st || !S_ISREG(st->st_mode) || st->st_size < 0 || static_cast<std::size_t>(st->st_size) > kMaxTokenFile) {
    return core::fail("invalid Cloudflare token file");
  }
  auto text = core::readAll(fd->get(), kMaxTokenFile, "invalid Cloudflare token file");
  if (!text) return std::unexpected(text.error());
  // Trimming accepts the newline an editor leaves at the end; a space or second line inside the
  // text is still refused by tokenText.
  std::string token = core::trimSpace(*text);
  if (!tokenText(token)) return core::fail("Cloudflare token file must contain only the scoped API token");
  return token;
}

Result<std::vector<ShareZone>> Shares::connectSharing(const core::Context& ctx, const std::string& tokenFile,
                                                       const CFClientFactory& factory) const {
  auto token = readCFToken(tokenFile);
  if (!token) return std::unexpected(token.error());
  // The token must list at least one zone before it is stored, so a failed connect leaves an
  // earlier account-token untouched. The request is made outside the sharing lock, which is held
  // just for the write.
  auto zones = factory(*token).zones(ctx);
  if (!zones) return zones;
  if (zones->empty()) return core::fail("the token has no active authorized zones");
  if (auto s = workspace::ensure(sharingDirectory()); !s) return std::unexpected(s.error());
  auto stored = workspace::withLock(ctx, sharingDirectory(), [&] {
    return workspace::atomicBytes(sharingDirectory() + "/account-token", *token, 0600);
  });
  if (!stored) return std::unexpected(stored.error());
  return zones;
}

Result<std::vector<ShareZone>> Shares::sharingZones(const core::Context& ctx, const CFClientFactory& factory) const {
  auto token = readCFToken(sharingDirectory() + "/account-token");
  if (!token) {
    // No stored token means that no account is connected, which is an empty list and not an error.
    // Other read failures are passed on.
    if (token.error().is(ENOENT)) return std::vector<ShareZone>{};
    return std::unexpected(token.error());
  }
  return factory(*token).zones(ctx);
}

Result<std::vector<ShareZone>> Shares::sharingZones(const core::Context& ctx) const {
  return sharingZones(ctx, newCFClient);
}

}  // namespace vqx::sharing
