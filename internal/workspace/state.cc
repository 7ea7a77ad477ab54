/*
 * Turns the workspace state into JSON and back, checks it, and reads or writes it under the data
 * root. One field table per record drives both encoding and decoding. Reading goes from an open
 * descriptor through readStateSnapshot and the decoder to the checks in loadOpened, which load and
 * StateReader::load share. The reader adds a kept copy, guarded by a mutex and reused while the
 * file's identity stays the same. save takes no lock, so callers must hold one around the whole
 * load, change and save cycle.
 */
#include "internal/workspace/state.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/core/fields.h"
#include "internal/core/file_identity.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"

namespace vqx::workspace {

const core::Fields<Service>& serviceFields() {
  using core::Presence;
  // Built once on first use, then shared by encode and decode. The order of the entries is the
  // order of members in the written file. With omitEmpty, a secondaryPort of 0 and an empty
  // dataGeneration are left out and come back as the same defaults.
  static const core::Fields<Service> table{
      core::field("id", &Service::id),
      core::field("name", &Service::name),
      core::field("kind", &Service::kind),
      core::field("packageID", &Service::packageID),
      core::field("version", &Service::version),
      core::field("compatibilityLine", &Service::compatibilityLine),
      core::field("port", &Service::port),
      core::field("secondaryPort", &Service::secondaryPort, Presence::omitEmpty),
      core::field("autoStart", &Service::autoStart),
      core::field("dataGeneration", &Service::dataGeneration, Presence::omitEmpty),
  };
  return table;
}

namespace {

bool validPort(int port) { return port >= 1024 && port <= 65535; }

const core::Fields<Runtime>& runtimeFields() {
  static const core::Fields<Runtime> table{
      core::field("id", &Runtime::id),
      core::field("kind", &Runtime::kind),
      core::field("version", &Runtime::version),
      core::field("compatibilityLine", &Runtime::compatibilityLine),
  };
  return table;
}

// The default runtime of each kind, as an object in sorted order (std::map).
core::Fields<State>::Field defaultsField() {
  return {"defaults",
          [](const State& state, core::Json& out) {
            core::Json& defaults = core::addMember(out, "defaults");
            // Set to an object before the loop, so that an empty map is written as an empty object
            // too.
            defaults = core::Json::object();
            for (const auto& [kind, id] : state.defaults) defaults[kind] = id;
          },
          [](const core::Json& in, State& state) -> Status {
            const core::Json* defaults = core::presentMember(in, "defaults");
            if (!defaults) return {};
            if (!defaults->is_object()) return std::unexpected(core::memberTypeError("defaults", "an object", *defaults));
            for (const auto& [kind, id] : defaults->items()) {
              if (!id.is_string()) return std::unexpected(core::memberTypeError(kind, "a string", id));
              state.defaults[kind] = id.get<std::string>();
            }
            return {};
          }};
}

const core::Fields<State>& stateFields() {
  static const core::Fields<State> table{
      core::field("schemaVersion", &State::schemaVersion),
      core::listField("runtimes", &State::runtimes, runtimeFields(), "runtime"),
      defaultsField(),
      core::listField("services", &State::services, serviceFields(), "service"),
  };
  return table;
}

}  // namespace

core::Json toJson(const Runtime& r) { return runtimeFields().encode(r); }
core::Json toJson(const Service& s) { return serviceFields().encode(s); }
core::Json toJson(const State& state) { return stateFields().encode(state); }

Result<Runtime> runtimeFromJson(const core::Json& value) { return runtimeFields().decode(value, "runtime"); }
Result<Service> serviceFromJson(const core::Json& value) { return serviceFields().decode(value, "service"); }
Result<State> stateFromJson(const core::Json& value) { return stateFields().decode(value, "workspace state"); }

bool sameIgnoringAutoStart(const Service& a, const Service& b) {
  // Copying the ignored field and using the defaulted == means that a field added to Service later
  // is compared without a change here.
  Service c = a;
  c.autoStart = b.autoStart;
  return c == b;
}

bool sameIgnoringPorts(const Service& a, const Service& b) {
  Service c = a;
  c.port = b.port;
  c.secondaryPort = b.secondaryPort;
  return sameIgnoringAutoStart(c, b);
}

Status validateService(const Service& s) {
  // secondaryPort may be 0, else it needs a valid port other than the primary. A generation may be
  // empty, else it must be a valid name with the prefix: gen-1 fails and generation-2 passes.
  bool valid = core::isValidName(s.id) && core::isValidName(s.name) && core::isValidName(s.packageID) &&
               !s.kind.empty() && !s.version.empty() && !s.compatibilityLine.empty() && validPort(s.port) &&
               (s.secondaryPort == 0 || (validPort(s.secondaryPort) && s.secondaryPort != s.port)) &&
               (s.dataGeneration.empty() ||
                (core::isValidName(s.dataGeneration) && s.dataGeneration.starts_with("generation-")));
  if (!valid) return core::fail("invalid service registration");
  return {};
}

namespace {

// The checks of Load on a state file already opened.
Result<State> loadOpened(int fd, const std::string& path) {
  auto document = readStateSnapshot(fd, path);
  if (!document) return std::unexpected(document.error());
  auto state = stateFromJson(*document);
  if (!state) return state;
  if (state->schemaVersion != 1) return core::fail("unsupported workspace schema");

  std::set<std::string> ids, names;
  // Primary and secondary ports share one set, so a clash of either sort is found: with a on 5000
  // and 6000, b on 5001 and 6000 is refused because 6000 is already there. A service whose own two
  // ports are equal is caught by validateService.
  std::set<int> ports;
  for (const auto& s : state->services) {
    if (!validateService(s) || ids.contains(s.id) || names.contains(s.name) || ports.contains(s.port) ||
        (s.secondaryPort != 0 && ports.contains(s.secondaryPort))) {
      return core::fail("invalid service registration");
    }
    ids.insert(s.id);
    names.insert(s.name);
    ports.insert(s.port);
    if (s.secondaryPort != 0) ports.insert(s.secondaryPort);
  }
  std::set<std::string> lines;
  for (const auto& r : state->runtimes) {
    auto line = r.kind + "/" + r.compatibilityLine;
    if (!core::isValidName(r.id) || r.kind.empty() || r.version.empty() || r.compatibilityLine.empty() ||
        lines.contains(line)) {
      return core::fail("invalid runtime registration");
    }
    lines.insert(line);
  }
  return state;
}

}  // namespace

Result<State> load(const std::string& dataRoot) {
  std::string path = core::joinPath(dataRoot, kStateFile);
  auto fd = core::openForRead(path);
  if (!fd) {
    // Only a missing file counts as the empty state; another failure, such as ELOOP for a link,
    // goes to the caller.
    if (fd.error().code == ENOENT) return State{};
    return std::unexpected(fd.error());
  }
  return loadOpened(fd->get(), path);
}


// mu guards last, the most recent state fit for reuse, paired with the identity of its file. empty
// never changes after construction, so it is returned without the lock.
struct StateReader::Kept {
  std::mutex mu;
  std::optional<std::pair<core::FileIdentity, std::shared_ptr<const State>>> last;
  const std::shared_ptr<const State> empty = std::make_shared<const State>();
};

StateReader::StateReader(std::string dataRoot)
    : path_(core::joinPath(dataRoot, kStateFile)), kept_(std::make_unique<Kept>()) {}

StateReader::~StateReader() = default;

Result<std::shared_ptr<const State>> StateReader::load() const {
  // Taken before the first look at the file, so settledBefore judges its times against a moment no
  // later than the read.
  const struct timespec began = core::fileClockNow();
  // Looking at the name alone answers the common case, an unchanged file,
  // without opening it. A link there never matches a kept regular file, and
  // is refused by the open below.
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0) {
    std::lock_guard g(kept_->mu);
    if (kept_->last && kept_->last->first == core::FileIdentity::of(st)) return kept_->last->second;
  } else if (errno == ENOENT) {
    return kept_->empty;
  }
  auto fd = core::openForRead(path_);
  if (!fd) {
    if (fd.error().code == ENOENT) return kept_->empty;
    return std::unexpected(fd.error());
  }
  // The name may lead to another file since the lstat, so the identity is taken from the
  // descriptor that is really read.
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(core::pathError("stat", path_, errno));
  const auto identity = core::FileIdentity::of(st);
  {
    // Another thread may have kept this file meanwhile; returning its state keeps the pointer the
    // same. The lock is released before the slower read and parse.
    std::lock_guard g(kept_->mu);
    if (kept_->last && kept_->last->first == identity) return kept_->last->second;
  }
  auto loaded = loadOpened(fd->get(), path_);
  if (!loaded) {
    std::lock_guard g(kept_->mu);
    kept_->last.reset();
    return std::unexpected(loaded.error());
  }
  auto state = std::make_shared<const State>(std::move(*loaded));
  struct stat after;
  // Kept only if the file did not change during the read and its times were already settled at the
  // start. Otherwise a second write in the same clock tick could leave an equal identity over
  // different content.
  bool keep = ::fstat(fd->get(), &after) == 0 && core::FileIdentity::of(after) == identity &&
              core::settledBefore(st, began);
  std::lock_guard g(kept_->mu);
  if (keep) {
    kept_->last.emplace(identity, state);
  } else {
    // The caller still gets this state, but the next call reads the file again.
    kept_->last.reset();
  }
  return state;
}

Status save(const std::string& dataRoot, const State& state) {
  return atomic(core::joinPath(dataRoot, kStateFile), toJson(state));
}

Result<Service> serviceByName(const State& state, const std::string& nameOrID) {
  const Service* found = nullptr;
  // Counting on instead of stopping at the first hit exposes a text that is one service's name and
  // another's id. No match and several matches give the same error.
  int matches = 0;
  for (const auto& s : state.services) {
    if (s.name == nameOrID || s.id == nameOrID) {
      found = &s;
      matches++;
    }
  }
  if (matches != 1) return core::fail("service " + core::quote(nameOrID) + " was not found uniquely");
  return *found;
}

}  // namespace vqx::workspace
