// The hands-free application's task, instance and shared operations: the
// timer slots, the call-state and audio reporters, ringing and the queries
// the other threads call.
#include "apps/hfp_app.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include "apps/hfp_charset.h"
#include "apps/audio_app.h"
#include "apps/hfp_handlers.h"
#include "apps/hfp_inst.h"
#include "core/command_handlers.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/task_table.h"
#include "profiles/hf_prim.h"
#include "stack/dm/dm_lib.h"

// Runs the hands-free task and reports call and audio changes to the rest of the service. The task
// frame builds one instance, publishes it through an atomic pointer, then takes one message per
// call off the queue, dispatches it and frees it. One mutex guards the timer slots and the
// multi-field updates; functions ending in _locked expect it held, and the reporters let go of it
// before they call the send functions. The queries read atomics without the mutex and have a fixed
// answer when there is no instance.
uint16_t hfpAppQueue = 0xFFFF;
std::atomic<HfpAppInst *> g_instData_hfp{nullptr};
std::atomic<uint8_t> hfpConnectPending{0};
std::atomic<uint8_t> hfp_connect_reported[2] = {0, 0};
int g_phonetype = 0;

int talkingPending = 0;
int wxflag = 0;
int g_cOtherCallFlag = 0;
int g_cOtherCallWaitOrHangup = 0;
int g_cOtherCallAccOffOnFlag = 0;
int SendOtherCallNumber = 0;
int FirstSendOtherCallNumber = 0;
int g_ctransferwait = 0;
int clcc_process = 0;
uint16_t g_hfp_sco_handle = HFP_SCO_NONE;
int g_hfpRinging = 0;

namespace {

constexpr uint32_t HF_FEATURES = 0x7F;
constexpr uint32_t HS_FEATURES = 0x10;
constexpr uint32_t HEADSET_OPTION = 1;

// Not recursive: code that holds it must use the _locked variants, because hfp_slot_fired,
// hfp_ringstop and the reporters take it themselves and would block on it.
std::mutex s_lock;
// Indexed by slot number and guarded by s_lock. TIMER_ID_NONE marks a slot with nothing pending,
// which is why StkHfpInit fills the table with it before the slots are used.
TimerId s_slots[HFP_SLOT_COUNT];

void real_exit(int code)
{
    exit(code);
}

void real_sleep(unsigned ms)
{
    usleep(ms * 1000u);
}

HfpExitFn s_exit = real_exit;
HfpSleepFn s_sleep = real_sleep;

// The slots that hold a timer (0, 3 and 13 never do).
bool slot_has_timer(int slot)
{
    // Doubles as the bounds check for s_slots: negative and too large numbers fail here, so
    // callers index the table right after it.
    return slot > 0 && slot < HFP_SLOT_COUNT && slot != 3 && slot != 13;
}

void reset_record(HfpConnRecord &r, uint32_t features)
{
    r.state = 0;
    r.addr = BdAddr{};
    r.audioOn.store(0);
    r.inbandRing = 1;
    r.speakerGain = 15;
    r.micGain = 15;
    r.features = features;
    r.scoHandle = HFP_SCO_NONE;
}

// Needs s_lock held. Fields are reset in place, so the published pointer stays valid; pending
// timer slots are left running. The connection-reported flags live outside the instance but belong
// to the same reset.
void reset_locked(HfpAppInst *inst)
{
    reset_record(inst->conn[HFP_ROLE_HF], HF_FEATURES);
    reset_record(inst->conn[HFP_ROLE_HS], HS_FEATURES);
    inst->currentConnection.store(HFP_NO_CONNECTION);
    inst->appQueue = hfpAppQueue;
    inst->b_talking.store(HF_CALLSTATUS_IDLE);
    inst->autoanswer = 0;
    inst->b_connect.store(disconnected_s);
    inst->b_rehuangup_call = 0;
    inst->b_dail_fail = 0;
    inst->c2cBatteryLevel = 5;
    inst->c2cAudioCodec = 1;
    inst->agFeatures = 0;
    inst->remoteName[0] = 0;
    inst->callNumber[0] = 0;
    hfp_connect_reported[0].store(0);
    hfp_connect_reported[1].store(0);
}

void free_message(MsgClass cls, void *payload)
{
    if (!payload)
        return;
    if (cls == HF_PRIM)
        hfFreePrimMembers(payload);
    pfree(payload);
}

void send_audio_line()
{
    if (getHfpAudio_state() == HFP_AUDIO_ON)
        send_voice_to_blue();
    else
        send_voice_to_phone();
}

} // namespace

