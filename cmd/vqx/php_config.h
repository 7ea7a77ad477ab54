// php extensions and php settings: show or change the PHP settings of the
// defaults, one PHP line or one site.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cmd/vqx/validator.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/phpconfig/update.h"
#include "internal/web/site.h"

namespace vqx::cli {

// Runs php extensions list|enable|disable and php settings. Runs without a
// cancellation context: signals end it by their default action.
Status phpConfigCommand(const core::Context& context, const std::string& dataRoot, const Words& words,
                        const OptionMap& options, bool json);

// Claims php followed by extensions or settings, and checks its words,
// options, scope and values before any work. An option given with an empty
// value counts as not given, except in the test of allowed names.
Claim validatePHPConfig(const Words& words, const OptionMap& options);

// The change a settings update makes to the next web state: each affected
// site (by id, in the state's order; one no longer there is skipped) takes
// the scope entry's limits when the change is php settings, and each enabled
// one is then re-prepared (a new worker); the first failure ends it. The
// affected set was read before the web lock, so a site added meanwhile is
// left alone.
Status changeAffectedSites(web::State& next, const phpconfig::Change& change, const phpconfig::Options& entry,
                           const std::vector<std::string>& affected,
                           const std::function<Status(web::Site&)>& prepareRuntime);

}  // namespace vqx::cli
