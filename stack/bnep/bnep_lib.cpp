/*
 * Builds the requests that a BNEP user posts, filling a newly allocated primitive from the
 * arguments. Addresses are copied, so the pointers must be valid during the call but need not
 * outlive it. Data requests share one path, in which the flat buffer is hung on a message block
 * without being copied; ordinary and multicast requests differ just in their type.
 */
#include "stack/bnep/bnep_lib.h"

#include "drivers/scheduler/sched.h"

namespace {

// The block is created without storage of its own, then takes the buffer as both its data and its
// allocation. A null buffer forces the length to 0, whatever the caller passed.
MsgBlock *wrap(uint16_t length, uint8_t *data)
{
    MsgBlock *b = msgBlockCreate(0);
    b->data = data;
    b->alloc = data;
    b->length = data ? length : 0;
    return b;
}

BnepDataReq *data_req(PrimType type, uint16_t id, uint16_t protocol, const EtherAddr *dst, const EtherAddr *src,
                      uint16_t length, uint8_t *data)
{
    auto *p = primNew<BnepDataReq>(type);
    p->id = id;
    p->protocol = protocol;
    p->dst = *dst;
    p->src = *src;
    p->data = wrap(length, data);
    return p;
}

} // namespace

BnepRegisterReq *bnepNewRegisterReq(const EtherAddr *local, uint16_t flags, uint16_t queue)
{
    auto *p = primNew<BnepRegisterReq>(BNEP_REGISTER_REQ);
    p->addr = *local;
    p->flags = flags;
    p->queue = queue;
    return p;
}

BnepConnectReq *bnepNewConnectReq(uint32_t roleFlags, const EtherAddr *addr)
{
    auto *p = primNew<BnepConnectReq>(BNEP_CONNECT_REQ);
    p->roleFlags = roleFlags;
    p->addr = *addr;
    return p;
}

BnepDataReq *bnepNewDataReq(uint16_t id, uint16_t protocol, const EtherAddr *dst, const EtherAddr *src,
                            uint16_t length, uint8_t *data)
{
    return data_req(BNEP_DATA_REQ, id, protocol, dst, src, length, data);
}

BnepDataReq *bnepNewMulticastDataReq(uint16_t id, uint16_t protocol, const EtherAddr *dst, const EtherAddr *src,
                                     uint16_t length, uint8_t *data)
{
    return data_req(BNEP_MULTICAST_DATA_REQ, id, protocol, dst, src, length, data);
}

BnepDisconnectReq *bnepNewDisconnectReq(uint16_t flags, uint16_t id)
{
    auto *p = primNew<BnepDisconnectReq>(BNEP_DISCONNECT_REQ);
    p->flags = flags;
    p->id = id;
    return p;
}
