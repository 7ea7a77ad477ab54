// The client of the running router's admin socket and the load of a
// generation into the router, confirmed by reading the configuration back.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/text.h"
#include "internal/http/client.h"
#include "internal/web/manager.h"

namespace vqx::web {

namespace {

// 8 MiB, or 8,388,608 bytes. The same bound applies to the admin reply, the generation file and
// both JSON texts compared, so a configuration small enough to load is not refused at a later step
// for a smaller limit.
constexpr std::uint64_t kMaxAdminBody = 8u << 20;
constexpr auto kAdminLimit = std::chrono::seconds(40);

}  // namespace

Result<std::string> Manager::admin(const core::Context& ctx, const std::string& method, const std::string& path,
                                   const std::optional<std::string>& body) const {
  std::string socket = webDirectory() + "/admin.sock";
  auto st = core::lstatPath(socket);
  if (!st) return std::unexpected(st.error());
  // Any group or other permission bit refuses the socket: 0600 passes, 0660 does not.
  if (!S_ISSOCK(st->st_mode) || (st->st_mode & 077) != 0) {
    return core::fail("web admin endpoint is not a private Unix socket");
  }
  http::Client client(http::Options{.timeout = kAdminLimit, .maxBodySize = kMaxAdminBody, .unixSocket = socket});
  // The host in the URL only completes the request; the connection goes through the Unix socket
  // set in the client's options.
  http::Request request{.method = method,
                        .url = "http://localhost" + path,
                        .headers = {{"Content-Type", "application/json"}},
                        .body = body.value_or("")};
  auto response = client.send(ctx, request);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) {
    return core::fail("web router rejected the configuration (HTTP " + std::to_string(response->status) +
                      "): " + response->body);
  }
  return std::move(response->body);
}

// Compares parsed values, so a difference in whitespace alone does not count. If either text fails
// to parse, or repeats a key, the answer is false.
bool Manager::sameRouterConfiguration(std::string_view generation, std::string_view running) {
  const core::ParseOptions options{.maxBytes = kMaxAdminBody, .rejectDuplicateKeys = true};
  auto desired = core::parseJSON(generation, options);
  auto confirmed = core::parseJSON(running, options);
  return desired && confirmed && core::sameJSON(*desired, *confirmed);
}

// Works in a fixed order: read the generation, post it, read the running configuration back, and
// move "active" only when the two agree. On any earlier failure "active" keeps naming the
// generation it named before.
Status Manager::reload(const core::Context& ctx, const State& state) const {
  // The revision names a directory; commitPointer would refuse it anyway.
  if (!core::isLowerHex(state.revision, 32)) return core::fail("invalid web generation commit");
  auto file = core::readFileNoFollow(webDirectory() + "/generations/" + state.revision + "/caddy.json", kMaxAdminBody);
  if (!file) return std::unexpected(file.error());
  if (auto loaded = admin(ctx, "POST", "/load", *file); !loaded) return std::unexpected(loaded.error());
  auto running = admin(ctx, "GET", "/config/", std::nullopt);
  if (!running) return std::unexpected(running.error());
  // The comparison uses the text that was posted, not a second read of the file, so a change on
  // disk in between cannot affect the verdict.
  if (sameRouterConfiguration(*file, *running)) {
    return commitPointer(root, state.revision, "active");
  }
  return core::fail("router did not confirm the desired configuration; run vqx web reload");
}

}  // namespace vqx::web
