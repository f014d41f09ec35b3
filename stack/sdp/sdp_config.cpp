/*
 * Handles the L2CAP configuration exchange for SDP channels and frees L2CAP primitives. The peer's
 * options are parsed and each is accepted or countered, with a single response carrying all
 * objections; our own request is sent separately.
 */
#include "stack/sdp/sdp_config.h"

#include <cstring>

#include "stack/common/msg_block.h"
#include "stack/l2cap/l2cap_lib.h"
#include "stack/l2cap/l2cap_options.h"
#include "stack/sdp/sds_server.h"

namespace {

constexpr uint8_t kBestEffort = 1;
constexpr uint16_t kResultUnacceptable = 1;
constexpr uint16_t kResultCounterProposal = 2;

} // namespace

int sdpAnswerConfigInd(const L2caConfigInd *ind, uint16_t *outMtu)
{
    *outMtu = L2CA_DEFAULT_MTU;
    // A request announcing further options is answered, but leaves the peer direction open.
    int done = ind->more ? 0 : 1;
    // With no options these stay zero, so nothing is objected to and outMtu remains the default.
    uint16_t flags = 0, mtu = 0, flush = 0;
    L2capFlowSpec flow{};
    if (ind->options && ind->optionsLength)
        l2caParseConfigOptions(ind->options, ind->optionsLength, &flags, &mtu, &flow, &flush);

    uint16_t answerFlags = 0, answerMtu = 0, result = 0;
    if (flags & L2CA_OPT_MTU) {
        if (sdpPeerMtuResult(mtu, &answerMtu) != 0) {
            // A request PDU must fit; below 48 nothing we send would.
            answerFlags |= L2CA_OPT_MTU;
            result = kResultUnacceptable;
            done = 0;
        } else {
            *outMtu = mtu;
        }
    }
    L2capFlowSpec proposal{};
    if ((flags & L2CA_OPT_FLOW) && flow.serviceType != kBestEffort) {
        proposal.serviceType = kBestEffort;
        proposal.latency = 0xFFFFFFFFu;
        proposal.delayVariation = 0xFFFFFFFFu;
        answerFlags |= L2CA_OPT_FLOW;
        // An MTU refusal keeps its result 1. With MTU 40 and a non-best-effort flow, the response
        // holds both options under result 1.
        if (result == 0)
            result = kResultCounterProposal;
        done = 0;
    }
    uint8_t *options = nullptr;
    uint16_t length = 0;
    if (answerFlags) {
        uint8_t buf[L2CAP_OPTIONS_MAX];
        length = l2caWriteConfigOptions(buf, answerFlags, answerMtu, &proposal, 0);
        // The response carries a pointer, so the stack buffer is copied to the heap; plain
        // acceptance sends null and length 0.
        options = static_cast<uint8_t *>(memDup(buf, length));
    }
    l2caSendConfigRes(ind->cid, ind->identifier, length, options, result, 0);
    return done;
}

void sdpSendOwnConfig(uint16_t cid, uint16_t inMtu)
{
    uint16_t options = inMtu != L2CA_DEFAULT_MTU ? L2CA_OPT_MTU : 0;
    l2caSendConfigReq(cid, options, inMtu, nullptr, 0, 0);
}


void sdpFreeL2capPrim(void *prim)
{
    auto *ind = static_cast<L2caDataReadInd *>(prim);
    // Here `data` is a MsgBlock chain, which must be released before the primitive that points to
    // it.
    if (ind->type == L2CA_DATAREAD_IND) {
        msgBlockFreeChain(static_cast<MsgBlock *>(ind->data));
        pfree(ind);
        return;
    }
    l2caFreeUpPrim(prim);
}
