/*
 * Copies, clears and compares device addresses field by field, so the spare byte between uap and
 * nap never affects whether two addresses are equal.
 */
#include "stack/common/bd_addr.h"

BdAddr *deviceAddrCopy(BdAddr *dst, const BdAddr *src)
{
    dst->lap = src->lap;
    dst->uap = src->uap;
    dst->nap = src->nap;
    return dst;
}

BdAddr *deviceAddrZero(BdAddr *addr)
{
    addr->lap = 0;
    addr->uap = 0;
    addr->nap = 0;
    return addr;
}

int deviceAddrEqual(const BdAddr *a, const BdAddr *b)
{
    return a->lap == b->lap && a->uap == b->uap && a->nap == b->nap;
}

int deviceAddrIsZero(const BdAddr *addr)
{
    return addr->lap == 0 && addr->uap == 0 && addr->nap == 0;
}
