/*
 * Exercises the HTTP client against real servers on loopback TCP ports and Unix sockets, from
 * plain requests to limits, redirects, cancelling, streamed uploads and TLS. A typical test gives
 * the server a rule for a path, makes a call with send, open or handshake, and then checks both
 * sides: the result the caller gets and the requests or hits the server recorded. The server's
 * record is what proves that a refused call sent nothing. Tests that depend on timing wait for the
 * server to report a stall, or try again with a doubled limit, so that a slow machine does not
 * fail them.
 */
#include "internal/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/core/allocation.h"
#include "internal/core/context.h"
#include "tests/support/context.h"
#include "tests/support/download_server.h"
#include "tests/support/tempdir.h"

namespace vqx::http {
namespace {

using ::testing::HasSubstr;
using vqx::testing::background;
using vqx::testing::DownloadServer;
using namespace std::chrono_literals;

// Headers and body stay empty, so whatever else the server sees in such a request was added by the
// client.
Request get(std::string url) { return Request{"GET", std::move(url), {}, {}}; }

// Each test gets a fresh directory and server, so recorded requests and hit counts start from
// nothing and can be compared with exact numbers.
class ClientTest : public ::testing::Test {
 protected:
  // Declared before the server and therefore destroyed after it: the directory is still there
  // while the server shuts down.
  vqx::testing::TempDir dir;
  std::unique_ptr<DownloadServer> server;

  void SetUp() override {
    // The text is 11 bytes long, and tests below rely on that number, both as the expected
    // Content-Length and as the body size limit.
    vqx::testing::writeFile(dir.sub("a.txt"), "hello world");
    server = std::make_unique<DownloadServer>(DownloadServer::Options{.root = dir.path()});
  }
};

TEST_F(ClientTest, SendsTheRequestAndReadsTheResponse) {
  Client client;
  Request post{"POST", server->url("/a.txt?x=1"), {{"X-Test", "yes"}, {"User-Agent", "VQX-Test/1"}}, "payload"};
  auto res = client.send(background(), post);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // successful result. The same pattern is used throughout.
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello world");
  // The HEAD test looks up the same field as Content-Length, so the lookup has to work in either
  // spelling.
  EXPECT_EQ(res->header("content-length"), "11");

  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/a.txt?x=1");
  EXPECT_EQ(reqs[0].body, "payload");
  EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(server->port()));
  EXPECT_EQ(reqs[0].header("X-Test"), "yes");
  EXPECT_EQ(reqs[0].header("User-Agent"), "VQX-Test/1");
  // No pool is set in the options, so the client announces that it will not use the connection
  // again.
  EXPECT_EQ(reqs[0].header("Connection"), "close");
  EXPECT_EQ(reqs[0].header("Accept-Encoding"), std::nullopt) << "nothing is asked for that was not set";

  auto missing = client.send(background(), get(server->url("nope")));
  // An HTTP error status is still a complete response. The result is a failure only when no usable
  // response could be had.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// The response announces 11 bytes that do not follow. A client that went by the length alone would
// wait for them or report a cut-off body.
TEST_F(ClientTest, HeadReadsNoBody) {
  Client client;
  auto res = client.send(background(), Request{"HEAD", server->url("a.txt"), {}, {}});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("Content-Length"), "11");
  EXPECT_EQ(res->body, "");
}

TEST_F(ClientTest, RefusesHeadersThatBelongToTheClientOrBreakTheRequest) {
  Client client;
  // A line break in a value would start a new header line, and a space does not belong in a name.
  // The last three fields describe the body's framing and the connection, which the client decides
  // itself; a caller's value could contradict what is really sent.
  for (Headers h : {Headers{{"X-A", "a\r\nInjected: 1"}}, Headers{{"Bad Name", "v"}}, Headers{{"X-A", "a\nb"}},
                    Headers{{"Content-Length", "3"}}, Headers{{"transfer-encoding", "chunked"}},
                    Headers{{"Connection", "keep-alive"}}}) {
    auto res = client.send(background(), Request{"GET", server->url("a.txt"), h, {}});
    EXPECT_FALSE(res) << h[0].first;
  }
  EXPECT_FALSE(client.send(background(), Request{"GE T", server->url("a.txt"), {}, {}}));
  // Zero hits over all the cases shows that the check comes before anything reaches the server.
  EXPECT_EQ(server->totalHits(), 0);
}

TEST_F(ClientTest, BodiesAreNeverDecoded) {
  DownloadServer::Rule rule;
  // The length is given because the text holds a zero byte, at which a plain string literal would
  // end after 3 bytes. Four escaped bytes and eight letters make 12.
  rule.body = std::string("\x1f\x8b\x08\x00rawbytes", 12);
  rule.contentEncoding = "gzip";
  server->setRule("/z", rule);
  auto res = Client().send(background(), get(server->url("z")));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, *rule.body);
  EXPECT_EQ(res->header("Content-Encoding"), "gzip");
}

