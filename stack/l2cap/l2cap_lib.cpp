/*
 * Turns plain calls into messages on the router's queue, so a caller learns the outcome from a
 * later message and not from the call. Posting hands over the primitive and the buffers it points
 * to, and the caller must not touch either afterwards. The release side reads the type at the
 * start of a primitive to find which buffers hang on it, with one table for requests going down
 * and one for indications going up. A new primitive that owns a buffer needs a case in its
 * direction's function and in l2caFreePrim, or its buffer leaks.
 */
#include "stack/l2cap/l2cap_lib.h"

#include <cstring>

#include "core/task_table.h"
#include "drivers/scheduler/sched.h"
#include "stack/common/msg_block.h"
#include "stack/l2cap/l2cap_core.h"

namespace {

void free_if(void *p)
{
    if (p)
        pfree(p);
}

} // namespace

void l2caRouterPost(void *prim) { sched_post_message(l2capRouterQueue, CLASS_L2CAP, prim); }

void l2caSendRegisterReq(uint16_t psm, uint16_t queue)
{
    auto *p = primNew<L2caRegisterReq>(L2CA_REGISTER_REQ);
    p->psm = psm;
    p->queue = queue;
    l2caRouterPost(p);
}

// The address is copied into the primitive, so the caller's may be a local variable. The packet
// types are not a parameter: connects built here ask for the default set.
void l2caSendConnectReq(const BdAddr *addr, uint16_t psm, uint16_t remotePsm)
{
    auto *p = primNew<L2caConnectReq>(L2CA_CONNECT_REQ);
    p->psm = psm;
    deviceAddrCopy(&p->addr, addr);
    p->remotePsm = remotePsm;
    p->packetTypes = L2CA_PACKET_TYPES_DEFAULT;
    l2caRouterPost(p);
}

void l2caSendConnectRes(uint16_t cid, uint16_t identifier, uint16_t response)
{
    auto *p = primNew<L2caConnectRes>(L2CA_CONNECT_RES);
    p->identifier = identifier;
    p->cid = cid;
    p->response = response;
    l2caRouterPost(p);
}

void l2caSendConfigReq(uint16_t cid, uint16_t options, uint16_t mtu, const L2capFlowSpec *flow,
                       uint16_t flushTimeout, uint8_t more)
{
    auto *p = primNew<L2caConfigReq>(L2CA_CONFIG_REQ);
    p->cid = cid;
    p->options = options;
    // Just the fields selected in options are filled in; the receiver has to consult the same bits
    // before it reads a value.
    if (options & L2CA_OPT_MTU)
        p->mtu = mtu;
    if ((options & L2CA_OPT_FLOW) && flow)
        p->flow = *flow;
    if (options & L2CA_OPT_FLUSH)
        p->flushTimeout = flushTimeout;
    p->more = more;
    l2caRouterPost(p);
}

// The options pointer is stored, not copied, and l2caFreeDownPrim later gives it to pfree. It must
// therefore come from the matching allocator and not from the stack.
void l2caSendConfigRes(uint16_t cid, uint16_t identifier, uint16_t optionsLength, uint8_t *options,
                       uint16_t result, uint8_t more)
{
    auto *p = primNew<L2caConfigRes>(L2CA_CONFIG_RES);
    p->cid = cid;
    p->identifier = identifier;
    p->optionsLength = optionsLength;
    p->options = options;
    p->result = result;
    p->more = more;
    l2caRouterPost(p);
}

void l2caSendDataWriteReq(uint16_t cid, uint16_t length, void *data)
{
    auto *p = primNew<L2caDataWriteReq>(L2CA_DATAWRITE_REQ);
    p->cid = cid;
    // The length also decides how the data is freed later, so it must describe the form of data
    // truthfully: a chain posted with a length of 40 would be released as a flat buffer.
    p->length = length;
    p->data = data;
    l2caRouterPost(p);
}

void l2caSendDisconnectReq(uint16_t cid)
{
    auto *p = primNew<L2caDisconnectReq>(L2CA_DISCONNECT_REQ);
    p->cid = cid;
    l2caRouterPost(p);
}

