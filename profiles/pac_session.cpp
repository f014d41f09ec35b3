// The phone-book client's open OBEX connection: pulls, folder changes,
// ABORT and DISCONNECT, the responses to each, and the idle timer.
#include "core/dovra_log.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "profiles/common_lib.h"
#include "profiles/obex_app_params.h"
#include "profiles/obex_build.h"
#include "profiles/obex_headers.h"
#include "profiles/obex_text.h"
#include "profiles/pac_inst.h"

namespace {

// Runs one open OBEX connection: application requests become packets, and the server's answers
// become indications and confirmations. The request awaiting an answer is held in `operation`, and
// its kind decides how pacConnectedDataInd reads the next packet. A pull goes part by part:
// pullAnswer hands a body to the application, whose response message brings nextPart, which asks
// for more or confirms once `finalReceived` is set. ABORT waits for a packet still going out and
// then runs on its own timers. Ending the session stops the timers before asking for the release.
enum PullKind { KIND_NONE, KIND_PHONEBOOK, KIND_LISTING, KIND_ENTRY, KIND_FOLDER, KIND_ABORT, KIND_DISCONNECT };

// Limits the search for a name's terminator; OBEX header lengths are 16-bit fields.
constexpr uint32_t NAME_MAX_BYTES = 0xFFFF;
const char kTypePhonebook[] = "x-bt/phonebook";
const char kTypeListing[] = "x-bt/vcard-listing";
const char kTypeEntry[] = "x-bt/vcard";
// Both SETPATH flag values have bit 1 set, which tells the server not to create a missing folder;
// going up adds bit 0.
constexpr uint8_t SETPATH_DOWN = 0x02;
constexpr uint8_t SETPATH_UP = 0x03;

// Request and response messages of a pull give the same kind, because after the first part the
// held operation is the application's response message, not the original request.
PullKind kindOf(const void *op)
{
    // With nothing under way the kind is KIND_NONE, and a packet that then arrives ends the
    // session.
    if (!op)
        return KIND_NONE;
    switch (*(const PrimType *)op) {
    case PAC_PULL_PHONEBOOK_REQ:
    case PAC_PULL_PHONEBOOK_RES:
        return KIND_PHONEBOOK;
    case PAC_PULL_VCARD_LISTING_REQ:
    case PAC_PULL_VCARD_LISTING_RES:
        return KIND_LISTING;
    case PAC_PULL_VCARD_ENTRY_REQ:
    case PAC_PULL_VCARD_ENTRY_RES:
        return KIND_ENTRY;
    case PAC_SET_PHONEBOOK_DOWN_REQ:
    case PAC_SET_PHONEBOOK_UP_REQ:
    case PAC_SET_PHONEBOOK_ROOT_REQ:
        return KIND_FOLDER;
    case PAC_ABORT_REQ:
        return KIND_ABORT;
    case PAC_DISCONNECT_REQ:
        return KIND_DISCONNECT;
    default:
        return KIND_NONE;
    }
}

void stopSessionTimers(PacInstance *pac)
{
    pacStopTimer(&pac->idleTimer);
    pacStopTimer(&pac->abortTimer);
    pacStopTimer(&pac->abortCfmTimer);
    pac->abortTimerRunning = 0;
}

// The held operation is neither confirmed nor freed here; only the timers, the state and the link
// are touched.
void releaseSession(PacInstance *pac)
{
    stopSessionTimers(pac);
    pacRelease(pac);
}

// Posts the confirmation of a pull of the given kind, prepared or made now.
void pullCfm(PacInstance *pac, PullKind kind, uint8_t result)
{
    void *cfm;
    // A prepared confirmation may already hold values collected by pullAnswer. A request refused
    // before prepare() ran has none, so a zeroed one is made.
    if (kind == KIND_ENTRY) {
        PacResultCfm *c = pac->entryCfm ? pac->entryCfm : (PacResultCfm *)sched_zalloc(sizeof(PacResultCfm));
        c->type = PAC_PULL_VCARD_ENTRY_CFM;
        c->result = result;
        // The message belongs to the application's queue from here on; a pointer left behind would
        // let pacFreePrepared free it a second time.
        pac->entryCfm = nullptr;
        cfm = c;
    } else {
        PacPullCfm **slot = kind == KIND_LISTING ? &pac->listingCfm : &pac->phonebookCfm;
        PacPullCfm *c = *slot ? *slot : (PacPullCfm *)sched_zalloc(sizeof(PacPullCfm));
        c->type = kind == KIND_LISTING ? PAC_PULL_VCARD_LISTING_CFM : PAC_PULL_PHONEBOOK_CFM;
        c->result = result;
        *slot = nullptr;
        cfm = c;
    }
    pacSendToApp(pac, cfm);
    pacDropOperation(pac);
}

void folderCfm(PacInstance *pac, PrimType request, uint8_t result)
{
    PacResultCfm *c = (PacResultCfm *)sched_zalloc(sizeof(PacResultCfm));
    // The confirmation types must follow the same order as the requests. Folder up is request 5
    // and folder down is 4, so up gives PAC_SET_PHONEBOOK_DOWN_CFM + 1.
    c->type = (PrimType)(PAC_SET_PHONEBOOK_DOWN_CFM + (request - PAC_SET_PHONEBOOK_DOWN_REQ));
    c->result = result;
    pacSendToApp(pac, c);
    pacDropOperation(pac);
}

void prepare(PacInstance *pac, PullKind kind)
{
    // Frees what an earlier pull left behind. Clearing `finalReceived` matters too: if it stayed
    // set, the first nextPart would confirm the new pull without asking for the rest.
    pacFreePrepared(pac);
    pac->finalReceived = 0;
    if (kind == KIND_ENTRY) {
        pac->entryCfm = (PacResultCfm *)sched_zalloc(sizeof(PacResultCfm));
    } else {
        // Zeroed, so the phonebook size and missed calls read 0 unless a response carries them.
        PacPullCfm *c = (PacPullCfm *)sched_zalloc(sizeof(PacPullCfm));
        (kind == KIND_LISTING ? pac->listingCfm : pac->phonebookCfm) = c;
    }
}

// Sends a request packet and holds the request as the one under way.
void sendRequest(PacInstance *pac, uint8_t *pkt, uint32_t size)
{
    if (!obexSend(&pac->transport, pkt, size)) {
        DLOGE("pac error: a packet is still going out, request 0x%x dropped", *(const PrimType *)pac->curMsg);
        return;
    }
    // Moves the message out of `curMsg`, so the task handler does not free it while the answer is
    // awaited.
    pacTakeOperation(pac);
}

// Sends the same packet as nextPart but leaves `operation` alone: `curMsg` is a data indication
// here, not an application message that could be held.
void sendNextGet(PacInstance *pac)
{
    uint32_t size = OBEX_HEAD_SIZE + OBEX_SIZE_CONNECTION_ID;
    uint8_t *p = (uint8_t *)sched_alloc(size);
    uint32_t pos = obexPutHead(p, 0, OBEX_GET_FINAL, (uint16_t)size);
    obexPutConnectionId(p, pos, pac->connectionId);
    obexSend(&pac->transport, p, size);
}

uint32_t nameBytes(const uint8_t *name)
{
    return obexUcs2Length(name, NAME_MAX_BYTES);
}

void pullPhonebook(PacInstance *pac)
{
    const PacPullPhonebookReq *req = (const PacPullPhonebookReq *)pac->curMsg;
    // A missing name is refused here, whereas the listing and entry pulls treat it as zero bytes
    // long.
    if (!req->name) {
        pullCfm(pac, KIND_PHONEBOOK, PAC_RESULT_NO_NAME);
        return;
    }
    // Any repository value other than PAC_REPOSITORY_SIM selects the path without the SIM prefix.
    const char *prefix = req->repository == PAC_REPOSITORY_SIM ? "SIM1/telecom/" : "telecom/";
    uint32_t prefixBytes = 0;
    uint8_t *prefixText = obexAsciiToUcs2Be(prefix, btStrLength(prefix), &prefixBytes);
    // Cuts the prefix's two-byte terminator so the given name follows directly. "telecom/" has 8
    // characters, which makes 18 bytes with the terminator and 16 without.
    prefixBytes -= 2;
    uint32_t given = nameBytes(req->name);
    uint32_t fullBytes = prefixBytes + given;
    uint8_t *full = (uint8_t *)sched_alloc(fullBytes + 2);
    btMemCopy(full, prefixText, prefixBytes);
    btMemCopy(full + prefixBytes, req->name, given);
    pfree(prefixText);
    uint32_t nameSize = obexSizeName(full, fullBytes);
    if (nameSize > pac->serverMaxPacket) {
        pfree(full);
        pullCfm(pac, KIND_PHONEBOOK, PAC_RESULT_TOO_LARGE);
        return;
    }
    uint32_t tags = OBEX_AP_HAS_FILTER | OBEX_AP_HAS_FORMAT | OBEX_AP_HAS_MAX_LIST_COUNT;
    // This test must match the one before the offset is written below. The packet size is computed
    // from `tags`, so a difference would make the length disagree with the bytes written.
    if (req->listStartOffset != 0)
        tags |= OBEX_AP_HAS_LIST_START_OFFSET;
    uint32_t size = OBEX_HEAD_SIZE + OBEX_SIZE_CONNECTION_ID + nameSize + obexSizeType(kTypePhonebook) +
                    obexApHeaderSize(tags, 0, 0);
    uint8_t *p = (uint8_t *)sched_alloc(size);
    uint32_t pos = obexPutHead(p, 0, OBEX_GET_FINAL, (uint16_t)size);
    pos = obexPutConnectionId(p, pos, pac->connectionId);
    pos = obexPutName(p, pos, full, fullBytes);
    pos = obexPutType(p, pos, kTypePhonebook);
    // Keeps the start of the parameter header, which each later parameter call needs along with
    // the write position.
    uint32_t ap = pos;
    pos = obexPutApStart(p, pos);
    pos = obexPutApFilter(p, ap, pos, req->filter);
    pos = obexPutApU8(p, ap, pos, OBEX_AP_FORMAT, req->format);
    pos = obexPutApU16(p, ap, pos, OBEX_AP_MAX_LIST_COUNT, req->maxListCount);
    if (req->listStartOffset != 0)
        obexPutApU16(p, ap, pos, OBEX_AP_LIST_START_OFFSET, req->listStartOffset);
    pfree(full);
    // Comes after the refusals, so a refused request leaves `finalReceived` and the prepared
    // confirmations of the other kinds untouched.
    prepare(pac, KIND_PHONEBOOK);
    sendRequest(pac, p, size);
}

void pullListing(PacInstance *pac)
{
    const PacPullVcardListingReq *req = (const PacPullVcardListingReq *)pac->curMsg;
    uint32_t folderBytes = req->name ? nameBytes(req->name) : 0;
    uint32_t searchLength = req->searchValue ? btStrLength(req->searchValue) : 0;
    uint32_t tags = OBEX_AP_HAS_ORDER | OBEX_AP_HAS_SEARCH_ATTRIBUTE | OBEX_AP_HAS_MAX_LIST_COUNT |
                    OBEX_AP_HAS_LIST_START_OFFSET;
    // Presence and length are passed separately: an empty search string still gets its field,
    // while a null pointer leaves the field out.
    uint32_t apSize = obexApHeaderSize(tags, req->searchValue != nullptr, searchLength);
    uint32_t size = OBEX_HEAD_SIZE + OBEX_SIZE_CONNECTION_ID + obexSizeType(kTypeListing) +
                    obexSizeName(req->name, folderBytes) + apSize;
    // The header's length is one byte: a longer search value cannot be sent.
    if (apSize > OBEX_AP_HEADER_MAX || size > pac->serverMaxPacket) {
        pullCfm(pac, KIND_LISTING, PAC_RESULT_TOO_LARGE);
        return;
    }
    uint8_t *p = (uint8_t *)sched_alloc(size);
    uint32_t pos = obexPutHead(p, 0, OBEX_GET_FINAL, (uint16_t)size);
    pos = obexPutConnectionId(p, pos, pac->connectionId);
    pos = obexPutType(p, pos, kTypeListing);
    pos = obexPutName(p, pos, req->name, folderBytes);
    uint32_t ap = pos;
    pos = obexPutApStart(p, pos);
    pos = obexPutApU8(p, ap, pos, OBEX_AP_ORDER, req->order);
    if (req->searchValue)
        pos = obexPutApSearchValue(p, ap, pos, req->searchValue, searchLength);
    pos = obexPutApU8(p, ap, pos, OBEX_AP_SEARCH_ATTRIBUTE, req->searchAttribute);
    pos = obexPutApU16(p, ap, pos, OBEX_AP_MAX_LIST_COUNT, req->maxListCount);
    obexPutApU16(p, ap, pos, OBEX_AP_LIST_START_OFFSET, req->listStartOffset);
    prepare(pac, KIND_LISTING);
    sendRequest(pac, p, size);
}

void pullEntry(PacInstance *pac)
{
    const PacPullVcardEntryReq *req = (const PacPullVcardEntryReq *)pac->curMsg;
    uint32_t bytes = req->name ? nameBytes(req->name) : 0;
    uint32_t size = OBEX_HEAD_SIZE + OBEX_SIZE_CONNECTION_ID + obexSizeType(kTypeEntry) +
                    obexSizeName(req->name, bytes) + obexApHeaderSize(OBEX_AP_HAS_FILTER | OBEX_AP_HAS_FORMAT, 0, 0);
    // Checked before the packet is allocated, so a refusal has nothing to free.
    if (size > pac->serverMaxPacket) {
        pullCfm(pac, KIND_ENTRY, PAC_RESULT_TOO_LARGE);
        return;
    }
    uint8_t *p = (uint8_t *)sched_alloc(size);
    uint32_t pos = obexPutHead(p, 0, OBEX_GET_FINAL, (uint16_t)size);
    pos = obexPutConnectionId(p, pos, pac->connectionId);
    pos = obexPutType(p, pos, kTypeEntry);
    pos = obexPutName(p, pos, req->name, bytes);
    uint32_t ap = pos;
    pos = obexPutApStart(p, pos);
    pos = obexPutApFilter(p, ap, pos, req->filter);
    obexPutApU8(p, ap, pos, OBEX_AP_FORMAT, req->format);
    prepare(pac, KIND_ENTRY);
    sendRequest(pac, p, size);
}

void nextPart(PacInstance *pac, PullKind kind)
{
    // The last body has already been handed up, and this message is the application's reply to it,
    // so the success confirmation always follows that reply.
    if (pac->finalReceived) {
        pullCfm(pac, kind, PAC_RESULT_SUCCESS);
        return;
    }
    uint32_t size = OBEX_HEAD_SIZE + OBEX_SIZE_CONNECTION_ID;
    uint8_t *p = (uint8_t *)sched_alloc(size);
    uint32_t pos = obexPutHead(p, 0, OBEX_GET_FINAL, (uint16_t)size);
    obexPutConnectionId(p, pos, pac->connectionId);
    // Replaces the held message with this response and frees the earlier one. The prepared
    // confirmation stays, so values from earlier parts are kept.
    sendRequest(pac, p, size);
}

void setPath(PacInstance *pac, PrimType type)
{
    const uint8_t *name = nullptr;
    uint32_t bytes = 0;
    // Only the down request has a name field, so `curMsg` may be cast to that type only in this
    // branch.
    if (type == PAC_SET_PHONEBOOK_DOWN_REQ) {
        name = ((const PacSetPhonebookDownReq *)pac->curMsg)->name;
        bytes = name ? nameBytes(name) : 0;
        if (obexSizeName(name, bytes) > pac->serverMaxPacket) {
            folderCfm(pac, type, PAC_RESULT_TOO_LARGE);
            return;
        }
    }
    // Up sends no Name header. Root sends one with a null name and zero length, which in OBEX
    // selects the root folder.
    int withName = type != PAC_SET_PHONEBOOK_UP_REQ;
    uint32_t size = OBEX_SETPATH_HEAD_SIZE + OBEX_SIZE_CONNECTION_ID + (withName ? obexSizeName(name, bytes) : 0);
    uint8_t *p = (uint8_t *)sched_alloc(size);
    uint32_t pos = obexPutHead(p, 0, OBEX_SETPATH, (uint16_t)size);
    pos = obexPutSetpathFields(p, pos, type == PAC_SET_PHONEBOOK_UP_REQ ? SETPATH_UP : SETPATH_DOWN);
    pos = obexPutConnectionId(p, pos, pac->connectionId);
    if (withName)
        obexPutName(p, pos, name, bytes);
    sendRequest(pac, p, size);
}

// Called only once the ABORT has really been sent, either at once or after the packet before it
// has gone out. Marks from an earlier ABORT must not count for this one.
void startAbort(PacInstance *pac)
{
    pac->abortFirstAnswer = 0;
    pac->abortSuccessSeen = 0;
    pacStartAbortTimers(pac, 0);
}

void abortConfirm(PacInstance *pac)
{
    pacStopTimer(&pac->abortTimer);
    pacStopTimer(&pac->abortCfmTimer);
    pac->abortTimerRunning = 0;
    pac->abortFirstAnswer = 0;
    pac->abortSuccessSeen = 0;
    pacSendToApp(pac, pacBuildTypeOnly(PAC_ABORT_CFM));
    pacDropOperation(pac);
    // The interrupted pull gets no confirmation of its own; what was prepared for it is discarded.
    pacFreePrepared(pac);
}

// Two answers may come, since the interrupted request can still be answered before the ABORT.
// Continue then Success sets `abortFirstAnswer` and then confirms. Success first sets
// `abortSuccessSeen` and waits briefly for another answer. Two answers without success end the
// session.
void abortAnswer(PacInstance *pac, uint8_t response)
{
    if (pac->abortSuccessSeen) {
        abortConfirm(pac); // a further answer after the success: no need to wait
        return;
    }
    if (response == OBEX_SUCCESS) {
        if (pac->abortFirstAnswer)
            abortConfirm(pac);
        else {
            pac->abortSuccessSeen = 1;
            // If no second answer follows, pacAbortCfmTimerFired posts the confirmation when this
            // delay ends.
            pacStartAbortTimers(pac, 1);
        }
        return;
    }
    if (pac->abortFirstAnswer) {
        DLOGE("pac error: ABORT answered twice without success, releasing");
        releaseSession(pac);
        return;
    }
    pac->abortFirstAnswer = 1;
}

void pullAnswer(PacInstance *pac, PullKind kind, uint8_t *pkt, uint32_t len)
{
    // An entry confirmation has no size or missed-call fields, so its pull skips the parameter
    // search.
    PacPullCfm *cfm = kind == KIND_LISTING ? pac->listingCfm : (kind == KIND_PHONEBOOK ? pac->phonebookCfm : nullptr);
    if (cfm) {
        uint16_t size;
        uint8_t missed;
        if (obexApPhonebookSize(OBEX_KIND_PLAIN, pkt, len, &size))
            cfm->phonebookSize = size;
        if (obexApNewMissedCalls(OBEX_KIND_PLAIN, pkt, len, &missed))
            cfm->newMissedCalls = missed;
    }
    uint32_t off = 0;
    uint16_t bodyLength = 0;
    // A body header of length zero counts as no body, so the application is not given an empty
    // part.
    int body = obexFindBody(OBEX_KIND_PLAIN, pkt, len, &off, &bodyLength) && bodyLength > 0;
    // Read now because `pkt` is freed on some paths below before the code is used.
    uint8_t response = pkt[0];
    if (response != OBEX_SUCCESS && response != OBEX_CONTINUE) {
        pfree(pkt);
        pac->finalReceived = 1;
        // The result is the response code without its final bit, for example 0xC4 becomes 0x44.
        pullCfm(pac, kind, (uint8_t)(response & ~OBEX_FINAL_BIT));
        return;
    }
    if (!body) {
        pfree(pkt);
        if (response == OBEX_SUCCESS)
            pullCfm(pac, kind, PAC_RESULT_SUCCESS);
        else
            sendNextGet(pac); // nothing to hand up: ask for the next part at once
        return;
    }
    PacPullInd *ind = (PacPullInd *)sched_zalloc(sizeof(PacPullInd));
    ind->type = kind == KIND_PHONEBOOK ? PAC_PULL_PHONEBOOK_IND
                                        : (kind == KIND_LISTING ? PAC_PULL_VCARD_LISTING_IND : PAC_PULL_VCARD_ENTRY_IND);
    ind->bodyLength = bodyLength;
    ind->bodyOffset = (uint16_t)off;
    // The indication takes over the whole packet, and the offset locates the body inside it
    // without a copy. The packet must therefore not be freed after this point.
    ind->packet = pkt;
    ind->packetLength = (uint16_t)len;
    pacSendToApp(pac, ind);
    // The confirmation is not posted yet; nextPart does that once the application has answered
    // this indication.
    if (response == OBEX_SUCCESS)
        pac->finalReceived = 1;
}

} // namespace

