// Entries of the worker modes that systemd units start the executable in:
// site workers, project tasks and share workers.
#pragma once

#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vqx::web {

// internal-site-worker: verifies the worker and replaces the process with the
// site's program; returns only with an error.
Status ExecuteWorker(const std::string& dataRoot, const std::string& revision, const std::string& workerID);

// internal-project-task: verifies the task and replaces the process with its
// command; returns only with an error.
Status ExecuteProjectTask(const std::string& dataRoot, const std::string& taskID);

// internal-sharing: runs the share's proxy and tunnel until the context ends
// or they fail.
Status RunShareWorker(const core::Context& context, const std::string& dataRoot, const std::string& shareID);

}  // namespace vqx::web
