// The hands-free manager's call, audio, volume, indicator and call-list
// indications, turned into the call state and its lines. They run on the
// scheduler thread; state is read and written under the application lock,
// which is released before every reporter, sender and post.
#include <cstdio>
#include <cstring>

#include "apps/hfp_handlers.h"
#include "apps/hfp_inst.h"
#include "apps/hfp_voice.h"
#include "apps/sco_plc.h"
#include "core/config_store.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "stack/hci/hci_adapter.h"

namespace {

// Scheduler delays are given in microseconds, so these two factors turn the waits below into that
// unit: 200 * MS_US is 200000. The two waits with the _S suffix stay in whole seconds, because the
// query functions that take them multiply by SEC_US themselves.
constexpr uint32_t MS_US = 1000;
constexpr uint32_t SEC_US = 1000000;
constexpr uint32_t SETUP_CHECK_US = 200 * MS_US;
constexpr uint32_t CLCC_FIRST_US = 200 * MS_US;
constexpr uint32_t CLCC_SECOND_US = 500 * MS_US;
constexpr uint32_t AUDIO_CHECK_US = 500 * MS_US;
constexpr uint32_t REJECT_AGAIN_US = 1 * SEC_US;
constexpr uint32_t OTHER_CALL_US = 1 * SEC_US;
constexpr int CLIP_WAIT_S = 12;
constexpr int CLCC_WAIT_S = 6;
constexpr int MAJOR_CLASS_COMPUTER = 1;
constexpr int BATTERY_FULL = 5;

// The result can be null, so each handler tests it before it touches the record.
HfpConnRecord *record_of(uint8_t role)
{
    return hfp_record(g_instData_hfp.load(), role);
}

bool active_audio_on(HfpAppInst *inst)
{
    HfpConnRecord *r = hfp_active_record(inst);
    return r && r->audioOn.load() == 1;
}

// Taking the array by reference keeps sizeof at the full HFP_CALL_NUMBER_SIZE. A longer number is
// cut and still terminated, and a null number becomes an empty text.
void copy_number(char (&out)[HFP_CALL_NUMBER_SIZE], const char *number)
{
    snprintf(out, sizeof out, "%s", number ? number : "");
}

bool dial_char(char c)
{
    return (c >= '0' && c <= '9') || c == '#' || c == '*' || c == '+';
}

void post_clcc(HfpAppInst *inst)
{
    // One read serves both the test and the command, so a connection that drops in between cannot
    // put HFP_NO_CONNECTION into the built command.
    uint8_t cc = inst->currentConnection.load();
    if (cc == HFP_NO_CONNECTION)
        return;
    hfp_post(hfBuildClccCmd(cc));
}

// Runs twice for each query, from the plain timers that hfp_query_clcc_delay adds. Nothing keeps a
// handle to those timers, so the callback itself decides whether the question still matters. If
// the 200 ms query has already brought the number, the 500 ms run finds callNumber filled and
// sends nothing; an ended call stops it the same way.
void hfp_clcc(uint16_t, void *)
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst)
        return;
    {
        HfpGuard g(hfp_lock());
        int talking = inst->b_talking.load();
        if (talking == HF_CALLSTATUS_IDLE || inst->callNumber[0]) {
            DLOGD("%s error: becaiuse cur not talking(%d) || number is not null(%d), so return", __func__, talking,
                  inst->callNumber[0] ? 1 : 0);
            return;
        }
        hfp_other_clcc_cancel_locked();
    }
    post_clcc(inst);
}

// The 6 s checks of a call whose number never came.
void clcc_delay_check(uint16_t slot, int state, const char *who)
{
    // Noted before the instance test, so the slot is told of its expiry even when there is no
    // instance left to work on.
    hfp_slot_fired(slot);
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst)
        return;
    if (active_audio_on(inst))
        send_hfp_audio_status(HFP_AUDIO_STATUS_CAR);
    // The slot was armed for the state the call had at that time. If the state has moved on since,
    // no call is reported; the check armed for a talking call also puts the state back to idle.
    if (inst->b_talking.load() != state) {
        if (state == HF_CALLSTATUS_TALKING) {
            DLOGE("%s error: because 10s Delay clcc erro .so set talking HF_CALLSTATUS_IDLE", who);
            inst->b_talking.store(HF_CALLSTATUS_IDLE);
        } else {
            DLOGE("%s error: because 10s Delay clcc erro", who);
        }
        return;
    }
    // A call line should not come before the connected line. If the connection has not been
    // reported yet, its own timer is cancelled and the report is made here, ahead of the call.
    if (!hfp_connect_reported[0].load()) {
        hfp_cancel_tid(HFP_SLOT_CONNECTED);
        send_hfp_connected(0, nullptr);
    }
    send_hfp_call_status(DOVRA_CALLING, "unknown");
}

