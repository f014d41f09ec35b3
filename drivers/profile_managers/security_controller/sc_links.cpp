// The security controller's bookkeeping: the table of peers with an open
// ACL, the reconnect after a missing link key, the ACL events that end a
// remote bonding, debond, the security mode, the channel security register
// and the bond records it reads and writes.
#include <cstring>

#include "apps/app_addr_words.h"
#include "apps/hfp_app.h"
#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/security_controller/sc_cm_link.h"
#include "drivers/profile_managers/security_controller/sc_inst.h"
#include "profiles/common_lib.h"
#include "stack/dm/dm_prim.h"

namespace {

// The phone whose key the controller missed last; reconnected 3 s later.
BdAddr s_keyMissingAddr{};

// The handlers below take the peer from the current event through this shorthand, so they rely on
// sc->curMsg being a message that carries an address.
const BdAddr *event_addr(const ScInst *sc) { return scEventAddr(sc); }

// Reads until scDbReadNext reports the end, because that is what closes the cursor; the records
// themselves are thrown away.
void db_skip_rest()
{
    ScDbRecord rec;
    while (scDbReadNext(&rec))
        ;
}

// First record of the database, the cursor closed again.
bool first_record(ScDbRecord *rec)
{
    if (!scDbReadFirst(rec))
        return false;
    // The caller goes on to remove the record it gets, so the walk is ended first rather than left
    // open at record one.
    db_skip_rest();
    return true;
}

// Takes one device out of both places that know it: the request goes to the connection manager and
// the record leaves the database at once. During a debond the confirmation of that request brings
// control to scRemoveDeviceCfmPendingS, which decides whether another step follows.
void remove_step(const BdAddr *addr)
{
    cmSmRemoveDeviceReqSend(*addr);
    scDbRemove(addr);
}

// Returns the address of the list head, not the head itself, so that a caller can hang the first
// block into an empty list or unlink it. An id other than SC_PROTOCOL_RFCOMM selects the L2CAP
// list.
ScServiceBlock **service_list(ScInst *sc, uint32_t protocolId)
{
    return protocolId == SC_PROTOCOL_RFCOMM ? &sc->rfcServices : &sc->l2capServices;
}

const ScServiceBlock *service_list(const ScInst *sc, uint32_t protocolId)
{
    return protocolId == SC_PROTOCOL_RFCOMM ? sc->rfcServices : sc->l2capServices;
}

} // namespace

// ---- ACL table --------------------------------------------------------------------------

bool scAclKnown(const ScInst *sc, const BdAddr *addr)
{
    // A zero address marks a free slot in sc->acl. Without this test a zero address would match an
    // unused slot and count as connected.
    if (deviceAddrIsZero(addr))
        return false;
    for (const BdAddr &a : sc->acl)
        if (deviceAddrEqual(&a, addr))
            return true;
    return false;
}

// Puts the address into the first free slot. When no slot is free the table stays unchanged, and
// scAclKnown then answers false for that peer.
void scAclAdd(ScInst *sc, const BdAddr *addr)
{
    if (deviceAddrIsZero(addr))
        return;
    for (BdAddr &a : sc->acl)
        if (deviceAddrIsZero(&a)) {
            a = *addr;
            return;
        }
}

void scAclRemove(ScInst *sc, const BdAddr *addr)
{
    if (deviceAddrIsZero(addr))
        return;
    for (BdAddr &a : sc->acl)
        if (deviceAddrEqual(&a, addr)) {
            // Zeroing the entry is what frees the slot for scAclAdd; entries are not moved
            // together, so free slots can lie between used ones.
            deviceAddrZero(&a);
            return;
        }
}

void scAclOpenedInd(ScInst *sc) { scAclAdd(sc, event_addr(sc)); }

void scAclClosedInd(ScInst *sc) { scAclRemove(sc, event_addr(sc)); }

