/*
 * Runs the RFCOMM tasks on a real scheduler with a hand-driven clock, while the test plays L2CAP,
 * the device manager and the user. What RFCOMM sends to those three queues is caught and stored by
 * receiver, and frames are also kept as plain bytes. A test posts a primitive or moves the clock,
 * lets the scheduler run until idle, and then takes the stored messages, which empties that store.
 * Taken primitives stay allocated until TearDown, so pointers into them hold for the whole test.
 */
#include "rfc_rig.h"

#include <cstring>

#include "core/task_table.h"
#include "stack/common/msg_block.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_prim.h"
#include "stack/l2cap/l2cap_lib.h"
#include "stack/l2cap/l2cap_options.h"
#include "stack/rfcomm/rfc_frame.h"
#include "stack/rfcomm/rfc_lib.h"
#include "stack/rfcomm/rfc_router.h"
#include "stack/rfcomm/rfc_task.h"

namespace rfctest {

namespace {

// Time in microseconds, as advance_ms multiplies by 1000. It moves only when a test says so, which
// makes timeouts exact to the millisecond.
uint32_t s_now = 1000;
std::vector<Rec> s_l2cap, s_user, s_dm;
std::vector<Bytes> s_frames;

uint32_t test_clock() { return s_now; }

Bytes chain_bytes(MsgBlock *chain)
{
    uint16_t n = msgBlockChainLength(chain);
    Bytes b(n);
    if (n)
        msgBlockChainPeek(chain, 0, b.data(), n);
    return b;
}

// Handler shared by the three queues the test stands in for. It takes one message per call and
// files it by the queue that received it.
void collect(void **)
{
    uint16_t t = sched_running_task();
    MsgClass cls = 0;
    void *p = nullptr;
    if (!sched_take_message(t, &cls, &p))
        return;
    Rec r{t, cls, p};
    if (t == l2capRouterQueue) {
        if (r.type() == L2CA_DATAWRITE_REQ) {
            auto *w = r.as<L2caDataWriteReq>();
            s_frames.push_back(chain_bytes(static_cast<MsgBlock *>(w->data)));
            // Confirms each written frame at once, as L2CAP would after sending it, so that a test
            // need not do so itself. The length is that of the whole frame.
            auto *cfm = static_cast<L2caDataWriteCfm *>(sched_zalloc(sizeof(L2caDataWriteCfm)));
            cfm->type = L2CA_DATAWRITE_CFM;
            cfm->cid = w->cid;
            cfm->length = (uint16_t)s_frames.back().size();
            sched_post_message(rfcL2capQueue, CLASS_L2CAP, cfm);
        }
        // A data write is stored here too, after its bytes were copied, because this list is what
        // frees it later.
        s_l2cap.push_back(r);
    } else if (t == dmQueue) {
        s_dm.push_back(r);
    } else {
        s_user.push_back(r);
    }
}

// Only the four RFCOMM queues get their real handlers. The others end in collect, so nothing
// beyond RFCOMM runs.
void table(uint16_t instance)
{
    sched_register_task(&dmQueue, nullptr, nullptr, collect, instance);
    sched_register_task(&l2capRouterQueue, nullptr, nullptr, collect, instance);
    sched_register_task(&rfcQueue, rfcTaskDeinit, rfcTaskInit, rfcTaskHandler, instance);
    sched_register_task(&rfcRouterQueue, rfcRouterDeinit, rfcRouterInit, rfcRouterHandler, instance);
    sched_register_task(&rfcL2capQueue, rfcL2capTaskDeinit, nullptr, rfcL2capTaskHandler, instance);
    sched_register_task(&rfcDmQueue, rfcDmTaskDeinit, nullptr, rfcDmTaskHandler, instance);
    sched_register_task(&cmQueue, nullptr, nullptr, collect, instance);
}

// The class chooses the release function, since primitives may own further memory, such as options
// or data, that a plain pfree would leave behind.
void free_rec(Rec &r)
{
    if (r.cls == CLASS_DM)
        dmFreeDownPrim(r.prim);
    else if (r.cls == CLASS_L2CAP)
        l2caFreeDownPrim(r.prim);
    else if (r.cls == CLASS_RFCOMM)
        rfcFreePrim(r.prim);
    else
        pfree(r.prim);
}

// Hands out the records and notes them in kept as well. The copies share the primitives, so a
// caller must not free them; TearDown does that once.
std::vector<Rec> take(std::vector<Rec> &from, std::vector<Rec> &kept)
{
    std::vector<Rec> out = from;
    kept.insert(kept.end(), from.begin(), from.end());
    from.clear();
    return out;
}

} // namespace

uint8_t fcsOf(const Bytes &b, size_t n) { return rfcFcs(b.data(), (uint16_t)n); }

// Builds a whole frame. An info of 200 octets needs two length octets: 0x90, whose clear low bit
// announces the second, and then 200 >> 7 = 1. A negative credits value leaves the credit octet
// out.
Bytes frame(uint8_t dlci, uint8_t cr, uint8_t control, const Bytes &info, int credits)
{
    Bytes b{(uint8_t)(dlci << 2 | cr << 1 | 1), control};
    size_t n = info.size();
    if (n < 128) {
        b.push_back((uint8_t)(n << 1 | 1));
    } else {
        b.push_back((uint8_t)(n << 1));
        b.push_back((uint8_t)(n >> 7));
    }
    // For UIH, 0xEF or 0xFF with the poll bit, the FCS covers address and control only. For the
    // other frames it takes in the length too. The count is fixed before the credit octet is
    // added.
    size_t covered = (control == 0xEF || control == 0xFF) ? 2 : b.size();
    if (credits >= 0)
        b.push_back((uint8_t)credits);
    b.insert(b.end(), info.begin(), info.end());
    b.push_back(fcsOf(b, covered));
    return b;
}

// Uses a one-octet length, so the value has to stay below 128 octets.
Bytes mcc(uint8_t type, uint8_t cr, const Bytes &value)
{
    Bytes b{(uint8_t)(type << 2 | cr << 1 | 1), (uint8_t)(value.size() << 1 | 1)};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

// Clock and task table have to be set before init_sched, which starts the tasks from them. RFCOMM
// then registers with L2CAP, and its init confirmation comes only once register_cfm has answered.
// The last call drops the start-up traffic, so tests begin with an empty L2CAP record.
void RfcTest::SetUp()
{
    root_ = std::make_unique<TestRoot>();
    log_ = std::make_unique<LogCapture>();
    plat_log_set_min_stderr_prio(PLAT_LOG_FATAL);
    s_now = 1000;
    sched_set_clock(test_clock);
    sched_set_task_table(table);
    inst_ = init_sched(0);
    ASSERT_NE(inst_, nullptr);
    run();
    rfcRouteInitReq(cmQueue, 3);
    run();
    register_cfm();
    ASSERT_NE(last<RfcInitCfm>(user(), RFC_INIT_CFM), nullptr);
    l2cap();
}

void RfcTest::TearDown()
{
    // The tasks end first, as they may still hold or send messages. After that the stored
    // primitives are freed, and the scheduler instance goes last.
    sched_deinit_tasks(inst_);
    for (auto *v : {&s_l2cap, &s_user, &s_dm, &kept_})
        for (Rec &r : *v)
            free_rec(r);
    s_l2cap.clear();
    s_user.clear();
    s_dm.clear();
    kept_.clear();
    s_frames.clear();
    sched_free(inst_);
    sched_set_clock(nullptr);
    sched_set_task_table(nullptr);
    log_.reset();
    plat_log_set_min_stderr_prio(PLAT_LOG_VERBOSE);
    root_.reset();
}

void RfcTest::run() { sched_run_until_idle(100000); }

// Moves the clock in one jump and then runs what has become due. To see a timer not yet fired, a
// test has to stop just before its end.
void RfcTest::advance_ms(uint32_t ms)
{
    s_now += ms * 1000u;
    run();
}

void RfcTest::l2cap_in(void *prim)
{
    sched_post_message(rfcL2capQueue, CLASS_L2CAP, prim);
    run();
}

void RfcTest::register_cfm()
{
    auto *p = primNew<L2caRegisterCfm>(L2CA_REGISTER_CFM);
    p->psm = 3;
    l2cap_in(p);
}

void RfcTest::connect_cfm(const BdAddr &a, uint16_t cid, uint16_t result)
{
    auto *p = primNew<L2caConnectCfm>(L2CA_CONNECT_CFM);
    p->addr = a;
    p->cid = cid;
    p->psm = 3;
    p->result = result;
    l2cap_in(p);
}

void RfcTest::connect_ind(const BdAddr &a, uint16_t cid, uint16_t identifier)
{
    auto *p = primNew<L2caConnectInd>(L2CA_CONNECT_IND);
    p->addr = a;
    p->cid = cid;
    p->psm = 3;
    p->identifier = identifier;
    l2cap_in(p);
}

void RfcTest::config_ind(uint16_t cid, uint8_t identifier, const Bytes &options, uint8_t more)
{
    auto *p = primNew<L2caConfigInd>(L2CA_CONFIG_IND);
    p->cid = cid;
    p->identifier = identifier;
    p->optionsLength = (uint16_t)options.size();
    if (!options.empty())
        p->options = static_cast<uint8_t *>(memDup(options.data(), (uint32_t)options.size()));
    p->more = more;
    l2cap_in(p);
}

void RfcTest::config_cfm(uint16_t cid, uint16_t result, uint16_t mtu)
{
    auto *p = primNew<L2caConfigCfm>(L2CA_CONFIG_CFM);
    p->cid = cid;
    p->result = result;
    p->options = L2CA_OPT_MTU;
    p->inMtu = mtu;
    l2cap_in(p);
}

void RfcTest::disconnect_ind(uint16_t cid, uint16_t identifier)
{
    auto *p = primNew<L2caDisconnectInd>(L2CA_DISCONNECT_IND);
    p->cid = cid;
    p->identifier = identifier;
    l2cap_in(p);
}

void RfcTest::frame_in(uint16_t cid, const Bytes &bytes, uint16_t dropped)
{
    auto *p = primNew<L2caDataReadInd>(L2CA_DATAREAD_IND);
    p->cid = cid;
    p->dropped = dropped;
    p->psm = 3;
    MsgBlock *b = msgBlockNew((uint16_t)bytes.size());
    if (!bytes.empty())
        memcpy(b->data, bytes.data(), bytes.size());
    p->data = b;
    p->length = (uint16_t)bytes.size();
    l2cap_in(p);
}

// Type 1, length 2, then the value with its low octet first: 672 gives 01 02 A0 02.
Bytes RfcTest::mtu_option(uint16_t mtu) { return Bytes{0x01, 0x02, (uint8_t)mtu, (uint8_t)(mtu >> 8)}; }

Bytes RfcTest::flow_option(uint8_t serviceType, uint32_t tokenRate)
{
    // The length of 22 is the flags, the service type and five 32-bit values of four octets each.
    Bytes b{0x03, 22, 0, serviceType};
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++)
            b.push_back((uint8_t)(v >> (8 * i)));
    };
    put32(tokenRate);
    put32(0);
    put32(0);
    // All ones for latency and delay variation means that the phone does not care about them.
    put32(0xFFFFFFFF);
    put32(0xFFFFFFFF);
    return b;
}

