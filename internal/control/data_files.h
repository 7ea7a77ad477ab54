// The daemon's parts name the ownership rule of a service's data files as
// their own.
#pragma once

#include "internal/servicefiles/data_files.h"

namespace vqx::control {

using servicefiles::dataFileInfo;
using servicefiles::readOwnedDataFile;

}  // namespace vqx::control
