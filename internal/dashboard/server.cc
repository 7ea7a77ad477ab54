/*
 * Answers each request to the dashboard through one chain of checks: exact address and origin,
 * then the page files, then sign-in, then the session, and last the API endpoints. create hands
 * out a one-time token, login trades it for a session and a CSRF token, and authorized checks both
 * on later requests. A read runs its command inside the request, limited by slots and a timeout.
 * An action is recorded as a job and run by execute on a task of its own, and its outcome is
 * fetched through /api/jobs. mu_ guards the sign-in state, sessions and jobs, while slotsMu_
 * guards only the count of free read slots.
 */
#include "internal/dashboard/server.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "internal/core/allocation.h"
#include "internal/core/fields.h"
#include "internal/core/rfc3339.h"
#include "internal/core/text.h"
#include "internal/dashboard/actions.h"
#include "internal/dashboard/assets.h"

namespace vqx::dashboard {
namespace {

using namespace std::chrono_literals;
using SortedJson = nlohmann::json;

// With default-src 'none', a kind of resource the page starts to use must be listed here or the
// browser blocks it. Inline scripts are refused, while style attributes are allowed. The server
// test compares the whole string.
const char* const kCSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; style-src-attr 'unsafe-inline'; frame-src 'self'; "
    "img-src 'self'; connect-src 'self'; font-src 'self'; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'none'";
const char* const kSessionEnded = "Your session ended. Restart vqx dashboard for a new private link.";
constexpr std::size_t kBodyLimit = 8192;
// Bounds the command of a read only; an action runs under the server's own context without this
// limit.
constexpr auto kReadLimit = 120s;

// Session, CSRF and sign-in tokens are kept only as these 32-byte digests, so the server's state
// does not hold their text.
Hash sha256(std::string_view text) {
  Hash h{};
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), h.data(), &n, EVP_sha256(), nullptr);
  return h;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so the timing does not
// tell how much of a hash matched.
bool sameHash(const Hash& a, const Hash& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

// 32 random bytes become 64 hex digits. login (64) and authorized (7 + 64 = 71) check these
// lengths, so all three change together. Without random bytes the program stops, as no token could
// be made.
std::string randomToken() {
  auto bytes = core::secureRandom(32);
  if (!bytes) {
    std::fprintf(stderr, "vqx: %s\n", bytes.error().message.c_str());
    std::abort();
  }
  return core::toHex(*bytes);
}

// RFC 3339 in this computer's time zone, with the fraction the moment needs.
std::string localRFC3339(Instant t) {
  auto utc = core::formatRFC3339(t);
  auto dot = utc.find('.');
  // The UTC text ends in "Z", which is cut off: in "2024-05-01T10:00:00.25Z" the dot is at 19 and
  // the size is 23, so 3 characters, ".25", are kept.
  std::string fraction = dot == std::string::npos ? "" : utc.substr(dot, utc.size() - 1 - dot);
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // The conversion may land on a later second than t. At a quarter second before 1970, rounding
  // toward zero gives 0, so secs steps back to -1 to stay at or before t.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(base) + fraction + "Z";
  char zone[40];
  // The sign is written apart from the absolute values, so that both parts are divided as positive
  // numbers: -12600 gives 12600 / 3600 = 3 and 1800 / 60 = 30, hence "-03:30".
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, (std::labs(off) % 3600) / 60);
  return std::string(base) + fraction + zone;
}

// Keeps repeated headers as separate values in the order sent, so that callers can refuse a second
// Host, Origin or Content-Type. Names match in any letter case.
std::vector<std::string> headerValues(const http::Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (core::toLower(n) == core::toLower(name)) out.push_back(v);
  }
  return out;
}