void hfp_Query_clcc_delay_talking(uint16_t slot, void *)
{
    clcc_delay_check(slot, HF_CALLSTATUS_TALKING, __func__);
}

void hfp_Query_clcc_delay_calling(uint16_t slot, void *)
{
    clcc_delay_check(slot, HF_CALLSTATUS_CALLING, __func__);
}

// Fallback for an incoming call whose number never arrived: it is reported as "Unknown" when the
// wait ends. The next callsetup indicator or call-list entry cancels the slot before that.
void hfp_Query_clip_delay_handle(uint16_t slot, void *)
{
    hfp_slot_fired(slot);
    send_hfp_call_status(DOVRA_INCOMING, "Unknown");
}

void wx_callsetup_process(uint16_t slot, void *)
{
    hfp_slot_fired(slot);
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst)
        return;
    char num[HFP_CALL_NUMBER_SIZE];
    {
        // The flag is cleared and the number copied in one locked step, so the report below can
        // use the copy after the lock is gone. A number that is still missing sends nothing here;
        // the longer call-list check started with the set-up covers that case.
        HfpGuard g(hfp_lock());
        wxflag = 0;
        memcpy(num, inst->callNumber, sizeof num);
    }
    if (!num[0]) {
        DLOGD("%s clcc err, so set wxflag", __func__);
        return;
    }
    DLOGD("%s cur wx disnable, so send calling", __func__);
    send_hfp_call_status(DOVRA_CALLING, num);
}

// An outgoing set-up without a number: nothing for 200 ms.
void setup_check_locked()
{
    // Lock held by the caller. The flag and the slot are set together, and callsetup value 3 tests
    // both before it starts another wait.
    wxflag = 1;
    DLOGD("%s CHECK WX TIME(%d)", "hfp_callsetup", 200);
    hfp_slot_arm_locked(HFP_SLOT_CALLSETUP, SETUP_CHECK_US, wx_callsetup_process);
}

