// The daemon end of one control connection.
#include <poll.h>

#include <semaphore>

#include <nlohmann/json.hpp>

#include "internal/control/io.h"
#include "internal/control/protocol.h"
#include "internal/core/task_group.h"

namespace vqx::control {
namespace {

void writeReply(int fd, const Response& response) {
  std::string line = core::dumpCompact(toJson(response));
  line.push_back('\n');
  // A reply that cannot be written is dropped: the operation's outcome stands
  // and the client reports it as unconfirmed.
  (void)detail::writeFully(fd, line, core::Clock::now() + kServerWriteLimit, -1);
}

}  // namespace

void serveConnection(const core::Context& daemon, int fd, Handler& handler) {
  if (!detail::setNonBlocking(fd)) return;
  detail::LineReader reader(fd, kMaxRequestLine, kMaxRequestLine + 1);
  auto read = reader.readLine(core::Clock::now() + kServerReadLimit, -1);
  if (read.outcome != detail::LineReader::Outcome::line) return;
  auto request = decodeRequest(read.line);
  if (!request) return;
  if (request->id.empty() || request->id.size() > kMaxRequestID) return;

  if (request->command == kStopCommand) {
    writeReply(fd, Response{request->id, true, std::string(kStopMessage), nullptr});
    handler.stop();
    return;
  }

  auto [operation, cancel] = core::Context::withCancel(daemon);
  // The hang-up watcher: any further byte from the client, the end of its
  // stream or an error cancels the operation. Bytes that came in with the
  // request line count too. It ends when the operation context is cancelled
  // after the reply.
  // Watchers run on threads kept for reuse: a thread made for each request
  // would cost more than most requests themselves.
  static core::TaskGroup watchers;
  std::binary_semaphore watcherDone(0);
  bool watching = false;
  if (reader.hasBuffered()) {
    cancel();
  } else {
    watching = watchers
                   .start([fd, operation = operation, cancel = cancel, &watcherDone] {
                     pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {operation.fd(), POLLIN, 0}};
                     for (;;) {
                       int n = ::poll(fds, 2, -1);
                       if (n < 0 && errno == EINTR) continue;
                       if (n < 0 || fds[0].revents != 0) cancel();
                       break;
                     }
                     watcherDone.release();
                   })
                   .has_value();
    // Without a thread for the watcher the operation runs to its end even
    // if its client leaves.
  }
  Response response = handler.handle(operation, *request);
  response.id = request->id;
  writeReply(fd, response);
  cancel();
  if (watching) watcherDone.acquire();
}

}  // namespace vqx::control
