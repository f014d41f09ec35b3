// Requests of an open OBEX connection: GET of phone books, listings and
// vCards, SETPATH over the folder tree, ABORT and DISCONNECT. A request's
// packet goes to the user with the indication that names offsets into it.
#include "core/dovra_log.h"
#include "profiles/common_lib.h"
#include "profiles/obex_app_params.h"
#include "profiles/obex_headers.h"
#include "profiles/obex_text.h"
#include "profiles/pse_inst.h"

namespace {

constexpr uint8_t K = OBEX_KIND_BY_OPCODE;
// These must match the codes that obexTypeCode returns, since onGet picks the handler by them and
// answers any other code with a bad request.
constexpr uint8_t TYPE_PHONEBOOK = 18;
constexpr uint8_t TYPE_LISTING = 19;
constexpr uint8_t TYPE_VCARD = 20;
// Four bytes are two UCS-2 units, so the shortest name let through is one character and its
// terminator.
constexpr uint32_t NAME_MIN = 4;

// "telecom/" and "SIM1/" as they stand in a UCS-2 Name.
const uint8_t kTelecom[] = {0, 't', 0, 'e', 0, 'l', 0, 'e', 0, 'c', 0, 'o', 0, 'm', 0, '/'};
const uint8_t kSim1[] = {0, 'S', 0, 'I', 0, 'M', 0, '1', 0, '/'};

// What the GET and SETPATH handlers read from one packet. The bytes are borrowed: after give they
// belong to the indication, so pkt must not be read once that has been sent.
struct Request {
    const uint8_t *pkt;
    uint32_t len;
    uint32_t connectionId;
    int hasName;
    // Counted from the start of the packet, and of use only when hasName is set.
    uint32_t nameOffset;
    uint16_t nameLength; // value bytes, terminator included
};

uint8_t lower(uint8_t c)
{
    return c >= 'A' && c <= 'Z' ? (uint8_t)(c + 32) : c;
}

// The n UCS-2 bytes begin with the ASCII text, letter case ignored.
int startsWith(const uint8_t *u, uint32_t n, const char *ascii)
{
    // The bound is tested before either byte is read, so a name shorter than the text fails.
    // "MCH." needs 8 bytes, each character being a zero byte and then the letter.
    for (uint32_t i = 0; ascii[i]; i++) {
        if (2 * i + 1 >= n || u[2 * i] != 0 || lower(u[2 * i + 1]) != lower((uint8_t)ascii[i]))
            return 0;
    }
    return 1;
}

// The handlers pass on a name's offset without its length, so the user needs the terminator to
// find the end. Just the last byte is looked at: a value ending in 00 61 fails.
int nameEndsInZero(const Request &r)
{
    return r.nameLength > 0 && r.pkt[r.nameOffset + r.nameLength - 1] == 0;
}

// The memory is zeroed, so fields that a handler leaves alone read as 0, as nameOffset does when a
// listing has no name.
template <typename T> T *newInd(PrimType type, uint32_t connectionId)
{
    T *m = (T *)sched_zalloc(sizeof(T));
    m->type = type;
    m->connectionId = connectionId;
    return m;
}

// The indication takes the packet over.
template <typename T> void give(T *ind, uint8_t **pkt, uint32_t len)
{
    // Clearing the caller's pointer keeps pseServingDataInd from freeing a packet that now belongs
    // to the indication.
    ind->packet = *pkt;
    ind->packetLength = (uint16_t)len;
    *pkt = nullptr;
}

void badRequest(PseInstance *pse)
{
    // With the flag left set, the next GET would be taken for a continuation of the refused one.
    pse->getActive = 0;
    obexSendErrorResponse(&pse->transport, OBEX_BAD_REQUEST);
}

// The client's challenge is noted; with our own challenge out, the request
// must carry the right digest or the challenge goes again.
int authenticated(PseInstance *pse, const uint8_t *pkt, uint32_t len)
{
    pseNoteClientChallenge(pse, pkt, len);
    // A right digest clears challengeSent, so later requests pass here without one until another
    // challenge goes out. On 0 the callers just stop and leave the request unserved.
    if (!pse->challengeSent)
        return 1;
    if (pseDigestPasses(pse, pkt, len)) {
        pse->challengeSent = 0;
        return 1;
    }
    DLOGE("pse error: request without the right digest, challenging again");
    pseSendChallenge(pse);
    return 0;
}

void getVcard(PseInstance *pse, const Request &r, uint8_t **pkt)
{
    if (!r.hasName || r.nameLength < NAME_MIN || !nameEndsInZero(r)) {
        badRequest(pse);
        return;
    }
    auto *ind = newInd<PsePullVcardEntryInd>(PSE_PULL_VCARD_ENTRY_IND, r.connectionId);
    ind->nameOffset = (uint16_t)r.nameOffset;
    obexApFilter(K, r.pkt, r.len, &ind->filter);
    obexApFormat(K, r.pkt, r.len, &ind->format);
    give(ind, pkt, r.len);
    // From here on onGet turns a further GET into PSE_GET_NEXT_IND, until something clears the
    // flag.
    pse->getActive = 1;
    pseSendToApp(pse, ind);
}

void getListing(PseInstance *pse, const Request &r, uint8_t **pkt)
{
    // An empty Name header names the current folder.
    int named = r.hasName && r.nameLength > 0;
    if (named && !nameEndsInZero(r)) {
        badRequest(pse);
        return;
    }
    uint8_t order = 0, attribute = 0, searchLength = 0;
    uint32_t searchOffset = 0;
    uint16_t maxList = 0, start = 0;
    obexApOrder(K, r.pkt, r.len, &order);
    // Offset and length go back to zero together, so a failed lookup cannot leave half a search
    // value for the user.
    if (!obexApSearchValue(K, r.pkt, r.len, &searchOffset, &searchLength))
        searchOffset = searchLength = 0;
    obexApSearchAttribute(K, r.pkt, r.len, &attribute);
    int hasMax = obexApMaxListCount(K, r.pkt, r.len, &maxList);
    obexApListStartOffset(K, r.pkt, r.len, &start);
    // Being in the missed-call folder is enough; otherwise a name that begins with MC, in either
    // letter case, selects it.
    int missed = pse->folder == PSE_FOLDER_MCH || (named && startsWith(r.pkt + r.nameOffset, r.nameLength, "MC"));
    // A listing request without a count asks for the size, just as a count of 0 does. In
    // getPhonebook a missing count means a full pull instead.
    int sizeOnly = !hasMax || maxList == 0;
    if (missed && sizeOnly) {
        // Nothing here points into the packet, so it is not given away. getActive stays clear for
        // a size question, and the next GET is read as a new request.
        pseSendToApp(pse, newInd<PseConnectionIdInd>(PSE_MCH_LISTING_SIZE_IND, r.connectionId));
        return;
    }
    if (!missed && sizeOnly) {
        auto *ind = newInd<PseNameInd>(PSE_VCARD_LISTING_SIZE_IND, r.connectionId);
        ind->nameOffset = named ? (uint16_t)r.nameOffset : 0;
        give(ind, pkt, r.len);
        pseSendToApp(pse, ind);
        return;
    }
    auto *ind = newInd<PsePullListingInd>(missed ? PSE_PULL_MCH_LISTING_IND : PSE_PULL_VCARD_LISTING_IND,
                                          r.connectionId);
    ind->nameOffset = named && !missed ? (uint16_t)r.nameOffset : 0;
    ind->order = order;
    ind->searchValueOffset = (uint16_t)searchOffset;
    ind->searchValueLength = searchLength;
    ind->searchAttribute = attribute;
    ind->maxListCount = maxList;
    ind->listStartOffset = start;
    give(ind, pkt, r.len);
    pse->getActive = 1;
    pseSendToApp(pse, ind);
}

void getPhonebook(PseInstance *pse, const Request &r, uint8_t **pkt)
{
    if (!r.hasName || r.nameLength < NAME_MIN || !nameEndsInZero(r)) {
        badRequest(pse);
        return;
    }
    const uint8_t *name = r.pkt + r.nameOffset;
    // Worked example: "SIM1/telecom/pb.vcf" with its terminator is 40 bytes. The match is at 10,
    // the 10 bytes before it equal kSim1 and set the flag, and the rest starts at 26 with 14 bytes
    // left.
    int32_t at = obexUcs2FindLast(name, r.nameLength, kTelecom, sizeof kTelecom, r.nameLength);
    if (at < 0) {
        badRequest(pse);
        return;
    }
    // Only the Name's own bytes may stand before "telecom/".
    uint16_t sim = (uint32_t)at >= sizeof kSim1 && btMemCompare(name + at - sizeof kSim1, kSim1, sizeof kSim1) == 0;
    uint32_t rest = r.nameOffset + (uint32_t)at + sizeof kTelecom;
    uint32_t restLength = r.nameLength - (uint32_t)at - sizeof kTelecom;
    // Set before the lookups, whose results are not tested. 0xFFFF keeps a request without a count
    // from looking like a count of 0, which asks for the size.
    uint16_t maxList = 0xFFFF, start = 0;
    uint8_t format = 0;
    uint64_t filter = 0;
    obexApMaxListCount(K, r.pkt, r.len, &maxList);
    obexApListStartOffset(K, r.pkt, r.len, &start);
    obexApFormat(K, r.pkt, r.len, &format);
    obexApFilter(K, r.pkt, r.len, &filter);
    // The text must follow "telecom/" directly. Any other rest is served as the phone book,
    // without a check of what it names.
    if (startsWith(r.pkt + rest, restLength, "MCH.")) {
        if (maxList == 0) {
            auto *ind = newInd<PseMchSizeInd>(PSE_MCH_SIZE_IND, r.connectionId);
            ind->nameOffset = (uint16_t)rest;
            ind->simFlag = sim;
            give(ind, pkt, r.len);
            pseSendToApp(pse, ind);
            return;
        }
        auto *ind = newInd<PsePullMchInd>(PSE_PULL_MCH_IND, r.connectionId);
        ind->nameOffset = (uint16_t)rest;
        ind->filter = filter;
        ind->simFlag = sim;
        ind->format = format;
        ind->maxListCount = maxList;
        ind->listStartOffset = start;
        give(ind, pkt, r.len);
        pse->getActive = 1;
        pseSendToApp(pse, ind);
        return;
    }
    if (maxList == 0) {
        auto *ind = newInd<PsePhonebookSizeInd>(PSE_PHONEBOOK_SIZE_IND, r.connectionId);
        ind->simFlag = sim;
        pseSendToApp(pse, ind);
        return;
    }
    // The values are copied into the indication and no offset is passed, so the packet stays with
    // pseServingDataInd, which frees it.
    auto *ind = newInd<PsePullPhonebookInd>(PSE_PULL_PHONEBOOK_IND, r.connectionId);
    ind->filter = filter;
    ind->simFlag = sim;
    ind->format = format;
    ind->maxListCount = maxList;
    ind->listStartOffset = start;
    pse->getActive = 1;
    pseSendToApp(pse, ind);
}

Request readRequest(PseInstance *pse, const uint8_t *pkt, uint32_t len)
{
    Request r{};
    r.pkt = pkt;
    r.len = len;
    // Our own id is the fallback for a packet that carries none.
    r.connectionId = pse->connectionId;
    obexFindConnectionId(K, pkt, len, &r.connectionId);
    r.hasName = obexFindValue(K, pkt, len, OBEX_HDR_NAME, &r.nameOffset, &r.nameLength);
    return r;
}

void onGet(PseInstance *pse, uint8_t **pkt, uint32_t len)
{
    pse->abortSeen = 0;
    if (!authenticated(pse, *pkt, len))
        return;
    Request r = readRequest(pse, *pkt, len);
    // A running transfer is carried on before the type is looked at, so a continuation need not
    // repeat its type or name.
    if (pse->getActive) {
        pseSendToApp(pse, newInd<PseConnectionIdInd>(PSE_GET_NEXT_IND, r.connectionId));
        return;
    }
    switch (obexTypeCode(K, *pkt, len)) {
    case TYPE_VCARD:
        getVcard(pse, r, pkt);
        break;
    case TYPE_LISTING:
        getListing(pse, r, pkt);
        break;
    case TYPE_PHONEBOOK:
        getPhonebook(pse, r, pkt);
        break;
    default:
        badRequest(pse);
        break;
    }
}

void onSetpath(PseInstance *pse, uint8_t **pkt, uint32_t len)
{
    // The flags at byte 3 are read below, so a packet too short for the SETPATH head must be
    // turned away first.
    if (obexPacketLimit(*pkt, len) < OBEX_SETPATH_HEAD_SIZE) {
        badRequest(pse);
        return;
    }
    if (!authenticated(pse, *pkt, len))
        return;
    Request r = readRequest(pse, *pkt, len);
    if (r.hasName && r.nameLength > 0 && !nameEndsInZero(r)) {
        badRequest(pse);
        return;
    }
    // Bit 0 of the flags asks for the parent folder, and any name in the packet is then left
    // unused.
    if ((*pkt)[3] & 1) {
        // The root has no parent, so the folder stays as it is there, yet the user still gets the
        // indication.
        uint8_t parent = pseFolder(pse->folder)->parent;
        if (parent != PSE_FOLDER_NONE)
            pse->folder = parent;
        pseSendToApp(pse, newInd<PseConnectionIdInd>(PSE_SET_FOLDER_UP_IND, r.connectionId));
    } else if (r.hasName && obexUcs2Length(*pkt + r.nameOffset, r.nameLength) > 0) {
        // An unknown child leaves our folder unchanged. The name goes to the user all the same.
        uint8_t child = pseFolderChild(pse->folder, *pkt + r.nameOffset, r.nameLength);
        if (child != PSE_FOLDER_NONE)
            pse->folder = child;
        auto *ind = newInd<PseNameInd>(PSE_SET_FOLDER_DOWN_IND, r.connectionId);
        ind->nameOffset = (uint16_t)r.nameOffset;
        give(ind, pkt, len);
        pseSendToApp(pse, ind);
    } else {
        // Reached with no name, an empty one, or one that holds just the terminator.
        pse->folder = PSE_FOLDER_ROOT;
        pseSendToApp(pse, newInd<PseConnectionIdInd>(PSE_SET_FOLDER_ROOT_IND, r.connectionId));
    }
}

void onDisconnect(PseInstance *pse, uint8_t **, uint32_t)
{
    // Saved answers go first, so none is sent after the session ends. The state falls back to
    // Linked because the link itself stays up, and pseLinkedDataInd takes the next packet.
    pseDropSaved(pse);
    pseSendDisconnectInd(pse, pse->connectionId);
    obexSendErrorResponse(&pse->transport, OBEX_SUCCESS);
    pseClearSession(pse);
    pseSetState(pse, PSE_ST_LINKED);
}

void onAbort(PseInstance *pse, uint8_t **pkt, uint32_t len)
{
    pse->abortSeen = 1;
    // Answers still waiting belong to the aborted request and must not go out later.
    pseDropSaved(pse);
    auto *ind = newInd<PseAbortInd>(PSE_ABORT_IND, pse->connectionId);
    uint32_t off = 0;
    uint16_t n = 0;
    // Only a Description inside the packet with a value has a last byte to end.
    if (obexFindValue(K, *pkt, len, OBEX_HDR_DESCRIPTION, &off, &n) && n > 0) {
        (*pkt)[off + n - 1] = 0;
        ind->descriptionOffset = (uint16_t)off;
        ind->descriptionLength = n;
        give(ind, pkt, len);
    }
    pseSendToApp(pse, ind);
    // When the transport cannot send yet, the success is owed, and pseServingDataCfm sends it once
    // a confirmation makes the transport ready.
    if (pse->transport.ready)
        obexSendErrorResponse(&pse->transport, OBEX_SUCCESS);
    else
        pse->successOwed = 1;
    pse->getActive = 0;
}

void onOther(PseInstance *pse, uint8_t **, uint32_t)
{
    badRequest(pse);
}

struct OpcodeRow {
    uint8_t opcode;
    void (*handle)(PseInstance *pse, uint8_t **pkt, uint32_t len);
};

// GET is listed with and without the final bit; the other opcodes match in the one form given. An
// opcode not listed falls to onOther.
const OpcodeRow kOpcodes[] = {
    {OBEX_GET_FINAL & ~OBEX_FINAL_BIT, onGet},
    {OBEX_GET_FINAL, onGet},
    {OBEX_SETPATH, onSetpath},
    {OBEX_DISCONNECT, onDisconnect},
    {OBEX_ABORT, onAbort},
};

} // namespace

