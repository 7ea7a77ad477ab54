/*
 * Takes JSON events over HTTP on a Unix socket, saves them, and reports from the client side
 * whether that socket answers. run polls the configuration and gives an enabled one to serve,
 * which frees the path, binds it, records the new socket's device and inode, and answers requests
 * until the context ends, the configuration changes or the server stops. The record must be
 * written before serving starts, because a later period removes a leftover socket only if it
 * matches. A posted event goes through handle, postEvent and decodePayload to save; the
 * connections share one Period, which holds the token and the count of busy slots.
 */
#include <utility>

#include "internal/capture/collector.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/capture/store.h"
#include "internal/core/fields.h"
#include "internal/core/files.h"
#include "internal/core/rfc3339.h"
#include "internal/core/task_group.h"
#include "internal/core/text.h"
#include "internal/http/client.h"
#include "internal/http/server.h"
#include "internal/workspace/workspace.h"

namespace vqx::capture {
namespace {

// 256 KiB. postEvent applies it to the declared length and again to the bytes read, and
// decodePayload passes it to the parser.
constexpr std::size_t kMaxBody = 262144;
// Event posts that may be in progress at once; a fifth is answered 429 instead of waiting. Status
// requests take no slot.
constexpr int kSlots = 4;
// Longest wait for a pending connect in probeSocket. Running out of time counts as uncertain,
// never as refused.
constexpr std::chrono::milliseconds kProbeConnect{100};

std::string ownerPath(const std::string& dataRoot) { return core::joinPath(captureDir(dataRoot), "socket-owner.json"); }

// Tells one socket file from another at the same path, which the path alone cannot do.
struct SocketIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const SocketIdentity&) const = default;
};

// socket-owner.json: both members are required.
const core::Fields<SocketIdentity>& identityFields() {
  using core::Presence;
  // One table both encodes and decodes the record, so what serve writes is what recordedOwner
  // expects.
  static const core::Fields<SocketIdentity> table{
      core::field("device", &SocketIdentity::device, Presence::required),
      core::field("inode", &SocketIdentity::inode, Presence::required),
  };
  return table;
}

// Only a socket file that this account alone may use counts as ours.
std::optional<SocketIdentity> identityOf(const struct stat& st) {
  // The mask includes the setuid, setgid and sticky bits, so the mode must be exactly 0600: 0660
  // and 01600 both fail. Callers pass lstat results, so a symbolic link fails the socket test
  // whatever it points to.
  if (!S_ISSOCK(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_uid != ::geteuid()) return std::nullopt;
  return SocketIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// An absent, unreadable or malformed record all give nullopt, which clearSocketPath treats as not
// ours, so a damaged record leaves the socket in place.
std::optional<SocketIdentity> recordedOwner(const std::string& dataRoot) {
  auto doc = workspace::read(ownerPath(dataRoot));
  if (!doc) return std::nullopt;
  auto identity = identityFields().decode(*doc, "capture socket owner");
  if (!identity) return std::nullopt;
  return *identity;
}

std::optional<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, which keeps one zero byte from the initialised struct as the
  // terminator. With Linux's 108-byte sun_path the longest accepted path is 107 bytes.
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Only refused permits removal. uncertain takes every outcome that proves neither of the others.
enum class Probe { listening, refused, uncertain };

// One connection attempt; whether something accepts there.
Probe probeSocket(const std::string& path) {
  auto addr = unixAddress(path);
  if (!addr) return Probe::uncertain;
  // Non-blocking, so a stalled peer cannot hold up the start of a period.
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Probe::uncertain;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) return Probe::listening;
  if (errno == ECONNREFUSED) return Probe::refused;
  // On Linux a full backlog gives EAGAIN, which lands here: a busy but living collector keeps its
  // socket file.
  if (errno != EINPROGRESS && errno != EINTR) return Probe::uncertain;
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(kProbeConnect.count())) != 1) return Probe::uncertain;
  // Writability only says that the attempt has finished; SO_ERROR says how it ended.
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return Probe::uncertain;
  if (soErr == 0) return Probe::listening;
  return soErr == ECONNREFUSED ? Probe::refused : Probe::uncertain;
}