// The first value when a header is repeated; a caller that must refuse repeats uses headerValues
// instead.
std::optional<std::string> single(const http::Headers& headers, std::string_view name) {
  auto values = headerValues(headers, name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

// Puts the common headers in front of those already set. Both the JSON answers and the page files
// pass through here.
void secure(http::ServerResponse& r) {
  r.headers.insert(r.headers.begin(), {{"Cache-Control", "no-store"},
                                       {"X-Content-Type-Options", "nosniff"},
                                       {"Referrer-Policy", "no-referrer"},
                                       {"Cross-Origin-Opener-Policy", "same-origin"},
                                       {"Cross-Origin-Resource-Policy", "same-origin"},
                                       {"Content-Security-Policy", kCSP}});
}

// Takes finished text rather than a value, so that the caller decides the order of the keys.
http::ServerResponse jsonAnswer(int status, const std::string& compactBody) {
  http::ServerResponse r{status, {{"Content-Type", "application/json; charset=utf-8"}}, compactBody + "\n"};
  secure(r);
  return r;
}

// SortedJson orders its keys by name. Bytes that are not valid UTF-8, such as from a command's
// output, are replaced in the text, where the default handler would throw.
http::ServerResponse sorted(int status, const SortedJson& value) {
  return jsonAnswer(status, value.dump(-1, ' ', false, SortedJson::error_handler_t::replace));
}

http::ServerResponse refusal(int status, std::string_view text) {
  return sorted(status, SortedJson{{"error", std::string(text)}});
}

// A command's value with its members in sorted order, as every answer but
// a job writes them.
SortedJson sortedValue(const core::Json& value) { return core::sortedCopy(value); }

// The request's body as an object of the record's keys only: 415 or 400.
std::optional<http::ServerResponse> decode(http::ServerRequest& request, const std::vector<std::string>& keys,
                                           SortedJson& out) {
  auto type = headerValues(request.headers(), "Content-Type");
  // The match is exact: a repeated header or an added "; charset=utf-8" gets 415.
  if (type.size() != 1 || type[0] != "application/json") return refusal(415, "Use an application/json request.");
  auto body = request.body(kBodyLimit);
  if (!body) return refusal(400, "Invalid request.");
  auto parsed = core::parseJSON(*body, {.maxBytes = kBodyLimit});
  if (!parsed || !parsed->is_object()) return refusal(400, "Invalid request.");
  out = sortedValue(*parsed);
  // Only unknown keys are refused here. A missing key passes, and the caller decides what its
  // absence and its type mean. An empty result means the body was accepted and out is filled.
  for (const auto& [key, value] : out.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) return refusal(400, "Invalid request.");
  }
  return std::nullopt;
}

// Query pairs as sent, percent-decoded.
std::optional<std::vector<std::pair<std::string, std::string>>> queryPairs(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> out;
  if (query.empty()) return out;
  // Pairs are split before decoding, so an encoded "&" or "=" stays part of its name or value.
  for (const auto& part : core::split(query, '&')) {
    auto eq = part.find('=');
    auto decode = [](std::string_view s) -> std::optional<std::string> {
      std::string r;
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
          r.push_back(' ');
        } else if (s[i] == '%') {
          // A "%" needs two hex digits after it; "%4" at the end or "%zz" makes the whole query
          // invalid.
          if (i + 2 >= s.size() || core::hexDigit(s[i + 1]) < 0 || core::hexDigit(s[i + 2]) < 0) return std::nullopt;
          // For "%2F" this is 2 * 16 + 15 = 47, the character "/".
          r.push_back(static_cast<char>(core::hexDigit(s[i + 1]) * 16 + core::hexDigit(s[i + 2])));
          i += 2;
        } else {
          r.push_back(s[i]);
        }
      }
      return r;
    };
    // Only the first "=" parts name from value, so "a=b=c" gives "a" and "b=c". A part without "="
    // is a name with an empty value.
    auto k = decode(std::string_view(part).substr(0, eq));
    auto v = decode(eq == std::string::npos ? std::string_view() : std::string_view(part).substr(eq + 1));
    if (!k || !v) return std::nullopt;
    out.emplace_back(*k, *v);
  }
  return out;
}