std::mutex &hfp_lock()
{
    return s_lock;
}

// Null puts the real function back, so s_exit is never null and hfp_exit_process can call it
// unchecked. With a replacement that returns, hfp_exit_process returns too.
void hfp_set_exit(HfpExitFn fn)
{
    s_exit = fn ? fn : real_exit;
}

void hfp_set_sleep(HfpSleepFn fn)
{
    s_sleep = fn ? fn : real_sleep;
}

void hfp_exit_process(const char *who)
{
    DLOGD("%s ExitProcess", who);
    s_exit(0);
}

void hfp_sleep_ms(unsigned ms)
{
    s_sleep(ms);
}

void hfp_post(void *prim)
{
    sched_post_message(hfQueue, HF_PRIM, prim);
}

HfpConnRecord *hfp_record(HfpAppInst *inst, unsigned index)
{
    if (!inst || index > HFP_ROLE_HS)
        return nullptr;
    return &inst->conn[index];
}

HfpConnRecord *hfp_active_record(HfpAppInst *inst)
{
    return inst ? hfp_record(inst, inst->currentConnection.load()) : nullptr;
}

// ---- timer slots -----------------------------------------------------------

void hfp_slot_arm_locked(int slot, uint32_t delayUs, TimerFn fn)
{
    if (!slot_has_timer(slot))
        return;
    // A slot keeps one id, so a pending timer is cancelled before the new one takes its place;
    // otherwise the old one would still run and its id would be lost.
    if (s_slots[slot] != TIMER_ID_NONE)
        sched_cancel_timer(s_slots[slot], nullptr, nullptr);
    s_slots[slot] = sched_add_timer(delayUs, fn, (uint16_t)slot, nullptr);
}

void hfp_slot_cancel_locked(int slot)
{
    if (!slot_has_timer(slot))
        return;
    if (s_slots[slot] != TIMER_ID_NONE)
        sched_cancel_timer(s_slots[slot], nullptr, nullptr);
    s_slots[slot] = TIMER_ID_NONE;
}

int hfp_slot_armed_locked(int slot)
{
    return slot_has_timer(slot) && s_slots[slot] != TIMER_ID_NONE;
}

// Drops the spent id of a timer that has run. If it stayed, the slot would still count as armed,
// and for HFP_SLOT_HANGUP send_hfp_call_status would go on discarding every status but the
// hang-up.
void hfp_slot_fired(int slot)
{
    HfpGuard g(s_lock);
    if (slot_has_timer(slot))
        s_slots[slot] = TIMER_ID_NONE;
}

int get_hfp_tid(int slot)
{
    HfpGuard g(s_lock);
    if (slot == HFP_SLOT_RINGING)
        return g_hfpRinging;
    if (slot == 3 || slot == 13)
        return 0;
    if (!slot_has_timer(slot)) {
        DLOGE("%s error: tid_number(%d)", __func__, slot);
        return 0;
    }
    return (int)s_slots[slot];
}

void hfp_cancel_tid(int slot)
{
    HfpGuard g(s_lock);
    if (slot == HFP_SLOT_RINGING) {
        g_hfpRinging = 0;
        return;
    }
    if (slot < 0 || slot >= HFP_SLOT_COUNT) {
        DLOGE("%s error: number(%d)", __func__, slot);
        return;
    }
    hfp_slot_cancel_locked(slot);
}

// ---- task frame ------------------------------------------------------------

void hfp_inst_reset()
{
    HfpGuard g(s_lock);
    // Loaded with the lock held: StkHfpDeinit clears the pointer under the same lock before it
    // deletes, so the instance cannot vanish during the reset.
    HfpAppInst *inst = g_instData_hfp.load();
    if (inst)
        reset_locked(inst);
}

