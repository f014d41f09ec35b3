// Ethernet addresses of devices and the freeing of BNEP primitives.
#include "stack/bnep/bnep_prim.h"

#include "drivers/scheduler/sched.h"

// Puts the address parts in Ethernet order: nap 0x0011, uap 0x22 and lap 0x334455 give the words
// 0x0011, 0x2233 and 0x4455.
EtherAddr bnepEtherFromBdAddr(const BdAddr *a)
{
    EtherAddr e;
    e.w[0] = a->nap;
    e.w[1] = (uint16_t)((a->uap << 8) | ((a->lap >> 16) & 0xFF));
    e.w[2] = (uint16_t)(a->lap & 0xFFFF);
    return e;
}

// The exact reverse: 0x2233 splits into uap 0x22 and the top lap byte 0x33, and 0x4455 fills the
// low 16 bits.
BdAddr bnepBdAddrFromEther(const EtherAddr *e)
{
    BdAddr a{};
    a.nap = e->w[0];
    a.uap = (uint8_t)(e->w[1] >> 8);
    a.lap = ((uint32_t)(e->w[1] & 0xFF) << 16) | e->w[2];
    return a;
}

bool bnepEtherEqual(const EtherAddr &a, const EtherAddr &b)
{
    return a.w[0] == b.w[0] && a.w[1] == b.w[1] && a.w[2] == b.w[2];
}

// Frees the data chain a primitive still holds, then the primitive. A new type that carries a
// chain needs a case here, as the default frees the primitive alone.
void bnepFreePrim(void *prim)
{
    if (!prim)
        return;
    switch (*static_cast<PrimType *>(prim)) {
    case BNEP_DATA_REQ:
    case BNEP_MULTICAST_DATA_REQ:
        msgBlockFreeChain(static_cast<BnepDataReq *>(prim)->data);
        break;
    case BNEP_DATA_IND:
        msgBlockFreeChain(static_cast<BnepDataInd *>(prim)->data);
        break;
    case BNEP_LISTENER_DATA_REQ:
        msgBlockFreeChain(static_cast<BnepListenerDataReq *>(prim)->data);
        break;
    case BNEP_LISTENER_DATA_IND:
    case BNEP_LISTENER_MULTICAST_IND:
        msgBlockFreeChain(static_cast<BnepListenerDataInd *>(prim)->data);
        break;
    default:
        break;
    }
    pfree(prim);
}