uint8_t RfcTest::register_channel()
{
    rfcRouteRegisterReq();
    run();
    auto *cfm = last<RfcRegisterCfm>(user(), RFC_REGISTER_CFM);
    EXPECT_NE(cfm, nullptr);
    // Expectations that return cannot be used in a function with a result, so a failure is
    // recorded and the caller gets 0, which is no server channel.
    return cfm ? cfm->channel : 0;
}

// Starts a multiplexer from our side and plays the phone up to its UA. The user's confirmation is
// checked, and the L2CAP record is emptied before the id is returned; 255 means that it did not
// open.
uint8_t RfcTest::open_outgoing(const BdAddr &a, uint16_t cid, uint16_t frameSize, uint16_t peerMtu)
{
    RfcMuxParams params{255, 0, frameSize};
    rfcRouteStartReq(&a, 3, &params);
    run();
    EXPECT_NE(last<L2caConnectReq>(l2cap(), L2CA_CONNECT_REQ), nullptr);
    connect_cfm(a, cid, 0);
    auto *req = last<L2caConfigReq>(l2cap(), L2CA_CONFIG_REQ);
    EXPECT_NE(req, nullptr);
    // Confirms the very MTU that was asked for, so that the phone's value alone can lower the
    // frame size.
    config_cfm(cid, 0, req ? req->mtu : 0);
    config_ind(cid, ident_++, mtu_option(peerMtu));
    std::vector<Bytes> f = frames();
    EXPECT_EQ(f.size(), 1u);
    EXPECT_EQ(f.empty() ? Bytes{} : f.back(), frame(0, 1, 0x3F, {}));
    frame_in(cid, frame(0, 1, 0x73, {}));
    auto *cfm = last<RfcStartCfm>(user(), RFC_START_CFM);
    EXPECT_NE(cfm, nullptr);
    if (!cfm)
        return 255;
    EXPECT_EQ(cfm->result, 0);
    l2cap();
    return cfm->mux;
}