// Values follow the standard callsetup indicator: 0 no set-up, 1 incoming, 2 outgoing, 3 remote
// end alerted. State and number are copied under the lock, the decision is made from the copies,
// and each branch unlocks before it reports or starts a query, since the query functions take the
// same lock.
void callsetup(HfpAppInst *inst, uint8_t value)
{
    HfpGuard g(hfp_lock());
    hfp_slot_cancel_locked(HFP_SLOT_CLIP);
    int talking = inst->b_talking.load();
    // The value 3 in b_call_another marks that a second call exists. Set-up changes then concern
    // that call, so the branches for a single call must not run.
    bool second = inst->b_call_another == 3;
    char num[HFP_CALL_NUMBER_SIZE];
    memcpy(num, inst->callNumber, sizeof num);
    switch (value) {
    case 0:
        if (second) {
            if (talking == HF_CALLSTATUS_IDLE) {
                g.unlock();
                send_hfp_call_status(DOVRA_HANGUP, nullptr);
                return;
            }
            // With flag 0 or 1 the call list is asked at once instead of waiting for the timer.
            // The pending timer for that query is cancelled first because its callback is the very
            // function called below, and the query would otherwise go out twice. Other flag values
            // just arm the one-second timer that settles which call is left.
            bool clccNow = g_cOtherCallFlag == 0 || g_cOtherCallFlag == 1;
            if (clccNow) {
                hfp_other_clcc_cancel_locked();
                if (g_cOtherCallFlag == 1)
                    g_cOtherCallFlag = 0;
            }
            hfp_other_call_arm_locked(OTHER_CALL_US);
            g.unlock();
            if (clccNow)
                handle_otherCall_clcc(0, nullptr);
            return;
        }
        // Set-up ended while the call was still dialling or ringing, so it was never answered and
        // counts as hung up. With talkingPending set the call was answered and waits for its
        // number, so the end of set-up is not its end. A call that is already talking falls
        // through to the log line for the same reason.
        if (talking == HF_CALLSTATUS_CALLING || talking == HF_CALLSTATUS_INCOMMING) {
            if (inst->currentConnection.load() == HFP_NO_CONNECTION || talkingPending) {
                DLOGD("%s Because send_talking(%d), so return", __func__, talkingPending);
                return;
            }
            inst->b_rehuangup_call = 0;
            g.unlock();
            send_hfp_call_status(DOVRA_HANGUP, nullptr);
            return;
        }
        DLOGD("%s Because %s, so return", __func__, talking ? "talking" : "idle");
        return;
    case 1: {
        bool report = false;
        bool clccWait = false;
        if (!second && talking == HF_CALLSTATUS_IDLE) {
            if (num[0]) {
                report = true;
            } else {
                // For this state hfp_query_clcc_delay sends its two queries but arms no six-second
                // check. The 12 s clip wait started below is what finally reports an incoming call
                // without a number.
                inst->b_talking.store(HF_CALLSTATUS_INCOMMING);
                clccWait = true;
            }
            hfp_other_clcc_cancel_locked();
        }
        DLOGD("%s Incomming call(%d)", __func__, report ? 1 : 0);
        g.unlock();
        if (report)
            send_hfp_call_status(DOVRA_INCOMING, num);
        if (clccWait)
            hfp_query_clcc_delay(CLCC_WAIT_S);
        if (!second)
            hfp_query_clip_delay(CLIP_WAIT_S);
        return;
    }
    case 2: {
        // An outgoing set-up during a talking call is a second call. It is marked and nothing is
        // reported here, so the line of the first call stays as it is.
        if (talking == HF_CALLSTATUS_TALKING) {
            if (inst->b_call_another == 0)
                inst->b_call_another = 3;
            DLOGD("%s The Othercall calling", __func__);
            return;
        }
        // The phone has started the call, so the dial attempt did not fail and its timer must not
        // fire.
        inst->b_dail_fail = 0;
        hfp_slot_cancel_locked(HFP_SLOT_DIAL);
        bool check = false;
        if (!num[0]) {
            // The state has to be CALLING before hfp_query_clcc_delay runs below, because that
            // function picks the check it arms from b_talking.
            inst->b_talking.store(HF_CALLSTATUS_CALLING);
            setup_check_locked();
            check = true;
        }
        hfp_other_clcc_cancel_locked();
        bool audio = active_audio_on(inst);
        g.unlock();
        if (audio)
            send_hfp_audio_status(HFP_AUDIO_STATUS_CAR);
        if (check)
            hfp_query_clcc_delay(CLCC_WAIT_S);
        else
            send_hfp_call_status(DOVRA_CALLING, num);
        return;
    }
    case 3: {
        inst->b_dail_fail = 0;
        hfp_slot_cancel_locked(HFP_SLOT_DIAL);
        bool report = false;
        bool clccWait = false;
        // Normally value 2 came first. After a 2 without a number the state is already CALLING, so
        // this branch is skipped and a 3 does no more than cancel timers. When 2 was missed the
        // state is still idle, and the work is done here.
        if (talking == HF_CALLSTATUS_IDLE) {
            if (num[0]) {
                report = true;
            } else {
                inst->b_talking.store(HF_CALLSTATUS_CALLING);
                // A wait already running keeps its original deadline instead of being pushed back
                // another 200 ms.
                if (!wxflag && !hfp_slot_armed_locked(HFP_SLOT_CALLSETUP))
                    setup_check_locked();
                clccWait = true;
            }
        }
        hfp_other_clcc_cancel_locked();
        g.unlock();
        if (report)
            send_hfp_call_status(DOVRA_CALLING, num);
        if (clccWait)
            hfp_query_clcc_delay(CLCC_WAIT_S);
        return;
    }
    default:
        return;
    }
}

