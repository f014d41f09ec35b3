// The AVRCP controller in the A2DP task: connecting some time after A2DP by
// phone model, the remote-control commands (held until AVRCP is open), the
// phone's playback state and track information, and the few target answers.
//
// The command threads (a2dp_Play ...), the watchdog (avrcp_GetPlayStatus)
// and the SBC worker (GetElementAttributescommand) come in here beside the
// scheduler thread: the flags are atomics and the timer ids live under
// a2dp_lock(), which is released before any post or timer callback.
#include <cstring>

#include "apps/a2dp_inst.h"
#include "apps/hfp_app.h"
#include "core/config_store.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/local_sockets.h"
#include "core/service_globals.h"
#include "profiles/avrcp_metadata.h"
#include "profiles/avrcp_prim.h"

namespace {

constexpr uint32_t MS_US = 1000;
constexpr uint32_t COMMAND_CONNECT_MS = 1000;
constexpr uint32_t ATTRIBUTES_DELAY_MS = 1000;
constexpr uint32_t CONNECT_LAST_DELAY_MS = 1000;
constexpr uint32_t PLAY_STATUS_NOTIFY_DELAY_MS = 200;
constexpr uint32_t PENDING_COMMAND_DELAY_MS = 300;
// Limits the timers avrcp_connect_startdelay arms between two resets of s_attempts.
constexpr uint8_t CONNECT_ATTEMPTS_MAX = 3;
constexpr uint8_t CT_LABEL = 1;
constexpr uint16_t SONG_TEXT_MAX = SONG_TEXT_SIZE - 1;   // 128 bytes of an attribute

enum : uint8_t {
    OP_PLAY = 0x44,
    OP_STOP = 0x45,
    OP_PAUSE = 0x46,
    OP_FORWARD = 0x4B,
    OP_BACKWARD = 0x4C,
};

// Zero has to mean no command, because avrcp_process_entry empties the holder by exchanging in
// PENDING_NONE.
enum : int {
    PENDING_NONE = 0,
    PENDING_PLAY = 1,
    PENDING_PAUSE = 2,
    PENDING_NEXT = 3,
    PENDING_PREVIOUS = 4,
};

enum : uint32_t {
    ATTR_TITLE = 1,
    ATTR_ARTIST = 2,
    ATTR_ALBUM = 3,
    ATTR_TRACK_NUMBER = 4,
    ATTR_TOTAL_TRACKS = 5,
    ATTR_PLAYING_TIME = 7,
};

enum : uint8_t {
    PLAY_STATUS_STOPPED = 0,
    PLAY_STATUS_PLAYING = 1,
    PLAY_STATUS_PAUSED = 2,
};

// Timer ids (under a2dp_lock()).
enum TimerSlot {
    // The slot number also travels as the timer's argument, which is how a callback tells fired()
    // which id to forget.
    T_CONNECT = 0,         // the delayed connect
    T_COMMAND_CONNECT,     // the 1 s connect of a remote-control command
    T_ATTR_STREAM,         // track information after streaming started
    T_ATTR_COMMAND,        // track information after a command
    T_CONNECT_LAST,        // A2DP connect of a command while A2DP is down
    T_COUNT,
};
TimerId s_tid[T_COUNT];
// Counts the connects armed by avrcp_connect_startdelay. Opening, disconnection and
// avrcp_globals_reset set it back to 0.
uint8_t s_attempts = 0;    // under a2dp_lock()

std::atomic<uint8_t> s_open{0};
// Set once the wait before connecting has run out, and cleared on disconnection. While set, a
// remote-control command skips its 1 s wait, though a phone listed in kPhoneDelays still gets its
// own delay.
std::atomic<uint8_t> s_startDelayDone{0};
std::atomic<uint8_t> s_playStatusNotified{0};
// Set by the interim answer to the track registration. While it is 0, track information is fetched
// by timer instead of on the phone's notice.
std::atomic<uint8_t> s_trackNotified{0};
// Holds one command only; a newer one overwrites it.
std::atomic<int> s_pending{PENDING_NONE};
std::atomic<int> s_streaming{0};

// Extra wait after the first 2 s, by phone type.
struct PhoneDelay {
    int phoneType;
    uint32_t ms;
};
// A phone type that is not listed connects without extra wait. Type 101, for example, waits
// another 2800 ms in avrcp_connect_delay.
const PhoneDelay kPhoneDelays[] = {
    {3, 1500}, {101, 2800}, {103, 2800}, {801, 2800}, {201, 2400}, {1101, 4000},
};

A2dpAppInst *inst_now()
{
    return a2dpAppInst.load(std::memory_order_acquire);
}

// The caller holds a2dp_lock(). Setting the slot to TIMER_ID_NONE matters as much as the cancel,
// since other methods read it to see whether a timer is running.
void cancel_locked(TimerSlot t)
{
    if (s_tid[t] != TIMER_ID_NONE)
        sched_cancel_timer(s_tid[t], nullptr, nullptr);
    s_tid[t] = TIMER_ID_NONE;
}

// The caller holds a2dp_lock(). A running timer in the slot is replaced, so arming again restarts
// the wait; 1000 ms becomes 1,000,000 us for the scheduler.
void arm_locked(TimerSlot t, uint32_t ms, TimerFn fn)
{
    cancel_locked(t);
    s_tid[t] = sched_add_timer(ms * MS_US, fn, (uint16_t)t, nullptr);
}

void cancel(TimerSlot t)
{
    A2dpGuard g(a2dp_lock());
    cancel_locked(t);
}

// A timer's own callback forgets its id.
void fired(uint16_t t)
{
    // Without this the slot would look armed for good, and the checks that skip arming while an id
    // is set would block every later timer.
    A2dpGuard g(a2dp_lock());
    if (t < T_COUNT)
        s_tid[t] = TIMER_ID_NONE;
}

// The connection id of the open AVRCP slot: the current one first.
uint8_t open_connection(A2dpAppInst *inst)
{
    // The slot index may be out of range, so it is checked before it indexes the array.
    uint8_t cur = inst->currentSlot.load();
    if (cur < A2DP_SLOT_COUNT && inst->avrcp[cur].state.load() == AVRCP_ST_OPEN)
        return inst->avrcp[cur].connectionId.load();
    for (const A2dpAvrcpSlot &s : inst->avrcp)
        if (s.state.load() == AVRCP_ST_OPEN)
            return s.connectionId.load();
    // Callers pass this value on in their request without testing it, so a request built while no
    // slot is open carries A2DP_NO_CONNECTION.
    return A2DP_NO_CONNECTION;
}

// Free slots are skipped, so an id left over in an unused slot cannot match. The result is null
// for an unknown connection.
A2dpAvrcpSlot *slot_of(A2dpAppInst *inst, uint8_t connectionId)
{
    for (A2dpAvrcpSlot &s : inst->avrcp)
        if (s.inUse && s.connectionId.load() == connectionId)
            return &s;
    return nullptr;
}

bool slot_open(A2dpAppInst *inst, uint8_t connectionId)
{
    A2dpAvrcpSlot *s = slot_of(inst, connectionId);
    return s && s->state.load() == AVRCP_ST_OPEN;
}

// Takes over pdu.data and frees it on every path, also when there is no instance, so callers can
// hand in a builder's result directly.
void vendor_command(uint8_t ctype, AvrcpMetadataPdu pdu)
{
    A2dpAppInst *inst = inst_now();
    if (inst && pdu.data)
        a2dp_post_avrcp(avrcpBuildVendorDependCommandReq(inst->queueId, CT_LABEL, AVRCP_PID, ctype, AVC_SUBUNIT_PANEL,
                                                         0, pdu.length, pdu.data, open_connection(inst)));
    pfree(pdu.data);
}

void press_release(uint8_t op)
{
    A2dpAppInst *inst = inst_now();
    if (!inst)
        return;
    avrcpSendPassThrough(inst->queueId, open_connection(inst), CT_LABEL, op, AVRCP_PASS_PRESS_RELEASE);
}

uint8_t pending_op(int pending)
{
    switch (pending) {
    case PENDING_PLAY: return OP_PLAY;
    case PENDING_PAUSE: return OP_PAUSE;
    case PENDING_NEXT: return OP_FORWARD;
    case PENDING_PREVIOUS: return OP_BACKWARD;
    default: return 0;
    }
}

void attributes_cb(uint16_t t, void *)
{
    fired(t);
    GetElementAttributescommand();
}

// Sends the playback-status registration that opened() postponed.
void play_status_cb(uint16_t, void *)
{
    avrcp_ResisterNotifPlayStatus();
}

void avrcp_process_entry(uint16_t, void *)
{
    // The exchange takes and clears the command in one step, so a command held by another thread
    // at the same moment is either sent now or kept, and none is sent twice.
    int pending = s_pending.exchange(PENDING_NONE);
    uint8_t op = pending_op(pending);
    // pending_op gives 0 for everything but the four commands, and 0 is none of the operation
    // codes used here.
    if (!op) {
        DLOGD("%s no pending command\n", __func__);
        return;
    }
    DLOGD("%s pending command %d\n", __func__, pending);
    press_release(op);
}

void connect_delay_cb(uint16_t t, void *)
{
    fired(t);
    // Set even when no current device is found below, so the next command does not wait the 1 s
    // again.
    s_startDelayDone.store(1);
    BdAddr cur{};
    get_cur_addr(&cur);
    if (deviceAddrIsZero(&cur)) {
        DLOGE("%s error: no current device\n", __func__);
        return;
    }
    avrcp_connect(cur);
}

void disconnect_cb(uint16_t, void *)
{
    avrcp_disconnect();
}

void connect_last_cb(uint16_t t, void *)
{
    fired(t);
    a2dp_Connect_Last();
}

// Algorithm of a command while AVRCP is not open.
void connect_for_command()
{
    // The wait is already over, so the connect step runs directly. It takes a2dp_lock() itself,
    // which is why this call stands before the guard.
    if (s_startDelayDone.load()) {
        avrcp_connect_startdelayfunc(T_COMMAND_CONNECT, nullptr);
        return;
    }
    A2dpGuard g(a2dp_lock());
    // Each further command within the second restarts the wait, and the connect follows 1 s after
    // the last one.
    arm_locked(T_COMMAND_CONNECT, COMMAND_CONNECT_MS, avrcp_connect_startdelayfunc);
}

// AVRCP came up on a slot.
void opened()
{
    // Has to be set first: an information request or command arriving while s_open is still 0
    // would start another connect instead of being sent.
    s_open.store(1);
    {
        A2dpGuard g(a2dp_lock());
        s_attempts = 0;
    }
    send_avrcp_connected();
    avrcp_ResisterNotifTrack();
    // The requests are spread out: track registration at once, playback status after 200 ms, the
    // held command after 300 ms. These two timers keep no id and so cannot be cancelled; if the
    // instance is gone when they fire, nothing is posted.
    sched_add_timer(PLAY_STATUS_NOTIFY_DELAY_MS * MS_US, play_status_cb, 0, nullptr);
    sched_add_timer(PENDING_COMMAND_DELAY_MS * MS_US, avrcp_process_entry, 0, nullptr);
}

// A remote-control command: pressed at once when AVRCP is open, held and
// connected for otherwise.
void remote_command(const char *who, uint8_t op, int pending, bool pendingWhenHfOff, bool askInfo)
{
    // Three cases follow. With A2DP and AVRCP up the key is sent now; with only A2DP up it is held
    // while AVRCP connects; with A2DP down it may be held while A2DP is connected first.
    A2dpAppInst *inst = inst_now();
    if (!inst) {
        DLOGD("%s a2dpAppInst == NULL\n", who);
        return;
    }
    if (inst->connected.load()) {
        if (s_open.load()) {
            press_release(op);
            // A phone that reports track changes triggers the request itself, so only the others
            // need one timed after the command.
            if (askInfo && !s_trackNotified.load()) {
                A2dpGuard g(a2dp_lock());
                // One timed request is enough, so a request already waiting in either slot is left
                // to run and its time is not pushed back.
                if (s_tid[T_ATTR_STREAM] == TIMER_ID_NONE && s_tid[T_ATTR_COMMAND] == TIMER_ID_NONE)
                    arm_locked(T_ATTR_COMMAND, ATTRIBUTES_DELAY_MS, attributes_cb);
            }
            return;
        }
        // Stored before connecting, so that the command is in place when opened() starts the timer
        // that sends it.
        s_pending.store(pending);
        connect_for_command();
        return;
    }
    // A2DP is brought up when the hands-free profile is off, or when it is on and connected. With
    // the profile on but not connected the command is dropped.
    if (!get_profile_enabled(PROFILE_HF)) {
        DLOGD("%s hands-free profile off, connecting A2DP\n", who);
        if (pendingWhenHfOff)
            s_pending.store(pending);
    } else if (hfp_IsConnected()) {
        s_pending.store(pending);
    } else {
        DLOGE("%s error: Hf not connected\n", who);
        return;
    }
    A2dpGuard g(a2dp_lock());
    // A repeated command restarts this second, so several quick presses lead to one A2DP connect.
    arm_locked(T_CONNECT_LAST, CONNECT_LAST_DELAY_MS, connect_last_cb);
}

// Decimal text of an attribute, read within its own bytes (AVRCP values
// carry no terminator).
uint32_t attribute_number(const AvrcpAttributeText &t)
{
    // Leading spaces are skipped and reading stops at the first character that is no digit: "
    // 12/3" gives 12. Empty text or text without leading digits gives 0.
    uint32_t v = 0;
    uint16_t i = 0;
    while (i < t.length && t.text[i] == ' ')
        i++;
    for (; i < t.length && t.text[i] >= '0' && t.text[i] <= '9'; i++) {
        uint32_t d = (uint32_t)(t.text[i] - '0');
        // Tests before multiplying, so v never wraps. With v = 429496729 and d = 5 the limit is
        // 429496729 and the result 4294967295 still fits; with d = 6 the limit drops to 429496728
        // and the value is capped at UINT32_MAX.
        if (v > (UINT32_MAX - d) / 10)
            return UINT32_MAX;
        v = v * 10 + d;
    }
    return v;
}

// `out` must hold SONG_TEXT_SIZE bytes. Longer text is cut to SONG_TEXT_MAX bytes, which leaves
// room for the terminator that the attribute itself lacks.
void copy_text(char *out, const AvrcpAttributeText &t)
{
    uint16_t n = t.length < SONG_TEXT_MAX ? t.length : SONG_TEXT_MAX;
    if (t.text && n)
        memcpy(out, t.text, n);
    out[n] = 0;
}

void element_attributes(const AvrcpMetadataRecord *rec)
{
    // Starts out zeroed, so an attribute the phone leaves out shows as empty or 0 and not as the
    // previous track's value. If an id comes twice, the later entry wins.
    SongInfo info{};
    for (uint16_t i = 0; rec->texts && i < rec->count; i++) {
        const AvrcpAttributeText &t = rec->texts[i];
        switch (t.id) {
        case ATTR_TITLE: copy_text(info.title, t); break;
        case ATTR_ARTIST: copy_text(info.artist, t); break;
        case ATTR_ALBUM: copy_text(info.album, t); break;
        case ATTR_TRACK_NUMBER: info.trackNumber = attribute_number(t); break;
        case ATTR_TOTAL_TRACKS: info.totalTracks = attribute_number(t); break;
        case ATTR_PLAYING_TIME: info.playingTimeMs = attribute_number(t); break;
        default: break;
        }
    }
    song_info = info;
    send_music_info(song_info);
}

void notification_interim(const AvrcpNotificationEvent &e)
{
    // The interim answer confirms the registration and carries the current state. States other
    // than stopped, paused and playing leave the streaming flag as it is.
    if (e.eventId == AVRCP_EVENT_PLAYBACK_STATUS_CHANGED) {
        s_playStatusNotified.store(1);
        if (e.value8 == PLAY_STATUS_STOPPED || e.value8 == PLAY_STATUS_PAUSED)
            send_streaming(0);
        else if (e.value8 == PLAY_STATUS_PLAYING)
            send_streaming(1);
    } else if (e.eventId == AVRCP_EVENT_TRACK_CHANGED) {
        // The interim answer arrives after every registration, so this is also the point where
        // each new track's information is requested.
        s_trackNotified.store(1);
        cancel(T_ATTR_STREAM);
        GetElementAttributescommand();
    }
}

// A registration ends with its changed answer, so it is made again here. The new value is not read
// from this event; it comes with the interim answer to the new registration, in
// notification_interim.
void notification_changed(const AvrcpNotificationEvent &e)
{
    if (e.eventId == AVRCP_EVENT_PLAYBACK_STATUS_CHANGED)
        avrcp_ResisterNotifPlayStatus();
    else if (e.eventId == AVRCP_EVENT_TRACK_CHANGED)
        avrcp_ResisterNotifTrack();
}

// ---- HandleAvrcpPrim rows -------------------------------------------------------

void register_record_cfm(A2dpAppInst *inst, void *p)
{
    const AvrcpRegisterSdpRecordCfm *m = static_cast<const AvrcpRegisterSdpRecordCfm *>(p);
    // A failed registration is only logged and the sequence goes on, so that activation is still
    // requested.
    if (m->result != AVRCP_OK)
        DLOGE("%s error: record 0x%04X not registered (%u)\n", __func__, m->serviceClass, m->result);
    // With both records wanted, the target's confirm leads to the controller's registration, and
    // only the controller's confirm reaches the activate request below. With a single record the
    // first confirm activates.
    if (m->serviceClass == AVRCP_CLASS_TARGET && a2dp_avrcp_record_selector() == AVRCP_RECORD_BOTH) {
        a2dp_register_controller_record();
        return;
    }
    a2dp_post_avrcp(avrcpBuildActivateReq(inst->queueId));
}

void remote_service_ind(A2dpAppInst *, void *p)
{
    const AvrcpRemoteServiceInd *m = static_cast<const AvrcpRemoteServiceInd *>(p);
    DLOGD("%s CT version 0x%04X features 0x%04X service %s provider %s\n", __func__, m->controller.avrcpVersion,
          m->controller.features, m->controller.serviceName ? m->controller.serviceName : "",
          m->controller.providerName ? m->controller.providerName : "");
    DLOGD("%s TG version 0x%04X features 0x%04X service %s provider %s\n", __func__, m->target.avrcpVersion,
          m->target.features, m->target.serviceName ? m->target.serviceName : "",
          m->target.providerName ? m->target.providerName : "");
}

// The remote side opened the channel. It takes the first unused slot, whatever the current slot
// is; with none unused the indication is only logged.
void connect_ind(A2dpAppInst *inst, void *p)
{
    const AvrcpConnectInd *m = static_cast<const AvrcpConnectInd *>(p);
    A2dpAvrcpSlot *free = nullptr;
    for (A2dpAvrcpSlot &s : inst->avrcp) {
        if (!s.inUse) {
            free = &s;
            break;
        }
    }
    if (!free) {
        DLOGE("%s error: No more connections allowed!\n", __func__);
        return;
    }
    // The slot first, so that the registrations below go out on it.
    free->connectionId.store(m->connectionId);
    free->inUse = 1;
    free->state.store(AVRCP_ST_OPEN);
    opened();
}

void connect_cfm(A2dpAppInst *inst, void *p)
{
    const AvrcpConnectCfm *m = static_cast<const AvrcpConnectCfm *>(p);
    uint8_t cur = inst->currentSlot.load();
    // The confirm is matched to the current slot, as avrcp_connect marked it, with slot 0 standing
    // in when the index is out of range.
    A2dpAvrcpSlot &s = inst->avrcp[cur < A2DP_SLOT_COUNT ? cur : 0];
    if (m->result != AVRCP_OK) {
        DLOGE("%s error: AVRCP connect failed (%u)\n", __func__, m->result);
        // A slot already in use was opened by an earlier indication or confirm, so a failed
        // attempt must not close it. Otherwise the connecting state ends here.
        if (!s.inUse)
            s.state.store(AVRCP_ST_CLOSED);
        return;
    }
    s.connectionId.store(m->connectionId);
    s.inUse = 1;
    s.state.store(AVRCP_ST_OPEN);
    inst->slotAddr[cur < A2DP_SLOT_COUNT ? cur : 0] = m->addr;
    opened();
}

void disconnect_ind(A2dpAppInst *inst, void *p)
{
    const AvrcpDisconnectInd *m = static_cast<const AvrcpDisconnectInd *>(p);
    // An unknown connection id frees no slot, but the flags below are cleared all the same.
    if (A2dpAvrcpSlot *s = slot_of(inst, m->connectionId)) {
        s->state.store(AVRCP_ST_CLOSED);
        s->inUse = 0;
        s->connectionId.store(A2DP_NO_CONNECTION);
    }
    {
        A2dpGuard g(a2dp_lock());
        s_attempts = 0;
    }
    // Everything learnt from this connection is forgotten, so the next one waits and registers
    // afresh. s_pending is kept, so a held command goes out after the next opening.
    s_open.store(0);
    s_startDelayDone.store(0);
    s_playStatusNotified.store(0);
    s_trackNotified.store(0);
}

const uint8_t kUnitInfoOperands[] = {0x07, 0x48, 0xFF, 0xFF, 0xFF};

// Serves both the unit and the subunit indication; only the first operand, the opcode, differs.
// The operands are six bytes, that opcode followed by the five fixed ones.
void unit_info_ind(A2dpAppInst *inst, void *p)
{
    const AvrcpAvcInd *m = static_cast<const AvrcpAvcInd *>(p);
    if (!slot_open(inst, m->connectionId)) {
        DLOGE("%s error: AVRCP channel not open\n", __func__);
        return;
    }
    uint8_t operands[1 + sizeof kUnitInfoOperands];
    operands[0] = m->type == AVRCP_UNIT_INFO_IND ? AVC_OP_UNIT_INFO : AVC_OP_SUBUNIT_INFO;
    memcpy(operands + 1, kUnitInfoOperands, sizeof kUnitInfoOperands);
    a2dp_post_avrcp(avrcpBuildAvcResponseRes(inst->queueId, m->label, m->pid, AVC_RSP_STABLE, 0x1F, 7,
                                             sizeof operands, operands, m->connectionId));
}

void vendor_command_ind(A2dpAppInst *, void *)
{
    DLOGE("%s error: prim error - no handle\n", __func__);
}

void pass_through_ind(A2dpAppInst *inst, void *p)
{
    const AvrcpAvcInd *m = static_cast<const AvrcpAvcInd *>(p);
    // Other command types are dropped without an answer.
    if (m->ctype != AVC_CTYPE_CONTROL) {
        DLOGD("%s command type %u dropped\n", __func__, m->ctype);
        return;
    }
    // A foreign profile id does get an answer, with that id returned and no operands, so the
    // sender learns that the profile is not served.
    if (m->pid != AVRCP_PID) {
        a2dp_post_avrcp(avrcpBuildAvcResponseRes(inst->queueId, m->label, m->pid, AVC_RSP_INVALID_PROFILE,
                                                 m->subunitType, m->subunitId, 0, nullptr, m->connectionId));
        return;
    }
    if (!m->frame || m->length < 2) {
        DLOGE("%s error: short pass-through frame\n", __func__);
        return;
    }
    // The second byte carries the operation in its low seven bits and the release flag on top:
    // 0x44 is play pressed, 0xC4 gives the same 0x44 with `pressed` false.
    uint8_t op = m->frame[1] & 0x7F;
    bool pressed = !(m->frame[1] & AVC_OP_RELEASED);
    switch (op) {
    case OP_PLAY:
        // Acts on the press only. The release that follows would otherwise run the opcode a second
        // time.
        if (pressed && !filtersRun(FILTER_START))
            DLOGE("%s error: filters start failed\n", __func__);
        break;
    case OP_STOP:
        if (pressed && !filtersRun(FILTER_STOP))
            DLOGE("%s error: filters stop failed\n", __func__);
        break;
    case OP_PAUSE:
    case OP_FORWARD:
    case OP_BACKWARD:
        DLOGD("%s operation 0x%02X\n", __func__, m->frame[1]);
        break;
    default:
        DLOGD("%s operation 0x%02X not answered\n", __func__, m->frame[1]);
        // Returns before the answer below, so an operation outside the five is logged and left
        // unanswered.
        return;
    }
    // The received frame is sent back as the answer's body, so press and release are each
    // confirmed with their own operation byte.
    a2dp_post_avrcp(avrcpBuildAvcResponseRes(inst->queueId, m->label, m->pid, AVC_RSP_ACCEPTED, m->subunitType,
                                             m->subunitId, m->length, m->frame, m->connectionId));
}

void metadata_ind(A2dpAppInst *inst, void *p)
{
    const AvrcpAvcInd *m = static_cast<const AvrcpAvcInd *>(p);
    if (!slot_open(inst, m->connectionId)) {
        DLOGE("%s error: AVRCP channel not open\n", __func__);
        return;
    }
    // Only logs. The PDU id is the fifth byte, and 0xFF is printed when the frame is too short to
    // hold it.
    DLOGD("%s armdMetadataHandleInd PDU 0x%02X\n", __func__, m->frame && m->length > 4 ? m->frame[4] : 0xFF);
}

void group_navigation_ind(A2dpAppInst *inst, void *p)
{
    const AvrcpAvcInd *m = static_cast<const AvrcpAvcInd *>(p);
    if (!slot_open(inst, m->connectionId)) {
        DLOGE("%s error: AVRCP channel not open\n", __func__);
        return;
    }
    uint8_t released = 0;
    uint16_t vendorUniqueId = 0;
    if (!avrcpParseGroupNavigation(m->frame, m->length, &released, &vendorUniqueId)) {
        DLOGE("%s error: group navigation frame not understood\n", __func__);
        return;
    }
    // The answer repeats the operation just parsed, with its press or release state. The PDU
    // buffer stays with this method and is freed after the post.
    AvrcpMetadataPdu pdu = avrcpBuildGroupNavigationCmd(vendorUniqueId, released);
    a2dp_post_avrcp(avrcpBuildVendorDependResponseRes(inst->queueId, m->label, m->pid, 0x08, m->subunitType,
                                                      m->subunitId, pdu.length, pdu.data, m->connectionId));
    pfree(pdu.data);
}

void activate_cfm(A2dpAppInst *inst, void *)
{
    // Moves on only from the not-activated state, so a late or repeated confirm cannot set a
    // further state back.
    if (inst->activationState == A2DP_NOT_ACTIVATED)
        inst->activationState = A2DP_ACTIVATED;
}

// Frees nothing itself; it logs the type of confirms that need no action.
void freed(A2dpAppInst *, void *p)
{
    DLOGD("%s AVRCP confirm 0x%04X freed\n", "HandleAvrcpPrim", *static_cast<const PrimType *>(p));
}

void metadata_cfm(A2dpAppInst *inst, void *p)
{
    const AvrcpAvcInd *m = static_cast<const AvrcpAvcInd *>(p);
    if (!slot_open(inst, m->connectionId)) {
        DLOGE("%s error: AVRCP channel not open\n", __func__);
        return;
    }
    // The command type field of a confirm carries the phone's response code, which selects the
    // branch taken there.
    armdMetadataHandleCfm(m->frame, m->length, m->ctype);
}

struct AvrcpRow {
    PrimType type;
    void (*handler)(A2dpAppInst *inst, void *prim);
};

// Searched from the top by HandleAvrcpPrim, and the first match ends the search, so a type should
// have one row. The order has no other effect.
const AvrcpRow kAvrcpRows[] = {
    {AVRCP_REGISTER_SDP_RECORD_CFM, register_record_cfm},
    {AVRCP_REMOTE_SERVICE_IND, remote_service_ind},
    {AVRCP_CONNECT_IND, connect_ind},
    {AVRCP_DISCONNECT_IND, disconnect_ind},
    {AVRCP_UNIT_INFO_IND, unit_info_ind},
    {AVRCP_SUBUNIT_INFO_IND, unit_info_ind},
    {AVRCP_VENDOR_DEPEND_COMMAND_IND, vendor_command_ind},
    {AVRCP_PASS_THROUGH_IND, pass_through_ind},
    {AVRCP_METADATA_IND, metadata_ind},
    {AVRCP_GROUP_NAVIGATION_IND, group_navigation_ind},
    {AVRCP_ACTIVATE_CFM, activate_cfm},
    {AVRCP_CONNECT_CFM, connect_cfm},
    {AVRCP_UNIT_INFO_CFM, freed},
    {AVRCP_SUBUNIT_INFO_CFM, freed},
    {AVRCP_PASS_THROUGH_CFM, freed},
    {AVRCP_METADATA_CFM, metadata_cfm},
    {AVRCP_GROUP_NAVIGATION_CFM, freed},
};

} // namespace

