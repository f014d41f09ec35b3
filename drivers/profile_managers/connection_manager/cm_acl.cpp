// ACL records: filled on the way up (observer told, role switches decided,
// role discovery or remote features asked for), cleared on the way down
// (the detach completed, a lost hands-free phone called back 1 s later);
// detach of one ACL or of every ACL without protected links, one at a time.
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_data.h"

#include <cstring>

#include "apps/hfp_app.h"
#include "apps/spp_app.h"
#include "core/command_channel.h"
#include "core/dovra_log.h"
#include "core/service_globals.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_identity.h"
#include "drivers/profile_managers/connection_manager/cm_link_status_maps.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_prim.h"

namespace {

constexpr uint8_t REASON_CONNECTION_TIMEOUT = 0x08;
// Results of CM_ACL_DETACH_CFM: 20 when another detach is still running, 28 when no record
// qualified.
constexpr uint8_t DETACH_RUNNING = 20;
constexpr uint8_t DETACH_NOTHING = 28;

bool inUse(const CmAclRecord &r) { return !deviceAddrIsZero(&r.addr); }

// The zeroed address is what marks a record free. The two 0xFFFF values have to be set after the
// memset.
void clearRecord(CmAclRecord &r)
{
    memset(&r, 0, sizeof r);
    r.handle = 0xFFFF;
    r.rfcValue = 0xFFFF;
}

void detachIndSend(QueueId q, const BdAddr *addr, uint8_t reason)
{
    auto *p = primNew<CmAclDetachInd>(CM_ACL_DETACH_IND);
    p->addr = *addr;
    p->reason = reason;
    sched_post_message(q, CM_PRIM, p);
}

// The first record marked for detach gets its request; 0 when none is left.
int detachNext(CmDmSide *d)
{
    // The mark stays set when the request goes out; detachComplete clears it before calling here
    // again, otherwise the same record would be picked twice.
    for (CmAclRecord &r : d->acl) {
        if (inUse(r) && r.detachPending) {
            dmSendAclDetachReq(&r.addr, CM_ACL_DETACH_REASON);
            return 1;
        }
    }
    return 0;
}

// Marks the records to detach, then requests only the first; each close asks for the next through
// detachComplete. With ACLs A, B and C and B protected, A and C are marked, A is requested, C
// follows when A has closed, and the requester gets result 0 when C has closed.
void detach(CmDmSide *d, const CmDmSideCore &core, QueueId requester, const BdAddr *addr, uint32_t protect)
{
    // detachRequester doubles as the running flag, so one detach is served at a time.
    if (d->aclVars.detachRequester != QUEUE_ID_NONE) {
        cmResultCfmSend(requester, CM_ACL_DETACH_CFM, DETACH_RUNNING);
        return;
    }
    // Without protect flags or without a linkCount callback the count is 0, and no ACL is held
    // back.
    auto protectedLinks = [&](const BdAddr *a) { return protect && core.linkCount ? core.linkCount(a, protect) : 0; };
    if (deviceAddrIsZero(addr)) {
        for (CmAclRecord &r : d->acl) {
            if (inUse(r) && protectedLinks(&r.addr) == 0)
                r.detachPending = 1;
        }
    } else {
        CmAclRecord *r = nullptr;
        // The lookup comes first: `r` is null when it fails and must not be used then.
        if (cmAclRecordFind(d, addr, &r) != CM_ACL_NONE && protectedLinks(addr) == 0)
            r->detachPending = 1;
    }
    d->aclVars.detachRequester = requester;
    if (!detachNext(d)) {
        // With nothing marked no close will end this detach, so the requester is cleared here;
        // otherwise later requests would be refused with 20.
        d->aclVars.detachRequester = QUEUE_ID_NONE;
        cmResultCfmSend(requester, CM_ACL_DETACH_CFM, DETACH_NOTHING);
    }
}

// Runs for the close of any recorded ACL, requested or not. Without a running detach only the
// observer is told.
void detachComplete(CmDmSide *d, CmAclRecord &r, const BdAddr *addr, uint8_t reason)
{
    r.detachPending = 0;
    QueueId observer = d->aclVars.detachObserver, requester = d->aclVars.detachRequester;
    if (observer != QUEUE_ID_NONE)
        detachIndSend(observer, addr, reason);
    // A queue that is both observer and requester gets one indication, not two.
    if (requester != QUEUE_ID_NONE && requester != observer)
        detachIndSend(requester, addr, reason);
    // The confirmation waits until no marked record is left; while detachNext still finds one, the
    // detach goes on.
    if (requester == QUEUE_ID_NONE || detachNext(d))
        return;
    cmResultCfmSend(requester, CM_ACL_DETACH_CFM, 0);
    d->aclVars.detachRequester = QUEUE_ID_NONE;
}

} // namespace

