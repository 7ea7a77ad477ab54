// The built-in verification key is a build setting; test builds pair it with
// a private key generated at configure time, readable only by the account
// that configured the build.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/catalog/manifest.h"
#include "internal/core/text.h"
#include "tests/support/signing.h"
#include "vqx/build_info.h"

namespace vqx::catalog {
namespace {

// Signs a small manifest with the configured test key and verifies it with the compiled-in public
// key, so it fails if the two halves are not a pair.
TEST(BuiltInKey, VerifiesDocumentsOfTheTestSigningKey) {
  auto key = core::base64Decode(build::kCatalogPublicKey);
  ASSERT_TRUE(key.has_value());
  ASSERT_EQ(key->size(), kPublicKeyBytes);
  // Comes after the decoding and length checks, so those run for every build, even one without a
  // test signing key.
  if (testing::testSigningKeyPath().empty()) GTEST_SKIP() << "this build was given a real catalog key";
  auto signer = testing::Signer::configured();
  ASSERT_TRUE(signer.has_value()) << signer.error().message;
  // Compared before anything is signed, so a mismatched pair shows up here and not as a failed
  // signature.
  EXPECT_EQ(signer->publicKey(), *key);

  const std::string kSha(64, 'b');
  // Must satisfy the package rules too, hence the full release path with the digest in it.
  core::Json p = {{"id", "caddy-2.8.4-amd64"},
                  {"kind", "caddy"},
                  {"version", "2.8.4"},
                  {"compatibilityLine", "2"},
                  {"architecture", "amd64"},
                  {"libc", "glibc"},
                  {"minimumLibc", "2.17"},
                  {"minimumKernel", "3.10"},
                  {"archive",
                   {{"path", "releases/linux/caddy/2.8.4/amd64/" + kSha + "/vqx-caddy-2.8.4-linux-amd64.tar.gz"},
                    {"sha256", kSha},
                    {"size", 1}}},
                  {"executables", {{"caddy", "bin/caddy"}}},
                  {"files", {{{"path", "bin/caddy"}, {"sha256", kSha}, {"size", 1}, {"mode", 0755}}}}};
  core::Json m = {{"schemaVersion", 1},
                  {"platform", "linux"},
                  {"generatedAt", "2026-01-01T00:00:00Z"},
                  {"expiresAt", "2026-12-31T00:00:00Z"},
                  {"packages", {p}}};
  // A fixed time between generatedAt and expiresAt keeps the result independent of the machine's
  // clock.
  auto now = Clock::time_point(std::chrono::seconds(parseUTCTime("2026-06-01T00:00:00Z")->seconds));
  auto r = verify(signer->envelope(m.dump()), *key, now, true);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->packages.at(0).id, "caddy-2.8.4-amd64");
}

}  // namespace
}  // namespace vqx::catalog