TEST_F(ClientTest, BodySizeLimit) {
  Options opt;
  opt.maxBodySize = 11;
  Client client(opt);
  // The limit is inclusive: 11 bytes pass here, and 12 are refused in the cases below.
  EXPECT_TRUE(client.send(background(), get(server->url("a.txt")))) << "a body of exactly the limit passes";

  // A declared length can be checked before the body is read, while an undeclared one shows itself
  // only as bytes arrive. The 12-byte case catches an off-by-one in that count, the 5000-byte case
  // a body far beyond the limit.
  struct Case {
    const char* name;
    DownloadServer::Rule rule;
  } cases[] = {
      {"declared over the limit", {.body = std::string(12, 'x')}},
      {"undeclared body over the limit", {.body = std::string(5000, 'x'), .omitLength = true}},
      {"undeclared body one byte over the limit", {.body = std::string(12, 'x'), .omitLength = true}},
  };
  for (const auto& c : cases) {
    server->setRule("/big", c.rule);
    auto res = client.send(background(), get(server->url("big")));
    ASSERT_FALSE(res) << c.name;
    EXPECT_THAT(res.error().message, HasSubstr("response body exceeds the limit of 11 bytes")) << c.name;
  }

  // A declared length over the limit is refused from the headers alone: the
  // body never comes, and the refusal must not wait for it.
  DownloadServer::Rule stalled{.body = std::string(100, 'x'), .stallAfter = 0};
  server->setRule("/stalled", stalled);
  // No time limit is set on this client, so if open waited for the body, nothing on the client's
  // side would end the wait. The 10 seconds below are only a generous bound for a slow machine.
  auto start = std::chrono::steady_clock::now();
  auto res = client.open(background(), get(server->url("stalled")));
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message, HasSubstr("exceeds the limit"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // A stream enforces the same limit on the bytes it reads.
  server->setRule("/undeclared", {.body = std::string(100, 'y'), .omitLength = true});
  auto stream = client.open(background(), get(server->url("undeclared")));
  ASSERT_TRUE(stream) << stream.error().message;
  // Without a declared length open cannot refuse the response, so the stream is handed out and the
  // limit has to act during the reads.
  EXPECT_EQ(stream->contentLength(), std::nullopt);
  std::string got;
  // With 4-byte reads the limit falls inside a read and not at its edge: full reads would reach 4,
  // 8 and then 12, which is past 11.
  char buf[4];
  // Declared outside the loop because the result that ends it, here the failure, is examined
  // afterwards.
  Result<std::size_t> n;
  while ((n = stream->read(buf, sizeof buf)) && *n > 0) got.append(buf, *n);
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error().message, HasSubstr("exceeds the limit"));
  // Bytes within the limit may be handed out before the failure, but none beyond it.
  EXPECT_LE(got.size(), 11u);
  EXPECT_FALSE(stream->read(buf, sizeof buf)) << "the failure sticks";
}

TEST_F(ClientTest, CutOffAndOverlongBodies) {
  Client client;
  // The connection ends after 4 of 10 bytes. The short body must come back as an error and not as
  // a complete response.
  server->setRule("/cut", {.body = "0123456789", .truncateAt = 4});
  auto cut = client.send(background(), get(server->url("cut")));
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().message, HasSubstr("connection closed before the response was complete"));

  // The same failure from the other side: all the bytes are sent, but the header promises 6 more.
  server->setRule("/liar", {.body = "0123", .declaredLength = 10});
  EXPECT_FALSE(client.send(background(), get(server->url("liar"))));

  server->setRule("/long", {.body = "0123", .extend = "EXTRA"});
  auto extended = client.send(background(), get(server->url("long")));
  ASSERT_TRUE(extended) << extended.error().message;
  EXPECT_EQ(extended->body, "0123") << "bytes after the declared length are not part of the body";

  // With no declared length the closing of the connection marks the end of the body, so the close
  // that was an error above is a normal end here.
  server->setRule("/eof", {.body = "until the end", .omitLength = true});
  auto eof = client.send(background(), get(server->url("eof")));
  ASSERT_TRUE(eof) << eof.error().message;
  EXPECT_EQ(eof->body, "until the end");
}

