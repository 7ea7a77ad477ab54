#include "internal/workspace/state.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/core/file_identity.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/workspace/workspace.h"

namespace vqx::workspace {

namespace {

using core::readMember;
using core::requireObject;

template <class T, class Decode>
Status readList(const core::Json& object, std::string_view member, std::vector<T>& out, Decode decode) {
  auto it = object.find(member);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_array()) return std::unexpected(core::memberTypeError(member, "a list", *it));
  out.clear();
  for (const auto& item : *it) {
    auto decoded = decode(item);
    if (!decoded) return std::unexpected(decoded.error());
    out.push_back(std::move(*decoded));
  }
  return {};
}

bool validPort(int port) { return port >= 1024 && port <= 65535; }

}  // namespace

core::Json toJson(const Runtime& r) {
  core::Json j = core::Json::object();
  j["id"] = r.id;
  j["kind"] = r.kind;
  j["version"] = r.version;
  j["compatibilityLine"] = r.compatibilityLine;
  return j;
}

core::Json toJson(const Service& s) {
  core::Json j = core::Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["kind"] = s.kind;
  j["packageID"] = s.packageID;
  j["version"] = s.version;
  j["compatibilityLine"] = s.compatibilityLine;
  j["port"] = s.port;
  if (s.secondaryPort != 0) j["secondaryPort"] = s.secondaryPort;
  j["autoStart"] = s.autoStart;
  if (!s.dataGeneration.empty()) j["dataGeneration"] = s.dataGeneration;
  return j;
}

core::Json toJson(const State& state) {
  core::Json j = core::Json::object();
  j["schemaVersion"] = state.schemaVersion;
  j["runtimes"] = core::Json::array();
  for (const auto& r : state.runtimes) j["runtimes"].push_back(toJson(r));
  j["defaults"] = core::Json::object();
  for (const auto& [kind, id] : state.defaults) j["defaults"][kind] = id;  // std::map: sorted
  j["services"] = core::Json::array();
  for (const auto& s : state.services) j["services"].push_back(toJson(s));
  return j;
}

Result<Runtime> runtimeFromJson(const core::Json& value) {
  Runtime r;
  Status ok = requireObject(value, "runtime");
  if (ok) ok = readMember(value, "id", r.id);
  if (ok) ok = readMember(value, "kind", r.kind);
  if (ok) ok = readMember(value, "version", r.version);
  if (ok) ok = readMember(value, "compatibilityLine", r.compatibilityLine);
  if (!ok) return std::unexpected(ok.error());
  return r;
}

Result<Service> serviceFromJson(const core::Json& value) {
  Service s;
  Status ok = requireObject(value, "service");
  if (ok) ok = readMember(value, "id", s.id);
  if (ok) ok = readMember(value, "name", s.name);
  if (ok) ok = readMember(value, "kind", s.kind);
  if (ok) ok = readMember(value, "packageID", s.packageID);
  if (ok) ok = readMember(value, "version", s.version);
  if (ok) ok = readMember(value, "compatibilityLine", s.compatibilityLine);
  if (ok) ok = readMember(value, "port", s.port);
  if (ok) ok = readMember(value, "secondaryPort", s.secondaryPort);
  if (ok) ok = readMember(value, "autoStart", s.autoStart);
  if (ok) ok = readMember(value, "dataGeneration", s.dataGeneration);
  if (!ok) return std::unexpected(ok.error());
  return s;
}

Result<State> stateFromJson(const core::Json& value) {
  State state;
  Status ok = requireObject(value, "workspace state");
  if (ok) ok = readMember(value, "schemaVersion", state.schemaVersion);
  if (ok) ok = readList(value, "runtimes", state.runtimes, runtimeFromJson);
  if (ok) {
    auto it = value.find("defaults");
    if (it != value.end() && !it->is_null()) {
      if (!it->is_object()) {
        ok = std::unexpected(core::memberTypeError("defaults", "an object", *it));
      } else {
        for (const auto& [kind, id] : it->items()) {
          if (!id.is_string()) {
            ok = std::unexpected(core::memberTypeError(kind, "a string", id));
            break;
          }
          state.defaults[kind] = id.get<std::string>();
        }
      }
    }
  }
  if (ok) ok = readList(value, "services", state.services, serviceFromJson);
  if (!ok) return std::unexpected(ok.error());
  return state;
}

bool sameIgnoringAutoStart(const Service& a, const Service& b) {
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

Status ValidateService(const Service& s) {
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
  std::set<int> ports;
  for (const auto& s : state->services) {
    if (!ValidateService(s) || ids.contains(s.id) || names.contains(s.name) || ports.contains(s.port) ||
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

Result<State> Load(const std::string& dataRoot) {
  std::string path = core::joinPath(dataRoot, kStateFile);
  auto fd = core::openForRead(path);
  if (!fd) {
    if (fd.error().code == ENOENT) return State{};
    return std::unexpected(fd.error());
  }
  return loadOpened(fd->get(), path);
}


struct StateReader::Kept {
  std::mutex mu;
  std::optional<std::pair<core::FileIdentity, std::shared_ptr<const State>>> last;
  const std::shared_ptr<const State> empty = std::make_shared<const State>();
};

StateReader::StateReader(std::string dataRoot)
    : path_(core::joinPath(dataRoot, kStateFile)), kept_(std::make_unique<Kept>()) {}

StateReader::~StateReader() = default;

Result<std::shared_ptr<const State>> StateReader::Load() const {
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
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(core::pathError("stat", path_, errno));
  const auto identity = core::FileIdentity::of(st);
  {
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
  bool keep = ::fstat(fd->get(), &after) == 0 && core::FileIdentity::of(after) == identity &&
              core::settledBefore(st, began);
  std::lock_guard g(kept_->mu);
  if (keep) {
    kept_->last.emplace(identity, state);
  } else {
    kept_->last.reset();
  }
  return state;
}

Status Save(const std::string& dataRoot, const State& state) {
  return Atomic(core::joinPath(dataRoot, kStateFile), toJson(state));
}

Result<Service> ServiceByName(const State& state, const std::string& nameOrID) {
  const Service* found = nullptr;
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
