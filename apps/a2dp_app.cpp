// The A2DP sink application's task frame (init, deinit, the handler by
// message class) and its API for the command handlers and the hands-free
// application.
#include "apps/a2dp_app.h"

#include <cstring>

#include "apps/a2dp_inst.h"
#include "apps/app_addr_words.h"
#include "apps/hfp_app.h"
#include "core/config_store.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "core/service_main.h"
#include "core/task_table.h"
#include "profiles/av_prim.h"
#include "profiles/avrcp_prim.h"

// Runs the A2DP sink task and answers calls from other threads. StkA2dpInit builds the one
// A2dpAppInst, publishes it through a2dpAppInst, sets up the filter chain and asks the AV manager
// to activate. StkA2dpHandler then takes one message per call from a2dpAppQueue, passes it by
// class to the AV or AVRCP handlers and frees it. The API functions read the instance, or turn a
// request into a primitive posted to the AV manager's queue, so their results arrive later as
// messages. StkA2dpDeinit closes the filters, empties the queue and deletes the instance.
uint16_t a2dpAppQueue = 0xFFFF;
SongInfo song_info = {};
PlayStatusInfo play_status_info = {};

std::atomic<A2dpAppInst *> a2dpAppInst{nullptr};
std::atomic<uint8_t> a2dpDisconnecting{0};

// The music player's volume (its owner stores it; no track plays here).
void a2dp_player_setvol(float volume);

namespace {

constexpr int FILTERS_BG_VECTOR = 7;
constexpr uint16_t AVRCP_CT_FEATURES = 1;
// Sent only by a2dp_register_controller_record; a controller record registered directly by
// register_avrcp_record carries AVRCP_CT_FEATURES instead.
constexpr uint16_t AVRCP_CT_FEATURES_AFTER_TG = 2;
constexpr uint16_t AVRCP_TG_FEATURES = 1;
constexpr const char *AVRCP_CT_NAME = "AVRCP demo (CT)";
constexpr const char *AVRCP_TG_NAME = "AVRCP demo (TG)";
constexpr const char *AVRCP_PROVIDER = "hux";
constexpr uint8_t DEFAULT_PAYLOAD_TYPE = 96;
constexpr uint8_t DEFAULT_CHANNELS = 2;
constexpr uint16_t DEFAULT_SAMPLE_RATE = 48000;
constexpr uint8_t DEFAULT_BITS = 16;
constexpr uint16_t DEFAULT_MEDIA_MTU = 672;
constexpr float MUSIC_VOLUME_BACKGROUND = 0.3f;
constexpr float MUSIC_VOLUME_NORMAL = 1.0f;

// The one CM_PRIM type that StkA2dpHandler discards without a log line; the others are logged and
// then discarded too.
constexpr PrimType CM_A2DP_DROPPED = 0x8062;

// Guards connectAddr and s_initStateArmed here; other source files reach it through a2dp_lock().
// It is not recursive, so a function that holds it must not call connect_addr().
std::mutex s_lock;
// Neither init nor deinit clears this, so a task that is started again does not arm the start-up
// timer a second time.
bool s_initStateArmed = false;

// The acquire load pairs with the release store in StkA2dpInit: a thread that sees the pointer
// also sees the fields a2dp_inst_reset filled in. The result is null outside init to deinit, so
// callers test it.
A2dpAppInst *inst_now()
{
    return a2dpAppInst.load(std::memory_order_acquire);
}

// What an upstream message owns, then the message.
void free_message(MsgClass cls, void *payload)
{
    if (!payload)
        return;
    // avFreePrim disposes of the whole AV message, hence the return; going on to pfree would free
    // it twice. For AVRCP only the owned parts go first and the message itself goes to pfree
    // below.
    if (cls == AV_PRIM) {
        avFreePrim(payload);
        return;
    }
    if (cls == AVRCP_PRIM)
        avrcpFreeUpstreamPrim(payload);
    pfree(payload);
}

// Posts one record only. Selector AVRCP_RECORD_BOTH (2) takes the else branch like the target
// selector (0), so the target's record goes first and the controller's is left to
// a2dp_register_controller_record.
void register_avrcp_record(A2dpAppInst *inst)
{
    if (inst->avrcpRecord == AVRCP_RECORD_CONTROLLER)
        a2dp_post_avrcp(avrcpBuildRegisterSdpRecordReq(inst->queueId, AVRCP_CLASS_CONTROLLER, inst->avrcpVersion,
                                                       AVRCP_CT_FEATURES, AVRCP_PROVIDER, AVRCP_CT_NAME));
    else
        a2dp_post_avrcp(avrcpBuildRegisterSdpRecordReq(inst->queueId, AVRCP_CLASS_TARGET, inst->avrcpVersion,
                                                       AVRCP_TG_FEATURES, AVRCP_PROVIDER, AVRCP_TG_NAME));
}

// Copies the address out under the lock, so that the caller can build and post its request with
// the lock already released.
BdAddr connect_addr(A2dpAppInst *inst)
{
    A2dpGuard g(s_lock);
    return inst->connectAddr;
}

} // namespace

