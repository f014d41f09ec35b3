// handleAvPrim: the AV manager's indications and confirmations to the sink.
// A slot is found by connection id or by stream handle; a message naming a
// connection or stream that holds no slot is rejected (0x12) or dropped
// here, so no handler reaches past the two slots.
#include <cstring>

#include "apps/a2dp_inst.h"
#include "apps/app_addr_words.h"
#include "apps/hfp_app.h"
#include "apps/hfp_inst.h"
#include "core/config_store.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "profiles/av_prim.h"
#include "profiles/avdtp_codec.h"

namespace {

// Turns each AV manager primitive into a change of slot state, a filter chain operation and, for a
// request from the phone, a response. handleAvPrim looks the type up in kAvRows and calls one
// handler. A slot moves from idle to connected, open and streaming, and falls back on suspend,
// close, abort or disconnect. Streams can be set up by the phone through the indications, or by
// this side, where each confirm posts the next request: discover, capabilities, configuration,
// open. Handlers borrow the primitive, which StkA2dpHandler frees after they return.
constexpr uint32_t AVRCP_START_DELAY_MS = 2000;
constexpr uint32_t AVRCP_RELEASE_DELAY_MS = 1000;
constexpr int HFP_FOLLOW_DELAY_S = 3;
constexpr uint16_t MTU_KEPT_MAX = 672;
constexpr uint16_t MTU_CUT_MAX = 1345;
constexpr uint8_t MEDIA_TYPE_AUDIO = 0;
constexpr uint8_t SEP_SOURCE = 0;
constexpr uint8_t SEP_SINK = 1;
constexpr uint8_t CATEGORY_SERVICE_MAX = 8;   // categories from here on are not services
constexpr uint8_t FAILED_FILTER_OPEN = 0;

uint8_t s_sendCounter = 0;   // AV_MEDIA_PACKET_CFM count, 3 bits

A2dpAppInst *inst_now()
{
    return a2dpAppInst.load(std::memory_order_acquire);
}

// The inUse test matters because free slots all hold the id A2DP_NO_CONNECTION; without it a
// message carrying 0xFF would match one of them.
A2dpConnSlot *slot_by_connection(A2dpAppInst *inst, uint8_t connection)
{
    for (A2dpConnSlot &s : inst->slot)
        if (s.inUse && s.connectionId.load() == connection)
            return &s;
    return nullptr;
}

A2dpConnSlot *slot_by_stream(A2dpAppInst *inst, uint8_t stream)
{
    // A slot that is connected but not yet configured is in use and holds A2DP_NO_STREAM, so
    // searching for 0xFF would find it. This test keeps that value from naming a stream.
    if (stream == A2DP_NO_STREAM)
        return nullptr;
    for (A2dpConnSlot &s : inst->slot)
        if (s.inUse && s.stream == stream)
            return &s;
    return nullptr;
}

// Slot and endpoint share a number, so marking one slot's endpoint in use leaves the other slot's
// alone. An index out of range falls back to endpoint 0.
A2dpLocalSep &sep_of(A2dpAppInst *inst, const A2dpConnSlot *s)
{
    return inst->localSep[s->localSep < A2DP_LOCAL_SEP_COUNT ? s->localSep : 0];
}

// Returns the label to use now and stores the next, wrapping at four bits: with 15 stored it
// returns 15 and leaves 0.
uint8_t next_label(A2dpAppInst *inst)
{
    uint8_t l = inst->label & A2DP_LABEL_MASK;
    inst->label = (uint8_t)((inst->label + 1) & A2DP_LABEL_MASK);
    return l;
}

// For steps where a filter failure is logged and the signalling goes on. Handlers whose answer
// depends on the outcome call filtersRun directly.
void run_filters(uint8_t opcode)
{
    if (!filtersRun(opcode))
        DLOGE("%s error: filters opcode %u failed\n", "handleAvPrim", opcode);
}

void log_rejected(const char *what, uint8_t result)
{
    DLOGE("%s error: %s rejected: %s (0x%02X)\n", "handleAvPrim", what, av_result_name(result), result);
}

// Calls fn(entry) for each whole service capability in turn until it
// returns true; the entry found, or null.
template <typename Fn>
const uint8_t *each_capability(const uint8_t *caps, uint16_t length, Fn fn)
{
    // An entry is two header bytes plus the number of value bytes given in its second byte. The
    // first one is checked by hand since it is read before any search: with caps[1] of 6 it needs
    // a length of 8, and 7 yields null without calling fn.
    if (!caps || length < 2 || 2u + caps[1] > length)
        return nullptr;
    uint16_t offset = 0;
    // offset is passed by address, so each search goes on from where the previous one stopped.
    for (const uint8_t *e = caps; e; e = avFindServiceCapability(AV_CAPABILITY_ANY, caps, length, &offset))
        if (fn(e))
            return e;
    return nullptr;
}

// Leaves localSep and slotAddr as they are: the first is fixed per slot and the second is what
// startConnecting uses to reach the same device again.
void slot_free(A2dpAppInst *inst, A2dpConnSlot *s)
{
    sep_of(inst, s).inUse = 0;
    s->inUse = 0;
    s->connectionId.store(A2DP_NO_CONNECTION);
    s->state = A2DP_ST_IDLE;
    s->suspended = 0;
    s->stream = A2DP_NO_STREAM;
    s->remoteCount = 0;
    s->remoteIndex = 0;
}

// Connected on slot `index`: what the connect indication and confirm share.
void connected_on(A2dpAppInst *inst, uint8_t index, uint8_t connection, const BdAddr &addr, bool cancelHfpTimers)
{
    // The caller has made sure index is a free slot below A2DP_SLOT_COUNT; nothing is checked
    // here.
    A2dpConnSlot &s = inst->slot[index];
    s.connectionId.store(connection);
    s.state = A2DP_ST_CONNECTED;
    s.inUse = 1;
    inst->currentSlot.store(index);
    inst->slotAddr[index] = addr;
    run_filters(FILTER_INIT);
    // Both flags change before send_av_connected, so a2dp_IsConnected() already returns 1 when the
    // connection is announced.
    inst->connected.store(1);
    a2dpDisconnecting.store(0);
    if (cancelHfpTimers) {
        hfp_cancel_tid(HFP_SLOT_DISCONNECT_WD);
        hfp_cancel_tid(HFP_SLOT_CONNECT_WD);
    }
    send_av_connected();
    // With hands-free already connected, the current and stored addresses stay as they are.
    // Otherwise this device becomes both, which is where a2dp_Connect_Last looks later, and a
    // hands-free connection is scheduled to follow.
    if (!hfp_IsConnected()) {
        set_cur_addr(addr.lap, addr_uapnap_word(&addr));
        dovra_write_configure(CONFIG_ITEM_LAST_ADDR, &addr, sizeof addr);
        hfp_connect_delay(HFP_FOLLOW_DELAY_S);
    }
    // AVRCP is started with a delay of 2000 ms and only when it is not open already, so a second
    // A2DP connection does not start it again.
    if (!avrcp_is_open())
        avrcp_connect_startdelay(AVRCP_START_DELAY_MS);
}

int free_slot(A2dpAppInst *inst)
{
    for (int i = 0; i < A2DP_SLOT_COUNT; i++)
        if (!inst->slot[i].inUse)
            return i;
    return -1;
}

// No slot for another connection: the head unit hears it as gone.
void no_slot(A2dpAppInst *inst)
{
    DLOGE("%s error: no free connection slot\n", "handleAvPrim");
    inst->connected.store(0);
    send_av_disconnected();
}

// ---- activation and connections -------------------------------------------------

void activate_cfm(A2dpAppInst *inst, void *p)
{
    const AvResultCfm *m = static_cast<const AvResultCfm *>(p);
    if (m->result == AV_RESULT_SUCCESS) {
        inst->activated = 1;
        inst->activationState = A2DP_ACTIVATED;
        inst->retryCount = 0;
        // An empty filter list marks the first good activation. Later ones find the list filled
        // and keep the chain that was selected.
        if (inst->filterCount == 0) {
            handleAvActivateCfm(0);
            filtersSelect();
        }
        return;
    }
    inst->activated = 0;
    inst->activationState = A2DP_NOT_ACTIVATED;
    // Counts failures in a row, as a success sets it back to 0. Failures 1 to 3 each start another
    // activation; the fourth exceeds A2DP_ACTIVATION_RETRIES, so it is logged, the counter is
    // cleared and nothing more is posted.
    inst->retryCount++;
    if (inst->retryCount <= A2DP_ACTIVATION_RETRIES) {
        DLOGE("%s error: activation failed (%s), retrying\n", __func__, av_result_name(m->result));
        startActivate();
        return;
    }
    DLOGE("%s error: activation failed %u times, left\n", __func__, inst->retryCount);
    inst->retryCount = 0;
}

void deactivate_cfm(A2dpAppInst *inst, void *)
{
    inst->activated = 0;
    startConnecting();
}

void connect_ind(A2dpAppInst *inst, void *p)
{
    const AvConnectInd *m = static_cast<const AvConnectInd *>(p);
    int index = free_slot(inst);
    if (index < 0) {
        no_slot(inst);
        return;
    }
    // The last argument cancels the two hands-free watchdog timers, which only a connection made
    // by the phone does; connect_cfm passes false.
    connected_on(inst, (uint8_t)index, m->connection, m->addr, true);
}

void connect_cfm(A2dpAppInst *inst, void *p)
{
    const AvConnectCfm *m = static_cast<const AvConnectCfm *>(p);
    if (m->result != AV_RESULT_SUCCESS) {
        log_rejected("AV_CONNECT_CFM", m->result);
        return;
    }
    // The current slot, unless another connection holds it.
    int index = inst->currentSlot.load();
    // If the phone connected on slot 0 while this side's request was under way, slot 0 is in use
    // and the confirmed connection goes to slot 1. With both taken, free_slot returns -1.
    if (index >= A2DP_SLOT_COUNT || inst->slot[index].inUse)
        index = free_slot(inst);
    if (index < 0) {
        no_slot(inst);
        return;
    }
    connected_on(inst, (uint8_t)index, m->connection, m->addr, false);
}

void disconnect_ind(A2dpAppInst *inst, void *p)
{
    const AvDisconnectInd *m = static_cast<const AvDisconnectInd *>(p);
    inst->connected.store(0);
    A2dpConnSlot *s = slot_by_connection(inst, m->connection);
    // Only a connection that holds a slot releases filters and AVRCP. The flag above and the
    // notices below apply to an unknown connection id as well.
    if (s) {
        slot_free(inst, s);
        avrcp_disconnect_later(AVRCP_RELEASE_DELAY_MS);
        run_filters(FILTER_CLOSE);
        run_filters(FILTER_DEINIT);
    }
    // If activation had failed or been withdrawn, the end of a connection is used to ask for it
    // again.
    if (!inst->activated)
        startActivate();
    send_streaming(0);
    send_av_disconnected();
}

// ---- the phone's signalling --------------------------------------------------------

void discover_ind(A2dpAppInst *inst, void *p)
{
    const AvDiscoverInd *m = static_cast<const AvDiscoverInd *>(p);
    // Starts at the last endpoint as the fallback when none is free; otherwise the loop picks the
    // first free one. With endpoint 0 in use, endpoint 1 is reported, with the same SEID 2, as all
    // four share it.
    const A2dpLocalSep *sep = &inst->localSep[A2DP_LOCAL_SEP_COUNT - 1];
    for (const A2dpLocalSep &l : inst->localSep) {
        if (!l.inUse) {
            sep = &l;
            break;
        }
    }
    AvSepEntry e{sep->seid, sep->inUse, MEDIA_TYPE_AUDIO, inst->role == A2DP_ROLE_SINK ? SEP_SINK : SEP_SOURCE};
    a2dp_post_av(avBuildDiscoverRes(m->connection, m->label, 0, 1, &e));
}

void get_capabilities_ind(A2dpAppInst *inst, void *p)
{
    const AvGetCapabilitiesInd *m = static_cast<const AvGetCapabilitiesInd *>(p);
    A2dpConnSlot *s = slot_by_connection(inst, m->connection);
    // The phone has to ask for the SEID that discover_ind reported, on a connection that holds a
    // slot; anything else gets the bad-SEID answer.
    if (!s || m->localSeid != sep_of(inst, s).seid) {
        a2dp_post_av(avBuildGetCapabilitiesRejectRes(m->connection, m->label, AV_RESULT_BAD_ACP_SEID));
        return;
    }
    uint16_t length = 0;
    uint8_t *caps = filtersGetCaps(&length);
    a2dp_post_av(avBuildGetCapabilitiesAcceptRes(m->connection, m->label, length, caps));
    // The buffer from filtersGetCaps belongs to this handler, so it is released once the response
    // has been built and posted.
    pfree(caps);
}

void set_configuration_ind(A2dpAppInst *inst, void *p)
{
    const AvSetConfigurationInd *m = static_cast<const AvSetConfigurationInd *>(p);
    A2dpConnSlot *s = slot_by_connection(inst, m->connection);
    if (!s) {
        DLOGE("%s error: Invalid connection ID\n", __func__);
        a2dp_post_av(avBuildSetConfigurationRejectRes(m->stream, m->label, AV_RESULT_BAD_ACP_SEID, 0));
        return;
    }
    // Stored ahead of the checks and taken back below if one fails, so that slot_by_stream cannot
    // find a handle that was refused.
    s->stream = m->stream;
    uint8_t error = 0, category = 0;
    A2dpLocalSep &sep = sep_of(inst, s);
    if (m->localSeid != sep.seid) {
        error = AV_RESULT_BAD_ACP_SEID;
    } else if (sep.inUse) {
        error = 0x13;   // AV_SEP_IN_USE
    } else {
        // Stops at the first entry that is refused and keeps its code and category for the reject.
        // Codec entries go to the filter chain, the others to avCheckServiceCapability. An empty
        // list leaves error at 0.
        each_capability(m->capabilities, m->length, [&](const uint8_t *e) {
            uint8_t r = e[0] == AVDTP_CAT_MEDIA_CODEC ? filtersSetConfig(e, 0) : avCheckServiceCapability(e);
            if (r != 0) {
                error = r;
                category = e[0];
            }
            return r != 0;
        });
        // The filters are opened only after all the entries passed; a failure here turns into a
        // reject with category 0, since no single entry caused it.
        if (error == 0 && !filtersRun(FILTER_OPEN))
            error = AV_RESULT_BAD_MEDIA_TRANSPORT_FORMAT;
    }
    if (error != 0) {
        s->stream = A2DP_NO_STREAM;
        a2dp_post_av(avBuildSetConfigurationRejectRes(m->stream, m->label, error, category));
        return;
    }
    // Marked only on acceptance. get_configuration_ind and reconfigure_ind refuse a stream whose
    // endpoint is not marked.
    sep.inUse = 1;
    a2dp_post_av(avBuildSetConfigurationAcceptRes(m->stream, m->label));
}

void get_configuration_ind(A2dpAppInst *inst, void *p)
{
    const AvStreamInd *m = static_cast<const AvStreamInd *>(p);
    A2dpConnSlot *s = slot_by_stream(inst, m->stream);
    // The endpoint mark is tested as well as the handle, because close_ind and abort_ind clear the
    // mark while the slot keeps its stream handle.
    if (!s || !sep_of(inst, s).inUse) {
        a2dp_post_av(avBuildGetConfigurationRejectRes(m->stream, m->label, AV_RESULT_BAD_ACP_SEID));
        return;
    }
    uint16_t length = 0;
    uint8_t *config = filtersGetConfig(&length);
    a2dp_post_av(avBuildGetConfigurationAcceptRes(m->stream, m->label, length, config));
    pfree(config);
}

void reconfigure_ind(A2dpAppInst *inst, void *p)
{
    const AvStreamDataInd *m = static_cast<const AvStreamDataInd *>(p);
    A2dpConnSlot *s = slot_by_stream(inst, m->stream);
    if (!s) {
        a2dp_post_av(avBuildReconfigureRejectRes(m->stream, m->label, AV_RESULT_BAD_ACP_SEID, 0));
        return;
    }
    if (!sep_of(inst, s).inUse) {
        a2dp_post_av(avBuildReconfigureRejectRes(m->stream, m->label, 0x14, 0));   // AV_SEP_NOT_IN_USE
        return;
    }
    // The answer if the list holds no entries: unsupported configuration with category 0.
    uint8_t error = AV_RESULT_UNSUPPORTED_CONFIGURATION, category = 0;
    // Looks for a codec entry the filters accept and ignores the rest once one is found. Each
    // refused entry overwrites error and category, so a reject names the last entry looked at: a
    // codec refused first and a transport entry after it give 0x1A with the transport category.
    const uint8_t *codec = each_capability(m->data, m->length, [&](const uint8_t *e) {
        category = e[0];
        if (e[0] == AVDTP_CAT_MEDIA_CODEC) {
            if (filtersSetConfig(e, 0) == 0)
                return true;
            error = AV_RESULT_UNSUPPORTED_CONFIGURATION;
        } else if (e[0] == AVDTP_CAT_MEDIA_TRANSPORT) {
            error = 0x1A;   // AV_INVALID_CAPABILITIES
        } else if (e[0] < CATEGORY_SERVICE_MAX) {
            error = AV_RESULT_UNSUPPORTED_CONFIGURATION;
        } else {
            error = AV_RESULT_BAD_SERV_CATEGORY;
        }
        return false;
    });
    if (codec && filtersRun(FILTER_OPEN)) {
        a2dp_post_av(avBuildReconfigureAcceptRes(m->stream, m->label));
        return;
    }
    // The codec was accepted but the filters did not open, so the code left over from earlier
    // entries is replaced; category is still the codec's.
    if (codec)
        error = AV_RESULT_BAD_MEDIA_TRANSPORT_FORMAT;
    a2dp_post_av(avBuildReconfigureRejectRes(m->stream, m->label, error, category));
}

void open_ind(A2dpAppInst *inst, void *p)
{
    const AvStreamInd *m = static_cast<const AvStreamInd *>(p);
    A2dpConnSlot *s = slot_by_stream(inst, m->stream);
    if (!s) {
        a2dp_post_av(avBuildOpenRejectRes(m->stream, m->label, AV_RESULT_BAD_ACP_SEID));
        return;
    }
    a2dp_post_av(avBuildOpenAcceptRes(m->stream, m->label));
    s->state = A2DP_ST_OPEN;
    // Set again here because a stream can reach this point after a close cleared the mark while
    // the slot kept its handle.
    sep_of(inst, s).inUse = 1;
}

void start_ind(A2dpAppInst *inst, void *p)
{
    const AvStreamListInd *m = static_cast<const AvStreamListInd *>(p);
    // A null list counts as empty whatever count says, so the loops below never index it.
    uint8_t count = m->streams ? m->count : 0;
    // Checks the whole list before any state changes. With streams 1 and 2 where only 1 is open,
    // the reject names 2, and stream 1 stays open instead of streaming.
    for (uint8_t i = 0; i < count; i++) {
        uint8_t stream = m->streams[i];
        A2dpConnSlot *s = slot_by_stream(inst, stream);
        uint8_t error = 0;
        if (!s) {
            error = AV_RESULT_BAD_ACP_SEID;
        } else if (s->state != A2DP_ST_OPEN) {
            error = AV_RESULT_BAD_STATE;
        } else if (!filtersRun(FILTER_OPEN)) {
            DLOGE("%s error: filters open failed at start\n", __func__);
            error = FAILED_FILTER_OPEN;
        } else {
            continue;
        }
        a2dp_post_av(avBuildStartRejectRes(m->label, error, stream, count, m->streams));
        return;
    }
    a2dp_post_av(avBuildStartAcceptRes(m->label, count, m->streams));
    // No null test is needed: the loop above returned early for any handle without a slot, and
    // nothing has freed a slot since.
    for (uint8_t i = 0; i < count; i++)
        slot_by_stream(inst, m->streams[i])->state = A2DP_ST_STREAMING;
    run_filters(FILTER_START);
    // Once the phone reports its playback status over AVRCP, that report decides what is
    // announced; until then the stream start stands in for it.
    if (!avrcp_play_status_notified())
        send_streaming(1);
}

void close_ind(A2dpAppInst *inst, void *p)
{
    const AvStreamInd *m = static_cast<const AvStreamInd *>(p);
    A2dpConnSlot *s = slot_by_stream(inst, m->stream);
    if (!s) {
        a2dp_post_av(avBuildCloseRejectRes(m->stream, m->label, AV_RESULT_BAD_ACP_SEID));
        return;
    }
    s->suspended = 0;
    sep_of(inst, s).inUse = 0;
    a2dp_post_av(avBuildCloseAcceptRes(m->stream, m->label));
    // The connection outlives the stream, so the slot goes back to connected and stays in use.
    s->state = A2DP_ST_CONNECTED;
    run_filters(FILTER_CLOSE);
}

void suspend_ind(A2dpAppInst *inst, void *p)
{
    const AvStreamListInd *m = static_cast<const AvStreamListInd *>(p);
    uint8_t count = m->streams ? m->count : 0;
    // As in start_ind, one bad handle rejects the whole request before the filters stop or a slot
    // changes.
    for (uint8_t i = 0; i < count; i++) {
        uint8_t stream = m->streams[i];
        A2dpConnSlot *s = slot_by_stream(inst, stream);
        uint8_t error = !s ? AV_RESULT_BAD_ACP_SEID : (s->state != A2DP_ST_STREAMING ? AV_RESULT_BAD_STATE : 0);
        if (error) {
            a2dp_post_av(avBuildSuspendRejectRes(m->label, error, stream, count, m->streams));
            return;
        }
    }
    run_filters(FILTER_STOP);
    a2dp_post_av(avBuildSuspendAcceptRes(m->label, count, m->streams));
    for (uint8_t i = 0; i < count; i++) {
        A2dpConnSlot *s = slot_by_stream(inst, m->streams[i]);
        s->state = A2DP_ST_OPEN;
        // Cleared because the phone asked for this suspend; suspend_cfm sets it when this side
        // did.
        s->suspended = 0;
    }
    send_streaming(0);
}

void abort_ind(A2dpAppInst *inst, void *p)
{
    const AvStreamInd *m = static_cast<const AvStreamInd *>(p);
    inst->connected.store(0);
    A2dpConnSlot *s = slot_by_stream(inst, m->stream);
    if (!s) {
        DLOGE("%s error: abort for stream %u without a slot, dropped\n", __func__, m->stream);
        return;
    }
    // The slot keeps its connection id and stays in use. Only its stream ends, so disconnect_ind
    // still finds the slot later.
    s->suspended = 0;
    sep_of(inst, s).inUse = 0;
    a2dp_post_av(avBuildAbortRes(m->stream, m->label));
    s->state = A2DP_ST_CONNECTED;
    run_filters(FILTER_CLOSE);
}

void security_control_ind(A2dpAppInst *, void *p)
{
    const AvStreamDataInd *m = static_cast<const AvStreamDataInd *>(p);
    // Echoes the received data back with result 0; the length is forced to 0 when there is no
    // data, so the two always agree.
    a2dp_post_av(avBuildSecurityControlRes(m->stream, m->label, 0, m->data ? m->length : 0, m->data));
}

void media_packet_ind(A2dpAppInst *inst, void *p)
{
    AvMediaPacketInd *m = static_cast<AvMediaPacketInd *>(p);
    if (inst->role != A2DP_ROLE_SINK || !m->packet)
        return;
    A2dpConnSlot *s = slot_by_stream(inst, m->stream);
    // Packets are taken only between start and suspend, close or abort, the span in which the slot
    // is streaming.
    if (!s || s->state != A2DP_ST_STREAMING)
        return;   // the task frame frees the packet
    uint8_t *packet = m->packet;
    // Passes ownership of the packet to handleAvStreamDataInd. The field must be null before the
    // task frame frees the message, or the packet would be released a second time.
    m->packet = nullptr;
    handleAvStreamDataInd(packet, m->length);
}

void media_packet_cfm(A2dpAppInst *, void *p)
{
    const AvMediaPacketCfm *m = static_cast<const AvMediaPacketCfm *>(p);
    s_sendCounter = (uint8_t)((s_sendCounter + 1) & 7);
    filtersBroadcast(m->level);
}

void media_mtu_ind(A2dpAppInst *inst, void *p)
{
    const AvMediaMtuInd *m = static_cast<const AvMediaMtuInd *>(p);
    // Only the middle band is cut: 500 stays 500, 673 to 1345 become 672, and 1346 is kept as it
    // is.
    inst->mediaMtu = (m->mtu <= MTU_KEPT_MAX || m->mtu > MTU_CUT_MAX) ? m->mtu : MTU_KEPT_MAX;
}

// Gives primitives that need no action a row in kAvRows, so they are not logged as unhandled.
void nothing(A2dpAppInst *, void *) {}

// ---- this side's signalling ---------------------------------------------------------

void ask_capabilities(A2dpAppInst *inst, A2dpConnSlot *s)
{
    // Needs remoteIndex below remoteCount; both callers test that first.
    a2dp_post_av(avBuildGetCapabilitiesReq(s->connectionId.load(), next_label(inst), s->remoteSeps[s->remoteIndex]));
}

void discover_cfm(A2dpAppInst *inst, void *p)
{
    const AvDiscoverCfm *m = static_cast<const AvDiscoverCfm *>(p);
    A2dpConnSlot *s = slot_by_connection(inst, m->connection);
    if (m->result != AV_RESULT_SUCCESS) {
        log_rejected("AV_DISCOVER_CFM", m->result);
        return;
    }
    if (!s)
        return;
    // The other end must have the opposite type: a sink looks for sources.
    uint8_t wanted = inst->role == A2DP_ROLE_SINK ? SEP_SOURCE : SEP_SINK;
    s->remoteCount = 0;
    s->remoteIndex = 0;
    // Stops at four candidates, the size of remoteSeps: of six endpoints with five suitable, the
    // fifth is left out. A null entry list gives none, and no capability request follows.
    for (uint8_t i = 0; m->entries && i < m->count && s->remoteCount < A2DP_REMOTE_SEP_MAX; i++) {
        const AvSepEntry &e = m->entries[i];
        if (!e.inUse && e.mediaType == MEDIA_TYPE_AUDIO && e.sepType == wanted)
            s->remoteSeps[s->remoteCount++] = e.seid;
    }
    if (s->remoteCount > 0)
        ask_capabilities(inst, s);
}

void get_capabilities_cfm(A2dpAppInst *inst, void *p)
{
    const AvGetCapabilitiesCfm *m = static_cast<const AvGetCapabilitiesCfm *>(p);
    if (m->result != AV_RESULT_SUCCESS) {
        log_rejected("AV_GET_CAPABILITIES_CFM", m->result);
        return;
    }
    A2dpConnSlot *s = slot_by_connection(inst, m->connection);
    // Guards the remoteSeps reads below against an answer that arrives when the slot has no
    // candidate being asked, for example after slot_free cleared both counters.
    if (!s || s->remoteIndex >= s->remoteCount)
        return;
    uint8_t *config = nullptr;
    uint8_t configLength = 0;
    uint16_t offset = 0;
    // Tries the codec entries in order until the filters build a configuration for one; offset
    // carries the search past entries already tried.
    for (const uint8_t *e; !config && (e = avFindServiceCapability(AVDTP_CAT_MEDIA_CODEC, m->capabilities, m->length,
                                                                   &offset)) != nullptr;) {
        uint8_t flag = 0;
        uint8_t *c = filtersRemoteCaps(e, (uint16_t)(2 + e[1]), &flag);
        // flag doubles as the length of the configuration, so a buffer with length 0 is not usable
        // and is freed here. An accepted buffer is kept in config and freed after the request.
        if (c && flag) {
            config = c;
            configLength = flag;
        } else {
            pfree(c);
        }
    }
    if (config) {
        run_filters(FILTER_OPEN);
        a2dp_post_av(avBuildSetConfigurationReq(m->connection, m->label, s->remoteSeps[s->remoteIndex],
                                                sep_of(inst, s).seid, configLength, config));
        pfree(config);
        return;
    }
    // Moves to the next endpoint found by discover_cfm and asks again. With two candidates, the
    // first failure makes the index 1 and asks the second; the next makes it 2 and ends in the log
    // line.
    if (++s->remoteIndex < s->remoteCount) {
        ask_capabilities(inst, s);
        return;
    }
    DLOGE("%s error: does not contain supported media/codec type(s)\n", __func__);
}

void set_configuration_cfm(A2dpAppInst *inst, void *p)
{
    const AvSetConfigurationCfm *m = static_cast<const AvSetConfigurationCfm *>(p);
    if (m->result != AV_RESULT_SUCCESS) {
        log_rejected("AV_SET_CONFIGURATION_CFM", m->result);
        return;
    }
    A2dpConnSlot *s = slot_by_connection(inst, m->connection);
    if (!s)
        return;
    // The confirm is matched by connection because the slot has no stream handle yet; from here on
    // messages can find it by stream.
    s->stream = m->stream;
    run_filters(FILTER_OPEN);
    sep_of(inst, s).inUse = 1;
    a2dp_post_av(avBuildOpenReq(m->stream, next_label(inst)));
}

void get_configuration_cfm(A2dpAppInst *, void *p)
{
    const AvGetConfigurationCfm *m = static_cast<const AvGetConfigurationCfm *>(p);
    DLOGD("%s result 0x%02X length %u\n", __func__, m->result, m->length);
}

void reconfigure_cfm(A2dpAppInst *, void *p)
{
    const AvReconfigureCfm *m = static_cast<const AvReconfigureCfm *>(p);
    if (m->result != AV_RESULT_SUCCESS) {
        log_rejected("AV_RECONFIGURE_CFM", m->result);
        return;
    }
    run_filters(FILTER_OPEN);
}

void open_cfm(A2dpAppInst *inst, void *p)
{
    const AvOpenCfm *m = static_cast<const AvOpenCfm *>(p);
    if (m->result != AV_RESULT_SUCCESS) {
        log_rejected("AV_OPEN_CFM", m->result);
        return;
    }
    // Moves the slot to open without posting a start request.
    if (A2dpConnSlot *s = slot_by_stream(inst, m->stream))
        s->state = A2DP_ST_OPEN;
}

void start_cfm(A2dpAppInst *inst, void *p)
{
    const AvStartCfm *m = static_cast<const AvStartCfm *>(p);
    if (m->result != AV_RESULT_SUCCESS) {
        log_rejected("AV_START_CFM", m->result);
        return;
    }
    A2dpConnSlot *s = slot_by_stream(inst, m->stream);
    if (!s)
        return;
    s->state = A2DP_ST_STREAMING;
    run_filters(FILTER_START);
}

// Undoes the slot and endpoint marks like close_ind, but runs no filter operation.
void close_cfm(A2dpAppInst *inst, void *p)
{
    const AvCloseCfm *m = static_cast<const AvCloseCfm *>(p);
    if (m->result != AV_RESULT_SUCCESS) {
        log_rejected("AV_CLOSE_CFM", m->result);
        return;
    }
    A2dpConnSlot *s = slot_by_stream(inst, m->stream);
    if (!s)
        return;
    s->suspended = 0;
    s->state = A2DP_ST_CONNECTED;
    sep_of(inst, s).inUse = 0;
}

void suspend_cfm(A2dpAppInst *inst, void *p)
{
    const AvStartCfm *m = static_cast<const AvStartCfm *>(p);
    if (m->result != AV_RESULT_SUCCESS) {
        log_rejected("AV_SUSPEND_CFM", m->result);
        return;
    }
    A2dpConnSlot *s = slot_by_stream(inst, m->stream);
    // The stop runs only for a slot that is streaming, so a repeated confirm, or one arriving
    // after the phone suspended the stream itself, changes nothing.
    if (!s || s->state != A2DP_ST_STREAMING)
        return;
    run_filters(FILTER_STOP);
    s->suspended = 1;
    s->state = A2DP_ST_OPEN;
}

void abort_cfm(A2dpAppInst *inst, void *p)
{
    const AvStreamInd *m = static_cast<const AvStreamInd *>(p);
    A2dpConnSlot *s = slot_by_stream(inst, m->stream);
    if (!s)
        return;
    s->suspended = 0;
    s->state = A2DP_ST_CONNECTED;
    sep_of(inst, s).inUse = 0;
    // An abort started by this side takes AVRCP down at once, without the delay disconnect_ind
    // uses; avrcp_set_closed follows so that avrcp_is_open() stops reporting the old connection.
    if (avrcp_is_open()) {
        avrcp_disconnect();
        avrcp_set_closed();
    }
    run_filters(FILTER_CLOSE);
}

void security_control_cfm(A2dpAppInst *, void *p)
{
    const AvSecurityControlCfm *m = static_cast<const AvSecurityControlCfm *>(p);
    if (m->result != AV_RESULT_SUCCESS)
        log_rejected("AV_SECURITY_CONTROL_CFM", m->result);
}

// Handlers share one signature and cast prim to the structure their type stands for, so pairing a
// type with the wrong handler still compiles.
struct AvRow {
    PrimType type;
    void (*handler)(A2dpAppInst *inst, void *prim);
};

// Searched from the top and the first match wins, so order does not matter while each type has one
// row. A new primitive needs a row here, or it ends in the unhandled log line.
const AvRow kAvRows[] = {
    {AV_ACTIVATE_CFM, activate_cfm},
    {AV_DEACTIVATE_CFM, deactivate_cfm},
    {AV_CONNECT_IND, connect_ind},
    {AV_CONNECT_CFM, connect_cfm},
    {AV_DISCONNECT_IND, disconnect_ind},
    {AV_DISCOVER_IND, discover_ind},
    {AV_GET_CAPABILITIES_IND, get_capabilities_ind},
    {AV_SET_CONFIGURATION_IND, set_configuration_ind},
    {AV_GET_CONFIGURATION_IND, get_configuration_ind},
    {AV_RECONFIGURE_IND, reconfigure_ind},
    {AV_OPEN_IND, open_ind},
    {AV_START_IND, start_ind},
    {AV_CLOSE_IND, close_ind},
    {AV_SUSPEND_IND, suspend_ind},
    {AV_ABORT_IND, abort_ind},
    {AV_SECURITY_CONTROL_IND, security_control_ind},
    {AV_MEDIA_PACKET_IND, media_packet_ind},
    {AV_MEDIA_PACKET_CFM, media_packet_cfm},
    {AV_MEDIA_MTU_IND, media_mtu_ind},
    {AV_STREAM_STATE_IND, nothing},
    {AV_SET_MEDIA_QUEUE_CFM, nothing},
    {AV_DISCOVER_CFM, discover_cfm},
    {AV_GET_CAPABILITIES_CFM, get_capabilities_cfm},
    {AV_SET_CONFIGURATION_CFM, set_configuration_cfm},
    {AV_GET_CONFIGURATION_CFM, get_configuration_cfm},
    {AV_RECONFIGURE_CFM, reconfigure_cfm},
    {AV_OPEN_CFM, open_cfm},
    {AV_START_CFM, start_cfm},
    {AV_CLOSE_CFM, close_cfm},
    {AV_SUSPEND_CFM, suspend_cfm},
    {AV_ABORT_CFM, abort_cfm},
    {AV_SECURITY_CONTROL_CFM, security_control_cfm},
};

} // namespace

void handleAvPrim(void *prim)
{
    A2dpAppInst *inst = inst_now();
    if (!prim || !inst)
        return;
    // Relies on each primitive starting with its PrimType, as StkA2dpHandler does when it reads
    // the type.
    PrimType type = *static_cast<const PrimType *>(prim);
    for (const AvRow &row : kAvRows) {
        if (row.type == type) {
            row.handler(inst, prim);
            return;
        }
    }
    DLOGE("%s Unhandled AV primitive: 0x%04x,\n", __func__, type);
}