// Values of the call indicator: 1 means a call is active, 0 that none is. A 2 is treated like an
// outgoing call, without the 200 ms wait that callsetup uses. Without a current connection the
// indicator is ignored.
void call(HfpAppInst *inst, uint8_t value)
{
    if (inst->currentConnection.load() == HFP_NO_CONNECTION)
        return;
    switch (value) {
    case 1: {
        {
            HfpGuard g(hfp_lock());
            // The call was answered within the 200 ms wait. Dropping the timer keeps a late
            // calling line from following the talking line.
            if (hfp_slot_armed_locked(HFP_SLOT_CALLSETUP)) {
                DLOGD("%s Because cur wx enable, so skip cur talking", "hfp_call");
                hfp_slot_cancel_locked(HFP_SLOT_CALLSETUP);
            }
        }
        hfp_ringstop();
        char num[HFP_CALL_NUMBER_SIZE];
        bool sent;
        {
            HfpGuard g(hfp_lock());
            // A repeated call=1 for a call already talking ends here, so it is not reported twice.
            if (inst->b_talking.load() == HF_CALLSTATUS_TALKING)
                return;
            memcpy(num, inst->callNumber, sizeof num);
            // The quick path needs both a reported connection and a known number. Otherwise the
            // connected timer is cancelled, so that it cannot add its own report to the one made
            // below.
            sent = hfp_connect_reported[0].load() != 0;
            if (sent && num[0]) {
                g.unlock();
                DLOGD("%s Talking number=%s,%s", "hfp_call", num, "");
                send_hfp_call_status(DOVRA_TALKING, num);
                return;
            }
            hfp_slot_cancel_locked(HFP_SLOT_CONNECTED);
        }
        if (!sent) {
            BdAddr a{};
            get_cur_addr(&a);
            char name[HFP_REMOTE_NAME_MAX + 1];
            {
                HfpGuard g(hfp_lock());
                memcpy(name, inst->remoteName, sizeof name);
            }
            send_hfp_connect_status(&a, name, HFP_REPORT_CONNECTED);
            hfp_connect_reported[1].store(1);
        }
        if (num[0]) {
            send_hfp_call_status(DOVRA_TALKING, num);
        } else {
            {
                // State first, query second: hfp_query_clcc_delay reads b_talking to choose the
                // talking check. talkingPending tells hfp_clcc_single_call that this call was
                // answered before its number was known.
                HfpGuard g(hfp_lock());
                inst->b_talking.store(HF_CALLSTATUS_TALKING);
                talkingPending = 1;
            }
            hfp_query_clcc_delay(CLCC_WAIT_S);
        }
        HfpGuard g(hfp_lock());
        hfp_other_clcc_cancel_locked();
        return;
    }
    case 2: {
        DLOGD("%s call == 2(Calling)", "hfp_call");
        char num[HFP_CALL_NUMBER_SIZE];
        {
            HfpGuard g(hfp_lock());
            memcpy(num, inst->callNumber, sizeof num);
            if (!num[0])
                inst->b_talking.store(HF_CALLSTATUS_CALLING);
        }
        if (num[0])
            send_hfp_call_status(DOVRA_CALLING, num);
        else
            hfp_query_clcc_delay(CLCC_WAIT_S);
        return;
    }
    case 0: {
        HfpGuard g(hfp_lock());
        DLOGD("%s call == 0 is instData->b_call_another[%d]", "hfp_call", inst->b_call_another);
        // With a second call in play, call=0 does not settle the matter. Flag 0 means hang up now;
        // any other flag is cleared, the one-second timer is armed and the call list is asked
        // which call remains.
        if (inst->b_call_another == 3) {
            if (g_cOtherCallFlag == 0) {
                g.unlock();
                send_hfp_call_status(DOVRA_HANGUP, nullptr);
                return;
            }
            hfp_other_call_arm_locked(OTHER_CALL_US);
            g_cOtherCallFlag = 0;
            g.unlock();
            post_clcc(inst);
            return;
        }
        // Decided before the state is overwritten, since after the store of idle below nothing
        // would show that a call had existed. The guard is released for the two reports and taken
        // again for the store.
        bool ended = hfp_connect_reported[0].load() && inst->b_talking.load() != HF_CALLSTATUS_IDLE;
        g.unlock();
        if (ended) {
            send_hfp_audio_status(HFP_AUDIO_STATUS_PHONE);
            send_hfp_call_status(DOVRA_HANGUP, nullptr);
        }
        g.lock();
        inst->b_talking.store(HF_CALLSTATUS_IDLE);
        inst->b_rehuangup_call = 0;
        return;
    }
    default:
        return;
    }
}

// A +CHLD answer that came before its connection.
bool s_chldPending = false;

// Bit 0x02 of the features in the hands-free record selects the command: features 0x0A has it and
// gives AT+CCWA=1, 0x09 lacks it and gives AT+CCWA=0. The bit is read under the lock and the
// command sent after it.
void send_call_waiting(HfpAppInst *inst)
{
    bool waiting;
    {
        HfpGuard g(hfp_lock());
        waiting = (inst->conn[HFP_ROLE_HF].features & 0x02) != 0;
    }
    at_send_cmd(waiting ? "AT+CCWA=1\r" : "AT+CCWA=0\r");
}

