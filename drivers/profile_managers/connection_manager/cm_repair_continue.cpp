// A re-pairing the security controller ran for a failed connect has ended:
// the side whose connect holds the service lock goes on or fails.
#include "drivers/profile_managers/connection_manager/cm_bnep.h"
#include "drivers/profile_managers/connection_manager/cm_pending.h"

void cmRepairContinue(CmData *cm, uint8_t repaired)
{
    if (!cm->serviceLockHeld)
        return;
    switch (cm->serviceLockOwner) {
    case CM_CONNECT_REQ:
    case CM_CONNECT_EXT_REQ:
        cmRfcRepairContinue(cm, repaired);
        break;
    case CM_L2CA_CONNECT_REQ:
        cmL2caRepairContinue(cm, repaired);
        break;
    case CM_BNEP_CONNECT_REQ:
        cmBnepRepairContinue(cm, repaired);
        break;
    default:
        break;
    }
}
