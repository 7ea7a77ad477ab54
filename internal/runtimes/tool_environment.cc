/*
 * Rewrites a caller's environment and arguments for PHP, Composer, Bun, Node.js and Xdebug runs.
 * The environment builders share one pattern: they copy the caller's entries, leave out the names
 * managed here, gather PATH on the side where they change it, and append their own values at the
 * end. A name that is appended must therefore also be left out in the loop, or the tool would
 * receive it twice. The argument functions return a list or an error that refuses the run, and no
 * state survives between calls.
 */
#include "internal/runtimes/tool_environment.h"

#include <algorithm>
#include <array>

#include "internal/core/text.h"

namespace vqx::runtimes {

namespace {

// Appends a caller's PATH value to a tool's own directories; an empty value
// would add the working directory as an empty element, so it adds nothing.
void appendPath(std::string& path, std::string_view callerValue) {
  if (callerValue.empty()) return;
  path += ':';
  path += callerValue;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  // std::equal reads prefix.size() characters of text, so a shorter text must be turned away
  // first.
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    // Folds ASCII letters only, which keeps the result independent of the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

std::string lib(const std::string& packageDirectory) { return core::joinPath(packageDirectory, "lib"); }
std::string bin(const std::string& directory) { return core::joinPath(directory, "bin"); }

}  // namespace

Environment phpEnvironment(const std::string& packageDirectory, const Environment& caller) {
  Environment out;
  out.reserve(caller.size() + 1);
  for (const auto& entry : caller) {
    // The prefix also covers a caller's LD_LIBRARY_PATH, so the entry appended below is the only
    // one.
    if (!entry.starts_with("LD_")) out.push_back(entry);
  }
  out.push_back("LD_LIBRARY_PATH=" + lib(packageDirectory));
  return out;
}

Environment composerEnvironment(const std::string& packageDirectory, const Environment& caller) {
  Environment out;
  out.reserve(caller.size() + 2);
  std::string path = bin(packageDirectory);
  bool seenPath = false;
  for (const auto& entry : caller) {
    if (entry.starts_with("LD_")) continue;
    if (entry.starts_with("PATH=")) {
      // The caller's PATH as a lookup by name would see it: the first.
      if (!seenPath) appendPath(path, std::string_view(entry).substr(5));
      // Set even when the first PATH is empty, so a later duplicate cannot take its place: "PATH="
      // followed by "PATH=/x" leaves only the package's own directory.
      seenPath = true;
      continue;
    }
    out.push_back(entry);
  }
  out.push_back("LD_LIBRARY_PATH=" + lib(packageDirectory));
  out.push_back("PATH=" + path);
  return out;
}

std::string bunUserDirectory(const std::string& dataRoot, const std::string& line) {
  return core::joinPath(core::joinPath(dataRoot, "bun-user"), line);
}

std::string nodeUserDirectory(const std::string& dataRoot, const std::string& line) {
  return core::joinPath(core::joinPath(dataRoot, "node-user"), line);
}

Environment bunEnvironment(const std::string& dataRoot, const std::string& packageDirectory,
                           const std::string& line, const Environment& caller) {
  const std::string user = bunUserDirectory(dataRoot, line);
  std::string path = bin(packageDirectory) + ":" + bin(user);
  Environment out;
  out.reserve(caller.size() + 7);
  for (const auto& entry : caller) {
    auto eq = entry.find('=');
    // An entry without "=" is all name, so a bare "PATH" is dropped too and adds nothing.
    std::string_view name(entry.data(), eq == std::string::npos ? entry.size() : eq);
    if (name == "PATH") {
      // Unlike composerEnvironment, repeated PATH entries are all joined in order: "PATH=/a" and
      // "PATH=/b" end up as ":/a:/b" after the two private directories.
      if (eq != std::string::npos) appendPath(path, std::string_view(entry).substr(eq + 1));
      continue;
    }
    if (name.size() >= 3 && name.starts_with("LD_")) continue;
    // BUN_OPTIONS is in this list as well but gets no new value below, so it is simply removed.
    if (std::ranges::find(kManagedBunVariables, name) != std::end(kManagedBunVariables)) continue;
    out.push_back(entry);
  }
  out.push_back("PATH=" + path);
  out.push_back("BUN_INSTALL=" + user);
  out.push_back("BUN_INSTALL_BIN=" + bin(user));
  out.push_back("BUN_INSTALL_GLOBAL_DIR=" + core::joinPath(user, "global"));
  out.push_back("BUN_INSTALL_CACHE_DIR=" + core::joinPath(user, "cache"));
  out.push_back("BUN_RUNTIME_TRANSPILER_CACHE_PATH=" + core::joinPath(user, "transpiler-cache"));
  out.push_back("BUN_DISABLE_UPGRADE_CHECK=1");
  return out;
}

Environment nodeEnvironment(const std::string& dataRoot, const std::string& packageDirectory,
                            const std::string& line, const Environment& caller) {
  const std::string user = nodeUserDirectory(dataRoot, line);
  std::string path = bin(packageDirectory) + ":" + bin(user);
  Environment out;
  out.reserve(caller.size() + 4);
  for (const auto& entry : caller) {
    if (entry.starts_with("PATH=")) {
      appendPath(path, std::string_view(entry).substr(5));
      continue;
    }
    if (entry.starts_with("LD_")) continue;
    // npm reads its settings from the environment in any letter case;
    // Corepack reads its home only as written.
    if (startsWithIgnoringCase(entry, "NPM_CONFIG_PREFIX=")) continue;
    if (entry.starts_with("COREPACK_HOME=")) continue;
    out.push_back(entry);
  }
  out.push_back("PATH=" + path);
  out.push_back("LD_LIBRARY_PATH=" + lib(packageDirectory));
  out.push_back("NPM_CONFIG_PREFIX=" + user);
  out.push_back("COREPACK_HOME=" + core::joinPath(user, "corepack"));
  return out;
}

namespace {

// Options whose next word is their value. The attached form, as in "--port=3000", matches no entry
// here and uses up no further word.
constexpr std::array<std::string_view, 20> kBunValueOptions = {
    "--cwd",    "--config", "-c",      "--env-file", "--preload",           "-r",       "--define",
    "--loader", "--origin", "--port",  "--eval",     "-e",                  "--print",  "-p",
    "--tsconfig-override",  "--filter", "-F",        "--shell",             "--console-depth", "--conditions"};
// Options without a value, so the word after one can still be the subcommand. An option in neither
// list makes the scan stricter.
constexpr std::array<std::string_view, 13> kBunFlags = {
    "--bun",         "-b",          "--watch",           "--hot",     "--smol",        "--silent",
    "--if-present",  "--no-env-file", "--no-install",    "--no-clear-screen", "--inspect", "--inspect-brk",
    "--inspect-wait"};
// One of these words ends the scan, since what follows belongs to that subcommand. A word not
// listed does not: "dev upgrade" is refused, while "run upgrade" passes.
constexpr std::array<std::string_view, 32> kBunSubcommands = {
    "a",     "c",     "i",     "r",      "x",      "ci",      "pm",      "rm",     "up",       "add",      "fmt",
    "run",   "exec",  "help",  "init",   "link",   "lint",    "repl",    "test",   "audit",    "build",    "check",
    "patch", "create", "remove", "unlink", "update", "install", "publish", "outdated", "uninstall", "patch-commit"};

template <std::size_t N>
bool member(const std::array<std::string_view, N>& set, std::string_view word) {
  return std::ranges::find(set, word) != set.end();
}

}  // namespace

Result<std::vector<std::string>> bunPassthroughArguments(std::string_view tool, const std::vector<std::string>& args) {
  if (tool == "bunx") {
    // With "x" in front, a later "upgrade" is an argument of x and not Bun's subcommand, so no
    // scan is needed.
    std::vector<std::string> out{"x"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  auto refused = [] { return core::fail(std::string(kBunUpgradeRefusal)); };
  bool unrecognised = false;
  for (std::size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (arg == "upgrade") return refused();
    if (member(kBunValueOptions, arg)) {
      if (i + 1 < args.size() && args[i + 1] == "upgrade") return refused();
      // Together with the loop's own step this skips the value: in "--cwd run upgrade", "run" is a
      // directory and does not end the scan, so "upgrade" is refused. When the value is missing, i
      // passes the end and the loop stops.
      i++;
      continue;
    }
    if (arg.starts_with('-') && arg.find('=') == std::string::npos && !member(kBunFlags, arg)) {
      // Bun may read an option it knows and this list does not as taking a
      // value, so a later word can still be its subcommand.
      unrecognised = true;
      continue;
    }
    // After an unrecognised option a known word may be that option's value, so the scan goes on:
    // "--unknown run upgrade" is refused, although "run upgrade" alone is not.
    if (member(kBunSubcommands, arg) && !unrecognised) break;
  }
  return args;
}

Result<std::vector<std::string>> nodeToolArguments(std::string_view tool, const std::vector<std::string>& args,
                                                   const std::string& privateBin) {
  // The empty test must come before args[0] is read.
  if (tool != "corepack" || args.empty() || (args[0] != "enable" && args[0] != "disable")) return args;
  for (std::size_t i = 1; i < args.size(); i++) {
    // Both spellings, with the value as the next word or after "=", are refused, so the pair
    // appended below is the only one.
    if (args[i] == "--install-directory" || args[i].starts_with("--install-directory=")) {
      return core::fail("VQX keeps Corepack shims in its private user directory; omit --install-directory");
    }
  }
  std::vector<std::string> out = args;
  out.push_back("--install-directory");
  out.push_back(privateBin);
  return out;
}

std::pair<std::vector<std::string>, Environment> debugInvocation(std::string_view mode,
                                                                 std::vector<std::string> phpArguments,
                                                                 const Environment& environment) {
  static constexpr std::string_view kCoverage[] = {"xdebug.mode=coverage", "xdebug.start_with_request=no"};
  static constexpr std::string_view kDebug[] = {"xdebug.mode=debug,develop", "xdebug.start_with_request=yes",
                                                "xdebug.client_host=127.0.0.1", "xdebug.client_port=9003",
                                                "xdebug.discover_client_host=0"};
  const bool coverage = mode == "coverage";
  Environment env;
  env.reserve(environment.size() + 1);
  for (const auto& entry : environment) {
    // Xdebug lets the XDEBUG_MODE variable override the xdebug.mode setting, so a caller's value
    // left here would defeat the "-d" settings. The variable and the setting must therefore name
    // the same mode in each branch below.
    if (entry.starts_with("XDEBUG_MODE=") || entry.starts_with("XDEBUG_CONFIG=")) continue;
    env.push_back(entry);
  }
  auto append = [&](const auto& settings) {
    for (auto setting : settings) {
      // Each setting becomes two words, so coverage adds four and debugging ten. PHP stops reading
      // its own options at the script name, so phpArguments should hold options only, with the
      // script placed after the returned list.
      phpArguments.emplace_back("-d");
      phpArguments.emplace_back(setting);
    }
  };
  if (coverage) {
    append(kCoverage);
    env.emplace_back("XDEBUG_MODE=coverage");
  } else {
    append(kDebug);
    env.emplace_back("XDEBUG_MODE=debug,develop");
  }
  return {std::move(phpArguments), std::move(env)};
}

}  // namespace vqx::runtimes