TEST_F(ClientTest, SinkReceivesTheWholeBodyInOrder) {
  std::string big;
  // The pattern repeats every 26 bytes, so a lost, repeated or swapped block shows up unless its
  // size happens to be a multiple of 26.
  for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + i % 26);
  vqx::testing::writeFile(dir.sub("big.bin"), big);
  std::string got;
  int chunks = 0;
  auto res = Client().send(background(), get(server->url("big.bin")), [&](std::string_view c) {
    got.append(c);
    ++chunks;
    return core::ok();
  });
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  // The sink took the bytes, so the response does not hold a second copy of them.
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(got, big);
  // More than one call shows that the body is passed on in pieces and not gathered first.
  EXPECT_GT(chunks, 1);

  // A failing sink ends the transfer, and its own message comes back unchanged, without the
  // request's method and URL in front.
  auto stopped = Client().send(background(), get(server->url("big.bin")),
                               [](std::string_view) -> Status { return core::fail("disk full"); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "disk full");
}

TEST_F(ClientTest, RedirectsAreReturnedUnlessFollowingIsAllowed) {
  // One location is relative and the other absolute, so the chain r1, r2, a.txt covers both forms.
  server->setRule("/r1", {.status = 302, .location = "/r2"});
  server->setRule("/r2", {.status = 301, .location = server->url("a.txt")});

  auto res = Client().send(background(), get(server->url("r1")));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->header("Location"), "/r2");
  EXPECT_EQ(server->hits("/r2"), 0) << "the redirect target is never contacted";

  Options two;
  // The chain needs exactly two redirects, so this limit is just enough.
  two.maxRedirects = 2;
  auto followed = Client(two).send(background(), get(server->url("r1")));
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "hello world");

  Options one;
  one.maxRedirects = 1;
  // The step from r1 to r2 uses up the single redirect. The answer from r2 asks for a second one,
  // which ends the call in an error instead of returning that 301.
  auto tooMany = Client(one).send(background(), get(server->url("r1")));
  ASSERT_FALSE(tooMany);
  EXPECT_THAT(tooMany.error().message, HasSubstr("stopped after 1 redirects"));
  // The one hit comes from the successful call before; this call stopped short of the file.
  EXPECT_EQ(server->hits("/a.txt"), 1);

  // Earlier calls have already reached r2, so the check below compares with a count taken here and
  // not with zero.
  int before = server->hits("/r2");
  Options httpsOnly;
  httpsOnly.maxRedirects = 3;
  httpsOnly.httpsRedirectsOnly = true;
  // The server speaks plain HTTP, so the very first redirect is already to a URL that is not
  // https.
  auto plain = Client(httpsOnly).send(background(), get(server->url("r1")));
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error().message, HasSubstr("refusing to follow a redirect"));
  EXPECT_EQ(server->hits("/r2"), before) << "the refused target is never contacted";

  // The policy sees the chain's first URL, each next URL and the count of
  // requests so far, and its refusal is the call's error as it is.
  std::vector<std::tuple<std::string, std::string, int>> seen;
  Options judged;
  judged.maxRedirects = 5;
  judged.redirectPolicy = [&](const std::string& first, const std::string& next, int requests) -> Status {
    seen.emplace_back(first, next, requests);
    // Accepts the step to r2 and refuses the one to the file, so one call shows both outcomes.
    if (next.ends_with("/a.txt")) return core::fail("not there");
    return core::ok();
  };
  int r2Before = server->hits("/r2"), aBefore = server->hits("/a.txt");
  auto refused = Client(judged).send(background(), get(server->url("r1")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "not there");
  // The first URL stays r1 in both entries. The count is 1 when r2 is judged, because only r1 has
  // been requested, and 2 when the file is judged.
  EXPECT_EQ(seen, (std::vector<std::tuple<std::string, std::string, int>>{
                      {server->url("r1"), server->url("r2"), 1}, {server->url("r1"), server->url("a.txt"), 2}}));
  // The approved step was really taken, which shows that the policy is asked before each step and
  // not once for the whole chain.
  EXPECT_EQ(server->hits("/r2"), r2Before + 1);
  EXPECT_EQ(server->hits("/a.txt"), aBefore) << "the refused target is never contacted";
}

