// services.import's hooks into the service manager: the import runs in its
// own package and borrows from the manager only its data root, package
// store, process layer and the steps of a new service.
#include "internal/control/manager.h"
#include "internal/control/manager_parts.h"
#include "internal/control/registration.h"
#include "internal/dbimport/import_pipeline.h"

namespace vqx::control {

dbimport::Importer Manager::importer() {
  dbimport::Host host;
  host.root = root;
  host.catalog = &options_.catalog;
  host.processes = &processLayer_;
  host.space = options_.importSpace;
  host.step = options_.importStepHook;
  host.initialize = [this](const core::Context& ctx, const std::string& password, const workspace::Service& service) {
    return initialize(*this, ctx, password, service);
  };
  host.boundPackage = [this](const workspace::Service& service) { return boundPackage(service); };
  host.credentials = [this](const workspace::Service& service) { return credentials(service); };
  host.startAs = [this](const core::Context& ctx, const std::string& processID, const workspace::Service& service) {
    return startAs(ctx, processID, service);
  };
  // An import instance its stop signal did not end leaves data no one may
  // take for a clean copy.
  host.stopEngine = [this](const std::string& processID) {
    return cleanStop(stopEngine(processID), "the import instance " + processID);
  };
  host.freePort = [] { return freeLoopbackPort(); };
  host.nameOrPortTaken = [](const workspace::State& state, const workspace::Service& service) {
    return nameOrPortTaken(state, service);
  };
  host.registerService = [this](const core::Context& ctx, const workspace::Service& service,
                                std::string_view conflict) { return registerService(ctx, root, service, conflict); };
  return dbimport::Importer(std::move(host));
}

}  // namespace vqx::control
