// The site environment file: literal NAME=value lines, read without any
// shell semantics so what the user wrote is exactly what the worker gets.
#include <fcntl.h>

#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/web/fpm_pool.h"

namespace vqx::web {

namespace {

// Bounds both the size check and the read in readEnvironment; 1 << 20 is the 1 MiB its message
// names.
constexpr std::size_t kMaxEnvironmentFile = 1 << 20;

}  // namespace

bool environmentName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool managedEnvironmentName(std::string_view name) {
  if (name.starts_with("LD_")) return true;
  // Whole names, compared with case: PATH is refused, while PATH_INFO and Path pass. Only LD_
  // above works as a prefix.
  for (std::string_view managed : {"PATH", "HOME", "VQX_HOME", "PORT", "HOST", "NODE_OPTIONS"}) {
    if (name == managed) return true;
  }
  return false;
}

Result<Environment> readEnvironment(const std::string& path) {
  Environment env;
  if (path.empty()) return env;
  if (auto owned = ownedPath(path, false, true); !owned) return std::unexpected(owned.error());
  auto fd = core::openForRead(path);
  if (!fd) return std::unexpected(fd.error());
  auto st = core::fstatFd(fd->get(), path);
  if (!st) return std::unexpected(st.error());
  if (static_cast<std::size_t>(st->st_size) > kMaxEnvironmentFile) return core::fail("environment file exceeds 1 MiB");
  // The limit holds again here, as the file can grow after its size was taken.
  auto text = core::readAll(fd->get(), kMaxEnvironmentFile, "environment file exceeds 1 MiB");
  if (!text) return std::unexpected(text.error());

  for (std::string_view line : core::split(*text, '\n')) {
    // Takes off one CR only; a second one stays in the line and is refused below.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The trimmed copy only detects blank and comment lines. Name and value come from the
    // untrimmed line, so " A=1" is refused for its leading space and "A= x " keeps both spaces.
    std::string trimmed = core::trimSpace(line);
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    // The first "=" splits the line: A=b=c gives A the value "b=c", and A= gives it the empty
    // text.
    auto eq = line.find('=');
    if (eq == line.npos || !environmentName(line.substr(0, eq)) ||
        line.find_first_of(std::string_view("\0\r\n", 3), eq) != line.npos) {
      return core::fail("environment file must contain one literal NAME=value per line; no shell syntax");
    }
    std::string name(line.substr(0, eq));
    if (env.contains(name)) return core::fail("duplicate environment variable");
    if (managedEnvironmentName(name)) return core::fail(name + " is managed by VQX and cannot be overridden in a site environment");
    env[name] = std::string(line.substr(eq + 1));
  }
  return env;
}

}  // namespace vqx::web
