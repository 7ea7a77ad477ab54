// The site worker mode that a site's worker unit starts the executable in,
// with the checks and the environment it runs under.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/web/site.h"

namespace vqx::web {

// internal-site-worker: verifies the worker and replaces the process with the
// site's program; returns only with an error.
Status executeWorker(const std::string& dataRoot, const std::string& revision, const std::string& workerID);

// Whether the worker of the generation may run now: a committed generation
// ("current", then "active") lists it on an enabled site, or its own
// generation is a candidate whose controller lives in this boot.
Status workerAllowed(const std::string& dataRoot, const std::string& generation, const std::string& workerID);

// The whole environment of a site's server, "NAME=value" sorted by name:
// LANG, HOME and PATH; LD_LIBRARY_PATH for PHP; HOST, PORT and NODE_ENV for
// Node, whose site variables are added last (they may replace LANG and
// NODE_ENV; managed and loader names are refused).
Result<std::vector<std::string>> cleanWorkerEnvironment(const std::string& home, const std::string& packageDir,
                                                        const std::map<std::string, std::string>& environment,
                                                        const Site& site);

}  // namespace vqx::web