// The quoted number of a call-list entry, read within the entry's length:
// the text after the first double quote up to the next, when it begins as a
// dialled number does; empty otherwise.
void clcc_number(const HfClccInd *ind, char (&out)[HFP_CALL_NUMBER_SIZE])
{
    // Emptied first, so each early return below leaves a valid empty text. Example: the eight
    // characters "555012" with their quotes give n = 8, from at offset 1, left = 7, the closing
    // quote at offset 7 and len = 6.
    out[0] = 0;
    if (!ind->number || ind->numberLength == 0)
        return;
    size_t n = strnlen(ind->number, ind->numberLength);
    const char *q = static_cast<const char *>(memchr(ind->number, '"', n));
    if (!q)
        return;
    const char *from = q + 1;
    size_t left = n - (size_t)(from - ind->number);
    // The length is tested before the character is read: a quote as the last character leaves
    // nothing behind it to look at.
    if (left == 0 || !dial_char(*from))
        return;
    const char *to = static_cast<const char *>(memchr(from, '"', left));
    // Without a closing quote the rest of the entry is taken. The cap below then leaves room for
    // the terminator.
    size_t len = to ? (size_t)(to - from) : left;
    if (len > sizeof out - 1)
        len = sizeof out - 1;
    memcpy(out, from, len);
    out[len] = 0;
}

} // namespace

// Starts two quick call-list queries and one late check. While a check is armed, further requests
// are refused, so repeated indicators do not pile up queries. The late check exists for talking
// and calling; in other states the queries go out alone. The lock is taken here, so callers must
// have released it.
void hfp_query_clcc_delay(int seconds)
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst)
        return;
    HfpGuard g(hfp_lock());
    if (hfp_slot_armed_locked(HFP_SLOT_CLCC)) {
        DLOGE("%s error: already send clcc", __func__);
        return;
    }
    sched_add_timer(CLCC_FIRST_US, hfp_clcc, 0, nullptr);
    sched_add_timer(CLCC_SECOND_US, hfp_clcc, 0, nullptr);
    int talking = inst->b_talking.load();
    if (talking == HF_CALLSTATUS_TALKING)
        hfp_slot_arm_locked(HFP_SLOT_CLCC, (uint32_t)seconds * SEC_US, hfp_Query_clcc_delay_talking);
    else if (talking == HF_CALLSTATUS_CALLING)
        hfp_slot_arm_locked(HFP_SLOT_CLCC, (uint32_t)seconds * SEC_US, hfp_Query_clcc_delay_calling);
}

void hfp_query_clip_delay(int seconds)
{
    HfpGuard g(hfp_lock());
    // An armed wait is left alone, so repeated calls do not move its deadline.
    if (!hfp_slot_armed_locked(HFP_SLOT_CLIP))
        hfp_slot_arm_locked(HFP_SLOT_CLIP, (uint32_t)seconds * SEC_US, hfp_Query_clip_delay_handle);
}

void hfp_clcc_single_call(uint8_t index, const char *number)
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst)
        return;
    char num[HFP_CALL_NUMBER_SIZE];
    copy_number(num, number);
    int talking;
    bool pending;
    bool audio;
    {
        HfpGuard g(hfp_lock());
        pending = talkingPending != 0;
        // Entry 2 is normally not the single call. It is accepted while an answered call still
        // waits for its number.
        if (index == 2 && !pending)
            return;
        memcpy(inst->callNumber, num, sizeof num);
        talking = inst->b_talking.load();
        audio = active_audio_on(inst);
        // Cleared in the same locked step that read it, so a later entry does not send the calling
        // line again.
        talkingPending = 0;
    }
    switch (talking) {
    case HF_CALLSTATUS_TALKING:
        // This call was answered before a number was known, so the calling line is sent now, ahead
        // of the talking line. Example: call=1 without a number, then an entry with 555012, gives
        // calling 555012 followed by talking 555012.
        if (pending)
            send_hfp_call_status(DOVRA_CALLING, num);
        if (audio)
            send_hfp_audio_status(HFP_AUDIO_STATUS_CAR);
        send_hfp_call_status(DOVRA_TALKING, num);
        break;
    case HF_CALLSTATUS_INCOMMING:
        if (audio)
            send_hfp_audio_status(HFP_AUDIO_STATUS_CAR);
        send_hfp_call_status(DOVRA_INCOMING, num);
        break;
    case HF_CALLSTATUS_CALLING:
        if (audio)
            send_hfp_audio_status(HFP_AUDIO_STATUS_CAR);
        send_hfp_call_status(DOVRA_CALLING, num);
        break;
    // No call is going on: the number has been stored, but no line is sent.
    default:
        break;
    }
}