// ---- the controller's operations ---------------------------------------------------

int avrcp_is_open()
{
    return s_open.load();
}

// Clears the flag alone. Slots, timers and the notification flags stay as they are, unlike in
// disconnect_ind.
void avrcp_set_closed()
{
    s_open.store(0);
}

int avrcp_play_status_notified()
{
    return s_playStatusNotified.load();
}

int avrcp_track_notified()
{
    return s_trackNotified.load();
}

int avrcp_pending_command()
{
    return s_pending.load();
}

int get_streaming()
{
    return s_streaming.load();
}

// Cancels the timers held in s_tid before clearing the flags, so a waiting connect or information
// request does not outlive the reset. Timers started without a stored id are not reached.
void avrcp_globals_reset()
{
    {
        A2dpGuard g(a2dp_lock());
        for (int t = 0; t < T_COUNT; t++)
            cancel_locked((TimerSlot)t);
        s_attempts = 0;
    }
    s_open.store(0);
    s_startDelayDone.store(0);
    s_playStatusNotified.store(0);
    s_trackNotified.store(0);
    s_pending.store(PENDING_NONE);
    s_streaming.store(0);
}

void avrcp_connect_startdelay(uint32_t ms)
{
    A2dpGuard g(a2dp_lock());
    // A running timer is kept and its time not moved, which is why arm_locked is not used. A call
    // that arms nothing also uses up no attempt; after three armed connects further calls do
    // nothing until s_attempts is reset.
    if (s_tid[T_CONNECT] != TIMER_ID_NONE || s_attempts >= CONNECT_ATTEMPTS_MAX)
        return;
    s_attempts++;
    s_tid[T_CONNECT] = sched_add_timer(ms * MS_US, avrcp_connect_startdelayfunc, T_CONNECT, nullptr);
}