// Makes the socket path free for a new listener. Only our own recorded
// socket that nothing listens on is removed; anything else stays as found.
vqx::Status clearSocketPath(const std::string& dataRoot, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Nothing at the path is the ordinary case, since serve removes its own socket when a period
    // ends.
    if (errno == ENOENT) return core::ok();
    return std::unexpected(core::pathError("lstat", path, errno));
  }
  const auto found = identityOf(st);
  if (!found) return core::fail("foreign capture socket was left untouched");
  const auto recorded = recordedOwner(dataRoot);
  if (!recorded || *recorded != *found) return core::fail("unrecognized capture socket was left untouched");
  switch (probeSocket(path)) {
    case Probe::listening:
      return core::fail("a capture collector is already listening");
    case Probe::uncertain:
      return core::fail("capture socket state is uncertain");
    case Probe::refused:
      break;
  }
  // The probe can take up to 100 ms, during which another process may replace the file. The
  // identity is compared again just before unlink; a file that no longer qualifies gives nullopt,
  // which also differs from found.
  struct stat again {};
  if (::lstat(path.c_str(), &again) != 0 || identityOf(again) != found) {
    return core::fail("capture socket changed during recovery");
  }
  // ENOENT is accepted because the path is then free, which is all the caller needs.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(core::pathError("remove", path, errno));
  return core::ok();
}

// bind creates the socket file and fails if the path exists, so clearSocketPath has to run first.
// The caller owns the returned descriptor.
Result<core::UniqueFd> listenUnix(const std::string& path) {
  auto addr = unixAddress(path);
  if (!addr) return core::fail("capture socket path is too long");
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(core::sysError("socket", errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(core::pathError("listen unix", path, errno));
  }
  if (::listen(fd.get(), 64) != 0) return std::unexpected(core::sysError("listen", errno));
  return fd;
}

// An empty message leaves out both body and Content-Type, so handle can add its own JSON type
// without sending two.
http::ServerResponse answer(int status, std::string_view message = {}) {
  http::ServerResponse r;
  r.status = status;
  r.headers = {{"Cache-Control", "no-store"}};
  if (!message.empty()) {
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = std::string(message) + "\n";
  }
  return r;
}

// Only the header's own name is folded, so name must be passed in lower case. Repeated headers are
// all returned, which lets callers insist on exactly one.
std::vector<std::string> headerValues(const http::Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (core::toLower(n) == name) out.push_back(v);
  }
  return out;
}

bool sameToken(const std::string& sent, const std::string& token) {
  // The length test keeps the comparison inside sent. CRYPTO_memcmp takes the same time wherever
  // the first difference lies.
  return sent.size() == token.size() && CRYPTO_memcmp(sent.data(), token.data(), token.size()) == 0;
}

std::size_t skipSpace(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) i++;
  return i;
}

// The end of the string that opens at i (one past its closing quote).
std::size_t stringEnd(std::string_view text, std::size_t i) {
  for (i++; i < text.size(); i++) {
    if (text[i] == '\\') {
      i++;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  // An unclosed string ends at the text's end, which keeps the caller's index in range.
  return text.size();
}

// The end of the value that begins at i, in a text already known to be
// valid JSON.
std::size_t valueEnd(std::string_view text, std::size_t i) {
  // Counts open brackets, so only a comma or closing bracket outside the value ends it. In
  // {"value":[1,2] } the value begins at 9; the comma at 11 has depth 1 and is passed, the bracket
  // at 13 returns depth to 0, and the brace at 15 stops the scan. Trimming the space moves the end
  // to 14, leaving [1,2].
  int depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      // Brackets and commas inside a string must not be counted.
      i = stringEnd(text, i);
      continue;
    }
    if (c == '{' || c == '[') {
      depth++;
    } else if (c == '}' || c == ']') {
      if (depth == 0) break;
      depth--;
    } else if (c == ',' && depth == 0) {
      break;
    }
    i++;
  }
  while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t' || text[i - 1] == '\n' || text[i - 1] == '\r')) i--;
  return i;
}

