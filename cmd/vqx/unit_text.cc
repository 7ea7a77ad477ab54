/*
 * Builds the text of the systemd user unit that starts the daemon, and the quoting its paths need.
 * systemdUnit drives the rest: it requires absolute paths, refuses those in temporary storage,
 * then quotes them into the ExecStart and Environment lines. Nothing is written to disk here.
 * Checks come before any text is assembled, so a caller gets either a whole unit or an error.
 */
#include "cmd/vqx/unit_text.h"

#include <climits>
#include <cstdlib>

#include "internal/core/printable.h"
#include "internal/core/text.h"

namespace vqx::cli {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Used with '%', which systemd expands in unit values: "/srv/50%" becomes "/srv/50%%" and is read
// back as one percent sign.
std::string doubled(std::string_view s, char c) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    out += ch;
    if (ch == c) out += c;
  }
  return out;
}

// Wraps the text in double quotes and walks it one UTF-8 sequence at a time. Printable characters
// stay readable, and the others become escapes.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    auto n = core::decodeUTF8(s, i, cp);
    // Zero marks a byte that does not decode. It is escaped alone, 0xff as \xff, and decoding
    // resumes at the next byte, so the path's exact bytes survive.
    if (n == 0) {
      auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      i++;
      continue;
    }
    if (n > 1) {
      if (core::isPrintableRune(cp)) {
        out.append(s.substr(i, n));
      } else {
        int digits = cp > 0xffff ? 8 : 4;
        out += cp > 0xffff ? "\\U" : "\\u";
        for (int d = digits - 1; d >= 0; d--) out += kHex[(cp >> (4 * d)) & 15];
      }
      i += n;
      continue;
    }
    char c = s[i++];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default: {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
          out += "\\x";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
  return out;
}

// The explicit length 3 matters: built from the bare literal, the view would end at the leading
// NUL and match nothing.
bool hasLineBreakOrNUL(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos; }

bool inTemporaryStorage(std::string_view path) {
  for (std::string_view dir : {"/tmp", "/var/tmp", "/run", "/var/run", "/dev/shm"}) {
    // The slash test keeps whole path components apart: "/tmp/x" matches, "/tmpfiles/x" does not.
    if (path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/')) return true;
  }
  return false;
}

}  // namespace

Status persistentStartupPath(std::string_view path) {
  // Both the cleaned path and its resolved form are judged, so a link in a home directory that
  // leads into /tmp is refused too. A path that does not exist yet has only its cleaned form to go
  // by.
  std::vector<std::string> forms{core::cleanPath(path)};
  char resolved[PATH_MAX];
  if (::realpath(forms[0].c_str(), resolved) != nullptr) {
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
  return quoted(doubled(path, '%'));
}

std::string unitEnvironmentLine(std::string_view dataRoot) {
  return "Environment=" + quoted("VQX_HOME=" + doubled(dataRoot, '%'));
}

Result<std::string> systemdUnit(std::string_view executable, std::string_view dataRoot) {
  if (!executable.starts_with('/') || !dataRoot.starts_with('/')) {
    return core::fail("systemd requires absolute executable and data paths");
  }
  if (auto st = persistentStartupPath(executable); !st) return std::unexpected(st.error());
  if (auto st = persistentStartupPath(dataRoot); !st) return std::unexpected(st.error());
  auto exec = systemdQuote(executable);
  if (!exec) return std::unexpected(exec.error());
  // unitEnvironmentLine has no way to report an error, so the data root is checked before it is
  // called.
  if (hasLineBreakOrNUL(dataRoot)) return core::fail("invalid VQX_HOME");
  std::string text(kUnitHeader);
  // StartLimitIntervalSec=0 turns off the start limit, so Restart=on-failure below keeps trying
  // every five seconds instead of giving up.
  text +=
      "[Unit]\n"
      "Description=VQX database and runtime services\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=exec\n";
  text += "ExecStart=" + *exec + " daemon run\n";
  text += unitEnvironmentLine(dataRoot) + "\n";
  // TimeoutStopSec=infinity together with SendSIGKILL=no lets the daemon take as long as it needs
  // to shut down its services, rather than being killed at a deadline.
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

}  // namespace vqx::cli
