// The found-device ring and the bonded list, and keeping the bonded list in
// step with the security controller.
#include <cstring>

#include "core/task_table.h"
#include "profiles/common_lib.h"
#include "profiles/sd_inst.h"

namespace {

// An all-zero address marks a free slot, so searching for the empty address finds nothing.
bool holds(const SdSlot &s, const BdAddr *addr)
{
    return !bdAddrIsEmpty(&s.rec.addr) && bdAddrSame(&s.rec.addr, addr);
}

// Finds the block by the slot's address, then clears the slot. A block whose last record goes is
// unlinked and freed, so the slot pointer must not be used afterwards.
void bondRemove(SdInst *sd, SdSlot *slot)
{
    for (SdBondBlock **at = &sd->bonded; *at; at = &(*at)->next) {
        SdBondBlock *b = *at;
        if (slot < b->slots || slot >= b->slots + SD_BOND_BLOCK_RECORDS)
            continue;
        std::memset(slot, 0, sizeof *slot);
        if (--b->count == 0) {
            *at = b->next;
            pfree(b);
        }
        return;
    }
}

// The device stays known as found when its bond goes.
void debondOne(SdInst *sd, SdSlot *slot)
{
    // A bond without a name is dropped and does not take a ring slot.
    if (slot->rec.name[0] != '\0') {
        SdDeviceRecord copy = slot->rec;
        SdSlot *r = sdRingTake(sd, &copy.addr);
        r->rec = copy;
    }
    bondRemove(sd, slot);
}

} // namespace

SdSlot *sdRingFind(SdInst *sd, const BdAddr *addr)
{
    for (uint32_t i = 0; i < sd->ringCap; i++)
        if (holds(sd->ring[i], addr))
            return &sd->ring[i];
    return nullptr;
}

// Returns the device's own slot if it has one. Otherwise the slot at ringPos is wiped and reused,
// even if another device is in it. The modulo needs a capacity of at least 1, which sdRingResize
// ensures.
SdSlot *sdRingTake(SdInst *sd, const BdAddr *addr)
{
    if (SdSlot *s = sdRingFind(sd, addr))
        return s;
    SdSlot *s = &sd->ring[sd->ringPos];
    sd->ringPos = (sd->ringPos + 1) % sd->ringCap;
    std::memset(s, 0, sizeof *s);
    s->rec.addr = *addr;
    return s;
}

SdSlot *sdBondFind(SdInst *sd, const BdAddr *addr)
{
    for (SdBondBlock *b = sd->bonded; b; b = b->next)
        for (SdSlot &s : b->slots)
            if (holds(s, addr))
                return &s;
    return nullptr;
}

SdSlot *sdBondAdd(SdInst *sd, const BdAddr *addr)
{
    SdBondBlock **at = &sd->bonded;
    // Blocks that are full are passed over, so gaps left by removed bonds are filled before a new
    // block is added at the end. This relies on count matching the used slots.
    while (*at && (*at)->count >= SD_BOND_BLOCK_RECORDS)
        at = &(*at)->next;
    if (!*at)
        *at = static_cast<SdBondBlock *>(sched_zalloc(sizeof(SdBondBlock)));
    SdBondBlock *b = *at;
    for (SdSlot &s : b->slots) {
        if (!bdAddrIsEmpty(&s.rec.addr))
            continue;
        std::memset(&s, 0, sizeof s);
        s.rec.addr = *addr;
        b->count++;
        return &s;
    }
    return nullptr;   // a block below 10 always has a free slot
}

// The bonded list wins over the ring. The second member tells which list was searched last, and
// the slot can be null only when it is false.
SdRef sdFind(SdInst *sd, const BdAddr *addr)
{
    if (SdSlot *s = sdBondFind(sd, addr))
        return {s, true};
    return {sdRingFind(sd, addr), false};
}

SdSlot *sdBondAt(SdInst *sd, uint32_t index)
{
    for (SdBondBlock *b = sd->bonded; b; b = b->next)
        for (SdSlot &s : b->slots) {
            if (bdAddrIsEmpty(&s.rec.addr))
                continue;
            // Free slots are not counted, so an index is a position among the bonds and shifts
            // when an earlier one is removed.
            if (index-- == 0)
                return &s;
        }
    return nullptr;
}

uint32_t sdBondCount(const SdInst *sd)
{
    uint32_t n = 0;
    for (const SdBondBlock *b = sd->bonded; b; b = b->next)
        n += b->count;
    return n;
}

void sdBondFreeAll(SdInst *sd)
{
    while (SdBondBlock *b = sd->bonded) {
        sd->bonded = b->next;
        pfree(b);
    }
}

