// The AVRCP manager's data: AV/C frames out one packet at a time, packets
// in joined into frames and handed up, the ask for the next fragment of a
// long metadata response, and the remote-record search of each connection.
#include <cstring>

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "profiles/avrcp_inst.h"
#include "profiles/avrcp_metadata.h"
#include "profiles/avrcp_record.h"
#include "profiles/common_lib.h"

namespace {

// Carries AV/C frames between the application and one connection, and runs the instance's shared
// remote-record search. A request goes from avrcpFrameReq through avrcpSendAvcFrame and sendPiece
// to queuePacket, which sends one packet and queues the rest until avrcpDataCfm releases them.
// Received packets collect in the connection's partial state; a complete frame may trigger a
// request for the next fragment before its indication is handed up. Searches take waiting
// connections one at a time, and avrcpSearchResult turns the records into one message.
constexpr uint16_t METADATA_PDU_AT = 4;
// Offsets count from the opcode: opcode at 0, company id at 1 to 3, PDU id at 4, packet type at 5.
constexpr uint16_t METADATA_TYPE_AT = 5;

// maySend is a credit for one packet. avrcpDataCfm restores it only on finding the queue empty, so
// a direct send does not overtake queued packets.
void queuePacket(void *user, uint8_t *packet, uint16_t length)
{
    AvrcpConnection *c = (AvrcpConnection *)user;
    if (c->maySend) {
        c->maySend = 0;
        avrcpToCm(cmBuildL2caDataReq(c->cid, length, packet));
        return;
    }
    // Zeroed memory leaves next null, which marks the end of the queue.
    AvrcpPacket *p = (AvrcpPacket *)sched_zalloc(sizeof(AvrcpPacket));
    p->length = length;
    p->data = packet;
    if (c->queueTail)
        c->queueTail->next = p;
    else
        c->queueHead = p;
    c->queueTail = p;
}

// Takes ownership of piece and frees it whether or not it could be split.
void sendPiece(void *user, uint8_t *piece, uint16_t length)
{
    AvrcpConnection *c = (AvrcpConnection *)user;
    if (!avctpSplitFrame(piece, length, c->mtu, queuePacket, c))
        DLOGD("%s: frame of %u bytes does not fit MTU %u, dropped\n", "avrcpSendFrame", length, c->mtu);
    pfree(piece);
}

// A start or continue fragment of a response: ask for the next one.
void askNextFragment(AvrcpInstance *inst, AvrcpConnection *c, const AvrcpAvcInd *ind)
{
    // The length check guarantees that the bytes at offsets 4 and 5 exist.
    if (ind->type != AVRCP_METADATA_CFM || ind->length < AVRCP_METADATA_HEADER)
        return;
    uint8_t type = ind->frame[METADATA_TYPE_AT] & 3;
    if (type != AVCTP_PACKET_START && type != AVCTP_PACKET_CONTINUE)
        return;
    AvrcpMetadataPdu pdu = avrcpBuildRequestContinuingResponseCmd(ind->frame[METADATA_PDU_AT]);
    AvrcpFrameReq *req = avrcpBuildVendorDependCommandReq(inst->appQueue, ind->label, AVRCP_PID, AVC_CTYPE_CONTROL,
                                                          AVC_SUBUNIT_PANEL, 0, pdu.length, pdu.data,
                                                          c->connectionId);
    pfree(pdu.data);
    avrcpSendAvcFrame(inst, c, req->frame, req->length, true);
    // Freeing the request is possible here because avrcpSplitVendorFrame emitted copies of its
    // frame.
    avrcpFreeDownPrim(req);
}

void dispatchFrame(AvrcpInstance *inst, AvrcpConnection *c, const uint8_t *frame, uint32_t length)
{
    AvrcpAvcInd *ind = avctpBuildIndication(frame, length, c->connectionId);
    if (!ind)
        return;
    // Must come before the hand-up, since the indication is given away there.
    askNextFragment(inst, c, ind);
    avrcpToStatusOrApp(inst, ind);
}

} // namespace

// The caller keeps frame; both paths work on copies. Vendor frames are first cut into metadata
// fragments, and each fragment is then cut to the MTU.
void avrcpSendAvcFrame(AvrcpInstance *inst, AvrcpConnection *c, const uint8_t *frame, uint16_t length, bool vendor)
{
    if (vendor) {
        avrcpSplitVendorFrame(frame, length, sendPiece, c);
        return;
    }
    uint8_t *copy = (uint8_t *)sched_alloc(length ? length : 1);
    if (length)
        memcpy(copy, frame, length);
    sendPiece(c, copy, length);
}