TEST_F(ClientTest, RedirectsChangeMethodAndDropCredentialsAcrossOrigins) {
  DownloadServer other(DownloadServer::Options{.root = dir.path()});
  server->setRule("/see-other", {.status = 303, .location = other.url("a.txt")});
  server->setRule("/same-origin", {.status = 307, .location = "/echo"});
  Options opt;
  opt.maxRedirects = 3;
  Client client(opt);
  Headers creds{{"Authorization", "Bearer secret"}, {"Cookie", "c=1"}, {"X-Keep", "k"}};

  auto res = client.send(background(), Request{"POST", server->url("see-other"), creds, "data"});
  ASSERT_TRUE(res) << res.error().message;
  auto seen = other.requests();
  ASSERT_EQ(seen.size(), 1u);
  // A 303 turns the POST into a GET and its body is dropped. The fields that carry credentials
  // stay behind because the origin changed, while X-Keep still goes along.
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(seen[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(seen[0].header("X-Keep"), "k");
  // Host is made anew for the new target; keeping the old one would name the wrong port.
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(other.port()));

  // A 307 keeps method and body, and within one origin the credentials are kept too. The assertion
  // asks for a response, not for a particular status.
  ASSERT_TRUE(client.send(background(), Request{"PUT", server->url("same-origin"), creds, "data"}));
  auto mine = server->requests();
  ASSERT_EQ(mine.back().target, "/echo");
  EXPECT_EQ(mine.back().method, "PUT");
  EXPECT_EQ(mine.back().body, "data");
  EXPECT_EQ(mine.back().header("Authorization"), "Bearer secret");
}

TEST_F(ClientTest, TimeLimitCoversTheWholeCall) {
  server->setRule("/slow", {.body = std::string(1000, 's'), .stallAfter = 10});
  // A busy machine can use up a short limit before the server has sent the
  // start of the body, which leaves no stall to show anything; such a try is
  // made again with twice the limit.
  std::chrono::milliseconds limit = 300ms;
  // A try counts once the server has reported a new stall. Otherwise the limit doubles from 300 ms
  // through 9.6 s to 19.2 s, and that seventh try is the last whatever the server reports.
  for (int stalls = server->stalls();; limit *= 2) {
    Options opt;
    opt.timeout = limit;
    auto start = std::chrono::steady_clock::now();
    auto res = Client(opt).send(background(), get(server->url("slow")));
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().message, HasSubstr("time limit exceeded"));
    EXPECT_TRUE(res.error().is(core::kDeadlineExceeded)) << "callers can tell the limit from a failed transfer";
    // The lower bound shows that the call used its full limit and did not fail early for some
    // other reason.
    EXPECT_GE(std::chrono::steady_clock::now() - start, limit);
    if (server->stalls() > stalls || limit > 10s) break;
    // Taken again so that the next try has to bring about a stall beyond those counted so far.
    stalls = server->stalls();
  }
  // Running out of time must also close the connection; the server notices that from its end.
  EXPECT_TRUE(server->waitForClientHangUp(10s));

  // The limit keeps running while the caller reads an open stream: the
  // stalled body ends in the limit. A try whose headers did not arrive
  // within it is made again with twice the limit.
  server->setRule("/trickle", {.body = std::string(1000, 't'), .stallAfter = 100});
  for (limit = 300ms;; limit *= 2) {
    Options opt;
    opt.timeout = limit;
    Client client(opt);
    auto start = std::chrono::steady_clock::now();
    auto stream = client.open(background(), get(server->url("trickle")));
    // Only this one error leads to another try, and only up to a limit of 10 seconds, so any other
    // failure still reaches the assertion below.
    if (!stream && stream.error().message.find("time limit exceeded") != std::string::npos && limit <= 10s) continue;
    ASSERT_TRUE(stream) << stream.error().message;
    // Sleeps until 100 ms past the limit, counted from the start of the call. If open took 50 ms
    // of 300 ms, the sleep is 350 ms. After a slower open the difference may be negative, and then
    // the sleep returns at once.
    std::this_thread::sleep_for(limit + 100ms - (std::chrono::steady_clock::now() - start));
    auto all = stream->readAll();
    ASSERT_FALSE(all);
    EXPECT_THAT(all.error().message, HasSubstr("time limit exceeded"));
    break;
  }
}

