/*
 * Sorts command-line arguments into words and options by looking each "--" name up in two fixed
 * tables, one for flags and one for options that take a value. The tables alone decide whether the
 * following argument is consumed, so a new option has to be entered in one of them before the
 * parser accepts it. Whether an option suits a given command is not judged here.
 */
#include "cmd/vqx/arguments.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace vqx::cli {

namespace {

// The size must match the list: a number too large would leave empty entries, and a bare "--",
// whose name is empty, would then pass as known.
constexpr std::array<std::string_view, 11> kFlags = {
    "yes",          "json",         "check",          "preview",         "allow-writes",   "no-autostart",
    "session-only", "trust-source", "all-databases", "all-namespaces", "include-stopped",
};

constexpr std::array<std::string_view, 52> kValueOptions = {
    "at",          "bun",         "php",           "tls",           "dump",          "keep",
    "mode",        "name",        "node",          "port",          "root",          "site",
    "type",        "zone",        "email",         "entry",         "bucket",        "memory",
    "offset",      "prefix",      "region",        "upload",        "acme-ca",       "service",
    "timeout",     "version",     "aliases",       "startup",       "workers",       "app-user",
    "endpoint",    "env-file",    "key-file",      "services",      "template",      "upstream",
    "acme-root",   "autostart",   "databases",     "subdomain",     "admin-file",    "local-keep",
    "source-port", "source-user", "health-path",   "source-host",   "database-file", "health-status",
    "health-timeout", "renew-interval", "secondary-port", "credentials-file",
};

// True for an empty string as well, so "" is refused as a value just like spaces.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

// A single dash does not make an option, so "-v" stays a word and "-5" can be a value.
bool isOptionArgument(std::string_view a) { return a.size() >= 2 && a.starts_with("--"); }

}  // namespace

bool isFlagOption(std::string_view name) {
  return std::find(kFlags.begin(), kFlags.end(), name) != kFlags.end();
}

bool isValueOption(std::string_view name) {
  return std::find(kValueOptions.begin(), kValueOptions.end(), name) != kValueOptions.end();
}

Result<Invocation> parseOptions(const std::vector<std::string>& arguments) {
  Invocation inv;
  for (std::size_t i = 0; i < arguments.size(); i++) {
    const auto& arg = arguments[i];
    if (!isOptionArgument(arg)) {
      inv.words.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2);
    // Checked before the value is looked at, so a repeated option is reported as a duplicate even
    // when its second use has no value.
    if (inv.options.contains(name)) return core::fail("duplicate option " + arg);
    if (isFlagOption(name)) {
      inv.options[name] = "yes";
      continue;
    }
    if (isValueOption(name)) {
      if (i + 1 >= arguments.size() || isOptionArgument(arguments[i + 1]) || blank(arguments[i + 1])) {
        return core::fail("missing value for " + arg);
      }
      // Steps past the value so that the loop does not also read it as a word.
      inv.options[name] = arguments[++i];
      continue;
    }
    // Only the very first argument counts here, so "--json setup --bogus" gets the general
    // message.
    if (arguments[0] == "setup") return core::fail("unsupported setup option; use vqx --help");
    return core::fail("unknown option " + arg);
  }
  return inv;
}

bool flagOn(const OptionMap& options, const std::string& name) {
  auto it = options.find(name);
  return it != options.end() && it->second == "yes";
}

std::string optionValue(const OptionMap& options, const std::string& name) {
  auto it = options.find(name);
  return it == options.end() ? std::string() : it->second;
}

}  // namespace vqx::cli