// The text of the member "value" exactly as posted: a decoded value would
// come back with its numbers and escapes rewritten. The body is one valid
// JSON object without duplicate members.
std::optional<std::string_view> postedValue(std::string_view body) {
  std::size_t i = skipSpace(body, 0);
  if (i >= body.size() || body[i] != '{') return std::nullopt;
  i++;
  for (;;) {
    i = skipSpace(body, i);
    if (i >= body.size() || body[i] != '"') return std::nullopt;
    const std::size_t keyEnd = stringEnd(body, i);
    auto key = core::parseJSON(body.substr(i, keyEnd - i));
    i = skipSpace(body, keyEnd);
    if (!key || !key->is_string() || i >= body.size() || body[i] != ':') return std::nullopt;
    i = skipSpace(body, i + 1);
    const std::size_t end = valueEnd(body, i);
    // A view into body, valid only as long as body is; decodePayload copies it.
    if (key->get<std::string>() == "value") return body.substr(i, end - i);
    i = skipSpace(body, end);
    // Without a comma the object has ended and held no such member.
    if (i >= body.size() || body[i] != ',') return std::nullopt;
    i++;
  }
}

// Exactly one object of the posted shape: no other member, each of its type.
std::optional<Payload> decodePayload(std::string_view body) {
  core::ParseOptions options;
  options.maxBytes = kMaxBody;
  options.maxDepth = 64;
  // postedValue takes the first match in the text, while a parsed object keeps a single one.
  // Refusing duplicates means the two cannot disagree.
  options.rejectDuplicateKeys = true;
  auto doc = core::parseJSON(body, options);
  if (!doc || !doc->is_object()) return std::nullopt;
  Payload p;
  // Separates an absent value, which leaves p.value at its default, from a posted null, which is
  // kept as the text null.
  bool hasValue = false;
  for (const auto& [name, member] : doc->items()) {
    if (name == "kind" || name == "project" || name == "file") {
      if (!member.is_string()) return std::nullopt;
      (name == "kind" ? p.kind : name == "project" ? p.project : p.file) = member.get<std::string>();
    } else if (name == "line") {
      // 3.0 is parsed as a floating-point number and is refused here.
      if (!member.is_number_integer()) return std::nullopt;
      // The parser stores non-negative integers as unsigned, and 9223372036854775808 would turn
      // negative in the conversion below.
      if (member.is_number_unsigned() && member.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
      }
      p.line = member.get<std::int64_t>();
    } else if (name == "value") {
      hasValue = true;
    } else {
      return std::nullopt;
    }
  }
  if (hasValue) {
    auto text = postedValue(body);
    if (!text) return std::nullopt;
    p.value = std::string(*text);
  }
  return p;
}

// One serving period's state, shared by every connection's task.
struct Period {
  std::string dataRoot;
  Config config;
  // Slots taken, from 0 to kSlots. takeSlot raises it and Release in postEvent lowers it.
  std::atomic<int> busy{0};