TEST_F(ClientTest, CancellingTheContextClosesTheConnectionMidBody) {
  server->setRule("/slow", {.body = std::string(100000, 's'), .stallAfter = 50000});
  auto [ctx, cancel] = core::Context::withCancel(background());
  const int stalls = server->stalls();
  // The client is a temporary that is gone after this statement, so the stream has to work without
  // it.
  auto stream = Client().open(ctx, get(server->url("slow")));
  ASSERT_TRUE(stream) << stream.error().message;
  // Cancelled once the server has sent its part of the body and waits.
  std::thread canceller([cancel = cancel, stalls, this] {
    // Waiting for the stall puts the cancel in the middle of the body: the server has sent 50000
    // of 100000 bytes and the reader is left waiting for the rest.
    EXPECT_TRUE(server->waitForStalls(stalls + 1, 30s));
    cancel();
  });
  auto body = stream->readAll();
  // Joined before the assertions, because a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message, "context canceled");
  EXPECT_TRUE(server->waitForClientHangUp(10s)) << "the socket was closed, not left to linger";

  // A context that is already cancelled fails the call before any request goes out, as the zero
  // hits confirm.
  auto again = Client().send(ctx, get(server->url("a.txt")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "context canceled");
  EXPECT_EQ(server->hits("/a.txt"), 0);
}

// The deadline here belongs to the context and not to the client's options, and its message
// differs from the "time limit exceeded" of those. No second try is needed, since the message is
// expected wherever in the call the deadline falls.
TEST_F(ClientTest, ContextDeadlineReportsItself) {
  server->setRule("/slow", {.body = "abc", .stallAfter = 1});
  auto [ctx, cancel] = core::Context::withTimeout(background(), 200ms);
  auto res = Client().send(ctx, get(server->url("slow")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "context deadline exceeded");
}

// A body source over a text; counts how often it was opened.
BodySource textSource(std::shared_ptr<std::string> text, std::uint64_t length, std::shared_ptr<int> opens) {
  BodySource inner = textBody(text);
  // The length is passed separately from the text, so a test can state a wrong one. The counter is
  // shared with the caller, which reads it after the calls.
  return BodySource{[inner, opens]() {
                      ++*opens;
                      return inner.open();
                    },
                    length};
}

TEST_F(ClientTest, StreamedBodiesCarryTheirLengthAndStartAgainOnEverySending) {
  // The extra 17 bytes keep the size from being a multiple of a usual buffer size, so the last
  // piece is a partial one.
  auto text = std::make_shared<std::string>(3 * 1024 * 1024 + 17, 'b');
  // Puts a changing letter at every 4099th byte: a at 0, r at 4099 (remainder 17), i at 8198
  // (remainder 8). A block that is lost or sent twice moves them and breaks the comparison.
  for (std::size_t i = 0; i < text->size(); i += 4099) (*text)[i] = static_cast<char>('a' + i % 26);
  auto opens = std::make_shared<int>(0);
  Request put{"PUT", server->url("a.txt"), {}, {}};
  put.source = textSource(text, text->size(), opens);
  auto res = Client().send(background(), put);
  ASSERT_TRUE(res) << res.error().message;
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
  EXPECT_TRUE(reqs[0].body == *text);
  EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(text->size()));
  EXPECT_EQ(reqs[0].header("Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(reqs[0].header("User-Agent"), std::nullopt) << "no user agent unless the caller sets one";
  EXPECT_EQ(*opens, 1);

  server->setRule("/again", {.status = 307, .location = "/a.txt"});
  Options follow;
  follow.maxRedirects = 1;
  put.url = server->url("again");
  ASSERT_TRUE(Client(follow).send(background(), put).has_value());
  // One opening from the first call and two from this one: the request to /again and the
  // redirected one each open the source anew.
  EXPECT_EQ(*opens, 3);
  EXPECT_TRUE(server->requests().back().body == *text) << "the redirected request sends the body from its start";

  struct Case {
    std::uint64_t length;
    const char* message;
  } cases[] = {{text->size() + 1, "request body ended before its length"},
               {text->size() - 1, "request body is longer than its length"}};
  for (const auto& c : cases) {
    Request bad{"PUT", server->url("a.txt"), {}, {}};
    bad.source = textSource(text, c.length, opens);
    auto r = Client().send(background(), bad);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr(c.message));
  }
}

TEST_F(ClientTest, BodiesOfUnknownLengthGoChunkedAndArriveWhole) {
  auto text = std::make_shared<std::string>(700 * 1024 + 3, 'c');
  for (std::size_t i = 0; i < text->size(); i += 1021) (*text)[i] = static_cast<char>('a' + i % 26);
  Request post{"POST", server->url("a.txt"), {}, {}};
  // The flag marks the length as unknown, so the 0 before it is not taken as the length of an
  // empty body.
  post.source = BodySource{textBody(text).open, 0, true};
  auto res = Client().send(background(), post);
  ASSERT_TRUE(res) << res.error().message;
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(reqs[0].header("Content-Length"), std::nullopt);
  EXPECT_TRUE(reqs[0].body == *text);

  // An empty source of unknown length still has to end properly: the server must see a finished
  // request with no bytes in it.
  auto empty = std::make_shared<std::string>();
  post.source = BodySource{textBody(empty).open, 0, true};
  ASSERT_TRUE(Client().send(background(), post).has_value());
  EXPECT_EQ(server->requests().back().body, "");
}

TEST_F(ClientTest, HeaderWaitLimitIsIndependentOfTheOverallLimit) {
  // A listener that never accepts: the request is taken by the kernel and
  // nothing ever answers.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is 0, so the kernel picks a free one, and getsockname reads it back
  // for the URL below.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Options opt;
  opt.headerTimeout = 200ms;
  Client client(opt);
  auto start = std::chrono::steady_clock::now();
  // Connecting succeeds, since the kernel completes it from the listen backlog. The wait for
  // headers is therefore what runs out, and the message says so.
  auto res = client.send(background(), get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x"));
  ::close(fd);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message, HasSubstr("no response headers within the time limit"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  // Once the headers are there, the body may take longer than that wait. A
  // busy machine can delay the headers themselves beyond it; such a try is
  // made again with twice the wait.
  for (auto wait = opt.headerTimeout;; wait *= 2) {
    opt.headerTimeout = wait;
    Client patient(opt);
    auto stream = patient.open(background(), get(server->url("a.txt")));
    if (!stream && stream.error().message.find("no response headers") != std::string::npos && wait <= 10s) continue;
    ASSERT_TRUE(stream) << stream.error().message;
    // Reading starts at least twice the header wait after open returned. If that timer were still
    // running, the read would fail.
    std::this_thread::sleep_for(2 * wait);
    auto body = stream->readAll();
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, "hello world");
    break;
  }
}

TEST(ClientUnix, TalksOverAUnixSocketWithTheHostOfTheCallersChoice) {
  vqx::testing::TempDir dir;
  // This server listens on a socket file, and the client reaches it through the unixSocket option,
  // whatever host the URL names.
  DownloadServer server(DownloadServer::Options{.unixSocket = dir.sub("admin.sock")});
  server.setRule("/config/", {.body = "{}"});
  Options opt;
  opt.unixSocket = dir.sub("admin.sock");
  Client client(opt);

  auto res = client.send(background(), Request{"GET", "http://localhost/config/", {{"Host", ""}}, {}});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "{}");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Host"), "") << "an empty Host field is sent as asked";

  // Without a Host field from the caller, the host of the URL is sent.
  ASSERT_TRUE(client.send(background(), get("http://localhost/config/")));
  EXPECT_EQ(server.requests().back().header("Host"), "localhost");

  Options limited = opt;
  // The wait for the handshake counts against the connect limit. Without it the call would have no
  // limit of its own here.
  limited.connectTimeout = 300ms;
  auto plain = Client(limited).send(background(), get("https://localhost/config/"));
  ASSERT_FALSE(plain) << "a plain server never completes the handshake";
  EXPECT_THAT(plain.error().message, HasSubstr("TLS handshake"));

  Options missing;
  missing.unixSocket = dir.sub("missing.sock");
  auto refused = Client(missing).send(background(), get("http://localhost/"));
  ASSERT_FALSE(refused);
  // The message names the socket path, since the URL would not tell which file could not be
  // reached.
  EXPECT_THAT(refused.error().message, HasSubstr("missing.sock"));
}

TEST(ClientUnix, HttpsOverAUnixSocketVerifiesTheNameAgainstTheGivenRoots) {
  vqx::testing::TempDir dir;
  DownloadServer server(
      DownloadServer::Options{.https = true, .certificateNames = {"site.test"}, .unixSocket = dir.sub("s")});
  server.setRule("/health", {.status = 204});
  Options opt;
  opt.unixSocket = dir.sub("s");
  opt.trustRoots = server.certificatePem();
  opt.connectTimeout = 2s;
  // Name checking works from the URL's host even though the connection goes to a file, so
  // site.test does not have to resolve.
  auto res = Client(opt).send(background(), get("https://site.test/health"));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(server.requests().back().serverName, "site.test");

  auto wrong = Client(opt).send(background(), get("https://other.test/health"));
  ASSERT_FALSE(wrong) << "a name the certificate does not cover";
  EXPECT_THAT(wrong.error().message, HasSubstr("mismatch"));
  // These roots come from a different server. The name in the URL is the right one again, so only
  // the missing trust can fail the call.
  opt.trustRoots = DownloadServer(DownloadServer::Options{.https = true}).certificatePem();
  auto untrusted = Client(opt).send(background(), get("https://site.test/health"));
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().message, HasSubstr("certificate verify failed"));
}

TEST(ClientTls, TrustsExactlyTheGivenRoots) {
  vqx::testing::TempDir dir;
  vqx::testing::writeFile(dir.sub("a.txt"), "secret");
  DownloadServer server(DownloadServer::Options{.root = dir.path(), .https = true});
  // Set up exactly like the other server, so its certificate is the only thing that sets it apart
  // for the client.
  DownloadServer stranger(DownloadServer::Options{.root = dir.path(), .https = true});

  Options trusting;
  trusting.trustRoots = server.certificatePem();
  auto ok = Client(trusting).send(background(), get(server.url("a.txt")));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "secret");
  EXPECT_EQ(server.requests().back().serverName, "") << "no SNI for an IP literal";

  auto system = Client().send(background(), get(server.url("a.txt")));
  ASSERT_FALSE(system) << "a self-signed server is not trusted by the system roots";
  EXPECT_THAT(system.error().message, HasSubstr("certificate verify failed"));

  auto other = Client(trusting).send(background(), get(stranger.url("a.txt")));
  ASSERT_FALSE(other) << "a root trusts only the certificates it signed";
  EXPECT_THAT(other.error().message, HasSubstr("certificate verify failed"));
  // Verification fails during the handshake, before the request is sent, so the server has no hit
  // to count.
  EXPECT_EQ(stranger.hits("/a.txt"), 0);

  // Roots that cannot be read make the call fail. Falling back to the system roots would silently
  // trust other authorities than the caller named.
  Options broken;
  broken.trustRoots = "not a certificate";
  auto bad = Client(broken).send(background(), get(server.url("a.txt")));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, HasSubstr("trust roots"));
}

