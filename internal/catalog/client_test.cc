/*
 * Checks the catalog client from the request it sends to the error text it returns. The fixture
 * signs small catalogs, puts them in a temporary web root and serves them from a local server, and
 * client() yields a Client tied to that server, the matching public key and a fixed time. Tests
 * then bend one thing at a time, such as a server rule, the origin, the key or the clock, and
 * compare the resulting message. Hit counts and recorded targets show whether a refusal came
 * before or after the network was used.
 */
#include "internal/catalog/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include "internal/core/text.h"
#include "tests/support/catalog_document.h"
#include "tests/support/context.h"
#include "tests/support/download_server.h"
#include "tests/support/signing.h"
#include "tests/support/tempdir.h"
#include "vqx/build_info.h"

namespace vqx::catalog {
namespace {

using ::testing::HasSubstr;
using vqx::testing::background;
using vqx::testing::DownloadServer;
using namespace std::chrono_literals;

// Goes through parseUTCTime, so test times are written in the same text form as the dates in the
// catalogs.
Clock::time_point at(const char* text) {
  auto t = parseUTCTime(text);
  EXPECT_TRUE(t.has_value()) << text;
  return Clock::time_point(std::chrono::seconds(t->seconds));
}

// A small valid catalog holding one package of the given kind.
std::string catalogPayload(const std::string& kind) {
  // The two timestamps are the start and end of the catalog's validity. The fixture's clock of
  // 2026-03-01 lies between them, and KeyAndClock moves it to the end.
  return vqx::testing::catalogText({vqx::testing::catalogPackage(kind, "1.2.3", kind + "-1.2.3-amd64", kind)},
                                   "2026-01-01T00:00:00Z", "2026-06-01T00:00:00Z");
}

// gtest makes a new fixture object for each test, so rules, hit counts and file changes do not
// leak from one test to the next; only the signer is shared. The directory is declared before the
// server, so the server is destroyed first, while its root still exists.
class CatalogClientTest : public ::testing::Test {
 protected:
  // Generated once per process. The envelopes written by SetUp and the public key given out by
  // client() must come from this same signer, or verification fails.
  static inline vqx::testing::Signer signer = vqx::testing::Signer::generate();
  vqx::testing::TempDir dir;
  std::unique_ptr<DownloadServer> server;
  // The leading slash turns the relative download path into a request target as the server records
  // it. The client itself takes the path without the slash and refuses one that has it.
  std::string stablePath = "/" + std::string(kStableCatalogPath);
  std::string previewPath = "/" + std::string(kPreviewCatalogPath);

  void SetUp() override {
    std::filesystem::create_directories(dir.sub("www/linux/v1"));
    vqx::testing::writeFile(dir.sub("www") + stablePath, signer.envelope(catalogPayload("node")));
    vqx::testing::writeFile(dir.sub("www") + previewPath, signer.envelope(catalogPayload("bunny")));
    // Not one of the two catalogs: it is the redirect target whose hit count must stay zero, and a
    // plain path that request() must accept.
    vqx::testing::writeFile(dir.sub("www/elsewhere.json"), signer.envelope(catalogPayload("other")));
    server = std::make_unique<DownloadServer>(DownloadServer::Options{.root = dir.sub("www")});
  }

  // Returns a fresh Client by value, so a test can change its key, clock or origin without
  // affecting later calls. The fixed clock keeps the outcome independent of the day the tests run.
  Client client() const {
    Client c;
    c.baseURL = server->origin();
    c.publicKey = signer.publicKey();
    c.clock = [] { return at("2026-03-01T00:00:00Z"); };
    return c;
  }

  // Folds both outcomes into one string, so a single comparison covers success and the exact error
  // text.
  static std::string message(const Result<Manifest>& r) { return r ? "accepted" : r.error().message; }
};

TEST_F(CatalogClientTest, FetchesBothCatalogs) {
  auto stable = client().fetch(background(), false);
  ASSERT_TRUE(stable) << stable.error().message;
  ASSERT_EQ(stable->packages.size(), 1u);
  EXPECT_EQ(stable->packages[0].kind, "node");
  ASSERT_TRUE(stable->packages[0].envelope);
  // The envelope must be the served bytes unchanged, signature included, and not a document
  // rebuilt from the parsed packages.
  EXPECT_EQ(*stable->packages[0].envelope, vqx::testing::readFile(dir.sub("www") + stablePath));

  auto preview = client().fetch(background(), true);
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ(preview->packages[0].kind, "bunny");

  auto reqs = server->requests();
  // Two fetches make exactly two requests, so the signature arrives inside the envelope and needs
  // no download of its own.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, stablePath);
  EXPECT_EQ(reqs[1].target, previewPath);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("User-Agent"), "VQX-Linux/0.3");
    EXPECT_EQ(r.header("Accept-Encoding"), "identity");
  }
}

