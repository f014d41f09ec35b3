// Lookups in the ACL table and the link-parameter cache, used by every side
// of the device manager.
#include "stack/dm/dm_acl.h"

#include "stack/hci/hci_adapter.h"

// Each search walks the ACL list or the parameter cache from its head and returns the first match,
// or null when nothing matches. The result points at the live entry, so it must not be kept past
// that entry's removal. The address, handle and class helpers build on these searches and turn a
// miss into a zero address, DM_HANDLE_NONE or 0.
DmAclRecord *dmAclFindByHandle(uint16_t handle)
{
    if (handle == DM_HANDLE_NONE)
        return nullptr;
    // Both sides are masked, so bits outside HCI_HANDLE_MASK never spoil a match. Records still
    // waiting for a handle are skipped before masking.
    for (DmAclRecord *a = dmAclList; a; a = a->next)
        if (a->handle != DM_HANDLE_NONE && (a->handle & HCI_HANDLE_MASK) == (handle & HCI_HANDLE_MASK))
            return a;
    return nullptr;
}

DmAclRecord *dmAclFindByAddr(const BdAddr *addr)
{
    for (DmAclRecord *a = dmAclList; a; a = a->next)
        if (deviceAddrEqual(&a->addr, addr))
            return a;
    return nullptr;
}

// Unlike dmAclFindByAddr, this passes over a record that has no handle yet, so a result can be
// addressed in a controller command.
DmAclRecord *dmAclFindConnected(const BdAddr *addr)
{
    for (DmAclRecord *a = dmAclList; a; a = a->next)
        if (a->handle != DM_HANDLE_NONE && deviceAddrEqual(&a->addr, addr))
            return a;
    return nullptr;
}

BdAddr *dmAclAddrOfHandle(uint16_t handle, BdAddr *out)
{
    const DmAclRecord *a = dmAclFindByHandle(handle);
    if (a)
        deviceAddrCopy(out, &a->addr);
    else
        deviceAddrZero(out);
    return out;
}

uint16_t dmAclHandleOfAddr(const BdAddr *addr)
{
    const DmAclRecord *a = dmAclFindConnected(addr);
    return a ? a->handle : (uint16_t)DM_HANDLE_NONE;
}

uint32_t dmAclClassOfDevice(const BdAddr *addr)
{
    const DmAclRecord *a = dmAclFindByAddr(addr);
    return a && (a->flags & DM_ACL_F_INCOMING) ? a->cod : 0;
}

DmParamCacheEntry *dmAclCacheFind(const BdAddr *addr)
{
    for (DmParamCacheEntry *e = dmParamCache; e; e = e->next)
        if (deviceAddrEqual(&e->addr, addr))
            return e;
    return nullptr;
}

// All three outputs are written on a miss too. A stored offset of 0x1234 leaves as 0x9234 when
// usable and as 0x1234 when not.
void dmAclCacheParams(const BdAddr *addr, uint8_t *pageScanRepMode, uint8_t *pageScanMode, uint16_t *clockOffset)
{
    const DmParamCacheEntry *e = dmAclCacheFind(addr);
    if (!e) {
        *pageScanRepMode = 2;
        *pageScanMode = 0;
        *clockOffset = 0;
        return;
    }
    *pageScanRepMode = e->pageScanRepMode;
    *pageScanMode = e->pageScanMode;
    // Bit 15 tells the controller whether the offset may be used.
    *clockOffset = e->offsetUsable ? (uint16_t)(e->clockOffset | 0x8000) : (uint16_t)(e->clockOffset & 0x7FFF);
}
