#include "cmd/vqx/catalog.h"

namespace vqx::cli {

Status listCatalog(const core::Context&, const catalog::Client&, const std::string&, bool, bool) {
  return core::fail("catalog is not available in this build");
}

}  // namespace vqx::cli