std::mutex &a2dp_lock()
{
    return s_lock;
}

void a2dp_post_av(void *prim)
{
    sched_post_message(avQueue, AV_PRIM, prim);
}

void a2dp_post_avrcp(void *prim)
{
    sched_post_message(avrcpQueue, AVRCP_PRIM, prim);
}

// Code 0xE1 is still looked up by avErrorName, while 0xE2 and above return "UNDEFINED" without a
// lookup.
const char *av_result_name(uint8_t code)
{
    // Codes past the last named one have no row at all.
    if (code > 0xE1)
        return "UNDEFINED";
    return avErrorName(code);
}

// Writes plain fields without synchronisation, so it has to run before the instance is published.
// It leaves sourceChain and sinkChain alone; in StkA2dpInit they are already null from the
// value-initialising new.
void a2dp_inst_reset(A2dpAppInst *inst)
{
    inst->activationState = A2DP_NOT_ACTIVATED;
    inst->retryCount = 0;
    inst->currentSlot = 0;
    inst->activated = 0;
    // Copied once, so a2dpAppQueue must hold the registered queue before init; every request built
    // with inst->queueId names this queue for its answers.
    inst->queueId = a2dpAppQueue;
    inst->role = A2DP_ROLE_SINK;
    for (uint8_t i = 0; i < A2DP_SLOT_COUNT; i++) {
        A2dpConnSlot &s = inst->slot[i];
        s.connectionId = A2DP_NO_CONNECTION;
        s.state = A2DP_ST_IDLE;
        s.suspended = 0;
        s.inUse = 0;
        // Ties slot i to local endpoint i for good; slot_free does not change it.
        s.localSep = i;
        s.stream = A2DP_NO_STREAM;
        s.remoteCount = 0;
        s.remoteIndex = 0;
        memset(s.remoteSeps, 0, sizeof s.remoteSeps);
        A2dpAvrcpSlot &r = inst->avrcp[i];
        r.connectionId = A2DP_NO_CONNECTION;
        r.state = AVRCP_ST_CLOSED;
        r.inUse = 0;
        inst->slotAddr[i] = BdAddr{};
    }
    for (A2dpLocalSep &sep : inst->localSep) {
        sep.seid = A2DP_LOCAL_SEID;
        sep.inUse = 0;
    }
    inst->label = 0;
    for (int i = 0; i < A2DP_FILTER_MAX; i++) {
        inst->filters[i] = nullptr;
        inst->filterData[i] = nullptr;
    }
    inst->filterCount = 0;
    inst->rtpTimestamp = 0;
    inst->rtpPayloadType = DEFAULT_PAYLOAD_TYPE;
    inst->channels = DEFAULT_CHANNELS;
    inst->sampleRate = DEFAULT_SAMPLE_RATE;
    inst->bitsPerSample = DEFAULT_BITS;
    inst->mediaMtu = DEFAULT_MEDIA_MTU;
    inst->avrcpRecord = AVRCP_RECORD_CONTROLLER;
    inst->avrcpVersion = AVRCP_VERSION_1_3;
    {
        A2dpGuard g(s_lock);
        inst->connectAddr = BdAddr{};
    }
    inst->connected.store(0);
}