// Runs as the callback of two timers and is also called directly, so it ignores its arguments. It
// connects now or, for a listed phone type, after a second wait.
void avrcp_connect_startdelayfunc(uint16_t, void *)
{
    {
        A2dpGuard g(a2dp_lock());
        // Both slots are emptied so that the two ways in lead to one connect. T_CONNECT must be
        // free here, or avrcp_connect_delay below would take it as running and return without
        // arming.
        cancel_locked(T_CONNECT);
        cancel_locked(T_COMMAND_CONNECT);
    }
    BdAddr cur{};
    get_cur_addr(&cur);
    if (deviceAddrIsZero(&cur)) {
        DLOGE("%s error: no current device\n", __func__);
        return;
    }
    for (const PhoneDelay &d : kPhoneDelays) {
        // For type 801 the first wait is followed by 2800 ms more, and connect_delay_cb then does
        // the two steps that stand below the loop.
        if (d.phoneType == g_phonetype) {
            avrcp_connect_delay(d.ms);
            return;
        }
    }
    s_startDelayDone.store(1);
    avrcp_connect(cur);
}

void avrcp_connect_delay(uint32_t ms)
{
    A2dpGuard g(a2dp_lock());
    // A connect already waiting keeps its time.
    if (s_tid[T_CONNECT] != TIMER_ID_NONE)
        return;
    s_tid[T_CONNECT] = sched_add_timer(ms * MS_US, connect_delay_cb, T_CONNECT, nullptr);
}

