// The stand-in's RFCOMM side, as the connection manager drives RFCOMM: it
// starts RFCOMM through the router, records every RFCOMM primitive, answers
// the peer's starts, parameter and port negotiations and establish
// indications (unless told not to), and keeps each DLC's credits: 7 asked in its own PN, 18 given
// once the DLC is open, then 12 at a time as received frames are taken; it
// sends only while it holds credits from the peer. A pattern sender and a
// pattern checker per DLC carry bulk data (a counting pattern of 32-bit
// little-endian words numbered from the DLC's first byte).
#include <cstring>
#include <map>
#include <string>

#include "core/task_table.h"
#include "stack/rfcomm/rfc_lib.h"
#include "tests/dm_rig/standin.h"
#include "tests/dm_rig/standin_args.h"
#include "tests/dm_rig/standin_prim_table.h"
#include "tests/dm_rig/standin_rfcomm.h"

namespace {

// What the connection manager uses.
constexpr uint16_t CM_START_FRAME = 1013;
// Caps the frame size accepted from a peer's parameter negotiation, and is also the default
// payload size of the pattern sender.
constexpr uint16_t CM_DLC_FRAME = 1012;
constexpr uint16_t CM_INIT_VALUE = 3;
constexpr uint16_t PN_CREDITS = 7;
// Comes on top of the credits in the negotiation answer: a peer that got 7 there holds 7 + 18 = 25
// once the DLC is open.
constexpr uint16_t OPEN_CREDITS = 18;
// Received frames are saved up to this number so that credits do not cost one extra RFCOMM call
// per frame.
constexpr uint16_t CREDIT_BATCH = 12;
constexpr size_t DATA_SHOWN = 48;

// State of one DLC. An entry appears on first use, through parameter negotiation, data, a write
// confirmation or the pattern requests. It goes when the DLC is released, its establishment fails,
// its multiplexer closes, or a new multiplexer starts under the same id.
struct Dlc {
    // While this is false, sendCredits is ignored and received frames are not counted in toGive,
    // so txWindow alone limits the pattern sender.
    bool creditFlow = false;
    uint16_t sendCredits = 0; // frames we may still send
    uint16_t toGive = 0;      // frames taken and not yet credited back
    // pattern sender
    uint32_t txLeft = 0;
    // Position of the next byte in the pattern. A non-zero value also marks a run whose "done"
    // line is still to be written.
    uint32_t txOffset = 0;
    // Frames handed to RFCOMM and not yet confirmed; pump stops when this reaches txWindow, even
    // if credits remain.
    uint32_t txInFlight = 0;
    uint32_t txWindow = 1;
    uint16_t txSize = 0;
    // pattern checker
    uint32_t rxOffset = 0;
    // Byte count at which the verdict is recorded; 0 means no verdict is pending.
    uint32_t rxExpect = 0;
    // Offset of the first wrong byte, with UINT32_MAX meaning that none has been found.
    uint32_t rxBadAt = UINT32_MAX;
};

// Scheduler thread only (the stand-in's task).
std::map<uint16_t, Dlc> s_dlcs;
// When false, the peer's requests get no automatic answer and a test can answer through the
// request lines. Credit state is still tracked.
bool s_answers = true;
// Silences the record lines of data indications and write confirmations only; they are still
// processed, and the pattern verdicts are still recorded.
bool s_quiet = false;

// The multiplexer id sits in the high byte, which forget_mux relies on to find its DLCs. Mux 2,
// channel 5 gives 0x0205.
uint16_t key(uint8_t mux, uint8_t channel)
{
    return (uint16_t)(mux << 8 | channel);
}

// The word number is offset / 4 and the low two bits of the offset pick its byte, lowest first.
// Offset 1025 lies in word 256 (0x00000100) at byte 1, so the value is 1; offset 1024 gives 0.
uint8_t pattern_at(uint32_t offset)
{
    return (uint8_t)((offset >> 2) >> (8 * (offset & 3)));
}

std::string dlc_name(uint8_t mux, uint8_t channel)
{
    return "mux=" + std::to_string(mux) + " channel=" + std::to_string(channel);
}

// Credits travel here in a read response without data. Clearing toGive afterwards keeps the same
// frames from being credited twice, and the early return avoids a response that would carry
// nothing.
void give_credits(uint8_t mux, uint8_t channel, Dlc &d)
{
    if (!d.creditFlow || !d.toGive)
        return;
    rfcRouteDataReadRes(mux, channel, d.toGive, 0, nullptr);
    d.toGive = 0;
}

// Sends pattern frames until the data, the window or the peer's credits run out. It has to be
// called again whenever one of these may have changed: on_data calls it after adding credits,
// on_write_cfm after freeing a window place, and standinRfcSend to start a run.
void pump(uint8_t mux, uint8_t channel, Dlc &d)
{
    while (d.txLeft && d.txInFlight < d.txWindow && (!d.creditFlow || d.sendCredits)) {
        // The last frame is cut to what remains: 2500 bytes at size 1012 go out as 1012, 1012 and
        // 476.
        uint16_t n = (uint16_t)(d.txLeft < d.txSize ? d.txLeft : d.txSize);
        // The buffer comes from the scheduler's allocator because RFCOMM frees it; nothing here
        // may touch it after the write request.
        auto *buf = static_cast<uint8_t *>(sched_alloc(n));
        for (uint16_t i = 0; i < n; i++)
            buf[i] = pattern_at(d.txOffset + i);
        d.txOffset += n;
        d.txLeft -= n;
        d.txInFlight++;
        // Credits owed to the peer ride along with the data frame. With 5 frames taken since the
        // last return, this frame carries 5 and toGive starts again from 0, so no separate credit
        // response is needed for them.
        uint16_t credits = 0;
        if (d.creditFlow) {
            d.sendCredits--;
            credits = d.toGive;
            d.toGive = 0;
        }
        rfcRouteDataWriteReq(mux, channel, credits, n, buf);
    }
}

// Compares a frame with the pattern at the running offset, which carries over from frame to frame,
// so lost, repeated or reordered bytes show up as a mismatch. Only the first bad offset is kept,
// since later bytes are usually wrong as a consequence.
void check_data(uint8_t mux, uint8_t channel, Dlc &d, const uint8_t *p, uint16_t n)
{
    for (uint16_t i = 0; i < n; i++, d.rxOffset++)
        if (d.rxBadAt == UINT32_MAX && p[i] != pattern_at(d.rxOffset))
            d.rxBadAt = d.rxOffset;
    // The verdict waits for the frame that reaches the expected count and reports the bytes really
    // received: expecting 1000 with frames of 300, it comes on the fourth frame with bytes=1200.
    // Clearing rxExpect makes it appear once.
    if (d.rxExpect && d.rxOffset >= d.rxExpect) {
        std::string verdict = d.rxBadAt == UINT32_MAX ? "good" : "bad at " + std::to_string(d.rxBadAt);
        standinRecordText("rx " + dlc_name(mux, channel) + " bytes=" + std::to_string(d.rxOffset) + " " + verdict);
        d.rxExpect = 0;
    }
}

void on_data(const RfcDataReadInd *ind)
{
    // Indexing creates the entry if the DLC is unknown; such an entry has credit flow off.
    Dlc &d = s_dlcs[key(ind->mux, ind->channel)];
    // Credits are added before the length is looked at, because a frame without payload can still
    // bring them. Such a frame is not counted in toGive.
    d.sendCredits = (uint16_t)(d.sendCredits + ind->credits);
    const auto *p = static_cast<const uint8_t *>(ind->data);
    if (ind->length && p) {
        check_data(ind->mux, ind->channel, d, p, ind->length);
        // Taken at once: each frame is credited back in batches.
        if (d.creditFlow && ++d.toGive >= CREDIT_BATCH)
            give_credits(ind->mux, ind->channel, d);
    }
    // New credits may release a sender that had stopped for lack of them, so this runs for empty
    // frames too.
    pump(ind->mux, ind->channel, d);
}

void on_write_cfm(const RfcDataWriteCfm *cfm)
{
    Dlc &d = s_dlcs[key(cfm->mux, cfm->channel)];
    // The test keeps the count from wrapping below 0 when a confirmation comes for a frame that
    // pump did not count, such as one written through a request line.
    if (d.txInFlight)
        d.txInFlight--;
    // A run is finished only when its last frame is confirmed, not when it is handed over.
    // Resetting txOffset stops later confirmations from writing the line again.
    if (!d.txLeft && !d.txInFlight && d.txOffset) {
        standinRecordText("tx " + dlc_name(cfm->mux, cfm->channel) + " bytes=" + std::to_string(d.txOffset) +
                          " done");
        d.txOffset = 0;
    }
    pump(cfm->mux, cfm->channel, d);
}

void forget_mux(uint8_t mux)
{
    // erase returns the following entry, so the loop never steps from an iterator that has just
    // been removed.
    for (auto it = s_dlcs.begin(); it != s_dlcs.end();)
        it = (it->first >> 8) == mux ? s_dlcs.erase(it) : std::next(it);
}

// The connection manager's answers to the peer's requests.
void answer(const void *prim)
{
    // The primitive type is the first member of the records handled here, so it can be read before
    // the actual record is known.
    PrimType type = *static_cast<const PrimType *>(prim);
    switch (type) {
    case RFC_START_CFM: {
        // A new multiplexer may take the id of one that went without a close indication.
        const auto *cfm = static_cast<const RfcStartCfm *>(prim);
        // Old entries would otherwise lend their credits and pattern offsets to the new
        // multiplexer's DLCs. A failed start leaves them alone.
        if (cfm->result == RFC_SUCCESS)
            forget_mux(cfm->mux);
        return;
    }
    case RFC_START_COMPLETE_IND: {
        const auto *ind = static_cast<const RfcStartCompleteInd *>(prim);
        if (ind->result == RFC_SUCCESS)
            forget_mux(ind->mux);
        return;
    }
    case RFC_START_IND: {
        const auto *ind = static_cast<const RfcStartInd *>(prim);
        if (!s_answers)
            return;
        // Works on a copy, so the indication stays as it came. The size is only ever lowered: an
        // offer of 2000 is answered with 1013, an offer of 512 with 512.
        RfcMuxParams p = ind->params;
        if (p.maxFrame > CM_START_FRAME)
            p.maxFrame = CM_START_FRAME;
        rfcRouteStartRes(ind->mux, 1, &p);
        return;
    }
    case RFC_PARNEG_IND: {
        const auto *ind = static_cast<const RfcParnegInd *>(prim);
        // The credit state is taken over before the s_answers test, so that it is also right when
        // a test sends the response itself.
        Dlc &d = s_dlcs[key(ind->mux, ind->channel)];
        d.creditFlow = ind->params.creditFlow == 1;
        // The peer's credits in its request are the first frames we may send.
        d.sendCredits = d.creditFlow ? ind->params.credits : 0;
        // Held back here until the DLC is open; the negotiation answer below carries the separate
        // PN_CREDITS.
        d.toGive = d.creditFlow ? OPEN_CREDITS : 0;
        if (!s_answers)
            return;
        RfcPnParams p = ind->params;
        if (p.maxFrame > CM_DLC_FRAME)
            p.maxFrame = CM_DLC_FRAME;
        p.credits = d.creditFlow ? PN_CREDITS : 0;
        rfcRouteParnegRes(ind->mux, ind->channel, &p);
        return;
    }
    // The outcome of our own negotiation, which arrives in the same record type as the indication.
    // It sets up the same state, but nothing needs answering.
    case RFC_PARNEG_CFM: {
        const auto *cfm = static_cast<const RfcParnegInd *>(prim);
        Dlc &d = s_dlcs[key(cfm->mux, cfm->channel)];
        d.creditFlow = cfm->params.creditFlow == 1;
        d.sendCredits = d.creditFlow ? cfm->params.credits : 0;
        d.toGive = d.creditFlow ? OPEN_CREDITS : 0;
        return;
    }
    case RFC_PORTNEG_IND: {
        // The settings the peer gave (or, for its query, the defaults) are taken as they are.
        const auto *ind = static_cast<const RfcPortnegInd *>(prim);
        if (s_answers)
            rfcRoutePortnegRes(ind->mux, ind->channel, &ind->port);
        return;
    }
    case RFC_ESTABLISH_IND: {
        const auto *ind = static_cast<const RfcEstablishInd *>(prim);
        // With answers off, the 18 opening credits stay in toGive. They leave with the first
        // pattern frame sent, or after the first frame received, when the count of 19 passes the
        // batch limit.
        if (!s_answers)
            return;
        // The acceptance goes first and the opening credits after it, since they are meant for an
        // open DLC.
        rfcRouteEstablishRes(ind->mux, ind->channel, 1);
        Dlc &d = s_dlcs[key(ind->mux, ind->channel)];
        give_credits(ind->mux, ind->channel, d);
        return;
    }
    case RFC_ESTABLISH_CFM: {
        const auto *cfm = static_cast<const RfcEstablishCfm *>(prim);
        // Looked up with find, so that a confirmation for a DLC with no entry does not create one.
        auto it = s_dlcs.find(key(cfm->mux, cfm->channel));
        if (it == s_dlcs.end())
            return;
        if (cfm->result == RFC_SUCCESS)
            give_credits(cfm->mux, cfm->channel, it->second);
        else
            s_dlcs.erase(it);
        return;
    }
    case RFC_RELEASE_IND: {
        const auto *ind = static_cast<const RfcReleaseInd *>(prim);
        s_dlcs.erase(key(ind->mux, ind->channel));
        return;
    }
    case RFC_CLOSE_IND:
        forget_mux(static_cast<const RfcCloseInd *>(prim)->mux);
        return;
    case RFC_DATAREAD_IND:
        on_data(static_cast<const RfcDataReadInd *>(prim));
        return;
    case RFC_DATAWRITE_CFM:
        on_write_cfm(static_cast<const RfcDataWriteCfm *>(prim));
        return;
    // Other primitives, such as flow control, line status and test confirmations, need no
    // reaction; standinRfcPrim has already recorded them.
    default:
        return;
    }
}

// ---- the record's rows ----------------------------------------------------------

#define F STANDIN_F
#define D STANDIN_D
// A field of a nested parameter record, named by its own member.
#define P(S, m, R, sub, k) {#sub, (uint16_t)(offsetof(S, m) + offsetof(R, sub)), k}
// These groups expand to the rows of a nested record, so S must have a member called params (port
// for PORTP) of the type named.
#define MUXP(S) P(S, params, RfcMuxParams, baud, U8), P(S, params, RfcMuxParams, maxFrame, U16)
#define PNP(S)                                                                                        \
    P(S, params, RfcPnParams, maxFrame, U16), P(S, params, RfcPnParams, creditFlow, U8),              \
        P(S, params, RfcPnParams, credits, U16)
#define PORTP(S)                                                                                      \
    P(S, port, RfcPortParams, baud, U8), P(S, port, RfcPortParams, dataBits, U8),                     \
        P(S, port, RfcPortParams, stopBits, U8), P(S, port, RfcPortParams, parity, U8),               \
        P(S, port, RfcPortParams, parityType, U8), P(S, port, RfcPortParams, flowControl, U8),        \
        P(S, port, RfcPortParams, xon, U8), P(S, port, RfcPortParams, xoff, U8), P(S, port, RfcPortParams, mask, U16)

// One row per primitive that can be turned into text. The four flow-control primitives share
// RfcFlowInd, and the negotiation confirmation uses RfcParnegInd. Payload pointers have no row:
// standinRfcPrim appends those bytes itself.
const StandinPrimDesc kRfcPrims[] = {
    D(RFC_INIT_CFM, "RfcInitCfm", RfcInitCfm, F(RfcInitCfm, queue, U16), F(RfcInitCfm, value, U16),
      F(RfcInitCfm, reportOn, U8), F(RfcInitCfm, reportThreshold, U16), F(RfcInitCfm, reportInterval, U32)),
    D(RFC_REGISTER_CFM, "RfcRegisterCfm", RfcRegisterCfm, F(RfcRegisterCfm, queue, U16),
      F(RfcRegisterCfm, channel, U8), F(RfcRegisterCfm, accepted, U8)),
    D(RFC_START_IND, "RfcStartInd", RfcStartInd, F(RfcStartInd, queue, U16), F(RfcStartInd, addr, ADDR),
      F(RfcStartInd, mux, U8), MUXP(RfcStartInd)),
    D(RFC_START_CFM, "RfcStartCfm", RfcStartCfm, F(RfcStartCfm, queue, U16), F(RfcStartCfm, addr, ADDR),
      F(RfcStartCfm, mux, U8), F(RfcStartCfm, result, U8), MUXP(RfcStartCfm)),
    D(RFC_START_COMPLETE_IND, "RfcStartCompleteInd", RfcStartCompleteInd, F(RfcStartCompleteInd, queue, U16),
      F(RfcStartCompleteInd, mux, U8), F(RfcStartCompleteInd, result, U8), MUXP(RfcStartCompleteInd)),
    D(RFC_CLOSE_IND, "RfcCloseInd", RfcCloseInd, F(RfcCloseInd, queue, U16), F(RfcCloseInd, mux, U8),
      F(RfcCloseInd, reason, U8)),
    D(RFC_ESTABLISH_IND, "RfcEstablishInd", RfcEstablishInd, F(RfcEstablishInd, queue, U16),
      F(RfcEstablishInd, mux, U8), F(RfcEstablishInd, channel, U8)),
    D(RFC_ESTABLISH_CFM, "RfcEstablishCfm", RfcEstablishCfm, F(RfcEstablishCfm, queue, U16),
      F(RfcEstablishCfm, mux, U8), F(RfcEstablishCfm, channel, U8), F(RfcEstablishCfm, result, U16)),
    D(RFC_RELEASE_IND, "RfcReleaseInd", RfcReleaseInd, F(RfcReleaseInd, queue, U16), F(RfcReleaseInd, mux, U8),
      F(RfcReleaseInd, channel, U8), F(RfcReleaseInd, reason, U16)),
    D(RFC_FCON_IND, "RfcFconInd", RfcFlowInd, F(RfcFlowInd, queue, U16), F(RfcFlowInd, mux, U8)),
    D(RFC_FCON_CFM, "RfcFconCfm", RfcFlowInd, F(RfcFlowInd, queue, U16), F(RfcFlowInd, mux, U8)),
    D(RFC_FCOFF_IND, "RfcFcoffInd", RfcFlowInd, F(RfcFlowInd, queue, U16), F(RfcFlowInd, mux, U8)),
    D(RFC_FCOFF_CFM, "RfcFcoffCfm", RfcFlowInd, F(RfcFlowInd, queue, U16), F(RfcFlowInd, mux, U8)),
    D(RFC_DATAREAD_IND, "RfcDataReadInd", RfcDataReadInd, F(RfcDataReadInd, queue, U16),
      F(RfcDataReadInd, mux, U8), F(RfcDataReadInd, channel, U8), F(RfcDataReadInd, credits, U16),
      F(RfcDataReadInd, length, U16)),
    D(RFC_DATAWRITE_CFM, "RfcDataWriteCfm", RfcDataWriteCfm, F(RfcDataWriteCfm, queue, U16),
      F(RfcDataWriteCfm, mux, U8), F(RfcDataWriteCfm, channel, U8)),
    D(RFC_CONTROL_IND, "RfcControlInd", RfcControlInd, F(RfcControlInd, queue, U16), F(RfcControlInd, mux, U8),
      F(RfcControlInd, channel, U8), F(RfcControlInd, signals, U8), F(RfcControlInd, breakValue, U8)),
    D(RFC_LINESTATUS_IND, "RfcLineStatusInd", RfcLineStatusInd, F(RfcLineStatusInd, queue, U16),
      F(RfcLineStatusInd, mux, U8), F(RfcLineStatusInd, channel, U8), F(RfcLineStatusInd, error, U8),
      F(RfcLineStatusInd, status, U8)),
    D(RFC_PARNEG_IND, "RfcParnegInd", RfcParnegInd, F(RfcParnegInd, queue, U16), F(RfcParnegInd, mux, U8),
      F(RfcParnegInd, channel, U8), PNP(RfcParnegInd)),
    D(RFC_PARNEG_CFM, "RfcParnegCfm", RfcParnegInd, F(RfcParnegInd, queue, U16), F(RfcParnegInd, mux, U8),
      F(RfcParnegInd, channel, U8), PNP(RfcParnegInd)),
    D(RFC_PORTNEG_IND, "RfcPortnegInd", RfcPortnegInd, F(RfcPortnegInd, queue, U16), F(RfcPortnegInd, mux, U8), F(RfcPortnegInd, channel, U8),
      F(RfcPortnegInd, query, U16), PORTP(RfcPortnegInd)),
    D(RFC_PORTNEG_CFM, "RfcPortnegCfm", RfcPortnegCfm, F(RfcPortnegCfm, queue, U16), F(RfcPortnegCfm, mux, U8), F(RfcPortnegCfm, channel, U8),
      PORTP(RfcPortnegCfm)),
    D(RFC_TEST_CFM, "RfcTestCfm", RfcTestCfm, F(RfcTestCfm, queue, U16), F(RfcTestCfm, mux, U8),
      F(RfcTestCfm, length, U16)),
    D(RFC_NSC_IND, "RfcNscInd", RfcNscInd, F(RfcNscInd, queue, U16), F(RfcNscInd, mux, U8),
      F(RfcNscInd, commandType, U8), F(RfcNscInd, cr, U16)),
};

#undef PORTP
#undef PNP
#undef MUXP
#undef P
#undef D
#undef F

const StandinPrimTable kRfcTable = {CLASS_RFCOMM, kRfcPrims, sizeof kRfcPrims / sizeof kRfcPrims[0]};

// ---- request lines -----------------------------------------------------------

using A = StandinArgs;

RfcMuxParams mux_params(const A &a)
{
    RfcMuxParams p{};
    p.baud = a.u8("baud", 255);
    p.maxFrame = a.u16("frame", CM_START_FRAME);
    return p;
}

RfcPnParams pn_params(const A &a)
{
    RfcPnParams p{};
    p.maxFrame = a.u16("frame", CM_DLC_FRAME);
    p.creditFlow = a.u8("flow", 1);
    // The default depends on the flow argument, so creditFlow must be filled first: flow=0 gives 0
    // credits, flow=1 gives 7.
    p.credits = a.u16("credits", p.creditFlow ? PN_CREDITS : 0);
    return p;
}

RfcPortParams port_params(const A &a)
{
    RfcPortParams p{};
    p.baud = a.u8("baud", 3);
    p.dataBits = a.u8("data", 3);
    p.stopBits = a.u8("stop", 0);
    p.parity = a.u8("parity", 0);
    p.parityType = a.u8("ptype", 0);
    // Here "flow" is the port's flow control setting; in pn_params the same argument name selects
    // credit flow.
    p.flowControl = a.u8("flow", 0);
    // 0x11 and 0x13 are the usual ASCII XON and XOFF characters.
    p.xon = a.u8("xon", 0x11);
    p.xoff = a.u8("xoff", 0x13);
    p.mask = a.u16("mask", 0x3F7F);
    return p;
}

// data= (hex), absent: none. The buffer is the scheduler's, as RFCOMM frees it.
uint8_t *flat_data(const A &a, uint16_t *len)
{
    *len = 0;
    if (!a.has("data") || a.text("data").empty())
        return nullptr;
    std::vector<uint8_t> b = a.bytes("data");
    // Lengths are 16 bits wide in the requests: 65536 bytes would be passed on as length 0. The
    // check comes before the allocation, so a refused request leaves no buffer behind.
    if (b.size() > 0xFFFF)
        throw StandinBadArg{"data too long"};
    *len = (uint16_t)b.size();
    auto *p = static_cast<uint8_t *>(sched_alloc(b.size()));
    memcpy(p, b.data(), b.size());
    return p;
}

// The same data wrapped in a message block, for the rfcSend data requests. Without data the result
// is a null block and the length is 0.
MsgBlock *block_data(const A &a, uint16_t *len)
{
    uint8_t *p = flat_data(a, len);
    return p ? rfcBlockAround(p, *len) : nullptr;
}

// These lists must stay above kRfcRequests: globals of one file are initialised from top to
// bottom, and the table copies them while it is being built.
const std::vector<std::string> MUX_ARGS = {"baud", "frame"};
const std::vector<std::string> PN_ARGS = {"frame", "flow", "credits"};
const std::vector<std::string> PORT_ARGS = {"baud", "data", "stop", "parity", "ptype", "flow", "xon", "xoff", "mask"};

// Takes its first list by value, so the shared argument lists stay unchanged.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const StandinRequestTable kRfcRequests = {
    {"rfcRouteInitReq", {{"value"}, [](const A &a) { rfcRouteInitReq(cmQueue, a.u16("value", CM_INIT_VALUE)); }}},
    {"rfcRouteRegisterReq", {{}, [](const A &) { rfcRouteRegisterReq(); }}},
    {"rfcSendRegisterReq", {{"queue"}, [](const A &a) { rfcSendRegisterReq(a.u16("queue", cmQueue)); }}},
    {"rfcRouteStartReq", {with({"addr", "psm"}, MUX_ARGS), [](const A &a) {
         BdAddr x = a.addr();
         RfcMuxParams p = mux_params(a);
         rfcRouteStartReq(&x, a.u16("psm", RFC_PSM), &p);
     }}},
    {"rfcSendStartReq", {with({"addr", "psm", "queue"}, MUX_ARGS), [](const A &a) {
         BdAddr x = a.addr();
         RfcMuxParams p = mux_params(a);
         rfcSendStartReq(&x, a.u16("psm", RFC_PSM), &p, a.u16("queue", 0xFFFF));
     }}},
    {"rfcRouteStartRes", {with({"mux", "accept"}, MUX_ARGS), [](const A &a) {
         RfcMuxParams p = mux_params(a);
         // The parameters go along only when frame is given; baud alone still leaves the pointer
         // null.
         rfcRouteStartRes(a.u8("mux"), a.u8("accept", 1), a.has("frame") ? &p : nullptr);
     }}},
    {"rfcSendStartRes", {with({"mux", "accept", "queue"}, MUX_ARGS), [](const A &a) {
         RfcMuxParams p = mux_params(a);
         rfcSendStartRes(a.u8("mux"), a.u8("accept", 1), a.has("frame") ? &p : nullptr, a.u16("queue", 0xFFFF));
     }}},
    {"rfcRouteCloseReq", {{"mux"}, [](const A &a) { rfcRouteCloseReq(a.u8("mux")); }}},
    {"rfcSendCloseReq", {{"mux"}, [](const A &a) { rfcSendCloseReq(a.u8("mux")); }}},
    {"rfcRouteEstablishReq", {{"mux", "local", "remote"}, [](const A &a) {
         rfcRouteEstablishReq(a.u8("mux"), a.u8("local"), a.u8("remote"));
     }}},
    {"rfcSendEstablishReq", {{"mux", "local", "remote"}, [](const A &a) {
         rfcSendEstablishReq(a.u8("mux"), a.u8("local"), a.u8("remote"));
     }}},
    {"rfcRouteEstablishRes", {{"mux", "channel", "accept"}, [](const A &a) {
         rfcRouteEstablishRes(a.u8("mux"), a.u8("channel"), a.u8("accept", 1));
     }}},
    {"rfcSendEstablishRes", {{"mux", "channel", "accept"}, [](const A &a) {
         rfcSendEstablishRes(a.u8("mux"), a.u8("channel"), a.u8("accept", 1));
     }}},
    {"rfcRouteReleaseReq", {{"mux", "channel"}, [](const A &a) {
         rfcRouteReleaseReq(a.u8("mux"), a.u8("channel"));
     }}},
    {"rfcSendReleaseReq", {{"mux", "channel"}, [](const A &a) { rfcSendReleaseReq(a.u8("mux"), a.u8("channel")); }}},
    {"rfcRouteFconReq", {{"mux"}, [](const A &a) { rfcRouteFconReq(a.u8("mux")); }}},
    {"rfcSendFconReq", {{"mux"}, [](const A &a) { rfcSendFconReq(a.u8("mux")); }}},
    {"rfcRouteFcoffReq", {{"mux"}, [](const A &a) { rfcRouteFcoffReq(a.u8("mux")); }}},
    {"rfcSendFcoffReq", {{"mux"}, [](const A &a) { rfcSendFcoffReq(a.u8("mux")); }}},
    {"rfcRouteDataReadRes", {{"mux", "channel", "credits", "data"}, [](const A &a) {
         uint16_t n;
         // flat_data sets n in every case that returns, to 0 when there is no data, so n needs no
         // initial value.
         uint8_t *p = flat_data(a, &n);
         rfcRouteDataReadRes(a.u8("mux"), a.u8("channel"), a.u16("credits", 0), n, p);
     }}},
    {"rfcSendDataReadRes", {{"mux", "channel", "credits", "data"}, [](const A &a) {
         uint16_t n;
         MsgBlock *b = block_data(a, &n);
         rfcSendDataReadRes(a.u8("mux"), a.u8("channel"), a.u16("credits", 0), n, b);
     }}},
    {"rfcRouteDataWriteReq", {{"mux", "channel", "credits", "data"}, [](const A &a) {
         uint16_t n;
         uint8_t *p = flat_data(a, &n);
         rfcRouteDataWriteReq(a.u8("mux"), a.u8("channel"), a.u16("credits", 0), n, p);
     }}},
    {"rfcSendDataWriteReq", {{"mux", "channel", "credits", "data"}, [](const A &a) {
         uint16_t n;
         MsgBlock *b = block_data(a, &n);
         rfcSendDataWriteReq(a.u8("mux"), a.u8("channel"), a.u16("credits", 0), n, b);
     }}},
    {"rfcRouteControlReq", {{"mux", "channel", "signals", "break"}, [](const A &a) {
         rfcRouteControlReq(a.u8("mux"), a.u8("channel"), a.u8("signals"), a.u8("break", 0));
     }}},
    {"rfcSendControlReq", {{"mux", "channel", "signals", "break"}, [](const A &a) {
         rfcSendControlReq(a.u8("mux"), a.u8("channel"), a.u8("signals"), a.u8("break", 0));
     }}},
    {"rfcSendLineStatusReq", {{"mux", "channel", "error", "status"}, [](const A &a) {
         rfcSendLineStatusReq(a.u8("mux"), a.u8("channel"), a.u8("error", 1), a.u8("status"));
     }}},
    {"rfcRouteParnegReq", {with({"mux", "local", "remote"}, PN_ARGS), [](const A &a) {
         RfcPnParams p = pn_params(a);
         rfcRouteParnegReq(a.u8("mux"), a.u8("local"), a.u8("remote"), &p);
     }}},
    {"rfcSendParnegReq", {with({"mux", "local", "remote"}, PN_ARGS), [](const A &a) {
         RfcPnParams p = pn_params(a);
         rfcSendParnegReq(a.u8("mux"), a.u8("local"), a.u8("remote"), &p);
     }}},
    {"rfcRouteParnegRes", {with({"mux", "channel"}, PN_ARGS), [](const A &a) {
         RfcPnParams p = pn_params(a);
         rfcRouteParnegRes(a.u8("mux"), a.u8("channel"), &p);
     }}},
    {"rfcSendParnegRes", {with({"mux", "channel"}, PN_ARGS), [](const A &a) {
         RfcPnParams p = pn_params(a);
         rfcSendParnegRes(a.u8("mux"), a.u8("channel"), &p);
     }}},
    {"rfcRoutePortnegReq", {with({"mux", "local", "remote", "query"}, PORT_ARGS), [](const A &a) {
         RfcPortParams p = port_params(a);
         rfcRoutePortnegReq(a.u8("mux"), a.u8("local"), a.u8("remote"), a.u8("query", 0), &p);
     }}},
    {"rfcSendPortnegReq", {with({"mux", "local", "remote", "query"}, PORT_ARGS), [](const A &a) {
         RfcPortParams p = port_params(a);
         rfcSendPortnegReq(a.u8("mux"), a.u8("local"), a.u8("remote"), a.u8("query", 0), &p);
     }}},
    {"rfcRoutePortnegRes", {with({"mux", "channel"}, PORT_ARGS), [](const A &a) {
         RfcPortParams p = port_params(a);
         rfcRoutePortnegRes(a.u8("mux"), a.u8("channel"), &p);
     }}},
    {"rfcSendPortnegRes", {with({"mux", "channel"}, PORT_ARGS), [](const A &a) {
         RfcPortParams p = port_params(a);
         rfcSendPortnegRes(a.u8("mux"), a.u8("channel"), &p);
     }}},
    {"rfcSendTestReq", {{"mux", "data"}, [](const A &a) {
         uint16_t n;
         // Takes a flat buffer, unlike the rfcSend data read and write requests.
         uint8_t *p = flat_data(a, &n);
         rfcSendTestReq(a.u8("mux"), n, p);
     }}},
    // The stand-in's own: its answers on or off, quiet data, the pattern sender and checker.
    {"standinRfcAnswers", {{"on"}, [](const A &a) { s_answers = a.u8("on") != 0; }}},
    {"standinRfcQuiet", {{"on"}, [](const A &a) { s_quiet = a.u8("on") != 0; }}},
    {"standinRfcSend", {{"mux", "channel", "bytes", "size", "window"}, [](const A &a) {
         uint8_t mux = a.u8("mux"), ch = a.u8("channel");
         uint16_t size = a.u16("size", CM_DLC_FRAME);
         // With size 0, pump would send empty frames and txLeft would never go down.
         if (!size)
             throw StandinBadArg{"size 0"};
         Dlc &d = s_dlcs[key(mux, ch)];
         d.txLeft = a.num("bytes");
         // A new run starts the pattern again at byte 0. txInFlight is left alone, because frames
         // still unconfirmed go on taking up places in the window.
         d.txOffset = 0;
         d.txSize = size;
         d.txWindow = a.num("window", 1);
         pump(mux, ch, d);
     }}},
    {"standinRfcExpect", {{"mux", "channel", "bytes"}, [](const A &a) {
         // Restarts the checker, so this has to come before the peer's first pattern byte; bytes
         // received earlier are no longer counted.
         Dlc &d = s_dlcs[key(a.u8("mux"), a.u8("channel"))];
         d.rxOffset = 0;
         d.rxBadAt = UINT32_MAX;
         d.rxExpect = a.num("bytes");
     }}},
};

} // namespace

