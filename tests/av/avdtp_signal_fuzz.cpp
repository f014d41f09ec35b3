// The AV manager's signalling from arbitrary packets: a phone connected to
// an activated sink sends packets of any type on the signalling and media
// channels, the application answers what it is told, data confirms and mode
// changes arrive, time passes. The real AV task runs between drains of
// every other task on a fuzz clock, a fresh scheduler per input. Checked as
// they arrive: every signalling packet sent fits the channel's MTU, and
// every message up names a connection and stream that exist.
// Input: one byte of signalling MTU (48 + value), then records of a kind
// byte, a length byte and that many bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "platform/android_log.h"
#include "profiles/av_inst.h"
#include "tests/cm_fuzz/cm_fuzz_input.h"

namespace {

// Feeds the AV task a byte string as a sequence of events and aborts when a check on its output
// fails. The entry point brings up the scheduler and a connected phone by posting the confirms the
// manager waits for, then turns records into posts; after a post the scheduler is run, so that
// drain sees the results before the next record. check_up, called from drain, also remembers the
// last message up, and answer builds its reply from that. The current time lives here and moves
// forward only with a time record.
uint32_t s_now = 1000;
uint32_t fuzz_clock() { return s_now; }

constexpr uint16_t SIG = 0x41;
constexpr uint16_t MEDIA = 0x42;
const BdAddr PHONE = {0x334455, 0x22, 0x0011};
uint16_t s_mtu = 672;
// The last indication's stream and label, for the application's answer.
uint8_t s_stream = 0, s_label = 0;
// Confirmations are stored here too, and 0 means nothing came up yet; in both cases answer sends a
// command of the application's own.
PrimType s_lastInd = 0;

void check_up(const void *p)
{
    PrimType type = *(const PrimType *)p;
    if (type == AV_SET_CONFIGURATION_IND) {
        const AvSetConfigurationInd *m = (const AvSetConfigurationInd *)p;
        if (m->stream >= AV_MAX_STREAMS || (m->length != 0 && m->capabilities == nullptr))
            abort();
        s_stream = m->stream;
        s_label = m->label;
    } else if (type == AV_OPEN_IND || type == AV_CLOSE_IND || type == AV_GET_CONFIGURATION_IND ||
               type == AV_ABORT_IND) {
        const AvStreamInd *m = (const AvStreamInd *)p;
        if (m->stream >= AV_MAX_STREAMS)
            abort();
        s_stream = m->stream;
        s_label = m->label;
    } else if (type == AV_START_IND || type == AV_SUSPEND_IND) {
        const AvStreamListInd *m = (const AvStreamListInd *)p;
        // Index AV_MAX_STREAMS itself is allowed here, unlike above, as it stands for a SEID that
        // matches no stream.
        for (uint8_t i = 0; i < m->count; i++)
            if (m->streams[i] > AV_MAX_STREAMS)
                abort();
        s_label = m->label;
    } else if (type == AV_DISCOVER_CFM) {
        const AvDiscoverCfm *m = (const AvDiscoverCfm *)p;
        if (m->count != 0 && m->entries == nullptr)
            abort();
    }
    s_lastInd = type;
}

void drain(void **)
{
    uint16_t q = sched_running_task();
    MsgClass cls = 0;
    void *p = nullptr;
    while (sched_take_message(q, &cls, &p)) {
        if (p == nullptr)
            continue;
        // Requests to the connection manager, such as L2CAP data, lie below CM_UPSTREAM_FIRST;
        // they and the AV messages have free functions of their own, the rest goes to pfree.
        if (cls == CM_PRIM && *(const PrimType *)p < CM_UPSTREAM_FIRST) {
            if (*(const PrimType *)p == CM_L2CA_DATA_REQ) {
                const CmL2caDataReq *d = (const CmL2caDataReq *)p;
                if (d->cid == SIG && d->length > s_mtu)
                    abort();
            }
            cmFreeDownPrim(p);
        } else if (cls == AV_PRIM) {
            check_up(p);
            avFreePrim(p);
        } else {
            pfree(p);
        }
    }
}

void table(uint16_t inst)
{
    for (const DovraTask &t : dovra_task_table) {
        if (t.queue == &avQueue)
            sched_register_task(t.queue, t.deinit, t.init, t.handler, inst);
        else
            sched_register_task(t.queue, nullptr, nullptr, drain, inst);
    }
}

template <typename T> T *cm_up(PrimType type)
{
    // Zeroed memory means a field the caller leaves out is 0, among them the result of the
    // confirms posted below.
    T *m = (T *)sched_zalloc(sizeof(T));
    m->type = type;
    return m;
}

void post(MsgClass cls, void *m)
{
    sched_post_message(avQueue, cls, m);
    sched_run_until_idle(100000);
}

void connect_able_cfm(uint16_t cid)
{
    CmL2caConnectCfm *m = cm_up<CmL2caConnectCfm>(CM_L2CA_CONNECT_ABLE_CFM);
    m->cid = cid;
    m->mtu = s_mtu;
    m->localPsm = AV_PSM;
    m->addr = PHONE;
    post(CM_PRIM, m);
}

void data(uint16_t cid, CmFuzzReader &in, uint8_t length)
{
    CmL2caDataInd *m = cm_up<CmL2caDataInd>(CM_L2CA_DATA_IND);
    m->cid = cid;
    m->length = length;
    // At least one byte is asked for, so an empty packet still comes with a buffer.
    m->data = (uint8_t *)sched_alloc(length ? length : 1);
    in.bytes(m->data, length);
    post(CM_PRIM, m);
}

// The application's accept (or, with an odd selector, reject) of the last indication.
void answer(uint8_t selector)
{
    uint8_t error = (selector & 1) ? 0x31 : 0;
    // Three kinds of index: the last stored stream, the 4 used for unknown SEIDs, and a value from
    // 0 to 15 that may lie past the table.
    uint8_t list[] = {s_stream, 4, (uint8_t)(selector >> 4)};
    void *m = nullptr;
    // s_lastInd is not cleared by an answer, so two answer records in a row respond twice to one
    // indication unless a new message came up between.
    switch (s_lastInd) {
    case AV_DISCOVER_IND: {
        AvSepEntry e[] = {{1, 0, 0, 1}};
        m = avBuildDiscoverRes(0, s_label, error, 1, e);
        break;
    }
    case AV_SET_CONFIGURATION_IND:
        m = error ? avBuildSetConfigurationRejectRes(s_stream, s_label, error, 1)
                  : avBuildSetConfigurationAcceptRes(s_stream, s_label);
        break;
    case AV_OPEN_IND: m = error ? avBuildOpenRejectRes(s_stream, s_label, error) : avBuildOpenAcceptRes(s_stream, s_label); break;
    case AV_START_IND: m = avBuildStartRejectRes(s_label, error, selector >> 4, 3, list); break;
    case AV_SUSPEND_IND: m = avBuildSuspendRejectRes(s_label, error, selector >> 4, 3, list); break;
    case AV_CLOSE_IND: m = avBuildCloseAcceptRes(s_stream, s_label); break;
    case AV_ABORT_IND: m = avBuildAbortRes(s_stream, s_label); break;
    default: {
        // An own command instead.
        switch (selector % 4) {
        case 0: m = avBuildDiscoverReq(0, selector >> 4); break;
        case 1: m = avBuildGetCapabilitiesReq(0, selector >> 4, 1); break;
        case 2: m = avBuildSetConfigurationReq(0, selector >> 4, 1, 1, 2, (const uint8_t *)"\x07\x00"); break;
        default: m = avBuildStreamListReq(AV_START_REQ, selector >> 4, 3, list); break;
        }
    }
    }
    post(AV_PRIM, m);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data_in, size_t size)
{
    static bool quiet = false;
    if (!quiet) {
        plat_log_set_min_stderr_prio(PLAT_LOG_FATAL);
        quiet = true;
    }
    CmFuzzReader in{data_in, size};
    // Ranges from 48 to 303, so long answers from the application side may not fit in one packet.
    s_mtu = (uint16_t)(48 + in.u8());
    s_now = 1000;
    s_lastInd = 0;
    // Clock and task table have to be in place before init_sched, which brings the tasks up with
    // them.
    sched_set_clock(fuzz_clock);
    sched_set_task_table(table);
    SchedInstance *inst = init_sched(0);
    sched_run_until_idle(100000);
    // From here the order matters: the PSM registration, the activation, the record's handle, then
    // the phone's signalling channel.
    CmL2caRegisterCfm *reg = cm_up<CmL2caRegisterCfm>(CM_L2CA_REGISTER_CFM);
    reg->psm = AV_PSM;
    post(CM_PRIM, reg);
    post(AV_PRIM, avBuildActivateReq(a2dpAppQueue, AV_ROLE_A2DP_SINK));
    CmSdsRegisterCfm *sds = cm_up<CmSdsRegisterCfm>(CM_SDS_REGISTER_CFM);
    sds->handle = 0x10001;
    post(CM_PRIM, sds);
    connect_able_cfm(SIG);
    while (in.at < in.n) {
        uint8_t kind = in.u8();
        uint8_t length = in.u8();
        // For kinds other than 0 and 1 the length byte is no length but the event's parameter, or
        // unused, and no further bytes are read.
        switch (kind % 8) {
        case 0: data(SIG, in, length); break;
        case 1: data(MEDIA, in, length); break;
        case 2: answer(length); break;
        case 3: connect_able_cfm(MEDIA); break;
        case 4: {
            CmL2caDataCfm *m = cm_up<CmL2caDataCfm>(CM_L2CA_DATA_CFM);
            m->cid = (length & 1) ? MEDIA : SIG;
            post(CM_PRIM, m);
            break;
        }
        case 5: {
            CmL2caModeChangeInd *m = cm_up<CmL2caModeChangeInd>(CM_L2CA_MODE_CHANGE_IND);
            m->cid = (length & 1) ? MEDIA : SIG;
            // Bit 0 has picked the channel, the bits above it pick the mode: a length byte of 7 is
            // the media channel in mode 3.
            m->mode = (uint8_t)(length >> 1) % 4;
            post(CM_PRIM, m);
            break;
        }
        case 6:
            // Steps of 100 ms up to 25.5 s; a value of 30 reaches the three-second limit for
            // unanswered commands.
            s_now += (uint32_t)length * 100000u;
            sched_run_until_idle(100000);
            break;
        default: {
            CmL2caDisconnectInd *m = cm_up<CmL2caDisconnectInd>(CM_L2CA_DISCONNECT_IND);
            m->cid = (length & 1) ? MEDIA : SIG;
            m->result = 0x08;
            post(CM_PRIM, m);
            break;
        }
        }
    }
    // The tasks are shut down while the instance still exists, then it is freed; the next input
    // starts from a new one.
    sched_deinit_tasks(inst);
    sched_free(inst);
    sched_set_clock(nullptr);
    return 0;
}