void pacCarryOut(PacInstance *pac)
{
    pacWakeLink(pac);
    PrimType type = *(const PrimType *)pac->curMsg;
    switch (type) {
    case PAC_PULL_PHONEBOOK_REQ:
        pullPhonebook(pac);
        break;
    case PAC_PULL_VCARD_LISTING_REQ:
        pullListing(pac);
        break;
    case PAC_PULL_VCARD_ENTRY_REQ:
        pullEntry(pac);
        break;
    case PAC_PULL_PHONEBOOK_RES:
    case PAC_PULL_VCARD_LISTING_RES:
    case PAC_PULL_VCARD_ENTRY_RES:
        nextPart(pac, kindOf(pac->curMsg));
        break;
    // The request table sends only pull and folder types here, so what remains is a folder change.
    default:
        setPath(pac, type);
        break;
    }
}

void pacAbortReq(PacInstance *pac)
{
    pacWakeLink(pac);
    // The ABORT cannot go out behind an unfinished packet. Holding the request already makes the
    // kind KIND_ABORT, and pacConnectedDataCfm sends it later.
    if (pac->transport.txPacket) {
        pac->abortWaiting = 1;
        pacTakeOperation(pac);
        return;
    }
    if (obexSendConnectionIdPacket(&pac->transport, OBEX_ABORT, pac->connectionId)) {
        pacTakeOperation(pac);
        startAbort(pac);
    }
}