void handle_hfp_DeactivateCfm(void *)
{
    hfp_inst_reset();
}

void handle_hfp_AudioInd(void *)
{
    DLOGE("%s error: RECEIVED HF_AUDIO_IND\n", __func__);
}

void handle_hfp_AudioExtInd(void *prim)
{
    const HfAudioExtInd *ind = static_cast<const HfAudioExtInd *>(prim);
    HfpAppInst *inst = g_instData_hfp.load();
    HfpConnRecord *r = record_of(ind->connIndex);
    if (!inst || !r)
        return;
    bool on = ind->audio != 0;
    {
        HfpGuard g(hfp_lock());
        r->audioOn.store(on ? 1 : 0);
        r->scoHandle = ind->scoHandle;
        DLOGD("%s %s Audio is %s linktype(%i) rehuangup(%i) handle(%02x)\n", __func__,
              ind->connIndex == HFP_ROLE_HF ? "HF" : "HS", on ? "on" : "off", ind->linkType, inst->b_rehuangup_call,
              ind->scoHandle);
        if (on) {
            g_hfp_sco_handle = ind->scoHandle;
            // One shot: the mark is cleared before the timer is added, so a second audio-on does
            // not schedule another hang-up. Audio going off drops the mark as well.
            if (inst->b_rehuangup_call == 1) {
                inst->b_rehuangup_call = 0;
                sched_add_timer(REJECT_AGAIN_US, hfp_reject_process, 0, nullptr);
            }
        } else {
            inst->b_rehuangup_call = 0;
            g_hfp_sco_handle = HFP_SCO_NONE;
        }
    }
    if (on) {
        hfp_ringstop();
        // Concealment state and audio processing are made ready before the voice handler is
        // registered, so the first packet delivered to it does not meet leftovers of the previous
        // link. Switching off runs the other way round: the handler goes first, then the
        // processing stops.
        sco_plc_reset();
        apm_start(apm_hk_get(nullptr));
        hciRegisterScoHandler(ind->scoHandle, inComingScoSound);
        sched_add_timer(AUDIO_CHECK_US, hfp_audio_on_check, 0, nullptr);
    } else {
        send_hfp_audio_status(HFP_AUDIO_STATUS_PHONE);
        hciUnregisterScoHandler(ind->scoHandle);
        apm_stop();
    }
}

void handle_hfp_SpeakerVolumeInd(void *prim)
{
    const HfVolumeInd *ind = static_cast<const HfVolumeInd *>(prim);
    HfpConnRecord *r = record_of(ind->role);
    if (!r)
        return;
    HfpGuard g(hfp_lock());
    r->speakerGain = ind->gain;
    DLOGD("%s %s Speaker vol change to: %i\n", __func__, ind->role == HFP_ROLE_HF ? "HF" : "HS", ind->gain);
}

void handle_hfp_MicVolumeInd(void *prim)
{
    const HfVolumeInd *ind = static_cast<const HfVolumeInd *>(prim);
    HfpConnRecord *r = record_of(ind->role);
    if (!r)
        return;
    HfpGuard g(hfp_lock());
    r->micGain = ind->gain;
}

// The phone repeats RING while a call is waiting. g_hfpRinging lets the first one start the ring
// and the report, while auto-answer is offered each time.
void handle_hfp_RingInd(void *)
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst)
        return;
    bool first;
    int major;
    {
        HfpGuard g(hfp_lock());
        first = g_hfpRinging == 0;
        major = get_major_device_class((uint32_t)inst->remoteCod);
    }
    if (first) {
        hfp_ring();
        // A remote device of the computer class gets its incoming line here, with the fixed number
        // "0000", rather than waiting for a caller number.
        if (major == MAJOR_CLASS_COMPUTER) {
            DLOGD("%s current is pc\n", __func__);
            send_hfp_call_status(DOVRA_INCOMING, "0000");
        }
        HfpGuard g(hfp_lock());
        g_hfpRinging = 1;
    }
    hfp_AutoAnswerStart();
}

