// The channel signalling state machine: its table and actions.
#include "stack/l2cap/l2cap_channel.h"
#include "stack/l2cap/l2cap_link.h"
#include "stack/l2cap/l2cap_options.h"
#include "stack/l2cap/l2cap_signal.h"

namespace {

// Drives a channel from its first request to its release through a table of states and events.
// l2capChannelEvent finds the row for the current state, and its action talks to the owner, the
// peer and the link; an action can also return a further event, which is how two finished
// configuration directions become CONFIG_DONE. ourConfigDone and peerConfigDone track those
// directions, and pendingWrite holds at most one write until the channel is open. Each row that
// closes a live channel runs an action that finishes in end, so the channel pointer is dead
// afterwards.
constexpr uint8_t ACCESS_KEY_MISSING = 6;

L2capChannel *C(void *a) { return static_cast<L2capChannel *>(a); }

// Runs when configuration takes too long. The id is cleared first because this timer has already
// fired, so stop_config_timer, reached through end, does not cancel a stale id. The event comes
// last since its action frees the channel.
void config_expired(uint16_t, void *ptr)
{
    L2capChannel *ch = static_cast<L2capChannel *>(ptr);
    ch->configTimer = TIMER_ID_NONE;
    l2capChannelEvent(ch, L2CAP_CEV_CONFIG_TIMEOUT, nullptr);
}

void start_config_timer(L2capChannel *ch)
{
    // A running timer is left alone, so a second start does not extend the deadline. The test
    // relies on TIMER_ID_NONE being zero.
    if (!ch->configTimer)
        ch->configTimer = sched_add_timer(L2CAP_CONFIG_TIMEOUT_US, config_expired, 0, ch);
}

void stop_config_timer(L2capChannel *ch)
{
    if (ch->configTimer)
        sched_cancel_timer(ch->configTimer, nullptr, nullptr);
    // Clearing the id makes a repeated stop harmless and lets start_config_timer arm a new timer
    // later.
    ch->configTimer = TIMER_ID_NONE;
}

// The last thing an action does to a channel: nothing touches it after.
void end(L2capChannel *ch)
{
    L2capLink *link = ch->link;
    l2capLinkForgetChannel(link, ch);
    // The timer holds ch as its argument, so it must be gone before the channel is freed, or
    // config_expired would run on freed memory.
    stop_config_timer(ch);
    // take_write made the channel the owner of this chain, so it is released here, after its
    // writer has been given a confirmation.
    if (ch->pendingWrite) {
        l2capSendDataWriteCfm(ch->dataQueue, ch->localCid, 0, L2CA_RESULT_SUCCESS);
        msgBlockFreeChain(ch->pendingWrite);
        ch->pendingWrite = nullptr;
    }
    // A separate data receiver gets its own notice that the channel went. The owner is told, where
    // needed, by the action that called end.
    if (ch->dataQueue != ch->owner)
        l2capSendChannelGoneInd(ch->dataQueue, ch->localCid);
    l2capChannelFree(ch);
}

// Tells the link that a channel is leaving. It passes ch itself, so it has to run before end frees
// it.
void link_going(L2capChannel *ch) { l2capLinkEvent(ch->link, L2CAP_LEV_CHANNEL_GOING, ch); }
void link_going_quiet(L2capChannel *ch) { l2capLinkEvent(ch->link, L2CAP_LEV_CHANNEL_GOING_QUIET, ch); }

// Reports the outcome of a connection we started. It goes to the owner's queue, not to the data
// queue, which may differ.
void connect_cfm(L2capChannel *ch, uint16_t result)
{
    l2capSendConnectCfm(ch->owner, &ch->link->addr, ch->localCid, ch->psm, result);
}

// Answers a peer's connection request. The peer's CID is read from ch->remoteCid, so that field
// must be set before the call.
void connect_rsp(L2capChannel *ch, uint8_t identifier, uint16_t destinationCid, uint16_t result, uint16_t status)
{
    l2capSendConnectRsp(ch->link, ch->localCid, identifier, destinationCid, ch->remoteCid, result, status);
}

// A channel takes one write at a time: a second is refused both while the first waits in
// pendingWrite and while it is being sent.
bool write_pending(const L2capChannel *ch) { return ch->pendingWrite || ch->writing; }

// Confirms the write as refused, then frees its buffer. The pointer is cleared so that the request
// no longer refers to freed memory.
void refuse_write(L2capChannel *ch, L2caDataWriteReq *req)
{
    l2capSendDataWriteCfm(ch->dataQueue, ch->localCid, 0, L2CA_RESULT_WRITE_REFUSED);
    l2capFreeDataWrite(req->data, req->length);
    req->data = nullptr;
}

// Takes over the buffer of a write request, which comes in two forms. A length above 0 means data
// is a flat buffer, so 100 bytes become one block of length 100; a length of 0 means data is
// already a block chain, or null for an empty write.
void take_write(L2capChannel *ch, L2caDataWriteReq *req)
{
    MsgBlock *chain;
    if (req->length) {
        chain = msgBlockCreate(0);
        // The block points at the request's own buffer, so no bytes are copied.
        chain->data = chain->alloc = static_cast<uint8_t *>(req->data);
        chain->length = req->length;
    } else {
        chain = static_cast<MsgBlock *>(req->data);
    }
    // Ownership has passed to the channel; the request must not free the buffer as well.
    req->data = nullptr;
    ch->pendingWrite = chain;
    ch->pendingLength = msgBlockChainLength(chain);
    ch->writing = 0;
    if (!chain) {
        // An empty write still leaves as a packet of its own.
        ch->pendingWrite = msgBlockNew(0);
    }
}

// The MTU option of options the peer sent (its request) or the user gave
// (our answer) is what we may send.
void take_out_mtu(L2capChannel *ch, const uint8_t *options, uint16_t length)
{
    uint16_t flags = 0, mtu = 0, flush = 0;
    l2caParseConfigOptions(options, length, &flags, &mtu, nullptr, &flush);
    // Without the option the earlier value stays in force.
    if (flags & L2CA_OPT_MTU)
        ch->outMtu = mtu;
}

uint16_t a_incoming(void *a, void *arg)
{
    L2capChannel *ch = C(a);
    const L2capIncoming *in = static_cast<const L2capIncoming *>(arg);
    // Stored before connect_rsp, which reads remoteCid to address the answer.
    ch->remoteCid = in->sourceCid;
    ch->peerIdentifier = in->identifier;
    // The peer gets a pending answer at once, because the access check and the user's decision may
    // take time. The final answer follows from a_accept, a_refuse or a_security_block.
    connect_rsp(ch, in->identifier, ch->localCid, L2CA_RESULT_PENDING, L2CAP_STATUS_AUTHORISATION_PENDING);
    // The 1 marks the check as being for an incoming channel; a_access_out passes 0.
    l2capSendAccessReq(ch, 1);
    return FSM_EVENT_NONE;
}

uint16_t a_write_refused(void *a, void *arg)
{
    refuse_write(C(a), static_cast<L2caDataWriteReq *>(arg));
    return FSM_EVENT_NONE;
}

// Drops a configuration answer that the current state cannot use. The first argument is ignored,
// which lets a_config_res_ok and a_config_res_fail call it as a plain helper with null. Clearing
// the pointer keeps a second call from freeing the options twice.
uint16_t a_free_options(void *, void *arg)
{
    L2caConfigRes *res = static_cast<L2caConfigRes *>(arg);
    if (res->options)
        pfree(res->options);
    res->options = nullptr;
    return FSM_EVENT_NONE;
}

// The access check for an outgoing channel is asked for when the link comes up; the state stays
// WAIT_ACCESS until the result arrives.
uint16_t a_access_out(void *a, void *) { l2capSendAccessReq(C(a), 0); return FSM_EVENT_NONE; }

// The link itself is lost, so unlike the other failed connections it is not told that a channel is
// going.
uint16_t a_lost_connecting(void *a, void *)
{
    connect_cfm(C(a), L2CA_RESULT_LINK_LOST);
    end(C(a));
    return FSM_EVENT_NONE;
}

uint16_t a_send_connect_req(void *a, void *) { l2capSendConnectReqSignal(C(a)); return FSM_EVENT_NONE; }

uint16_t a_access_refused_out(void *a, void *arg)
{
    L2capChannel *ch = C(a);
    // The argument is a single result byte. The value 6 is reported as a missing key, and other
    // values as a security block.
    uint8_t result = *static_cast<const uint8_t *>(arg);
    connect_cfm(ch, result == ACCESS_KEY_MISSING ? L2CA_RESULT_ACCESS_KEY_MISSING : L2CA_RESULT_SECURITY_BLOCK);
    link_going(ch);
    end(ch);
    return FSM_EVENT_NONE;
}

uint16_t a_connected(void *a, void *arg)
{
    L2capChannel *ch = C(a);
    ch->remoteCid = static_cast<const L2capConnectRsp *>(arg)->destinationCid;
    // Neither direction is agreed yet; CONFIG_DONE needs both flags set.
    ch->ourConfigDone = ch->peerConfigDone = 0;
    start_config_timer(ch);
    connect_cfm(ch, L2CA_RESULT_SUCCESS);
    return FSM_EVENT_NONE;
}

uint16_t a_connect_refused(void *a, void *arg)
{
    L2capChannel *ch = C(a);
    // The peer's own refusal code goes to the owner unchanged.
    connect_cfm(ch, static_cast<const L2capConnectRsp *>(arg)->result);
    link_going(ch);
    end(ch);
    return FSM_EVENT_NONE;
}

uint16_t a_connect_timeout(void *a, void *)
{
    L2capChannel *ch = C(a);
    connect_cfm(ch, L2CA_RESULT_TIMEOUT);
    link_going(ch);
    end(ch);
    return FSM_EVENT_NONE;
}

// The peer has asked for more time. The state does not change, so a later response can still
// accept or refuse, and the owner hears of each pending answer.
uint16_t a_connect_pending(void *a, void *arg)
{
    L2capChannel *ch = C(a);
    ch->remoteCid = static_cast<const L2capConnectRsp *>(arg)->destinationCid;
    connect_cfm(ch, L2CA_RESULT_PENDING);
    return FSM_EVENT_NONE;
}

// A configuration or disconnection response came while the connection response was still awaited.
// The two sides no longer agree on the state, so the attempt is given up and reported to the owner
// as a lost link.
uint16_t a_connect_confused(void *a, void *)
{
    L2capChannel *ch = C(a);
    connect_cfm(ch, L2CA_RESULT_LINK_LOST);
    link_going(ch);
    end(ch);
    return FSM_EVENT_NONE;
}

uint16_t a_disconnect_ind_end(void *a, void *)
{
    // The identifier is 0 because there is no peer request for the user to answer;
    // a_peer_disconnect passes a real one.
    l2capSendDisconnectInd(C(a), 0);
    end(C(a));
    return FSM_EVENT_NONE;
}

// Runs once the access check has passed, and is the point where the owner first hears of an
// incoming channel. The identifier goes along because a_accept, a_pending_rsp and a_refuse take it
// back from the user's answer.
uint16_t a_connect_ind(void *a, void *)
{
    l2capSendConnectInd(C(a), C(a)->peerIdentifier);
    return FSM_EVENT_NONE;
}

uint16_t a_security_block(void *a, void *)
{
    L2capChannel *ch = C(a);
    // The peer is offered CID 0 instead of localCid, since no channel is granted. The owner gets
    // no message from this action.
    connect_rsp(ch, ch->peerIdentifier, 0, L2CA_RESULT_SECURITY_BLOCK, 0);
    link_going(ch);
    end(ch);
    return FSM_EVENT_NONE;
}

uint16_t a_accept(void *a, void *arg)
{
    L2capChannel *ch = C(a);
    const L2caConnectRes *res = static_cast<const L2caConnectRes *>(arg);
    // Both flags start at 0 here as in a_connected, so the two sides of a connection enter
    // configuration alike.
    ch->ourConfigDone = ch->peerConfigDone = 0;
    start_config_timer(ch);
    connect_rsp(ch, (uint8_t)res->identifier, ch->localCid, L2CA_RESULT_SUCCESS, 0);
    return FSM_EVENT_NONE;
}

uint16_t a_pending_rsp(void *a, void *arg)
{
    L2capChannel *ch = C(a);
    connect_rsp(ch, (uint8_t)static_cast<const L2caConnectRes *>(arg)->identifier, ch->localCid, L2CA_RESULT_PENDING, 0);
    return FSM_EVENT_NONE;
}

uint16_t a_refuse(void *a, void *arg)
{
    L2capChannel *ch = C(a);
    const L2caConnectRes *res = static_cast<const L2caConnectRes *>(arg);
    // The user's response code is sent to the peer as the result, with CID 0 because the channel
    // is about to be freed.
    connect_rsp(ch, (uint8_t)res->identifier, 0, res->response, 0);
    link_going(ch);
    end(ch);
    return FSM_EVENT_NONE;
}

// The peer sent its connection request again while we were still deciding. It gets the same
// pending answer as in a_incoming, with the identifier stored there, and no second access check is
// started.
uint16_t a_repeat(void *a, void *)
{
    L2capChannel *ch = C(a);
    connect_rsp(ch, ch->peerIdentifier, ch->localCid, L2CA_RESULT_PENDING, L2CAP_STATUS_AUTHORISATION_PENDING);
    return FSM_EVENT_NONE;
}

// The peer gave up its request before we answered it: with nothing left to
// accept, its disconnection is answered here, and an owner already told of
// the channel hears that it went, as on a lost link.
uint16_t a_peer_withdrew(void *a, void *arg)
{
    L2capChannel *ch = C(a);
    l2capSendDisconnectRsp(ch, static_cast<const L2capPeerDisconnect *>(arg)->identifier);
    l2capSendDisconnectInd(ch, 0);
    link_going(ch);
    end(ch);
    return FSM_EVENT_NONE;
}

// A write during configuration is held but not started; a_config_done sends it once the channel is
// open. A second one before then is refused.
uint16_t a_config_write(void *a, void *arg)
{
    L2capChannel *ch = C(a);
    L2caDataWriteReq *req = static_cast<L2caDataWriteReq *>(arg);
    if (write_pending(ch))
        refuse_write(ch, req);
    else
        take_write(ch, req);
    return FSM_EVENT_NONE;
}

// The user accepted the peer's configuration. The options serve twice, for outMtu and for the
// response to the peer, so they are freed only after both.
uint16_t a_config_res_ok(void *a, void *arg)
{
    L2capChannel *ch = C(a);
    L2caConfigRes *res = static_cast<L2caConfigRes *>(arg);
    take_out_mtu(ch, res->options, res->optionsLength);
    l2capSendConfigRsp(ch, (uint8_t)res->identifier, res->more == 1 ? 1 : 0, L2CA_RESULT_SUCCESS, res->options,
                       res->optionsLength);
    uint8_t more = res->more;
    a_free_options(nullptr, res);
    ch->peerConfigDone = 1;
    // With our side already done and no more options to follow, the returned event moves the
    // channel to OPEN; otherwise it stays in CONFIG.
    return ch->ourConfigDone && !more ? (uint16_t)L2CAP_CEV_CONFIG_DONE : FSM_EVENT_NONE;
}

uint16_t a_config_res_fail(void *a, void *arg)
{
    L2capChannel *ch = C(a);
    L2caConfigRes *res = static_cast<L2caConfigRes *>(arg);
    l2capSendConfigRsp(ch, (uint8_t)res->identifier, res->more == 1 ? 1 : 0, res->result, res->options,
                       res->optionsLength);
    a_free_options(nullptr, res);
    // The refused settings do not count, so the channel cannot open until a later configuration of
    // the peer has been accepted.
    ch->peerConfigDone = 0;
    return FSM_EVENT_NONE;
}

// Closes a channel whose configuration failed through no answer, a reject or the timer. The link
// is still up, so it is told, which a_disconnect_ind_end leaves out.
uint16_t a_disconnect_ind_going(void *a, void *)
{
    L2capChannel *ch = C(a);
    l2capSendDisconnectInd(ch, 0);
    link_going(ch);
    end(ch);
    return FSM_EVENT_NONE;
}

// Handles the final response to our configuration request. The user gets the result whether it is
// good or bad, and only success completes our direction.
uint16_t a_config_rsp(void *a, void *arg)
{
    L2capChannel *ch = C(a);
    const L2capConfigRsp *rsp = static_cast<const L2capConfigRsp *>(arg);
    uint16_t flags = 0, mtu = 0, flush = 0;
    L2capFlowSpec flow{};
    l2caParseConfigOptions(rsp->options, rsp->length, &flags, &mtu, &flow, &flush);
    if (flags & L2CA_OPT_FLOW) {
        // The flow specification is allocated when first needed and overwritten by later
        // responses.
        if (!ch->flow)
            ch->flow = static_cast<L2capFlowSpec *>(sched_zalloc(sizeof(L2capFlowSpec)));
        *ch->flow = flow;
    }
    // Bit 0 of the flags is passed on as a plain 0 or 1, so flags of 0x0001 give 1.
    l2capSendConfigCfm(ch, rsp->result, flags, (uint8_t)(rsp->flags & 1));
    // On failure the flag keeps the 0 set when the request was made, so the user can send another
    // request while the timer runs.
    if (rsp->result == L2CA_RESULT_SUCCESS)
        ch->ourConfigDone = 1;
    // Either direction may finish last, so a_config_res_ok makes a matching check from the other
    // side.
    return ch->ourConfigDone && ch->peerConfigDone ? (uint16_t)L2CAP_CEV_CONFIG_DONE : FSM_EVENT_NONE;
}

uint16_t a_config_rsp_more(void *, void *arg)
{
    const L2capConfigRsp *rsp = static_cast<const L2capConfigRsp *>(arg);
    uint16_t flags = 0, mtu = 0, flush = 0;
    l2caParseConfigOptions(rsp->options, rsp->length, &flags, &mtu, nullptr, &flush);
    return FSM_EVENT_NONE;
}

// Both directions are agreed. The timer must stop here or it would stay armed on an open channel,
// and a write held by a_config_write can now go out. l2capChannelStartPending does nothing unless
// the state is already OPEN.
uint16_t a_config_done(void *a, void *)
{
    L2capChannel *ch = C(a);
    stop_config_timer(ch);
    l2capChannelStartPending(ch);
    return FSM_EVENT_NONE;
}

// Keeps what our own request asks for. Fields whose option bit is clear are left as they were, and
// the flush timeout is taken only when withFlush is set, which a_reconfig does not do.
void store_request(L2capChannel *ch, const L2caConfigReq *req, bool withFlush)
{
    if (req->options & L2CA_OPT_MTU)
        ch->inMtu = req->mtu;
    if (withFlush && (req->options & L2CA_OPT_FLUSH))
        ch->flushTimeout = l2capFlushSlots(req->flushTimeout);
}

uint16_t a_config_req(void *a, void *arg)
{
    L2capChannel *ch = C(a);
    const L2caConfigReq *req = static_cast<const L2caConfigReq *>(arg);
    // Only our direction is reopened; what was agreed for the peer's direction stands.
    ch->ourConfigDone = 0;
    store_request(ch, req, true);
    l2capSendConfigReqSignal(ch, req);
    return FSM_EVENT_NONE;
}

// The peer's request goes up to the user, whose answer returns through a_config_res_ok or
// a_config_res_fail. It also serves requests with more parts to come, and bit 0 of the flags tells
// the user which kind this is.
uint16_t a_peer_config(void *a, void *arg)
{
    L2capChannel *ch = C(a);
    const L2capPeerConfig *req = static_cast<const L2capPeerConfig *>(arg);
    take_out_mtu(ch, req->options, req->length);
    // A new request from the peer replaces whatever was accepted before, so it needs a fresh
    // answer.
    ch->peerConfigDone = 0;
    l2capSendConfigInd(ch, req->identifier, req->options, req->length, (uint8_t)(req->flags & 1));
    return FSM_EVENT_NONE;
}

uint16_t a_disconnect(void *a, void *)
{
    // The deadline covers configuration only. On an open channel no timer is running and the call
    // does nothing.
    stop_config_timer(C(a));
    l2capSendDisconnectReqSignal(C(a));
    return FSM_EVENT_NONE;
}

// The peer's request is not answered here. Its identifier goes to the user, and the response is
// sent when the user's answer arrives as DISCONNECT_RES.
uint16_t a_peer_disconnect(void *a, void *arg)
{
    stop_config_timer(C(a));
    l2capSendDisconnectInd(C(a), static_cast<const L2capPeerDisconnect *>(arg)->identifier);
    return FSM_EVENT_NONE;
}

// The same one-write rule as in a_config_write, but here the write is offered to the link straight
// away. If the link cannot send yet, it stays in pendingWrite.
uint16_t a_open_write(void *a, void *arg)
{
    L2capChannel *ch = C(a);
    L2caDataWriteReq *req = static_cast<L2caDataWriteReq *>(arg);
    if (write_pending(ch)) {
        refuse_write(ch, req);
        return FSM_EVENT_NONE;
    }
    take_write(ch, req);
    l2capChannelStartPending(ch);
    return FSM_EVENT_NONE;
}

// The user changes the settings of an open channel. The channel returns to CONFIG with both flags
// cleared, so both directions have to be agreed again before it reopens, under a newly started
// timer.
uint16_t a_reconfig(void *a, void *arg)
{
    L2capChannel *ch = C(a);
    const L2caConfigReq *req = static_cast<const L2caConfigReq *>(arg);
    ch->ourConfigDone = ch->peerConfigDone = 0;
    start_config_timer(ch);
    store_request(ch, req, false);
    l2capSendConfigReqSignal(ch, req);
    return FSM_EVENT_NONE;
}

// The peer's counterpart of a_reconfig: its request takes an open channel back to CONFIG, and the
// user is asked to answer it.
uint16_t a_reconfig_peer(void *a, void *arg)
{
    L2capChannel *ch = C(a);
    const L2capPeerConfig *req = static_cast<const L2capPeerConfig *>(arg);
    take_out_mtu(ch, req->options, req->length);
    ch->ourConfigDone = ch->peerConfigDone = 0;
    start_config_timer(ch);
    l2capSendConfigInd(ch, req->identifier, req->options, req->length, (uint8_t)(req->flags & 1));
    return FSM_EVENT_NONE;
}

// A group channel has no peer to signal, so it is released at once, with the quiet form of the
// link event and no confirmation to the owner from here.
uint16_t a_group_close(void *a, void *)
{
    link_going_quiet(C(a));
    end(C(a));
    return FSM_EVENT_NONE;
}

// Our disconnection request was rejected or never answered. The channel is freed all the same;
// only the result given to the owner differs from a_disconnected.
uint16_t a_disconnect_timeout(void *a, void *)
{
    L2capChannel *ch = C(a);
    l2capSendDisconnectCfm(ch, L2CA_RESULT_TIMEOUT);
    link_going(ch);
    end(ch);
    return FSM_EVENT_NONE;
}

uint16_t a_disconnected(void *a, void *)
{
    L2capChannel *ch = C(a);
    l2capSendDisconnectCfm(ch, L2CA_RESULT_SUCCESS);
    link_going(ch);
    end(ch);
    return FSM_EVENT_NONE;
}

// Both sides asked to disconnect at the same time. The peer's request is answered, but the channel
// stays until our own request is answered, rejected or given up.
uint16_t a_disconnect_rsp(void *a, void *arg)
{
    l2capSendDisconnectRsp(C(a), (uint8_t)static_cast<const L2caDisconnectRes *>(arg)->identifier);
    return FSM_EVENT_NONE;
}

uint16_t a_disconnect_rsp_end(void *a, void *arg)
{
    L2capChannel *ch = C(a);
    // The response needs the channel, so it is sent before the link event and the release.
    l2capSendDisconnectRsp(ch, (uint8_t)static_cast<const L2caDisconnectRes *>(arg)->identifier);
    // The peer closed its last channel: the link closes when idle, as
    // after our own disconnection.
    link_going(ch);
    end(ch);
    return FSM_EVENT_NONE;
}

// These values are indexes into kActions, so both lists must keep the same order. A new action
// goes at the same position in each.
enum : uint8_t {
    A_INCOMING, A_WRITE_REFUSED, A_FREE_OPTIONS, A_ACCESS_OUT, A_LOST_CONNECTING, A_SEND_CONNECT_REQ,
    A_ACCESS_REFUSED_OUT, A_CONNECTED, A_CONNECT_REFUSED, A_CONNECT_TIMEOUT, A_CONNECT_PENDING,
    A_CONNECT_CONFUSED, A_DISCONNECT_IND_END, A_CONNECT_IND, A_SECURITY_BLOCK, A_ACCEPT, A_PENDING_RSP,
    A_REFUSE, A_REPEAT, A_CONFIG_WRITE, A_CONFIG_RES_OK, A_CONFIG_RES_FAIL, A_DISCONNECT_IND_GOING,
    A_CONFIG_RSP, A_CONFIG_RSP_MORE, A_CONFIG_DONE, A_CONFIG_REQ, A_PEER_CONFIG, A_DISCONNECT,
    A_PEER_DISCONNECT, A_OPEN_WRITE, A_RECONFIG, A_RECONFIG_PEER, A_GROUP_CLOSE, A_DISCONNECT_TIMEOUT,
    A_DISCONNECTED, A_DISCONNECT_RSP, A_DISCONNECT_RSP_END, A_PEER_WITHDREW,
};

const FsmAction kActions[] = {
    a_incoming, a_write_refused, a_free_options, a_access_out, a_lost_connecting, a_send_connect_req,
    a_access_refused_out, a_connected, a_connect_refused, a_connect_timeout, a_connect_pending,
    a_connect_confused, a_disconnect_ind_end, a_connect_ind, a_security_block, a_accept, a_pending_rsp,
    a_refuse, a_repeat, a_config_write, a_config_res_ok, a_config_res_fail, a_disconnect_ind_going,
    a_config_rsp, a_config_rsp_more, a_config_done, a_config_req, a_peer_config, a_disconnect,
    a_peer_disconnect, a_open_write, a_reconfig, a_reconfig_peer, a_group_close, a_disconnect_timeout,
    a_disconnected, a_disconnect_rsp, a_disconnect_rsp_end, a_peer_withdrew,
};

// Marks a row that runs no action: the event is accepted and only the state is set.
constexpr uint8_t NONE = FSM_NO_ACTION;

// Each row gives an event, an action and the next state, grouped by current state. Rows for writes
// and configuration answers also stand in states that cannot use them, because those events carry
// buffers that have to be freed. Likewise the rows without an action in state 6 absorb late
// responses to requests made before our disconnection.
const FsmTransition kTransitions[] = {
    // 0 closed
    {L2CAP_CEV_START, NONE, L2CAP_CHAN_WAIT_ACCESS},
    {L2CAP_CEV_GROUP, NONE, L2CAP_CHAN_OPEN},
    {L2CAP_CEV_INCOMING, A_INCOMING, L2CAP_CHAN_WAIT_CONNECT_RES},
    {L2CAP_CEV_WRITE, A_WRITE_REFUSED, L2CAP_CHAN_CLOSED},
    {L2CAP_CEV_CONFIG_RES_OK, A_FREE_OPTIONS, L2CAP_CHAN_CLOSED},
    {L2CAP_CEV_CONFIG_RES_FAIL, A_FREE_OPTIONS, L2CAP_CHAN_CLOSED},
    // 1 waiting for the link and the access check
    {L2CAP_CEV_LINK_UP, A_ACCESS_OUT, L2CAP_CHAN_WAIT_ACCESS},
    {L2CAP_CEV_LINK_LOST, A_LOST_CONNECTING, L2CAP_CHAN_CLOSED},
    {L2CAP_CEV_ACCESS_OK, A_SEND_CONNECT_REQ, L2CAP_CHAN_WAIT_CONNECT_RSP},
    {L2CAP_CEV_ACCESS_FAIL, A_ACCESS_REFUSED_OUT, L2CAP_CHAN_CLOSED},
    // 2 connection request sent
    {L2CAP_CEV_WRITE, A_WRITE_REFUSED, L2CAP_CHAN_WAIT_CONNECT_RSP},
    {L2CAP_CEV_CONFIG_RES_OK, A_FREE_OPTIONS, L2CAP_CHAN_WAIT_CONNECT_RSP},
    {L2CAP_CEV_CONFIG_RES_FAIL, A_FREE_OPTIONS, L2CAP_CHAN_WAIT_CONNECT_RSP},
    {L2CAP_CEV_LINK_LOST, A_LOST_CONNECTING, L2CAP_CHAN_CLOSED},
    {L2CAP_CEV_CONNECT_RSP_OK, A_CONNECTED, L2CAP_CHAN_CONFIG},
    {L2CAP_CEV_CONNECT_RSP_REFUSED, A_CONNECT_REFUSED, L2CAP_CHAN_CLOSED},
    {L2CAP_CEV_NO_ANSWER, A_CONNECT_TIMEOUT, L2CAP_CHAN_CLOSED},
    {L2CAP_CEV_CONNECT_RSP_PENDING, A_CONNECT_PENDING, L2CAP_CHAN_WAIT_CONNECT_RSP},
    {L2CAP_CEV_CONFIG_RSP, A_CONNECT_CONFUSED, L2CAP_CHAN_CLOSED},
    {L2CAP_CEV_CONFIG_RSP_MORE, A_CONNECT_CONFUSED, L2CAP_CHAN_CLOSED},
    {L2CAP_CEV_DISCONNECT_RSP, A_CONNECT_CONFUSED, L2CAP_CHAN_CLOSED},
    // 3 pending response sent, waiting for the access check and the user
    {L2CAP_CEV_WRITE, A_WRITE_REFUSED, L2CAP_CHAN_WAIT_CONNECT_RES},
    {L2CAP_CEV_CONFIG_RES_OK, A_FREE_OPTIONS, L2CAP_CHAN_WAIT_CONNECT_RES},
    {L2CAP_CEV_CONFIG_RES_FAIL, A_FREE_OPTIONS, L2CAP_CHAN_WAIT_CONNECT_RES},
    {L2CAP_CEV_LINK_LOST, A_DISCONNECT_IND_END, L2CAP_CHAN_CLOSED},
    {L2CAP_CEV_ACCESS_OK, A_CONNECT_IND, L2CAP_CHAN_WAIT_CONNECT_RES},
    {L2CAP_CEV_ACCESS_FAIL, A_SECURITY_BLOCK, L2CAP_CHAN_CLOSED},
    {L2CAP_CEV_ACCEPT, A_ACCEPT, L2CAP_CHAN_CONFIG},
    {L2CAP_CEV_PENDING, A_PENDING_RSP, L2CAP_CHAN_WAIT_CONNECT_RES},
    {L2CAP_CEV_REFUSE, A_REFUSE, L2CAP_CHAN_CLOSED},
    {L2CAP_CEV_REPEAT, A_REPEAT, L2CAP_CHAN_WAIT_CONNECT_RES},
    {L2CAP_CEV_PEER_DISCONNECT, A_PEER_WITHDREW, L2CAP_CHAN_CLOSED},
    // 4 configuring
    {L2CAP_CEV_WRITE, A_CONFIG_WRITE, L2CAP_CHAN_CONFIG},
    {L2CAP_CEV_CONFIG_RES_OK, A_CONFIG_RES_OK, L2CAP_CHAN_CONFIG},
    {L2CAP_CEV_CONFIG_RES_FAIL, A_CONFIG_RES_FAIL, L2CAP_CHAN_CONFIG},
    {L2CAP_CEV_LINK_LOST, A_DISCONNECT_IND_END, L2CAP_CHAN_CLOSED},
    {L2CAP_CEV_NO_ANSWER, A_DISCONNECT_IND_GOING, L2CAP_CHAN_CLOSED},
    {L2CAP_CEV_CONFIG_RSP, A_CONFIG_RSP, L2CAP_CHAN_CONFIG},
    {L2CAP_CEV_CONFIG_RSP_MORE, A_CONFIG_RSP_MORE, L2CAP_CHAN_CONFIG},
    {L2CAP_CEV_CONFIG_DONE, A_CONFIG_DONE, L2CAP_CHAN_OPEN},
    {L2CAP_CEV_REJECT, A_DISCONNECT_IND_GOING, L2CAP_CHAN_CLOSED},
    {L2CAP_CEV_CONFIG_TIMEOUT, A_DISCONNECT_IND_GOING, L2CAP_CHAN_CLOSED},
    {L2CAP_CEV_CONFIG_REQ, A_CONFIG_REQ, L2CAP_CHAN_CONFIG},
    {L2CAP_CEV_PEER_CONFIG, A_PEER_CONFIG, L2CAP_CHAN_CONFIG},
    {L2CAP_CEV_PEER_CONFIG_MORE, A_PEER_CONFIG, L2CAP_CHAN_CONFIG},
    {L2CAP_CEV_DISCONNECT_REQ, A_DISCONNECT, L2CAP_CHAN_WAIT_DISCONNECT_RSP},
    {L2CAP_CEV_PEER_DISCONNECT, A_PEER_DISCONNECT, L2CAP_CHAN_WAIT_DISCONNECT_RES},
    // 5 open
    {L2CAP_CEV_WRITE, A_OPEN_WRITE, L2CAP_CHAN_OPEN},
    {L2CAP_CEV_CONFIG_RES_OK, A_FREE_OPTIONS, L2CAP_CHAN_OPEN},
    {L2CAP_CEV_CONFIG_RES_FAIL, A_FREE_OPTIONS, L2CAP_CHAN_OPEN},
    {L2CAP_CEV_LINK_LOST, A_DISCONNECT_IND_END, L2CAP_CHAN_CLOSED},
    {L2CAP_CEV_CONFIG_REQ, A_RECONFIG, L2CAP_CHAN_CONFIG},
    {L2CAP_CEV_PEER_CONFIG, A_RECONFIG_PEER, L2CAP_CHAN_CONFIG},
    {L2CAP_CEV_PEER_CONFIG_MORE, A_RECONFIG_PEER, L2CAP_CHAN_CONFIG},
    {L2CAP_CEV_DISCONNECT_REQ, A_DISCONNECT, L2CAP_CHAN_WAIT_DISCONNECT_RSP},
    {L2CAP_CEV_PEER_DISCONNECT, A_PEER_DISCONNECT, L2CAP_CHAN_WAIT_DISCONNECT_RES},
    {L2CAP_CEV_GROUP_CLOSE, A_GROUP_CLOSE, L2CAP_CHAN_CLOSED},
    // 6 disconnection request sent
    {L2CAP_CEV_WRITE, A_WRITE_REFUSED, L2CAP_CHAN_WAIT_DISCONNECT_RSP},
    {L2CAP_CEV_CONFIG_RES_OK, A_FREE_OPTIONS, L2CAP_CHAN_WAIT_DISCONNECT_RSP},
    {L2CAP_CEV_CONFIG_RES_FAIL, A_FREE_OPTIONS, L2CAP_CHAN_WAIT_DISCONNECT_RSP},
    {L2CAP_CEV_LINK_LOST, A_DISCONNECT_IND_END, L2CAP_CHAN_CLOSED},
    {L2CAP_CEV_CONNECT_RSP_OK, NONE, L2CAP_CHAN_WAIT_DISCONNECT_RSP},
    {L2CAP_CEV_CONNECT_RSP_REFUSED, NONE, L2CAP_CHAN_WAIT_DISCONNECT_RSP},
    {L2CAP_CEV_CONFIG_RSP, NONE, L2CAP_CHAN_WAIT_DISCONNECT_RSP},
    {L2CAP_CEV_CONFIG_RSP_MORE, NONE, L2CAP_CHAN_WAIT_DISCONNECT_RSP},
    {L2CAP_CEV_NO_ANSWER, A_DISCONNECT_TIMEOUT, L2CAP_CHAN_CLOSED},
    {L2CAP_CEV_DISCONNECT_RSP, A_DISCONNECTED, L2CAP_CHAN_CLOSED},
    {L2CAP_CEV_REJECT, A_DISCONNECT_TIMEOUT, L2CAP_CHAN_CLOSED},
    {L2CAP_CEV_PEER_DISCONNECT, A_PEER_DISCONNECT, L2CAP_CHAN_WAIT_DISCONNECT_RSP},
    {L2CAP_CEV_DISCONNECT_RES, A_DISCONNECT_RSP, L2CAP_CHAN_WAIT_DISCONNECT_RSP},
    // 7 the peer's disconnection request passed up
    {L2CAP_CEV_WRITE, A_WRITE_REFUSED, L2CAP_CHAN_WAIT_DISCONNECT_RES},
    {L2CAP_CEV_CONFIG_RES_OK, A_FREE_OPTIONS, L2CAP_CHAN_WAIT_DISCONNECT_RES},
    {L2CAP_CEV_CONFIG_RES_FAIL, A_FREE_OPTIONS, L2CAP_CHAN_WAIT_DISCONNECT_RES},
    {L2CAP_CEV_LINK_LOST, A_DISCONNECT_IND_END, L2CAP_CHAN_CLOSED},
    {L2CAP_CEV_DISCONNECT_REQ, A_DISCONNECT, L2CAP_CHAN_WAIT_DISCONNECT_RES},
    {L2CAP_CEV_PEER_DISCONNECT, A_PEER_DISCONNECT, L2CAP_CHAN_WAIT_DISCONNECT_RES},
    {L2CAP_CEV_DISCONNECT_RES, A_DISCONNECT_RSP_END, L2CAP_CHAN_CLOSED},
};

constexpr int kRows = sizeof(kTransitions) / sizeof(kTransitions[0]);
// Adding or removing a row stops the build here as a reminder to update the offsets in kStates.
static_assert(kRows == 77, "state ranges follow the rows");

// Entry n is the first row of state n and entry n + 1 marks its end, which is why a ninth entry
// follows the eight states. State 4 covers rows 32 to 46, so 15 rows; a row added to state 3 moves
// every later start up by one.
const FsmTransition *const kStates[] = {
    kTransitions + 0,  kTransitions + 6,  kTransitions + 10, kTransitions + 21, kTransitions + 32,
    kTransitions + 47, kTransitions + 57, kTransitions + 70, kTransitions + kRows,
};

} // namespace