TEST(ClientTls, ChecksTheNameAndSendsIt) {
  vqx::testing::TempDir dir;
  vqx::testing::writeFile(dir.sub("a.txt"), "x");
  // The certificate is trusted, but url() addresses the server by IP, which the certificate does
  // not cover.
  DownloadServer wrongName(
      DownloadServer::Options{.root = dir.path(), .https = true, .certificateNames = {"downloads.example"}});
  Options opt;
  opt.trustRoots = wrongName.certificatePem();
  auto res = Client(opt).send(background(), get(wrongName.url("a.txt")));
  ASSERT_FALSE(res) << "a trusted certificate for another name is refused";
  EXPECT_THAT(res.error().message, HasSubstr("mismatch"));
  EXPECT_EQ(wrongName.hits("/a.txt"), 0);

  DownloadServer named(DownloadServer::Options{.root = dir.path(), .https = true, .certificateNames = {"localhost"}});
  opt.trustRoots = named.certificatePem();
  // The URL is put together by hand because the name has to be localhost, while url() gives the
  // address.
  auto byName = Client(opt).send(background(), get("https://localhost:" + std::to_string(named.port()) + "/a.txt"));
  ASSERT_TRUE(byName) << byName.error().message;
  EXPECT_EQ(named.requests().back().serverName, "localhost");
}