void avrcp_connect(BdAddr addr)
{
    A2dpAppInst *inst = inst_now();
    // AVRCP is only connected on top of a connected A2DP, and not a second time while open.
    if (!inst || s_open.load() || !inst->connected.load()) {
        DLOGD("%s open(%d) or A2DP not connected, nothing\n", __func__, s_open.load());
        return;
    }
    a2dp_post_avrcp(avrcpBuildConnectReq(inst->queueId, addr));
    uint8_t cur = inst->currentSlot.load();
    // Marks the slot that connect_cfm will complete or close.
    inst->avrcp[cur < A2DP_SLOT_COUNT ? cur : 0].state.store(AVRCP_ST_CONNECTING);
}

void avrcp_disconnect()
{
    // Comes before the open check, so a connect still waiting is dropped even when there is
    // nothing to disconnect.
    cancel(T_CONNECT);
    A2dpAppInst *inst = inst_now();
    if (!inst || !s_open.load())
        return;
    // s_open stays set until the disconnect indication arrives.
    a2dp_post_avrcp(avrcpBuildDisconnectReq(open_connection(inst)));
}

// The timer keeps no id and cannot be taken back. If AVRCP has closed by the time it fires, only a
// waiting T_CONNECT is cancelled.
void avrcp_disconnect_later(uint32_t ms)
{
    sched_add_timer(ms * MS_US, disconnect_cb, 0, nullptr);
}

