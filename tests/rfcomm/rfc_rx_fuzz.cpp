// RFCOMM frame reception with multiplexer commands on a multiplexer with
// two open DLCs: RFCOMM's four tasks with sinks that answer as L2CAP, the
// device manager and a user would (writes confirmed, security granted,
// every indication accepted, data echoed, with a credit when credits came),
// one fresh instance per input.
// Input: one flags byte (bit 0: credit-based flow, bit 1: this side started
// the multiplexer), then records of a kind byte and a 16-bit little-endian
// length: kind 1 advances the clock by length * 100 ms, any other kind
// carries length bytes of one L2CAP payload.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/task_table.h"
#include "platform/android_log.h"
#include "stack/common/msg_block.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_prim.h"
#include "stack/l2cap/l2cap_lib.h"
#include "stack/rfcomm/rfc_frame.h"
#include "stack/rfcomm/rfc_lib.h"
#include "stack/rfcomm/rfc_router.h"
#include "stack/rfcomm/rfc_task.h"

namespace {

// The single L2CAP channel of a run. Connection, configuration and payloads all name it, which is
// how fuzzed bytes reach the multiplexer that open() set up.
constexpr uint16_t kCid = 0x40;
const BdAddr kPhone = {0x334455, 0x22, 0x0011};

// Microseconds, moved only by records of kind 1 and set back for each input, so that an input
// gives the same timers every time.
uint32_t s_now = 1000;
uint32_t clock_fn() { return s_now; }

void run() { sched_run_until_idle(100000); }

void to_rfcomm(void *p) { sched_post_message(rfcL2capQueue, CLASS_L2CAP, p); }

// Takes one request per call. The confirmation copies the channel id out of the write before the
// write is freed, and without it RFCOMM would wait for its write to finish.
void l2cap_sink(void **)
{
    MsgClass cls = 0;
    void *p = nullptr;
    if (!sched_take_message(l2capRouterQueue, &cls, &p) || !p)
        return;
    if (cls == CLASS_L2CAP && *static_cast<PrimType *>(p) == L2CA_DATAWRITE_REQ) {
        auto *cfm = primNew<L2caDataWriteCfm>(L2CA_DATAWRITE_CFM);
        cfm->cid = static_cast<L2caDataWriteReq *>(p)->cid;
        to_rfcomm(cfm);
    }
    if (cls == CLASS_L2CAP)
        l2caFreeDownPrim(p);
    else
        pfree(p);
}

void dm_sink(void **)
{
    MsgClass cls = 0;
    void *p = nullptr;
    if (!sched_take_message(dmQueue, &cls, &p) || !p)
        return;
    if (cls == CLASS_DM && *static_cast<PrimType *>(p) == DM_SM_ACCESS_REQ) {
        auto *req = static_cast<DmSmAccessReq *>(p);
        auto *cfm = primNew<DmSmAccessCfm>(DM_SM_ACCESS_CFM);
        cfm->addr = req->addr;
        cfm->channel = req->channel;
        cfm->incoming = req->incoming;
        // The context goes back as it came, so RFCOMM can match the answer to the check it asked
        // for.
        cfm->context[0] = req->context[0];
        sched_post_message(rfcDmQueue, CLASS_DM, cfm);
    }
    if (cls == CLASS_DM)
        dmFreeDownPrim(p);
    else
        pfree(p);
}

// Answers through the router's request functions, as a user does. Several answers pass pointers
// into the indication itself, so it is freed only after the switch.
void user_sink(void **)
{
    MsgClass cls = 0;
    void *p = nullptr;
    if (!sched_take_message(cmQueue, &cls, &p) || !p)
        return;
    if (cls != CLASS_RFCOMM) {
        pfree(p);
        return;
    }
    switch (*static_cast<PrimType *>(p)) {
    case RFC_START_IND: {
        auto *ind = static_cast<RfcStartInd *>(p);
        // A maximum frame of 0 means the indication brought no parameters to repeat, and null is
        // passed instead.
        rfcRouteStartRes(ind->mux, 1, ind->params.maxFrame ? &ind->params : nullptr);
        break;
    }
    case RFC_PARNEG_IND: {
        auto *ind = static_cast<RfcParnegInd *>(p);
        rfcRouteParnegRes(ind->mux, ind->channel, &ind->params);
        break;
    }
    case RFC_ESTABLISH_IND: {
        auto *ind = static_cast<RfcEstablishInd *>(p);
        rfcRouteEstablishRes(ind->mux, ind->channel, 1);
        break;
    }
    case RFC_PORTNEG_IND: {
        auto *ind = static_cast<RfcPortnegInd *>(p);
        rfcRoutePortnegRes(ind->mux, ind->channel, &ind->port);
        break;
    }
    case RFC_DATAREAD_IND: {
        auto *ind = static_cast<RfcDataReadInd *>(p);
        // An indication may bring credits alone; with no data there is nothing to echo.
        if (ind->length) {
            // The write gives its buffer away while the indication is freed below, so the echo
            // needs a copy of its own.
            auto *copy = static_cast<uint8_t *>(memDup(ind->data, ind->length));
            rfcRouteDataWriteReq(ind->mux, ind->channel, ind->credits ? 1 : 0, ind->length, copy);
        }
        break;
    }
    default:
        break;
    }
    rfcFreePrim(p);
}

// RFCOMM's four tasks are the real ones; the three sinks stand on the queues around them.
void table(uint16_t instance)
{
    sched_register_task(&dmQueue, nullptr, nullptr, dm_sink, instance);
    sched_register_task(&l2capRouterQueue, nullptr, nullptr, l2cap_sink, instance);
    sched_register_task(&rfcQueue, rfcTaskDeinit, rfcTaskInit, rfcTaskHandler, instance);
    sched_register_task(&rfcRouterQueue, rfcRouterDeinit, rfcRouterInit, rfcRouterHandler, instance);
    sched_register_task(&rfcL2capQueue, rfcL2capTaskDeinit, nullptr, rfcL2capTaskHandler, instance);
    sched_register_task(&rfcDmQueue, rfcDmTaskDeinit, nullptr, rfcDmTaskHandler, instance);
    sched_register_task(&cmQueue, nullptr, nullptr, user_sink, instance);
}

// Copies the bytes into a block, so the fuzzer's input stays untouched, and runs to idle, so one
// payload is fully handled before the next. An empty payload still arrives, as a block of length
// 0.
void payload_in(const uint8_t *bytes, uint16_t n)
{
    auto *ind = primNew<L2caDataReadInd>(L2CA_DATAREAD_IND);
    ind->cid = kCid;
    ind->psm = 3;
    MsgBlock *b = msgBlockNew(n);
    if (n)
        memcpy(b->data, bytes, n);
    ind->data = b;
    ind->length = n;
    to_rfcomm(ind);
    run();
}

// Builds one frame with a one-byte length field, which limits info to 127 bytes. For DLCI 2 with
// cr 1 the address is 2 << 2 | 1 << 1 | 1 = 0x0B, and 10 bytes of info give the length byte 0x15.
void frame_in(uint8_t dlci, uint8_t cr, uint8_t control, const std::vector<uint8_t> &info)
{
    std::vector<uint8_t> f{(uint8_t)(dlci << 2 | cr << 1 | 1), control, (uint8_t)(info.size() << 1 | 1)};
    f.insert(f.end(), info.begin(), info.end());
    // UIH frames are checked over address and control only, other frames over the length too. The
    // mask drops the poll/final bit, so UIH counts as such with or without it.
    f.push_back(rfcFcs(f.data(), (uint16_t)((control & 0xEF) == 0xEF ? 2 : 3)));
    payload_in(f.data(), (uint16_t)f.size());
}

// Completes both directions of the L2CAP configuration: the phone's request with its MTU, then the
// answer to ours. The MTU option is little-endian, so 672 (0x02A0) goes as A0 02.
void config(uint16_t mtu)
{
    auto *ind = primNew<L2caConfigInd>(L2CA_CONFIG_IND);
    ind->cid = kCid;
    ind->identifier = 2;
    uint8_t opt[4] = {0x01, 0x02, (uint8_t)mtu, (uint8_t)(mtu >> 8)};
    ind->options = static_cast<uint8_t *>(memDup(opt, 4));
    ind->optionsLength = 4;
    to_rfcomm(ind);
    run();
    auto *cfm = primNew<L2caConfigCfm>(L2CA_CONFIG_CFM);
    cfm->cid = kCid;
    cfm->options = 0x0001;
    cfm->inMtu = 132;
    to_rfcomm(cfm);
    run();
}

// The multiplexer open (started by either side) and the phone's DLCs to
// server channels 1 and 2.
void open(uint8_t flags)
{
    bool outgoing = flags & 2;
    // Commands carry C/R 1 when they come from the side that started the multiplexer and 0 from
    // the other, so the phone's value depends on who started.
    uint8_t peerCr = outgoing ? 0 : 1;
    if (outgoing) {
        RfcMuxParams params{255, 0, 127};
        rfcRouteStartReq(&kPhone, 3, &params);
        run();
        auto *cfm = primNew<L2caConnectCfm>(L2CA_CONNECT_CFM);
        cfm->addr = kPhone;
        cfm->cid = kCid;
        cfm->psm = 3;
        to_rfcomm(cfm);
        run();
        config(672);
        // A response from the side that did not start the multiplexer carries C/R 1, so this is
        // not peerCr.
        frame_in(0, 1, RFC_CTRL_UA, {});
    } else {
        auto *ind = primNew<L2caConnectInd>(L2CA_CONNECT_IND);
        ind->addr = kPhone;
        ind->cid = kCid;
        ind->psm = 3;
        ind->identifier = 1;
        to_rfcomm(ind);
        run();
        config(672);
        frame_in(0, 1, RFC_CTRL_SABM, {});
    }
    for (uint8_t ch : {1, 2}) {
        // The low bit is the direction bit: our server channels 1 and 2 are DLCIs 2 and 4 when the
        // phone started the multiplexer, 3 and 5 when we did.
        uint8_t dlci = (uint8_t)(ch << 1 | (outgoing ? 1 : 0));
        uint8_t cl = (flags & 1) ? 0xF0 : 0;
        // A parameter negotiation command of 8 bytes: frame size 100, 7 initial credits, and 0xF0
        // to ask for credit-based flow. It goes before the SABM because the parameters are settled
        // before the DLC opens.
        frame_in(0, peerCr, RFC_CTRL_UIH, {0x83, 0x11, dlci, cl, 0, 0, 100, 0, 0, 7});
        frame_in(dlci, peerCr, RFC_CTRL_SABM, {});
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    s_now = 1000;
    plat_log_set_min_stderr_prio(PLAT_LOG_FATAL);
    sched_set_clock(clock_fn);
    sched_set_task_table(table);
    SchedInstance *inst = init_sched(0);
    run();
    rfcRouteInitReq(cmQueue, 3);
    run();
    // open() addresses server channels 1 and 2, so the registrations have to be finished before it
    // runs.
    for (int i = 0; i < 3; i++)
        rfcRouteRegisterReq();
    run();
    open(data[0]);
    size_t at = 1;
    // A record needs its three header bytes; one or two bytes left at the end are ignored.
    while (at + 3 <= size) {
        uint8_t kind = data[at];
        uint16_t len = (uint16_t)(data[at + 1] | data[at + 2] << 8);
        at += 3;
        if (kind == 1) {
            // A length of 10 is one second. The product wraps above 42949, in the same 32 bits as
            // the clock itself. Running at once lets the timers that are now due expire before the
            // next payload.
            s_now += (uint32_t)len * 100000u;
            run();
            continue;
        }
        // A record that claims more than is left is cut to the rest, so reading stays inside the
        // input.
        if (len > size - at)
            len = (uint16_t)(size - at);
        payload_in(data + at, len);
        at += len;
    }
    // The tasks release what they hold while the instance still exists; clock and table are reset
    // last, so nothing of this run reaches the next input.
    sched_deinit_tasks(inst);
    sched_free(inst);
    sched_set_clock(nullptr);
    sched_set_task_table(nullptr);
    return 0;
}