void writeInstant(const Instant& t, core::Json& slot) { slot = core::formatRFC3339OrZero(t); }

const core::Codec<Instant> kInstant{writeInstant, core::readTimeMember};

// What the command returned, left out when it returned nothing or null.
core::Fields<Job>::Field resultField() {
  return {"result",
          [](const Job& job, core::Json& out) {
            if (job.result && !job.result->is_null()) core::addMember(out, "result") = *job.result;
          },
          [](const core::Json& in, Job& job) -> Status {
            // Decoding copies the value into a job-owned object; a missing member leaves the
            // pointer null.
            if (const core::Json* value = core::presentMember(in, "result")) job.result = std::make_shared<const core::Json>(*value);
            return {};
          }};
}

const core::Fields<Job>& jobFields() {
  using core::Presence;
  // The order of this table is the order of the keys in the answer. An unfinished job still has
  // finishedAt, written as the zero time, while an empty name or error is left out.
  static const core::Fields<Job> table{
      core::field("id", &Job::id),
      core::field("scope", &Job::scope),
      core::field("action", &Job::action),
      core::field("name", &Job::name, Presence::omitEmpty),
      core::field("status", &Job::status),
      core::field("startedAt", &Job::startedAt, kInstant),
      core::field("finishedAt", &Job::finishedAt, kInstant),
      resultField(),
      core::field("error", &Job::error, Presence::omitEmpty),
  };
  return table;
}

}  // namespace

core::Json jobJson(const Job& job) { return jobFields().encode(job); }

Result<std::pair<std::unique_ptr<Server>, std::string>> Server::create(const core::Context& context,
                                                                    const std::string& origin,
                                                                    const std::string& version, CallFunc call) {
  const std::string prefix = "http://127.0.0.1:";
  // An empty runner is refused here too, so call_ can be called later without a check.
  bool exact = origin.starts_with(prefix) && call;
  if (exact) {
    auto port = origin.substr(prefix.size());
    auto value = core::parseInt(port);
    // The number must read back as the same text, so "08080" is refused. Host and Origin headers
    // are later compared with origin_ character by character.
    exact = value && *value >= 1024 && *value <= 65535 && std::to_string(*value) == port;
  }
  if (!exact) return core::fail("dashboard requires an exact IPv4 loopback origin");
  std::unique_ptr<Server> server(new Server());
  server->call_ = std::move(call);
  server->version_ = version;
  server->origin_ = origin;
  server->ctx_ = context;
  auto token = randomToken();
  // The token's text leaves with the return value; the server keeps only its hash. The 10 minutes
  // start here, not when serving starts.
  server->bootstrap_ = sha256(token);
  server->bootstrapExpires_ = server->now() + 10min;
  return std::pair{std::move(server), token};
}

Status Server::serve(int listener) {
  // Asks the socket itself for its address, so a listener on another interface or port cannot be
  // served under the origin given to create.
  auto local = http::localTCP4(listener);
  if (!local || local->first != "127.0.0.1" || "http://127.0.0.1:" + std::to_string(local->second) != origin_)
    return core::fail("refusing a non-loopback or mismatched dashboard listener");
  http::ServerLimits limits;
  limits.header = 5s;
  limits.request = 15s;
  limits.idle = 30s;
  limits.headerBytes = 16384;
  limits.shutdown = 5s;
  // Requests the transport refuses answer as every other refusal does; one
  // it had no thread for says so, as nothing of it ran.
  auto refuse = [](int status, std::string_view reason) {
    // A 503 keeps its reason for the user; the other statuses get a fixed text.
    if (status == 503) return refusal(status, core::notRun(reason));
    return refusal(status, status == 431 ? "Request headers are too large." : "Invalid request.");
  };
  return http::serveHTTP(ctx_, listener, [this](http::ServerRequest& r) { return serveHTTP(r); }, limits, refuse);
}

