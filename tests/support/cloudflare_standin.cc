/*
 * Plays the tunnel and DNS part of the Cloudflare API over HTTPS from tables in memory. A request
 * goes through handle, which finds its kind, applies any hold, checks the token, applies a canned
 * answer, and otherwise lets act read or change the tables. A second, optional channel on a Unix
 * socket answers questions from connectors. The test's thread, the server's handler and the
 * channel thread share the tables, counters and fault settings under mu_, and cv_ carries the hold
 * and release signals.
 */
#include "tests/support/cloudflare_standin.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <nlohmann/json.hpp>

#include "internal/core/rfc3339.h"
#include "internal/core/text.h"

namespace vqx::testing {

namespace {

using json = nlohmann::json;

std::string nowText() { return core::formatRFC3339(std::chrono::system_clock::now()); }

// Has a UUID's 8-4-4-4-12 shape, but all digits are random: no version or variant is set.
std::string newUUID() {
  std::string hex = core::randomHex(16);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// A query component: "+" is a space, %XX a byte.
std::string unescape(std::string_view text) {
  // "a%2Fb" becomes "a/b", since 2 * 16 + 15 is 47. A '%' without two hex digits after it is kept
  // as it stands.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() + 0 && core::hexDigit(text[i + 1]) >= 0 &&
               core::hexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(core::hexDigit(text[i + 1]) * 16 + core::hexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

DownloadServer::Rule envelope(int status, const json& result) {
  json body = {{"success", true}, {"errors", json::array()}, {"messages", json::array()}, {"result", result}};
  return {.status = status, .body = body.dump(), .headers = {{"Content-Type", "application/json"}}};
}

// The HTTP status and the code in the body are independent, which lets refusal() pair status 200
// with an error.
DownloadServer::Rule errorEnvelope(int status, int code, const std::string& message) {
  json body = {{"success", false},
               {"errors", json::array({{{"code", code}, {"message", message}}})},
               {"messages", json::array()},
               {"result", nullptr}};
  return {.status = status, .body = body.dump(), .headers = {{"Content-Type", "application/json"}}};
}

// The secret is left out, and deleted_at is null while the tunnel is live.
json tunnelJson(const CloudflareStandin::Tunnel& t) {
  return {{"id", t.id},
          {"name", t.name},
          {"account_tag", t.accountTag},
          {"config_src", t.configSrc},
          {"deleted_at", t.deletedAt.empty() ? json(nullptr) : json(t.deletedAt)}};
}

// ttl is a constant, whatever the request asked for.
json recordJson(const CloudflareStandin::Record& r) {
  return {{"id", r.id},           {"type", r.type},       {"name", r.name}, {"content", r.content},
          {"comment", r.comment}, {"proxied", r.proxied}, {"ttl", 1}};
}

}  // namespace

// A 403 carries the same code as handle's own answer to an unknown token.
CloudflareStandin::Answer CloudflareStandin::failure(int status) {
  return errorEnvelope(status, status == 403 ? 10000 : 1000, "request refused by the stand-in");
}
// The failure shows only in the body, so a client that looks at the HTTP status alone takes it for
// success.
CloudflareStandin::Answer CloudflareStandin::refusal() { return errorEnvelope(200, 1001, "refused with success false"); }
CloudflareStandin::Answer CloudflareStandin::redirect() {
  return {.status = 302, .location = "https://127.0.0.1:1/elsewhere", .body = ""};
}
CloudflareStandin::Answer CloudflareStandin::oversized() {
  // The JSON is well formed and only its size is unusual: 2 MiB plus 10 bytes of padding, before
  // the envelope around it.
  return envelope(200, json::array({{{"padding", std::string((2u << 20) + 10, 'x')}}}));
}
// The envelope parses and reports success, but its result is a string where a client expects an
// object or a list.
CloudflareStandin::Answer CloudflareStandin::undecodable() { return envelope(200, "not a resource"); }

CloudflareStandin::CloudflareStandin(int port) {
  DownloadServer::Options options;
  options.https = true;
  options.certificateNames = {"127.0.0.1"};
  options.port = port;
  // The handler keeps this pointer, so the object must stay at its address while the server runs.
  options.handler = [this](const DownloadServer::Recorded& request) { return handle(request); };
  server_ = std::make_unique<DownloadServer>(std::move(options));
}

CloudflareStandin::~CloudflareStandin() {
  {
    // Set before the server is stopped, because a handler parked in holdHere leaves its wait only
    // on release or on this flag.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  // The channel thread polls without a timeout, so the eventfd has to wake it; an eventfd takes
  // exactly eight bytes per write.
  if (channel_.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(channelWake_, &one, sizeof one);
    channel_.join();
  }
  // Closed only after the join, since the thread uses both descriptors until it ends.
  if (channelFd_ >= 0) ::close(channelFd_);
  if (channelWake_ >= 0) ::close(channelWake_);
}

void CloudflareStandin::serveConnectors() {
  channelFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const char name[] = "vqx-connector-standin";
  // The NUL left at sun_path[0] puts the name in Linux's abstract namespace: no file appears and
  // none needs removing.
  std::memcpy(a.sun_path + 1, name, sizeof name - 1);
  // An abstract name is delimited by this length, not by a NUL: 2 bytes of family, the leading NUL
  // and 21 characters give 24. A wrong length would be a different name.
  auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof name - 1);
  if (channelFd_ < 0 || ::bind(channelFd_, reinterpret_cast<sockaddr*>(&a), size) != 0 || ::listen(channelFd_, 16) != 0) {
    std::fprintf(stderr, "the connector channel cannot listen: %s\n", std::strerror(errno));
    std::abort();
  }
  // Must exist before the thread starts, because the thread polls it from its first round.
  channelWake_ = ::eventfd(0, EFD_CLOEXEC);
  // Connections are served one at a time: one line in, one answer out, then close.
  channel_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{channelFd_, POLLIN, 0}, {channelWake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      // The eventfd is never read, so once written it stays readable and the stop cannot be
      // missed.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int c = ::accept4(channelFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A connector that stalls mid-question must not stall the others.
      timeval limit{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string line;
      char buf[1024];
      // Reading also stops at 4096 bytes or more, at end of stream, or when a single recv waits
      // five seconds. Whatever arrived by then is still treated as the question.
      while (line.find('\n') == std::string::npos && line.size() < 4096) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
      }
      line = line.substr(0, line.find('\n'));
      std::string answer;
      auto words = core::split(line, ' ');
      // A question that matches none of the forms gets an empty answer and a closed connection.
      if (line == "behaviour") {
        std::lock_guard lock(mu_);
        answer = connectorBehaviour_;
      } else if (line == "ready") {
        std::lock_guard lock(mu_);
        answer = connectorReady_ ? "yes" : "no";
      } else if (words.size() == 4 && words[0] == "check") {
        // genuine locks mu_ itself, so it must run before the guard below; the other order would
        // deadlock.
        answer = genuine(words[1], words[2], words[3]) ? "ok" : "refused";
        std::lock_guard lock(mu_);
        connectorChecks_.push_back(answer);
      }
      // Without MSG_NOSIGNAL a connector that has already gone could kill the test process with
      // SIGPIPE.
      [[maybe_unused]] auto sent = ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });
}

// The text is read afresh for each question, so a change reaches connectors the next time they
// ask.
void CloudflareStandin::setConnectorBehaviour(std::string lines) {
  std::lock_guard lock(mu_);
  connectorBehaviour_ = std::move(lines);
}

void CloudflareStandin::setConnectorReady(bool ready) {
  std::lock_guard lock(mu_);
  connectorReady_ = ready;
}

std::vector<std::string> CloudflareStandin::connectorChecks() const {
  std::lock_guard lock(mu_);
  return connectorChecks_;
}

// Nothing is stored: an account is just an id that zones, tokens and tunnels refer to.
std::string CloudflareStandin::addAccount() { return core::randomHex(16); }

// The zone stays invisible to requests until addToken lists the returned id for a token.
std::string CloudflareStandin::addZone(const std::string& account, const std::string& name, const std::string& status) {
  std::lock_guard lock(mu_);
  zones_.push_back({core::randomHex(16), name, status, account});
  return zones_.back().id;
}

void CloudflareStandin::addToken(const std::string& token, const std::string& account,
                                 const std::vector<std::string>& zoneIDs) {
  std::lock_guard lock(mu_);
  // Adding a token again replaces both its account and its set of zones.
  accounts_[token] = account;
  tokenZones_[token] = {zoneIDs.begin(), zoneIDs.end()};
}

std::string CloudflareStandin::addTunnel(const std::string& account, const std::string& name) {
  std::lock_guard lock(mu_);
  // The last field is "test" here but the bearer token for tunnels created through the API, which
  // tells the two apart.
  tunnels_.push_back({newUUID(), name, account, "local", "", core::base64Encode(core::randomHex(16)), "test"});
  return tunnels_.back().id;
}

std::string CloudflareStandin::addRecord(const Record& record) {
  std::lock_guard lock(mu_);
  // The caller's id and createdBy are overwritten; the other fields are kept as given.
  records_.push_back(record);
  records_.back().id = core::randomHex(16);
  records_.back().createdBy = "test";
  return records_.back().id;
}

// Stays in force for every request of the kind until clearFaults. Such requests are still counted
// and still need a known token, but they change nothing.
void CloudflareStandin::answer(Kind kind, Answer canned) {
  std::lock_guard lock(mu_);
  canned_[kind] = std::move(canned);
}

// The change is made and then the answer is dropped, so the client cannot tell whether its request
// took effect.
void CloudflareStandin::cutAfterActing(Kind kind) {
  std::lock_guard lock(mu_);
  cut_.insert(kind);
}

// A hold is not a fault in this sense and stays armed.
void CloudflareStandin::clearFaults() {
  std::lock_guard lock(mu_);
  canned_.clear();
  cut_.clear();
}

// Only one hold exists at a time, and a new one replaces the last. The order is hold, start the
// request, waitHeld, release; clearing held_ here keeps waitHeld from reporting an earlier
// request.
void CloudflareStandin::hold(Kind kind, bool afterActing) {
  std::lock_guard lock(mu_);
  hold_ = {kind, afterActing};
  held_ = false;
  released_ = false;
  proceed_ = true;
}

bool CloudflareStandin::waitHeld(std::chrono::milliseconds within) {
  std::unique_lock lock(mu_);
  // False means that no request arrived in time. The predicate also covers one that was parked
  // before this call.
  return cv_.wait_for(lock, within, [&] { return held_; });
}

// proceed counts only for a hold before acting, where false drops the request with nothing
// changed. After acting, the change is already made.
void CloudflareStandin::release(bool proceed) {
  {
    std::lock_guard lock(mu_);
    released_ = true;
    proceed_ = proceed;
    // Disarmed here, so later requests of the kind pass straight through.
    hold_.reset();
  }
  cv_.notify_all();
}

// Needs mu_ locked. The wait gives it up, so the test and other requests can go on, and the tables
// may have changed by the time it returns.
void CloudflareStandin::holdHere(std::unique_lock<std::mutex>& lock) {
  held_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return released_ || stopping_; });
}

std::vector<CloudflareStandin::Tunnel> CloudflareStandin::tunnels() const {
  std::lock_guard lock(mu_);
  return tunnels_;
}

std::vector<CloudflareStandin::Record> CloudflareStandin::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

// change runs with mu_ held, so it must not call this object's locking methods. An unknown id
// changes nothing.
void CloudflareStandin::changeRecord(const std::string& id, const std::function<void(Record&)>& change) {
  std::lock_guard lock(mu_);
  for (auto& r : records_) {
    if (r.id == id) change(r);
  }
}

void CloudflareStandin::changeTunnel(const std::string& id, const std::function<void(Tunnel&)>& change) {
  std::lock_guard lock(mu_);
  for (auto& t : tunnels_) {
    if (t.id == id) change(t);
  }
}

void CloudflareStandin::removeRecord(const std::string& id) {
  std::lock_guard lock(mu_);
  std::erase_if(records_, [&](const Record& r) { return r.id == id; });
}

bool CloudflareStandin::genuine(const std::string& tunnelID, const std::string& account,
                                const std::string& secret) const {
  std::lock_guard lock(mu_);
  return std::any_of(tunnels_.begin(), tunnels_.end(), [&](const Tunnel& t) {
    // The secret is compared as the base64 text that was stored, not as decoded bytes. A deleted
    // tunnel is refused even when all three values match.
    return t.id == tunnelID && t.accountTag == account && t.secret == secret && t.deletedAt.empty();
  });
}

int CloudflareStandin::count(Kind kind) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(kind);
  return it == counts_.end() ? 0 : it->second;
}

