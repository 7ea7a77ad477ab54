/*
 * Ties the web records to their JSON form and derives the names that follow from them. Encoding
 * and decoding run through the same table of keys and members, so a row added there is both
 * written and read. The state table takes the site table for its list, so a site has one form
 * whether it stands alone or inside a state. The lookup and the name builders keep nothing between
 * calls.
 */
#include "internal/web/site.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/core/fields.h"
#include "internal/core/text.h"

namespace vqx::web {

namespace {

using core::Presence;

// Rows stand in the order the keys are written. "enabled" lacks omitEmpty, so a disabled site
// still says so, while a false localOnly or capture vanishes. The table is built once, on the
// first call, and shared afterwards.
const core::Fields<Site>& siteFields() {
  static const core::Fields<Site> table{
      core::field("id", &Site::id),
      core::field("domain", &Site::domain),
      core::field("aliases", &Site::aliases, Presence::omitEmpty),
      core::field("kind", &Site::kind),
      core::field("root", &Site::root, Presence::omitEmpty),
      core::field("tls", &Site::tls),
      core::field("enabled", &Site::enabled),
      core::field("localOnly", &Site::localOnly, Presence::omitEmpty),
      core::field("capture", &Site::capture, Presence::omitEmpty),
      core::field("packageID", &Site::packageID, Presence::omitEmpty),
      core::field("runtimeVersion", &Site::runtimeVersion, Presence::omitEmpty),
      core::field("runtimeLine", &Site::runtimeLine, Presence::omitEmpty),
      core::field("worker", &Site::worker, Presence::omitEmpty),
      core::field("socket", &Site::socket, Presence::omitEmpty),
      core::field("port", &Site::port, Presence::omitEmpty),
      core::field("entry", &Site::entry, Presence::omitEmpty),
      core::field("environmentFile", &Site::environmentFile, Presence::omitEmpty),
      core::field("upstream", &Site::upstream, Presence::omitEmpty),
      core::field("memoryLimit", &Site::memoryLimit, Presence::omitEmpty),
      core::field("uploadLimit", &Site::uploadLimit, Presence::omitEmpty),
      core::field("timeoutSeconds", &Site::timeoutSeconds, Presence::omitEmpty),
      core::field("workers", &Site::workers, Presence::omitEmpty),
      core::field("healthPath", &Site::healthPath, Presence::omitEmpty),
      core::field("healthStatus", &Site::healthStatus, Presence::omitEmpty),
      core::field("healthTimeoutSeconds", &Site::healthTimeout, Presence::omitEmpty),
  };
  return table;
}

// "sites" lacks omitEmpty, so a state without sites still writes an empty list.
const core::Fields<State>& stateFields() {
  static const core::Fields<State> table{
      core::field("schemaVersion", &State::schemaVersion),
      core::field("revision", &State::revision),
      core::field("caddyPackageID", &State::caddyPackageID),
      core::field("email", &State::email, Presence::omitEmpty),
      core::field("acmeCA", &State::acmeCA, Presence::omitEmpty),
      core::field("acmeRoot", &State::acmeRoot, Presence::omitEmpty),
      core::field("renewInterval", &State::renewInterval, Presence::omitEmpty),
      core::listField("sites", &State::sites, siteFields(), "site"),
  };
  return table;
}

}  // namespace

core::Json toJson(const Site& s) { return siteFields().encode(s); }
core::Json toJson(const State& state) { return stateFields().encode(state); }
Result<Site> siteFromJson(const core::Json& value) { return siteFields().decode(value, "site"); }
Result<State> stateFromJson(const core::Json& value) { return stateFields().decode(value, "web state"); }

Result<Site> find(const State& state, std::string_view name) {
  for (const auto& s : state.sites) {
    // Both names are tried on one site before the next, so list order decides between two matches.
    // The site is returned by value: editing it does not change the state.
    if (s.domain == name || s.id == name) return s;
  }
  return core::fail("site " + core::quote(name) + " does not exist");
}

std::string routerUnit() { return "vqx-web-" + std::to_string(::geteuid()) + ".service"; }

// With a 32-character worker the part after the data root takes 46 bytes, so a root of 54 bytes
// reaches kMaxSocketPath exactly.
std::string workerSocket(const std::string& dataRoot, std::string_view worker) {
  return core::joinPath(core::joinPath(dataRoot, "web/run"), std::string(worker) + ".sock");
}

}  // namespace vqx::web