void StkHfpInit(void **instOut)
{
    HfpAppInst *inst = g_instData_hfp.load();
    {
        HfpGuard g(s_lock);
        if (!inst) {
            inst = new HfpAppInst{};
        } else {
            // A repeated init rebuilds the object in its own storage, so the address already
            // published stays the same and the one delete in StkHfpDeinit still matches the
            // allocation.
            inst->~HfpAppInst();
            new (inst) HfpAppInst{};
        }
        for (TimerId &t : s_slots)
            t = TIMER_ID_NONE;
        g_hfpRinging = 0;
        talkingPending = 0;
        wxflag = 0;
        g_hfp_sco_handle = HFP_SCO_NONE;
        hfp_call_control_init_locked();
        hfp_threeway_init_locked();
        hfp_chld_support_clear_locked();
        // Stored after construction, so a thread that finds a new pointer finds a built object.
        // The defaults follow in hfp_inst_reset, which takes the lock itself and therefore runs
        // after this block.
        g_instData_hfp.store(inst);
    }
    if (instOut)
        *instOut = inst;
    at_send_init();
    hfp_inst_reset();
    hfp_post(hfBuildGetC2CAdpcmLocalSupportedReq());
    hfp_post(hfBuildActivateExtReq(hfpAppQueue, HF_FEATURES, HEADSET_OPTION));
    dmSendSyncRegisterReq(hfpAppQueue, 0);
}

void StkHfpDeinit(void **instOut)
{
    DLOGD("%s", __func__);
    MsgClass cls = 0;
    void *payload = nullptr;
    while (sched_take_message(hfpAppQueue, &cls, &payload))
        free_message(cls, payload);
    at_sender_cancel();
    phonebook_deinit();
    HfpAppInst *inst;
    {
        HfpGuard g(s_lock);
        for (int s = 0; s < HFP_SLOT_COUNT; s++)
            hfp_slot_cancel_locked(s);
        inst = g_instData_hfp.exchange(nullptr);
    }
    delete inst;
    if (instOut)
        *instOut = nullptr;
}

// Limited resources: the reason a phone hears if no other user takes the offer.
constexpr uint8_t kSyncOfferPassedOn = 0x0D;

void StkHfpHandler(void **)
{
    MsgClass cls = 0;
    void *payload = nullptr;
    if (!sched_take_message(hfpAppQueue, &cls, &payload))
        return;
    HfpAppInst *inst = g_instData_hfp.load();
    if (inst) {
        HfpGuard g(s_lock);
        // The lock covers just this store. The handlers below take it themselves, so holding it
        // through the dispatch would block them.
        inst->curMsg = payload;
    }
    // A primitive starts with its type. A missing payload gives type 0, which is also the type of
    // the cleanup indication, so the null test has to stay first in the chain.
    PrimType type = payload ? *static_cast<const PrimType *>(payload) : 0;
    if (!payload) {
        DLOGE("StkHfpHandler ####### default in eventType 0x%04x #######", cls);
    } else if (cls == HF_PRIM) {
        if (type == HF_SET_INCOMING_SECURITY_CFM || type == HF_SET_OUTGOING_SECURITY_CFM)
            DLOGD("%s Security level set with result: %d\n", __func__,
                  static_cast<const HfResultInd *>(payload)->result);
        else
            handleHfPrim(payload);
    } else if (cls == CM_PRIM) {
        DLOGD("%s CM_PRIM 0x%04x dropped", __func__, type);
    } else if (cls == CLASS_DM && type == DM_SYNC_CONNECT_IND) {
        // The application registers for synchronous links only to hear of
        // them; an offer belongs to the profile that armed its link, so it is
        // passed on to the next registered user.
        const DmSyncConnectInd *ind = static_cast<const DmSyncConnectInd *>(payload);
        dmSendSyncConnectRes(&ind->addr, 0, 0, 0, 0, 0, 0, 0, kSyncOfferPassedOn);
    } else if (cls == CLASS_CLEANUP && type == 0) {
        DLOGD("%s (Environment cleanup indication received)\n", __func__);
        hfp_inst_reset();
    } else {
        DLOGE("StkHfpHandler ####### default in eventType 0x%04x #######", cls);
    }
    if (inst) {
        HfpGuard g(s_lock);
        // Cleared before free_message, or curMsg would be left pointing at freed memory.
        inst->curMsg = nullptr;
    }
    free_message(cls, payload);
}

// ---- queries ---------------------------------------------------------------