  // Testing and raising the count in one atomic step keeps it within the limit. If two threads
  // both read 3, one stores 4; the other's exchange fails and reloads n as 4, so its loop ends and
  // it returns false. A spurious failure merely goes round again.
  bool takeSlot() {
    int n = busy.load();
    while (n < kSlots) {
      if (busy.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  }
};

http::ServerResponse postEvent(Period& period, http::ServerRequest& request) {
  const auto& headers = request.headers();
  // Compared whole below, so a type with parameters, such as application/json; charset=utf-8, is
  // refused.
  const auto types = headerValues(headers, "content-type");
  const auto lengths = headerValues(headers, "content-length");
  const auto length = lengths.size() == 1 ? core::parseInt(lengths[0]) : std::nullopt;
  // Judged on the headers alone, before a byte of the body is read.
  if (types.size() != 1 || types[0] != "application/json" || !length || *length < 1 ||
      *length > static_cast<std::int64_t>(kMaxBody) || !headerValues(headers, "transfer-encoding").empty()) {
    return answer(400, "A bounded JSON event is required");
  }
  if (!period.takeSlot()) return answer(429, "Collector busy");
  // Declared only after a slot is held, so the 429 return above frees nothing. Every later return
  // gives the slot back, after save has finished.
  struct Release {
    std::atomic<int>& busy;
    ~Release() { busy--; }
  } release{period.busy};
  // The extra byte distinguishes a body of 262145 bytes from one of exactly 262144, which is
  // allowed.
  auto body = request.body(kMaxBody + 1);
  if (!body || body->size() > kMaxBody || !core::isValidUTF8(*body)) return answer(400, "Invalid event");
  auto payload = decodePayload(*body);
  if (!payload || !validate(payload->kind, payload->project, payload->file, payload->line, payload->value)) {
    return answer(400, "Invalid event");
  }
  // The time is taken here and cannot be posted: decodePayload refuses members it does not know.
  const auto receivedAt = core::formatRFC3339(std::chrono::system_clock::now());
  if (!save(period.dataRoot, workspace::id(), receivedAt, *payload)) return answer(503, "Capture storage unavailable");
  // Sent only once save has succeeded, so a 202 means the event was stored.
  return answer(202);
}

http::ServerResponse handle(Period& period, http::ServerRequest& request) {
  const auto& headers = request.headers();
  const auto hosts = headerValues(headers, "host");
  // Browsers add Origin to cross-origin requests, so those get the same 404 as an unknown target,
  // before the token is looked at.
  if (hosts.size() != 1 || hosts[0] != "vqx" || !headerValues(headers, "origin").empty()) return answer(404, "Not found");
  const auto tokens = headerValues(headers, "x-vqx-token");
  if (tokens.size() != 1 || !sameToken(tokens[0], period.config.token)) return answer(401, "Unauthorized");
  // Reached only with the right token, so a 200 also tells status() that the collector runs with
  // the token in the current configuration.
  if (request.method() == "GET" && request.target() == "/status") {
    http::ServerResponse r = answer(200);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = R"({"listening":true})";
    return r;
  }
  if (request.method() == "POST" && request.target() == "/events") return postEvent(period, request);
  return answer(404, "Not found");
}

// Whether the period may go on: capture still enabled with the token it
// started with.
bool stillServing(const std::string& dataRoot, const Config& started) {
  auto now = read(dataRoot);
  // A configuration that cannot be read also ends the period. So does a new token, because handle
  // compares against the copy taken at the start.
  return now && now->enabled && now->token == started.token;
}

// Setup failures return silently; run tries again after its pause.
void serve(const core::Context& context, const std::string& dataRoot, const Config& config,
           std::chrono::milliseconds cycle) {
  const auto& path = config.socket;
  if (!clearSocketPath(dataRoot, path)) return;
  auto listener = listenUnix(path);
  if (!listener) return;
  struct stat st {};
  // bind leaves the mode to the umask, while identityOf accepts only 0600.
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) return;
  // From here the socket file is ours to remove, but only while it is still
  // the very file this period created.
  const auto identity = identityOf(st);
  // Declared after listener and before period and server, so it is destroyed between them: the
  // server task is over by then, and the descriptor it refers to still exists.
  struct Cleanup {
    core::UniqueFd& listener;
    const std::string& path;
    std::optional<SocketIdentity> identity;
    ~Cleanup() {
      listener.reset();
      struct stat now {};
      if (identity && ::lstat(path.c_str(), &now) == 0 && identityOf(now) == identity) ::unlink(path.c_str());
    }
  } cleanup{*listener, path, identity};
  if (!identity) return;
  // If this fails the period ends, and Cleanup removes the socket, which no later period could
  // have recognised.
  if (!workspace::atomic(ownerPath(dataRoot), identityFields().encode(*identity))) return;

  Period period;
  period.dataRoot = dataRoot;
  period.config = config;
  http::ServerLimits limits;
  limits.header = std::chrono::seconds(2);
  limits.request = std::chrono::seconds(3);
  limits.write = std::chrono::seconds(3);
  limits.idle = std::chrono::seconds(5);
  limits.headerBytes = 8192;
  limits.shutdown = std::chrono::milliseconds(0);
  auto serving = core::Context::withCancel(context);
  core::TaskGroup server;
  // The task refers to period and serving by reference, so it must finish before this function
  // returns.
  auto started = server.start([&, fd = listener->get(), ctx = serving.context] {
    (void)http::serveHTTP(ctx, fd, [&period](http::ServerRequest& r) { return handle(period, r); }, limits,
                          [](int status, std::string_view reason) {
                            // The transport's refusals are answers like any other.
                            auto r = http::plainRefusal(status, reason);
                            r.headers.insert(r.headers.begin(), {"Cache-Control", "no-store"});
                            return r;
                          });
    // Wakes the loop below when serveHTTP returns by itself, rather than leaving it to wait on a
    // dead server.
    serving.cancel();
  });
  if (!started) return;
  // The server ends on its own only when accepting fails: the period ends
  // with it, and the next cycle starts afresh.
  while (!serving.context.waitFor(cycle)) {
    if (context.done() || !stillServing(dataRoot, config)) break;
  }
  // Cancelling comes first, since wait would otherwise block on a server that has not been told to
  // stop.
  serving.cancel();
  server.wait();
}

}  // namespace

