/*
 * Plays the rest of the stack around a running connection manager. SetUp registers the real CM
 * handler and puts a recorder on the other queues, except the security controller's when
 * g_rigRealSc is set. Posted messages are run to idle, so what the CM sent in reply is already in
 * the shared recording when a helper returns. Reading a message marks it as taken, and the
 * recorded payloads are released through free_recorded at TearDown. startUp plays the opening
 * exchange in order: vendor echoes, DM answers, RFCOMM's confirmation, and last the synchronous
 * registration.
 */
#include "tests/cm_core/cm_rig.h"

#include <atomic>
#include <cstring>

#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "stack/bnep/bnep_prim.h"
#include "stack/dm/dm_lib.h"
#include "stack/hci/hci_adapter.h"
#include "stack/hci/vendor_cmd_task.h"
#include "stack/l2cap/l2cap_lib.h"
#include "stack/rfcomm/rfc_lib.h"

std::vector<RigMsg> &g_rigRecorded = taskrig::g_recorded;
std::atomic<bool> g_rigRealSc{false};

namespace {

void register_all(uint16_t inst)
{
    for (const DovraTask &t : dovra_task_table) {
        if (t.queue == &cmQueue)
            sched_register_task(t.queue, cmDeinit, cmInit, cmHandler, inst);
        else if (t.queue == &scQueue && g_rigRealSc)
            sched_register_task(t.queue, t.deinit, t.init, t.handler, inst);
        else
            sched_register_task(t.queue, nullptr, nullptr, taskrig::recorder, inst);
    }
}

// Each class has its own way to free nested buffers. The cases that return have handed the whole
// message to one of the stack's free functions; those that break still need the pfree at the end
// for the message itself, so turning one into the other would leak it or free it twice.
void free_recorded(const RigMsg &m)
{
    if (!m.payload)
        return;
    switch (m.cls) {
    case CLASS_DM:
        if (m.queue == dmQueue)
            dmFreeDownPrim(m.payload);
        else
            dmFreeUpPrim(m.payload);
        return;
    case CLASS_L2CAP:
        l2caFreePrim(m.payload);
        return;
    case CLASS_VENDOR:
    case CLASS_VENDOR2:
        pfree(((VendorCmdMsg *)m.payload)->data);
        break;
    case CLASS_BNEP:
        bnepFreePrim(m.payload);
        return;
    case CLASS_RFCOMM:
        rfcFreePrim(m.payload);
        return;
    case CM_PRIM:
        if (m.type() < CM_UPSTREAM_FIRST) {
            cmFreeDownPrim(m.payload);
            return;
        }
        cmFreeUpstreamPrim(CM_PRIM, m.payload);
        break;
    default:
        break;
    }
    pfree(m.payload);
}

} // namespace

void CmRig::SetUp()
{
    inst_ = taskrig::startRecording(register_all);
    ASSERT_NE(inst_, nullptr);
    // The first run lets the CM's init and the messages it posts finish, so a test body starts
    // with the opening requests already recorded.
    run();
}

void CmRig::TearDown()
{
    taskrig::stopRecording(inst_, free_recorded);
}

void CmRig::run()
{
    sched_run_until_idle(10000);
}

void CmRig::advance(uint32_t us)
{
    taskrig::advanceClock(us);
    run();
}

void CmRig::post(MsgClass cls, void *payload)
{
    sched_post_message(cmQueue, cls, payload);
    run();
}

std::vector<RigMsg> CmRig::take(QueueId queue)
{
    return taskrig::takeRecorded(queue);
}

RigMsg CmRig::nextDm()
{
    // Iterates by reference so that the mark lands in the recording itself; the value returned is
    // a copy and stays usable when later posts make the vector grow.
    for (RigMsg &m : g_rigRecorded)
        if (m.queue == dmQueue && !m.taken) {
            m.taken = true;
            return m;
        }
    return {dmQueue, CLASS_DM, nullptr, true};
}

std::vector<PrimType> CmRig::dmTypes()
{
    std::vector<PrimType> out;
    for (const RigMsg &m : take(dmQueue))
        out.push_back(m.type());
    return out;
}

// One pass only: the run at the end may make the CM post further vendor requests, which is why the
// start-up helpers repeat the call until it returns 0.
int CmRig::echoVendor()
{
    int n = 0;
    for (RigMsg &m : g_rigRecorded) {
        if (m.queue != vendorCmdQueue || m.cls != CLASS_VENDOR || m.taken)
            continue;
        VendorCmdMsg *v = (VendorCmdMsg *)m.payload;
        HciVendorDataInd *ind = (HciVendorDataInd *)sched_zalloc(sizeof(HciVendorDataInd));
        ind->type = HCI_VENDOR_TYPE_UP;
        ind->data = v->data;
        ind->length = v->length;
        // The buffer now belongs to the indication; clearing the pointer keeps free_recorded from
        // releasing it again with the request.
        v->data = nullptr;
        sched_post_message(cmQueue, CLASS_VENDOR, ind);
        m.taken = true;
        ++n;
    }
    // Running waits until the loop is over, because the recorder appends to the vector being
    // iterated.
    run();
    return n;
}

void CmRig::dmStatus(PrimType type, uint8_t status)
{
    DmStatusHead *p = (DmStatusHead *)sched_zalloc(256); // room for any answer layout, zeroed
    p->type = type;
    p->user = cmQueue;
    p->status = status;
    post(CLASS_DM, p);
}

void CmRig::dmLocalVersion(uint8_t status, uint8_t lmpVersion, uint16_t hciRevision)
{
    DmReadLocalVersionCfm *p = (DmReadLocalVersionCfm *)sched_zalloc(sizeof(DmReadLocalVersionCfm));
    p->type = DM_READ_LOCAL_VERSION_CFM;
    p->user = cmQueue;
    p->status = status;
    p->ret.lmpVersion = lmpVersion;
    p->ret.hciRevision = hciRevision;
    post(CLASS_DM, p);
}

