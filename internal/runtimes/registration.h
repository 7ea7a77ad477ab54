// Installed runtimes and their registrations in the workspace state: the
// install of one catalog package, the rule that keeps at most one
// registration per kind and compatibility line, lookups by a selector as the
// user typed it, and the default of each kind.
//
// Every change of the state is one load-change-save under the data root's
// workspace lock; downloads and verification happen outside it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/workspace/state.h"

namespace vqx::catalog {
struct Client;
struct Manifest;
struct Package;
}  // namespace vqx::catalog

namespace vqx::runtimes {

// A registration, a selection and a resolved site runtime all carry these
// four fields.
using Registration = workspace::Runtime;

// The only architecture the runtime commands ask the catalog for.
inline constexpr std::string_view kArchitecture = "amd64";

// "PHP", "Node.js" and "Bun" for their kinds; any other kind as it is.
std::string displayName(std::string_view kind);

// A version selector without the "v" it may start with ("v20" is "20").
std::string withoutV(std::string_view selector);

// The registration fields of an installed package.
Registration registrationOf(const catalog::Package& package);

// The registration rule on a state: every registration of the package's
// kind and compatibility line is dropped, the package's registration is
// appended, and the kind's default moves to it when the kind had no default
// or a dropped registration was the default. Returns the new registration.
Registration registerIn(workspace::State& state, const catalog::Package& package);

// The registrations of the kind whose version, compatibility line or id
// equals the text exactly, in state order.
std::vector<Registration> registrationsNamed(const workspace::State& state, std::string_view kind,
                                             std::string_view text);

// registerIn on the data root's state under its workspace lock. A package
// whose id is not a valid registration id ("invalid runtime registration",
// as the state loader says) is refused before the lock. On failure the
// state file is left as it was.
Result<Registration> registerInstalled(const std::string& dataRoot, const catalog::Package& package);

// Writes download progress of one install: "\rDownload N%" whenever the
// tens digit of the percentage changes, starting below 0 %, so nothing is
// written under 10 % and at most one text per ten percent. A total below 1
// is ignored.
class DownloadProgress {
 public:
  explicit DownloadProgress(std::FILE* out) : out_(out) {}
  void operator()(std::int64_t done, std::int64_t total);

 private:
  std::FILE* out_;
  std::int64_t last_ = -1;
};

struct InstalledRuntime {
  std::string directory;  // packages/<id> under the data root
  std::string version;
};

// Fetches the stable (or preview) catalog, selects the kind's package for
// the selector, installs it with progress on err and registers it. A stable
// Bun whose selected version is not plain numbers is refused before any
// download. Nothing is registered when anything before the registration
// fails; a failure of the registration leaves the package installed.
Result<InstalledRuntime> installRuntime(const core::Context& context, const catalog::Client& client,
                                        const std::string& dataRoot, const std::string& kind,
                                        const std::string& selector, bool preview, std::FILE* err = stderr);

// The one registration of the kind whose version, compatibility line or id
// equals the selector exactly (no trimming, no "v" dropped, no prefix).
Result<Registration> installedSelection(const std::string& dataRoot, const std::string& kind,
                                        const std::string& selector);
// The same among Node.js registrations after one leading "v" is dropped,
// with a message that names the install command.
Result<Registration> nodeInstalledSelection(const std::string& dataRoot, const std::string& selector);

// Makes the registration the selector names the default of its kind, once
// its package loads and verifies. The lookup is repeated under the lock and
// the change refused when the registration changed meanwhile. Returns the
// registration; the caller prints it.
Result<Registration> setDefaultWithClient(const std::string& dataRoot, const std::string& kind,
                                          const std::string& selector, const catalog::Client& client);
// The same with the standard catalog client.
Result<Registration> setDefault(const std::string& dataRoot, const std::string& kind, const std::string& selector);

// The packages of the catalog built for amd64, in catalog order, only those
// whose kind equals the given one exactly unless it is empty.
std::vector<catalog::Package> catalogPackages(const catalog::Manifest& manifest, std::string_view kind);

}  // namespace vqx::runtimes