uint8_t RfcTest::open_incoming(const BdAddr &a, uint16_t cid, uint16_t frameSize, uint16_t peerMtu)
{
    uint8_t mux = configure_incoming(a, cid, frameSize, peerMtu);
    if (mux == 255)
        return mux;
    frame_in(cid, frame(0, 1, 0x3F, {}));
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame(0, 1, 0x73, {})}));
    auto *done = last<RfcStartCompleteInd>(user(), RFC_START_COMPLETE_IND);
    EXPECT_TRUE(done && done->result == 0);
    return mux;
}

// Takes a phone's connection through both of the user's answers and the L2CAP configuration, and
// stops before the SABM. The returned id therefore belongs to a multiplexer that is not open yet.
uint8_t RfcTest::configure_incoming(const BdAddr &a, uint16_t cid, uint16_t frameSize, uint16_t peerMtu)
{
    connect_ind(a, cid, ident_++);
    auto *ind = last<RfcStartInd>(user(), RFC_START_IND);
    EXPECT_NE(ind, nullptr);
    if (!ind)
        return 255;
    uint8_t mux = ind->mux;
    rfcRouteStartRes(mux, 1, nullptr);
    run();
    auto *res = last<L2caConnectRes>(l2cap(), L2CA_CONNECT_RES);
    EXPECT_TRUE(res && res->response == 0);
    config_ind(cid, ident_++, mtu_option(peerMtu));
    ind = last<RfcStartInd>(user(), RFC_START_IND);
    EXPECT_NE(ind, nullptr);
    // Gives back the baud index from the indication, since an answer with a different one closes
    // the multiplexer.
    RfcMuxParams params{ind ? ind->params.baud : (uint8_t)255, 0, frameSize};
    rfcRouteStartRes(mux, 1, &params);
    run();
    std::vector<Rec> l = l2cap();
    auto *req = last<L2caConfigReq>(l, L2CA_CONFIG_REQ);
    EXPECT_NE(req, nullptr);
    EXPECT_NE(last<L2caConfigRes>(l, L2CA_CONFIG_RES), nullptr);
    config_cfm(cid, 0, req ? req->mtu : 0);
    return mux;
}