void CmRig::openStartup()
{
    while (echoVendor() > 0) {
    }
    take(dmQueue);
    DmRegisterCfm *reg = (DmRegisterCfm *)sched_zalloc(sizeof(DmRegisterCfm));
    reg->type = DM_REGISTER_CFM;
    post(CLASS_DM, reg);
    take(dmQueue);
}

void CmRig::startUp()
{
    while (echoVendor() > 0) {
    }
    // Each answer can bring out the next request, so requests are fetched one by one instead of in
    // a batch. The loop ends when none is left, and after 64 rounds at the latest; a type without
    // a case is consumed unanswered.
    for (int guard = 0; guard < 64; ++guard) {
        RigMsg m = nextDm();
        if (!m.payload)
            break;
        switch (m.type()) {
        case DM_REGISTER_REQ: {
            DmRegisterCfm *c = (DmRegisterCfm *)sched_zalloc(sizeof(DmRegisterCfm));
            c->type = DM_REGISTER_CFM;
            post(CLASS_DM, c);
            break;
        }
        case OP_READ_LOCAL_VERSION:
            dmLocalVersion(0, 10, 0);
            break;
        case OP_WRITE_PAGE_TIMEOUT:
            dmStatus(DM_WRITE_PAGE_TIMEOUT_CFM, 0);
            break;
        case OP_WRITE_PAGE_SCAN_ACTIVITY:
            dmStatus(DM_WRITE_PAGE_SCAN_ACTIVITY_CFM, 0);
            break;
        case OP_WRITE_INQUIRY_SCAN_TYPE:
            dmStatus(DM_WRITE_INQUIRY_SCAN_TYPE_CFM, 0);
            break;
        case OP_WRITE_INQUIRY_MODE:
            dmStatus(DM_WRITE_INQUIRY_MODE_CFM, 0);
            break;
        case DM_SET_BT_VERSION_REQ:
            dmStatus(DM_SET_BT_VERSION_CFM, 0);
            break;
        case OP_WRITE_PAGE_SCAN_TYPE:
            dmStatus(DM_WRITE_PAGE_SCAN_TYPE_CFM, 0);
            break;
        case OP_READ_LOCAL_NAME:
            dmStatus(DM_READ_LOCAL_NAME_CFM, 0);
            break;
        case OP_WRITE_INQUIRY_SCAN_ACTIVITY:
            dmStatus(DM_WRITE_INQUIRY_SCAN_ACTIVITY_CFM, 0);
            break;
        case OP_WRITE_VOICE_SETTING:
            dmStatus(DM_WRITE_VOICE_SETTING_CFM, 0);
            break;
        case OP_WRITE_EIR:
            dmStatus(DM_WRITE_EIR_CFM, 0);
            break;
        case OP_WRITE_CLASS_OF_DEVICE:
            dmStatus(DM_WRITE_CLASS_OF_DEVICE_CFM, 0);
            break;
        case OP_WRITE_SCAN_ENABLE:
            dmStatus(DM_WRITE_SCAN_ENABLE_CFM, 0);
            break;
        default:
            break;
        }
    }
    take(rfcRouterQueue);
    // RFCOMM's answer to its start: the synchronous-link registration follows.
    PrimType *rfcCfm = (PrimType *)sched_zalloc(32);
    *rfcCfm = 2; // RfcInitCfm
    post(CLASS_RFCOMM, rfcCfm);
    RigMsg reg = nextDm();
    // A failed expectation does not stop here: the confirmation below is posted either way, and
    // the null check keeps type() off an absent message.
    EXPECT_EQ(reg.payload ? reg.type() : 0, DM_SYNC_REGISTER_REQ);
    DmSyncRegisterCfm *c = (DmSyncRegisterCfm *)sched_zalloc(sizeof(DmSyncRegisterCfm));
    c->type = DM_SYNC_REGISTER_CFM;
    post(CLASS_DM, c);
}

void CmRig::dmAclOpenCfm(const BdAddr &addr, uint8_t success)
{
    auto *c = (DmAclOpenCfm *)sched_zalloc(sizeof(DmAclOpenCfm));
    c->type = DM_ACL_OPEN_CFM;
    c->user = cmQueue;
    c->addr = addr;
    c->success = success;
    dmRaw(c);
}

void CmRig::dmModeChange(const BdAddr &addr, uint8_t status, uint8_t mode, uint16_t interval)
{
    auto *ind = (DmModeChangeInd *)sched_zalloc(sizeof(DmModeChangeInd));
    ind->type = DM_MODE_CHANGE_IND;
    ind->status = status;
    ind->addr = addr;
    ind->mode = mode;
    ind->interval = interval;
    dmRaw(ind);
}

void CmRig::aclUp(const BdAddr &addr)
{
    DmAclOpenedInd *ind = (DmAclOpenedInd *)sched_zalloc(sizeof(DmAclOpenedInd));
    ind->type = DM_ACL_OPENED_IND;
    ind->addr = addr;
    dmRaw(ind);
    take(dmQueue); // the remote-features read
    DmReadRemoteFeaturesCfm *f = (DmReadRemoteFeaturesCfm *)sched_zalloc(sizeof(DmReadRemoteFeaturesCfm));
    f->type = DM_READ_REMOTE_FEATURES_CFM;
    f->addr = addr;
    dmRaw(f);
    // Clears what the CM has told the security controller by now, so a test's next take of that
    // queue holds only later messages.
    take(scQueue);
}