TEST(ClientTls, AFixedAddressVerifiesTheGivenNameWithTheSystemRootsAndOnesOwn) {
  vqx::testing::TempDir dir;
  vqx::testing::writeFile(dir.sub("a.txt"), "routed");
  DownloadServer router(
      DownloadServer::Options{.root = dir.path(), .https = true, .certificateNames = {"site.test"}});
  Options opt;
  opt.trustRoots = router.certificatePem();
  // Adds the system's authorities to the given root instead of replacing it.
  opt.systemRootsToo = true;
  opt.connectAddress = "127.0.0.1";
  opt.connectPort = static_cast<std::uint16_t>(router.port());
  opt.serverName = "site.test";
  opt.connectTimeout = 10s;
  opt.keepAlive = 30s;
  // The URL names neither the address nor the port actually used.
  auto res = Client(opt).send(background(), get("https://site.test/a.txt"));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "routed");
  EXPECT_EQ(router.requests().back().serverName, "site.test");
  // Host follows the URL and leaves out the port, because the URL uses the default one; the port
  // really connected to does not appear.
  EXPECT_EQ(router.requests().back().header("Host"), "site.test");

  // Both the expected name and the URL change, so the certificate is the only thing left that
  // still says site.test.
  opt.serverName = "other.test";
  auto wrong = Client(opt).send(background(), get("https://other.test/a.txt"));
  ASSERT_FALSE(wrong) << "a name the certificate does not cover";
  EXPECT_THAT(wrong.error().message, HasSubstr("mismatch"));

  // The system's authorities alone do not trust it.
  opt.serverName = "site.test";
  opt.trustRoots.clear();
  auto untrusted = Client(opt).send(background(), get("https://site.test/a.txt"));
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().message, HasSubstr("certificate verify failed"));
}

