// The test build's own download origin: the client the built program uses by
// default reaches the shared stand-in download server and accepts the kit's
// signed catalog from it.
#include <gtest/gtest.h>

#include <string>

#include "internal/catalog/client.h"
#include "internal/catalog/version.h"
#include "internal/core/context.h"

namespace vqx::catalog {
namespace {

TEST(DownloadOrigin, TheBuildsDefaultClientFetchesTheKitCatalogOverLoopback) {
  Client client = defaultClient();
  ASSERT_TRUE(client.baseURL.starts_with("http://127.0.0.1:")) << client.baseURL;
  auto manifest = client.fetch(core::Context::background(), false);
  ASSERT_TRUE(manifest) << manifest.error().message;
  for (const char* kind : {"redis", "valkey", "postgresql"}) {
    auto p = catalog::select(kind, "latest", "amd64", *manifest);
    ASSERT_TRUE(p) << kind << ": " << p.error().message;
    EXPECT_EQ(p->kind, kind);
  }
  // The stable catalog is what the service manager installs from.
  auto redis = catalog::select("redis", "latest", "amd64", *manifest);
  ASSERT_TRUE(redis);
  EXPECT_EQ(redis->version, "7.0.15");
}

}  // namespace
}  // namespace vqx::catalog
