#include "internal/phpconfig/arguments.h"

#include <algorithm>

#include "internal/core/text.h"
#include "internal/phpconfig/extensions.h"

namespace vqx::phpconfig {

namespace {

// PHP reads a -d value that does not start with a letter or digit as ini
// text: a quote or backslash changes it and "${" expands a variable, so a
// module path holding them would silently load nothing.
bool unsafeModulePath(std::string_view path) {
  return path.find_first_of(std::string_view("\0\r\n\"\\", 5)) != path.npos || path.find("${") != path.npos;
}

void add(std::vector<std::string>& args, std::string setting) {
  args.emplace_back("-d");
  args.push_back(std::move(setting));
}

}  // namespace

Result<std::vector<std::string>> argumentsFor(const State& state, const catalog::Package& package,
                                              const std::string& packageDir, const std::string& siteID) {
  if (auto ok = validate(state); !ok) return std::unexpected(ok.error());
  auto manifest = modules(packageDir, package);
  if (!manifest) return std::unexpected(manifest.error());
  Options options = effective(state, package.CompatibilityLine, siteID);

  std::vector<std::string> args;
  if (!options.Memory.empty()) add(args, "memory_limit=" + options.Memory);
  if (!options.Upload.empty()) {
    add(args, "upload_max_filesize=" + options.Upload);
    add(args, "post_max_size=" + options.Upload);
  }
  if (options.Timeout) add(args, "max_execution_time=" + std::to_string(*options.Timeout));
  for (const auto& [name, on] : options.Extensions) {  // std::map: byte order
    if (!on) continue;
    auto entry = std::find_if(manifest->Extensions.begin(), manifest->Extensions.end(),
                              [&](const Extension& e) { return e.Name == name; });
    if (entry == manifest->Extensions.end() || !entry->Available) {
      std::string reason = entry == manifest->Extensions.end() ? "this PHP package does not include it" : entry->Reason;
      return core::fail(name + " is unavailable for PHP " + package.Version + ": " + reason);
    }
    std::string path = core::joinPath(packageDir, entry->Path);
    if (unsafeModulePath(path)) return core::fail("unsafe PHP module path");
    add(args, entry->Loader + "=" + path);
    if (name == "xdebug") {
      for (const char* s : {"xdebug.mode=develop,debug", "xdebug.start_with_request=trigger",
                            "xdebug.discover_client_host=0", "xdebug.client_host=127.0.0.1", "xdebug.client_port=9003"}) {
        add(args, s);
      }
    } else if (name == "spx") {
      add(args, "spx.http_enabled=0");
    }
  }
  return args;
}

Result<std::vector<std::string>> arguments(const std::string& dataRoot, const std::string& packageDir,
                                           const std::string& siteID, const catalog::Package& package) {
  auto state = read(dataRoot);
  if (!state) return std::unexpected(state.error());
  return argumentsFor(*state, package, packageDir, siteID);
}

}  // namespace vqx::phpconfig
