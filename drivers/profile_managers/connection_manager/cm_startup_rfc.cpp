// Start-up hands on to RFCOMM once the controller is configured.
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_pending.h"

namespace {

// RFCOMM's init request as its router takes it, whole: the router fills the
// fields behind the value before passing it on.
struct CmRfcInitReq {
    PrimType type;
    uint16_t queue;
    uint16_t value;
    uint8_t reportFlag;
    uint16_t unused;
    uint16_t reportThreshold;
    uint16_t reportInterval;
};
constexpr PrimType kRfcInitReq = 1;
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