void avrcpFrameReq(AvrcpInstance *inst)
{
    const AvrcpFrameReq *r = (const AvrcpFrameReq *)inst->current;
    AvrcpConnection *c = avrcpFindById(inst, r->connectionId);
    if (!c || c->state != AVRCP_CONN_CONNECTED || !r->frame)
        return;
    bool vendor = r->type == AVRCP_VENDOR_DEPEND_COMMAND_REQ || r->type == AVRCP_VENDOR_DEPEND_RESPONSE_RES;
    avrcpSendAvcFrame(inst, c, r->frame, r->length, vendor);
}

// Each confirm releases one packet. With three packets, the first leaves at once, two confirms
// send the others, and the third confirm sets maySend again.
void avrcpDataCfm(AvrcpInstance *, AvrcpConnection *c)
{
    AvrcpPacket *p = c->queueHead;
    if (!p) {
        c->maySend = 1;
        return;
    }
    c->queueHead = p->next;
    // A stale tail would make queuePacket append to a freed node.
    if (!c->queueHead)
        c->queueTail = nullptr;
    avrcpToCm(cmBuildL2caDataReq(c->cid, p->length, p->data));
    // Only the node is freed; its data went out with the request.
    pfree(p);
}

void avrcpDataInd(AvrcpInstance *inst, AvrcpConnection *c, const uint8_t *data, uint16_t length)
{
    uint8_t *frame = nullptr;
    uint32_t frameLength = 0;
    uint8_t got = avctpJoinPacket(&c->partial, data, length, &frame, &frameLength);
    if (got == AVCTP_JOIN_NONE)
        return;
    dispatchFrame(inst, c, frame, frameLength);
    // Freed only after dispatchFrame has read it, and only for a completed join.
    if (got == AVCTP_JOIN_DONE)
        pfree(frame);
}

// Queued packets were not handed to the connection manager, so their data is freed along with the
// nodes. The connection itself stays allocated.
void avrcpFreeConnectionData(AvrcpConnection *c)
{
    while (AvrcpPacket *p = c->queueHead) {
        c->queueHead = p->next;
        pfree(p->data);
        pfree(p);
    }
    c->queueTail = nullptr;
    avctpPartialClear(&c->partial);
}

void avrcpNextSearch(AvrcpInstance *inst)
{
    // One search object serves all connections, so a busy one leaves the others waiting.
    if (inst->search->state)
        return;
    for (AvrcpConnection *c = inst->connections; c; c = c->next) {
        if (c->state != AVRCP_CONN_CONNECTED || c->searchState != AVRCP_SEARCH_WAITING)
            continue;
        c->searchState = AVRCP_SEARCH_RUNNING;
        cmnSdcSearchStart(inst, inst->search, avrcpRemoteSearchRequest(), &c->addr);
        inst->searchRunning = inst->search->state ? 1 : 0;
        return;
    }
}

void avrcpCancelSearch(AvrcpInstance *inst, AvrcpConnection *c)
{
    // Without this check, another connection's search on the shared object would be cancelled.
    if (c->searchState != AVRCP_SEARCH_RUNNING)
        return;
    cmnSdcSearchCancel(inst->search);
    c->searchState = AVRCP_SEARCH_DONE;
}

void avrcpSearchResult(void *owner, CmnSdrList results, const BdAddr *addr, uint16_t code, uint16_t, uint16_t)
{
    AvrcpInstance *inst = (AvrcpInstance *)owner;
    AvrcpConnection *c = avrcpFindByAddr(inst, *addr);
    if (!c || c->searchState != AVRCP_SEARCH_RUNNING || code != CMN_SDC_OK) {
        // A failed search also ends as done, so avrcpNextSearch, which picks only waiting
        // connections, does not repeat it.
        if (c && c->searchState == AVRCP_SEARCH_RUNNING)
            c->searchState = AVRCP_SEARCH_DONE;
        cmnSdrListFree(&results, pfree);
        return;
    }
    AvrcpRemoteServiceInd *m = (AvrcpRemoteServiceInd *)sched_zalloc(sizeof *m);
    m->type = AVRCP_REMOTE_SERVICE_IND;
    m->addr = *addr;
    m->connectionId = c->connectionId;
    uint16_t count = cmnSdrListCount(results);
    for (uint16_t i = 0; i < count; i++) {
        AvrcpRemoteService s;
        if (!avrcpReadRemoteService(results, i, &s))
            continue;
        AvrcpRemoteService *slot = s.serviceClass == AVRCP_CLASS_TARGET ? &m->target : &m->controller;
        // A nonzero class marks a filled slot. The first record of each role wins, and a later one
        // must release its own strings.
        if (slot->serviceClass) {
            pfree(s.providerName);
            pfree(s.serviceName);
            continue;
        }
        *slot = s;
    }
    c->searchState = AVRCP_SEARCH_DONE;
    cmnSdrListFree(&results, pfree);
    avrcpToApp(inst, m);
}
