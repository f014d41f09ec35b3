// Arbitrary device-manager events through the connection manager's DM
// dispatch (cmDmEventDispatch, on an idle cmData): inquiry results of the
// three kinds, remote names, local names, remote features and ACL ups and
// downs, between inquiry and name requests. Every answer is checked as it
// arrives: inquiry EIR data of at most 240 bytes of whole structures, names
// of at most 40 characters. Input: records of a kind byte, a length byte and
// that many bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_data.h"
#include "drivers/profile_managers/connection_manager/cm_dm_dispatch.h"
#include "drivers/profile_managers/connection_manager/cm_identity.h"
#include "drivers/profile_managers/connection_manager/cm_inquiry.h"
#include "drivers/profile_managers/connection_manager/cm_scan_cache.h"
#include "drivers/scheduler/sched.h"
#include "platform/android_log.h"
#include "stack/dm/dm_lib.h"
#include "tests/cm_fuzz/cm_fuzz_input.h"

namespace {

// The time given to the scheduler stands still while the records of one input run and only moves
// forward between inputs, so one input sees the same time for each of its events.
uint32_t s_now = 1000;
uint32_t fuzz_clock() { return s_now; }

// The size bounds the scan, so an unterminated name is caught as well: with the 41 bytes the
// callers pass, a buffer without a zero gives 41, which is over 40 and aborts.
void check_name(const char *name, size_t size)
{
    if (strnlen(name, size) > CM_NAME_MAX)
        abort();
}

void check(void *prim)
{
    switch (*static_cast<const PrimType *>(prim)) {
    case CM_INQUIRY_RESULT_IND: {
        auto *p = static_cast<const CmInquiryResultInd *>(prim);
        // Length and pointer must agree: a result without data carries a null pointer, one with
        // data a real one.
        if ((p->eirLength == 0) != (p->eir == nullptr))
            abort();
        uint32_t at = 0;
        // Steps from structure to structure, each a length byte and that many bytes. Lengths 3 and
        // 2 move the offset 0, 4, 7, which must then equal eirLength.
        while (at < p->eirLength) {
            // A zero length byte is padding, which the connection manager must have cut off before
            // it passes the data on.
            if (p->eir[at] == 0)
                abort();
            at += 1u + p->eir[at];
        }
        // A last structure that claims more bytes than are left takes the offset past eirLength
        // and ends here.
        if (at != p->eirLength || at > 240)
            abort();
        break;
    }
    case CM_READ_REMOTE_NAME_CFM: check_name(static_cast<CmReadRemoteNameCfm *>(prim)->name, CM_NAME_MAX + 1); break;
    case CM_REMOTE_NAME_COPY_IND: check_name(static_cast<CmRemoteNameCopyInd *>(prim)->name, CM_NAME_MAX + 1); break;
    case CM_READ_LOCAL_NAME_CFM: check_name(static_cast<CmReadLocalNameCfm *>(prim)->name, CM_NAME_MAX + 1); break;
    default: break;
    }
}

// Serves every registered queue and takes one message per run. The queue and the message class
// together decide which function frees the message, because requests going down and answers going
// up own different parts.
void drain(void **)
{
    uint16_t q = sched_running_task();
    MsgClass cls = 0;
    void *p = nullptr;
    if (!sched_take_message(q, &cls, &p))
        return;
    if (cls == CLASS_DM) {
        dmFreeDownPrim(p);
    } else if (q == cmQueue) {
        cmFreeDownPrim(p);
    } else {
        // The check has to come before the freeing, since it reads the name or the EIR data.
        // cmFreeUpstreamPrim leaves the primitive itself to the pfree after it.
        check(p);
        cmFreeUpstreamPrim(cls, p);
        pfree(p);
    }
}

// All queues share one handler, which asks sched_running_task which of them it is serving.
void table(uint16_t instance)
{
    for (QueueId *q : {&dmQueue, &cmQueue, &scQueue, &sdQueue, &pbapAppQueue})
        sched_register_task(q, nullptr, nullptr, drain, instance);
}

using Reader = CmFuzzReader;
// Passed to every r.addr call, so that requests and events draw on the same few devices and can
// meet on one address.
constexpr uint8_t DEVICES = 4;

// The DM primitive through the CM's dispatch, which frees it.
void dispatch(CmData *cm, void *prim)
{
    cm->recvMsgP = prim;
    cmDmEventDispatch(cm);
    // Frees what the dispatch left in recvMsgP and not the pointer passed in, so the dispatch
    // decides what is still there to free.
    pfree(cm->recvMsgP);
    cm->recvMsgP = nullptr;
}

// Returns a separately allocated event block filled from the input. The caller hangs it on a
// primitive and does not free it itself.
uint8_t *block(Reader &r)
{
    auto *b = static_cast<uint8_t *>(sched_zalloc(HCI_EV_BLOCK_LEN));
    r.bytes(b, HCI_EV_BLOCK_LEN);
    return b;
}

// Turns one record into one step. Cases 0, 5 and 13 call a request handler directly and free the
// request afterwards; the others build a device-manager primitive and send it through dispatch.
// The kind is folded by the remainder, so 16 acts as 2, and no kind byte is wasted.
void one(CmData *cm, CmDmSide *d, CmDmSideCore &core, uint8_t kind, Reader &r)
{
    switch (kind % 14) {
    case 0: {
        CmInquiryStartReq *q = cmBuildInquiryStartReq(pbapAppQueue, CM_IAC_LAP_GENERAL);
        // The flag stays in core for the later records of the same input, until another record of
        // this kind sets it again.
        core.startingUp = r.u8() & 1;
        cmInquiryStartReqHandler(d, core, q);
        pfree(q);
        break;
    }
    case 1: {
        auto *p = static_cast<DmStatusHead *>(sched_zalloc(sizeof(DmStatusHead)));
        p->type = r.u8() & 1 ? DM_INQUIRY_CFM : DM_INQUIRY_CANCEL_CFM;
        p->status = r.u8();
        dispatch(cm, p);
        break;
    }
    case 2:
    case 3: {
        auto *p = static_cast<DmInquiryResultInd *>(sched_zalloc(sizeof(DmInquiryResultInd)));
        p->type = kind % 14 == 2 ? DM_INQUIRY_RESULT_IND : DM_INQUIRY_RESULT_RSSI_IND;
        // The count is drawn apart from the number of blocks, so the handler also meets a count of
        // 200 with a single block of three entries, or with no block at all.
        p->count = r.u8();
        // The remainder gives zero up to HCI_INQ_BLOCKS blocks; the pointers not filled stay null
        // from the zeroed allocation.
        uint8_t blocks = r.u8() % (HCI_INQ_BLOCKS + 1);
        for (uint8_t b = 0; b < blocks; b++) {
            p->blocks[b] = static_cast<HciInquiryResponse *>(sched_zalloc(3 * sizeof(HciInquiryResponse)));
            for (int i = 0; i < 3; i++) {
                HciInquiryResponse &e = p->blocks[b][i];
                e.addr = r.addr(DEVICES);
                e.pageScanRepMode = r.u8();
                e.pageScanMode = r.u8();
                e.clockOffset = r.u16();
                // The cast makes the byte signed: 0xCE is read as -50.
                e.rssi = (int8_t)r.u8();
            }
        }
        dispatch(cm, p);
        break;
    }
    case 4: {
        auto *p = static_cast<DmExtendedInquiryResultInd *>(sched_zalloc(sizeof(DmExtendedInquiryResultInd)));
        p->type = DM_EXTENDED_INQUIRY_RESULT_IND;
        p->addr = r.addr(DEVICES);
        p->rssi = (int8_t)r.u8();
        uint8_t blocks = r.u8() % (HCI_EV_NAME_BLOCKS + 1);
        for (uint8_t b = 0; b < blocks; b++)
            p->eir[b] = block(r);
        dispatch(cm, p);
        break;
    }
    case 5: {
        // Two different requesters can ask for names, also for the same device while an earlier
        // request is still open.
        CmReadRemoteNameReq *q = cmBuildReadRemoteNameReq(r.u8() & 1 ? sdQueue : pbapAppQueue, r.addr(DEVICES));
        cmReadRemoteNameReqHandler(d, q);
        pfree(q);
        break;
    }
    case 6: {
        auto *c = static_cast<DmRemoteNameCfm *>(sched_zalloc(sizeof(DmRemoteNameCfm)));
        c->type = DM_REMOTE_NAME_CFM;
        c->status = r.u8();
        c->addr = r.addr(DEVICES);
        // Fills the whole field with raw bytes, so a terminating zero is not guaranteed and the
        // answer has to be cut by the handler.
        r.bytes(c->name, sizeof c->name);
        dispatch(cm, c);
        break;
    }
    case 7: {
        auto *c = static_cast<DmReadLocalNameCfm *>(sched_zalloc(sizeof(DmReadLocalNameCfm)));
        c->type = DM_READ_LOCAL_NAME_CFM;
        c->status = r.u8();
        uint8_t blocks = r.u8() % (HCI_EV_NAME_BLOCKS + 1);
        for (uint8_t b = 0; b < blocks; b++)
            c->ret.name[b] = block(r);
        // A local-name answer without a requester would be dropped. Setting one makes sure that
        // the name is delivered and gets checked.
        if (d->requester == QUEUE_ID_NONE)
            d->requester = pbapAppQueue;
        dispatch(cm, c);
        break;
    }
    case 8: {
        auto *p = static_cast<DmAclOpenedInd *>(sched_zalloc(sizeof(DmAclOpenedInd)));
        p->type = r.u8() & 1 ? DM_ACL_OPENED_IND : DM_ACL_CONNECTED_IND;
        p->addr = r.addr(DEVICES);
        p->incoming = r.u8() & 1;
        p->cod = 0x5A020C;
        p->status = r.u8() & 1 ? 0 : 4;
        dispatch(cm, p);
        break;
    }
    case 9: {
        auto *p = static_cast<DmReadRemoteFeaturesCfm *>(sched_zalloc(sizeof(DmReadRemoteFeaturesCfm)));
        p->type = DM_READ_REMOTE_FEATURES_CFM;
        p->addr = r.addr(DEVICES);
        p->status = r.u8();
        r.bytes(p->features, sizeof p->features);
        // Sets by hand the state a features request would have left: the lock held by that
        // request, for the address in this answer. The lock is cleared after the dispatch so that
        // the next record finds it free.
        cm->featuresAddr = p->addr;
        cm->dmLockHeld = 1;
        cm->dmLockOwner = CM_READ_REMOTE_FEATURES_REQ;
        dispatch(cm, p);
        cm->dmLockHeld = 0;
        break;
    }
    case 10: {
        auto *p = static_cast<DmAclClosedInd *>(sched_zalloc(sizeof(DmAclClosedInd)));
        p->type = r.u8() & 1 ? DM_ACL_CLOSED_IND : DM_ACL_DISCONNECTED_IND;
        p->addr = r.addr(DEVICES);
        p->reason = r.u8();
        dispatch(cm, p);
        break;
    }
    case 11:
    case 12: {
        auto *p = static_cast<DmAddrCfm *>(sched_zalloc(sizeof(DmAddrCfm)));
        p->type = kind % 14 == 11 ? DM_WRITE_CACHED_CLOCK_OFFSET_CFM : DM_WRITE_CACHED_PAGE_MODE_CFM;
        dispatch(cm, p);
        break;
    }
    case 13: {
        // The address is drawn freshly, so the cancel may hit a name request that is running or
        // waiting, or none.
        CmAddrReq *q = cmBuildCancelReadRemoteNameReq(pbapAppQueue, r.addr(DEVICES));
        cmCancelReadRemoteNameReqHandler(d, core, q);
        pfree(q);
        break;
    }
    }
}

} // namespace

// Each input gets its own connection manager state, replays its records on it and takes it down
// again. Only the scheduler and the clock carry over to the next input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    cmFuzzSchedulerOnce(fuzz_clock, table);
    CmData *cm = cmFuzzIdleCm();
    CmDmSide &d = cm->dmSide;
    d.eir = cmEirRecordNew();
    CmDmSideCore core{0, 0, 0, 0, 6, 0, nullptr};
    cmFuzzRecords(data, size, [&](uint8_t kind, Reader &r) { one(cm, &d, core, kind, r); });
    // The side lives inside cm, so it has to be taken down before cm is freed.
    cmDmSideDeinit(&d);
    cmData = nullptr;
    pfree(cm);
    // The reconnect timers of this input must not fire into the next one.
    s_now += 2000000;
    // Messages still queued are handed to drain here, so late answers are checked and freed too.
    sched_run_until_idle(1000);
    return 0;
}