void run(const core::Context& context, const std::string& dataRoot, std::chrono::milliseconds cycle) {
  while (!context.done()) {
    auto config = read(dataRoot);
    if (config && config->enabled) serve(context, dataRoot, *config, cycle);
    // The pause also follows a return from serve, so a setup that keeps failing is retried once
    // per cycle instead of in a tight loop.
    if (context.waitFor(cycle)) return;
  }
}

Result<core::Json> status(const std::string& dataRoot, std::chrono::milliseconds limit) {
  auto config = read(dataRoot);
  if (!config) return std::unexpected(config.error());
  auto files = historyFiles(dataRoot);
  if (!files) return std::unexpected(files.error());
  bool listening = false;
  // Without a token there is nothing to authenticate with, so no request is made and listening
  // stays false.
  if (!config->token.empty()) {
    http::Options options;
    options.unixSocket = config->socket;
    options.timeout = limit;
    http::Client client(options);
    http::Request request;
    request.url = "http://vqx/status";
    request.headers = {{"X-VQX-Token", config->token}};
    // Only the status counts; the stream closes with its connection here.
    auto stream = client.open(core::Context::background(), request);
    // A failed connection or a 401 is reported as not listening, not as an error of status itself.
    listening = stream && stream->status() == 200;
  }
  const auto sdk = sdkFilePath(dataRoot);
  core::Json out = core::Json::object();
  out["enabled"] = config->enabled;
  out["listening"] = listening;
  out["events"] = files->size();
  out["sdk"] = sdk;
  out["phpInclude"] = phpInclude(sdk);
  out["transport"] = "private Unix socket";
  out["maxHistoryBytes"] = kMaxHistoryBytes;
  return out;
}

// In a single-quoted PHP string only the backslash and the single quote need escaping, and a
// dollar sign stays literal. The path /a'b gives require_once '/a\'b';
std::string phpInclude(const std::string& path) {
  std::string quoted;
  for (char c : path) {
    if (c == '\\' || c == '\'') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return "require_once '" + quoted + "';";
}

}  // namespace vqx::capture
