// The security manager's device list: trust and link keys of known devices,
// and the requests that add, remove and read an entry. Keys are wiped when
// they are dropped.
#include <cstring>

#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_sm_internal.h"

namespace {

// ---- device list -------------------------------------------------------------------

void free_device(DmSmDevice *d)
{
    // The entry owns its key, a separate 16-byte block, so both go together. The caller must
    // already have taken the entry off the list.
    if (d->key) {
        memset(d->key, 0, 16);
        pfree(d->key);
    }
    pfree(d);
}

} // namespace

// ---- device list requests ----------------------------------------------------------------

void dmSmAddDevice(const DmSmAddDeviceReq *req)
{
    // Looks the device up or creates it, so a request with neither update flag set still leaves an
    // entry, untrusted and without a key.
    DmSmDevice *d = dmSmDeviceGet(&req->addr);
    if (req->updateTrust)
        d->trusted = req->trusted;
    if (req->updateKey) {
        // The plain request has no key type of its own to use, so its key counts as a combination
        // key.
        uint8_t type = req->type == DM_SM_SSP_ADD_DEVICE_REQ ? req->keyType : (uint8_t)DM_KEY_COMBINATION;
        // These two types are not stored: they drop a key the entry already had.
        if (type == DM_KEY_DEBUG || type == DM_KEY_NONE)
            dmSmDeviceSetKey(d, nullptr, DM_KEY_NONE);
        else
            dmSmDeviceSetKey(d, req->key, type);
    }
    PrimType cfm = req->type == DM_SM_SSP_ADD_DEVICE_REQ ? DM_SM_SSP_ADD_DEVICE_CFM : DM_SM_ADD_DEVICE_CFM;
    DmSmAddDeviceCfm *p = dmSmUp<DmSmAddDeviceCfm>(cfm, &req->addr);
    p->success = 1;
    dmSendUp(p);
}

void dmSmRemoveDevice(const DmSmRemoveDeviceReq *req)
{
    uint8_t found = 0;
    // pp is the link leading to the entry, so removing the head and removing a middle entry are
    // the same assignment.
    for (DmSmDevice **pp = &dmSmDevices; *pp; pp = &(*pp)->next) {
        if (deviceAddrEqual(&(*pp)->addr, &req->addr)) {
            DmSmDevice *d = *pp;
            *pp = d->next;
            free_device(d);
            found = 1;
            // One match is enough, because dmSmDeviceGet creates an entry only for an address not
            // yet listed.
            break;
        }
    }
    DmSmRemoveDeviceCfm *p = dmSmUp<DmSmRemoveDeviceCfm>(DM_SM_REMOVE_DEVICE_CFM, &req->addr);
    p->found = found;
    dmSendUp(p);
}

void dmSmReadDevice(const DmSmReadDeviceReq *req)
{
    const DmSmDevice *d = dmSmDeviceFind(&req->addr);
    DmSmReadDeviceCfm *p = dmSmUp<DmSmReadDeviceCfm>(DM_SM_READ_DEVICE_CFM, &req->addr);
    // -2 stays in the answer for an unknown device and for one without a key.
    p->keyType = -2;
    if (d) {
        p->found = 1;
        p->trusted = d->trusted;
        if (d->key) {
            p->keyType = (int8_t)d->keyType;
            memcpy(p->key, d->key, 16);
        }
    }
    dmSendUp(p);
}

void dmSmDevicesFree()
{
    while (DmSmDevice *d = dmSmDevices) {
        // The head moves on first, so the list does not point to a freed entry.
        dmSmDevices = d->next;
        free_device(d);
    }
}

// ---- device list ---------------------------------------------------------------------------

DmSmDevice *dmSmDeviceFind(const BdAddr *addr)
{
    for (DmSmDevice *d = dmSmDevices; d; d = d->next)
        if (deviceAddrEqual(&d->addr, addr))
            return d;
    return nullptr;
}

DmSmDevice *dmSmDeviceGet(const BdAddr *addr)
{
    DmSmDevice *d = dmSmDeviceFind(addr);
    if (d)
        return d;
    d = static_cast<DmSmDevice *>(sched_zalloc(sizeof(DmSmDevice)));
    d->addr = *addr;
    // Must be set by hand: the zeroed memory would read as DM_KEY_COMBINATION, which is 0.
    d->keyType = DM_KEY_NONE;
    d->next = dmSmDevices;
    dmSmDevices = d;
    return d;
}

void dmSmDeviceSetKey(DmSmDevice *d, const uint8_t *key, uint8_t keyType)
{
    // A null key removes the stored one, whatever keyType was passed.
    if (!key) {
        if (d->key) {
            memset(d->key, 0, 16);
            pfree(d->key);
        }
        d->key = nullptr;
        d->keyType = DM_KEY_NONE;
        return;
    }
    if (!d->key)
        d->key = static_cast<uint8_t *>(sched_alloc(16));
    memcpy(d->key, key, 16);
    d->keyType = keyType;
}
