// The client end of the control socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "internal/control/io.h"
#include "internal/control/protocol.h"
#include "internal/core/files.h"

namespace vqx::control {
namespace {

using detail::Deadline;

// Connects within the connect limit. A full listen queue answers a
// non-blocking connect with EAGAIN at once, so that case is retried until the
// limit; every failure means the same thing to the caller.
Result<core::UniqueFd> dial(const core::Context& ctx, const std::string& path) {
  // A missing daemon, a wrong path and an expired limit all give this one message, so callers
  // cannot tell them apart.
  auto notRunning = [] { return core::fail(std::string(kNotRunning)); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero: with the 108 bytes Linux gives sun_path, 107 is
  // the longest that fits. The zeroed addr supplies that byte after the copy.
  if (path.size() >= sizeof addr.sun_path) return notRunning();
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto deadline = core::Clock::now() + kConnectLimit;
  for (;;) {
    if (ctx.done()) return notRunning();
    // A refused attempt is not reused; each round closes its socket at the end of its scope and
    // opens a new one.
    core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return notRunning();
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    // In both cases the connect goes on in the background. Calling connect again would not give
    // its result, so the code waits for the socket to become writable instead.
    if (errno == EINPROGRESS || errno == EINTR) {
      auto w = detail::waitFor(fd.get(), POLLOUT, deadline, ctx.fd());
      if (!w || *w != detail::Wait::ready) return notRunning();
      // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0) return notRunning();
      return fd;
    }
    if (errno != EAGAIN) return notRunning();
    // Sleeps 20 ms or what is left of the limit: with 5 ms left it sleeps 5 ms, and at zero or
    // less it gives up. A done context also ends the sleep.
    auto pause = std::min<core::Clock::duration>(std::chrono::milliseconds(20), deadline - core::Clock::now());
    if (pause <= core::Clock::duration::zero() || ctx.waitFor(pause)) return notRunning();
  }
}

Error writeFailure(const detail::WriteResult& w) {
  if (w.outcome == detail::WriteOutcome::timeout) return Error{"write VQX request: timed out", ETIMEDOUT};
  return core::sysError("write VQX request", w.err);
}

// Exchanges the request and its reply on a connected, checked socket.
Result<Response> exchange(const core::Context& ctx, int fd, const Request& request, bool readOnly) {
  // Both limits count from this moment, so time spent sending a read-only request shortens the
  // wait for its reply. Other commands have no read deadline and wait for a reply, a closed or
  // failed connection, or cancellation.
  const auto start = core::Clock::now();
  const Deadline writeBy = start + kClientWriteLimit;
  const Deadline readBy = readOnly ? Deadline(start + kReadOnlyReplyLimit) : std::nullopt;

  std::string line = core::dumpCompact(toJson(request));
  line.push_back('\n');
  auto w = detail::writeFully(fd, line, writeBy, ctx.fd());
  // Cancellation reports the context's own error, so that it is not mistaken for a broken socket.
  if (w.outcome == detail::WriteOutcome::cancelled) return std::unexpected(ctx.err());
  if (w.outcome != detail::WriteOutcome::written) return std::unexpected(writeFailure(w));

  detail::LineReader reader(fd, kMaxResponseLine, 4096);
  auto r = reader.readLine(readBy, ctx.fd());
  using O = detail::LineReader::Outcome;
  switch (r.outcome) {
    case O::line:
      break;
    case O::eof:
      return core::fail(std::string(kClosed));
    case O::tooLong:
      // The size is written out here, so it has to change together with kMaxResponseLine.
      return core::fail("read VQX response: the reply is larger than 4 MiB");
    case O::timeout:
    case O::pending:  // readLine waits instead
      return std::unexpected(Error{"read VQX response: timed out", ETIMEDOUT});
    case O::cancelled:
      return std::unexpected(ctx.err());
    case O::failed:
      return std::unexpected(core::sysError("read VQX response", r.err));
  }
  auto response = decodeResponse(r.line);
  if (!response) return std::unexpected(response.error());
  // A well-formed reply that carries another request's id is refused, not returned as the answer.
  if (response->id != request.id) return core::fail(std::string(kIdentityChanged));
  return response;
}

}  // namespace

// Failures of the connect and of the peer check are returned as they are, since nothing has been
// sent by then. From the exchange on, a failure of a command that is not read-only leaves its
// outcome unknown and is worded that way.
Result<Response> sendContext(const core::Context& ctx, const std::string& root, const std::string& id,
                             const std::string& command, const std::optional<Arguments>& arguments) {
  auto fd = dial(ctx, socketPath(root));
  if (!fd) return std::unexpected(fd.error());
  // Must come before the exchange: the request and its arguments go out only after the process at
  // the other end has passed this check.
  if (auto peer = checkPeer(fd->get(), ::geteuid()); !peer) return std::unexpected(peer.error());

  const bool readOnly = isReadOnly(command);
  auto response = exchange(ctx, fd->get(), Request{id, command, arguments}, readOnly);
  if (response) return response;
  // A done context takes precedence over whatever socket error it led to.
  Error failure = ctx.done() ? ctx.err() : response.error();
  if (readOnly) return std::unexpected(failure);
  // The daemon may have received and carried out the request; the cause's
  // errno stays on the wrapped error.
  return std::unexpected(Error{"VQX did not confirm this operation: " + failure.message +
                                   ". It may still be completing a clean shutdown or recovery; check service info "
                                   "and status before retrying",
                               failure.code});
}

}  // namespace vqx::control
