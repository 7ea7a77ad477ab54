// The Mailpit client against a stand-in HTTP server on loopback: the
// requests it makes, the answers it accepts, its limits, and the listener
// check that keeps the password from another account's socket.
#include "internal/mailbox/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/core/files.h"
#include "internal/core/text.h"
#include "tests/support/account.h"
#include "tests/support/download_server.h"

namespace vqx::mailbox {
namespace {

using namespace std::chrono_literals;
using testing::DownloadServer;

// Twenty characters, inside the 16 to 64 range, mixing letters, digits, '_' and '-', so the id
// passes validID and can stand in a URL path without escaping.
const std::string kID = "AbCdEfGh12345678_-xy";
const std::string kPassword = "0123456789abcdef0123";

// Fills the members in declaration order: kind, host, port, username, password. The result passes
// request's own checks, so a test that changes one member knows which one caused the refusal.
Connection connectionTo(int port) { return {"mailpit", "127.0.0.1", port, "vqx", kPassword}; }

// Folds both outcomes into one string for comparison. The "value " prefix keeps a returned value
// from being mistaken for an error message.
std::string textOf(const Result<core::Json>& r) { return r ? "value " + r->dump() : r.error().message; }

// A loopback listener that never accepts: connections wait in its backlog.
struct SilentListener {
  // The kernel completes the handshake for a connection in the backlog, so a client connects at
  // once and then waits for an answer that does not come.
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    // The address was bound with port zero, which lets the kernel choose a free port; getsockname
    // tells which one it took.
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  // A test that closes the socket early sets fd to -1, so this close fails harmlessly instead of
  // closing a descriptor that has since reused the number.
  ~SilentListener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// The connection members of a services.env reply; other members are ignored.
TEST(Mailbox, ConnectionFromAReply) {
  auto reply = core::Json::object();
  reply["kind"] = "mailpit";
  reply["host"] = "127.0.0.1";
  reply["port"] = 1025;
  reply["username"] = "vqx";
  reply["password"] = kPassword;
  reply["env"] = core::Json::object();
  auto c = connectionFromJson(reply);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->kind, "mailpit");
  EXPECT_EQ(c->host, "127.0.0.1");
  EXPECT_EQ(c->port, 1025);
  EXPECT_EQ(c->username, "vqx");
  EXPECT_EQ(c->password, kPassword);