void pacConnectedDataCfm(PacInstance *pac)
{
    // The transport must be told of every confirmation, so obexDataConfirmed stands first;
    // swapping the operands would skip it whenever no ABORT waits.
    if (!obexDataConfirmed(&pac->transport) || !pac->abortWaiting)
        return;
    pac->abortWaiting = 0;
    if (obexSendConnectionIdPacket(&pac->transport, OBEX_ABORT, pac->connectionId))
        startAbort(pac);
}

void pacDisconnectReq(PacInstance *pac)
{
    const PacDisconnectReq *req = (const PacDisconnectReq *)pac->curMsg;
    pacWakeLink(pac);
    // After an OBEX DISCONNECT the state stays connected and the request is held. The answer then
    // reaches the default branch of pacConnectedDataInd, which releases the link. In other cases
    // the link is released at once.
    if (req->obexDisconnect && obexSendConnectionIdPacket(&pac->transport, OBEX_DISCONNECT, pac->connectionId)) {
        stopSessionTimers(pac);
        pacTakeOperation(pac);
        return;
    }
    releaseSession(pac);
}

// Unlike a disconnect request, a cancel releases the link without sending an OBEX DISCONNECT
// first.
void pacCancelConnected(PacInstance *pac)
{
    releaseSession(pac);
}