// The order of the checks matters: each refusal comes before work that a later step would do. It
// may run on several threads at once, so shared state is touched only under its lock.
http::ServerResponse Server::serveHTTP(http::ServerRequest& request) {
  const auto& headers = request.headers();
  const std::string& method = request.method();
  auto hosts = headerValues(headers, "Host");
  if (!request.peerLoopback() || hosts.size() != 1 || hosts[0] != origin_.substr(7))
    return refusal(403, "Use the exact local dashboard address.");
  auto origins = headerValues(headers, "Origin");
  for (const auto& o : origins) {
    if (o != origin_) return refusal(403, "Cross-origin access is not allowed.");
  }
  // Two Origin headers are refused even when both are right; none at all passes here, as ordinary
  // page loads may not send one.
  if (origins.size() > 1) return refusal(403, "Cross-origin access is not allowed.");
  // "none" is what browsers send for an address the user opened directly. Clients that leave the
  // header out pass.
  if (auto site = single(headers, "Sec-Fetch-Site"); site && !site->empty() && *site != "same-origin" && *site != "none")
    return refusal(403, "Cross-site access is not allowed.");
  const std::string& path = request.path();
  if (!request.query().empty() && !path.starts_with("/api/read")) return refusal(400, "Unexpected query parameters.");
  // Page files come before the session check because the browser needs them to sign in. Another
  // path falls through and gets 401 without a session.
  if (method == "GET") {
    static const std::vector<std::tuple<std::string, std::string, std::string>> kAssets = {
        {"/", "index.html", "text/html; charset=utf-8"},
        {"/app.js", "app.js", "text/javascript; charset=utf-8"},
        {"/readers.js", "readers.js", "text/javascript; charset=utf-8"},
        {"/app.css", "app.css", "text/css; charset=utf-8"},
        {"/favicon.svg", "favicon.svg", "image/svg+xml"}};
    for (const auto& [p, file, type] : kAssets) {
      if (path != p) continue;
      auto bytes = asset(file);
      if (!bytes) return refusal(500, "Dashboard asset is unavailable.");
      http::ServerResponse r{200, {{"Content-Type", type}}, std::string(*bytes)};
      secure(r);
      return r;
    }
  }
  // Here the absence of Origin is refused as well, before the body is read.
  if (method == "POST" && (origins.size() != 1 || origins[0] != origin_))
    return refusal(403, "A same-origin request is required.");
  if (method == "POST" && path == "/api/session") return login(request);
  if (!authorized(request)) return refusal(401, kSessionEnded);
  if (method == "POST" && path == "/api/logout") {
    auto auth = single(headers, "Authorization").value_or("");
    // authorized has checked the length and the "Bearer " prefix, so cutting 7 characters stays in
    // range.
    auto hash = sha256(auth.substr(7));
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (sameHash(it->hash, hash)) {
        sessions_.erase(it);
        break;
      }
    }
    return sorted(200, SortedJson{{"signedOut", true}});
  }
  if (method == "GET" && path == "/api/read") return read(request);
  if (method == "POST" && path == "/api/action") return action(request);
  if (method == "GET" && path == "/api/jobs") {
    std::vector<Job> copy;
    {
      std::lock_guard lock(mu_);
      // Copied under the lock and encoded after it, so a large list does not hold up other
      // requests. Results are shared pointers to constant values and are not duplicated.
      copy = jobs_;
    }
    core::Json list = core::Json::array();
    for (const auto& job : copy) list.push_back(jobJson(job));
    // The wrapper is written by hand because sorted would reorder each job's keys.
    return jsonAnswer(200, "{\"jobs\":" + list.dump(-1, ' ', false, core::Json::error_handler_t::replace) + "}");
  }
  return refusal(404, "Unknown dashboard endpoint.");
}