void pseServingDataInd(PseInstance *pse)
{
    uint8_t *pkt = nullptr;
    uint32_t len = 0;
    int empty = 0;
    if (!pseReceive(pse, &pkt, &len, &empty)) {
        if (empty)
            obexSendErrorResponse(&pse->transport, OBEX_FORBIDDEN);
        return;
    }
    void (*handle)(PseInstance *, uint8_t **, uint32_t) = onOther;
    for (const OpcodeRow &row : kOpcodes)
        if (row.opcode == pkt[0])
            handle = row.handle;
    handle(pse, &pkt, len);
    // A handler that gave the packet away has left null here; otherwise the packet is still ours
    // to free.
    pfree(pkt);
}

void pseServingDataCfm(PseInstance *pse)
{
    ObexTransport *t = &pse->transport;
    // The owed success goes ahead of saved answers. Those wait until no packet is left in pieces,
    // and no second trigger is posted while restoreFlag is set.
    uint8_t ready = obexDataConfirmed(t);
    if (ready && pse->successOwed) {
        pse->successOwed = 0;
        obexSendErrorResponse(t, OBEX_SUCCESS);
    }
    // Answers held while a long packet went out in pieces may go now.
    if (!t->txPacket && pse->saveQueue && !pse->restoreFlag)
        pseRestoreTrigger(pse);
}
