// The daemon's parts name the service directory layout and the free-space
// check as their own.
#pragma once

#include "internal/servicefiles/generations.h"

namespace vqx::control {

using servicefiles::dataDir;
using servicefiles::FileSystemSpace;
using servicefiles::freeSpace;
using servicefiles::generationDir;
using servicefiles::kFreeSpaceReserve;
using servicefiles::rollbackFile;
using servicefiles::serviceDir;
using servicefiles::systemFileSystems;

}  // namespace vqx::control