void ScDmEnAclOpenedIndAnyS(ScInst *sc)
{
    const DmAclConnectedInd *ind = static_cast<const DmAclConnectedInd *>(sc->curMsg);
    if (ind->status == DM_STATUS_SUCCESS) {
        scAclAdd(sc, &ind->addr);
    } else if (ind->status == DM_STATUS_KEY_MISSING) {
        // The phone claims a bond the controller has no key for: forget the
        // bond and connect hands-free again, so that the phone pairs anew.
        DLOGE("%s error:  HCI_ERROR_KEY_MISSING\n", "ScDmEnAclOpenedIndAnyS");
        // Kept in a static because the timer is started with 0 and nullptr, so the callback
        // receives neither the instance nor the message.
        s_keyMissingAddr = ind->addr;
        scDbRemove(&ind->addr);
        sched_add_timer(SC_KEY_MISSING_RECONNECT_US, scKeyMissingReconnect, 0, nullptr);
    } else {
        DLOGE("%s error:  err %d\n", "ScDmEnAclOpenedIndAnyS", (int)ind->status);
    }
}

void scKeyMissingReconnect(uint16_t, void *)
{
    DLOGD("%s " BDADDR_FMT "\n", __func__, BDADDR_ARGS(s_keyMissingAddr));
    hfp_connect(s_keyMissingAddr.lap, addr_uapnap_word(&s_keyMissingAddr), 1);
}

// ---- ACL events of a remote bonding -------------------------------------------------------

void scRemoteBondFinishOnAcl(ScInst *sc)
{
    // Reached once the link that a finished pairing was waiting for is up. The flag and the timer
    // are cleared first so that neither a later ACL event nor the timeout ends the same bonding
    // twice. sc->accepted then selects the result; a refused bonding is reported with bond flag 0.
    sc->awaitingAcl = 0;
    scTimerStop(sc);
    if (sc->accepted) {
        scBondIndSend(sc->requester, SC_RESULT_SUCCESS, sc->cod, &sc->peer, sc->bond);
        scFinishBondAndReady(sc);
    } else {
        scBondIndSend(sc->requester, SC_RESULT_FAILED, sc->cod, &sc->peer, 0);
        scReturnToReady(sc);
    }
}

void scAclOpenedRemoteS(ScInst *sc)
{
    const BdAddr *addr = event_addr(sc);
    // The table is updated before the peer test, since links of other devices must be recorded too
    // while a bonding is running.
    scAclAdd(sc, addr);
    if (!scIsPeer(sc, addr))
        return;
    // The two kinds of bonding end differently here. A legacy one is complete as soon as the link
    // opens and reports to appQueue; the other ends only if it is already waiting for the ACL, and
    // reports to the requester.
    if (sc->msgType == MSG_TYPE_LEGACY) {
        scBondIndSend(sc->appQueue, SC_RESULT_SUCCESS, sc->cod, &sc->peer, sc->bond);
        scFinishBondAndReady(sc);
    } else if (sc->awaitingAcl) {
        scRemoteBondFinishOnAcl(sc);
    }
}

void scAclConnectedRemoteS(ScInst *sc)
{
    // scAclOpenedRemoteS does not look at the status, so success has to be established here. A
    // failed connect ends a legacy bonding with this peer and changes nothing in the other cases.
    if (static_cast<const DmAclConnectedInd *>(sc->curMsg)->status == DM_STATUS_SUCCESS)
        scAclOpenedRemoteS(sc);
    else if (sc->msgType == MSG_TYPE_LEGACY && scIsPeer(sc, event_addr(sc)))
        scRemoteLegacyFailed(sc);
}

void scAclClosedRemoteS(ScInst *sc)
{
    const BdAddr *addr = event_addr(sc);
    scAclRemove(sc, addr);
    if (!scIsPeer(sc, addr))
        return;
    if (sc->msgType == MSG_TYPE_LEGACY) {
        scRemoteLegacyFailed(sc);
    } else if (sc->awaitingAcl) {
        // The link went away while the bonding still waited for it, so the wait is cancelled and
        // the requester gets a failure with bond flag 0. Without a wait, a non-legacy bonding is
        // left running.
        sc->awaitingAcl = 0;
        scBondIndSend(sc->requester, SC_RESULT_FAILED, sc->cod, &sc->peer, 0);
        scBondFailed(sc);
    }
}

void scRepairIndRemoteS(ScInst *sc)
{
    const ScCmSmRepairInd *ind = static_cast<const ScCmSmRepairInd *>(sc->curMsg);
    if (sc->msgType == MSG_TYPE_LEGACY && scIsPeer(sc, &ind->addr))
        scRemoteLegacyFailed(sc);
}