void pacConnectedDataInd(PacInstance *pac)
{
    // Set before reassembly, so even a fragment of a packet counts as traffic for the idle timer.
    pac->trafficSeen = 1;
    uint8_t *pkt = nullptr;
    uint32_t len = 0;
    if (!pacReceive(pac, &pkt, &len))
        return;
    if (len < OBEX_HEAD_SIZE) {
        pfree(pkt);
        releaseSession(pac);
        return;
    }
    PullKind kind = kindOf(pac->operation);
    uint8_t code = (uint8_t)(pkt[0] & ~OBEX_FINAL_BIT);
    // During an ABORT this code is left to abortAnswer, which counts it as an answer without
    // success.
    if (code == (OBEX_UNAUTHORIZED & ~OBEX_FINAL_BIT) && kind != KIND_ABORT) {
        // If the challenge is taken, the operation stays held and nothing is confirmed. Otherwise
        // the waiting request fails, or the session ends when there is no request to confirm.
        if (!pacTakeChallenge(pac, OBEX_KIND_PLAIN, pkt, len)) {
            if (kind == KIND_FOLDER)
                folderCfm(pac, *(const PrimType *)pac->operation, PAC_RESULT_UNAUTHORIZED);
            else if (kind == KIND_PHONEBOOK || kind == KIND_LISTING || kind == KIND_ENTRY)
                pullCfm(pac, kind, PAC_RESULT_UNAUTHORIZED);
            else
                releaseSession(pac);
        }
        pfree(pkt);
        return;
    }
    switch (kind) {
    case KIND_PHONEBOOK:
    case KIND_LISTING:
    case KIND_ENTRY:
        // Returns without freeing, because pullAnswer either frees the packet or passes it on in
        // an indication.
        pullAnswer(pac, kind, pkt, len);
        return;
    case KIND_FOLDER:
        folderCfm(pac, *(const PrimType *)pac->operation, code);
        break;
    case KIND_ABORT:
        abortAnswer(pac, pkt[0]);
        break;
    // Reached by the answer to DISCONNECT, and by a packet that arrives with no request under way.
    default:
        releaseSession(pac);
        break;
    }
    pfree(pkt);
}

void pacIdleTimerFired(PacInstance *pac)
{
    if (pac->state != PAC_ST_CONNECTED)
        return;
    // Traffic only sets a flag and does not restart the timer. Sniff mode is therefore requested
    // one to two periods after the last incoming data.
    if (pac->trafficSeen) {
        pacStartIdleTimer(pac);
        return;
    }
    if (pac->linkMode != PAC_MODE_SNIFF)
        pacSendToCm(cmBuildRfcModeChangeReq(pac->transport.link, pac->transport.serverChannel, PAC_MODE_SNIFF));
}

void pacAbortTimerFired(PacInstance *pac)
{
    if (pac->state != PAC_ST_CONNECTED)
        return;
    DLOGE("pac error: ABORT not answered, releasing");
    releaseSession(pac);
}

void pacAbortCfmTimerFired(PacInstance *pac)
{
    // The kind is checked as well, so a late timer cannot confirm an ABORT that is no longer the
    // held operation.
    if (pac->state == PAC_ST_CONNECTED && kindOf(pac->operation) == KIND_ABORT)
        abortConfirm(pac);
}
