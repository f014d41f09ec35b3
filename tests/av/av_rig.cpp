/*
 * Runs the AV manager as the only live task; the other tasks are replaced by a recorder that keeps
 * what they are sent. Helpers play the connection manager: they build its messages, post them to
 * the AV queue and run the scheduler until idle, so the manager's reactions are recorded when a
 * helper returns. Reading a message marks it taken but leaves its payload with the recording until
 * TearDown. The set-up stages build on each other: streamStreaming opens the stream itself, but
 * streamOpen needs phoneConnected called before it.
 */
#include "tests/av/av_rig.h"

#include <cstring>

#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"

// Another name for the task rig's own recording, not a second list.
std::vector<AvRigMsg> &g_avRecorded = taskrig::g_recorded;
const BdAddr PHONE = {0x334455, 0x22, 0x0011};

namespace {

void register_all(uint16_t inst)
{
    for (const DovraTask &t : dovra_task_table) {
        // Only the AV task keeps its real handler, init and deinit. The others are registered with
        // neither init nor deinit, so nothing of them runs.
        if (t.queue == &avQueue)
            sched_register_task(t.queue, t.deinit, t.init, t.handler, inst);
        else
            sched_register_task(t.queue, nullptr, nullptr, taskrig::recorder, inst);
    }
}

// Requests to the connection manager and AV primitives go through their own free functions, since
// some hold a second buffer, such as the data of a CmL2caDataReq. Other payloads are plain blocks.
void free_recorded(const AvRigMsg &m)
{
    if (!m.payload)
        return;
    if (m.cls == CM_PRIM && m.type() < CM_UPSTREAM_FIRST) {
        cmFreeDownPrim(m.payload);
        return;
    }
    if (m.cls == AV_PRIM) {
        avFreePrim(m.payload);
        return;
    }
    pfree(m.payload);
}

// The message starts zeroed, so a field that a helper does not set reaches the manager as 0.
template <typename T> T *cm_up(PrimType type)
{
    T *m = (T *)sched_zalloc(sizeof(T));
    m->type = type;
    return m;
}

} // namespace

void AvRig::SetUp()
{
    inst_ = taskrig::startRecording(register_all);
    ASSERT_NE(inst_, nullptr);
    run();
}

void AvRig::TearDown()
{
    taskrig::stopRecording(inst_, free_recorded);
}

void AvRig::run()
{
    sched_run_until_idle(100000);
}

// Moving the clock alone handles nothing; the run afterwards lets the manager act on timers that
// have come due.
void AvRig::advance(uint32_t us)
{
    taskrig::advanceClock(us);
    run();
}

void AvRig::post(MsgClass cls, void *payload)
{
    sched_post_message(avQueue, cls, payload);
    run();
}

std::vector<AvRigMsg> AvRig::take(QueueId queue)
{
    return taskrig::takeRecorded(queue);
}

// Takes the untaken messages of one type and leaves the others for later calls, so it shows the
// order within a type but not between types. The copies share their payload with the recording and
// must not be freed by the caller.
std::vector<AvRigMsg> AvRig::cmOf(PrimType type)
{
    std::vector<AvRigMsg> out;
    for (AvRigMsg &m : g_avRecorded)
        if (m.queue == cmQueue && !m.taken && m.type() == type) {
            m.taken = true;
            out.push_back(m);
        }
    return out;
}

// Collects signalling packets in sending order and plays the lower layer's confirmations. The
// manager may hold a packet back until an earlier one is confirmed, so this repeats until a pass
// finds nothing new.
std::vector<Bytes> AvRig::sent(uint16_t cid)
{
    std::vector<Bytes> out;
    for (;;) {
        bool any = false;
        for (AvRigMsg &m : g_avRecorded) {
            if (m.queue != cmQueue || m.taken || m.type() != CM_L2CA_DATA_REQ)
                continue;
            const CmL2caDataReq *r = m.as<CmL2caDataReq>();
            if (r->cid != cid)
                continue;
            m.taken = true;
            out.push_back(Bytes(r->data, r->data + r->length));
            any = true;
        }
        if (!any)
            return out;
        // Confirmations wait until the loop over the recording is done: each one runs the manager,
        // which may add messages to that same vector and so invalidate the iteration.
        for (size_t i = 0; i < out.size(); i++)
            dataCfm(cid);
    }
}

void AvRig::registerCfm(uint16_t psm)
{
    CmL2caRegisterCfm *m = cm_up<CmL2caRegisterCfm>(CM_L2CA_REGISTER_CFM);
    m->psm = psm;
    post(CM_PRIM, m);
}

void AvRig::sdsRegisterCfm(uint16_t result, uint32_t handle)
{
    CmSdsRegisterCfm *m = cm_up<CmSdsRegisterCfm>(CM_SDS_REGISTER_CFM);
    m->result = result;
    // A refused registration carries no handle, whatever the caller passed.
    m->handle = result == 0 ? handle : 0;
    post(CM_PRIM, m);
}

