// The site health options of the site commands: --health-path (a path or
// "off"), --health-status and --health-timeout.
#pragma once

#include "cmd/vqx/arguments.h"
#include "internal/core/error.h"
#include "internal/web/site.h"

namespace vqx::cli {

// Checks the three options; newSite is true for site add, which needs a path
// before a status or time-out.
Status validateHealthOptions(const OptionMap& options, bool newSite);

// Copies the options onto the site; assumes they passed validateHealthOptions.
void applyHealthOptions(web::Site& site, const OptionMap& options);

}  // namespace vqx::cli