// The identifier comes first here, while l2caSendConnectRes takes the cid first. Both are
// uint16_t, so the compiler does not notice swapped arguments.
void l2caSendDisconnectRes(uint16_t identifier, uint16_t cid)
{
    auto *p = primNew<L2caDisconnectRes>(L2CA_DISCONNECT_RES);
    p->identifier = identifier;
    p->cid = cid;
    l2caRouterPost(p);
}

// Setting and clearing share one structure and differ just in the type.
void l2caSendPsmFlagSetReq(uint16_t psm, uint16_t queue)
{
    auto *p = primNew<L2caPsmFlagReq>(L2CA_PSM_FLAG_SET_REQ);
    p->psm = psm;
    p->queue = queue;
    l2caRouterPost(p);
}

void l2caSendPsmFlagClearReq(uint16_t psm, uint16_t queue)
{
    auto *p = primNew<L2caPsmFlagReq>(L2CA_PSM_FLAG_CLEAR_REQ);
    p->psm = psm;
    p->queue = queue;
    l2caRouterPost(p);
}

// For primitives on their way to L2CAP. An indication passed here would reach the default case and
// lose its buffer.
void l2caFreeDownPrim(void *prim)
{
    if (!prim)
        return;
    switch (*static_cast<PrimType *>(prim)) {
    case L2CA_CONFIG_RES:
        free_if(static_cast<L2caConfigRes *>(prim)->options);
        break;
    case L2CA_DATAWRITE_REQ: {
        auto *p = static_cast<L2caDataWriteReq *>(prim);
        l2capFreeDataWrite(p->data, p->length);
        break;
    }
    case L2CA_PING_REQ:
        free_if(static_cast<L2caPingReq *>(prim)->data);
        break;
    case L2CA_MULTI_DATAWRITE_REQ: {
        auto *p = static_cast<L2caMultiDataWriteReq *>(prim);
        l2capFreeDataWrite(p->data, p->length);
        break;
    }
    default:
        break;
    }
    pfree(prim);
}

// The counterpart for primitives coming from L2CAP, with the same limit the other way round: a
// request's buffer is not released here.
void l2caFreeUpPrim(void *prim)
{
    if (!prim)
        return;
    switch (*static_cast<PrimType *>(prim)) {
    case L2CA_CONFIG_IND:
        free_if(static_cast<L2caConfigInd *>(prim)->options);
        break;
    case L2CA_DATAREAD_IND: {
        auto *p = static_cast<L2caDataReadInd *>(prim);
        l2capFreeDataWrite(p->data, p->length);
        break;
    }
    case L2CA_PING_CFM:
        free_if(static_cast<L2caPingCfm *>(prim)->data);
        break;
    case L2CA_GETINFO_CFM:
        free_if(static_cast<L2caGetInfoCfm *>(prim)->data);
        break;
    default:
        break;
    }
    pfree(prim);
}

void l2caFreePrim(void *prim)
{
    if (!prim)
        return;
    // The types owning a buffer are sorted by direction; the rest are one flat block and need no
    // further look.
    switch (*static_cast<PrimType *>(prim)) {
    case L2CA_CONFIG_IND:
    case L2CA_DATAREAD_IND:
    case L2CA_PING_CFM:
    case L2CA_GETINFO_CFM:
        l2caFreeUpPrim(prim);
        return;
    case L2CA_CONFIG_RES:
    case L2CA_DATAWRITE_REQ:
    case L2CA_PING_REQ:
    case L2CA_MULTI_DATAWRITE_REQ:
        l2caFreeDownPrim(prim);
        return;
    default:
        pfree(prim);
        return;
    }
}

void l2caFreeChainPrim(void *prim)
{
    auto *ind = static_cast<L2caDataReadInd *>(prim);
    // Received data carries a chain together with a non-zero length. For a length of 40,
    // l2caFreeUpPrim would take the chain for a flat buffer, so this type is handled before the
    // general path.
    if (ind && ind->type == L2CA_DATAREAD_IND) {
        msgBlockFreeChain(static_cast<MsgBlock *>(ind->data));
        pfree(ind);
        return;
    }
    l2caFreePrim(prim);
}