void handle_hfp_CievInd(void *prim)
{
    const HfCievInd *ind = static_cast<const HfCievInd *>(prim);
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst)
        return;
    char name[HF_INDICATOR_NAME_MAX + 1];
    // The name may fill its field without a terminator, so its length is bounded and a terminated
    // copy is compared below.
    size_t n = strnlen(ind->name, HF_INDICATOR_NAME_MAX);
    memcpy(name, ind->name, n);
    name[n] = 0;
    uint8_t value = ind->value;
    DLOGD("CIEV----%s = %d ,connect(%d) CurCall(%d) OtherCall(%d)--(%d)--", name, value,
          inst->currentConnection.load(), inst->b_talking.load(), inst->b_call_another, g_cOtherCallFlag);
    // Done for whatever indicator arrives, including names not handled below: each one shows that
    // the link is alive.
    watchdog_connecting_count.store(0);
    if (strcmp(name, "signal") == 0) {
        g_signalLevel = value;
        send_signal_battery();
    } else if (strcmp(name, "battchg") == 0) {
        // Levels below full are raised by one, so 3 becomes 4 while 5 stays 5. The phone type
        // named in the test has its value passed on unchanged.
        g_batteryLevel = (value == BATTERY_FULL || g_phonetype == PHONE_TYPE_APPLE) ? value : value + 1;
        send_signal_battery();
    } else if (strcmp(name, "callheld") == 0) {
        hfp_callheld(value);
    } else if (strcmp(name, "callsetup") == 0) {
        callsetup(inst, value);
    } else if (strcmp(name, "call") == 0) {
        call(inst, value);
    }
}

void handle_hfp_ChldSupportInd(void *prim)
{
    const HfChldSupportInd *ind = static_cast<const HfChldSupportInd *>(prim);
    HfpAppInst *inst = g_instData_hfp.load();
    DLOGD("%s CHLD Support: %.*s\n", __func__, (int)strnlen(ind->text, HF_CHLD_TEXT_MAX), ind->text);
    if (!inst)
        return;
    {
        HfpGuard g(hfp_lock());
        // The manager reports the phone's +CHLD during the service-level
        // set-up, before the connection itself: the answer waits for it.
        if (inst->currentConnection.load() != HFP_ROLE_HF) {
            s_chldPending = true;
            return;
        }
    }
    send_call_waiting(inst);
}

void hfp_chld_support_clear_locked()
{
    s_chldPending = false;
}

void hfp_chld_support_connected()
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst)
        return;
    {
        HfpGuard g(hfp_lock());
        // The flag is taken and cleared under one lock, so a held-back answer leads to at most one
        // command. If the current connection is not the hands-free one, the answer is dropped, not
        // kept for later.
        bool pending = s_chldPending;
        s_chldPending = false;
        if (!pending || inst->currentConnection.load() != HFP_ROLE_HF)
            return;
    }
    send_call_waiting(inst);
}

// Handles one call-list entry per message. An entry that reveals a second call goes to
// OtherCallFunc, an entry with a number while a second call exists goes to clcc_OtherCallFunc, and
// the rest are taken as the single call.
void handle_hfp_ClccInd(void *prim)
{
    const HfClccInd *ind = static_cast<const HfClccInd *>(prim);
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst)
        return;
    char num[HFP_CALL_NUMBER_SIZE];
    clcc_number(ind, num);
    int typeLen = ind->typeText ? (int)(ind->typeLength > 64 ? 64 : ind->typeLength) : 0;
    bool second;
    {
        HfpGuard g(hfp_lock());
        // The phone has answered, so both fallbacks for a missing number are cancelled, even if
        // this entry carries none.
        hfp_slot_cancel_locked(HFP_SLOT_CLIP);
        hfp_slot_cancel_locked(HFP_SLOT_CLCC);
        // In the standard call list, status 1 is held and 5 is waiting, so entry 2 in either state
        // means two calls exist. The test for 0 makes this happen once; later entries find 3 and
        // take the path below.
        if (ind->index == 2 && (ind->status == 1 || ind->status == 5) && inst->b_call_another == 0) {
            inst->b_call_another = 3;
            DLOGD("%s cur index == 2, have 2 number, set call_another %d", __func__, inst->b_call_another);
            size_t n = strnlen(num, HFP_OTHER_NUMBER_MAX);
            memcpy(inst->otherNumber, num, n);
            inst->otherNumber[n] = 0;
            inst->otherNumberLen = (uint8_t)n;
            SendOtherCallNumber = 1;
            // OtherCallFunc is also the callback of this timer. It is cancelled before the direct
            // call, which is made with the lock released.
            hfp_other_call_cancel_locked();
            g.unlock();
            OtherCallFunc(0, nullptr);
            return;
        }
        clcc_process = 0;
        DLOGD("%s %s b_call_another(%d)status(0x%02x) number(%s) type(%.*s)\n", __func__, "clcc",
              inst->b_call_another, ind->status, num, typeLen, typeLen ? ind->typeText : "");
        second = num[0] && inst->b_call_another == 3;
    }
    if (!second) {
        hfp_clcc_single_call(ind->index, num);
        return;
    }
    clcc_OtherCallFunc(ind->index, ind->status, num);
    bool pending;
    {
        // Read again, because clcc_OtherCallFunc ran without the lock held here. It may also have
        // exchanged num, so the single-call step works with the number as it stands now.
        HfpGuard g(hfp_lock());
        pending = talkingPending != 0;
    }
    if (pending)
        hfp_clcc_single_call(ind->index, num);
}

