// Task 3: the primitives from above, each dispatched to its handler or to
// the machine of its channel.
#include <cstring>

#include "core/task_table.h"
#include "stack/common/le_bytes.h"
#include "stack/l2cap/l2cap_channel.h"
#include "stack/l2cap/l2cap_lib.h"
#include "stack/l2cap/l2cap_link.h"
#include "stack/l2cap/l2cap_signal.h"
#include "stack/l2cap/l2cap_task.h"

namespace {

// Takes one primitive at a time from the L2CAP queue, finds its handler by type and frees it
// afterwards together with whatever data it still holds. Handlers turn primitives into events for
// the link's or the channel's machine, or answer at once when the stack is not ready or no machine
// is involved. Registrations tie a PSM to the queue that gets the answers, so a PSM has to be
// registered before pings, information requests and group requests are accepted. Links are created
// on demand by the first request for an address.
bool dm_ready() { return l2capPool.maxAclLength != 0; }

// The link of the address, created and opened when there is none.
L2capLink *link_for(const BdAddr *addr, uint16_t packetTypes, uint16_t psm)
{
    L2capLink *link = l2capFindLinkByAddr(addr);
    if (!link) {
        link = l2capLinkNew(addr, packetTypes);
        // A new link gets its open event before the caller sends it anything else. An existing
        // link is returned as it is, and the packet types and PSM are then ignored.
        l2capLinkEvent(link, L2CAP_LEV_OPEN, &psm);
    }
    return link;
}

void on_register(void *prim)
{
    auto *req = static_cast<L2caRegisterReq *>(prim);
    L2capPsmReg *reg = l2capFindRegistration(req->psm);
    // Registering a PSM again reuses its entry and only replaces the queue and the flag, so there
    // is one entry per PSM.
    if (!reg) {
        reg = static_cast<L2capPsmReg *>(sched_zalloc(sizeof(L2capPsmReg)));
        reg->psm = req->psm;
        reg->next = l2capRegistrations;
        l2capRegistrations = reg;
    }
    reg->queue = req->queue;
    // In mode 1 the flag was last set for all PSMs, so a new registration starts with it too. In
    // the other modes it starts cleared.
    reg->flag = l2capPool.flagMode == 1 ? 1 : 0;
    // Before the maximum ACL length is known the registration is stored but not confirmed here.
    if (dm_ready())
        l2capSendRegisterCfm(reg->queue, reg->psm);
}

void on_connect_req(void *prim)
{
    auto *req = static_cast<L2caConnectReq *>(prim);
    // Without controller buffers no link is created; the refusal carries CID 0, as there is no
    // channel.
    if (!l2capPool.buffers) {
        l2capSendConnectCfm(l2capPsmQueue(req->psm), &req->addr, 0, req->remotePsm, L2CA_RESULT_NOT_READY);
        return;
    }
    L2capLink *link = link_for(&req->addr, req->packetTypes, req->psm);
    l2capLinkEvent(link, L2CAP_LEV_CONNECT_REQ, req);
}

void channel_event(uint16_t cid, uint8_t event, void *prim)
{
    // An event for an unknown CID is dropped silently. The primitive itself is still freed by
    // l2capTaskHandler.
    if (L2capChannel *ch = l2capFindChannel(cid))
        l2capChannelEvent(ch, event, prim);
}

void on_connect_res(void *prim)
{
    auto *res = static_cast<L2caConnectRes *>(prim);
    // 0 accepts and 1 puts the peer off; any other response value refuses.
    uint8_t ev = res->response == 0 ? L2CAP_CEV_ACCEPT : res->response == 1 ? L2CAP_CEV_PENDING : L2CAP_CEV_REFUSE;
    channel_event(res->cid, ev, prim);
}

void on_config_req(void *prim) { channel_event(static_cast<L2caConfigReq *>(prim)->cid, L2CAP_CEV_CONFIG_REQ, prim); }

void on_config_res(void *prim)
{
    auto *res = static_cast<L2caConfigRes *>(prim);
    channel_event(res->cid, res->result == 0 ? L2CAP_CEV_CONFIG_RES_OK : L2CAP_CEV_CONFIG_RES_FAIL, prim);
}

void on_data_write(void *prim) { channel_event(static_cast<L2caDataWriteReq *>(prim)->cid, L2CAP_CEV_WRITE, prim); }
void on_disconnect_req(void *prim) { channel_event(static_cast<L2caDisconnectReq *>(prim)->cid, L2CAP_CEV_DISCONNECT_REQ, prim); }
void on_disconnect_res(void *prim) { channel_event(static_cast<L2caDisconnectRes *>(prim)->cid, L2CAP_CEV_DISCONNECT_RES, prim); }

void on_ping(void *prim)
{
    auto *req = static_cast<L2caPingReq *>(prim);
    // An unregistered PSM has no queue to answer to, so the request ends without a confirmation.
    if (!l2capFindRegistration(req->psm))
        return;
    uint16_t queue = l2capPsmQueue(req->psm);
    if (!dm_ready()) {
        l2capSendPingCfm(queue, nullptr, 0, L2CA_RESULT_NOT_READY);
        return;
    }
    L2capLink *link = link_for(&req->addr, 0, 0);
    // The echo data goes behind the 4-byte command header. An empty ping still sends a command,
    // with no data.
    L2capSignal *sig = l2capSignalNew(L2CAP_CODE_ECHO_REQ, 0, req->length);
    if (req->length && req->data)
        std::memcpy(sig->packet + 4, req->data, req->length);
    // Set before sending, because the confirmation and the timeout indication are both addressed
    // to this queue.
    sig->requester = queue;
    l2capLinkSendSignal(link, 0, sig);
}

void on_get_info(void *prim)
{
    auto *req = static_cast<L2caGetInfoReq *>(prim);
    if (!l2capFindRegistration(req->psm))
        return;
    uint16_t queue = l2capPsmQueue(req->psm);
    if (!dm_ready()) {
        l2capSendGetInfoCfm(queue, L2CA_RESULT_NOT_READY, nullptr, 0);
        return;
    }
    // Takes the same path as a ping: a link on demand, then an outstanding request that remembers
    // who asked. The only data is the two-byte type.
    L2capLink *link = link_for(&req->addr, 0, 0);
    L2capSignal *sig = l2capSignalNew(L2CAP_CODE_INFO_REQ, 0, 2);
    put16(sig->packet + 4, req->infoType);
    sig->requester = queue;
    l2capLinkSendSignal(link, 0, sig);
}

void on_group_open(void *prim)
{
    uint16_t psm = static_cast<L2caGroupOpenReq *>(prim)->psm;
    if (!l2capFindRegistration(psm))
        return;
    // Group channels share one link. It gets its own setup event once, when it is created, and
    // after that one channel event for each open request.
    L2capLink *link = l2capFindGroupLink();
    if (!link) {
        link = l2capGroupLinkNew();
        l2capLinkEvent(link, L2CAP_LEV_GROUP, nullptr);
    }
    l2capLinkEvent(link, L2CAP_LEV_GROUP_CHANNEL, &psm);
}

void on_group_close(void *prim)
{
    auto *req = static_cast<L2caGroupCloseReq *>(prim);
    if (!l2capFindRegistration(req->psm))
        return;
    L2capChannel *ch = l2capFindChannel(req->cid);
    if (ch)
        l2capChannelEvent(ch, L2CAP_CEV_GROUP_CLOSE, prim);
    // After the event ch is only tested for null and not followed. A CID that was not found gives
    // result 1.
    l2capSendGroupCloseCfm(l2capPsmQueue(req->psm), req->psm, ch ? 0 : 1);
}

void psm_flag(void *prim, uint8_t value)
{
    auto *req = static_cast<L2caPsmFlagReq *>(prim);
    // PSM 0 addresses every registration and sets mode 1 or 0, which later registrations inherit.
    // A single PSM changes only its own entry and leaves mode 2, under which new registrations
    // start with the flag cleared. An unregistered PSM ends without a confirmation.
    if (req->psm) {
        L2capPsmReg *reg = l2capFindRegistration(req->psm);
        if (!reg)
            return;
        reg->flag = value;
        l2capPool.flagMode = 2;
    } else {
        for (L2capPsmReg *r = l2capRegistrations; r; r = r->next)
            r->flag = value;
        l2capPool.flagMode = value ? 1 : 0;
    }
    l2capSendPsmFlagCfm(req->queue, 0);
}

void on_flag_set(void *prim) { psm_flag(prim, 1); }
void on_flag_clear(void *prim) { psm_flag(prim, 0); }

void on_route_data(void *prim)
{
    auto *req = static_cast<L2caRouteDataReq *>(prim);
    L2capChannel *ch = l2capFindChannel(req->cid);
    // Only an open channel can have its data sent to another queue. The owner field is left alone,
    // so that on_restore_data can return to it.
    if (ch && ch->state == L2CAP_CHAN_OPEN) {
        ch->dataQueue = req->queue;
        l2capSendRouteDataCfm(req->queue, req->cid, ch->outMtu, 0);
    } else {
        l2capSendRouteDataCfm(req->queue, req->cid, 0, 1);
    }
}

void on_restore_data(void *prim)
{
    auto *req = static_cast<L2caRestoreDataReq *>(prim);
    if (L2capChannel *ch = l2capFindChannel(req->cid))
        ch->dataQueue = ch->owner;
    // Confirmed with 0 even when the channel no longer exists, since there is then nothing to
    // restore.
    l2capSendRestoreDataCfm(req->queue, req->cid, 0);
}

void on_multi_write(void *prim)
{
    auto *req = static_cast<L2caMultiDataWriteReq *>(prim);
    for (uint16_t cid : req->cids) {
        // Zero entries are unused places in the array. Unknown channels are skipped without
        // stopping the others.
        if (!cid)
            continue;
        L2capChannel *ch = l2capFindChannel(cid);
        if (!ch)
            continue;
        // Each channel gets its own copy, because a channel may keep the data it is given. A
        // nonzero length means a flat buffer; length 0 means that the data is a block chain.
        L2caDataWriteReq one{L2CA_DATAWRITE_REQ, cid, req->length, nullptr};
        if (req->length)
            one.data = req->data ? memDup(req->data, req->length) : nullptr;
        else
            one.data = msgBlockDupChain(static_cast<MsgBlock *>(req->data));
        l2capChannelEvent(ch, L2CAP_CEV_WRITE, &one);
        // This request lives on the stack and is not seen by l2capTaskHandler, so what the channel
        // left in it must be released here. The original data goes with the primitive.
        l2capFreeDataWrite(one.data, one.length);
    }
}

struct Handler {
    PrimType type;
    void (*fn)(void *prim);
};

// Searched from the top for the first matching type. A type without an entry does nothing and is
// simply freed, so a new primitive needs a line here.
const Handler kHandlers[] = {
    {L2CA_REGISTER_REQ, on_register},
    {L2CA_CONNECT_REQ, on_connect_req},
    {L2CA_CONNECT_RES, on_connect_res},
    {L2CA_CONFIG_REQ, on_config_req},
    {L2CA_CONFIG_RES, on_config_res},
    {L2CA_DATAWRITE_REQ, on_data_write},
    {L2CA_DISCONNECT_REQ, on_disconnect_req},
    {L2CA_DISCONNECT_RES, on_disconnect_res},
    {L2CA_PING_REQ, on_ping},
    {L2CA_GETINFO_REQ, on_get_info},
    {L2CA_GROUP_OPEN_REQ, on_group_open},
    {L2CA_GROUP_CLOSE_REQ, on_group_close},
    {L2CA_PSM_FLAG_SET_REQ, on_flag_set},
    {L2CA_PSM_FLAG_CLEAR_REQ, on_flag_clear},
    {L2CA_ROUTE_DATA_REQ, on_route_data},
    {L2CA_RESTORE_DATA_REQ, on_restore_data},
    {L2CA_MULTI_DATAWRITE_REQ, on_multi_write},
};

} // namespace

