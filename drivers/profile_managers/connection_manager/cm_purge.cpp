// Purges of saved requests that a cancel or the loss of an ACL makes void.
// Each removes entries in place and keeps the order of what stays.
#include "drivers/profile_managers/connection_manager/cm_bnep.h"
#include "drivers/profile_managers/connection_manager/cm_data.h"
#include "stack/l2cap/l2cap_prim.h"
#include "stack/rfcomm/rfc_prim.h"

namespace {

// Removes the entry at (block, index), closing the gap in its block.
void remove_entry(MsgSaveQueue *queue, MsgSaveBlock *prev, MsgSaveBlock *block, uint16_t index)
{
    // Shifts later entries down one place, which keeps their order. With four entries and index 1,
    // entries 2 and 3 move to 1 and 2 and the count becomes 3; for the last index the loop does
    // nothing. The payload is not freed here: the match function has already done that.
    for (uint16_t i = index; i + 1 < block->count; ++i)
        block->entries[i] = block->entries[i + 1];
    --block->count;
    // An emptied block is unlinked and freed at once, so no empty block stays behind. A null prev
    // means the block was the head, and the queue pointer itself has to move.
    if (block->count == 0) {
        if (prev)
            prev->next = block->next;
        else
            *queue = block->next;
        pfree(block);
    }
}

// Walks the queue; `match` returns true to drop an entry. Removes the first
// match only when `firstOnly`, otherwise all. Returns how many were removed.
template <typename Match> int purge(MsgSaveQueue *queue, bool firstOnly, Match match)
{
    // A match that returns true must already have freed the entry's payload, since only the slot
    // is removed here. One that returns false must leave the payload intact, because the entry
    // stays queued.
    int removed = 0;
    MsgSaveBlock *prev = nullptr;
    MsgSaveBlock *block = *queue;
    while (block) {
        // Read before any removal, because remove_entry may free the block.
        MsgSaveBlock *next = block->next;
        uint16_t i = 0;
        bool blockGone = false;
        while (i < block->count) {
            // A copy, so removal can overwrite the slot without affecting what match was given.
            MsgSaveEntry e = block->entries[i];
            if (!match(e)) {
                ++i;
                continue;
            }
            // Noted before the removal: with a count of 1, remove_entry frees the block and its
            // count can no longer be read.
            bool last = block->count == 1;
            // The index is not advanced, since the next entry has just moved into this slot. With
            // A, B, C and both A and B matching, i stays 0 for two removals and then tests C.
            remove_entry(queue, prev, block, i);
            ++removed;
            if (firstOnly)
                return removed;
            if (last) {
                blockGone = true;
                break;
            }
        }
        // prev moves on only past a block that still exists. After a freed block it keeps pointing
        // to the last surviving one, which remove_entry has already linked to next.
        if (!blockGone)
            prev = block;
        block = next;
    }
    return removed;
}

bool same(const BdAddr *a, const BdAddr *b)
{
    return deviceAddrEqual(a, b) != 0;
}

PrimType type_of(const MsgSaveEntry &e)
{
    // Needs a non-null payload that begins with its PrimType. The value has meaning only together
    // with the entry's class.
    return *(const PrimType *)e.payload;
}

} // namespace

// Removes one saved remote name request with this queue and address, and tells whether one was
// found. Other request types are refused at once, and if two identical requests are waiting, the
// later one stays.
bool cmDmSavePurge(CmData *cm, uint16_t type, uint16_t queue, const BdAddr *addr)
{
    if (type != CM_READ_REMOTE_NAME_REQ)
        return false;
    return purge(&cm->dmSaveQueue, true, [&](const MsgSaveEntry &e) {
        // The class is tested first, so the payload of another class is not interpreted as a
        // CM_PRIM message.
        if (e.cls != CM_PRIM || type_of(e) != CM_READ_REMOTE_NAME_REQ)
            return false;
        const CmReadRemoteNameReq *r = (const CmReadRemoteNameReq *)e.payload;
        if (r->queueId != queue || !same(&r->addr, addr))
            return false;
        // The request owns no further buffers, so freeing the payload is enough.
        pfree(e.payload);
        return true;
    }) > 0;
}

