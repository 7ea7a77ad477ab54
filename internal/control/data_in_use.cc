/*
 * Walks a process tree laid out like /proc and looks for a process that already uses a data
 * directory. Entries are first narrowed by pid and owner, then compared by working directory and
 * by arguments, and the first match ends the walk. Where the arguments cannot be read, the
 * program's name decides between skipping the process and refusing to answer.
 */
#include "internal/control/data_in_use.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <optional>

#include "internal/control/generations.h"
#include "internal/core/files.h"
#include "internal/core/text.h"

namespace vqx::control {
namespace {

// Compared with the whole base name of an executable, so "mysql" does not count as "mysqld".
constexpr std::array<std::string_view, 12> kEnginePrograms = {
    "minio",   "mongod",    "mysqld",      "rustfs",       "mailpit",       "mariadbd",
    "postgres", "memcached", "meilisearch", "redis-server", "valkey-server", "typesense-server",
};

// Argument lists longer than this are treated as unreadable.
constexpr std::size_t kMaxCmdline = 16 << 20;

std::optional<std::string> readLink(const std::string& path) {
  char buf[PATH_MAX + 1];
  auto n = ::readlink(path.c_str(), buf, PATH_MAX);
  // readlink adds no terminating zero, so the string is built from the returned length.
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<pid_t> pidOf(const std::string& name) {
  // Process trees also hold entries such as "self"; checking for digits also keeps signs away from
  // the parser.
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto v = core::parseInt(name);
  // Checked before the cast, which could otherwise turn a large number into some other pid.
  if (!v || *v > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(*v);
}

}  // namespace

bool isEngineProgram(std::string_view name) {
  return std::find(kEnginePrograms.begin(), kEnginePrograms.end(), name) != kEnginePrograms.end();
}

Result<pid_t> dataInUse(const std::string& dataDir, const std::string& configPath, const ProcessView& view) {
  auto entries = core::listDirectory(view.root);
  if (!entries) return core::fail("cannot inspect database process ownership");
  const std::string cleanData = core::cleanPath(dataDir);
  const std::string datadirArg = "--datadir=" + dataDir;
  for (const auto& name : *entries) {
    auto pid = pidOf(name);
    // Pids 0 and 1 are skipped, so a returned 0 can only mean that nothing was found.
    if (!pid || *pid <= 1 || *pid == view.self) continue;
    const std::string dir = view.root + "/" + name;
    struct stat st;
    // A process that ended after the listing fails here and is passed over, not reported as an
    // error.
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != view.user) continue;
    if (auto cwd = readLink(dir + "/cwd"); cwd && core::cleanPath(*cwd) == cleanData) return *pid;
    std::optional<std::string> cmdline;
    if (auto fd = core::openForRead(dir + "/cmdline")) {
      if (auto text = core::readAll(fd->get(), kMaxCmdline)) cmdline = std::move(*text);
    }
    if (cmdline) {
      // The arguments in cmdline are separated by zero bytes. Whole arguments are compared, so a
      // path that merely begins with dataDir does not match.
      for (const auto& arg : core::split(*cmdline, '\0')) {
        if (arg == dataDir || arg == configPath || arg == datadirArg) return *pid;
      }
      // Readable arguments settle the matter, even for an engine program: it is then known to work
      // on other data.
      continue;
    }
    auto exe = readLink(dir + "/exe");
    if (!exe) continue;
    constexpr std::string_view deleted = " (deleted)";
    // Linux adds this suffix when the running file has been removed, as after a package is
    // replaced. Without the cut, "redis-server (deleted)" would not be recognised as an engine.
    if (exe->ends_with(deleted)) exe->resize(exe->size() - deleted.size());
    if (isEngineProgram(core::baseName(*exe))) return core::fail("cannot verify ownership of an existing database process");
  }
  return 0;
}

Result<pid_t> serviceDataInUse(const std::string& root, const workspace::Service& service) {
  // The redis.conf path is passed for every kind of service, with no check of the kind.
  return dataInUse(dataDir(root, service), core::joinPath(generationDir(root, service), "redis.conf"));
}

}  // namespace vqx::control
