/*
 * Builds a small environment from fixed defaults plus a short list of names copied from the
 * caller; other names are dropped.
 */
#include "internal/workspace/daemon_environment.h"

#include <map>
#include <string_view>

namespace vqx::workspace {

std::vector<std::string> daemonEnvironment(const std::vector<std::string>& environment, const std::string& dataRoot) {
  // PATH and VQX_HOME are absent here, so the caller's values cannot replace the ones set below.
  static constexpr std::string_view kTakenOver[] = {"HOME", "USER", "LOGNAME", "LANG",
                                                    "LC_ALL", "LC_CTYPE", "TZ", "XDG_RUNTIME_DIR"};
  // The map keeps one value per name, so a later entry overwrites an earlier one or the default,
  // and iteration yields sorted output.
  std::map<std::string, std::string> vars{
      {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"VQX_HOME", dataRoot}};
  for (const auto& entry : environment) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(entry.data(), eq);
    std::string_view value(entry.data() + eq + 1, entry.size() - eq - 1);
    // Environment strings end at the first NUL, so such a value would arrive cut short; skipping
    // it keeps any value already stored.
    if (value.find('\0') != std::string_view::npos) continue;
    for (auto taken : kTakenOver) {
      if (name == taken) vars[std::string(name)] = std::string(value);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace vqx::workspace