http::ServerResponse Server::login(http::ServerRequest& request) {
  SortedJson body;
  if (auto refused = decode(request, {"token"}, body)) return *refused;
  std::string token;
  // A missing token stays empty and fails the length check below, which counts as a failed
  // attempt; a value of another type is refused uncounted.
  if (auto t = body.find("token"); t != body.end()) {
    if (!t->is_string()) return refusal(400, "Invalid request.");
    token = t->get<std::string>();
  }
  std::lock_guard lock(mu_);
  auto now = this->now();
  // The window is fixed, not sliding: it opens with the first attempt made more than 60 seconds
  // after the last one opened.
  if (now - loginWindow_ > 60s) {
    loginWindow_ = now;
    failedLogin_ = 0;
  }
  // After 20 failures even the right token is refused until the window has passed. These refusals
  // do not raise the count.
  if (failedLogin_ >= 20) return refusal(429, "Too many sign-in attempts. Try again in a minute.");
  auto hash = sha256(token);
  // One answer covers a wrong, used and expired token, so it does not tell which it was.
  if (token.size() != 64 || !sameHash(hash, bootstrap_) || bootstrapUsed_ || !(now < bootstrapExpires_)) {
    ++failedLogin_;
    return refusal(401, "This private link is invalid, expired or already used. Restart vqx dashboard for a new link.");
  }
  auto session = randomToken(), csrf = randomToken();
  // Set under the same lock as the check above, so two sign-ins at once cannot both use the token.
  bootstrapUsed_ = true;
  sessions_.push_back({sha256(session), sha256(csrf), now + 8h, now});
  return sorted(200, SortedJson{{"session", session},
                                {"csrf", csrf},
                                {"expiresAt", localRFC3339(now + 8h)},
                                {"version", version_}});
}

bool Server::authorized(http::ServerRequest& request) {
  auto auth = single(request.headers(), "Authorization");
  if (!auth || auth->size() != 71 || !auth->starts_with("Bearer ")) return false;
  auto hash = sha256(auth->substr(7));
  auto csrf = sha256(single(request.headers(), "X-VQX-CSRF").value_or(""));
  std::lock_guard lock(mu_);
  auto now = this->now();
  for (auto& s : sessions_) {
    // Both limits are exclusive: a session ends at exactly 8 hours, or after exactly 30 minutes
    // without a request.
    if (!sameHash(s.hash, hash) || !(now < s.expires) || now - s.lastSeen >= 30min) continue;
    // GET requests need no CSRF token. A failed check returns before lastSeen is renewed.
    if (request.method() != "GET" && !sameHash(s.csrfHash, csrf)) return false;
    // Use extends the idle time only; expires stays as login set it.
    s.lastSeen = now;
    return true;
  }
  return false;
}

http::ServerResponse Server::read(http::ServerRequest& request) {
  static const std::vector<std::string> kKeys = {"scope", "name", "kind", "preview", "id", "offset"};
  auto pairs = queryPairs(request.query());
  if (!pairs) return refusal(400, "Invalid read option.");
  std::map<std::string, std::string> values;
  for (const auto& [k, v] : *pairs) {
    if (std::find(kKeys.begin(), kKeys.end(), k) == kKeys.end() || values.contains(k))
      return refusal(400, "Invalid read option.");
    values[k] = v;
  }
  // Indexing the map adds an empty string for an option that was not sent, so absent and empty
  // read the same. The reference stays valid through the insertions below, as std::map does not
  // move its elements.
  const auto& preview = values["preview"];
  if (!preview.empty() && preview != "true" && preview != "false") return refusal(400, "Invalid preview option.");
  auto arguments = readMessageArguments(values["scope"], values["name"], values["kind"], preview == "true",
                                        values["id"], values["offset"]);
  if (!arguments) return refusal(400, arguments.error().message);
  {
    std::lock_guard lock(slotsMu_);
    // Refuses at once instead of waiting, so slow commands do not pile up requests.
    if (readSlots_ == 0) return refusal(429, "A few checks are already running. Try again shortly.");
    --readSlots_;
  }
  // Returns the slot on each way out of the function. It is built only after a slot was taken, so
  // a refused read gives none back.
  struct Slot {
    Server* s;
    ~Slot() {
      std::lock_guard lock(s->slotsMu_);
      ++s->readSlots_;
    }
  } slot{this};
  // Derived from the request's context, so the command is cancelled when the client goes away as
  // well as after the limit.
  auto limited = core::Context::withTimeout(request.context(), kReadLimit);
  auto value = call_(limited.context, *arguments);
  limited.cancel();
  if (!value) return refusal(503, value.error().message);
  return sorted(200, SortedJson{{"data", sortedValue(*value)}, {"version", version_}});
}