void scCreateConnectionCancelCfmRemoteS(ScInst *sc)
{
    if (sc->msgType == MSG_TYPE_LEGACY && scIsPeer(sc, event_addr(sc)))
        scRemoteLegacyFailed(sc);
}

void scAccessIndRemoteS(ScInst *sc)
{
    const DmSmAccessInd *ind = static_cast<const DmSmAccessInd *>(sc->curMsg);
    // Only a refused incoming access counts, that is a nonzero status; an access that succeeds or
    // is outgoing leaves the bonding alone.
    if (ind->incoming && ind->status != 0 && sc->msgType == MSG_TYPE_LEGACY && scIsPeer(sc, &ind->addr))
        scRemoteLegacyFailed(sc);
}

void scRemoteLegacyFailed(ScInst *sc)
{
    // Common end for the legacy failures above. Several of these events can follow one another, so
    // the state test lets a failure through only while the pairing is in one of these three steps.
    if (sc->dmState == DM_PENDING || sc->dmState == DM_AUTHEN_RECV || sc->dmState == DM_AUTHEN_RESP) {
        scBondIndSend(sc->appQueue, SC_RESULT_FAILED, sc->cod, &sc->peer, 0);
        scBondFailed(sc);
    }
}

// ---- debond -------------------------------------------------------------------------------

void scDebondReqReadyS(ScInst *sc)
{
    const ScDebondReq *r = static_cast<const ScDebondReq *>(sc->curMsg);
    sc->restoreFlag = 0;
    sc->requester = r->queue;
    sc->peer = r->addr;
    SC_SET(sc->state, SC_ST_PENDING);
    // The second argument is 1 when the address is zero, which asks for the stored keys of all
    // devices rather than of one. The state is already pending, so the confirmation arrives in
    // scDeleteStoredLinkKeyCfmPendingS.
    cmSmDeleteStoredLinkKeyReqSend(r->addr, deviceAddrIsZero(&r->addr) ? 1 : 0);
}

void scDeleteStoredLinkKeyCfmPendingS(ScInst *sc)
{
    const DmDeleteStoredLinkKeyCfm *c = static_cast<const DmDeleteStoredLinkKeyCfm *>(sc->curMsg);
    // If the keys could not be deleted, the database is left untouched and only the requester
    // hears of it; sdQueue is told of successful debonds alone.
    if (c->status != 0) {
        scDebondCfmSend(sc->requester, SC_RESULT_DELETE_FAILED, &sc->peer);
        scReturnToReady(sc);
        return;
    }
    ScDbRecord rec;
    // For a zero peer the records go one at a time, starting with the first. If the database is
    // already empty, the zero address itself is sent, so that a confirmation still comes and the
    // debond can finish.
    if (deviceAddrIsZero(&sc->peer) && first_record(&rec))
        remove_step(&rec.addr);
    else
        remove_step(&sc->peer);
}

void scRemoveDeviceCfmPendingS(ScInst *sc)
{
    ScDbRecord rec;
    // The loop of a debond of all devices, one turn per confirmation. With records A, B and C, A
    // is removed by the previous handler, B and C here, and the next confirmation finds no record
    // and falls through to the two success messages.
    if (deviceAddrIsZero(&sc->peer) && first_record(&rec)) {
        remove_step(&rec.addr);
        return;
    }
    scDebondCfmSend(sc->requester, SC_RESULT_SUCCESS, &sc->peer);
    scDebondCfmSend(sdQueue, SC_RESULT_SUCCESS, &sc->peer);
    scReturnToReady(sc);
}

// ---- security mode --------------------------------------------------------------------------

void scSetSecurityModeReqReadyS(ScInst *sc)
{
    const ScSetSecurityModeReq *r = static_cast<const ScSetSecurityModeReq *>(sc->curMsg);
    sc->requester = r->queue;
    SC_SET(sc->state, SC_ST_PENDING);
    sc->restoreFlag = 0;
    // The request changes the mode only; the encryption setting in force is passed along so that
    // it is kept.
    cmSmSetSecurityModeReqSend(r->mode, sc->mode3Encryption);
}