void cmAclInit(CmDmSide *d)
{
    for (CmAclRecord &r : d->acl)
        clearRecord(r);
    d->aclVars = CmAclVars{QUEUE_ID_NONE, QUEUE_ID_NONE, 0, 0, 0, 0};
}

// Only the timers are dealt with; the other fields keep their values until cmAclInit.
void cmAclDeinit(CmDmSide *d)
{
    for (CmAclRecord &r : d->acl) {
        if (r.rfcTimer != TIMER_ID_NONE)
            sched_cancel_timer(r.rfcTimer, nullptr, nullptr);
        r.rfcTimer = TIMER_ID_NONE;
    }
}

// Free records are skipped before the comparison, so an all-zero address is never found. `rec` may
// be null when only the index matters.
uint8_t cmAclRecordFind(CmDmSide *d, const BdAddr *addr, CmAclRecord **rec)
{
    for (uint8_t i = 0; i < CM_ACL_RECORDS; i++) {
        if (inUse(d->acl[i]) && deviceAddrEqual(&d->acl[i].addr, addr)) {
            if (rec)
                *rec = &d->acl[i];
            return i;
        }
    }
    if (rec)
        *rec = nullptr;
    return CM_ACL_NONE;
}

uint8_t cmAclRecordCount(const CmDmSide *d)
{
    uint8_t n = 0;
    for (const CmAclRecord &r : d->acl)
        n += inUse(r) ? 1 : 0;
    return n;
}

uint8_t cmAclRecordFirstWithoutRoleEnforcement(CmDmSide *d, CmAclRecord **rec)
{
    for (uint8_t i = 0; i < CM_ACL_RECORDS; i++) {
        if (inUse(d->acl[i]) && !d->acl[i].roleEnforced) {
            if (rec)
                *rec = &d->acl[i];
            return i;
        }
    }
    if (rec)
        *rec = nullptr;
    return CM_ACL_NONE;
}

