// Sniff sub-rating: the sets a profile gives its link, and the ACL's
// sub-rating written as the tightest latency and the longest timeouts of
// the device's sniffing links.
#include "drivers/profile_managers/connection_manager/cm_subrating.h"

#include <cstring>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_link_mode.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_mode_links.h"
#include "stack/dm/dm_lib.h"

namespace {

// Controllers below this version byte have no sub-rating.
constexpr uint8_t kSubratingVersion = 4;

// Finds the connected link a request means and fills in its mode view. The message type selects
// the table: RFCOMM needs link id and server channel to match, L2CAP the channel id, and BNEP the
// link id. Returns false if there is no such link.
bool link_of(CmData *cm, const CmSniffSubratingLinkReq *r, CmModeLink *out)
{
    uint8_t kind = r->type == CM_RFC_SNIFF_SUBRATING_REQ    ? CM_KIND_RFC
                   : r->type == CM_L2CA_SNIFF_SUBRATING_REQ ? CM_KIND_L2CA
                                                            : CM_KIND_BNEP;
    uint8_t n = kind == CM_KIND_RFC ? CM_RFC_SLOTS : kind == CM_KIND_L2CA ? CM_L2CA_SLOTS : CM_BNEP_SLOTS;
    for (uint8_t i = 0; i < n; ++i) {
        bool match = false;
        if (kind == CM_KIND_RFC) {
            const theLogicalLink &l = cm->rfcVar.connectionVar[i];
            match = l.linkId == r->link && l.serverChannel == r->serverChannel;
        } else if (kind == CM_KIND_L2CA) {
            // Channel id 0 never matches, so a request without a channel cannot pick a slot whose
            // id is 0.
            match = r->link != 0 && cm->l2caVar.connectVar[i].cid == r->link;
        } else {
            match = cm->bnepVar.connectVar[i].linkId == r->link;
        }
        // A matching slot that is not connected does not end the search; a later slot may hold the
        // live link.
        if (match && cmModeLinkGet(cm, kind, i, out) && cmModeLinkConnected(*out))
            return true;
    }
    return false;
}

// The pointers are cleared after the release so that the request, which stays in recvMsgP, no
// longer refers to freed sets.
void free_sets(CmSniffSubratingLinkReq *r)
{
    pfree(r->sniff);
    pfree(r->park);
    pfree(r->subrating);
    r->sniff = r->park = r->subrating = nullptr;
}

// Writes the device's sub-rating; the DM lock stays until its confirm.
void write_for(CmData *cm, const BdAddr *addr)
{
    bool any = false, allGiven = true;
    // The start values suit the comparisons below: latency looks for a minimum, the timeouts for a
    // maximum. Sniffing links with (400, 100, 50) and (200, 40, 80) give 200, 100 and 80, which
    // satisfies both.
    uint16_t latency = 0xFFFF, remote = 0, local = 0;
    cmModeLinksOf(cm, addr, [&](const CmModeLink &l) {
        if (!cmModeLinkConnected(l) || l.lp->currentMode != CM_LINK_MODE_SNIFF)
            return true;
        any = true;
        // Sub-rating applies to the whole ACL, so one sniffing link without a set is enough to
        // turn the write into zeros for all of them.
        if (l.lp->subrating != 1) {
            allGiven = false;
            return true;
        }
        if (l.lp->subratingValues[0] < latency)
            latency = l.lp->subratingValues[0];
        if (l.lp->subratingValues[1] > remote)
            remote = l.lp->subratingValues[1];
        if (l.lp->subratingValues[2] > local)
            local = l.lp->subratingValues[2];
        return true;
    });
    // This also catches the case of no sniffing link, where latency would otherwise still be
    // 0xFFFF.
    if (!any || !allGiven)
        latency = remote = local = 0;
    dmSendSniffSubratingReq(addr, latency, remote, local);
}

} // namespace

// Posts the request to the CM's own queue instead of writing at once, so the write runs as request
// 63, an owner that the confirm handler knows. The address is copied into the message.
void cmSniffSubratingReqSend(const BdAddr *addr)
{
    CmSniffSubratingReq *r = (CmSniffSubratingReq *)sched_zalloc(sizeof *r);
    r->type = CM_SNIFF_SUBRATING_REQ;
    r->addr = *addr;
    sched_post_message(cmQueue, CM_PRIM, r);
}

void cmLinkSniffSubratingReqHandler(CmData *cm)
{
    CmSniffSubratingLinkReq *r = (CmSniffSubratingLinkReq *)cm->recvMsgP;
    CmModeLink l;
    // Each path without a write must release the DM lock itself, because no confirmation will come
    // to do it.
    if (!link_of(cm, r, &l)) {
        free_sets(r);
        cmDmLockRelease();
        return;
    }
    CmLinkLowPower &lp = *l.lp;
    lp.priority = r->priority;
    // A missing sniff or park set leaves the link's earlier values in place, whereas a missing
    // sub-rating set switches the link's sub-rating off.
    if (r->sniff)
        memcpy(lp.sniff, r->sniff, sizeof lp.sniff);
    if (r->park)
        memcpy(lp.park, r->park, sizeof lp.park);
    lp.subrating = r->subrating ? 1 : 0;
    if (r->subrating)
        memcpy(lp.subratingValues, r->subrating, sizeof lp.subratingValues);
    // This must be read before free_sets, which sets the pointer to null.
    bool given = r->subrating != nullptr;
    free_sets(r);
    if (cm->version < kSubratingVersion || !given) {
        memset(lp.subratingValues, 0, sizeof lp.subratingValues);
        cmDmLockRelease();
        return;
    }
    // Only a link in sniff mode causes a write now; its confirmation releases the lock. In other
    // modes the values stay with the link, and write_for counts them once it is sniffing.
    if (lp.currentMode == CM_LINK_MODE_SNIFF) {
        write_for(cm, l.addr);
        return;
    }
    cmDmLockRelease();
}

void cmSniffSubratingReqHandler(CmData *cm)
{
    // The request carries only the address; the values are worked out from the links as they stand
    // when it is handled.
    write_for(cm, &((const CmSniffSubratingReq *)cm->recvMsgP)->addr);
}

void cmDmSniffSubratingCfmHandler(CmData *cm)
{
    if (!cm->dmLockHeld)
        return;
    // The lock is released only if one of the four sub-rating requests owns it. A confirmation
    // that arrives under another owner must leave that owner's lock alone.
    switch (cm->dmLockOwner) {
    case CM_RFC_SNIFF_SUBRATING_REQ:
    case CM_L2CA_SNIFF_SUBRATING_REQ:
    case CM_BNEP_SNIFF_SUBRATING_REQ:
    case CM_SNIFF_SUBRATING_REQ:
        cmDmLockRelease();
        break;
    default:
        break;
    }
}

void cmDmSniffSubratingIndHandler(CmData *cm)
{
    const DmSniffSubratingInd *d = (const DmSniffSubratingInd *)cm->recvMsgP;
    if (d->status != 0)
        return;
    CmAclRecord *a = nullptr;
    // Without an ACL record for the address there is nowhere to keep the values, and the
    // indication is dropped.
    if (cmAclRecordFind(&cm->dmSide, &d->addr, &a) == CM_ACL_NONE)
        return;
    a->subrating = 1;
    // The record holds four words, with transmit and receive latency apart, so its indices do not
    // match a link's three-word set, where the timeouts are at 1 and 2.
    a->subratingValues[0] = d->maxTxLatency;
    a->subratingValues[1] = d->maxRxLatency;
    a->subratingValues[2] = d->minRemoteTimeout;
    a->subratingValues[3] = d->minLocalTimeout;
}