void AvRig::sdsUnregisterCfm(uint16_t result, uint32_t handle)
{
    CmSdsRegisterCfm *m = cm_up<CmSdsRegisterCfm>(CM_SDS_UNREGISTER_CFM);
    m->result = result;
    m->handle = handle;
    post(CM_PRIM, m);
}

// Accepted and outgoing connections are confirmed with the same structure; only the type tells
// them apart.
static CmL2caConnectCfm *connect_cfm(PrimType type, uint8_t result, uint16_t cid, uint16_t mtu, BdAddr addr)
{
    CmL2caConnectCfm *m = cm_up<CmL2caConnectCfm>(type);
    m->result = result;
    m->cid = cid;
    m->mtu = mtu;
    m->localPsm = AV_PSM;
    m->addr = addr;
    return m;
}

void AvRig::connectAbleCfm(uint8_t result, uint16_t cid, uint16_t mtu, BdAddr addr)
{
    post(CM_PRIM, connect_cfm(CM_L2CA_CONNECT_ABLE_CFM, result, cid, mtu, addr));
}

void AvRig::connectCfm(uint8_t result, uint16_t cid, uint16_t mtu, BdAddr addr)
{
    post(CM_PRIM, connect_cfm(CM_L2CA_CONNECT_CFM, result, cid, mtu, addr));
}

void AvRig::cancelConnectAbleCfm(uint8_t result)
{
    CmL2caCancelConnectAbleCfm *m = cm_up<CmL2caCancelConnectAbleCfm>(CM_L2CA_CANCEL_CONNECT_ABLE_CFM);
    m->psm = AV_PSM;
    m->result = result;
    post(CM_PRIM, m);
}

void AvRig::dataInd(uint16_t cid, const Bytes &data)
{
    CmL2caDataInd *m = cm_up<CmL2caDataInd>(CM_L2CA_DATA_IND);
    m->cid = cid;
    m->length = (uint16_t)data.size();
    m->data = (uint8_t *)sched_alloc(data.empty() ? 1 : data.size());
    if (!data.empty())
        memcpy(m->data, data.data(), data.size());
    post(CM_PRIM, m);
}

void AvRig::dataCfm(uint16_t cid)
{
    CmL2caDataCfm *m = cm_up<CmL2caDataCfm>(CM_L2CA_DATA_CFM);
    m->cid = cid;
    post(CM_PRIM, m);
}

void AvRig::disconnectInd(uint16_t cid, uint8_t result)
{
    CmL2caDisconnectInd *m = cm_up<CmL2caDisconnectInd>(CM_L2CA_DISCONNECT_IND);
    m->cid = cid;
    m->result = result;
    post(CM_PRIM, m);
}

void AvRig::modeChangeInd(uint16_t cid, uint8_t mode)
{
    CmL2caModeChangeInd *m = cm_up<CmL2caModeChangeInd>(CM_L2CA_MODE_CHANGE_IND);
    m->cid = cid;
    m->mode = mode;
    post(CM_PRIM, m);
}

// Goes as far as an armed accept, then discards what was recorded on the way, so that a test sees
// only what it causes itself. A failed ASSERT here ends this helper, not the test that called it.
void AvRig::activeSink()
{
    registerCfm();
    avReq(avBuildActivateReq(a2dpAppQueue, AV_ROLE_A2DP_SINK));
    sdsRegisterCfm(0);
    ASSERT_EQ(cmOf(CM_L2CA_CONNECT_ABLE_REQ).size(), 1u);
    cm();
    app();
}

void AvRig::phoneConnected(uint16_t mtu)
{
    activeSink();
    connectAbleCfm(0, SIG_CID, mtu);
    ASSERT_EQ(av()->connections[0].state, AV_CONN_CONNECTED);
    cm();
    app();
}

void AvRig::streamOpen()
{
    // SET_CONFIGURATION: ACP SEID 1, INT SEID 2, media transport and SBC.
    dataInd(SIG_CID, {0x10, 0x03, 0x04, 0x08, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35});
    avReq(avBuildSetConfigurationAcceptRes(0, 1));
    dataInd(SIG_CID, {0x20, 0x06, 0x04});
    // The 1 and 2 in the two answers repeat the labels in the top four bits of 0x10 and 0x20.
    avReq(avBuildOpenAcceptRes(0, 2));
    // The media channel comes in through the same accept confirmation as the signalling channel
    // did, with its own channel number. Only after it is the stream expected to be open.
    connectAbleCfm(0, MEDIA_CID, 895);
    ASSERT_EQ(av()->streams[0].state, AV_STREAM_OPEN);
    sent();
    cm();
    app();
}

void AvRig::streamStreaming()
{
    streamOpen();
    dataInd(SIG_CID, {0x30, 0x07, 0x04});
    // The start answer takes a list of streams; this one names stream 0 alone.
    uint8_t list[] = {0};
    avReq(avBuildStartAcceptRes(3, 1, list));
    ASSERT_EQ(av()->streams[0].state, AV_STREAM_STREAMING);
    sent();
    cm();
    app();
}
