// Site creation from a project template (site create), reached through the
// web command family.
#pragma once

#include <string>

#include "cmd/vqx/validator.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::cli {

// Checks the shape of site create: the words "site create", a domain and an
// absolute directory.
Status validateSiteCreate(const Words& words, const OptionMap& options);

// Creates the project and adds it as a site.
Status createSite(const core::Context& context, const std::string& dataRoot, const Words& words,
                  const OptionMap& options, bool json);

}  // namespace vqx::cli
