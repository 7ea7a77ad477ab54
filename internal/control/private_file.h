// The daemon's parts name the service's private files and directories as
// their own.
#pragma once

#include "internal/servicefiles/private_file.h"

namespace vqx::control {

using servicefiles::privateDir;
using servicefiles::privateFile;

}  // namespace vqx::control
