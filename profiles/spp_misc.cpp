// SPP messages taken in every state: the data-path queue, the security
// words, the registry of instance queues and the cleanup of a gone queue.
#include "core/task_table.h"
#include "drivers/profile_managers/security_controller/sc_prim.h"
#include "profiles/spp_inst.h"

namespace {

// The zeroed memory gives unset fields a defined value: the data-path confirm below never writes
// its result, so it goes out as 0, SPP_RESULT_SUCCESS.
template <typename T> T *upNew(PrimType type)
{
    T *m = (T *)sched_zalloc(sizeof(T));
    m->type = type;
    return m;
}

void securityCfm(uint16_t queue, PrimType type, uint8_t result)
{
    SppResultCfm *m = upNew<SppResultCfm>(type);
    m->result = result;
    sched_post_message(queue, SPP_PRIM, m);
}

} // namespace

void sppRegisterDataPathReq(SppInstance *inst)
{
    // Stored before the answer is posted, because the confirm goes to the newly registered queue
    // and not to the application.
    inst->dataPathQueue = ((SppQueueReq *)inst->msg)->queue;
    SppResultCfm *m = upNew<SppResultCfm>(SPP_REGISTER_DATA_PATH_HANDLE_CFM);
    sched_post_message(inst->dataPathQueue, SPP_PRIM, m);
}

void sppSetIncomingSecurityReq(SppInstance *inst)
{
    const SppSetSecurityReq *r = (SppSetSecurityReq *)inst->msg;
    // The level is turned into a security word inside the instance, which sppConnectAbleSend reads
    // for later connect-able requests. The conversion's result goes back to the requester
    // unchanged.
    uint8_t result = scSecLevelToIncoming(&inst->incomingSecurity, r->level, 0, SEC_LEVEL_DEFAULT_IN);
    securityCfm(r->queue, SPP_SET_INCOMING_SECURITY_CFM, result);
}

void sppSetOutgoingSecurityReq(SppInstance *inst)
{
    const SppSetSecurityReq *r = (SppSetSecurityReq *)inst->msg;
    uint8_t result = scSecLevelToOutgoing(&inst->outgoingSecurity, r->level, 0, SEC_LEVEL_DEFAULT_OUT);
    securityCfm(r->queue, SPP_SET_OUTGOING_SECURITY_CFM, result);
}

void sppRegisterInstanceQid(SppInstance *inst)
{
    // Only the instance whose own queue is sppQueue owns a registry; in the others this request
    // does nothing.
    if (!inst->registry)
        return;
    SppRegistryNode *n = inst->registry;
    while (n->next)
        n = n->next;
    // The walk above stops at the last node, so only that one can have room. A fresh node comes
    // zeroed, which makes its count 0 and its next null.
    if (n->count >= SPP_REGISTRY_NODE_QUEUES) {
        n->next = (SppRegistryNode *)sched_zalloc(sizeof(SppRegistryNode));
        n = n->next;
    }
    n->queues[n->count++] = ((SppQueueReq *)inst->msg)->queue;
    inst->instanceCount++;
}

void sppGetInstancesQidReq(SppInstance *inst)
{
    if (!inst->registry)
        return;
    SppGetInstancesQidCfm *m = upNew<SppGetInstancesQidCfm>(SPP_GET_INSTANCES_QID_CFM);
    m->count = inst->instanceCount;
    // With no queues registered the confirm still goes out, with count 0 and a null array.
    if (m->count) {
        m->queues = (uint16_t *)sched_alloc(sizeof(uint16_t) * m->count);
        uint8_t i = 0;
        // Both loops also stop at m->count, the size of the array, so the copy cannot run past it
        // whatever the nodes hold.
        for (SppRegistryNode *n = inst->registry; n && i < m->count; n = n->next)
            for (uint8_t k = 0; k < n->count && i < m->count; k++)
                m->queues[i++] = n->queues[k];
    }
    sched_post_message(((SppQueueReq *)inst->msg)->queue, SPP_PRIM, m);
}

void sppCleanup(SppInstance *inst)
{
    const SppCleanupMsg *c = (SppCleanupMsg *)inst->msg;
    if (c->type != 0)
        return;
    if (c->queue == inst->appQueue) {
        inst->connectStage = SPP_STAGE_NONE;
        inst->state = SPP_ST_IDLE;
        sppStatusIndSend(inst, nullptr, 0, 0);
    }
    if (c->queue == inst->dataPathQueue) {
        SppDataPathStatusInd *m = upNew<SppDataPathStatusInd>(SPP_DATA_PATH_STATUS_IND);
        m->queue = inst->ownQueue;
        m->status = SPP_DATA_PATH_LOST;
        sppPostApp(inst, m);
        // From here sppDataPath falls back to the application's queue.
        inst->dataPathQueue = SPP_QUEUE_NONE;
    }
}

// A table entry naming this is not null, so in the connection manager table it also keeps
// dispatchCm from its fallback switch. The task handler still frees the message.
void sppIgnore(SppInstance *)
{
}
