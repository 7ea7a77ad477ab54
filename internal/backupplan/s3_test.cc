/*
 * Checks the S3 client of this module by running it against a local HTTPS storage peer that can
 * inject faults and logs each request with a verdict. The signing tests need no storage: they
 * compare query strings, part sizes and Authorization headers with fixed answers or with a second
 * signer run under node. The other tests share one peer whose stored objects outlive a test, so
 * the fixture clears the peer's state first and gives each test a random namespace. A typical test
 * prepares a bundle file, arms a fault, calls the client, then compares the result, the request
 * log and what the storage holds.
 */
#include "internal/backupplan/s3.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/backupplan/test_support.h"
#include "internal/catalog/sha256.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/http/url.h"
#include "tests/support/s3_peer.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace vqx::backupplan {
namespace {

using namespace std::chrono_literals;
using testing::pattern;
using vqx::testing::readFile;
using vqx::testing::S3Peer;
using vqx::testing::waitUntil;
using vqx::testing::writeFile;

// The text a 403 gives before the S3 error code; tests append the expected " (S3 error ...)"
// suffix to it.
const char kRejected403[] = "S3 rejected the request (HTTP 403); check bucket access and retention policy";

// One peer for the whole program, ended (and its directory removed) at exit.
S3Peer& peer() {
  // Built on the first call, so a run of the signing tests alone, which never call this, starts no
  // peer.
  static S3Peer p;
  return p;
}

// Without VQX_BUILD_DIR the scripts are looked up below the current directory.
std::string peerScript(const std::string& name) {
  const char* b = std::getenv("VQX_BUILD_DIR");
  return std::string(b ? b : ".") + "/s3-peer/" + name;
}

// Holds a client set up as in production except for its trust roots, plus a temporary directory
// and a namespace of its own. Tests that need another endpoint, clock or token change a copy of
// the client and leave this one as it is.
class S3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    peer().reset();
    auto made = newS3(Destination{peer().endpoint(), "us-east-1", "backups", "team/prod-1"},
                      Credentials{peer().options().accessKeyId, peer().options().secret, ""});
    ASSERT_TRUE(made.has_value()) << made.error().message;
    s3 = *made;
    // The peer presents its own certificate, which the system's trust roots do not cover. The
    // client is rebuilt from its own options with that one field replaced, so the production
    // timeouts and TLS settings stay under test.
    http::Options o = s3.client.options();
    o.trustRoots = peer().certificatePem();
    s3.client = http::Client(o);
  }

  // Each test lists its own namespace: the peer's storage outlives tests.
  std::string key(const std::string& name) { return "team/prod-1/vqx/" + ns + "/" + name + ".vqxbak"; }

  // A private bundle file of n bytes and its digest.
  std::pair<std::string, std::string> bundle(const std::string& name, std::size_t n, unsigned seed = 5) {
    // Tests pass different seeds where two bundles must differ in content. The digest is taken
    // from the bytes in memory, not from the file, so it also vouches for what the client reads
    // from disk.
    std::string data = pattern(n, seed);
    writeFile(t.sub(name), data, 0600);
    return {t.sub(name), catalog::sha256Hex(data)};
  }

  // Shortens each logged request to method, name of the first query parameter and verdict.
  // Parameters are sent sorted by name, so "partNumber=1&uploadId=..." becomes "PUT partNumber
  // ok", a completion becomes "POST uploadId ok" and a single PUT, which has no query, "PUT ok".
  // The verdict is about the signature, not the answer: a request met with an injected 503 still
  // reads "ok".
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& e : peer().log()) {
      std::string q = e["query"].get<std::string>();
      out.push_back(e["method"].get<std::string>() + (q.empty() ? "" : " " + q.substr(0, q.find('='))) + " " +
                    e["verdict"].get<std::string>());
    }
    return out;
  }

  vqx::testing::TempDir t;
  S3 s3;
  core::Context bg = core::Context::background();
  // 32 hexadecimal characters, the length a plan's keys have in this place; a fresh value per test
  // keeps objects left by other tests out of its listings.
  std::string ns = core::randomHex(16);
};

// Signature Version 4 signs the parameters in sorted order and keeps the "=" of an empty value,
// hence "uploads=". Space, "+", "/", "=" and "%" must be encoded while "~" stays plain; any
// deviation would make the storage compute another signature.
TEST(S3Signing, QueryStringIsSortedAndStrictlyEncoded) {
  EXPECT_EQ(queryString({{"uploads", ""}}), "uploads=");
  EXPECT_EQ(queryString({{"prefix", "a b+c/d=e~f%g"}, {"list-type", "2"}, {"continuation-token", "x"}}),
            "continuation-token=x&list-type=2&prefix=a%20b%2Bc%2Fd%3De~f%25g");
}