TEST_F(CatalogClientTest, FetchOverHttpsWithTheCallersTrustRoots) {
  // A second server over the same files, so only the transport differs from the plain HTTP case.
  DownloadServer tls(DownloadServer::Options{.root = dir.sub("www"), .https = true});
  Client c = client();
  // The extra slash checks that joining origin and path does not produce a double slash that would
  // miss the file.
  c.baseURL = tls.origin() + "/";
  http::Options opt;
  opt.trustRoots = tls.certificatePem();
  c.httpClient = http::Client(opt);
  auto m = c.fetch(background(), false);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->packages[0].kind, "node");

  c.httpClient.reset();  // the system's roots do not know the stand-in
  auto refused = c.fetch(background(), false);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("certificate verify failed"));
}

TEST_F(CatalogClientTest, OriginForms) {
  // Refused origins must not reach any server: the requests are routed to a
  // stand-in on a Unix socket that counts them, whatever host they name.
  DownloadServer trap(DownloadServer::Options{.root = dir.sub("www"), .unixSocket = dir.sub("trap.sock")});
  http::Options viaTrap;
  viaTrap.unixSocket = dir.sub("trap.sock");
  std::string port = std::to_string(server->port());
  // The accepted rows are plain HTTP to literal loopback addresses, with any letter case in the
  // scheme and an optional final slash. The next group is malformed as an origin: a path, query,
  // fragment, user name, escape, space or missing host or scheme. The last group is well formed
  // but neither HTTPS nor HTTP to a loopback literal; localhost falls there because it is a name,
  // and ftp because the exception covers HTTP alone.
  struct Case {
    std::string origin;
    std::string want;  // "" when accepted
  } cases[] = {
      {"http://127.0.0.1:" + port, ""},
      {"http://127.0.0.1:" + port + "/", ""},
      {"HTTP://127.0.0.1:" + port, ""},
      {"http://127.0.0.2:" + port, ""},
      {"http://[::1]:" + port, ""},
      {"https://downloads.example/linux", "invalid VQX download origin"},
      {"https://downloads.example/?x=1", "invalid VQX download origin"},
      {"https://downloads.example/?", "invalid VQX download origin"},
      {"https://downloads.example#top", "invalid VQX download origin"},
      {"https://user@downloads.example", "invalid VQX download origin"},
      {"https://downloads.example/%2F", "invalid VQX download origin"},
      {"https://", "invalid VQX download origin"},
      {"downloads.example", "invalid VQX download origin"},
      {"", "invalid VQX download origin"},
      {"https://downloads example", "invalid VQX download origin"},
      {"http://localhost:" + port, "VQX downloads require HTTPS"},
      {"http://10.1.2.3", "VQX downloads require HTTPS"},
      {"http://192.168.1.10:8080", "VQX downloads require HTTPS"},
      {"http://downloads.example", "VQX downloads require HTTPS"},
      {"http://[::2]", "VQX downloads require HTTPS"},
      {"ftp://127.0.0.1", "VQX downloads require HTTPS"},
  };
  for (const auto& c : cases) {
    Client cl = client();
    cl.baseURL = c.origin;
    cl.httpClient = http::Client(viaTrap);
    // The trap is shared by all rows, so each one compares against the count just before it.
    int before = trap.totalHits();
    // Calls request() and not fetch(), so the origin check is judged without signature or date
    // checks getting in the way.
    auto stream = cl.request(background(), kStableCatalogPath);
    if (c.want.empty()) {
      // Accepted: the request went out (to the trap, which serves the file).
      ASSERT_TRUE(stream) << c.origin << ": " << stream.error().message;
      EXPECT_EQ(trap.totalHits(), before + 1) << c.origin;
    } else {
      ASSERT_FALSE(stream) << c.origin;
      EXPECT_EQ(stream.error().message, c.want) << c.origin;
      EXPECT_EQ(trap.totalHits(), before) << c.origin << " reached a server";
    }
  }
  // And without the trap, a plain loopback origin really downloads.
  Client direct = client();
  direct.baseURL = "http://127.0.0.1:" + port + "/";
  EXPECT_TRUE(direct.fetch(background(), false));
}