int getHfpAudio_state()
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst)
        return HFP_AUDIO_OFF;
    // One load serves both the range check and the array index; with two, a change by another
    // thread in between could index past conn.
    unsigned index = inst->currentConnection.load();
    if (index > HFP_ROLE_HS)
        return HFP_AUDIO_OFF;
    return inst->conn[index].audioOn.load() == 1 ? HFP_AUDIO_ON : HFP_AUDIO_OFF;
}

int getHfpTalking_state()
{
    HfpAppInst *inst = g_instData_hfp.load();
    return inst ? inst->b_talking.load() : 0;
}

int hfp_IsConnected()
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst)
        return 0;
    unsigned index = inst->currentConnection.load();
    return (index <= HFP_ROLE_HS || inst->b_connect.load() == connected_hf_s) ? 1 : 0;
}

int getHfpConnect_state()
{
    HfpAppInst *inst = g_instData_hfp.load();
    return inst ? inst->b_connect.load() : 0;
}

int getHfpCurrentConnection()
{
    HfpAppInst *inst = g_instData_hfp.load();
    return inst ? (int)inst->currentConnection.load() : (int)HFP_NO_CONNECTION;
}

// ---- reporters -------------------------------------------------------------

void setCurConnectedHfpRemoteName(const char *name)
{
    HfpGuard g(s_lock);
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst || !name)
        return;
    size_t n = strnlen(name, HFP_REMOTE_NAME_MAX);
    memcpy(inst->remoteName, name, n);
    inst->remoteName[n] = 0;
}

// Must be called without the lock. The new state is stored under it, and the send functions run
// after it is released. While the hang-up slot is armed, a status other than DOVRA_HANGUP is
// dropped, so a late calling or talking report cannot revive a call that is being ended.
void send_hfp_call_status(int code, const char *number)
{
    // A local copy, cut to fit and empty for null. It stays readable after the hang-up branch
    // clears inst->callNumber, so a caller may pass that very buffer.
    char num[HFP_CALL_NUMBER_SIZE];
    snprintf(num, sizeof num, "%s", number ? number : "");
    DLOGD("%s code(%d) number(%s)", __func__, code, num);
    HfpAppInst *inst = g_instData_hfp.load();
    HfpGuard g(s_lock);
    if (hfp_slot_armed_locked(HFP_SLOT_HANGUP) && code != DOVRA_HANGUP) {
        DLOGD("%s Because Cur hanguping, so %d != DOVRA_HANGUP return", __func__, code);
        return;
    }
    bool voice = g_voiceDialActive.load() != 0;
    switch (code) {
    case DOVRA_CALLING:
        hfp_slot_cancel_locked(HFP_SLOT_DIAL);
        if (inst)
            inst->b_talking.store(HF_CALLSTATUS_CALLING);
        if (wxflag || voice) {
            DLOGD("%s DOVRA_TALKING WX(%d) || VOICECALL(%d) PROCESS", __func__, wxflag, voice ? 1 : 0);
            return;
        }
        g.unlock();
        send_outgoing_call(num);
        send_outgoing_number(num);
        send_audio_line();
        return;
    case DOVRA_TALKING:
        if (inst)
            inst->b_talking.store(HF_CALLSTATUS_TALKING);
        if (wxflag || voice) {
            DLOGD("%s DOVRA_TALKING WX(%d) || VOICECALL(%d) PROCESS", __func__, wxflag, voice ? 1 : 0);
            g.unlock();
            // The calling branch withholds the number while one of these flags is set, so one goes
            // out here ahead of the talking report.
            send_outgoing_number("++++");
            send_talking(num);
            return;
        }
        g.unlock();
        send_talking(num);
        send_audio_line();
        return;
    case DOVRA_HANGUP: {
        FirstSendOtherCallNumber = 0;
        g_micMute.store(0);
        // Cancelling HFP_SLOT_HANGUP also lifts the filter at the top, so the statuses of the next
        // call get through again.
        for (int s : {HFP_SLOT_CLIP, HFP_SLOT_CLCC, HFP_SLOT_HANGUP, HFP_SLOT_HANGUP_QUARTER, HFP_SLOT_HANGUP_OTHER})
            hfp_slot_cancel_locked(s);
        bool testDisconnect = false;
        if (inst) {
            if (g_testMode) {
                // Has to be read before b_talking goes idle below. A repeated hang-up finds it
                // idle and starts no second disconnect.
                if (inst->b_talking.load() != HF_CALLSTATUS_IDLE)
                    testDisconnect = true;
                else
                    DLOGD("%s Because cur not talking, so testmode process invali", __func__);
            }
            inst->callNumber[0] = 0;
            inst->b_rehuangup_call = 0;
            inst->b_talking.store(HF_CALLSTATUS_IDLE);
            hfp_threeway_cancel_timers_locked();
            inst->b_call_another = 0;
            clcc_process = 0;
            g_cOtherCallWaitOrHangup = 0;
            g_cOtherCallAccOffOnFlag = 0;
            inst->otherNumber[0] = 0;
            inst->otherNumberLen = 0;
        }
        if (testDisconnect)
            sched_add_timer(2000000, hfp_test_disconnect, 0, nullptr);
        bool wasWx = wxflag != 0;
        wxflag = 0;
        // hfp_ringstop takes the lock itself, so this release has to come first.
        g.unlock();
        hfp_ringstop();
        if (wasWx)
            DLOGD("%s DOVRA_HANGUP WX PROCESS", __func__);
        send_hangup(num);
        return;
    }
    case DOVRA_INCOMING:
        // Set before send_incoming, because hfp_ring rings in this state and in no other.
        if (inst)
            inst->b_talking.store(HF_CALLSTATUS_INCOMMING);
        hfp_slot_cancel_locked(HFP_SLOT_CLIP);
        g.unlock();
        send_incoming(num);
        return;
    default:
        DLOGE("%s error: code(%d)", __func__, code);
        return;
    }
}