// With 16 MiB parts, 200,000,000,000 bytes would need 11,921 parts, so the part size grows to
// 200,000,000,000 / 10,000 = 20,000,000. A configured size is kept for small objects too: 1,000
// bytes still give 5 MiB, not the object's size.
TEST(S3Signing, PartSizeKeepsUploadsWithinTenThousandParts) {
  S3 s;
  EXPECT_EQ(s.effectivePartSize(16777216), 16777216);
  EXPECT_EQ(s.effectivePartSize(200'000'000'000), 20'000'000);
  s.partSize = 5 << 20;
  EXPECT_EQ(s.effectivePartSize(1000), 5 << 20);
}

// Our signer against @smithy/signature-v4 over the same inputs.
TEST(S3Signing, KnownAnswersFromTheIndependentSigner) {
  // The cases vary what goes into the signature: a request on the bucket itself (empty key), an
  // endpoint with a trailing slash, explicit ports, several regions, session tokens, and parameter
  // values with characters that must be encoded.
  struct Case {
    std::string endpoint, region, method, key;
    Query query;
    std::string token;
    std::string at;
  } cases[] = {
      {"https://127.0.0.1:9000", "us-east-1", "GET", "", {{"list-type", "2"}, {"prefix", "team/vqx/"}}, "",
       "20261214T101112Z"},
      {"https://s3.example.com", "auto", "PUT", "team/vqx/a.vqxbak", {}, "", "20250101T000000Z"},
      {"https://s3.example.com/", "auto", "POST", "team/vqx/a.vqxbak", {{"uploads", ""}}, "session/token+x=",
       "20261231T235959Z"},
      {"https://s3.example.com:8443", "eu-west-3", "GET", "",
       {{"continuation-token", "1a b+c/d=e~f%g"}, {"list-type", "2"}}, "tok", "20260704T120000Z"},
      {"https://s3.example.com", "us-east-1", "PUT", "team/vqx/b.vqxbak", {{"partNumber", "3"}, {"uploadId", "u/p+i d"}},
       "", "20261214T000001Z"},
  };
  // All cases are collected first, so that node is started once for the whole table.
  core::Json inputs = core::Json::array();
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    S3 s;
    s.destination = {c.endpoint, c.region, "bucket-1", "team"};
    s.credentials = {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.token};
    // The signer takes the payload hash as given and reads no body, so any well-formed digest will
    // do; deriving it from method and key makes it differ between cases.
    std::string hash = catalog::sha256Hex(c.method + c.key);
    http::Request r;
    r.method = c.method;
    // The endpoint may end in a slash; left in, the URL path would start with "//bucket-1" and no
    // longer match the path handed to the other signer.
    std::string ep = c.endpoint;
    if (ep.back() == '/') ep.pop_back();
    std::string path = "/bucket-1" + (c.key.empty() ? "" : "/" + c.key);
    r.url = ep + path + (c.query.empty() ? "" : "?" + queryString(c.query));
    // Only our signer sees these two headers; the input for the other one carries an empty header
    // set.
    r.headers = {{"Content-Type", "application/octet-stream"}, {"If-None-Match", "*"}};
    std::tm tm{};
    ::strptime(c.at.c_str(), "%Y%m%dT%H%M%SZ", &tm);
    // timegm reads the broken-down time as UTC. With mktime the signed date would shift by the
    // time zone of the machine running the test.
    s.sign(r, hash, std::chrono::system_clock::from_time_t(::timegm(&tm)));
    ours.push_back(*http::findHeader(r.headers, "Authorization"));
    EXPECT_EQ(http::findHeader(r.headers, "X-Amz-Security-Token").value_or(""), c.token);
    auto url = http::parseUrl(r.url);
    core::Json q = core::Json::object();
    for (const auto& [k, v] : c.query) q[k] = v;
    core::Json in = core::Json::object();
    in["method"] = c.method;
    in["host"] = url->host;
    in["port"] = url->port.empty() ? 0 : std::stoi(url->port);
    in["path"] = path;
    // The parameters go over unencoded, so the other signer applies its own encoding and sorting
    // and the comparison covers those steps as well.
    in["query"] = q;
    in["headers"] = core::Json::object();
    in["region"] = c.region;
    in["accessKeyId"] = "AKIDEXAMPLE";
    in["secret"] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    in["sessionToken"] = c.token;
    in["date"] = c.at;
    in["payloadHash"] = hash;
    inputs.push_back(in);
  }
  core::SpawnOptions o;
  o.argv = {"node", peerScript("sign.js")};
  core::RunOptions ro;
  ro.input = core::dumpCompact(inputs);
  auto res = core::run(o, ro);
  ASSERT_TRUE(res.has_value());
  ASSERT_TRUE(res->status.success()) << res->err;
  auto theirs = core::split(core::trimSpace(res->out), '\n');
  // The script prints one Authorization value per line in input order. The sizes must agree before
  // the loop below indexes both lists.
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << "case " << i;
}

TEST_F(S3Test, RoundTripsOfSinglePutMultipartListDownloadDelete) {
  // Exactly the default part size of 16 MiB, the largest bundle that still goes as a single PUT;
  // the second bundle is one byte longer and must go as multipart.
  auto [one, oneHash] = bundle("one", 16777216);
  auto up = s3.upload(bg, key("one"), one, oneHash);
  ASSERT_TRUE(up.has_value()) << up.error().message;
  EXPECT_EQ(*up, 16777216);
  EXPECT_EQ(requests(), (std::vector<std::string>{"PUT ok", "GET ok"}));

  peer().reset();
  auto [two, twoHash] = bundle("two", 16777217, 9);
  auto up2 = s3.upload(bg, key("two"), two, twoHash);
  ASSERT_TRUE(up2.has_value()) << up2.error().message;
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST uploads ok", "PUT partNumber ok", "PUT partNumber ok",
                                                  "POST uploadId ok", "GET ok"}));
  auto log = peer().log();
  // 16,777,217 bytes split into one full part of 16,777,216 and a last part of 1 byte. Entries 1
  // and 2 are the parts, as entry 0 is the request that opened the upload.
  EXPECT_EQ(log[1]["bodyLength"], 16777216);
  EXPECT_EQ(log[2]["bodyLength"], 1);
  EXPECT_TRUE(peer().openUploads().empty());

  auto listed = s3.list(bg, ns);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].key, key("one"));
  EXPECT_EQ((*listed)[0].size, 16777216);
  EXPECT_FALSE((*listed)[0].lastModified.empty());
  auto all = s3.list(bg, "");
  ASSERT_TRUE(all.has_value());
  // An empty namespace lists the whole prefix, where objects of earlier tests may still lie, so
  // only a lower bound can be checked.
  EXPECT_GE(all->size(), 2u);

  ASSERT_TRUE(s3.download(bg, key("two"), t.sub("down")).has_value());
  EXPECT_TRUE(readFile(t.sub("down")) == readFile(two));
  struct stat st {};
  ASSERT_EQ(::stat(t.sub("down").c_str(), &st), 0);
  // A restored bundle must be readable by its owner alone, so the whole mode is compared.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_TRUE(s3.remove(bg, key("one")).has_value());
  auto after = s3.list(bg, ns);
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].key, key("two"));
  for (const auto& e : peer().log()) EXPECT_EQ(e["verdict"], "ok");
}

