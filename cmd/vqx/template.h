// Site creation from a project template (site create), reached through the
// web command family: the project is built privately by the template
// builder and only then added as a site, exactly as site add would.
#pragma once

#include <string>

#include "cmd/vqx/validator.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::cli {

// Checks site create's words and options; nothing is looked at on disk.
Status validateSiteCreate(const Words& words, const OptionMap& options);

// Builds the project, pins its runtimes and adds it as a site.
Status createSite(const core::Context& context, const std::string& dataRoot, const Words& words,
                  const OptionMap& options, bool json);

}  // namespace vqx::cli
