// The engines' S3 request signer against an independent implementation:
// @smithy/signature-v4 under Node.js (installed into the build directory by
// the s3_peer fixture), one run for the whole table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "internal/catalog/sha256.h"
#include "internal/control/service_s3_sign.h"
#include "internal/core/json.h"
#include "internal/core/process.h"
#include "internal/core/text.h"
#include "internal/http/url.h"

namespace vqx::control {
namespace {

// Turns a stamp such as 20261214T211500Z into a time point by fixed offsets: the T at index 8 is
// skipped, so the hour starts at 9. The tm fields count years from 1900 and months from 0, giving
// 126 and 11 here. timegm reads them as UTC, so the result does not depend on the machine's time
// zone.
std::chrono::system_clock::time_point at(const std::string& stamp) {
  std::tm t{};
  t.tm_year = std::stoi(stamp.substr(0, 4)) - 1900;
  t.tm_mon = std::stoi(stamp.substr(4, 2)) - 1;
  t.tm_mday = std::stoi(stamp.substr(6, 2));
  t.tm_hour = std::stoi(stamp.substr(9, 2));
  t.tm_min = std::stoi(stamp.substr(11, 2));
  t.tm_sec = std::stoi(stamp.substr(13, 2));
  return std::chrono::system_clock::from_time_t(::timegm(&t));
}

// Falls back to the current directory when VQX_BUILD_DIR is unset.
std::string signerScript() {
  const char* b = std::getenv("VQX_BUILD_DIR");
  return std::string(b ? b : ".") + "/s3-peer/sign.js";
}

// Gathers the values of every header whose name matches without regard to case, so a duplicate
// left under another spelling shows up as a second value.
std::vector<std::string> header(const http::Headers& headers, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [n, v] : headers)
    if (core::toLower(n) == core::toLower(name)) values.push_back(v);
  return values;
}

// A body source that hands out a fresh reader over the same text each time.
http::BodySource countingSource(std::shared_ptr<const std::string> text, int& opened) {
  auto source = http::textBody(text);
  auto open = source.open;
  // Wraps the opener copied above, so each open is counted and then passed on. The counter is held
  // by reference and must outlive the source and its copies.
  source.open = [open, &opened] {
    opened++;
    return open();
  };
  return source;
}

TEST(ServiceS3Sign, SignaturesEqualAConformingSigner) {
  const std::string secretA = std::string(64, 'a');
  const std::string secretB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Ten bytes past the limit, so hashing the whole body would give a different digest from hashing
  // the allowed prefix.
  const std::string longBody(kServiceS3PayloadLimit + 10, 'b');
  struct Case {
    std::string stamp, secret, url, method, body;
    std::vector<std::pair<std::string, std::string>> query;  // as the oracle gets it, decoded
  };
  // The stamps include a leap day and 2038-01-19 03:14:08, one second past what a signed 32-bit
  // time can hold. The bucket listing has its query names out of sorted order, which the canonical
  // request must sort, and its prefix a+b%2Fc has to be read as "a b/c" to agree with the oracle.
  const std::vector<Case> cases = {
      {"20261214T211500Z", secretA, "http://127.0.0.1:9000/", "GET", "", {}},
      {"20000229T235959Z", secretB, "http://127.0.0.1:65535/", "GET", "", {}},
      {"20380119T031408Z", secretB, "http://127.0.0.1:1/", "GET", "", {}},
      {"19991231T235959Z", secretA, "http://127.0.0.1:9001/bucket?list-type=2&prefix=a+b%2Fc&delimiter=%2F", "GET",
       "", {{"list-type", "2"}, {"prefix", "a b/c"}, {"delimiter", "/"}}},
      {"20261214T000000Z", secretB, "http://127.0.0.1:9000/bucket/key", "PUT", "object", {}},
      {"20261214T000001Z", secretA, "http://127.0.0.1:9000/bucket/long", "PUT", longBody, {}},
  };

  // Both lists keep the order of the cases, since the checks after the loop pair signatures with
  // cases by index.
  std::vector<std::string> ours;
  core::Json inputs = core::Json::array();
  for (const auto& c : cases) {
    http::Request request;
    request.method = c.method;
    request.url = c.url;
    request.body = c.body;
    signServiceS3(request, c.secret, at(c.stamp));
    ASSERT_EQ(header(request.headers, "X-Amz-Date"), std::vector<std::string>{c.stamp});
    auto hash = header(request.headers, "X-Amz-Content-Sha256");
    ASSERT_EQ(hash.size(), 1u);
    // At most the first MiB of the body is hashed.
    EXPECT_EQ(hash[0], catalog::sha256Hex(std::string_view(c.body).substr(0, kServiceS3PayloadLimit))) << c.url;
    auto authorization = header(request.headers, "Authorization");
    ASSERT_EQ(authorization.size(), 1u);
    ours.push_back(authorization[0]);

    auto url = http::parseUrl(c.url);
    ASSERT_TRUE(url.has_value());
    core::Json query = core::Json::object();
    for (const auto& [k, v] : c.query) query[k] = v;
    core::Json in = core::Json::object();
    in["method"] = c.method;
    in["host"] = url->host;
    in["port"] = std::stoi(url->port);
    in["path"] = url->path;
    in["query"] = query;
    in["headers"] = core::Json::object();
    in["region"] = "us-east-1";
    in["accessKeyId"] = "vqx";
    in["secret"] = c.secret;
    in["date"] = c.stamp;
    // The oracle is handed our own payload hash, so its answer tests only the signature. The hash
    // itself was checked against sha256Hex above.
    in["payloadHash"] = hash[0];
    inputs.push_back(in);
  }
  // Case 5 is the long PUT: even with a body, just these three headers are signed, with Signature
  // following directly after them.
  EXPECT_NE(ours[5].find("SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature="), std::string::npos);
  // The credential scope takes the date part of the stamp, 20261214 from 20261214T211500Z.
  EXPECT_NE(ours[0].find("Credential=vqx/20261214/us-east-1/s3/aws4_request,"), std::string::npos);

  core::SpawnOptions node;
  node.argv = {"node", signerScript()};
  core::RunOptions limits;
  // All cases go to the script as one JSON array on standard input, so Node.js starts once and the
  // timeout covers the whole table.
  limits.input = core::dumpCompact(inputs);
  limits.timeout = std::chrono::seconds(60);
  auto res = core::run(node, limits);
  ASSERT_TRUE(res.has_value()) << res.error().message;
  ASSERT_TRUE(res->status.success()) << res->err;
  // The script prints one Authorization value per line, in input order. Trimming first keeps a
  // final newline from counting as one more entry.
  auto theirs = core::split(core::trimSpace(res->out), '\n');
  // Must hold before the loop, which indexes both lists with the same i.
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << cases[i].url;
}

TEST(ServiceS3Sign, PayloadComesFromAFreshCopyOfAStreamedBody) {
  // The tail lies wholly beyond the limit, so the expected hash covers just the x characters.
  auto text = std::make_shared<const std::string>(std::string(kServiceS3PayloadLimit, 'x') + "tail");
  int opened = 0;
  http::Request streamed;
  streamed.method = "PUT";
  streamed.url = "http://127.0.0.1:9000/bucket/key";
  streamed.source = countingSource(text, opened);
  signServiceS3(streamed, std::string(64, 'c'), at("20261214T211500Z"));
  // Signing opens one reader of its own through the source.
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(header(streamed.headers, "X-Amz-Content-Sha256"),
            std::vector<std::string>{catalog::sha256Hex(text->substr(0, kServiceS3PayloadLimit))});

  // A source that cannot be opened leaves the hash of the empty text.
  http::Request broken = streamed;
  broken.source->open = []() -> Result<std::unique_ptr<http::BodyReader>> { return core::fail("gone"); };
  // The request was copied after signing and already carries the hash of the x characters, so this
  // also shows that a failed open replaces the old value instead of leaving it.
  signServiceS3(broken, std::string(64, 'c'), at("20261214T211500Z"));
  EXPECT_EQ(header(broken.headers, "X-Amz-Content-Sha256"), std::vector<std::string>{catalog::sha256Hex("")});
}

TEST(ServiceS3Sign, SigningAgainReplacesTheThreeHeaders) {
  http::Request request;
  request.url = "http://127.0.0.1:9000/";
  // The stale names are spelled in lower and upper case, so replacing them requires matching names
  // without regard to case.
  request.headers = {{"x-amz-date", "stale"}, {"Accept", "*/*"}, {"AUTHORIZATION", "stale"}};
  signServiceS3(request, std::string(64, 'd'), at("20261214T211500Z"));
  auto first = header(request.headers, "Authorization");
  // One second later is enough to change the signature, because the time is part of what is
  // signed.
  signServiceS3(request, std::string(64, 'd'), at("20261214T211501Z"));
  EXPECT_EQ(header(request.headers, "X-Amz-Date"), std::vector<std::string>{"20261214T211501Z"});
  EXPECT_EQ(header(request.headers, "X-Amz-Content-Sha256").size(), 1u);
  auto second = header(request.headers, "Authorization");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);
  EXPECT_EQ(header(request.headers, "Accept"), std::vector<std::string>{"*/*"});
  // Accept plus the three signing headers. The host is signed too, yet no Host header is added to
  // the request.
  EXPECT_EQ(request.headers.size(), 4u);
}

}  // namespace
}  // namespace vqx::control