TEST_F(S3Test, ExistingKeyIsNeverOverwritten) {
  // Both bundles have 1,000 bytes, so length cannot tell them apart. After the 412 the client
  // reads the object back to see whether a lost attempt of its own made it; only the digest shows
  // that it holds the other bundle, and the refusal stands.
  auto [a, aHash] = bundle("a", 1000, 1);
  ASSERT_TRUE(s3.upload(bg, key("same"), a, aHash).has_value());
  auto [b, bHash] = bundle("b", 1000, 2);
  auto again = s3.upload(bg, key("same"), b, bHash);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message,
            "S3 rejected the request (HTTP 412); check bucket access and retention policy (S3 error PreconditionFailed)");
  ASSERT_TRUE(s3.download(bg, key("same"), t.sub("kept")).has_value());
  EXPECT_TRUE(readFile(t.sub("kept")) == readFile(a));
}

TEST_F(S3Test, KeysOutsideThePrefixSendNothing) {
  auto [a, aHash] = bundle("a", 10);
  // In turn: another prefix, a wrong ending, no "/vqx/" after the prefix, and a ".." segment that
  // would lead out of the base although prefix and ending match.
  struct Case {
    std::string key;
  } keys[] = {{"other/vqx/" + ns + "/x.vqxbak"}, {"team/prod-1/vqx/x.tar"}, {"team/prod-1/x.vqxbak"},
              {"team/prod-1/vqx/../x.vqxbak"}};
  for (const auto& k : keys) {
    auto u = s3.upload(bg, k.key, a, aHash);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().message, "backup object is outside this configured prefix");
    auto d = s3.download(bg, k.key, t.sub("d"));
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message, "backup object is outside this configured prefix");
    auto x = s3.remove(bg, k.key);
    ASSERT_FALSE(x.has_value());
    EXPECT_EQ(x.error().message, "refusing to delete outside the configured backup prefix");
  }
  S3 longPrefix = s3;
  // 386 characters of prefix plus the 127 a plan's key adds make 513, one more than the 512
  // allowed. The key matches its prefix in form, so its length alone gets it refused.
  longPrefix.destination.prefix = std::string(386, 'p');
  // A plan's keys add 127 characters to the prefix: over 512 in all.
  std::string planKey = longPrefix.destination.prefix + "/vqx/" + ns + "/" + std::string(32, 'b') + "/" +
                        "20261214T000000Z-" + std::string(32, 'a') + ".vqxbak";
  ASSERT_GT(planKey.size(), 512u);
  auto u = longPrefix.upload(bg, planKey, a, aHash);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message, "backup object is outside this configured prefix");
  // From here on this result hides the fixture's namespace of the same name; the long key above
  // was built while the member was still visible.
  auto ns = s3.list(bg, "ABC");
  ASSERT_FALSE(ns.has_value());
  EXPECT_EQ(ns.error().message, "invalid backup namespace");
  // The log has been empty since SetUp, so this proves that the keys and the namespace were
  // refused before anything reached the network.
  EXPECT_TRUE(peer().log().empty());
}