// Fills the first free record, tells the observer, updates the role-switch wish, then posts one
// follow-up request to the CM's own queue: role discovery or remote features, never both.
void cmDmAclOpenedSuccessIndHandler(CmDmSide *d, const BdAddr *addr, uint8_t incoming, uint32_t cod,
                                    uint16_t defaultPolicy, const uint16_t defaultSets[6])
{
    for (CmAclRecord &r : d->acl) {
        if (inUse(r))
            continue;
        // Closing resets only a few fields, so the rest of the previous link's values must be
        // wiped before the record is used again.
        clearRecord(r);
        r.addr = *addr;
        r.linkPolicy = defaultPolicy;
        // The size is that of `sniff`, four words, so defaultSets[0] to [3] land here and [4] and
        // [5] become the park intervals below.
        memcpy(r.sniff, defaultSets, sizeof r.sniff);
        r.park[0] = defaultSets[4];
        r.park[1] = defaultSets[5];
        r.park[2] = r.park[3] = 0;
        memset(r.features, 0xFF, sizeof r.features);
        r.lsto = CM_ACL_LSTO_DEFAULT;
        r.incoming = incoming;
        r.classOfDevice = cod;
        // The side that pages starts as master, so an accepted link begins with the local device
        // as slave (1) and an outgoing one as master (0).
        r.role = incoming ? 1 : 0;
        if (d->aclVars.detachObserver != QUEUE_ID_NONE) {
            auto *p = primNew<CmAclOpenInd>(CM_ACL_OPEN_IND);
            p->addr = *addr;
            p->incoming = incoming;
            p->classOfDevice = cod;
            sched_post_message(d->aclVars.detachObserver, CM_PRIM, p);
        }
        break;
    }
    // The new record is already counted here, so the second ACL is the one that raises the wish;
    // roleSwitchForbidden raises it even with one.
    if (!d->aclVars.roleSwitchWanted && (d->aclVars.roleSwitchForbidden || cmAclRecordCount(d) >= 2))
        d->aclVars.roleSwitchWanted = 1;
    // This branch returns early, so it also leaves hfpConnectPending untouched.
    if (g_sppUser.load() == 0 && deviceAddrEqual(addr, &sppConnectAddr)) {
        sched_post_message(cmQueue, CM_PRIM, cmBuildRoleDiscoveryReq(cmQueue, *addr));
        DLOGD("%s find obd, so send CmRoleDiscoveryReqSend\n", "cmDmAclOpenedSuccessIndHandler");
        return;
    }
    sched_post_message(cmQueue, CM_PRIM, cmBuildReadRemoteFeaturesReq(cmQueue, *addr));
    DLOGD("%s ReadRemoteFeaturesReqSend\n", "cmDmAclOpenedSuccessIndHandler");
    // Only a pending connect at 1 moves on to 2; other values stay.
    if (hfpConnectPending == 1)
        hfpConnectPending = 2;
}

// Schedules the hands-free reconnect if needed, frees the record, carries a running detach
// forward, and finally reconsiders the role switch for the ACL that remains.
void cmDmAclCloseSuccessIndHandler(CmDmSide *d, const CmDmSideCore &core, const BdAddr *addr, uint8_t reason)
{
    DLOGD("%s #############reason(%02x)\n", "cmDmAclCloseSuccessIndHandler", reason);
    if (reason == REASON_CONNECTION_TIMEOUT && getHfpConnect_state() == 0) {
        DLOGD("%s because cur disconnected, remote devices connect timeout, delay 1s process(%04X:%02X:%06lX)\n",
              "cmDmAclCloseSuccessIndHandler", (unsigned)addr->nap, (unsigned)addr->uap, (unsigned long)addr->lap);
        // The timer is given no argument, so the address travels through set_cur_addr. The second
        // word holds the nap above the uap: nap 0x1234 and uap 0x56 give 0x12340056.
        set_cur_addr(addr->lap, (uint32_t)addr->uap | ((uint32_t)addr->nap << 16));
        sched_add_timer(CM_ACL_RECONNECT_US, disconnected_timeout_linkaddr, 0, nullptr);
    }
    CmAclRecord *r = nullptr;
    if (cmAclRecordFind(d, addr, &r) != CM_ACL_NONE) {
        // The copy keeps the address for the indications. The record is freed before
        // detachComplete so that neither detachNext nor the count below still sees it.
        BdAddr gone = r->addr;
        r->addr = BdAddr{0, 0, 0};
        r->rfcValue = 0xFFFF;
        if (r->rfcTimer != TIMER_ID_NONE)
            sched_cancel_timer(r->rfcTimer, nullptr, nullptr);
        r->rfcTimer = TIMER_ID_NONE;
        detachComplete(d, *r, &gone, reason);
    }
    // Only the step down to exactly one ACL matters: going from three to two, or from one to none,
    // changes nothing, and neither does any close while roleSwitchForbidden is set.
    if (d->aclVars.roleSwitchForbidden || cmAclRecordCount(d) != 1)
        return;
    d->aclVars.roleSwitchWanted = 0;
    if (!d->aclVars.roleSwitchOnClose)
        return;
    // One record is in use at this point; its ACL is asked to take the role last wanted, through a
    // message handled after this close.
    for (CmAclRecord &left : d->acl) {
        if (!inUse(left))
            continue;
        auto *p = primNew<CmSetRoleReq>(CM_SET_ROLE_REQ);
        p->addr = left.addr;
        p->role = d->aclVars.roleWanted;
        sched_post_message(cmQueue, CM_PRIM, p);
        break;
    }
}