std::optional<DownloadServer::Rule> CloudflareStandin::handle(const DownloadServer::Recorded& request) {
  std::string target = request.target;
  std::string query;
  if (auto q = target.find('?'); q != std::string::npos) {
    query = target.substr(q + 1);
    target.resize(q);
  }
  if (!target.starts_with("/client/v4/")) return errorEnvelope(404, 7000, "no route");
  // For example, /client/v4/accounts/A/cfd_tunnel/T gives four parts: accounts, A, cfd_tunnel, T.
  // The number of parts separates a collection from a single item below.
  auto path = core::split(target.substr(std::string("/client/v4/").size()), '/');
  std::map<std::string, std::string> params;
  if (!query.empty()) {
    for (const auto& pair : core::split(query, '&')) {
      auto eq = pair.find('=');
      // Split first and unescaped afterwards, so an encoded '&' or '=' stays inside its value. A
      // repeated name keeps its last value.
      params[unescape(pair.substr(0, eq))] = eq == std::string::npos ? "" : unescape(pair.substr(eq + 1));
    }
  }
  const std::string& m = request.method;
  std::optional<Kind> kind;
  if (path.size() == 1 && path[0] == "zones" && m == "GET") kind = Kind::zones;
  if (path.size() == 3 && path[0] == "accounts" && path[2] == "cfd_tunnel") {
    kind = m == "GET" ? std::optional(Kind::findTunnels) : m == "POST" ? std::optional(Kind::createTunnel) : std::nullopt;
  }
  if (path.size() == 4 && path[0] == "accounts" && path[2] == "cfd_tunnel") {
    kind = m == "GET" ? std::optional(Kind::readTunnel) : m == "DELETE" ? std::optional(Kind::deleteTunnel) : std::nullopt;
  }
  if (path.size() == 3 && path[0] == "zones" && path[2] == "dns_records") {
    kind = m == "GET" ? std::optional(Kind::findDNS) : m == "POST" ? std::optional(Kind::createDNS) : std::nullopt;
  }
  if (path.size() == 4 && path[0] == "zones" && path[2] == "dns_records") {
    kind = m == "GET" ? std::optional(Kind::readDNS) : m == "DELETE" ? std::optional(Kind::deleteDNS) : std::nullopt;
  }
  // Requests without a route end here and are not counted.
  if (!kind) return errorEnvelope(404, 7000, "no route");

  std::string auth = request.header("Authorization").value_or("");
  std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : "";

  // Held to the end of the request, so requests run one after another except while one is parked.
  std::unique_lock lock(mu_);
  // Counted before any check, so held, refused, canned and cut requests all show up in count().
  ++counts_[*kind];
  // Both flags are taken before any waiting, because release() clears hold_.
  bool holdBefore = hold_ && hold_->first == *kind && !hold_->second;
  bool holdAfter = hold_ && hold_->first == *kind && hold_->second;
  if (holdBefore) holdHere(lock);
  if (stopping_ || (holdBefore && !proceed_)) return DownloadServer::Rule{.dropAnswer = true};
  // Comes before the canned answers, so a client with an unknown token gets this 403 even while
  // another answer is set.
  if (!accounts_.contains(token)) return errorEnvelope(403, 10000, "Authentication error");
  if (auto canned = canned_.find(*kind); canned != canned_.end()) return canned->second;
  auto answer = act(*kind, token, path, params, request.body);
  if (holdAfter) holdHere(lock);
  // By now act has done its work, so dropping the answer leaves the change in place.
  if (cut_.contains(*kind) || stopping_) return DownloadServer::Rule{.dropAnswer = true};
  return answer;
}