TEST_F(S3Test, SessionTokenIsSignedAndSent) {
  // A separate peer that demands a session token; the shared one is used without a token by the
  // other tests.
  S3Peer tokenPeer(S3Peer::Options{.sessionToken = "FQoGZXIvYXdzE+session/token="});
  S3 s = s3;
  s.destination.endpoint = tokenPeer.endpoint();
  s.credentials.sessionToken = tokenPeer.options().sessionToken;
  http::Options o = s.client.options();
  o.trustRoots = tokenPeer.certificatePem();
  s.client = http::Client(o);
  auto [a, aHash] = bundle("a", 100);
  ASSERT_TRUE(s.upload(bg, key("token"), a, aHash).has_value());
  auto log = tokenPeer.log();
  // The PUT and the read-back. Both must carry the token, since each request is signed on its own.
  ASSERT_EQ(log.size(), 2u);
  for (const auto& e : log) {
    EXPECT_EQ(e["verdict"], "ok");
    auto names = e["headers"];
    EXPECT_NE(std::find(names.begin(), names.end(), "x-amz-security-token"), names.end());
  }
  // Without the token the same peer refuses.
  s.credentials.sessionToken.clear();
  auto refused = s.list(bg, "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, std::string(kRejected403) + " (S3 error SignatureDoesNotMatch)");
}

// The first half shows that the peer really verifies signatures; without it the "ok" verdicts the
// other tests rely on would prove nothing.
TEST_F(S3Test, NegativeControlAndClockSkew) {
  // One hexadecimal digit of the signature changed: the front refuses.
  http::Request r{"GET", peer().endpoint() + "/backups?list-type=2", {}, {}};
  s3.sign(r, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", std::chrono::system_clock::now());
  // The signature comes last in the Authorization value. Its final digit becomes '1' if it was '0'
  // and '0' otherwise, so it always changes and stays hexadecimal, and the request fails on the
  // signature rather than on its form.
  for (auto& [n, v] : r.headers)
    if (n == "Authorization") v.back() = v.back() == '0' ? '1' : '0';
  auto res = s3.client.send(bg, r);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(peer().log()[0]["verdict"], "mismatch");

  peer().reset();
  S3 skewed = s3;
  // Twenty minutes is beyond the 15 minutes S3 tolerates. The signature is correct for the time it
  // names, so the verdict is still "ok" while the answer is a 403.
  skewed.clock = [] { return std::chrono::system_clock::now() - 20min; };
  auto [a, aHash] = bundle("a", 100);
  auto u = skewed.upload(bg, key("skew"), a, aHash);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message, std::string(kRejected403) +
                                   " (S3 error RequestTimeTooSkewed: this computer's clock differs from the storage's)");
  EXPECT_EQ(requests(), std::vector<std::string>{"PUT ok"}) << "not retried";
  auto listed = s3.list(bg, ns);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty()) << "nothing was written";
}