// Moves the sound between phone and car and settles voice dialling with it: sound reaching the car
// turns a requested voice dial into an active one, and sound going back to the phone ends an
// active one. The flags change under the lock, while the reports go out after it, the call report
// ahead of the audio one.
void send_hfp_audio_status(int code)
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (code == HFP_AUDIO_STATUS_PHONE) {
        bool hangup = false;
        {
            HfpGuard g(s_lock);
            if (g_voiceDialActive.load()) {
                TimerId t = g_voiceDialTimerId.exchange(TIMER_ID_NONE);
                if (t != TIMER_ID_NONE)
                    sched_cancel_timer(t, nullptr, nullptr);
                g_voiceDialActive.store(0);
                g_voiceDialRequested.store(0);
                if (inst)
                    inst->b_talking.store(HF_CALLSTATUS_IDLE);
                wxflag = 0;
                hangup = true;
            }
        }
        if (hangup) {
            send_hangup("");
            DLOGD("%s voice close check wxprocess reset", __func__);
        }
        send_voice_to_phone();
    } else if (code == HFP_AUDIO_STATUS_CAR) {
        bool talking = false;
        {
            HfpGuard g(s_lock);
            if (g_voiceDialRequested.load()) {
                TimerId t = g_voiceDialTimerId.exchange(TIMER_ID_NONE);
                if (t != TIMER_ID_NONE)
                    sched_cancel_timer(t, nullptr, nullptr);
                g_voiceDialActive.store(1);
                if (inst)
                    inst->b_talking.store(HF_CALLSTATUS_TALKING);
                talking = true;
            }
        }
        if (talking)
            send_talking("");
        send_voice_to_blue();
    } else {
        DLOGE("%s error: ", __func__);
    }
}

void hfp_audio_on_check(uint16_t, void *)
{
    HfpAppInst *inst = g_instData_hfp.load();
    HfpConnRecord *r = hfp_active_record(inst);
    if (r && r->audioOn.load() == 1)
        send_hfp_audio_status(HFP_AUDIO_STATUS_CAR);
    else
        DLOGD("Cur Sco disconnect, so return");
}

// The call may have been answered or ended by the time this runs. Then the ringing flag is cleared
// instead, and get_hfp_tid reports the ringing slot as 0.
void hfp_ring()
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (inst && inst->b_talking.load() == HF_CALLSTATUS_INCOMMING) {
        send_ring();
        ring_start();
    } else {
        HfpGuard g(s_lock);
        g_hfpRinging = 0;
    }
}

void hfp_ringstop()
{
    send_ringstop();
    ring_stop();
    HfpGuard g(s_lock);
    g_hfpRinging = 0;
}
