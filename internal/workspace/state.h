// The shared state file workspace.json of the data root: registered runtime
// lines, the default runtime of each kind and registered services. Every
// change is one Load-change-Save cycle under the data root's withLock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/fields.h"
#include "internal/core/json.h"

namespace vqx::workspace {

inline constexpr std::string_view kStateFile = "workspace.json";

// One registered runtime line; at most one per kind and compatibility line.
struct Runtime {
  std::string id;
  std::string kind;
  std::string version;
  std::string compatibilityLine;

  bool operator==(const Runtime&) const = default;
};

// One registered service. The same record is embedded in backup manifests,
// process receipts, transaction journals and daemon replies.
struct Service {
  std::string id;
  std::string name;
  std::string kind;
  std::string packageID;
  std::string version;
  std::string compatibilityLine;
  int port = 0;
  int secondaryPort = 0;  // 0: none; omitted from JSON then
  bool autoStart = false;
  std::string dataGeneration;  // "": none; omitted from JSON then

  bool operator==(const Service&) const = default;
};

// Equal in every field but autoStart: the same engine, whatever its
// autostart flag says.
bool sameIgnoringAutoStart(const Service& a, const Service& b);
// Equal in every field but autoStart, port and secondaryPort: a temporary
// instance of the registration, which runs on ports of its own.
bool sameIgnoringPorts(const Service& a, const Service& b);

struct State {
  int schemaVersion = 1;
  std::vector<Runtime> runtimes;
  std::map<std::string, std::string> defaults;  // kind -> runtime id
  std::vector<Service> services;

  bool operator==(const State&) const = default;
};

// JSON forms, members in declared order. The decoders ignore members they do
// not know, treat absent and null members as their defaults and refuse a
// member of the wrong type; they check no invariants (validateService and
// Load do).
core::Json toJson(const Runtime& runtime);
core::Json toJson(const Service& service);
core::Json toJson(const State& state);
Result<Runtime> runtimeFromJson(const core::Json& value);
Result<Service> serviceFromJson(const core::Json& value);
Result<State> stateFromJson(const core::Json& value);
// The table toJson(Service) and serviceFromJson follow, for records that
// embed a service (core::recordField).
const core::Fields<Service>& serviceFields();

// Reads and checks workspace.json of the data root. A missing file is the
// empty state (schema 1) and nothing is created. Takes no lock.
Result<State> load(const std::string& dataRoot);

// Load for a reader that asks often (the daemon's status). It returns the
// state it read before while workspace.json is still that very file,
// unchanged: the same device, inode, size, mode, owner, link count and
// modification and change times, and those times were already settled when
// it was read, so a rewrite within one tick of the file system's clock is
// never mistaken for the old content. Anything else is read again in full.
// While the file is unchanged every call returns the same shared state, so
// a caller may tell "unchanged" by the pointer: a new read gives a new one,
// and a missing file is always the same empty state.
// Thread-safe.
class StateReader {
 public:
  explicit StateReader(std::string dataRoot);
  ~StateReader();
  StateReader(const StateReader&) = delete;
  StateReader& operator=(const StateReader&) = delete;

  Result<std::shared_ptr<const State>> load() const;

 private:
  struct Kept;
  std::string path_;
  std::unique_ptr<Kept> kept_;
};

// Writes workspace.json of the data root atomically, mode 0600. The caller
// holds the data root's withLock and loaded the state inside it.
Status save(const std::string& dataRoot, const State& state);

// The record checks of one service ("invalid service registration").
Status validateService(const Service& service);

// The one service whose name or id equals the text, exactly.
Result<Service> serviceByName(const State& state, const std::string& nameOrID);

}  // namespace vqx::workspace
