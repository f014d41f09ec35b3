// The low-power mode engine from arbitrary sequences: ACLs up and down,
// links of the three kinds in any state and mode, their requests, the CM's
// own mode requests, mode changes and link-policy answers of the device
// manager (link policy, remote features), and the re-pairing timer; the CM's own queue runs its dispatch
// with the locks. Checked as they arrive: every mode indication carries a
// result the engine can give, and the engine's state stays one of its six.
// Input: records of a kind byte, a length byte and that many bytes.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_rfc.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_bnep.h"
#include "drivers/profile_managers/connection_manager/cm_data.h"
#include "drivers/profile_managers/connection_manager/cm_dm_dispatch.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/scheduler/sched.h"
#include "stack/dm/dm_lib.h"
#include "stack/bnep/bnep_prim.h"
#include "stack/dm/dm_prim.h"
#include "stack/l2cap/l2cap_lib.h"
#include "stack/rfcomm/rfc_lib.h"
#include "tests/cm_fuzz/cm_fuzz_input.h"

namespace {

// The scheduler reads time only through fuzz_clock, so timers advance with the input and not with
// real time. The value carries over from one input to the next and is never reset.
uint32_t s_now = 1000;
uint32_t fuzz_clock() { return s_now; }

// A closed list of result codes: a mode indication with a result outside it ends the run, so a new
// result of the engine must be added here too.
bool resultKnown(uint8_t r)
{
    for (uint8_t k : {0, 1, 20, 28, 30, 31, 32, 35})
        if (r == k)
            return true;
    return false;
}

// Only the three mode indications are judged; for other types the function returns before the
// comparison, since their result would stay at the initial 0 and say nothing.
void check(const void *prim)
{
    uint8_t result = 0;
    switch (*static_cast<const PrimType *>(prim)) {
    case CM_RFC_MODE_CHANGE_IND: result = static_cast<const CmRfcModeChangeInd *>(prim)->result; break;
    case CM_L2CA_MODE_CHANGE_IND: result = static_cast<const CmL2caModeChangeInd *>(prim)->result; break;
    case CM_BNEP_MODE_CHANGE_IND: result = static_cast<const CmBnepModeChangeInd *>(prim)->result; break;
    default: return;
    }
    if (!resultKnown(result))
        abort();
}

// The CM's own queue as its task runs it.
void cmRun(void **)
{
    MsgClass cls = 0;
    void *p = nullptr;
    if (!sched_take_message(cmQueue, &cls, &p))
        return;
    CmData *cm = cmData;
    // Messages can still arrive once LLVMFuzzerTestOneInput has cleared cmData; they are freed
    // here without a dispatch.
    if (!cm) {
        cmFreeMessage(cls, p);
        return;
    }
    cm->recvMsgP = p;
    if (cls == CM_PRIM)
        cmPrimDispatch(cm);
    else if (cls == CLASS_DM)
        cmDmEventDispatch(cm);
    // The message is freed here only if recvMsgP still points to it. A handler that keeps or
    // forwards the message must therefore clear the pointer, or it would be freed twice.
    if (cm->recvMsgP)
        pfree(cm->recvMsgP);
    cm->recvMsgP = nullptr;
    // Tested after every message, so a state past the last one aborts at the message that caused
    // it.
    if (cm->dmVar.linkPolicyState > LINK_POLICY_INIT_l2CA_SCO_STATE)
        abort();
}

// Plays every task except the CM: it takes one message, checks it if it is a CM primitive, and
// frees it with the function of its class, because a primitive may own further buffers.
void drain(void **)
{
    uint16_t q = sched_running_task();
    MsgClass cls = 0;
    void *p = nullptr;
    if (!sched_take_message(q, &cls, &p))
        return;
    if (cls == CLASS_L2CAP) {
        l2caFreeDownPrim(p);
        return;
    }
    if (cls == CLASS_BNEP) {
        bnepFreePrim(p);
        return;
    }
    if (cls == CLASS_RFCOMM) {
        rfcFreePrim(p);
        return;
    }
    if (cls == CLASS_DM) {
        // Device manager primitives travel both ways under one class, so the receiving queue
        // decides: on dmQueue it is a request going down, on any other queue an event going up.
        if (q == dmQueue)
            dmFreeDownPrim(p);
        else
            dmFreeUpPrim(p);
        return;
    }
    if (cls == CM_PRIM) {
        check(p);
        if (*static_cast<const PrimType *>(p) < CM_UPSTREAM_FIRST) {
            cmFreeDownPrim(p);
            return;
        }
        // Unlike the other branches this one does not return: the message itself is still released
        // by the pfree below.
        cmFreeUpstreamPrim(cls, p);
    }
    pfree(p);
}

void table(uint16_t instance)
{
    sched_register_task(&cmQueue, nullptr, nullptr, cmRun, instance);
    // The channel sides' continuations send on to L2CAP, BNEP and RFCOMM as well.
    for (QueueId *q : {&dmQueue, &scQueue, &sdQueue, &hfpAppQueue, &avQueue, &sppAppQueue, &pbapAppQueue,
                       &l2capRouterQueue, &bnepQueue, &rfcQueue, &rfcRouterQueue})
        sched_register_task(q, nullptr, nullptr, drain, instance);
}

using Reader = CmFuzzReader;
// Kept small so that ACL events, links and answers often meet on the same device.
constexpr uint8_t DEVICES = 3;

void post(MsgClass cls, void *p) { sched_post_message(cmQueue, cls, p); }

// A link of a kind in one of the states the engine tells apart, or another.
void setLink(CmData *cm, Reader &r)
{
    // One row per kind, in the order of the switch below: idle, two transitional states,
    // connected, and one more state.
    static const uint32_t states[3][5] = {
        {idle_s, rfcConnectInit_s, rfcReleaseInit_s, rfcConnected_s, rfcRelease_s},
        {idle_s, l2capConnectInit_s, l2capReleaseInit_s, l2capConnected_s, l2capRelease_s},
        {idle_s, bnepConnectInit_s, bnepDisconnectInit_s, bnepConnected_s, bnepConnect_s},
    };
    // For example, bytes 4, 6, 3 give kind 1, slot 2 and l2capConnected_s, so the channel gets cid
    // 0x42.
    uint8_t kind = r.u8() % 3, index = r.u8() % 4;
    uint32_t state = states[kind][r.u8() % 5];
    BdAddr a = r.addr(DEVICES);
    CmLinkLowPower *lp = nullptr;
    switch (kind) {
    case 0: {
        theLogicalLink &l = cm->rfcVar.connectionVar[index];
        l.state = state;
        l.addr = a;
        l.owner = hfpAppQueue;
        // Ids are derived from the slot, here and in the other two kinds, so that the mode
        // requests built in one() can find the link again.
        l.linkId = (uint8_t)(0x10 + index);
        l.serverChannel = (uint8_t)(index + 1);
        l.sco.handle = r.u8() & 1 ? 0x0040 : CM_SCO_HANDLE_NONE;
        lp = &l.lp;
        break;
    }
    case 1: {
        l2CaConnection &c = cm->l2caVar.connectVar[index];
        c.state = state;
        c.addr = a;
        c.owner = avQueue;
        c.cid = (uint16_t)(0x40 + index);
        c.sco.handle = r.u8() & 1 ? 0x0041 : CM_SCO_HANDLE_NONE;
        lp = &c.lp;
        break;
    }
    default: {
        bnepConnection &b = cm->bnepVar.connectVar[index];
        b.state = state;
        b.addr = a;
        b.linkId = (uint16_t)(0x100 + index);
        lp = &b.lp;
        break;
    }
    }
    // Written straight into the slot, so the requested and the current mode may disagree with each
    // other and with the ACL's mode. The engine has to cope with each mix.
    lp->requestedMode = r.u8() % 4;
    lp->currentMode = r.u8() % 4;
    lp->priority = r.u8();
    lp->subrating = r.u8() & 1;
    for (uint16_t &v : lp->sniff)
        v = r.u16();
}

// Turns one record into one step. Some kinds post a message to the CM's queue, while others change
// links, ACL records, the timer or the clock directly, as if earlier traffic had left them so.
void one(CmData *cm, uint8_t kind, Reader &r)
{
    switch (kind % 10) {
    case 0: {
        auto *p = primNew<DmAclOpenedInd>(DM_ACL_OPENED_IND);
        p->addr = r.addr(DEVICES);
        p->incoming = r.u8() & 1;
        post(CLASS_DM, p);
        break;
    }
    case 1: {
        auto *p = primNew<DmAclClosedInd>(DM_ACL_DISCONNECTED_IND);
        p->addr = r.addr(DEVICES);
        p->reason = r.u8();
        post(CLASS_DM, p);
        break;
    }
    case 2:
        setLink(cm, r);
        break;
    case 3: {
        // The same index arithmetic as in setLink; a slot that no record has filled yields a
        // request for a link the CM may not know.
        uint8_t k = r.u8() % 3, index = r.u8() % 4, mode = r.u8() % 4;
        if (k == 0)
            post(CM_PRIM, cmBuildRfcModeChangeReq((uint8_t)(0x10 + index), (uint8_t)(index + 1), mode));
        else if (k == 1)
            post(CM_PRIM, cmBuildL2caModeChangeReq((uint16_t)(0x40 + index), mode));
        else
            post(CM_PRIM, cmBuildBnepModeChangeReq((uint16_t)(0x100 + index), mode));
        break;
    }
    case 4: {
        // The index reaches 8, past the four slots setLink fills, so the engine is also asked
        // about entries no link record has set.
        uint8_t k = r.u8() % 6, index = r.u8() % 9, mode = r.u8() % 4;
        cmDmModeChangeReqSend(k, index, mode);
        break;
    }
    case 5: {
        static const uint8_t statuses[] = {0, 0, 0x02, 0x08, 0x0C, 0x11, 0x13, 0x22};
        auto *p = primNew<DmModeChangeInd>(DM_MODE_CHANGE_IND);
        uint8_t s = r.u8();
        // Small bytes pick from the table, larger ones are the status itself: 4 gives 0x0C, and
        // 0x13 stays 0x13. Success comes only from bytes 0 and 1.
        p->status = s < 8 ? statuses[s] : s;
        p->addr = r.addr(DEVICES);
        p->mode = r.u8() % 4;
        p->interval = r.u16();
        post(CLASS_DM, p);
        break;
    }
    case 6: {
        // Either answer may come without a request outstanding, or for another device than the one
        // asked about.
        if (r.u8() & 1) {
            auto *p = primNew<DmWriteLinkPolicyCfm>(DM_WRITE_LINK_POLICY_CFM);
            p->addr = r.addr(DEVICES);
            post(CLASS_DM, p);
        } else {
            auto *p = primNew<DmReadRemoteFeaturesCfm>(DM_READ_REMOTE_FEATURES_CFM);
            p->addr = r.addr(DEVICES);
            post(CLASS_DM, p);
        }
        break;
    }
    case 7: {
        BdAddr a = r.addr(DEVICES);
        CmAclRecord *rec = nullptr;
        // Only a record that exists is changed; otherwise rec stays null. The remaining bytes are
        // then left unread.
        if (cmAclRecordFind(&cm->dmSide, &a, &rec) != CM_ACL_NONE) {
            // The low four bits are kept, so 0x2C becomes 0x0C, which allows sniff and park. The
            // mode is drawn separately and may be one this policy forbids.
            rec->linkPolicy = (uint16_t)(r.u8() & 0x0F);
            rec->mode = r.u8() % 4;
        }
        break;
    }
    case 8: {
        BdAddr a = r.addr(DEVICES);
        if (r.u8() & 1)
            cmRepairTimerStart(cm, &a);
        else
            cmRepairTimerStop(cm);
        break;
    }
    default:
        // Up to 65535000 clock units in one step; a value of 300 is already enough for the
        // re-pairing timer to fall due.
        s_now += (uint32_t)r.u16() * 1000u;
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    cmFuzzSchedulerOnce(fuzz_clock, table);
    CmData *cm = cmFuzzIdleCm();
    cm->vendorLockHeld = 0;
    // Each input starts from an idle CM, and its records are applied in order to that one
    // instance.
    cmFuzzRecords(data, size, [&](uint8_t kind, Reader &r) { one(cm, kind, r); });
    cmRepairTimerStop(cm);
    // Whatever waits for a lock goes with the instance.
    MsgClass cls;
    void *p;
    // These messages left cmQueue while a lock was held, so cmRun will not see them again; they
    // are released before the queues go with cm.
    for (MsgSaveQueue *q : {&cm->dmSaveQueue, &cm->serviceSaveQueue})
        while (msgSaveQueueTake(q, &cls, &p))
            cmFreeMessage(cls, p);
    cmDmSideDeinit(&cm->dmSide);
    // Cleared before the last scheduler run, so that cmRun discards what is still queued and does
    // not touch the freed instance.
    cmData = nullptr;
    pfree(cm);
    // The reconnect timers of this input must not fire into the next one.
    s_now += 2000000;
    sched_run_until_idle(1000);
    return 0;
}