void avrcp_ResisterNotifTrack()
{
    vendor_command(AVC_CTYPE_NOTIFY, avrcpBuildRegisterNotificationCmd(AVRCP_EVENT_TRACK_CHANGED, 0));
}

void avrcp_ResisterNotifPlayStatus()
{
    vendor_command(AVC_CTYPE_NOTIFY, avrcpBuildRegisterNotificationCmd(AVRCP_EVENT_PLAYBACK_STATUS_CHANGED, 0));
}

// This request replaces both timed ones, so they are cancelled first. While AVRCP is closed it
// only starts a connect and is not held; after opening, the interim answer to the track
// registration asks for the information again.
void GetElementAttributescommand()
{
    {
        A2dpGuard g(a2dp_lock());
        cancel_locked(T_ATTR_STREAM);
        cancel_locked(T_ATTR_COMMAND);
    }
    if (!s_open.load()) {
        connect_for_command();
        return;
    }
    const uint8_t identifier[8] = {};
    // No attribute list is given, which AVRCP takes as a request for all attributes.
    vendor_command(AVC_CTYPE_STATUS, avrcpBuildGetElementAttributesCmd(identifier, 0, nullptr));
}

void avrcp_GetPlayStatus()
{
    // The position is polled only while music plays; in any other state the call does nothing.
    if (!s_open.load() || !s_streaming.load())
        return;
    vendor_command(AVC_CTYPE_STATUS, avrcpBuildGetPlayStatusCmd());
}

