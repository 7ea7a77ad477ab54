/*
 * Fetches the package manifest, narrows it to one kind and hands the packages to the output as a
 * JSON array, which is empty, not an error, when nothing matches.
 */
#include "cmd/vqx/catalog.h"

#include <nlohmann/json.hpp>

#include "cmd/vqx/output.h"
#include "internal/catalog/client.h"
#include "internal/runtimes/registration.h"

namespace vqx::cli {

Status listCatalog(const core::Context& context, const catalog::Client& client, const std::string& kind, bool preview,
                   bool json) {
  auto manifest = client.fetch(context, preview);
  if (!manifest) return std::unexpected(manifest.error());
  core::Json list = core::Json::array();
  for (const auto& p : runtimes::catalogPackages(*manifest, kind)) list.push_back(catalog::toJson(p));
  return output(list, json);
}

}  // namespace vqx::cli
