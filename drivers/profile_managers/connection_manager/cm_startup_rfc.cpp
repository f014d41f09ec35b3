// Start-up hands on to RFCOMM once the controller is configured.
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_pending.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_sync.h"
#include "stack/rfcomm/rfc_lib.h"
#include "stack/rfcomm/rfc_prim.h"

namespace {

// The value RFCOMM's init confirm echoes back.
constexpr uint16_t kRfcInitValue = 3;

} // namespace

void cmStartupRfcInit(CmData *) { rfcRouteInitReq(cmQueue, kRfcInitValue); }

bool cmStartupRfcInitCfm(CmData *cm)
{
    if (!cm->recvMsgP || *(const PrimType *)cm->recvMsgP != RFC_INIT_CFM || cm->globalState != startup_s)
        return false;
    dmSendSyncRegisterReq(cmQueue, 0);
    dmSyncSetOfferArmed(cmScoOfferArmed);
    return true;
}
