/*
 * Derives the fixed environment and the checked program paths of a package from its directory.
 */
#include "internal/servicefiles/package_programs.h"

#include "internal/core/text.h"

namespace vqx::servicefiles {

std::vector<std::string> packageEnv(const std::string& packageDir) {
  return {"PATH=" + core::joinPath(packageDir, "bin") + ":/usr/bin:/bin", "HOME=/nonexistent",
          "LD_LIBRARY_PATH=" + core::joinPath(packageDir, "lib"), "LC_ALL=C", "LANG=C"};
}

Result<std::string> executable(const std::string& packageDir, const std::string& program,
                               const catalog::Package& package) {
  auto it = package.executables.find(program);
  // An unknown program becomes an empty path and so gets the same refusal as an empty entry.
  std::string path = it == package.executables.end() ? std::string() : it->second;
  // Cleaning turns "bin/../x" into "x", so the comparison refuses it. A leading ".." survives
  // cleaning and needs its own test.
  if (path.empty() || path.starts_with("/") || core::cleanPath(path) != path || path.starts_with("..")) {
    return core::fail("package lacks a valid " + program + " executable");
  }
  return core::joinPath(packageDir, path);
}

}  // namespace vqx::servicefiles
