// Start-up hands on to RFCOMM once the controller is configured.
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_pending.h"
#include "stack/dm/dm_lib.h"

namespace {

// RFCOMM's init request as its router takes it.
struct CmRfcInitReq {
    PrimType type;
    uint16_t queue;
    uint16_t value;
};
constexpr PrimType kRfcInitReq = 1;
constexpr PrimType kRfcInitCfm = 2;
constexpr uint16_t kRfcInitValue = 3;

} // namespace

void cmStartupRfcInit(CmData *)
{
    CmRfcInitReq *req = (CmRfcInitReq *)sched_zalloc(sizeof(CmRfcInitReq));
    req->type = kRfcInitReq;
    req->queue = cmQueue;
    req->value = kRfcInitValue;
    sched_post_message(rfcRouterQueue, CLASS_RFCOMM, req);
}

bool cmStartupRfcInitCfm(CmData *cm)
{
    if (!cm->recvMsgP || *(const PrimType *)cm->recvMsgP != kRfcInitCfm || cm->globalState != startup_s)
        return false;
    dmSendSyncRegisterReq(cmQueue, 0);
    return true;
}
