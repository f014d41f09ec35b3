/*
 * Stands between the RFCOMM task and a single user. An RfcInitReq records the user's queue and
 * goes on to RFCOMM with the router's queue in its place, so upward primitives arrive here and are
 * readdressed to the user. Each handler call takes at most one message, and its primitive is
 * either posted on or freed. Until an RfcInitReq has come there is no user, and upward primitives
 * are freed.
 */
#include "stack/rfcomm/rfc_router.h"

#include "core/task_table.h"
#include "stack/common/msg_block.h"
#include "stack/rfcomm/rfc_core.h"
#include "stack/rfcomm/rfc_lib.h"
#include "stack/rfcomm/rfc_records.h"

namespace {

void deliver(RfcRouter *r, void *prim)
{
    if (r->user == QUEUE_ID_NONE) {
        rfcFreePrim(prim);
        return;
    }
    // The second 16-bit word is the queue field that follows the type in upward primitives.
    static_cast<uint16_t *>(prim)[1] = r->user;
    sched_post_message(r->user, CLASS_RFCOMM, prim);
}

void route(RfcRouter *r, void *prim)
{
    switch (*static_cast<PrimType *>(prim)) {
    case RFC_INIT_REQ: {
        auto *p = static_cast<RfcInitReq *>(prim);
        // Save the user's queue before the next line overwrites it in the same primitive.
        r->user = p->queue;
        p->queue = rfcRouterQueue;
        p->reportFlag = 1;
        p->unused = 1;
        p->reportThreshold = 3;
        p->reportInterval = 0;
        sched_post_message(rfcQueue, CLASS_RFCOMM, p);
        return;
    }
    case RFC_INIT_CFM:
    case RFC_REGISTER_CFM:
    case RFC_START_IND:
    case RFC_START_CFM:
    case RFC_START_COMPLETE_IND:
    case RFC_CLOSE_IND:
    case RFC_ESTABLISH_IND:
    case RFC_ESTABLISH_CFM:
    case RFC_RELEASE_IND:
    case RFC_FCON_IND:
    case RFC_FCON_CFM:
    case RFC_FCOFF_IND:
    case RFC_FCOFF_CFM:
    case RFC_DATAWRITE_CFM:
    case RFC_CONTROL_IND:
    case RFC_LINESTATUS_IND:
    case RFC_PARNEG_IND:
    case RFC_PARNEG_CFM:
    case RFC_PORTNEG_IND:
    case RFC_PORTNEG_CFM:
    case RFC_TEST_CFM:
        deliver(r, prim);
        return;
    case RFC_DATAREAD_IND: {
        auto *ind = static_cast<RfcDataReadInd *>(prim);
        if (ind->mux == RFC_MUX_ID_NONE && ind->length == 0) {
            rfcFreePrim(prim); // a statistics report
            return;
        }
        // The user takes its data as one flat buffer, named by both pointers.
        ind->data = ind->data2 = msgBlockChainFlatten(static_cast<MsgBlock *>(ind->data), &ind->length);
        deliver(r, prim);
        return;
    }
    // RfcNscInd ends here, as do downward types other than RfcInitReq.
    default:
        rfcFreePrim(prim);
        return;
    }
}

} // namespace

void rfcRouterInit(void **inst)
{
    auto *r = static_cast<RfcRouter *>(sched_zalloc(sizeof(RfcRouter)));
    // Set explicitly, because deliver compares with QUEUE_ID_NONE and not with zero.
    r->user = QUEUE_ID_NONE;
    *inst = r;
}

void rfcRouterDeinit(void **inst)
{
    // Primitives still queued can own buffers, so they are released one by one before the instance
    // goes.
    rfcDrain(rfcRouterQueue, CLASS_RFCOMM, rfcFreePrim);
    if (*inst)
        pfree(*inst);
    *inst = nullptr;
}

void rfcRouterHandler(void **inst)
{
    void *prim = nullptr;
    if (rfcTakePrim(rfcRouterQueue, CLASS_RFCOMM, &prim))
        route(static_cast<RfcRouter *>(*inst), prim);
}