// Drops the first saved request of the given type that matches. key is compared with the server
// channel of RFCOMM connects and key2 with the local PSM of L2CAP connects; the other types ignore
// both. tag stays 0xFF unless an RFCOMM search was removed, so the return value is what says
// whether anything was found.
bool cmServiceSavePurge(CmData *cm, uint16_t type, uint16_t queue, const BdAddr *addr, uint8_t key, uint16_t key2,
                        uint8_t *tag)
{
    *tag = 0xFF;
    return purge(&cm->serviceSaveQueue, true, [&](const MsgSaveEntry &e) {
        if (e.cls != CM_PRIM || type_of(e) != type)
            return false;
        // Each case checks all its keys before freeing anything, because a rejected entry remains
        // in the queue with its buffers.
        switch (type) {
        case CM_CONNECT_REQ: {
            const CmConnectReq *r = (const CmConnectReq *)e.payload;
            if (r->queueId != queue || r->localServerChannel != key || !same(&r->addr, addr))
                return false;
            break;
        }
        case CM_CONNECT_EXT_REQ: {
            // Same head as CM_CONNECT_REQ up to the server channel byte.
            const CmConnectReq *r = (const CmConnectReq *)e.payload;
            if (r->queueId != queue || r->localServerChannel != key || !same(&r->addr, addr))
                return false;
            break;
        }
        case CM_L2CA_CONNECT_REQ: {
            const CmL2caConnectReq *r = (const CmL2caConnectReq *)e.payload;
            if (r->queueId != queue || r->localPsm != key2 || !same(&r->addr, addr))
                return false;
            pfree(r->extra);
            break;
        }
        case CM_BNEP_CONNECT_REQ: {
            // The BNEP request stores its address in another form, so it is unpacked before the
            // comparison. Queue and keys are not checked for this type.
            BdAddr a = cmBnepAddrUnpack(((const CmBnepConnectReq *)e.payload)->addr);
            if (!same(&a, addr))
                return false;
            break;
        }
        case CM_SDC_SEARCH_REQ:
        case CM_SDC_UUID128_SEARCH_REQ: {
            const CmSdcSearchReq *r = (const CmSdcSearchReq *)e.payload;
            if (r->queueId != queue || !same(&r->addr, addr))
                return false;
            pfree(r->uuids);
            break;
        }
        case CM_SDC_SEARCH_WITH_ATTRS_REQ: {
            const CmSdcSearchWithAttrsReq *r = (const CmSdcSearchWithAttrsReq *)e.payload;
            if (r->queueId != queue || !same(&r->addr, addr))
                return false;
            pfree(r->list);
            break;
        }
        case CM_SDC_SEARCH_ALL_REQ: {
            const CmAddrReq *r = (const CmAddrReq *)e.payload;
            if (r->queueId != queue || !same(&r->addr, addr))
                return false;
            break;
        }
        case CM_SDC_RFC_SEARCH_REQ:
        case CM_SDC_UUID128_RFC_SEARCH_REQ:
        case CM_SDC_RFC_SEARCH_ALT_REQ: {
            const CmSdcRfcSearchReq *r = (const CmSdcRfcSearchReq *)e.payload;
            if (r->queueId != queue || !same(&r->addr, addr))
                return false;
            *tag = r->tag;
            // The tag has been copied out by now, and the list must go before the payload that
            // points to it.
            pfree(r->uuids);
            break;
        }
        // A type without a case is kept even when a saved entry has it, as its keys and buffers
        // are not known here.
        default:
            return false;
        }
        // Common end for all matching cases; the buffers the request owned were freed inside its
        // case.
        pfree(e.payload);
        return true;
    }) > 0;
}


// Drops every saved L2CAP and RFCOMM indication that belongs to the lost device, not just the
// first. Saved CM_PRIM requests match no branch and stay queued.
void cmServiceAclLossPurge(CmData *cm, const BdAddr *addr)
{
    purge(&cm->serviceSaveQueue, false, [&](const MsgSaveEntry &e) {
        // Read before the class is known, so each saved payload in this queue must start with a
        // PrimType.
        PrimType t = type_of(e);
        if (e.cls == CLASS_L2CAP && t == L2CA_CONNECT_IND) {
            const L2caConnectInd *ind = (const L2caConnectInd *)e.payload;
            if (!same(&ind->addr, addr))
                return false;
        } else if (e.cls == CLASS_RFCOMM && t == RFC_START_IND) {
            if (!same(&((const RfcStartInd *)e.payload)->addr, addr))
                return false;
        } else if (e.cls == CLASS_RFCOMM && (t == RFC_ESTABLISH_IND || t == RFC_PARNEG_IND)) {
            // Both begin {type, queue, mux}.
            uint8_t mux = ((const RfcEstablishInd *)e.payload)->mux;
            // These two indications carry a mux number but no address, so the address is looked up
            // through the connection slots. Idle slots are skipped, because their link id may be
            // left over from an earlier connection.
            const theLogicalLink *slot = nullptr;
            for (const theLogicalLink &l : cm->rfcVar.connectionVar)
                if (l.state != idle_s && l.linkId == mux)
                    slot = &l;
            // The entry is kept only if an active slot ties its mux to another device. With mux 5
            // held by a different address it stays; with no active slot for mux 5 it is dropped as
            // well.
            if (slot && !same(&slot->addr, addr))
                return false;
        } else {
            return false;
        }
        // Entries here come from different protocol classes, so they are released by class through
        // cmFreeMessage instead of with a plain pfree.
        cmFreeMessage(e.cls, e.payload);
        return true;
    });
}