const StandinRequestTable &standinRfcRequests()
{
    return kRfcRequests;
}

const StandinPrimTable &standinRfcPrimTable()
{
    return kRfcTable;
}

// Drops state left from an earlier run before RFCOMM is started, so that the first primitives meet
// an empty DLC table and the default answering behaviour.
void standinRfcStart()
{
    s_dlcs.clear();
    s_answers = true;
    s_quiet = false;
    rfcRouteInitReq(cmQueue, CM_INIT_VALUE);
}

// Takes ownership of the primitive and frees it at the end. Recording comes before answering, so
// the primitive's line stands ahead of any verdict that its handling writes.
void standinRfcPrim(void *prim)
{
    PrimType type = *static_cast<const PrimType *>(prim);
    bool data = type == RFC_DATAREAD_IND || type == RFC_DATAWRITE_CFM;
    if (!(s_quiet && data)) {
        std::string line = standinPrimText("cm", CLASS_RFCOMM, prim);
        if (type == RFC_DATAREAD_IND) {
            const auto *ind = static_cast<const RfcDataReadInd *>(prim);
            // Only the start of the payload is shown, at most 48 bytes; the length field in the
            // line still gives the full size.
            size_t n = ind->length < DATA_SHOWN ? ind->length : DATA_SHOWN;
            if (ind->data)
                line += " data=" + standinHex(static_cast<const uint8_t *>(ind->data), n);
        } else if (type == RFC_TEST_CFM) {
            const auto *cfm = static_cast<const RfcTestCfm *>(prim);
            if (cfm->data)
                line += " data=" + standinHex(cfm->data, cfm->length);
        }
        standinRecordLine(line);
    }
    answer(prim);
    // Must stay last, because both the record line and answer read from the primitive and the data
    // it points to.
    rfcFreePrim(prim);
}