void send_streaming(int state)
{
    // The exchange returns the old state, so a repeated report stops here, and of two threads
    // reporting the same change only one sends the messages.
    if (s_streaming.exchange(state) == state) {
        DLOGD("%s the same to last\n", __func__);
        return;
    }
    if (state) {
        socket_audio_play();
        send_music_play();
        // Without track notifications the start of playback is the cue to fetch the information, 1
        // s later.
        if (!s_trackNotified.load()) {
            A2dpGuard g(a2dp_lock());
            arm_locked(T_ATTR_STREAM, ATTRIBUTES_DELAY_MS, attributes_cb);
        }
    } else {
        socket_audio_pause();
        send_music_pause();
    }
    // Sent last, when s_streaming already holds the new state.
    send_av_state();
}

const char *avrcp_error_name(uint8_t code)
{
    switch (code) {
    case 0: return "Invalid Command";
    case 1: return "Invalid Parameter";
    case 2: return "Parameter not Found";
    case 3: return "Internal Error";
    default: return "UNKNOWN ERROR";
    }
}

void armdMetadataHandleCfm(const uint8_t *frame, uint16_t length, uint8_t code)
{
    // The PDU id at byte 4 and the error byte behind the header are read directly below, so a
    // frame shorter than the header is turned away first.
    if (!frame || length < AVRCP_METADATA_HEADER) {
        DLOGE("%s error: Error in metadata message\n", __func__);
        return;
    }
    uint8_t pduId = 0;
    // Only the low four bits hold the response. A rejection is handled here and does not reach the
    // decoder.
    if ((code & 0x0F) == AVC_RSP_REJECTED) {
        pduId = frame[4];
        // The error code is the first byte after the header. If it is missing, 0xFF stands in and
        // is logged as "UNKNOWN ERROR".
        uint8_t error = length > AVRCP_METADATA_HEADER ? frame[AVRCP_METADATA_HEADER] : 0xFF;
        DLOGE("%s error: PDU 0x%02X rejected: %s\n", __func__, pduId, avrcp_error_name(error));
        // The rejection does not say here which event was refused, so both flags are cleared and
        // track information falls back to the timed requests.
        if (pduId == AVRCP_PDU_REGISTER_NOTIFICATION) {
            s_playStatusNotified.store(0);
            s_trackNotified.store(0);
        }
        return;
    }
    AvrcpMetadataRecord *rec = avrcpMetadataDecode(frame, length, code, 0, &pduId, nullptr);
    if (!rec) {
        DLOGD("%s PDU 0x%02X: nothing decoded (fragment or unknown)\n", __func__, pduId);
        return;
    }
    switch (rec->pduId) {
    case AVRCP_PDU_GET_ELEMENT_ATTRIBUTES:
        element_attributes(rec);
        break;
    case AVRCP_PDU_GET_PLAY_STATUS:
        play_status_info = PlayStatusInfo{rec->songLength, rec->songPosition, rec->playStatus};
        send_play_position(play_status_info);
        break;
    case AVRCP_PDU_REGISTER_NOTIFICATION:
        // Interim answers bring the current value, changed answers lead to a new registration; any
        // other response is ignored.
        if ((code & 0x0F) == AVC_RSP_INTERIM)
            notification_interim(rec->event);
        else if ((code & 0x0F) == AVC_RSP_CHANGED)
            notification_changed(rec->event);
        break;
    case 0xFF:
        DLOGE("%s error: Error in metadata message\n", __func__);
        break;
    default:
        DLOGD("%s PDU 0x%02X logged\n", __func__, rec->pduId);
        break;
    }
    // The record's texts go with it, so the handlers above must copy what they keep, as copy_text
    // does.
    avrcpMetadataRecordFree(rec);
}

