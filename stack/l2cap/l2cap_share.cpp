// Sharing the controller's ACL buffers between connected links, completed
// packets coming back, and host-to-controller flow control.
#include "core/task_table.h"
#include "stack/dm/dm_prim.h"
#include "stack/l2cap/l2cap_core.h"
#include "stack/l2cap/l2cap_link.h"

namespace {

// Splits the controller's ACL buffers evenly between the links flagged as shared, and batches the
// host's own completed-packet reports. A credit is held in the pool's freeCredits, in a link's
// credits or in its inFlight count, and the functions here move it between them. Links joining or
// leaving change the quota of those that stay, and completed packets refill the link they came
// from before the rest of the list. In the other direction, delivered packets add up per link
// until the pool's total passes a threshold and one request carries them to the device manager.
constexpr unsigned PAIRS_PER_BLOCK = 16;

// Rounds down: 8 buffers over 3 links give 2 each, and the other 2 stay in the pool. The test for
// no links avoids a division by zero.
uint16_t share_now() { return l2capPool.connectedLinks ? (uint16_t)(l2capPool.buffers / l2capPool.connectedLinks) : 0; }

void set_shares(const L2capLink *except)
{
    // Lowers credits at once but does not raise them. With 8 buffers, a lone link holding 8 drops
    // to 4 when a second joins, and 4 go to freeCredits. A link below a raised quota waits for a
    // later refill.
    uint16_t share = share_now();
    for (L2capLink *l = l2capPool.links; l; l = l->next) {
        if (!l->shared || l == except)
            continue;
        l->quota = share;
        if (l->credits > share) {
            l2capPool.freeCredits = (uint16_t)(l2capPool.freeCredits + l->credits - share);
            l->credits = share;
        }
    }
}

// Credits up to the link's quota; returns what it took.
uint16_t fill_to_quota(L2capLink *link, uint16_t available)
{
    // A link may hold more than a lowered quota, and the plain difference would then wrap to a
    // large unsigned number.
    uint16_t room = link->quota > link->credits ? (uint16_t)(link->quota - link->credits) : 0;
    uint16_t take = available < room ? available : room;
    link->credits = (uint16_t)(link->credits + take);
    return take;
}

} // namespace

uint16_t l2capTakeCredits(uint16_t wanted)
{
    uint16_t take = wanted < l2capPool.freeCredits ? wanted : l2capPool.freeCredits;
    l2capPool.freeCredits = (uint16_t)(l2capPool.freeCredits - take);
    return take;
}

void l2capLinkShareAdd(L2capLink *link)
{
    if (!link->shared) {
        link->shared = 1;
        l2capPool.connectedLinks++;
    }
    // The link is counted before this call, so the share already includes it, and the others give
    // up their excess first so that the pool has credits to take.
    set_shares(link);
    link->quota = share_now();
    link->credits = (uint16_t)(link->credits + l2capTakeCredits(link->quota > link->credits ? (uint16_t)(link->quota - link->credits) : 0));
}

void l2capLinkShareRemove(L2capLink *link)
{
    // Unsent credits and packets still in flight both return to the pool. Zeroing the two counts
    // makes a second call add nothing.
    l2capPool.freeCredits = (uint16_t)(l2capPool.freeCredits + link->credits + link->inFlight);
    link->credits = 0;
    link->inFlight = 0;
    // Counted by the flag set when the share was added, so that a link that
    // leaves with nothing lent still gives its place back.
    if (!link->shared)
        return;
    link->shared = 0;
    link->quota = 0;
    l2capPool.connectedLinks--;
    if (l2capPool.connectedLinks)
        set_shares(link);
}

void l2capCompletedPackets(uint16_t handle, uint16_t count)
{
    uint16_t surplus = count;
    L2capLink *link = l2capFindLinkByHandle(handle);
    if (link) {
        link->inFlight = link->inFlight > count ? (uint16_t)(link->inFlight - count) : 0;
        // The reporting link is served first. With quota 4, credits 3 and count 3 it takes 1, and
        // the surplus of 2 goes to the pool for the others.
        surplus = (uint16_t)(count - fill_to_quota(link, count));
        if (l2capLinkCreditsBack(link))
            link = nullptr;
    }
    l2capPool.freeCredits = (uint16_t)(l2capPool.freeCredits + surplus);
    for (L2capLink *l = l2capPool.links; l && l2capPool.freeCredits;) {
        // Read before l2capLinkCreditsBack runs, so that the walk does not follow l after the
        // call.
        L2capLink *next = l->next;
        uint16_t took = fill_to_quota(l, l2capPool.freeCredits);
        l2capPool.freeCredits = (uint16_t)(l2capPool.freeCredits - took);
        if (took)
            l2capLinkCreditsBack(l);
        l = next;
    }
}

static void host_completed_report()
{
    auto *req = static_cast<DmHostNumCompletedPacketsReq *>(sched_zalloc(sizeof(DmHostNumCompletedPacketsReq)));
    req->hdr.opcode = DM_HOST_NUM_COMPLETED_PACKETS_REQ;
    unsigned pairs = 0;
    // Links beyond the room of one request keep their completedToReport for a later one.
    for (L2capLink *l = l2capPool.links; l && pairs < PAIRS_PER_BLOCK * HCI_NOCP_BLOCKS; l = l->next) {
        if (!l->completedToReport)
            continue;
        // Blocks are allocated as they are reached: the 17th pair has index 16 and opens block 1
        // at slot 0.
        unsigned b = pairs / PAIRS_PER_BLOCK;
        if (!req->blocks[b])
            req->blocks[b] = static_cast<HciCompletedPkts *>(sched_zalloc(sizeof(HciCompletedPkts) * PAIRS_PER_BLOCK));
        req->blocks[b][pairs % PAIRS_PER_BLOCK] = {l->handle, l->completedToReport};
        l2capPool.toReport = l2capPool.toReport > l->completedToReport ? (uint16_t)(l2capPool.toReport - l->completedToReport) : 0;
        l->completedToReport = 0;
        pairs++;
    }
    req->count = (uint8_t)pairs;
    sched_post_message(dmAclQueue, CLASS_DM, req);
}

void l2capPacketDelivered(L2capLink *link)
{
    if (!l2capPool.hostFlow)
        return;
    // The count moves from received to completedToReport, and received is cleared below so that
    // the same packets are not reported twice.
    link->completedToReport = (uint8_t)(link->completedToReport + link->received);
    l2capPool.toReport = (uint16_t)(l2capPool.toReport + link->received);
    link->received = 0;
    if (l2capPool.toReport > L2CAP_HOST_FLOW_THRESHOLD)
        host_completed_report();
}

void l2capHostFlowSet(uint8_t on)
{
    l2capPool.hostFlow = on ? 1 : 0;
    if (on)
        return;
    // Counts gathered so far are dropped, so none of them turn up in a report after flow control
    // is switched on again.
    l2capPool.toReport = 0;
    for (L2capLink *l = l2capPool.links; l; l = l->next) {
        l->completedToReport = 0;
        l->received = 0;
    }
}
