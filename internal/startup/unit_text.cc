/*
 * Builds the text of the daemon's systemd user unit and refuses paths that cannot serve in it.
 * systemdUnit requires both paths to be absolute, then outside temporary storage, then free of
 * line breaks and NUL; the first failure is returned and no text is produced. Percent signs are
 * doubled before quoting, because systemd expands % specifiers. The text depends on the two paths
 * alone, so comparing texts is enough to detect a changed unit.
 */
#include "internal/startup/unit_text.h"

#include <climits>
#include <cstdlib>

#include "internal/core/text.h"

namespace vqx::startup {
namespace {

std::string doubled(std::string_view s, char c) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    out += ch;
    if (ch == c) out += c;
  }
  return out;
}

// The length is needed: built from the literal alone, the view would stop at the leading NUL and
// be empty.
bool hasLineBreakOrNUL(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos; }

bool inTemporaryStorage(std::string_view path) {
  for (std::string_view dir : {"/tmp", "/var/tmp", "/run", "/var/run", "/dev/shm"}) {
    // The slash test matches whole components: /tmp and /tmp/x match, /tmpfoo does not.
    if (path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/')) return true;
  }
  return false;
}

}  // namespace

Status persistentStartupPath(std::string_view path) {
  std::vector<std::string> forms{core::cleanPath(path)};
  char resolved[PATH_MAX];
  if (::realpath(forms[0].c_str(), resolved) != nullptr) {
    // Both forms are checked, so a link that leads into /tmp is refused as well. A path that does
    // not exist yet is judged by its cleaned form alone.
    forms.emplace_back(resolved);
  } else if (errno != ENOENT) {
    return std::unexpected(core::pathError("resolve", forms[0], errno));
  }
  for (const auto& form : forms) {
    if (inTemporaryStorage(form)) {
      return core::fail(
          "boot startup requires the VQX executable, data and configuration in persistent storage outside "
          "/tmp, /var/tmp, /run and shared memory; install VQX in ~/.local/bin and use its default data and "
          "configuration roots");
    }
  }
  return {};
}

Result<std::string> systemdQuote(std::string_view path) {
  if (hasLineBreakOrNUL(path)) return core::fail("systemd paths must not contain line breaks or NUL");
  // For example, /a%b is quoted as /a%%b, which systemd reads as a single percent sign.
  return core::quote(doubled(path, '%'));
}

std::string unitEnvironmentLine(std::string_view dataRoot) {
  return "Environment=" + core::quote("VQX_HOME=" + doubled(dataRoot, '%'));
}

Result<std::string> systemdUnit(std::string_view executable, std::string_view dataRoot) {
  if (!executable.starts_with('/') || !dataRoot.starts_with('/')) {
    return core::fail("systemd requires absolute executable and data paths");
  }
  if (auto st = persistentStartupPath(executable); !st) return std::unexpected(st.error());
  if (auto st = persistentStartupPath(dataRoot); !st) return std::unexpected(st.error());
  auto exec = systemdQuote(executable);
  if (!exec) return std::unexpected(exec.error());
  if (hasLineBreakOrNUL(dataRoot)) return core::fail("invalid VQX_HOME");
  std::string text(kUnitHeader);
  text +=
      "[Unit]\n"
      "Description=VQX database and runtime services\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=exec\n";
  text += "ExecStart=" + *exec + " daemon run\n";
  text += unitEnvironmentLine(dataRoot) + "\n";
  text +=
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "TimeoutStopSec=infinity\n"
      "KillMode=mixed\n"
      "SendSIGKILL=no\n"
      "UMask=0077\n"
      "NoNewPrivileges=true\n"
      "LimitNOFILE=65536\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n";
  return text;
}

}  // namespace vqx::startup