void scSecurityModeCfmPendingS(ScInst *sc)
{
    const DmSmSetSecurityModeCfm *c = static_cast<const DmSmSetSecurityModeCfm *>(sc->curMsg);
    // Mode and encryption are taken from the confirmation whether or not it reports success, so
    // the instance follows what the stack says is in force.
    sc->securityMode = c->mode;
    sc->mode3Encryption = c->encryption;
    scSetSecurityModeCfmSend(sc->requester, c->success ? SC_RESULT_SUCCESS : SC_RESULT_MODE_REFUSED);
    scReturnToReady(sc);
}

// ---- channel security register ------------------------------------------------------------

void scRegisterReqHandler(ScInst *sc)
{
    const ScRegisterReq *r = static_cast<const ScRegisterReq *>(sc->curMsg);
    ScServiceBlock **link = service_list(sc, r->protocolId);
    // link points at the pointer that leads to a block, so when all blocks are full it ends on the
    // last next field, and the new block is stored there without a special case for an empty list.
    // The block must be zeroed: count, next and the inUse flags all start from 0.
    while (*link && (*link)->count >= SC_SERVICE_BLOCK_ENTRIES)
        link = &(*link)->next;
    if (!*link)
        *link = static_cast<ScServiceBlock *>(sched_zalloc(sizeof(ScServiceBlock)));
    ScServiceBlock *block = *link;
    for (ScServiceEntry &e : block->entries)
        if (!e.inUse) {
            e.inUse = 1;
            e.queue = r->queue;
            e.channel = r->channel;
            // count has to match the number of inUse entries. The search above trusts it to find a
            // block with room, and scDeregisterReqHandler frees a block when it reaches 0.
            block->count++;
            break;
        }
    cmSmRegisterReqSend(r->protocolId, r->channel, r->flag, r->security, 0);
}

void scDeregisterReqHandler(ScInst *sc)
{
    const ScDeregisterReq *r = static_cast<const ScDeregisterReq *>(sc->curMsg);
    ScServiceBlock **link = service_list(sc, r->protocolId);
    for (; *link; link = &(*link)->next) {
        ScServiceBlock *b = *link;
        bool done = false;
        for (ScServiceEntry &e : b->entries)
            if (e.inUse && e.channel == r->channel) {
                e = ScServiceEntry{};
                b->count--;
                done = true;
                break;
            }
        if (done) {
            // An emptied block is unlinked through link before it is freed, and the break that
            // follows keeps the loop from stepping through the freed block.
            if (b->count == 0) {
                *link = b->next;
                pfree(b);
            }
            break;
        }
    }
    cmSmUnregisterReqSend(r->channel, r->protocolId);
}

// Gives the queue that registered the channel, or 0 when no entry matches, so callers must treat 0
// as having no owner.
uint16_t scServiceOwner(const ScInst *sc, uint32_t protocolId, uint32_t channel)
{
    for (const ScServiceBlock *b = service_list(sc, protocolId); b; b = b->next)
        for (const ScServiceEntry &e : b->entries)
            if (e.inUse && e.channel == channel)
                return e.queue;
    return 0;
}

void scServiceListFree(ScServiceBlock **list)
{
    while (*list) {
        // The successor is read before the block is freed. The head is moved on at each turn, so
        // the list is left empty and not dangling.
        ScServiceBlock *next = (*list)->next;
        pfree(*list);
        *list = next;
    }
}

// ---- bond records ------------------------------------------------------------------------------

void scStoreBondRecord(ScInst *sc)
{
    ScDbRecord rec;
    // An existing record is read first so that fields not set below, such as knownServices,
    // survive a new pairing. A device seen for the first time starts from zeros.
    if (!scDbRead(&sc->peer, &rec)) {
        std::memset(&rec, 0, sizeof(rec));
        rec.addr = sc->peer;
    }
    rec.inUse = 1;
    rec.status = 16;
    rec.trusted = sc->trusted;
    rec.cod = sc->cod;
    rec.linkKeyType = sc->newKeyType;
    btStrCopyPadded(rec.name, sc->peerName, SC_DB_NAME_SIZE);
    std::memcpy(rec.linkKey, sc->newLinkKey, SC_DB_LINK_KEY_SIZE);
    scDbWrite(&sc->peer, &rec);
}

