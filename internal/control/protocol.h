// The control socket: every request from the command line to the daemon is
// one connection on control.sock carrying one compact JSON request line and
// one compact JSON response line. Both ends check that the other end runs as
// the same account.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"

namespace vqx::control {

using Arguments = std::map<std::string, std::string>;
// The named argument; "" when the request did not give it (an empty value
// means absent).
std::string argument(const Arguments& arguments, const std::string& name);

// The request envelope: {"id":…,"command":…,"arguments":{…}|null}.
struct Request {
  std::string id;
  std::string command;
  // nullopt is written as null; the daemon reads null or a missing key as an
  // empty map.
  std::optional<Arguments> arguments;
};

// The response envelope: {"id":…,"ok":…,"message":…[,"data":…]}.
struct Response {
  std::string id;
  bool ok = false;
  std::string message;
  // The operation's result; null when the reply has none (the "data" key is
  // then left out on the wire; a JSON null received is read as none).
  std::shared_ptr<const core::Json> data;
  // data's compact JSON text, when the daemon kept it from making the same
  // data before; it is then written as it is instead of being made again.
  std::shared_ptr<const std::string> encodedData;
};

inline constexpr std::string_view kSocketName = "control.sock";
inline constexpr std::string_view kNotRunning =
    "VQX is not running. Run vqx daemon start, or vqx daemon run in a service manager";
inline constexpr std::string_view kOtherUser = "VQX socket belongs to another user";
inline constexpr std::string_view kIdentityChanged = "VQX response identity changed";
inline constexpr std::string_view kClosed = "VQX closed the connection";
inline constexpr std::string_view kStopCommand = "daemon.stop";
// The reply to a request cancelled before it ran: the client hung up or sent
// more after its request line, or the daemon stopped while it waited.
inline constexpr std::string_view kCancelledMessage = "context canceled";
inline constexpr std::string_view kStopMessage =
    "Stopping VQX. It will wait for its databases to finish cleanly.";

// Limits of the wire format and of each side's waiting.
inline constexpr std::size_t kMaxRequestLine = 65536;          // including its line feed
inline constexpr std::size_t kMaxResponseLine = 4 * 1024 * 1024;  // including its line feed
inline constexpr std::size_t kMaxRequestID = 128;
inline constexpr auto kConnectLimit = std::chrono::seconds(3);
inline constexpr auto kClientWriteLimit = std::chrono::seconds(10);
inline constexpr auto kReadOnlyReplyLimit = std::chrono::seconds(120);
inline constexpr auto kServerReadLimit = std::chrono::seconds(10);
inline constexpr auto kServerWriteLimit = std::chrono::seconds(5);

// True for an operation that only reads (its row in the operation table):
// the client limits its wait for the reply and never reports it as
// unconfirmed.
bool isReadOnly(std::string_view command);

// The socket path of a data root.
std::string socketPath(const std::string& root);

// Wire forms. toJson builds the envelope with the keys in wire order; the
// decoders ignore keys they do not know.
core::Json toJson(const Request& request);
core::Json toJson(const Response& response);
// The compact wire line of a response (no line feed), the same text as
// dumpCompact(toJson(response)) without copying the data into an envelope.
std::string encodeResponse(const Response& response);
Result<Request> decodeRequest(std::string_view line);
Result<Response> decodeResponse(std::string_view line);

// Sends one request to the daemon of the data root and waits for its reply.
// Errors only for transport, peer, decoding and identity failures; a reply
// whose ok is false is returned as a Response. Failures after the request was
// written are wrapped as unconfirmed for mutating operations; the end of ctx
// closes the connection at once and its error replaces the failure.
Result<Response> sendContext(const core::Context& ctx, const std::string& root, const std::string& id,
                             const std::string& command, const std::optional<Arguments>& arguments);

// Requires the peer of a connected Unix socket (SO_PEERCRED) to run as uid.
Status checkPeer(int fd, uid_t uid);

// The daemon side of one request. answer answers every request but
// daemon.stop; it runs on the connection's task with an operation context that
// ends when the daemon stops or the client hangs up. stopDaemon ends the
// daemon; it is called after the daemon.stop reply has been written.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Response answer(const core::Context& operation, const Request& request) = 0;
  virtual void stopDaemon() = 0;
  // True for a request whose handling only reads memory and small local
  // files and never waits: it is answered on the serving thread itself,
  // without a hand-off to a task.
  virtual bool immediate(const Request&) const { return false; }
  // True for a request that waits for the daemon's one operation slot: such
  // requests are handed to a task one at a time, in the order they came,
  // and wait for their turn holding no task.
  virtual bool takesSlot(const Request&) const { return false; }
};

struct ServeOptions {
  // From the accept to the request's line feed.
  core::Clock::duration readLimit = kServerReadLimit;
  // Requests handled at once; further complete requests wait their turn.
  // Of them, at most one is a request that takes the operation slot, so
  // requests queued for the slot never keep the others waiting.
  std::size_t maxHandlers = 64;
};

// Serves the listening control socket until daemon ends. Any number of
// connections may be open: this thread accepts them (a peer that is not uid
// is closed at once), waits for all of their request lines together, and
// watches each one for a hang-up while its request is handled, so idle and
// slow clients hold no thread. A complete request goes to the handler on one
// of at most maxHandlers tasks, and its reply is written there (5 seconds).
// Requests that take the operation slot go to a task one at a time, in the
// order they came; one whose client hangs up before its turn is dropped
// without being handled.
// A late, oversized, unterminated or malformed request, or one with an empty
// or overlong id, is dropped without a reply. Waits for the requests being
// handled before it returns and closes every connection.
Status serveConnections(const core::Context& daemon, int listenFd, uid_t uid, Handler& handler,
                        const ServeOptions& options = {});

}  // namespace vqx::control