// Posts the AV activation and the AVRCP record together. It serves init, the retries after a
// failed activation and a disconnect that finds the application not activated.
void startActivate()
{
    A2dpAppInst *inst = inst_now();
    if (!inst)
        return;
    // The application's role 0 (sink) is the AV manager's role 1.
    uint16_t avRole = inst->role == A2DP_ROLE_SINK ? AV_ROLE_A2DP_SINK : AV_ROLE_A2DP_SOURCE;
    a2dp_post_av(avBuildActivateReq(inst->queueId, avRole));
    register_avrcp_record(inst);
}

void a2dp_register_controller_record()
{
    A2dpAppInst *inst = inst_now();
    if (!inst)
        return;
    a2dp_post_avrcp(avrcpBuildRegisterSdpRecordReq(inst->queueId, AVRCP_CLASS_CONTROLLER, inst->avrcpVersion,
                                                   AVRCP_CT_FEATURES_AFTER_TG, AVRCP_PROVIDER, AVRCP_CT_NAME));
}

int a2dp_avrcp_record_selector()
{
    A2dpAppInst *inst = inst_now();
    return inst ? inst->avrcpRecord : (uint8_t)AVRCP_RECORD_CONTROLLER;
}

// Asks for the address last connected on the current slot, which slot_free leaves in place. Before
// a first connection on that slot the address is zero.
void startConnecting()
{
    A2dpAppInst *inst = inst_now();
    if (!inst)
        return;
    uint8_t cur = inst->currentSlot.load();
    a2dp_post_av(avBuildConnectReq(inst->queueId, inst->slotAddr[cur < A2DP_SLOT_COUNT ? cur : 0], AV_ROLE_A2DP_SINK));
}

void startDisconnect()
{
    A2dpAppInst *inst = inst_now();
    if (!inst)
        return;
    // Set before the request is posted, so decoding stops at once instead of when the disconnect
    // completes; connected_on clears it on the next connection.
    a2dpDisconnecting.store(1);
    uint8_t cur = inst->currentSlot.load();
    uint8_t id = inst->slot[cur < A2DP_SLOT_COUNT ? cur : 0].connectionId.load();
    a2dp_post_av(avBuildDisconnectReq(id));
}

// Connects to connectAddr. With the hands-free profile enabled, an existing A2DP connection or a
// call in progress ends it here; with that profile disabled neither is looked at and the request
// is posted.
void av_connectband()
{
    A2dpAppInst *inst = inst_now();
    if (!inst)
        return;
    if (get_profile_enabled(PROFILE_HF) && (inst->connected.load() || getHfpTalking_state())) {
        DLOGD("%s connected(%d) or talking, nothing\n", __func__, inst->connected.load());
        return;
    }
    a2dp_post_av(avBuildConnectReq(inst->queueId, connect_addr(inst), AV_ROLE_A2DP_SINK));
}

// ---- what the filter chain reads and writes ------------------------------------

AvFilter **a2dp_active_filters()
{
    A2dpAppInst *inst = inst_now();
    return inst ? inst->filters : nullptr;
}

void **a2dp_filter_data()
{
    A2dpAppInst *inst = inst_now();
    return inst ? inst->filterData : nullptr;
}

// Returns a pointer into the instance so the filter chain can change the count in place. Like the
// arrays returned by the neighbouring accessors, it must not be kept past deinit.
uint8_t *a2dp_filter_count()
{
    A2dpAppInst *inst = inst_now();
    return inst ? &inst->filterCount : nullptr;
}

AvFilter **a2dp_source_chain()
{
    A2dpAppInst *inst = inst_now();
    return inst ? inst->sourceChain : nullptr;
}

AvFilter **a2dp_sink_chain()
{
    A2dpAppInst *inst = inst_now();
    return inst ? inst->sinkChain : nullptr;
}

uint8_t a2dp_role()
{
    A2dpAppInst *inst = inst_now();
    return inst ? inst->role : (uint8_t)A2DP_ROLE_SINK;
}