void scDeviceRecordFromDb(const ScDbRecord *rec, ScDeviceRecord *out)
{
    out->addr = rec->addr;
    // The stored name may fill all 41 bytes unterminated.
    char name[SC_DB_NAME_SIZE + 1];
    std::memcpy(name, rec->name, SC_DB_NAME_SIZE);
    name[SC_DB_NAME_SIZE] = 0;
    btStrCopyBounded(out->name, name, SC_NAME_SIZE);
    out->cod = rec->cod;
    std::memcpy(out->knownServices, rec->knownServices, sizeof(out->knownServices));
    out->trusted = rec->trusted;
}

void scReadDeviceListReqHandler(ScInst *sc)
{
    const ScReadDeviceListReq *r = static_cast<const ScReadDeviceListReq *>(sc->curMsg);
    // A block size of 200 gives 200 / 76 = 2 records per block. With 5 records that makes two
    // indications of 2 and a confirmation with total 5 and count 1; with 4 records the
    // confirmation has count 0 and no block.
    uint32_t perBlock = r->maxBlockSize / SC_DEVICE_RECORD_BLOCK_UNIT;
    if (perBlock == 0)
        perBlock = 1;
    ScDbRecord rec;
    if (!scDbReadFirst(&rec)) {
        scReadDeviceListCfmSend(r->queue, 0, 0, nullptr);
        return;
    }
    // A block never needs room for more records than the file holds, so a
    // huge block size does not turn into a huge allocation.
    uint32_t valid = 1;
    ScDbRecord skip;
    while (scDbReadNext(&skip))
        valid++;
    // Counting ran the cursor to the end, so the walk starts over to deliver the records.
    scDbReadFirst(&rec);
    uint32_t room = perBlock < valid ? perBlock : valid;
    uint32_t total = 0;
    uint32_t used = 0;
    ScDeviceRecord *block = nullptr;
    do {
        if (!block) {
            block = static_cast<ScDeviceRecord *>(sched_zalloc(sizeof(ScDeviceRecord) * room));
            used = 0;
        }
        scDeviceRecordFromDb(&rec, &block[used++]);
        total++;
        // The test is against perBlock, not room. When the database holds fewer records than a
        // block may carry, no indication is sent and all of them travel with the confirmation.
        if (used == perBlock) {
            scReadDeviceListIndSend(r->queue, perBlock, block);
            // The block now belongs to the message just sent. Clearing the pointer makes the next
            // record allocate a fresh one.
            block = nullptr;
            used = 0;
        }
    } while (scDbReadNext(&rec));
    scReadDeviceListCfmSend(r->queue, total, used, block);
}

void scUpdateDeviceReqHandler(ScInst *sc)
{
    const ScUpdateDeviceReq *r = static_cast<const ScUpdateDeviceReq *>(sc->curMsg);
    ScDbRecord rec;
    // Only known devices are updated; the request cannot create a record. Working on the record
    // read here also preserves the link key and its type.
    if (!scDbRead(&r->addr, &rec))
        return;
    char name[SC_NAME_SIZE + 1];
    std::memcpy(name, r->name, SC_NAME_SIZE);
    name[SC_NAME_SIZE] = 0;
    btStrCopyBounded(rec.name, name, SC_DB_NAME_SIZE);
    // A class of 0 means not given and keeps the stored one, whereas the services and the trust
    // value are overwritten in any case.
    if (r->cod != 0)
        rec.cod = r->cod;
    rec.addr = r->addr;
    std::memcpy(rec.knownServices, r->knownServices, sizeof(rec.knownServices));
    rec.trusted = r->trusted;
    scDbWrite(&r->addr, &rec);
}

void scSetTrustLevelReqHandler(ScInst *sc)
{
    const ScSetTrustLevelReq *r = static_cast<const ScSetTrustLevelReq *>(sc->curMsg);
    ScDbRecord rec;
    // An unknown device or an unchanged level ends here, without a write and without a
    // confirmation.
    if (!scDbRead(&r->addr, &rec) || rec.trusted == r->trusted)
        return;
    rec.trusted = r->trusted;
    scDbWrite(&r->addr, &rec);
    scSetTrustLevelCfmSend(&r->addr, r->trusted);
}
