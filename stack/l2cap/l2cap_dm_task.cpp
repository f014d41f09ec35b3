// Task 5: the device manager's primitives to L2CAP, and its direct call for
// a link L2CAP did not open.
#include "core/dovra_log.h"
#include "core/task_table.h"
#include "stack/dm/dm_lib.h"
#include "stack/l2cap/l2cap_channel.h"
#include "stack/l2cap/l2cap_dm_entry.h"
#include "stack/l2cap/l2cap_link.h"
#include "stack/l2cap/l2cap_task.h"

namespace {

// A completed-packets event arrives as blocks of this many handle/count pairs, so pair 17 is entry
// 1 of block 1 (17 / 16 = 1, 17 % 16 = 1).
constexpr unsigned PAIRS_PER_BLOCK = 16;

void on_open_cfm(void *prim)
{
    auto *cfm = static_cast<DmL2capAclOpenCfm *>(prim);
    L2capLink *link = l2capFindLinkByAddr(&cfm->addr);
    // The link can be gone by the time the confirmation arrives; the result then has no taker and
    // is dropped.
    if (!link)
        return;
    L2capLinkOpened opened{cfm->handle, cfm->addr};
    // Both outcomes carry the same argument, but the failure action does not read it. The link
    // must not be used after this call, because a failed open frees it.
    l2capLinkEvent(link, cfm->status == 0 ? L2CAP_LEV_OPEN_CFM_OK : L2CAP_LEV_OPEN_CFM_FAIL, &opened);
}

void on_closed(void *prim)
{
    auto *ind = static_cast<DmL2capAclClosedInd *>(prim);
    // An unknown handle is ignored. This covers a link L2CAP closed itself, since that path frees
    // the link right after sending the close request.
    if (L2capLink *link = l2capFindLinkByHandle(ind->handle))
        l2capLinkEvent(link, L2CAP_LEV_CLOSED_IND, &ind->reason);
}

void on_buffer(void *prim)
{
    auto *ind = static_cast<DmL2capBufferInd *>(prim);
    l2capPool.maxAclLength = ind->aclLength;
    l2capPool.buffers = ind->aclCount;
    l2capPool.freeCredits = ind->aclCount;
    // The first indication confirms the registrations listed at that time. Later ones stop here
    // and just refresh the sizes and credits above, so no user is confirmed twice from here.
    if (l2capPool.confirmed)
        return;
    l2capPool.confirmed = 1;
    for (L2capPsmReg *r = l2capRegistrations; r; r = r->next)
        l2capSendRegisterCfm(r->queue, r->psm);
}

void on_completed(void *prim)
{
    auto *ind = static_cast<DmL2capCompletedPacketsInd *>(prim);
    // The loop is bounded by the reported count and by the capacity of the block array, and a null
    // block ends it early.
    for (unsigned i = 0; i < ind->count && i < PAIRS_PER_BLOCK * HCI_EV_NOCP_BLOCKS; i++) {
        const HciEvCompletedPair *block = ind->blocks[i / PAIRS_PER_BLOCK];
        if (!block)
            break;
        l2capCompletedPackets(block[i % PAIRS_PER_BLOCK].handle, block[i % PAIRS_PER_BLOCK].completed);
    }
}

void on_host_flow(void *prim) { l2capHostFlowSet(static_cast<DmL2capHostFlowInd *>(prim)->value); }

void on_access(void *prim)
{
    auto *cfm = static_cast<DmSmAccessCfm *>(prim);
    L2capLink *link = l2capFindLinkByAddr(&cfm->addr);
    // The second context word holds the local CID of the channel that asked, so the answer finds
    // its channel again without a pointer that could have gone stale.
    L2capChannel *ch = link ? l2capLinkChannelByLocal(link, (uint16_t)cfm->context[1]) : nullptr;
    if (!ch)
        return;
    uint8_t result = cfm->status;
    l2capChannelEvent(ch, result == 0 ? L2CAP_CEV_ACCESS_OK : L2CAP_CEV_ACCESS_FAIL, &result);
}

void on_channel_list(void *prim)
{
    if (l2capPool.flagMode == 1)
        return;
    auto *ind = static_cast<DmSmChannelListInd *>(prim);
    // The flag is rebuilt from the new list: a PSM that is no longer listed loses it. Zero entries
    // are skipped as empty slots.
    for (L2capPsmReg *r = l2capRegistrations; r; r = r->next) {
        r->flag = 0;
        for (uint16_t v : ind->values)
            if (v && v == r->psm)
                r->flag = 1;
    }
}

struct Handler {
    PrimType type;
    void (*fn)(void *prim);
};

// The handlers here borrow the primitive and must not free it. DM_L2CAP_ACL_OPENED_IND is absent
// because its handler frees its own argument.
const Handler kHandlers[] = {
    {DM_L2CAP_ACL_OPEN_CFM, on_open_cfm},
    {DM_L2CAP_ACL_CLOSED_IND, on_closed},
    {DM_L2CAP_BUFFER_IND, on_buffer},
    {DM_L2CAP_COMPLETED_PACKETS_IND, on_completed},
    {DM_L2CAP_HOST_FLOW_IND, on_host_flow},
    {DM_SM_ACCESS_CFM, on_access},
    {DM_SM_CHANNEL_LIST_IND, on_channel_list},
};

} // namespace

// Takes ownership of the primitive. A link already being opened to the same address is reused, so
// two sides connecting at once end up with one link.
void l2capDmAclOpenedHandler(DmL2capAclOpenedInd *prim)
{
    L2capLink *link = l2capFindLinkByAddr(&prim->addr);
    if (!link)
        link = l2capLinkNew(&prim->addr, 0);
    L2capLinkOpened opened{prim->handle, prim->addr};
    l2capLinkEvent(link, L2CAP_LEV_OPENED_IND, &opened);
    pfree(prim);
}

void l2capDmTaskDeinit(void **)
{
    MsgClass cls = 0;
    void *prim = nullptr;
    // Queued messages are freed by class: device manager primitives may own further buffers, while
    // other classes are released as one flat block.
    while (sched_take_message(l2capDmQueue, &cls, &prim)) {
        if (cls == CLASS_DM)
            dmFreeUpPrim(prim);
        else if (prim)
            pfree(prim);
    }
}

void l2capDmTaskHandler(void **)
{
    MsgClass cls = 0;
    void *prim = nullptr;
    if (!sched_take_message(l2capDmQueue, &cls, &prim) || !prim)
        return;
    if (cls != CLASS_DM) {
        pfree(prim);
        return;
    }
    PrimType type = *static_cast<PrimType *>(prim);
    // This case returns early, because falling through to the common free below would release the
    // primitive twice.
    if (type == DM_L2CAP_ACL_OPENED_IND) {
        l2capDmAclOpenedHandler(static_cast<DmL2capAclOpenedInd *>(prim));
        return;
    }
    for (const Handler &h : kHandlers) {
        if (h.type == type) {
            h.fn(prim);
            break;
        }
    }
    // The free comes after the handler, since handlers pass pointers into the primitive, such as
    // the close reason, on to the link. A type without a handler is simply released.
    dmFreeUpPrim(prim);
}