// Opens a DLC from the phone's side. peerCr is 1 when the phone started the multiplexer; channel 1
// is then DLCI 2, and otherwise 3.
void RfcTest::open_incoming_dlc(uint16_t cid, uint8_t mux, uint8_t channel, uint8_t peerCr, uint8_t creditFlow)
{
    // Our channel as the phone names it: D is 1 when we started the
    // multiplexer.
    uint8_t d = (uint8_t)(channel << 1 | (peerCr ? 0 : 1));
    // A parameter negotiation command for that DLCI: 0xF0 asks for credit flow control, 0x7F 0 is
    // a frame size of 127 with the low octet first, and 7 is the number of first credits.
    frame_in(cid, frame(0, peerCr, 0xEF, mcc(0x20, 1, {d, (uint8_t)(creditFlow ? 0xF0 : 0), 0, 0, 0x7F, 0, 0, 7})));
    auto *ind = last<RfcParnegInd>(user(), RFC_PARNEG_IND);
    ASSERT_NE(ind, nullptr);
    RfcPnParams p = ind->params;
    rfcRouteParnegRes(mux, channel, &p);
    run();
    frames();
    frame_in(cid, frame(d, peerCr, 0x3F, {}));
    // The SABM sets off an access request to the device manager, and the user hears of the DLC
    // only once that is granted.
    grant();
    ASSERT_NE(last<RfcEstablishInd>(user(), RFC_ESTABLISH_IND), nullptr);
    rfcRouteEstablishRes(mux, channel, 1);
    run();
    EXPECT_EQ(frames(), (std::vector<Bytes>{frame(d, peerCr, 0x73, {})}));
}

