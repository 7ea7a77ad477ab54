// What the composer command needs of the installer: the update check it
// prints, and the installed PHAR for a run, installed on first use.
#pragma once

#include <cstdio>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/devtools/composer.h"

namespace vqx::devtools {

struct ComposerUpdate {
  std::string installed;  // "" when nothing is installed
  std::string available;  // the latest stable release
  bool updateAvailable = false;
};

// Latest, then the installed version: a receipt whose PHAR is missing still
// counts as installed; nothing installed gives "". Any other failure (a
// damaged PHAR among them) is returned.
Result<ComposerUpdate> checkUpdate(const core::Context& ctx, const Composer& composer);

// The verified installation. When nothing is installed yet (receipt or PHAR
// missing), writes "Downloading and verifying Composer from HOST." to err,
// installs the latest release without a cancellation and verifies again. A
// damaged installation is returned as an error and never replaced here.
Result<InstalledComposer> installedOnFirstUse(const Composer& composer, std::FILE* err = stderr);

}  // namespace vqx::devtools
