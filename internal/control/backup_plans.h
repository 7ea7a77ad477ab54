// The work of the backup-plans.* rows of the operation table. None takes the
// operation slot at this level: a run holds its plan lock for its whole
// length and takes the slot only inside the export and prune hooks.
#pragma once

#include "internal/control/operations.h"

namespace vqx::control {

Response backupPlanSet(Manager& m, const Call& call);
Response backupPlanList(Manager& m, const Call& call);
Response backupPlanStatus(Manager& m, const Call& call);
Response backupPlanRun(Manager& m, const Call& call);
Response backupPlanDisable(Manager& m, const Call& call);
Response backupPlanRemoteList(Manager& m, const Call& call);
Response backupPlanDownload(Manager& m, const Call& call);
Response backupPlanRecover(Manager& m, const Call& call);
// Any other operation of the family.
Response backupPlanUnknown(Manager& m, const Call& call);

}  // namespace vqx::control