TEST(ClientTls, AHandshakeAloneChecksTheCertificateAndSendsNoRequest) {
  vqx::testing::TempDir dir;
  DownloadServer router(DownloadServer::Options{.root = dir.path(), .https = true, .certificateNames = {"site.test"}});
  DownloadServer stranger(DownloadServer::Options{.https = true, .certificateNames = {"site.test"}});
  Options opt;
  opt.trustRoots = router.certificatePem();
  opt.connectAddress = "127.0.0.1";
  opt.connectTimeout = 10s;
  struct Case {
    std::string name, serverName;
    int port;
    std::string failure;  // empty: the handshake succeeds
  };
  // Starting a server and letting it go out of scope gives a port that was free a moment ago and
  // has nobody listening now.
  int closed;
  {
    DownloadServer gone;
    closed = gone.port();
  }
  // Each failing row spoils one thing: the name, the authority or the listener. The expected texts
  // also show that a bare handshake is reported with the method CONNECT.
  const std::vector<Case> cases{
      {"the name the certificate covers", "site.test", router.port(), ""},
      {"another name", "other.test", router.port(), "CONNECT \"https://other.test/\": TLS handshake"},
      {"an authority not trusted", "site.test", stranger.port(), "certificate verify failed"},
      {"nobody listening", "site.test", closed, "CONNECT \"https://site.test/\": connect"},
  };
  for (const auto& c : cases) {
    // The options are changed in place and a new client is made from them for each row, so no row
    // works with the settings of the one before.
    opt.connectPort = static_cast<std::uint16_t>(c.port);
    opt.serverName = c.serverName;
    auto shook = Client(opt).handshake(background(), "https://" + c.serverName + "/");
    if (c.failure.empty()) {
      EXPECT_TRUE(shook) << c.name << ": " << shook.error().message;
    } else {
      ASSERT_FALSE(shook) << c.name;
      EXPECT_THAT(shook.error().message, HasSubstr(c.failure)) << c.name;
    }
  }
  // Checked after all the rows: even the handshake that succeeded left no request behind.
  EXPECT_TRUE(router.requests().empty()) << "no request follows the handshake";
  EXPECT_TRUE(stranger.requests().empty());

  // Plain HTTP: the connection alone.
  DownloadServer plain(DownloadServer::Options{.root = dir.path()});
  EXPECT_TRUE(Client().handshake(background(), plain.url("a.txt")));
  EXPECT_TRUE(plain.requests().empty());
}

// In a process of its own, where nothing has started a timer thread yet: a
// call whose time limit no thread can time fails at once and says so, not
// that the limit ran out, as a refusal callers can tell apart.
void callWhoseLimitCannotBeTimed() {
  Options opt;
  // Half an hour cannot run out during the test, so a quick failure must have another cause.
  opt.timeout = std::chrono::minutes(30);
  Client client(opt);
  rlimit one{};
  // Exit code 2 stands for a failed setup, apart from 1 for a wrong result; the test accepts 0
  // alone.
  if (::getrlimit(RLIMIT_NPROC, &one) != 0) std::_Exit(2);
  // The limit counts the threads of the whole account, and this process already uses up the single
  // one allowed, so starting another fails. Threads that exist are not affected.
  one.rlim_cur = 1;
  if (::setrlimit(RLIMIT_NPROC, &one) != 0) std::_Exit(2);
  const auto start = std::chrono::steady_clock::now();
  auto res = client.send(background(), get("http://127.0.0.1:1/x"));
  const bool atOnce = std::chrono::steady_clock::now() - start < 10s;
  // The text goes to stderr because the death test matches its pattern against that output.
  std::fprintf(stderr, "%s\n", res ? "answered" : res.error().message.c_str());
  // Leaves at once without running destructors or exit handlers. The function must not return, as
  // the test waits for an exit code. The error is looked at only when the call failed.
  std::_Exit(!res && atOnce && res.error().is(core::kThreadRefused) ? 0 : 1);
}

TEST(ClientErrors, ALimitNoThreadCanTimeIsNamed) {
  ASSERT_NE(::geteuid(), 0u) << "a process limit binds only an unprivileged account";
  // This style runs the test binary again for the child instead of going on from a fork, so a
  // timer thread started by an earlier test is not taken to exist there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(callWhoseLimitCannotBeTimed(), ::testing::ExitedWithCode(0),
              "GET \"http://127.0.0.1:1/x\": cannot start a thread: Resource temporarily unavailable");
}

TEST(ClientErrors, NameTheRequestAndTheCause) {
  Client client;
  // A port nobody listens on: bind one, learn its number, close it.
  int port;
  {
    DownloadServer s;
    port = s.port();
  }
  auto res = client.send(background(), get("http://127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_FALSE(res);
  // Errors start with the method and the quoted URL, followed by the step that failed and the
  // system's reason.
  EXPECT_THAT(res.error().message, HasSubstr("GET \"http://127.0.0.1:" + std::to_string(port) + "/x\": connect"));
  EXPECT_THAT(res.error().message, HasSubstr("refused"));

  // The URL has no scheme, so it is turned down as it stands instead of being completed to http.
  auto badUrl = client.send(background(), get("localhost/x"));
  ASSERT_FALSE(badUrl);
  EXPECT_THAT(badUrl.error().message, HasSubstr("invalid URL"));
}

}  // namespace
}  // namespace vqx::http