// Generates a getter and setter per stream field. Without an instance the getter returns 0 and the
// setter drops the value, so a caller that divides by a rate or channel count has to allow for 0.
#define STREAM_FIELD(type, field, get, set)                                                                    \
    type get()                                                                                                 \
    {                                                                                                          \
        A2dpAppInst *inst = inst_now();                                                                        \
        return inst ? inst->field : 0;                                                                         \
    }                                                                                                          \
    void set(type value)                                                                                       \
    {                                                                                                          \
        if (A2dpAppInst *inst = inst_now())                                                                    \
            inst->field = value;                                                                               \
    }
STREAM_FIELD(uint8_t, channels, a2dp_get_channels, a2dp_set_channels)
STREAM_FIELD(uint16_t, sampleRate, a2dp_get_sample_rate, a2dp_set_sample_rate)
STREAM_FIELD(uint8_t, bitsPerSample, a2dp_get_bits_per_sample, a2dp_set_bits_per_sample)
STREAM_FIELD(uint16_t, mediaMtu, a2dp_get_media_mtu, a2dp_set_media_mtu)
STREAM_FIELD(uint8_t, rtpPayloadType, a2dp_get_payload_type, a2dp_set_payload_type)
STREAM_FIELD(uint32_t, rtpTimestamp, a2dp_get_rtp_timestamp, a2dp_set_rtp_timestamp)
#undef STREAM_FIELD

int a2dp_is_disconnecting()
{
    return a2dpDisconnecting.load();
}

// Packs the handles from index 0, whatever slot they come from: with slot 0 open and slot 1
// streaming on handle 5, streams[0] is 5 and the result is 1. Entries past the result are left
// untouched.
int a2dp_streaming_streams(uint8_t streams[A2DP_SLOT_COUNT])
{
    A2dpAppInst *inst = inst_now();
    int n = 0;
    for (int i = 0; inst && i < A2DP_SLOT_COUNT; i++)
        if (inst->slot[i].inUse && inst->slot[i].state == A2DP_ST_STREAMING)
            streams[n++] = inst->slot[i].stream;
    return n;
}

// ---- task ---------------------------------------------------------------------

void StkA2dpInit(void **instOut)
{
    A2dpAppInst *inst = new A2dpAppInst{};
    a2dp_inst_reset(inst);
    a2dpDisconnecting.store(0);
    avrcp_globals_reset();
    // Published only after the reset. The filter calls below reach their arrays through accessors
    // that return null until this store.
    a2dpAppInst.store(inst, std::memory_order_release);
    if (instOut)
        *instOut = inst;
    a2dp_FilterLists();
    register_bg_int(FILTERS_BG_VECTOR, filtersBgProcess);
    // Posted ahead of the activation request, so the AV manager gets the media queue first.
    a2dp_post_av(avBuildSetMediaQueueReq(inst->queueId));
    startActivate();
}

void StkA2dpDeinit(void **instOut)
{
    DLOGD("%s", __func__);
    // The filters work on arrays inside the instance, so they are closed, deinitialised and
    // dropped while it is still published.
    if (inst_now()) {
        filtersRun(FILTER_CLOSE);
        filtersRun(FILTER_DEINIT);
        filtersKill();
    }
    MsgClass cls = 0;
    void *payload = nullptr;
    // Messages still queued may own buffers; draining them through free_message releases those as
    // well as the messages.
    while (sched_take_message(a2dpAppQueue, &cls, &payload))
        free_message(cls, payload);
    avrcp_globals_reset();
    // The pointer is cleared before the delete, so inst_now() returns null from here on.
    A2dpAppInst *inst = a2dpAppInst.exchange(nullptr);
    delete inst;
    if (instOut)
        *instOut = nullptr;
}