void l2capTaskInit(void **)
{
    // State, channels and links are reset first, and only then are the two registrations sent out.
    l2capResetState();
    l2capResetChannels();
    l2capFreeLinksOnly();
    l2capSendAclRegister();
    l2capSendSmListener();
}

void l2capTaskDeinit(void **)
{
    MsgClass cls = 0;
    void *prim = nullptr;
    // Empties the queue before the state goes. L2CAP primitives can own further data and need
    // their own release function; the others are single blocks.
    while (sched_take_message(l2capQueue, &cls, &prim)) {
        if (cls == CLASS_L2CAP)
            l2caFreeDownPrim(prim);
        else if (prim)
            pfree(prim);
    }
    l2capFreeAll();
}

void l2capTaskHandler(void **)
{
    MsgClass cls = 0;
    void *prim = nullptr;
    // Takes one message per call; the rest stay queued for the next run.
    if (!sched_take_message(l2capQueue, &cls, &prim))
        return;
    if (!prim)
        return;
    if (cls == CLASS_L2CAP) {
        // The type is the first field of each primitive, so it can be read before the real
        // structure is known.
        PrimType type = *static_cast<PrimType *>(prim);
        for (const Handler &h : kHandlers) {
            if (h.type == type) {
                h.fn(prim);
                break;
            }
        }
        // Whatever no handler took (a write or options for a channel that
        // could not take them) goes with the primitive.
        l2caFreeDownPrim(prim);
        return;
    }
    pfree(prim);
}