void RfcTest::grant(uint8_t status)
{
    auto *req = last<DmSmAccessReq>(dm(), DM_SM_ACCESS_REQ);
    ASSERT_NE(req, nullptr);
    auto *cfm = primNew<DmSmAccessCfm>(DM_SM_ACCESS_CFM);
    cfm->addr = req->addr;
    cfm->protocolId = req->protocolId;
    cfm->channel = req->channel;
    cfm->incoming = req->incoming;
    cfm->status = status;
    // The context is returned as it came, so that RFCOMM can tell which of its requests this
    // answers.
    cfm->context[0] = req->context[0];
    cfm->context[1] = req->context[1];
    sched_post_message(rfcDmQueue, CLASS_DM, cfm);
    run();
}

std::vector<Rec> RfcTest::l2cap() { return take(s_l2cap, kept_); }
std::vector<Rec> RfcTest::user() { return take(s_user, kept_); }
std::vector<Rec> RfcTest::dm() { return take(s_dm, kept_); }

std::vector<Bytes> RfcTest::frames()
{
    std::vector<Bytes> out = s_frames;
    s_frames.clear();
    return out;
}

// Picks the UIH frames on DLCI 0 and strips header and FCS, leaving the bytes that mcc builds.
// Frames such as SABM or UA are passed over.
std::vector<Bytes> RfcTest::commands(const std::vector<Bytes> &frames)
{
    std::vector<Bytes> out;
    for (const Bytes &f : frames) {
        if (f.size() < 4 || (f[0] >> 2) != 0 || f[1] != 0xEF)
            continue;
        // A set low bit in the length octet means that it is the only one, so the header is three
        // octets long and otherwise four.
        size_t hdr = (f[2] & 1) ? 3 : 4;
        out.emplace_back(f.begin() + (long)hdr, f.end() - 1);
    }
    return out;
}

std::vector<Rec> RfcTest::of_type(const std::vector<Rec> &recs, PrimType type)
{
    std::vector<Rec> out;
    for (const Rec &r : recs)
        if (r.type() == type)
            out.push_back(r);
    return out;
}

} // namespace rfctest