void handle_hfp_CnumInd(void *prim)
{
    const HfCnumInd *ind = static_cast<const HfCnumInd *>(prim);
    // The texts are read within their given lengths and printed with a precision, so they need no
    // terminator. A null pointer gives length 0 and an empty text.
    int nl = ind->number ? (int)strnlen(ind->number, ind->numberLength) : 0;
    int tl = ind->typeText ? (int)strnlen(ind->typeText, ind->typeLength) : 0;
    DLOGD("%s number(%.*s) type(%.*s) service(%d)", __func__, nl, nl ? ind->number : "", tl,
          tl ? ind->typeText : "", ind->service);
}

void handle_hfp_BtrhInd(void *prim)
{
    const HfBtrhInd *ind = static_cast<const HfBtrhInd *>(prim);
    // The status is compared as the digit character from the result line, so '1' matches and the
    // number 1 falls to the default. The cases write to the log and change no call state.
    switch (ind->status) {
    case '0': DLOGD("%s  - Incoming call on hold\n", __func__); break;
    case '1': DLOGD("%s  - Held incoming call accepted\n", __func__); break;
    case '2': DLOGD("%s  - Held incoming call rejected\n", __func__); break;
    default: DLOGD("%s ... error in btrh indication - unspecified value received\n", __func__); break;
    }
}

void handle_hfp_CmeErrorInd(void *prim)
{
    DLOGD("%s ####### default in hf prim handler 0x%04x,\n", "handleHfPrim", *static_cast<const PrimType *>(prim));
}

void handle_hfp_CopsInd(void *prim)
{
    const HfCopsInd *ind = static_cast<const HfCopsInd *>(prim);
    if (!ind->valid || !ind->operatorText || !ind->operatorLength) {
        DLOGD("%s Error retrieving network operator name\n", __func__);
        return;
    }
    int n = (int)strnlen(ind->operatorText, ind->operatorLength);
    DLOGD("%s operator(%.*s)", __func__, n, ind->operatorText);
}

void handle_hfp_IncomingAudioInd(void *prim)
{
    const HfRoleInd *ind = static_cast<const HfRoleInd *>(prim);
    hfp_post(hfBuildIncomingAudioRes(ind->role, 0xFF, 0));
}

void HfSetC2CAudioCodecIndHandler(void *prim)
{
    const HfSetC2CAudioCodecInd *ind = static_cast<const HfSetC2CAudioCodecInd *>(prim);
    if (ind->one != 1)
        return;
    if (ind->codec)
        DLOGD("%s AudioCodec correctly set in the chip\n", __func__);
    else
        DLOGD("%s AudioCodec could not be set correctly in the chip\n", __func__);
}

void HfGetC2CAdpcmLocalSupportedIndHandler(void *prim)
{
    if (static_cast<const HfResultInd *>(prim)->result)
        DLOGD("%s error: ADPCM supported by chip\n", __func__);
}

void handle_hfp_InbandRingInd(void *prim)
{
    const HfInbandRingInd *ind = static_cast<const HfInbandRingInd *>(prim);
    HfpConnRecord *r = record_of(ind->role);
    if (!r)
        return;
    HfpGuard g(hfp_lock());
    r->inbandRing = ind->value;
}
