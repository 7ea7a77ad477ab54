/*
 * Holds the accept and refuse boundaries of a destination's four fields and of a credential file.
 * Both tests run a table in which an empty message means the input is accepted; otherwise the
 * exact error text is compared, so rewording an error breaks them. The destination cases change a
 * copy of one good value and call validate on it. The credential cases write their text to a file
 * in a temporary directory, read it back through readCredentials and unlink it before the next
 * case.
 */
#include "internal/backupplan/destination.h"

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace vqx::backupplan {
namespace {

const char kEndpoint[] = "S3 endpoint must be an HTTPS origin without credentials, a path, query or fragment";
// Bucket and region share one message, so the bad region cases below expect kBucket as well.
const char kBucket[] = "invalid S3 bucket or signing region; use region auto for Cloudflare R2";
const char kPrefix[] = "choose a relative object prefix using letters, numbers, periods, underscores, slashes or hyphens";

TEST(Destination, ValidateChecksInOrderWithTheFirstFailure) {
  // Each case starts from a copy of this value, so it has to pass by itself; otherwise a refusal
  // could come from a field the case never touched.
  Destination good{"https://s3.example.com", "auto", "my-bucket.v1", "team/prod-1"};
  ASSERT_TRUE(good.validate().has_value());
  struct Case {
    std::function<void(Destination&)> change;
    std::string message;  // empty: accepted
  } cases[] = {
      {[](Destination& d) { d.endpoint = "https://s3.example.com:9000/"; }, ""},
      {[](Destination& d) { d.endpoint = "HTTPS://S3.example.com"; }, ""},
      {[](Destination& d) { d.endpoint = "https://127.0.0.1:8443"; }, ""},
      {[](Destination& d) { d.endpoint = "https://s3.example.com/bucket"; }, kEndpoint},
      {[](Destination& d) { d.endpoint = "https://user@s3.example.com"; }, kEndpoint},
      {[](Destination& d) { d.endpoint = "https://s3.example.com?x=1"; }, kEndpoint},
      {[](Destination& d) { d.endpoint = "https://s3.example.com#f"; }, kEndpoint},
      {[](Destination& d) { d.endpoint = "http://s3.example.com"; }, kEndpoint},
      {[](Destination& d) { d.endpoint = ""; }, kEndpoint},
      {[](Destination& d) { d.endpoint = "https://"; }, kEndpoint},
      {[](Destination& d) { d.bucket = "ab"; }, kBucket},
      {[](Destination& d) { d.bucket = std::string(64, 'a'); }, kBucket},
      {[](Destination& d) { d.bucket = std::string(63, 'a'); }, ""},
      {[](Destination& d) { d.bucket = "My-bucket"; }, kBucket},
      {[](Destination& d) { d.bucket = "my..bucket"; }, kBucket},
      {[](Destination& d) { d.bucket = ".bucket"; }, kBucket},
      {[](Destination& d) { d.bucket = "bucket-"; }, kBucket},
      {[](Destination& d) { d.bucket = "-bucket"; }, kBucket},
      {[](Destination& d) { d.bucket = "bucket."; }, kBucket},
      {[](Destination& d) { d.region = std::string(65, 'r'); }, kBucket},
      {[](Destination& d) { d.region = std::string(64, 'r'); }, ""},
      {[](Destination& d) { d.region = "us east"; }, kBucket},
      {[](Destination& d) { d.region = "us/east"; }, kBucket},
      {[](Destination& d) { d.region = ""; }, kBucket},
      {[](Destination& d) { d.prefix = ""; }, kPrefix},
      {[](Destination& d) { d.prefix = "/backups"; }, kPrefix},
      {[](Destination& d) { d.prefix = ".backups"; }, kPrefix},
      {[](Destination& d) { d.prefix = "backups/"; }, kPrefix},
      {[](Destination& d) { d.prefix = "a//b"; }, kPrefix},
      {[](Destination& d) { d.prefix = "a/./b"; }, kPrefix},
      {[](Destination& d) { d.prefix = "a/../b"; }, kPrefix},
      {[](Destination& d) { d.prefix = "a b"; }, kPrefix},
      {[](Destination& d) { d.prefix = std::string(513, 'p'); }, kPrefix},
      {[](Destination& d) { d.prefix = "backups"; }, ""},
      {[](Destination& d) {
         // Endpoint, bucket and prefix are all bad here, and the endpoint's message has to win.
         d.endpoint = "http://x";
         d.bucket = "A";
         d.prefix = "/";
       },
       kEndpoint},
      {[](Destination& d) {
         // With the endpoint good again, the bucket is reported ahead of the prefix.
         d.bucket = "A";
         d.prefix = "/";
       },
       kBucket},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one case's change from leaking into the next.
    Destination d = good;
    c.change(d);
    auto s = d.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(s.has_value()) << d.endpoint << " " << d.bucket << " " << d.region << " " << d.prefix;
    } else {
      // ASSERT leaves the test before s.error() is read, which is only defined when s holds an
      // error.
      ASSERT_FALSE(s.has_value()) << d.endpoint << " " << d.bucket << " " << d.region << " " << d.prefix;
      EXPECT_EQ(s.error().message, c.message) << d.endpoint << " " << d.bucket << " " << d.region << " " << d.prefix;
    }
  }
}

TEST(Credentials, StrictFileAndBoundedValues) {
  vqx::testing::TempDir t;
  // The loop searches each refusal's message for the start of this value, so keep the two in step
  // when changing it.
  const std::string secret = "s3cr3t-v4lue-never-shown";
  const std::string token = "t0ken-v4lue-never-shown";
  struct Case {
    std::string text;
    std::string message;  // empty: accepted
  } cases[] = {
      {R"({"accessKeyId":"AKID","secretAccessKey":")" + secret + R"("})", ""},
      {R"({"accessKeyId":"AKID","secretAccessKey":")" + secret + R"(","sessionToken":")" + token + R"("})" + "\n", ""},
      {R"({"accessKeyId":"AKID","secretAccessKey":")" + secret + R"(","region":"x"})", "invalid S3 credential file"},
      {R"({"accessKeyId":"AKID","secretAccessKey":")" + secret + R"("}{})", "invalid S3 credential file"},
      {R"(["AKID"])", "invalid S3 credential file"},
      {R"({"accessKeyId":"AKID","secretAccessKey":7})", "invalid S3 credential file"},
      {R"({"accessKeyId":"AKID","secretAccessKey":"1234567"})", "invalid S3 credentials"},
      {R"({"accessKeyId":"AK","secretAccessKey":")" + secret + R"("})", "invalid S3 credentials"},
      {R"({"accessKeyId":"AKID","secretAccessKey":")" + secret + R"(","sessionToken":")" + std::string(8193, 't') +
           R"("})",
       "invalid S3 credentials"},
      {R"({"accessKeyId":"AKID","secretAccessKey":")" + secret + R"(\r"})", "invalid S3 credentials"},
      {R"({"accessKeyId":"AKID","secretAccessKey":")" + secret + R"(\n"})", "invalid S3 credentials"},
      {R"({"accessKeyId":"AKID","secretAccessKey":")" + secret + R"(\u0000"})", "invalid S3 credentials"},
      {std::string(16385, ' '), "backup metadata exceeds its limit"},
  };
  for (const auto& c : cases) {
    // Mode 0600 satisfies the privacy check, so a case can only fail for its content.
    vqx::testing::writeFile(t.sub("creds.json"), c.text, 0600);
    auto r = readCredentials(t.sub("creds.json"));
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->accessKeyId, "AKID");
      EXPECT_EQ(r->secretAccessKey, secret);
    } else {
      // The text is cut to 60 characters because one case is 16,385 bytes long.
      ASSERT_FALSE(r.has_value()) << c.text.substr(0, 60);
      EXPECT_EQ(r.error().message, c.message) << c.text.substr(0, 60);
      EXPECT_EQ(r.error().message.find("s3cr3t"), std::string::npos);
    }
    ::unlink(t.sub("creds.json").c_str());
  }
  // The content is that of the first accepted case; only the group read bit of 0640 makes this
  // file unacceptable.
  vqx::testing::writeFile(t.sub("open.json"), R"({"accessKeyId":"AKID","secretAccessKey":")" + secret + R"("})", 0640);
  auto open = readCredentials(t.sub("open.json"));
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().message,
            "backup secret and state files must be private, owned regular files without hardlinks");
  ASSERT_EQ(::symlink(t.sub("open.json").c_str(), t.sub("link.json").c_str()), 0);
  EXPECT_FALSE(readCredentials(t.sub("link.json")).has_value());
}

}  // namespace
}  // namespace vqx::backupplan