TEST_F(S3Test, RetriesAndRefusals) {
  // Each case lists the faults to arm, the expected error (empty for success) and the exact
  // sequence of requests, which is what shows whether a retry or a read-back took place. The
  // "ServiceUnavailable" in the 404, 301 and 307 messages comes from the peer's injected error
  // body, not from the client.
  struct Case {
    const char* what;
    std::vector<core::Json> faults;
    std::string message;  // empty: succeeds
    std::vector<std::string> requests;
  } cases[] = {
      {"503, 503, then success",
       {{{"action", "status"}, {"status", 503}, {"method", "PUT"}, {"count", 2}}},
       "",
       {"PUT ok", "PUT ok", "PUT ok", "GET ok"}},
      {"three 503", {{{"action", "status"}, {"status", 503}, {"method", "PUT"}, {"count", 3}}},
       "S3 temporarily unavailable (HTTP 503)", {"PUT ok", "PUT ok", "PUT ok"}},
      {"three 429", {{{"action", "status"}, {"status", 429}, {"method", "PUT"}, {"count", 3}}},
       "S3 temporarily unavailable (HTTP 429)", {"PUT ok", "PUT ok", "PUT ok"}},
      {"404 is not retried", {{{"action", "status"}, {"status", 404}, {"method", "PUT"}}},
       "S3 rejected the request (HTTP 404); check bucket access and retention policy (S3 error ServiceUnavailable)",
       {"PUT ok"}},
      {"301 is not followed", {{{"action", "status"}, {"status", 301}, {"method", "PUT"}, {"location", "/elsewhere"}}},
       "S3 rejected the request (HTTP 301); check bucket access and retention policy (S3 error ServiceUnavailable)",
       {"PUT ok"}},
      {"307 is not followed", {{{"action", "status"}, {"status", 307}, {"method", "PUT"}, {"location", "/elsewhere"}}},
       "S3 rejected the request (HTTP 307); check bucket access and retention policy (S3 error ServiceUnavailable)",
       {"PUT ok"}},
      {"connection reset mid-body", {{{"action", "reset"}, {"method", "PUT"}, {"after", 65536}}}, "",
       {"PUT reset", "PUT ok", "GET ok"}},
      {"read-back one byte longer", {{{"action", "readback"}, {"value", "extra"}, {"method", "GET"}}},
       "S3 object verification failed; no old backups were removed", {"PUT ok", "GET ok"}},
      {"read-back one byte shorter", {{{"action", "readback"}, {"value", "short"}, {"method", "GET"}}},
       "S3 object verification failed; no old backups were removed", {"PUT ok", "GET ok"}},
      // The header wait is shortened for this case through the client field.
      {"stall before the headers", {{{"action", "stall"}, {"count", 3}}},
       "S3 connection failed; check the endpoint, TLS certificate and network", {"PUT ok", "PUT ok", "PUT ok"}},
  };
  // The cases run at once so that their waits overlap; each has its own peer.
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes only its own slot and needs no lock; the slots are
  // compared on the main thread after the joins.
  std::vector<std::string> results(std::size(cases));
  std::vector<std::vector<std::string>> seen(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    threads.emplace_back([&, i] {
      S3Peer own;
      for (const auto& f : cases[i].faults) own.fault(f);
      // Each thread changes a private copy, as endpoint, trust roots and header timeout differ
      // between the cases while the fixture's client is being read by the others.
      S3 s = s3;
      s.destination.endpoint = own.endpoint();
      http::Options o = s.client.options();
      o.trustRoots = own.certificatePem();
      // Three attempts at the production limit of 30 seconds would take a minute and a half; only
      // the stall case gets the short wait, so a slow machine cannot make the other cases time
      // out.
      if (cases[i].faults[0]["action"] == "stall") o.headerTimeout = 300ms;
      s.client = http::Client(o);
      std::string path = t.sub("c" + std::to_string(i));
      std::string data = pattern(300000, static_cast<unsigned>(i));
      writeFile(path, data, 0600);
      auto u = s.upload(bg, key("c" + std::to_string(i)), path, catalog::sha256Hex(data));
      results[i] = u ? "" : u.error().message;
      for (const auto& e : own.log())
        seen[i].push_back(e["method"].get<std::string>() + " " + e["verdict"].get<std::string>());
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(results[i], cases[i].message) << cases[i].what;
    EXPECT_EQ(seen[i], cases[i].requests) << cases[i].what;
  }
}

TEST_F(S3Test, BrokenMultipartAnswersAbortTheUpload) {
  // With 5 MiB parts the bundle of 5 MiB and 10 bytes needs two parts, the least that exercises a
  // multipart upload.
  s3.partSize = 5 << 20;
  auto [big, bigHash] = bundle("big", (5 << 20) + 10);
  struct Case {
    const char* what;
    core::Json fault;
    std::string message;
    // Whether a DELETE for the upload must be the last request. With an unusable UploadId there is
    // nothing the client could name in an abort, so none is expected; once a valid id is known,
    // later failures must abort.
    bool aborted;
  } cases[] = {
      {"empty UploadId", {{"action", "uploadId"}, {"value", "empty"}, {"method", "POST"}, {"query", "uploads"}},
       "invalid S3 multipart upload response", false},
      {"2,049-byte UploadId", {{"action", "uploadId"}, {"value", "long"}, {"method", "POST"}, {"query", "uploads"}},
       "invalid S3 multipart upload response", false},
      {"missing ETag", {{"action", "etag"}, {"value", "drop"}, {"method", "PUT"}}, "S3 did not confirm the uploaded part",
       true},
      {"257-byte ETag", {{"action", "etag"}, {"value", "long"}, {"method", "PUT"}}, "S3 did not confirm the uploaded part",
       true},
      {"error document with 200", {{"action", "completeError"}, {"method", "POST"}, {"query", "uploadId"}},
       "S3 did not complete the multipart upload", true},
  };
  // Gives each case a new key, so that no case can be refused because of an object under the same
  // key.
  int n = 0;
  for (const auto& c : cases) {
    peer().reset();
    peer().fault(c.fault);
    auto u = s3.upload(bg, key("mp" + std::to_string(n++)), big, bigHash);
    ASSERT_FALSE(u.has_value()) << c.what;
    EXPECT_EQ(u.error().message, c.message) << c.what;
    auto r = requests();
    EXPECT_EQ(!r.empty() && r.back() == "DELETE uploadId ok", c.aborted) << c.what;
  }
  // Cancelling during a part still sends the abort.
  peer().reset();
  peer().fault({{"action", "hold"}, {"method", "PUT"}});
  // The part is held at the peer, which fixes the moment of cancelling: the canceller waits for
  // the hold, cancels, then releases. The abort is sent after this context has ended, so the
  // client must not send it under the cancelled context.
  auto c = core::Context::withCancel(bg);
  std::thread canceller([&] {
    while (peer().held().empty()) std::this_thread::sleep_for(10ms);
    c.cancel();
    peer().release();
  });
  auto u = s3.upload(c.context, key("cancelled"), big, bigHash);
  canceller.join();
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message, "context canceled");
  // The peer logs a request once it has answered it, a moment after the
  // client has its answer.
  std::vector<std::string> r;
  waitUntil([&] {
    r = requests();
    return !r.empty() && r.back() == "DELETE uploadId ok";
  });
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back(), "DELETE uploadId ok");
  EXPECT_TRUE(peer().openUploads().empty());
}