void HandleAvrcpPrim(void *prim)
{
    A2dpAppInst *inst = inst_now();
    if (!prim || !inst)
        return;
    // Every primitive starts with its type, so it can be read before the actual structure is
    // known. The primitive is not freed here.
    PrimType type = *static_cast<const PrimType *>(prim);
    for (const AvrcpRow &row : kAvrcpRows) {
        if (row.type == type) {
            row.handler(inst, prim);
            return;
        }
    }
    DLOGE("%s error: unhandled AVRCP primitive 0x%04X\n", __func__, type);
}

// The payload needs at least three bytes: the character '1', the event id and the label of the
// phone's registration, which the answer must repeat to be matched to it.
void handleAvrcpTargetEvent(const uint8_t *payload)
{
    A2dpAppInst *inst = inst_now();
    if (!inst || !payload || payload[0] != '1')
        return;
    uint8_t event = payload[1], label = payload[2];
    uint8_t response = AVC_RSP_CHANGED;
    AvrcpMetadataPdu pdu{};
    switch (event) {
    case AVRCP_EVENT_PLAYBACK_STATUS_CHANGED: pdu = avrcpBuildPlaybackStatusChangedRsp(PLAY_STATUS_PLAYING); break;
    case AVRCP_EVENT_TRACK_CHANGED: pdu = avrcpBuildTrackChangedRsp(UINT32_MAX); break;
    case AVRCP_EVENT_TRACK_REACHED_END: pdu = avrcpBuildTrackReachedEndRsp(); break;
    case AVRCP_EVENT_TRACK_REACHED_START: pdu = avrcpBuildTrackReachedStartRsp(); break;
    case AVRCP_EVENT_PLAYBACK_POS_CHANGED: pdu = avrcpBuildPlaybackPosChangedRsp(UINT32_MAX); break;
    case AVRCP_EVENT_BATT_STATUS_CHANGED: pdu = avrcpBuildBattStatusChangedRsp(4); break;
    case AVRCP_EVENT_SYSTEM_STATUS_CHANGED: pdu = avrcpBuildSystemStatusChangedRsp(0); break;
    case AVRCP_EVENT_PLAYER_SETTING_CHANGED: pdu = avrcpBuildPlayerSettingChangedRsp(0, nullptr, nullptr); break;
    default:
        // An unknown event is answered too, with a playback-status body and the rejected response,
        // so the other side is not left waiting.
        pdu = avrcpBuildPlaybackStatusChangedRsp(PLAY_STATUS_PLAYING);
        response = AVC_RSP_REJECTED;
        break;
    }
    a2dp_post_avrcp(avrcpBuildVendorDependResponseRes(inst->queueId, label, AVRCP_PID, response, AVC_SUBUNIT_PANEL, 0,
                                                      pdu.length, pdu.data, open_connection(inst)));
    pfree(pdu.data);
}

// ---- the remote-control API -------------------------------------------------------

void a2dp_Play()
{
    // Only play asks for track information afterwards.
    remote_command(__func__, OP_PLAY, PENDING_PLAY, true, true);
}

void a2dp_Pause()
{
    remote_command(__func__, OP_PAUSE, PENDING_PAUSE, true, false);
}

void a2dp_Next()
{
    // With the hands-free profile off, next and previous still start the A2DP connect but are not
    // held, so no skip follows once it is up.
    remote_command(__func__, OP_FORWARD, PENDING_NEXT, false, false);
}

void a2dp_Last()
{
    remote_command(__func__, OP_BACKWARD, PENDING_PREVIOUS, false, false);
}

void a2dp_GetInfo()
{
    if (!inst_now()) {
        DLOGD("%s a2dpAppInst == NULL\n", __func__);
        return;
    }
    cancel(T_ATTR_STREAM);
    GetElementAttributescommand();
}
