/*
 * Carries out one mailbox operation as one HTTP request to a Mailpit service on loopback and
 * returns its result as JSON. request checks the connection and the arguments, builds the request,
 * and confirms who owns the listening port before it opens the connection that carries the
 * password. Listings, messages and headers are parsed from the reply, while a raw message is
 * wrapped as a string and a deletion gets an answer built here. Failures become fixed messages
 * meant for the user.
 */
#include "internal/mailbox/client.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/control/listener_audit.h"
#include "internal/core/fields.h"
#include "internal/core/text.h"
#include "internal/http/client.h"

namespace vqx::mailbox {
namespace {

constexpr std::int64_t kMaxOffset = 10000000;
// 256 KiB, for the reply body as a whole.
constexpr std::size_t kMaxBody = 262144;
const char* const kUnavailable = "Mailpit is unavailable; check that the selected service is running";

bool idCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Read only: the members of a services.env reply the mailbox uses.
const core::Fields<Connection>& connectionFields() {
  static const core::Fields<Connection> table{
      core::field("kind", &Connection::kind),
      core::field("host", &Connection::host),
      core::field("username", &Connection::username),
      core::field("password", &Connection::password),
      core::field("port", &Connection::port),
  };
  return table;
}

}  // namespace

// The characters allowed need no escaping, which lets request put the ID into a URL path as it
// stands; a slash, "?" or "%" is refused.
bool validID(std::string_view id) {
  if (id == "latest" || id.size() < 16 || id.size() > 64) return false;
  for (char c : id) {
    if (!idCharacter(c)) return false;
  }
  return true;
}

// Only reads the members; whether their values are acceptable is decided in request.
Result<Connection> connectionFromJson(const core::Json& data) {
  return connectionFields().decode(data, "Mailpit connection");
}

Result<core::Json> request(const core::Context& context, const std::string& operation, const std::string& id,
                           std::int64_t offset, const Connection& c, const Limits& limits) {
  if (c.kind != "mailpit" || c.host != "127.0.0.1" || c.port < 1024 || c.port > 65535 || c.username != "vqx" ||
      c.password.size() < 16 || c.password.size() > 4096)
    return core::fail("select a registered VQX Mailpit service");
  if (offset < 0 || offset > kMaxOffset) return core::fail("invalid mail offset");
  const std::string base = "http://127.0.0.1:" + std::to_string(c.port);
  http::Request request;
  if (operation == "list") {
    // Pages of 25, with offset counting messages and not pages: 50 starts at the 51st.
    request.url = base + "/api/v1/messages?limit=25&start=" + std::to_string(offset);
  } else if (operation == "show" || operation == "headers" || operation == "raw" || operation == "delete") {
    if (!validID(id)) return core::fail("select an exact mail message ID");
    if (operation == "delete") {
      request.method = "DELETE";
      request.url = base + "/api/v1/messages";
      // The endpoint takes a list in the body, so the one checked ID is sent as its single
      // element.
      request.body = nlohmann::json{{"IDs", {id}}}.dump();
      request.headers.emplace_back("Content-Type", "application/json");
    } else {
      // "show" reads the message's own URL; "headers" and "raw" are appended as one more path
      // element.
      request.url = base + "/api/v1/message/" + id + (operation == "show" ? "" : "/" + operation);
    }
  } else {
    return core::fail("unsupported mail operation");
  }
  // Asks for an uncompressed body, since the bytes are counted and parsed just as they arrive.
  request.headers.emplace_back("Accept-Encoding", "identity");
  // Only prepared here; nothing leaves the process before the owner check below has passed.
  request.headers.emplace_back("Authorization", "Basic " + core::base64Encode(c.username + ":" + c.password));

  // The registered port is reported whether or not Mailpit runs: while it is
  // stopped, another account could listen there and collect the password.
  auto owner = control::loopbackListenerOwner(c.port);
  if (!owner) return core::fail(kUnavailable);
  if (*owner != ::geteuid()) return core::fail("the Mailpit port is held by another account; nothing was sent");

  http::Options options;
  options.connectAddress = "127.0.0.1";
  options.connectPort = static_cast<std::uint16_t>(c.port);
  options.connectTimeout = limits.connect;
  options.timeout = limits.total;
  options.maxHeaderSize = 16384;
  // With no redirect followed, the credentials go to no other address than the port just checked.
  options.maxRedirects = 0;
  http::Client client(options);
  auto stream = client.open(context, request);
  if (!stream) return core::fail(kUnavailable);
  if (stream->status() == 404) return core::fail("this mail message is no longer available");
  if (stream->status() != 200) return core::fail("Mailpit did not accept the request");
  // The 200 status is the confirmation, so the body is not read.
  if (operation == "delete") {
    core::Json done = core::Json::object();
    done["deleted"] = true;
    done["id"] = id;
    return done;
  }
  std::string body;
  char chunk[16384];
  for (;;) {
    auto n = stream->read(chunk, sizeof chunk);
    if (!n) return core::fail("could not read Mailpit's response");
    if (*n == 0) break;
    body.append(chunk, *n);
    // Tested after the append, so memory use stays within 262144 + 16384 bytes, and a body of
    // exactly 262144 is still accepted.
    if (body.size() > kMaxBody)
      return core::fail(
          "this message exceeds the dashboard size limit; use Mailpit's own local interface to inspect it");
  }
  if (operation == "raw") {
    core::Json raw = core::Json::object();
    raw["id"] = id;
    raw["raw"] = std::move(body);
    return raw;
  }
  auto value = core::parseJSON(body, {.maxBytes = kMaxBody, .rejectDuplicateKeys = true});
  if (!value) return core::fail("Mailpit returned an invalid response");
  // Sorting makes the member order independent of the order in which Mailpit wrote them.
  return core::withSortedMembers(*value);
}

}  // namespace vqx::mailbox