// A bundle still being written: parts go while the writer writes, and the
// object appears only when the writer vouches for the whole file; a writer
// that fails anywhere, even after its last byte, leaves no object and no
// open multipart upload.
TEST_F(S3Test, GrowingBundlesGoAsWrittenAndOnlyASoundOneBecomesAnObject) {
  s3.partSize = 5 << 20;
  // With 5 MiB parts, 10 MiB and 77 bytes make three parts, the last of 77 bytes, and 10 MiB
  // exactly makes two with no empty third. A thousand bytes go as a single PUT.
  struct Case {
    const char* what;
    std::size_t size;
    const char* fails;  // "", "middle" or "end"
  } cases[] = {
      {"three parts", (10 << 20) + 77, ""},
      {"an exact number of parts", 10 << 20, ""},
      {"fails after its first part", (10 << 20) + 77, "middle"},
      {"fails after its last byte", (10 << 20) + 77, "end"},
      {"single PUT", 1000, ""},
      {"single PUT, fails after its last byte", 1000, "end"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer().reset();
    std::string data = pattern(c.size, static_cast<unsigned>(n));
    std::string path = t.sub("growing" + std::to_string(n)), object = key("g" + std::to_string(n++));
    auto fd = createPrivate(path);
    ASSERT_TRUE(fd.has_value());
    GrowingFile growing;
    // A placeholder until the uploader thread assigns the real result; it may be read only after
    // the join.
    Result<S3::Put> put = core::fail("not run");
    std::thread uploader([&] { put = s3.put(bg, object, path, growing); });
    // The uploader is already running by now. Announcing the final size lets it choose between a
    // single PUT and multipart before the bytes exist.
    growing.created(static_cast<std::int64_t>(c.size));
    auto partsSent = [&] {
      int parts = 0;
      for (const auto& r : requests()) parts += r == "PUT partNumber ok";
      return parts;
    };
    // One byte past the first part, so exactly one part can go before the writer continues. The
    // 1,000-byte cases are written whole here, and the flag passed to grew then says that no more
    // bytes follow.
    std::size_t first = std::min<std::size_t>(c.size, (5 << 20) + 1);
    ASSERT_TRUE(core::writeAll(fd->get(), std::string_view(data).substr(0, first)));
    growing.grew(static_cast<std::int64_t>(first), first == c.size);
    if (c.size > first) {
      // The first part is uploaded while the rest is not written yet.
      EXPECT_TRUE(waitUntil([&] { return partsSent() == 1; }, 60s));
      if (std::string_view(c.fails) == "middle") {
        growing.finish(core::fail("disk on fire"));
      } else {
        ASSERT_TRUE(core::writeAll(fd->get(), std::string_view(data).substr(first)));
        growing.grew(static_cast<std::int64_t>(c.size), true);
      }
    }
    // For "end" the whole file is written and announced as complete, yet the writer reports
    // failure, so complete bytes alone must not create the object. For "middle" this is a second
    // call with the same error as the first.
    growing.finish(std::string_view(c.fails).empty() ? Status{} : Status(core::fail("disk on fire")));
    uploader.join();
    if (std::string_view(c.fails).empty()) {
      ASSERT_TRUE(put.has_value()) << put.error().message;
      EXPECT_EQ(put->size, static_cast<std::int64_t>(c.size));
      EXPECT_FALSE(put->readBack);
      EXPECT_TRUE(s3.readBack(bg, object, put->size, catalog::sha256Hex(data)));
      // Two full parts plus one for a remainder: 10 MiB and 77 bytes give 3, 10 MiB gives 2, and
      // the single PUT gives 0.
      EXPECT_EQ(partsSent(), c.size > first ? 2 + (c.size % (5 << 20) != 0) : 0);
    } else {
      ASSERT_FALSE(put.has_value());
      EXPECT_EQ(put.error().message, "disk on fire");
      // The peer logs a request a moment after answering it, so it must come to rest before the
      // absence of requests means anything.
      ASSERT_TRUE(peer().settle());
      // "PUT ok" would be the single PUT and "POST uploadId ok" the completion, the two requests
      // that can create an object. Parts may have been sent.
      for (const auto& r : requests()) EXPECT_TRUE(r != "PUT ok" && r != "POST uploadId ok") << r;
      EXPECT_TRUE(peer().openUploads().empty());
    }
  }
  auto listed = s3.list(bg, ns);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 3u) << "only the sound bundles became objects";
}

TEST_F(S3Test, EveryChangedReadBackByteIsRefused) {
  auto [a, aHash] = bundle("small", 64);
  int refused = 0;
  for (int i = 0; i < 64; ++i) {
    // One changed byte per round, at each position of the 64-byte object in turn. Length stays
    // right, so only the digest can notice it.
    peer().fault({{"action", "readback"}, {"value", "change"}, {"index", i}, {"method", "GET"}});
    auto u = s3.upload(bg, key("rb" + std::to_string(i)), a, aHash);
    if (!u && u.error().message == "S3 object verification failed; no old backups were removed") ++refused;
  }
  EXPECT_EQ(refused, 64);
  auto listed = s3.list(bg, ns);
  ASSERT_TRUE(listed.has_value());
  // A failed read-back reports an error but deletes nothing, so each round leaves its object
  // behind.
  EXPECT_EQ(listed->size(), 64u) << "the objects stay";
}