void cmDmAclOpenFailedHandler(CmDmSide *d, const BdAddr *addr)
{
    // The remote-name request's page opened no ACL: without this the
    // request would wait for a name that never comes.
    if (!d->identity.nameRunning || !d->identity.nameSent || !deviceAddrEqual(addr, &d->identity.nameAddr))
        return;
    // The failure is posted in the form of DM's own confirmation. An open that failed for another
    // address, or before the name request was sent, was filtered out above.
    auto *p = static_cast<DmRemoteNameCfm *>(sched_zalloc(sizeof(DmRemoteNameCfm)));
    p->type = DM_REMOTE_NAME_CFM;
    p->user = cmQueue;
    p->status = 4;
    p->addr = *addr;
    sched_post_message(cmQueue, CLASS_DM, p);
}

void disconnected_timeout_linkaddr(uint16_t, void *)
{
    BdAddr a;
    get_cur_addr(&a);
    // Checked again because a connect may have begun during the delay.
    if (getHfpConnect_state() != 0) {
        DLOGD("%s start already connecting  %04X:%02X:%06lX return\n", "disconnected_timeout_linkaddr",
              (unsigned)a.nap, (unsigned)a.uap, (unsigned long)a.lap);
        return;
    }
    DLOGD("%s start connect %04X:%02X:%06lX\n", "disconnected_timeout_linkaddr", (unsigned)a.nap, (unsigned)a.uap,
          (unsigned long)a.lap);
    hfp_connect(a.lap, (uint32_t)a.uap | ((uint32_t)a.nap << 16), 1);
}

void cmAclDetachObserveHandler(CmDmSide *d, const CmAclDetachObserveReq *req)
{
    d->aclVars.detachObserver = req->queueId;
}

void cmAclDetachHandler(CmDmSide *d, const CmDmSideCore &core, const CmAclDetachReq *req)
{
    // Flags of 0 protect nothing, so links on the ACL do not prevent its detach.
    detach(d, core, req->queueId, &req->addr, 0);
}

void cmAclDetachExtHandler(CmDmSide *d, const CmDmSideCore &core, const CmAclDetachExtReq *req)
{
    detach(d, core, req->queueId, &req->addr, req->flags);
}

void cmReadLinkStatusReqHandler(CmDmSide *d, const CmReadLinkStatusReq *req)
{
    CmAclRecord *r = nullptr;
    bool found = cmAclRecordFind(d, &req->addr, &r) != CM_ACL_NONE;
    auto *cfm = primNew<CmReadLinkStatusCfm>(CM_READ_LINK_STATUS_CFM);
    // Status 0 is also the active mode, so only `result` tells a missing ACL from an active one.
    cfm->status = found ? r->mode : 0;
    cfm->result = found ? CM_RESULT_SUCCESS : CM_RESULT_NO_CONNECTION;
    sched_post_message(req->queueId, CM_PRIM, cfm);
    cmDmLockRelease();
}

void cmAclModeChanged(CmDmSide *d, const BdAddr *addr, uint8_t mode, uint16_t interval)
{
    CmAclRecord *r = nullptr;
    // A mode change for an address without a record is dropped.
    if (cmAclRecordFind(d, addr, &r) == CM_ACL_NONE)
        return;
    r->mode = mode;
    r->interval = interval;
}
