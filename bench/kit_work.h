// For benchmarks that run the catalog kit's programs as the account: a work
// directory under $HOME, emptied first, with the kit's caddy and php
// packages installed into its data root from the kit's catalog.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/catalog/client.h"
#include "internal/catalog/install.h"
#include "internal/catalog/version.h"
#include "tests/support/download_server.h"

namespace vqx::bench {

struct KitWork {
  std::string work, root;  // root: <work>/data
  catalog::InstalledPackage caddy, php;
};

// name: the work directory's name under $HOME. Errors name what failed.
inline Result<KitWork> installKit(const std::string& name) {
  namespace fs = std::filesystem;
  const char* build = std::getenv("VQX_BUILD_DIR");
  std::string kit = std::string(build ? build : VQX_DEFAULT_BUILD_DIR) + "/catalog-kit";
  testing::DownloadServer server(testing::DownloadServer::Options{.root = kit});
  catalog::Client client = catalog::defaultClient();
  client.baseURL = server.origin();
  auto manifest = client.fetch(core::Context::background(), false);
  if (!manifest) return core::fail("fetch: " + manifest.error().message + " (build the catalog-packages target)");
  const char* home = std::getenv("HOME");
  KitWork out;
  out.work = std::string(home ? home : "/nonexistent") + "/" + name;
  fs::remove_all(out.work);
  fs::create_directories(out.work);
  fs::permissions(out.work, fs::perms::owner_all);
  out.root = out.work + "/data";
  for (auto [kind, slot] : {std::pair{"caddy", &out.caddy}, std::pair{"php", &out.php}}) {
    auto package = catalog::select(kind, "latest", "amd64", *manifest);
    if (!package) return std::unexpected(package.error());
    if (auto dir = catalog::install(client, core::Context::background(), out.root, *package); !dir) {
      return std::unexpected(dir.error());
    }
    auto loaded = catalog::loadInstalled(out.root, package->id);
    if (!loaded) return std::unexpected(loaded.error());
    *slot = *loaded;
  }
  return out;
}

}  // namespace vqx::bench