TEST_F(S3Test, DownloadsAndListingsAreChecked) {
  auto [a, aHash] = bundle("a", 5000);
  ASSERT_TRUE(s3.upload(bg, key("dl"), a, aHash).has_value());
  struct Download {
    const char* what;
    core::Json fault;
    std::string message;  // empty: downloaded
    std::size_t size;     // of the downloaded file
  } downloads[] = {
      {"no Content-Length", {{"action", "noLength"}, {"method", "GET"}}, "S3 backup has no valid object length", 0},
      {"a length over 5 TiB", {{"action", "length"}, {"value", "over5TiB"}, {"method", "GET"}},
       "S3 backup has no valid object length", 0},
      {"a body shorter than announced", {{"action", "length"}, {"value", "short"}, {"method", "GET"}},
       "backup download failed", 0},
      // HTTP ends the body at its Content-Length, so nothing past it is
      // written; the bundle's own authentication refuses the short file.
      {"a body longer than announced", {{"action", "length"}, {"value", "long"}, {"method", "GET"}}, "", 4999},
      {"a body as announced", nullptr, "", 5000},
  };
  for (const auto& c : downloads) {
    if (!c.fault.is_null()) peer().fault(c.fault);
    auto d = s3.download(bg, key("dl"), t.sub("target"));
    if (c.message.empty()) {
      ASSERT_TRUE(d.has_value()) << c.what << ": " << d.error().message;
      EXPECT_EQ(readFile(t.sub("target")), readFile(a).substr(0, c.size)) << c.what;
      // The same target is used in every round and download refuses an existing file, so a success
      // has to be cleared away here; after a failure the client itself must have removed it.
      ASSERT_EQ(::unlink(t.sub("target").c_str()), 0);
    } else {
      ASSERT_FALSE(d.has_value()) << c.what;
      EXPECT_EQ(d.error().message, c.message) << c.what;
      EXPECT_FALSE(core::pathExists(t.sub("target"))) << c.what;
    }
  }
  writeFile(t.sub("exists"), "x", 0600);
  EXPECT_EQ(s3.download(bg, key("dl"), t.sub("exists")).error().code, EEXIST);

  // Keys under the base that are not bundles are skipped.
  auto [b, bHash] = bundle("b", 10);
  S3 loose = s3;
  // Signed and sent by hand because upload refuses a key that does not end in ".vqxbak".
  http::Request put{"PUT", peer().endpoint() + "/backups/team/prod-1/vqx/" + ns + "/notes.txt", {}, "hello"};
  loose.sign(put, catalog::sha256Hex("hello"), std::chrono::system_clock::now());
  auto res = s3.client.send(bg, put);
  ASSERT_TRUE(res.has_value());
  ASSERT_EQ(res->status, 200);
  auto listed = s3.list(bg, ns);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].key, key("dl"));

  // Fabricated listings come in pages of 1,000 with the offset as token.
  struct Listing {
    const char* what;
    core::Json fault;
    std::string message;  // empty: listed
    std::size_t objects;
  } listings[] = {
      {"a repeated token", {{"action", "repeatToken"}, {"method", "GET"}, {"count", 2}},
       "invalid S3 listing continuation", 0},
      {"an empty token", {{"action", "listing"}, {"total", 1500}, {"emptyToken", true}, {"method", "GET"}},
       "invalid S3 listing continuation", 0},
      {"2,000 objects", {{"action", "listing"}, {"total", 2000}, {"method", "GET"}, {"count", 2}}, "", 2000},
      {"2,001 objects", {{"action", "listing"}, {"total", 2001}, {"method", "GET"}, {"count", 3}},
       "more than 2000 backup objects; use a narrower configured prefix", 0},
  };
  for (const auto& c : listings) {
    peer().reset();
    peer().fault(c.fault);
    auto l = s3.list(bg, ns);
    if (c.message.empty()) {
      ASSERT_TRUE(l.has_value()) << c.what << ": " << l.error().message;
      EXPECT_EQ(l->size(), c.objects) << c.what;
      // Names count from zero with six digits, so the last of 2,000 objects is "001999"; this
      // shows that the second page was appended after the first.
      EXPECT_EQ(l->back().key, key(fmt::format("{:06}", c.objects - 1))) << c.what;
    } else {
      ASSERT_FALSE(l.has_value()) << c.what;
      EXPECT_EQ(l.error().message, c.message) << c.what;
    }
  }
}