void sdRingResize(SdInst *sd, uint32_t capacity)
{
    if (capacity == 0)
        capacity = 1;
    SdSlot *ring = static_cast<SdSlot *>(sched_zalloc(sizeof(SdSlot) * capacity));
    uint32_t n = 0;
    // Used slots are packed to the front in index order, and those beyond the new capacity are
    // lost.
    for (uint32_t i = 0; i < sd->ringCap && n < capacity; i++)
        if (!bdAddrIsEmpty(&sd->ring[i].rec.addr))
            ring[n++] = sd->ring[i];
    pfree(sd->ring);
    sd->ring = ring;
    sd->ringCap = capacity;
    // The next slot to reuse is the first free one, or 0 when full: 3 devices in 5 slots give 3,
    // and 5 give 0.
    sd->ringPos = n % capacity;
}

// Stops at limit, so the source need not be terminated. One byte is kept for the terminator and
// the rest is zeroed, leaving nothing of a longer old name.
void sdRecordSetName(SdDeviceRecord *rec, const char *name, uint32_t limit)
{
    uint32_t n = 0;
    while (n < limit && n < SD_NAME_SIZE - 1 && name[n] != '\0')
        n++;
    std::memcpy(rec->name, name, n);
    std::memset(rec->name + n, 0, SD_NAME_SIZE - n);
}

void sdRecordFromSc(SdDeviceRecord *rec, const ScDeviceRecord *sc)
{
    std::memset(rec, 0, sizeof *rec);
    rec->addr = sc->addr;
    sdRecordSetName(rec, sc->name, sizeof sc->name);
    rec->cod = sc->cod;
    std::memcpy(rec->services, sc->knownServices, sizeof rec->services);
    rec->trusted = sc->trusted;
}

void sdSendUpdateDevice(const SdDeviceRecord *rec)
{
    ScDeviceRecord r{};
    r.addr = rec->addr;
    std::memcpy(r.name, rec->name, sizeof r.name);
    r.cod = rec->cod;
    std::memcpy(r.knownServices, rec->services, sizeof r.knownServices);
    r.trusted = rec->trusted;
    sched_post_message(scQueue, SC_PRIM, scBuildUpdateDeviceReq(sdQueue, &r));
}

void sdDeviceListBlock(SdInst *sd, const ScDeviceRecord *records, uint32_t count)
{
    for (uint32_t i = 0; records && i < count; i++) {
        if (bdAddrIsEmpty(&records[i].addr))
            continue;
        SdSlot *s = sdBondFind(sd, &records[i].addr);
        if (!s)
            s = sdBondAdd(sd, &records[i].addr);
        // Overwrites the record of a known bond but leaves the slot's marks alone.
        sdRecordFromSc(&s->rec, &records[i]);
    }
}

void sdOnBondInd(SdInst *sd, const ScBondInd *ind)
{
    if (ind->result != SC_RESULT_SUCCESS || bdAddrIsEmpty(&ind->addr))
        return;
    SdSlot *b = sdBondFind(sd, &ind->addr);
    if (!b)
        b = sdBondAdd(sd, &ind->addr);
    // What was learned while the device was merely found moves to the bond, marks included. The
    // ring slot is then cleared so the device is not in both lists, and the security controller
    // gets the fuller record.
    if (SdSlot *r = sdRingFind(sd, &ind->addr)) {
        b->rec = r->rec;
        b->rec.trusted = ind->flag;
        b->marks = r->marks;
        std::memset(r, 0, sizeof *r);
        sdSendUpdateDevice(&b->rec);
        return;
    }
    b->rec.trusted = ind->flag;
}

void sdOnDebondCfm(SdInst *sd, const ScDebondCfm *cfm)
{
    if (cfm->result != SC_RESULT_SUCCESS)
        return;
    // The all-zero address ends the debond of every bond: the whole list goes.
    if (bdAddrIsEmpty(&cfm->addr)) {
        // Asks for the first bond again each time, because debondOne can free the block that held
        // the last one.
        while (SdSlot *s = sdBondAt(sd, 0))
            debondOne(sd, s);
        return;
    }
    if (SdSlot *s = sdBondFind(sd, &cfm->addr))
        debondOne(sd, s);
}

void sdOnTrustCfm(SdInst *sd, const ScSetTrustLevelCfm *cfm)
{
    if (SdSlot *s = sdBondFind(sd, &cfm->addr))
        s->rec.trusted = cfm->trusted;
}

void sdOnNameCopy(SdInst *sd, const CmRemoteNameCopyInd *ind)
{
    if (bdAddrIsEmpty(&ind->addr) || ind->name[0] == '\0')
        return;
    // A bonded device's new name is also passed to the security controller. For any other device
    // the name goes to the ring, which adds the device if needed.
    if (SdSlot *s = sdBondFind(sd, &ind->addr)) {
        sdRecordSetName(&s->rec, ind->name, sizeof ind->name);
        sdSendUpdateDevice(&s->rec);
        return;
    }
    sdRecordSetName(&sdRingTake(sd, &ind->addr)->rec, ind->name, sizeof ind->name);
}