const FsmDef l2capChannelFsm = {kStates, kActions};

int l2capChannelEvent(L2capChannel *ch, uint8_t event, void *arg)
{
    return fsmStep(&l2capChannelFsm, &ch->state, event, ch, arg);
}

// Called when a write is taken on an open channel and when configuration ends. With nothing
// waiting, a write already in progress or a link that cannot send, it returns and leaves the write
// where it is.
void l2capChannelStartPending(L2capChannel *ch)
{
    L2capLink *link = ch->link;
    if (ch->state != L2CAP_CHAN_OPEN || !ch->pendingWrite || ch->writing || !l2capLinkCanSend(link))
        return;
    // A group link has no handle from a connection, so it gets a pseudo handle before its first
    // data and keeps it for later writes.
    if (link->state == L2CAP_LINK_GROUP && link->handle == L2CAP_HANDLE_NONE)
        link->handle = l2capPseudoHandle();
    l2capLinkStartData(link, ch);
}

// Entry point for a peer's connection request. It is refused, repeated on an existing channel, or
// given a new channel that starts with INCOMING.
void l2capPeerConnectRequest(L2capLink *link, const L2capPeerConnect *req)
{
    uint16_t owner = l2capPsmQueue(req->psm);
    if (!l2capFindRegistration(req->psm)) {
        // No channel exists yet, so the refusal is sent directly on the link with 0 for both of
        // our CIDs.
        l2capSendConnectRsp(link, 0, req->identifier, 0, req->sourceCid, L2CA_RESULT_PSM_UNKNOWN, 0);
        return;
    }
    // A peer CID already in use on this link means a repeated request, and a second channel for it
    // would be wrong. Only the state waiting for the user's answer has a row for REPEAT.
    if (L2capChannel *ch = l2capLinkChannelByRemote(link, req->sourceCid)) {
        l2capChannelEvent(ch, L2CAP_CEV_REPEAT, nullptr);
        return;
    }
    L2capChannel *ch = l2capChannelNew(link, owner, req->psm);
    // Lives on the stack for this one call; a_incoming copies the fields it needs into the
    // channel.
    L2capIncoming in{req->identifier, req->psm, req->sourceCid};
    l2capChannelEvent(ch, L2CAP_CEV_INCOMING, &in);
}
