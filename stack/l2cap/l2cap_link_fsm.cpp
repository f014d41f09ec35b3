// The link state machine: its table and actions.
#include "core/dovra_log.h"
#include "stack/l2cap/l2cap_channel.h"
#include "stack/l2cap/l2cap_link.h"
#include "stack/l2cap/l2cap_signal.h"

namespace {

L2capLink *L(void *a) { return static_cast<L2capLink *>(a); }

// Gives every channel of the link one event; the channel may go meanwhile.
void each_channel(L2capLink *link, uint8_t event)
{
    L2capChannel *ch = link->channels;
    while (ch) {
        L2capChannel *next = ch->next;
        l2capChannelEvent(ch, event, nullptr);
        ch = next;
    }
}

// Each channel is detached from the link's commands and transmission first, while it can still be
// found by its CID. The event may free it, so the next pointer is read beforehand.
void lose_channels(L2capLink *link)
{
    L2capChannel *ch = link->channels;
    while (ch) {
        L2capChannel *next = ch->next;
        l2capLinkForgetChannel(link, ch);
        l2capChannelEvent(ch, L2CAP_CEV_LINK_LOST, nullptr);
        ch = next;
    }
}

void idle_expired(uint16_t, void *ptr)
{
    L2capLink *link = static_cast<L2capLink *>(ptr);
    // The timer has fired and its id is stale. It is cleared first because a_channel_going takes a
    // set id to mean that a timer is still running.
    link->idleTimer = TIMER_ID_NONE;
    l2capLinkEvent(link, L2CAP_LEV_CLOSE, nullptr);
}

// Pending commands while credits last; 11 when the link is then idle.
uint16_t send_pending(L2capLink *link)
{
    // Whether the link can send is tested before a command is taken off. Otherwise
    // l2capLinkSendSignal would put it back at the tail, which would change the order and keep
    // this loop running.
    while (link->pending && l2capLinkCanSend(link)) {
        L2capSignal *sig = link->pending;
        link->pending = sig->next;
        sig->next = nullptr;
        l2capLinkSendSignal(link, sig->cid, sig);
    }
    // Idleness is not judged here; a_open_cfm tests it after this returns.
    return FSM_EVENT_NONE;
}

uint16_t a_open(void *a, void *arg)
{
    // The argument is optional; without one the request goes out with PSM 0.
    const uint16_t *psm = static_cast<const uint16_t *>(arg);
    l2capSendAclOpenReq(L(a), psm ? *psm : 0);
    return FSM_EVENT_NONE;
}

// Serves a link reported by the device manager, so both handle and address come from the argument.
uint16_t a_opened(void *a, void *arg)
{
    L2capLink *link = L(a);
    const L2capLinkOpened *o = static_cast<const L2capLinkOpened *>(arg);
    link->handle = o->handle;
    deviceAddrCopy(&link->addr, &o->addr);
    l2capLinkShareAdd(link);
    return FSM_EVENT_NONE;
}

uint16_t a_share(void *a, void *) { l2capLinkShareAdd(L(a)); return FSM_EVENT_NONE; }

// The handle and the buffer share are set before the channels hear that the link is up, because
// they may start sending at once. Commands that waited for the link go next; if there are none, or
// no credits, the channels get their turn.
uint16_t a_open_cfm(void *a, void *arg)
{
    L2capLink *link = L(a);
    link->handle = static_cast<const L2capLinkOpened *>(arg)->handle;
    l2capLinkShareAdd(link);
    each_channel(link, L2CAP_CEV_LINK_UP);
    if (link->pending && link->credits) {
        send_pending(link);
        if (l2capLinkIdle(link, nullptr))
            return L2CAP_LEV_CLOSE;
        return FSM_EVENT_NONE;
    }
    l2capLinkServeChannels(link);
    return FSM_EVENT_NONE;
}

// The link is freed last, after its commands and channels are gone. No buffer share is given back,
// since a link that was still opening has had none added.
uint16_t a_open_fail(void *a, void *)
{
    L2capLink *link = L(a);
    l2capLinkDropSignals(link);
    lose_channels(link);
    l2capLinkFree(link);
    return FSM_EVENT_NONE;
}

uint16_t a_new_channel(void *a, void *arg)
{
    L2capLink *link = L(a);
    const L2caConnectReq *req = static_cast<const L2caConnectReq *>(arg);
    // Zero means the caller has no preference, and an unchanged set needs no new request.
    if (req->packetTypes && req->packetTypes != link->packetTypes) {
        link->packetTypes = req->packetTypes;
        l2capSendPacketTypeReq(link->handle, link->packetTypes);
    }
    L2capChannel *ch = l2capChannelNew(link, l2capPsmQueue(req->psm), req->psm);
    ch->remotePsm = req->remotePsm;
    l2capChannelEvent(ch, L2CAP_CEV_START, nullptr);
    // Both rows that use this action keep the state, so the test tells whether the ACL is up. On
    // an opening link the channel waits for the LINK_UP that a_open_cfm gives to all channels.
    if (link->state == L2CAP_LINK_CONNECTED)
        l2capChannelEvent(ch, L2CAP_CEV_LINK_UP, nullptr);
    return FSM_EVENT_NONE;
}

// An action that takes a packet event owns the chain. CH_Data_Ind frees it just when no row
// matched, so leaving it alone here would leak it.
uint16_t a_drop_packet(void *, void *arg)
{
    msgBlockFreeChain(static_cast<L2capLinkPacket *>(arg)->chain);
    return FSM_EVENT_NONE;
}

uint16_t a_channel_going(void *a, void *arg)
{
    L2capLink *link = L(a);
    L2capChannel *ch = static_cast<L2capChannel *>(arg);
    l2capLinkForgetChannel(link, ch);
    // The leaving channel is passed to the idle test because l2capLinkForgetChannel does not
    // unlink it from the link. A timer already running is kept, so a second channel going does not
    // extend the wait.
    if (l2capLinkIdle(link, ch) && !link->idleTimer)
        link->idleTimer = sched_add_timer(L2CAP_IDLE_TIMEOUT_US, idle_expired, 0, link);
    return FSM_EVENT_NONE;
}

// Same cleanup as a_channel_going, but without starting the idle timer.
uint16_t a_forget(void *a, void *arg)
{
    l2capLinkForgetChannel(L(a), static_cast<L2capChannel *>(arg));
    return FSM_EVENT_NONE;
}

uint16_t a_packet_in(void *a, void *arg) { l2capLinkPacketIn(L(a), static_cast<L2capLinkPacket *>(arg)->chain); return FSM_EVENT_NONE; }

uint16_t a_connectionless_in(void *a, void *arg)
{
    l2capLinkConnectionlessIn(L(a), static_cast<L2capLinkPacket *>(arg)->chain);
    return FSM_EVENT_NONE;
}

uint16_t a_transmit(void *a, void *) { l2capLinkTransmit(L(a)); return FSM_EVENT_NONE; }

uint16_t a_peer_connect(void *a, void *arg)
{
    l2capPeerConnectRequest(L(a), static_cast<const L2capPeerConnect *>(arg));
    return FSM_EVENT_NONE;
}

uint16_t a_group_channel(void *a, void *arg)
{
    L2capLink *link = L(a);
    uint16_t psm = *static_cast<const uint16_t *>(arg);
    uint16_t queue = l2capPsmQueue(psm);
    L2capChannel *ch = l2capChannelNew(link, queue, psm);
    // There is no peer to assign a CID, so the channel's own is used. It does not reach the air:
    // l2capLinkTransmit writes the connectionless CID for a link in the group state.
    ch->remoteCid = ch->localCid;
    l2capChannelEvent(ch, L2CAP_CEV_GROUP, nullptr);
    l2capSendGroupOpenCfm(queue, ch->localCid, psm, L2CA_RESULT_SUCCESS);
    return FSM_EVENT_NONE;
}

// The ACL went: every channel is lost with it.
uint16_t l2cap_ch_fn_disconn_ind_conn(void *a, void *arg)
{
    L2capLink *link = L(a);
    DLOGD("%s disconnect result(%02x)\n", __func__, *static_cast<const uint8_t *>(arg));
    // Commands are dropped before the channels, because a write in progress is confirmed through
    // its channel and the command timers must be cancelled before the link they serve is freed.
    l2capLinkDropSignals(link);
    lose_channels(link);
    l2capLinkShareRemove(link);
    l2capLinkFree(link);
    return FSM_EVENT_NONE;
}

// The link is idle: the ACL is closed.
uint16_t l2cap_ch_fn_disconn_req(void *a, void *)
{
    L2capLink *link = L(a);
    DLOGD("%s \n", __func__);
    // The request goes first, as it needs the handle that is lost with the link. The closed
    // indication that may follow finds no link and is ignored by on_closed.
    l2capSendAclCloseReq(link->handle, L2CAP_HCI_REASON_IDLE);
    l2capLinkDropSignals(link);
    lose_channels(link);
    l2capLinkShareRemove(link);
    l2capLinkFree(link);
    return FSM_EVENT_NONE;
}

// These values index kActions, so both lists must keep the same order; the assertion below does
// not check that.
enum : uint8_t {
    A_OPEN, A_OPENED, A_SHARE, A_OPEN_CFM, A_OPEN_FAIL, A_NEW_CHANNEL, A_DROP_PACKET, A_CHANNEL_GOING,
    A_FORGET, A_PACKET_IN, A_CONNECTIONLESS_IN, A_TRANSMIT, A_PEER_CONNECT, A_GROUP_CHANNEL, A_DISCONN_IND,
    A_DISCONN_REQ,
};

const FsmAction kActions[] = {
    a_open, a_opened, a_share, a_open_cfm, a_open_fail, a_new_channel, a_drop_packet, a_channel_going,
    a_forget, a_packet_in, a_connectionless_in, a_transmit, a_peer_connect, a_group_channel,
    l2cap_ch_fn_disconn_ind_conn, l2cap_ch_fn_disconn_req,
};

// A row with this value accepts its event and does nothing, unlike an event without a row, for
// which l2capLinkEvent returns 0.
constexpr uint8_t NONE = FSM_NO_ACTION;

// Each row gives event, action and next state. Rows of one state must stay together and in state
// order, since a state is known just by its range.
const FsmTransition kTransitions[] = {
    // 0 idle
    {L2CAP_LEV_OPEN, A_OPEN, L2CAP_LINK_OPENING},
    {L2CAP_LEV_OPENED_IND, A_OPENED, L2CAP_LINK_CONNECTED},
    {L2CAP_LEV_GROUP, A_SHARE, L2CAP_LINK_GROUP},
    // 1 opening
    {L2CAP_LEV_OPENED_IND, A_OPENED, L2CAP_LINK_CONNECTED},
    {L2CAP_LEV_OPEN_CFM_OK, A_OPEN_CFM, L2CAP_LINK_CONNECTED},
    {L2CAP_LEV_OPEN_CFM_FAIL, A_OPEN_FAIL, L2CAP_LINK_IDLE},
    {L2CAP_LEV_CONNECT_REQ, A_NEW_CHANNEL, L2CAP_LINK_OPENING},
    {L2CAP_LEV_CHANNEL_GOING, NONE, L2CAP_LINK_OPENING},
    {L2CAP_LEV_PACKET, A_DROP_PACKET, L2CAP_LINK_OPENING},
    {L2CAP_LEV_TRANSMIT, NONE, L2CAP_LINK_OPENING},
    {L2CAP_LEV_BROADCAST_PACKET, A_DROP_PACKET, L2CAP_LINK_OPENING},
    {L2CAP_LEV_CLOSED_IND, A_DISCONN_IND, L2CAP_LINK_IDLE},
    {L2CAP_LEV_CLOSE, A_DISCONN_REQ, L2CAP_LINK_IDLE},
    // 2 connected
    {L2CAP_LEV_CONNECT_REQ, A_NEW_CHANNEL, L2CAP_LINK_CONNECTED},
    {L2CAP_LEV_CHANNEL_GOING, A_CHANNEL_GOING, L2CAP_LINK_CONNECTED},
    {L2CAP_LEV_PACKET, A_PACKET_IN, L2CAP_LINK_CONNECTED},
    {L2CAP_LEV_TRANSMIT, A_TRANSMIT, L2CAP_LINK_CONNECTED},
    {L2CAP_LEV_BROADCAST_PACKET, A_CONNECTIONLESS_IN, L2CAP_LINK_CONNECTED},
    {L2CAP_LEV_CLOSED_IND, A_DISCONN_IND, L2CAP_LINK_IDLE},
    {L2CAP_LEV_CLOSE, A_DISCONN_REQ, L2CAP_LINK_IDLE},
    {L2CAP_LEV_PEER_CONNECT_REQ, A_PEER_CONNECT, L2CAP_LINK_CONNECTED},
    {L2CAP_LEV_CHANNEL_GOING_QUIET, A_FORGET, L2CAP_LINK_CONNECTED},
    // 3 group
    {L2CAP_LEV_TRANSMIT, A_TRANSMIT, L2CAP_LINK_GROUP},
    {L2CAP_LEV_CHANNEL_GOING_QUIET, A_FORGET, L2CAP_LINK_GROUP},
    {L2CAP_LEV_GROUP_CHANNEL, A_GROUP_CHANNEL, L2CAP_LINK_GROUP},
};

// Entry n is where state n starts and entry n + 1 where it ends: opening (1) covers rows 3 to 12
// and connected (2) rows 13 to 21. Adding a row to a state means raising all later offsets.
const FsmTransition *const kStates[] = {
    kTransitions + 0, kTransitions + 3, kTransitions + 13, kTransitions + 22, kTransitions + 25,
};
// This catches a changed total, but not a row moved from one state to another.
static_assert(sizeof(kTransitions) / sizeof(kTransitions[0]) == 25, "state ranges follow the rows");

} // namespace

const FsmDef l2capLinkFsm = {kStates, kActions};

// The link may be freed on return: closing, losing the ACL and a failed open all end in
// l2capLinkFree. Callers must not touch it after such events.
int l2capLinkEvent(L2capLink *link, uint8_t event, void *arg) { return fsmStep(&l2capLinkFsm, &link->state, event, link, arg); }