TEST_F(CatalogClientTest, DownloadPathsMustBeSafe) {
  // Covers parent segments at the start and in the middle, an absolute path, an empty segment, an
  // empty path, the .vqx-stage directory and a query string.
  for (const char* bad : {"../linux/v1/catalog-stable.json", "/linux/v1/catalog-stable.json", "linux//v1", "",
                          "linux/.vqx-stage/x", "linux/v1/catalog-stable.json?x=1", "a/../b"}) {
    auto r = client().request(background(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid download path") << bad;
  }
  // Checked once after the loop: none of the refused paths may have caused a connection.
  EXPECT_EQ(server->totalHits(), 0);
  EXPECT_TRUE(client().request(background(), "elsewhere.json"));

  // Safe paths may hold bytes a request line cannot: they go out encoded.
  auto spaced = client().request(background(), "dir with space/\xc3\xa9+x.json");
  // No such file exists, so 404 is expected; the request is made for the target that the server
  // records.
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().message, "VQX download server returned HTTP 404");
  // The space becomes %20 and the two bytes c3 a9 become %C3%A9, while the slash and the plus sign
  // stay as they are.
  EXPECT_EQ(server->requests().back().target, "/dir%20with%20space/%C3%A9+x.json");
}

TEST_F(CatalogClientTest, RedirectsAreRefusedAndNeverFollowed) {
  for (int status : {301, 302, 303, 307, 308}) {
    // The redirect points back at the same server, so following it would show up as a hit on
    // elsewhere.json.
    server->setRule(stablePath, {.status = status, .location = server->url("elsewhere.json")});
    Client c = client();
    http::Options eager;
    eager.maxRedirects = 5;  // the catalog client overrides whatever the caller allows
    c.httpClient = http::Client(eager);
    auto m = c.fetch(background(), false);
    EXPECT_EQ(message(m), fmt::format("VQX download server returned HTTP {}", status));
  }
  EXPECT_EQ(server->hits("/elsewhere.json"), 0);

  server->setRule(stablePath, {.status = 500, .body = "oops"});
  EXPECT_EQ(message(client().fetch(background(), false)), "VQX download server returned HTTP 500");
  // Rules apply per path: the stable catalog's failure must not affect the preview channel.
  EXPECT_EQ(message(client().fetch(background(), true)), "accepted");
  server->setRule(previewPath, {.status = 404});
  EXPECT_EQ(message(client().fetch(background(), true)), "VQX download server returned HTTP 404");
}

TEST_F(CatalogClientTest, OnlyTheIdentityEncodingIsAccepted) {
  std::string doc = vqx::testing::readFile(dir.sub("www") + stablePath);
  // The body is the valid, unencoded document, so only the header can cause the refusal. The last
  // value shows that a list is refused even when it begins with identity.
  for (const char* enc : {"gzip", "br", "deflate", "x-gzip", "identity, gzip"}) {
    server->setRule(stablePath, {.body = doc, .contentEncoding = enc});
    EXPECT_EQ(message(client().fetch(background(), false)), "unexpected encoded download") << enc;
  }
  // The coding name is compared without regard to letter case.
  for (const char* enc : {"identity", "IDENTITY", "Identity"}) {
    server->setRule(stablePath, {.body = doc, .contentEncoding = enc});
    EXPECT_EQ(message(client().fetch(background(), false)), "accepted") << enc;
  }
  // An encoded error page is reported for its status.
  server->setRule(stablePath, {.status = 503, .contentEncoding = "gzip"});
  EXPECT_EQ(message(client().fetch(background(), false)), "VQX download server returned HTTP 503");
}

TEST_F(CatalogClientTest, LengthLimits) {
  // Declared too long: refused from the headers, while the body stalls.
  server->setRule(stablePath, {.body = "{}", .declaredLength = kMaxDocumentBytes + 1, .stallAfter = 0});
  // Since no body byte is ever sent, getting this message at all proves that the client did not
  // wait for the body.
  EXPECT_EQ(message(client().fetch(background(), false)), "Linux catalog exceeds its download limit");

  // Undeclared lengths: exactly the limit reaches verification (which finds
  // no valid signature); one byte more is refused for its size.
  std::string envelope = R"({"payload":"","signature":""})";
  // Spaces after the closing brace are legal JSON, so the padding brings the document to exactly
  // kMaxDocumentBytes without changing its meaning.
  std::string exact = envelope + std::string(kMaxDocumentBytes - envelope.size(), ' ');
  server->setRule(stablePath, {.body = exact, .omitLength = true});
  EXPECT_EQ(message(client().fetch(background(), false)), "VQX could not verify the catalog signature; nothing was installed");
  server->setRule(stablePath, {.body = exact + " ", .omitLength = true});
  // The message differs from the declared case above: without a length header the excess is
  // noticed only once the bytes have been read.
  EXPECT_EQ(message(client().fetch(background(), false)), "catalog or signing key exceeds its limits");
  // A declared length equal to the limit is allowed; only a larger one is refused from the
  // headers.
  server->setRule(stablePath, {.body = exact, .declaredLength = kMaxDocumentBytes});
  EXPECT_EQ(message(client().fetch(background(), false)), "VQX could not verify the catalog signature; nothing was installed");

  // A body cut short is the transport's error, unchanged.
  std::string doc = vqx::testing::readFile(dir.sub("www") + previewPath);
  server->setRule(previewPath, {.body = doc, .truncateAt = doc.size() / 2});
  EXPECT_THAT(message(client().fetch(background(), true)), HasSubstr("connection closed before the response was complete"));
}

TEST_F(CatalogClientTest, ContextAndTimeLimitEndTheTransfer) {
  std::string doc = vqx::testing::readFile(dir.sub("www") + stablePath);
  // Half the document arrives and then nothing more, so the fetch can end only through
  // cancellation or a time limit.
  server->setRule(stablePath, {.body = doc, .stallAfter = doc.size() / 2});

  auto [ctx, cancel] = core::Context::withCancel(background());
  // Cancelled mid-body, once the server waits at the stall: a fixed delay
  // can pass before a busy machine has even sent the request.
  std::thread canceller([cancel = cancel, this] {
    EXPECT_TRUE(server->waitForStalls(1, 30s));
    cancel();
  });
  auto m = client().fetch(ctx, false);
  // Joined before the checks, since destroying a thread that is still joinable ends the process.
  canceller.join();
  EXPECT_EQ(message(m), "context canceled");
  EXPECT_TRUE(server->waitForClientHangUp(10s)) << "the connection was closed mid-body";

  Client c = client();
  http::Options quick;
  // The stall rule is still in place, so this time the client's own 200 ms limit must end the
  // transfer.
  quick.timeout = 200ms;
  c.httpClient = http::Client(quick);
  EXPECT_THAT(message(c.fetch(background(), false)), HasSubstr("time limit exceeded"));
}

TEST_F(CatalogClientTest, KeyAndClock) {
  // A key must be exactly 32 bytes: empty, one short and one over are all refused as invalid,
  // before any question of whether the signature matches.
  for (std::size_t size : {0, 31, 33}) {
    Client c = client();
    c.publicKey = std::string(size, 'k');
    EXPECT_EQ(message(c.fetch(background(), false)), "VQX's catalog signing key is invalid") << size;
  }
  Client other = client();
  // A well-formed key from another signer passes the length check and fails at the signature
  // instead.
  other.publicKey = vqx::testing::Signer::generate().publicKey();
  EXPECT_EQ(message(other.fetch(background(), false)), "VQX could not verify the catalog signature; nothing was installed");

  Client late = client();
  // This is the very instant the catalog ends, so the end is exclusive: a catalog is already
  // expired at its expiry time.
  late.clock = [] { return at("2026-06-01T00:00:00Z"); };
  EXPECT_EQ(message(late.fetch(background(), false)),
            "the Linux catalog is expired or dated in the future; check for updates again");
  Client unset = client();
  // Without a clock function, now() must fall back to real time, so it cannot be earlier than the
  // reading taken just before.
  unset.clock = nullptr;
  auto before = Clock::now();
  EXPECT_GE(unset.now(), before);
}

TEST(CatalogDefaultClient, UsesTheBuildSettings) {
  Client c = defaultClient();
  EXPECT_EQ(c.baseURL, build::kDownloadOrigin);
  auto k = c.key();
  ASSERT_TRUE(k) << k.error().message;
  // key() returns raw bytes; encoding them again must give back the build setting exactly.
  EXPECT_EQ(core::base64Encode(*k), build::kCatalogPublicKey);
  ASSERT_TRUE(c.httpClient);
  EXPECT_EQ(c.httpClient->options().timeout, kDownloadTimeout);
  // Zero matches the refusal of redirects tested above, here as the default client's own setting.
  EXPECT_EQ(c.httpClient->options().maxRedirects, 0);
}

}  // namespace
}  // namespace vqx::catalog