std::optional<DownloadServer::Rule> CloudflareStandin::act(Kind kind, const std::string& token,
                                                           const std::vector<std::string>& path,
                                                           const std::map<std::string, std::string>& query,
                                                           const std::string& body) {
  // Relies on handle having checked the token under the same lock; for an unknown one, operator[]
  // would add an entry.
  const std::string& account = accounts_[token];
  const auto& allowed = tokenZones_[token];
  auto param = [&](const std::string& name) {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  };
  switch (kind) {
    case Kind::zones: {
      // A missing or non-numeric value reads as 0 and is raised to 1, so leaving out per_page
      // gives pages of one zone.
      int page = std::max(1, std::atoi(param("page").c_str()));
      int per = std::max(1, std::atoi(param("per_page").c_str()));
      json list = json::array();
      int index = 0;
      for (const auto& z : zones_) {
        // Zones filtered out do not advance index, so pages count only matching ones. With page=2
        // and per_page=2, indexes 2 and 3 are listed.
        if (!allowed.contains(z.id) || (param("status") != "" && z.status != param("status"))) continue;
        if (index >= (page - 1) * per && index < page * per) {
          list.push_back({{"id", z.id}, {"name", z.name}, {"status", z.status}, {"account", {{"id", z.accountID}}}});
        }
        ++index;
      }
      return envelope(200, list);
    }
    case Kind::findTunnels:
    case Kind::createTunnel:
    case Kind::readTunnel:
    case Kind::deleteTunnel: {
      // A token works only on its own account; another account's path gets 403 whether or not the
      // tunnel exists.
      if (path[1] != account) return errorEnvelope(403, 10000, "Authentication error");
      if (kind == Kind::findTunnels) {
        json list = json::array();
        for (const auto& t : tunnels_) {
          if (t.accountTag != account) continue;
          if (query.contains("name") && t.name != param("name")) continue;
          // Deleted tunnels are listed too unless the query says is_deleted=false.
          if (param("is_deleted") == "false" && !t.deletedAt.empty()) continue;
          list.push_back(tunnelJson(t));
        }
        return envelope(200, list);
      }
      if (kind == Kind::createTunnel) {
        // With exceptions off, malformed JSON gives a value that is not an object, so it takes the
        // 400 path below.
        auto request = json::parse(body, nullptr, false);
        if (!request.is_object() || !request.value("name", json()).is_string() ||
            !request.value("tunnel_secret", json()).is_string()) {
          return errorEnvelope(400, 1003, "invalid tunnel request");
        }
        auto secret = core::base64Decode(request["tunnel_secret"].get<std::string>());
        // The minimum applies to the decoded bytes, while the base64 text is stored as sent for
        // genuine to compare.
        if (!secret || secret->size() < 32) return errorEnvelope(400, 1003, "invalid tunnel secret");
        // Names are not checked for duplicates, so two live tunnels can share one.
        tunnels_.push_back({newUUID(), request["name"].get<std::string>(), account,
                            request.value("config_src", std::string("cloudflare")), "",
                            request["tunnel_secret"].get<std::string>(), token});
        return envelope(200, tunnelJson(tunnels_.back()));
      }
      auto it = std::find_if(tunnels_.begin(), tunnels_.end(),
                             [&](const Tunnel& t) { return t.id == path[3] && t.accountTag == account; });
      if (it == tunnels_.end()) return errorEnvelope(404, 1003, "tunnel not found");
      // The row stays with a deletion time, so the tunnel can still be read. Deleting it again
      // succeeds and keeps the first time.
      if (kind == Kind::deleteTunnel && it->deletedAt.empty()) it->deletedAt = nowText();
      return envelope(200, tunnelJson(*it));
    }
    case Kind::findDNS:
    case Kind::createDNS:
    case Kind::readDNS:
    case Kind::deleteDNS: {
      // Access to records follows the token's zone list, not the zone's account.
      if (!allowed.contains(path[1])) return errorEnvelope(403, 10000, "Authentication error");
      if (kind == Kind::findDNS) {
        json list = json::array();
        for (const auto& r : records_) {
          if (r.zoneID == path[1] && (!query.contains("name") || r.name == param("name"))) list.push_back(recordJson(r));
        }
        return envelope(200, list);
      }
      if (kind == Kind::createDNS) {
        auto request = json::parse(body, nullptr, false);
        if (!request.is_object()) return errorEnvelope(400, 9000, "invalid DNS request");
        Record r{core::randomHex(16),
                 path[1],
                 request.value("type", std::string()),
                 request.value("name", std::string()),
                 request.value("content", std::string()),
                 request.value("comment", std::string()),
                 token,
                 request.value("proxied", false)};
        // A new CNAME is refused when its zone already has a record of any type at that name.
        if (std::any_of(records_.begin(), records_.end(),
                        [&](const Record& o) { return o.zoneID == r.zoneID && o.name == r.name && r.type == "CNAME"; })) {
          return errorEnvelope(400, 81053, "a record with that host already exists");
        }
        records_.push_back(r);
        return envelope(200, recordJson(r));
      }
      auto it = std::find_if(records_.begin(), records_.end(),
                             [&](const Record& r) { return r.id == path[3] && r.zoneID == path[1]; });
      if (it == records_.end()) return errorEnvelope(404, 81044, "record not found");
      if (kind == Kind::deleteDNS) {
        // Copied first, because erase invalidates the iterator. Unlike a tunnel, the record is
        // really gone, and a later read gets 404.
        std::string id = it->id;
        records_.erase(it);
        return envelope(200, json{{"id", id}});
      }
      return envelope(200, recordJson(*it));
    }
  }
  return errorEnvelope(404, 7000, "no route");
}

}  // namespace vqx::testing