void StkA2dpHandler(void **)
{
    MsgClass cls = 0;
    void *payload = nullptr;
    if (!sched_take_message(a2dpAppQueue, &cls, &payload))
        return;
    PrimType type = payload ? *static_cast<const PrimType *>(payload) : 0;
    // A message without a payload or an instance is only logged, but still reaches free_message at
    // the end, as every branch does. Handlers therefore must not free the primitive themselves.
    if (!payload || !inst_now()) {
        DLOGE("%s error: class 0x%04X type 0x%04X without instance\n", __func__, cls, type);
    } else if (cls == CM_PRIM) {
        if (type != CM_A2DP_DROPPED)
            DLOGD("%s CM_PRIM message arrived (0x%04X)\n", __func__, type);
    } else if (cls == AVRCP_PRIM) {
        if (type == AVRCP_SET_INCOMING_SECURITY_CFM || type == AVRCP_SET_OUTGOING_SECURITY_CFM)
            DLOGD("%s AVRCP security confirm 0x%04X\n", __func__, type);
        else
            HandleAvrcpPrim(payload);
    } else if (cls == AV_PRIM) {
        if (type == AV_SET_INCOMING_SECURITY_CFM || type == AV_SET_OUTGOING_SECURITY_CFM)
            DLOGD("%s AV security confirm 0x%04X\n", __func__, type);
        else
            handleAvPrim(payload);
    } else if (cls == AVRCP_TARGET_EVENT_CLASS) {
        handleAvrcpTargetEvent(static_cast<const uint8_t *>(payload));
    } else {
        DLOGE("%s error: unhandled class 0x%04X type 0x%04X\n", __func__, cls, type);
    }
    free_message(cls, payload);
}

// ---- API ------------------------------------------------------------------------

int a2dp_IsConnected()
{
    A2dpAppInst *inst = inst_now();
    return inst ? inst->connected.load() : 0;
}

// Returns 0 only when the profile is off or there is no instance. An existing connection and a
// zero address both return 1 without posting a request.
int a2dp_Connect(BdAddr addr)
{
    A2dpAppInst *inst = inst_now();
    if (!get_profile_enabled(PROFILE_A2DP) || !inst) {
        DLOGD("%s a2dp off or a2dpAppInst == NULL\n", __func__);
        return 0;
    }
    if (inst->connected.load())
        return 1;
    if (deviceAddrIsZero(&addr))
        return 1;
    {
        // The address must be stored before av_connectband reads it back. The inner scope ends the
        // lock first, since av_connectband takes it again through connect_addr().
        A2dpGuard g(s_lock);
        inst->connectAddr = addr;
    }
    av_connectband();
    return 1;
}

void a2dp_Connect_Last()
{
    if (!inst_now()) {
        DLOGD("%s a2dpAppInst == NULL\n", __func__);
        return;
    }
    BdAddr addr{};
    get_cur_addr(&addr);
    // The current address wins and the stored one is the fallback. If the read does not return 1
    // the address is zeroed again, and a2dp_Connect then returns without a request.
    if (deviceAddrIsZero(&addr) && dovra_read_configure(CONFIG_ITEM_LAST_ADDR, &addr, sizeof addr) != 1)
        addr = BdAddr{};
    a2dp_Connect(addr);
}

int a2dp_Disconnect()
{
    A2dpAppInst *inst = inst_now();
    if (!inst || !inst->connected.load())
        return 0;
    startDisconnect();
    return 1;
}

void a2dp_MusicBackground()
{
    a2dp_player_setvol(MUSIC_VOLUME_BACKGROUND);
}

void a2dp_MusicNormal()
{
    a2dp_player_setvol(MUSIC_VOLUME_NORMAL);
}

// Scales linearly without clamping: 30 gives 0.3, the background level, and 150 would give 1.5.
void a2dp_SetMusicVol(int percent)
{
    a2dp_player_setvol((float)percent / 100.0f);
}

void a2dp_KillFilters()
{
    if (inst_now())
        filtersKill();
}

void handleAvActivateCfm(uint16_t result)
{
    if (result != 0) {
        DLOGE("%s error: AV activate failed (%u)\n", __func__, result);
        return;
    }
    bool arm;
    {
        // The flag is tested and set in one locked step, so only one caller can get arm == true;
        // the timer is added after the lock is released.
        A2dpGuard g(s_lock);
        arm = !s_initStateArmed;
        s_initStateArmed = true;
    }
    if (arm)
        sched_add_timer(INIT_STATE_TIMER_US, init_state_timer_cb, 0, nullptr);
}
