#include "cmd/vqx/legacy.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cmd/vqx/output.h"
#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/text.h"

namespace vqx::cli {

namespace {

// The top-level member names of the first JSON value in text; what follows
// that value is not looked at. An object cut off by the read limit is an
// unexpected end of input.
Result<std::vector<std::string>> topLevelNames(const std::string& text) {
  core::Json value;
  try {
    std::istringstream in(text);
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return core::fail(core::jsonErrorText(e.what()));
  }
  if (value.is_null()) return std::vector<std::string>{};
  if (!value.is_object()) {
    return core::fail(std::string("invalid JSON: the configuration is ") + value.type_name() + ", not an object");
  }
  std::vector<std::string> names;
  for (const auto& [name, member] : value.items()) names.push_back(name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

Status legacyInspect(bool json) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return core::fail("$HOME is not defined");
  const std::string path = core::joinPath(home, ".config/vqx/config.json");

  // Never follows a link and never waits on a FIFO.
  auto fd = core::openForRead(path);
  if (!fd) return std::unexpected(fd.error());
  auto text = core::readUpTo(fd->get(), kLegacyReadLimit);
  if (!text) return std::unexpected(core::wrap("read " + path, text.error()));
  auto names = topLevelNames(*text);
  if (!names) return std::unexpected(names.error());

  core::Json report = core::Json::object();
  report["action"] = "read-only";
  report["configuration"] = path;
  report["fields"] = *names;
  report["message"] =
      "Existing Quorvex configuration and Docker database volumes remain unchanged. Automatic migration is not "
      "enabled in this preview.";
  return output(report, json);
}

}  // namespace vqx::cli
