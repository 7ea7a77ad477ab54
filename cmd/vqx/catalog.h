// The catalog listing of runtime and service packages.
#pragma once

#include <string>

#include "cmd/vqx/validator.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::catalog {
struct Client;
}

namespace vqx::cli {

// kind: empty for every kind.
Status listCatalog(const core::Context& context, const catalog::Client& client, const std::string& kind, bool preview,
                   bool json);

}  // namespace vqx::cli
