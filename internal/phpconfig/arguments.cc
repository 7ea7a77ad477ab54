/*
 * Turns the stored PHP settings into the "-d" arguments for one package and site. The settings and
 * the package's module manifest are checked first, then the values in force for the site are
 * worked out and written as flag and setting pairs. A module that is switched on but cannot be
 * loaded fails the whole call, so PHP is not started with part of the settings.
 */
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
  // The explicit length 5 is needed because the text starts with NUL; without it the set would be
  // empty and match nothing. A lone "$" passes.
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
  Options options = effective(state, package.compatibilityLine, siteID);

  std::vector<std::string> args;
  if (!options.memory.empty()) add(args, "memory_limit=" + options.memory);
  if (!options.upload.empty()) {
    add(args, "upload_max_filesize=" + options.upload);
    add(args, "post_max_size=" + options.upload);
  }
  // Tests whether a timeout is set, not its value: 0 is a real setting and gives
  // "max_execution_time=0".
  if (options.timeout) add(args, "max_execution_time=" + std::to_string(*options.timeout));
  for (const auto& [name, on] : options.extensions) {  // std::map: byte order
    // A module switched off is not looked up, so its absence from the package is no error.
    if (!on) continue;
    auto entry = std::find_if(manifest->extensions.begin(), manifest->extensions.end(),
                              [&](const Extension& e) { return e.name == name; });
    if (entry == manifest->extensions.end() || !entry->available) {
      std::string reason = entry == manifest->extensions.end() ? "this PHP package does not include it" : entry->reason;
      return core::fail(name + " is unavailable for PHP " + package.version + ": " + reason);
    }
    std::string path = core::joinPath(packageDir, entry->path);
    if (unsafeModulePath(path)) return core::fail("unsafe PHP module path");
    // The loader is "zend_extension" or "extension", as the manifest entry states.
    add(args, entry->loader + "=" + path);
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