http::ServerResponse Server::action(http::ServerRequest& request) {
  SortedJson body;
  static const std::vector<std::string> kKeys = {"message", "scope", "action", "name", "kind", "version",
                                                 "backup", "enabled", "preview", "confirm", "zone", "subdomain"};
  if (auto refused = decode(request, kKeys, body)) return *refused;
  Action a;
  for (auto [key, field] : {std::pair{"message", &a.message}, std::pair{"scope", &a.scope},
                            std::pair{"action", &a.actionWord}, std::pair{"name", &a.name}, std::pair{"kind", &a.kind},
                            std::pair{"version", &a.version}, std::pair{"backup", &a.backup},
                            std::pair{"confirm", &a.confirm}, std::pair{"zone", &a.zone},
                            std::pair{"subdomain", &a.subdomain}}) {
    auto it = body.find(key);
    // A null member counts as absent and leaves the field at its default.
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_string()) return refusal(400, "Invalid request.");
    *field = it->get<std::string>();
  }
  if (auto it = body.find("enabled"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return refusal(400, "Invalid request.");
    a.enabled = it->get<bool>();
  }
  if (auto it = body.find("preview"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return refusal(400, "Invalid request.");
    a.preview = it->get<bool>();
  }
  // The qualified name is needed: the variable being declared already hides the function of the
  // same name.
  auto arguments = dashboard::arguments(a);
  // The arguments are settled before the job is recorded, so a refused action leaves no entry in
  // the list.
  if (!arguments) return refusal(400, arguments.error().message);
  Job job;
  {
    std::lock_guard lock(mu_);
    // Tested and set under one lock, so of two actions arriving together only one starts.
    if (running_) return refusal(409, "An operation is already running. Its progress is shown below.");
    job.id = randomToken().substr(0, 24);
    job.scope = a.scope;
    job.action = a.actionWord;
    job.name = a.name;
    job.status = "running";
    job.startedAt = now();
    running_ = true;
    // The oldest entry is dropped to keep 24. It is not running, since running_ was false above.
    if (jobs_.size() >= 24) jobs_.erase(jobs_.begin());
    jobs_.push_back(job);
  }
  // The task outlives this request, so it holds its own copies of the id and arguments.
  auto started = tasks_.start([this, id = job.id, args = *arguments] { execute(id, args); });
  // Without a thread the command runs here and the answer waits for it. Otherwise running_ would
  // stay set and block later actions. The answer still shows the job as it was recorded,
  // "running".
  if (!started) execute(job.id, *arguments);
  return jsonAnswer(202, jobJson(job).dump(-1, ' ', false, core::Json::error_handler_t::replace));
}

void Server::execute(const std::string& id, const std::vector<std::string>& arguments) {
  // Runs before the lock is taken, so other requests are served meanwhile. It uses the server's
  // context, so a browser that goes away does not stop an action.
  auto value = call_(ctx_, arguments);
  std::lock_guard lock(mu_);
  // Cleared under the same lock that sets the status, so a client that sees the job finished can
  // start the next one.
  running_ = false;
  for (auto& job : jobs_) {
    if (job.id != id) continue;
    job.finishedAt = now();
    job.status = "complete";
    if (value) {
      job.result = std::make_shared<const core::Json>(std::move(*value));
    } else {
      job.status = "failed";
      job.error = value.error().message;
    }
  }
}

}  // namespace vqx::dashboard