  struct Case {
    std::string what;
    core::Json reply;
    std::string want;
  };
  // Works on a copy of the good reply, so a case differs from it only in the members it names.
  auto with = [&](const char* key, core::Json value) {
    auto j = reply;
    j[key] = std::move(value);
    return j;
  };
  const std::vector<Case> cases = {
      {"no reply", core::Json(), "invalid JSON: Mailpit connection must be an object, not null"},
      {"port", with("port", "1025"), R"(invalid JSON: member "port" must be an integer, not string)"},
      {"password before port", [&] {
         // Both members have the wrong type, and the expected message names the password: its type
         // is checked before the port's.
         auto j = with("port", "x");
         j["password"] = 5;
         return j;
       }(),
       R"(invalid JSON: member "password" must be a string, not number)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = connectionFromJson(c.reply);
    // Must stop the test here, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.want);
  }
}

TEST(Mailbox, MessageIds) {
  // The first two ids sit on the length limits, 16 and 64 characters; the third brings in '-',
  // '_', capitals and digits.
  for (const std::string& id : std::vector<std::string>{"abcdefghijklmnop", std::string(64, 'a'), "A-b_C-d_0123456789"}) EXPECT_TRUE(validID(id)) << id;
  // Fifteen and 65 characters fall just outside the limits. The ids with a dot and a space are 16
  // characters long, so only the character is at fault there.
  for (const std::string& id :
       std::vector<std::string>{"latest", "abcdefghijklmno", std::string(65, 'a'), "abcdefgh.jklmnop", "abcdefgh jklmnop", ""})
    EXPECT_FALSE(validID(id)) << id;
}

TEST(Mailbox, RefusalsBeforeAnythingIsSent) {
  // A real listener is needed: its count of accepted connections shows whether a refused request
  // still reached the network.
  DownloadServer server;
  auto good = connectionTo(server.port());
  auto ctx = core::Context::background();
  struct Case {
    Connection c;
    std::string op, id;
    std::int64_t offset;
    std::string error;
  };
  auto with = [&](auto change) {
    auto c = good;
    change(c);
    return c;
  };
  // The offset cases lie just below zero and at 10000001. The "purge" case has a valid connection,
  // offset and id, so only the operation can be refused.
  const std::vector<Case> cases = {
      {with([](Connection& c) { c.kind = "redis"; }), "list", "", 0, "select a registered VQX Mailpit service"},
      {with([](Connection& c) { c.host = "localhost"; }), "list", "", 0, "select a registered VQX Mailpit service"},
      {with([](Connection& c) { c.port = 80; }), "list", "", 0, "select a registered VQX Mailpit service"},
      {with([](Connection& c) { c.username = "root"; }), "list", "", 0, "select a registered VQX Mailpit service"},
      {with([](Connection& c) { c.password = "short"; }), "list", "", 0, "select a registered VQX Mailpit service"},
      {good, "list", "", -1, "invalid mail offset"},
      {good, "list", "", 10000001, "invalid mail offset"},
      {good, "show", "latest", 0, "select an exact mail message ID"},
      {good, "delete", "short", 0, "select an exact mail message ID"},
      {good, "purge", kID, 0, "unsupported mail operation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " " + c.op);
    EXPECT_EQ(textOf(request(ctx, c.op, c.id, c.offset, c.c)), c.error);
  }
  // Checked after all the cases: the refusals must come before a connection is opened, not merely
  // before a request is written.
  EXPECT_EQ(server.accepted(), 0);
}

TEST(Mailbox, ExchangesWithMailpit) {
  DownloadServer server;
  auto c = connectionTo(server.port());
  auto ctx = core::Context::background();
  // The members are out of order on purpose; the expected dump has them sorted, "count" before
  // "messages" before "total".
  server.setRule("/api/v1/messages", {.body = R"({"total":2,"messages":[{"Subject":"b","ID":"x"}],"count":1})"});
  auto listed = request(ctx, "list", "", 50, c);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ(listed->dump(), R"({"count":1,"messages":[{"ID":"x","Subject":"b"}],"total":2})");
  auto seen = server.requests().back();
  EXPECT_EQ(seen.method, "GET");
  // The offset argument 50 becomes start=50, while the page size of 25 is the client's own.
  EXPECT_EQ(seen.target, "/api/v1/messages?limit=25&start=50");
  EXPECT_EQ(seen.header("Authorization"), "Basic " + core::base64Encode("vqx:" + kPassword));
  EXPECT_EQ(seen.header("Accept-Encoding"), "identity");

  server.setRule("/api/v1/message/" + kID, {.body = R"({"Text":"hi","HTML":"<p>hi</p>"})"});
  server.setRule("/api/v1/message/" + kID + "/headers", {.body = R"({"Subject":["hi"]})"});
  // The lone byte e9 is not valid UTF-8, as in a mail with an 8-bit character set.
  server.setRule("/api/v1/message/" + kID + "/raw", {.body = "Subject: hi\r\n\r\ncaf\xe9\r\n"});
  EXPECT_EQ(textOf(request(ctx, "show", kID, 0, c)), R"(value {"HTML":"<p>hi</p>","Text":"hi"})");
  EXPECT_EQ(textOf(request(ctx, "headers", kID, 0, c)), R"(value {"Subject":["hi"]})");
  // A raw mail is not JSON, so request wraps it in an object with the id and the text. The value
  // keeps the original bytes, and only the compact dump must be free of the invalid one.
  auto raw = request(ctx, "raw", kID, 0, c);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ((*raw)["id"], kID);
  EXPECT_EQ((*raw)["raw"].get<std::string>(), "Subject: hi\r\n\r\ncaf\xe9\r\n");
  EXPECT_EQ(core::dumpCompact(*raw).find('\xe9'), std::string::npos);

  // The listing's rule still stands for this path, yet the expected value is the client's own
  // confirmation rather than that body.
  auto deleted = request(ctx, "delete", kID, 0, c);
  EXPECT_EQ(textOf(deleted), R"(value {"deleted":true,"id":")" + kID + R"("})");
  seen = server.requests().back();
  EXPECT_EQ(seen.method, "DELETE");
  EXPECT_EQ(seen.target, "/api/v1/messages");
  // The path is the one the listing uses, so the method and this body carry the whole meaning:
  // exactly one id is named.
  EXPECT_EQ(seen.body, R"({"IDs":[")" + kID + R"("]})");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");

  // Answers at the edges.
  const std::string exact = "\"" + std::string(262144 - 2, 'a') + "\"";
  struct Case {
    DownloadServer::Rule rule;
    std::string want;  // "" for a value
  };
  // The exact body is 262142 letters plus two quotes, 262144 bytes, and passes; one trailing space
  // makes 262145 and is refused. A redirect counts as a failure and is not followed. Text after a
  // NUL byte, a second value and a repeated member each make the answer invalid, and a body cut
  // short is reported as a read failure rather than as bad JSON.
  const std::vector<Case> cases = {
      {{.body = exact}, ""},
      {{.body = exact + " "}, "this message exceeds the dashboard size limit; use Mailpit's own local interface to inspect it"},
      {{.status = 302, .location = "/elsewhere", .body = "{}"}, "Mailpit did not accept the request"},
      {{.status = 500, .body = "{}"}, "Mailpit did not accept the request"},
      {{.status = 404, .body = "{}"}, "this mail message is no longer available"},
      {{.body = "{} {}"}, "Mailpit returned an invalid response"},
      {{.body = R"({"Text":"hi"})" + std::string(1, '\0') + R"({"Text":"bye"})"},
       "Mailpit returned an invalid response"},
      {{.body = R"({"Text":"hi","Text":"bye"})"}, "Mailpit returned an invalid response"},
      {{.body = ""}, "Mailpit returned an invalid response"},
      {{.body = "{}", .truncateAt = 1}, "could not read Mailpit's response"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.want);
    server.setRule("/api/v1/message/" + kID, k.rule);
    auto r = request(ctx, "show", kID, 0, c);
    if (k.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      EXPECT_EQ(textOf(r), k.want);
    }
  }
}

TEST(Mailbox, SilentOrAbsentMailpitIsUnavailable) {
  const std::string unavailable = "Mailpit is unavailable; check that the selected service is running";
  auto ctx = core::Context::background();
  SilentListener silent;
  auto started = std::chrono::steady_clock::now();
  // Connecting succeeds through the backlog, so the total limit of 300 ms has to end the exchange.
  // Finishing in under 3 s shows that the longer connect limit did not govern it.
  EXPECT_EQ(textOf(request(ctx, "list", "", 0, connectionTo(silent.port), {.connect = 3s, .total = 300ms})),
            unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // The number is kept while the socket is closed, so the next request meets a port without a
  // listener and must give the same message as the silent one.
  int port = silent.port;
  ::close(silent.fd);
  silent.fd = -1;
  EXPECT_EQ(textOf(request(ctx, "list", "", 0, connectionTo(port))), unavailable);
}

// Another account's listener on the port gets nothing, not even a
// connection: the password also guards the service's SMTP and web interface.
TEST(Mailbox, AnotherAccountsListenerReceivesNothing) {
  // Only root can switch to the test account, and the listener below has to belong to someone else
  // than the requester.
  ASSERT_EQ(::geteuid(), 0u) << "this test switches to the test account";
  auto account = testing::testAccount();
  ASSERT_TRUE(account.has_value());
  DownloadServer foreign;  // listens as root
  foreign.setRule("/api/v1/messages", {.body = "{}"});
  auto port = foreign.port();
  // The request runs under the test account while the listener stays root's, so the two owners
  // differ.
  auto text = testing::inAccountChild(*account, {}, {}, [&] {
    return textOf(request(core::Context::background(), "list", "", 0, connectionTo(port)));
  });
  EXPECT_EQ(text, "the Mailpit port is held by another account; nothing was sent");
  // Has to come before the last request, which does connect and would raise the count.
  EXPECT_EQ(foreign.accepted(), 0);
  // The same exchange as the listener's own account goes through.
  EXPECT_TRUE(request(core::Context::background(), "list", "", 0, connectionTo(port)).has_value());
}

}  // namespace
}  // namespace vqx::mailbox