// The request that makes the object is answered too late: the storage made
// it, the answer was lost, and the retry is refused because the object
// exists (412) or the upload is gone (NoSuchUpload). The object is read
// back and taken when it is the bundle; an object that was there before
// stays the refusal.
TEST_F(S3Test, ALostAnswerToTheMakingRequestTakesTheObjectOnlyWhenItIsTheBundle) {
  // One byte over the part size, so this bundle goes as two parts and its object is made by the
  // completion; the small one is made by its single PUT.
  auto [big, bigHash] = bundle("lost-big", 16777217, 5);
  auto [small, smallHash] = bundle("lost-small", 4000, 6);
  // The storage carries out the completion but the client gets a 503, so it retries a request that
  // has already taken effect.
  const core::Json lostCompletion = {
      {"action", "lostAnswer"}, {"status", 503}, {"method", "POST"}, {"query", "uploadId"}};
  struct Case {
    const char* what;
    std::vector<core::Json> faults;
    bool multipart;
  } cases[] = {
      {"completion, then 412", {lostCompletion}, true},
      {"completion, then NoSuchUpload",
       {lostCompletion,
        {{"action", "status"}, {"status", 404}, {"code", "NoSuchUpload"}, {"method", "POST"}, {"query", "uploadId"}}},
       true},
      {"single PUT, then 412", {{{"action", "lostAnswer"}, {"status", 503}, {"method", "PUT"}, {"noQuery", true}}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer().reset();
    for (const auto& f : c.faults) peer().fault(f);
    const std::string& path = c.multipart ? big : small;
    const std::string& hash = c.multipart ? bigHash : smallHash;
    std::string k = key("lost" + std::to_string(n++));
    auto up = s3.upload(bg, k, path, hash);
    ASSERT_TRUE(up.has_value()) << up.error().message;
    EXPECT_EQ(*up, c.multipart ? 16777217 : 4000);
    int lost = 0;
    for (const auto& e : peer().log()) lost += e.contains("fault") && e["fault"] == "lostAnswer";
    EXPECT_EQ(lost, 1) << "the storage's answer was lost once";
    auto sent = requests();
    // The read-back that settles the refusal also serves as the upload's verification; a second
    // GET would fetch the whole bundle again for nothing.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "GET ok"), 1) << "the object was read back once";
    ASSERT_TRUE(peer().settle());
    EXPECT_TRUE(peer().openUploads().empty());
    ASSERT_TRUE(s3.download(bg, k, t.sub("lost-got" + std::to_string(n))).has_value());
    EXPECT_TRUE(readFile(t.sub("lost-got" + std::to_string(n))) == readFile(path));
  }

  // Another object was there first: its 412 stays a refusal and it is kept.
  peer().reset();
  std::string k = key("lost-taken");
  ASSERT_TRUE(s3.upload(bg, k, small, smallHash).has_value());
  // The big bundle sends its parts and is refused only at completion. The read-back finds 4,000
  // bytes instead of 16,777,217, so the refusal stands and the open upload has to be aborted.
  auto refused = s3.upload(bg, k, big, bigHash);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "S3 rejected the request (HTTP 412); check bucket access and retention policy (S3 error PreconditionFailed)");
  ASSERT_TRUE(peer().settle());
  EXPECT_TRUE(peer().openUploads().empty()) << "the refused upload was aborted";
  ASSERT_TRUE(s3.download(bg, k, t.sub("lost-kept")).has_value());
  EXPECT_TRUE(readFile(t.sub("lost-kept")) == readFile(small));
}

// A process running Upload is killed while the peer holds each request of a
// multipart upload in turn: either no object or the complete one exists.
TEST_F(S3Test, KilledUploadsLoseNothing) {
  auto [before, beforeHash] = bundle("before", 1000, 3);
  ASSERT_TRUE(s3.upload(bg, key("before"), before, beforeHash).has_value());
  // 48 MiB make three full parts of 16 MiB, which is why there are three part points below; "skip"
  // lets that many matching requests pass before one is held.
  auto [big, bigHash] = bundle("big", 48 << 20, 4);
  struct Point {
    const char* what;
    core::Json fault;
  } points[] = {
      {"initiate", {{"action", "hold"}, {"method", "POST"}, {"query", "uploads"}}},
      {"part 1", {{"action", "hold"}, {"method", "PUT"}, {"query", "partNumber"}}},
      {"part 2", {{"action", "hold"}, {"method", "PUT"}, {"query", "partNumber"}, {"skip", 1}}},
      {"part 3", {{"action", "hold"}, {"method", "PUT"}, {"query", "partNumber"}, {"skip", 2}}},
      {"completion", {{"action", "hold"}, {"method", "POST"}, {"query", "uploadId"}}},
      {"read-back", {{"action", "hold"}, {"method", "GET"}}},
  };
  int n = 0;
  std::size_t unfinished = 0;
  for (const auto& p : points) {
    peer().reset();
    peer().fault(p.fault);
    std::string k = key("killed" + std::to_string(n++));
    pid_t pid = ::fork();
    // The child must leave through _exit: a normal exit would run its copies of the destructors
    // and end the peer and remove the directory that the parent still uses.
    if (pid == 0) {
      (void)s3.upload(core::Context::background(), k, big, bigHash);
      ::_exit(0);
    }
    // Bounds the wait, so that a child that never reaches the held request fails the test instead
    // of hanging it.
    auto deadline = std::chrono::steady_clock::now() + vqx::testing::allowFor(60s);
    while (peer().held().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(peer().held().empty()) << p.what;
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // Released only after the child is dead and reaped: the peer then finishes the held request
    // with no client left, and settle waits for that before the outcome is examined.
    peer().release();
    ASSERT_TRUE(peer().settle()) << p.what;
    // Whether the object exists depends on how far the storage got, so both outcomes are accepted.
    // It must then be byte for byte the bundle, or be absent with NoSuchKey; a partial object or
    // another error fails.
    auto d = s3.download(bg, k, t.sub("got" + std::to_string(n)));
    if (d) {
      EXPECT_TRUE(readFile(t.sub("got" + std::to_string(n))) == readFile(big)) << p.what;
      ::unlink(t.sub("got" + std::to_string(n)).c_str());
      std::cout << "killed at " << p.what << ": complete object\n";
    } else {
      EXPECT_EQ(d.error().message,
                "S3 rejected the request (HTTP 404); check bucket access and retention policy (S3 error NoSuchKey)")
          << p.what;
      std::cout << "killed at " << p.what << ": no object\n";
    }
    // Printed, not asserted: a killed process cannot abort its own upload, so open ones may
    // remain. The value is the peer's current total, not a sum over the rounds.
    unfinished = peer().openUploads().size();
    std::cout << "  multipart uploads left open so far: " << unfinished << "\n";
  }
  ASSERT_TRUE(s3.download(bg, key("before"), t.sub("before-again")).has_value());
  EXPECT_TRUE(readFile(t.sub("before-again")) == readFile(before));
  // Uploads left open by the killed processes must not get in the way of a new one.
  auto again = s3.upload(bg, key("after-kills"), big, bigHash);
  ASSERT_TRUE(again.has_value()) << again.error().message;
}

}  // namespace
}  // namespace vqx::backupplan
