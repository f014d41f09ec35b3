// Call-control commands of the command channel: dial, redial, answer,
// auto-answer, reject and hang up, the three-way requests, DTMF and the
// call audio's side. They run on the command-reader threads; each checks
// the call state under the application lock, releases it, and then queues
// an AT text or posts a request to the hands-free manager. The timers that
// repeat or undo a request run on the scheduler thread.
#include <cstdio>
#include <cstring>

#include "apps/a2dp_app.h"
#include "apps/hfp_app.h"
#include "apps/hfp_handlers.h"
#include "apps/hfp_inst.h"
#include "core/command_handlers.h"
#include "core/config_store.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "profiles/hf_prim.h"
#include "stack/dm/dm_lib.h"

namespace {

constexpr uint32_t SEC_US = 1000000;
constexpr uint32_t DIAL_CHECK_US = 6 * SEC_US;
// Half of DIAL_CHECK_US, so the repeat at 3 s goes out before dial_check gives the call up at 6 s.
constexpr uint32_t DIAL_RESEND_US = 3 * SEC_US;
constexpr uint32_t ANSWER_CHECK_US = 1 * SEC_US;
constexpr uint32_t HOLD_RETRY_US = 2 * SEC_US;
// Compared with "<=", so a second request is accepted from exactly 1000000 microseconds after the
// previous one.
constexpr uint32_t HANGUP_MIN_GAP_US = 999999;
constexpr size_t DIAL_TEXT_SIZE = 64;
constexpr int PHONE_LENOVO_A628T = 203;
constexpr uint8_t SCO_REASON_USER_ENDED = 0x13;

// Guarded by the application lock; TIMER_ID_NONE while no hold retry is pending.
TimerId s_holdRetry = TIMER_ID_NONE;
// The previous hang-up request's time; none before the first.
bool s_hangupSent = false;
// Meaningful only while s_hangupSent is true, because 0 is also a valid clock value.
uint32_t s_hangupAt = 0;

// Reads an atomic, so it works without the application lock. Callers that combine it with plain
// fields such as b_dail_fail hold the lock to get a consistent picture.
bool connected(const HfpAppInst *inst)
{
    return inst->currentConnection.load() != HFP_NO_CONNECTION;
}

// "ATD<number>;\r" into `out`; false when it would not fit.
bool dial_text(char (&out)[DIAL_TEXT_SIZE], const char *number)
{
    // snprintf returns the length it needed, so a result of 64 or more means the text was cut.
    // "ATD" and ";\r" take 5 characters: a number of 58 gives 63 and fits, one of 59 gives 64 and
    // is refused.
    int n = snprintf(out, sizeof out, "ATD%s;\r", number);
    return n > 0 && (size_t)n < sizeof out;
}

void post_hangup()
{
    hfp_post(hfBuildHangUpReq());
}

// Repeats the dial command once if b_dail_fail is still 1 three seconds after hfp_Dail. The
// timer's id is not kept, so nothing cancels it; the state is checked again here instead.
void dial_resend(uint16_t, void *)
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst)
        return;
    char text[DIAL_TEXT_SIZE];
    {
        // The text is built under the lock because hfp_Dail and the disconnect handling rewrite
        // callNumber; it is sent after the lock is released.
        HfpGuard g(hfp_lock());
        if (inst->b_dail_fail != 1 || inst->currentConnection.load() != HFP_ROLE_HF)
            return;
        if (!dial_text(text, inst->callNumber))
            return;
    }
    // The cancel comes first, so it cannot reach the repeat queued right after it.
    at_sender_cancel();
    at_send_cmd(text);
    DLOGD("%s because Dail Err, So ReSend ATCmd(%s)", "hfp_query_DiaiTimeOut_process", text);
}

// Ends a dial that is still unconfirmed after 6 s: the audio side is handed back and a hang-up is
// reported. If the phone has disconnected meanwhile, just the flag is cleared and nothing is
// reported.
void dial_check(uint16_t slot, void *)
{
    // Called before the early returns, here and in the other slot callbacks, so the firing is
    // recorded whatever the state turns out to be.
    hfp_slot_fired(slot);
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst)
        return;
    bool ended = false;
    {
        HfpGuard g(hfp_lock());
        if (connected(inst)) {
            ended = inst->b_dail_fail == 1;
        } else {
            inst->b_dail_fail = 0;
            DLOGD("%s Because Cur Is not Connected, so set b_dail_fail(%d)", "hfp_query_dail_handle",
                  inst->b_dail_fail);
        }
    }
    if (!ended)
        return;
    // Runs without the lock, which hfp_TransferBack takes itself. b_dail_fail stays 1 until it
    // returns, so a new hfp_Dail is refused during the hand-back.
    hfp_TransferBack();
    {
        HfpGuard g(hfp_lock());
        inst->b_dail_fail = 0;
    }
    send_hfp_call_status(DOVRA_HANGUP, nullptr);
}

// Posts the accept request a second time if the call still rings, or a second call still waits,
// one second after hfp_Answer. It arms no further timer, so one answer leads to at most one
// repeat.
void answer_check(uint16_t, void *)
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst)
        return;
    uint8_t cc, talking;
    {
        HfpGuard g(hfp_lock());
        // The connection index is copied under the lock and used for the request after it is
        // released.
        cc = inst->currentConnection.load();
        talking = inst->b_talking.load();
        bool ringing = talking == HF_CALLSTATUS_CALLING || talking == HF_CALLSTATUS_INCOMMING;
        if (cc == HFP_NO_CONNECTION || (!ringing && inst->b_call_another != 3))
            return;
    }
    DLOGE("%s error: b_connect(%d) && b_talking(%d)", "hfp_answer_delay_handle", inst->b_connect.load(), talking);
    hfp_post(hfBuildAcceptCallReq(cc));
}

// The state may have changed during the countdown; hfp_Answer checks it again and returns 255 when
// nothing rings any more.
void auto_answer(uint16_t slot, void *)
{
    hfp_slot_fired(slot);
    hfp_Answer();
}

// Repeats the hold request once when g_ctransferwait is still 1 after the 2 s that
// hfp_HoldCurAcceptWait allows.
void hold_retry(uint16_t, void *)
{
    bool again;
    {
        HfpGuard g(hfp_lock());
        // Cleared under the lock that hfp_cancel_hold_retry_locked relies on, so a later cancel
        // does not use the id of a timer that has already fired.
        s_holdRetry = TIMER_ID_NONE;
        again = g_ctransferwait == 1;
    }
    if (!again)
        return;
    DLOGE("%s error: g_ctransferwait(%d)", "hfp_Phone_Transfer_current_wait_delay_handle", 1);
    hfp_post(hfBuildChldReq(HF_CHLD_HOLD_ACTIVE, 0));
}

// A call still exists while the service level is up: the hang-up is sent
// again (and, for the late one, the call ended here).
bool call_still_up(HfpAppInst *inst)
{
    HfpGuard g(hfp_lock());
    // Only connected_hf_s counts: while the link is being set up or taken down, no hang-up is
    // repeated.
    return inst->b_connect.load() == connected_hf_s && inst->b_talking.load() != HF_CALLSTATUS_IDLE;
}

// First stage of the hang-up follow-up, after a quarter of the time: it repeats the request but
// reports nothing.
void hangup_quarter(uint16_t slot, void *)
{
    hfp_slot_fired(slot);
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst || !call_still_up(inst))
        return;
    DLOGE("%s error: b_connect(%d) && b_talking(%d)", "hfp_hangupdelay_delay_handle", inst->b_connect.load(),
          inst->b_talking.load());
    post_hangup();
}

// Last stage of the hang-up follow-up: besides repeating the request it reports the hang-up
// itself, without waiting for the phone. Until this slot fires or is cancelled, hfp_HangUp refuses
// further requests.
void hangup_late(uint16_t slot, void *)
{
    hfp_slot_fired(slot);
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst || !call_still_up(inst))
        return;
    DLOGE("%s error: b_connect(%d) && b_talking(%d)", "hfp_hangup_delay_handle", inst->b_connect.load(),
          inst->b_talking.load());
    post_hangup();
    send_hfp_call_status(DOVRA_HANGUP, nullptr);
}

// Clears up a second call whose b_call_another is still 3 when the time given to
// hfp_hangupother_query_delay is over. Any other value means the call has moved on, and nothing is
// touched.
void hangup_other(uint16_t slot, void *)
{
    hfp_slot_fired(slot);
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst)
        return;
    char other[HFP_OTHER_NUMBER_MAX + 1];
    {
        HfpGuard g(hfp_lock());
        if (inst->b_call_another != 3)
            return;
        DLOGE("%s error: b_connect(%d) && b_call_another(%d), set other call zero", "hfp_hangupother_delay_handle",
              inst->b_connect.load(), inst->b_call_another);
        inst->b_call_another = 0;
        // Copied under the lock so that the report below, made without it, works on a stable
        // number.
        memcpy(other, inst->otherNumber, sizeof other);
    }
    send_three_way_other(other);
    // The remaining second-call state is cleared after the report, in a lock section of its own.
    HfpGuard g(hfp_lock());
    clcc_process = 0;
    g_cOtherCallWaitOrHangup = 0;
    g_cOtherCallAccOffOnFlag = 0;
    hfp_other_clcc_cancel_locked();
    inst->otherNumber[0] = 0;
    inst->otherNumberLen = 0;
}

// "T1" without a SCO link, else "T0".
void send_audio_side()
{
    HfpGuard g(hfp_lock());
    bool none = g_hfp_sco_handle == HFP_SCO_NONE;
    // Released before sending, so the report does not run under the application lock.
    g.unlock();
    if (none)
        send_voice_to_phone();
    else
        send_voice_to_blue();
}

} // namespace

// Resets the variables without cancelling anything, so a pending retry has to go through
// hfp_cancel_hold_retry_locked first. The caller holds the application lock.
void hfp_call_control_init_locked()
{
    s_holdRetry = TIMER_ID_NONE;
    s_hangupSent = false;
    s_hangupAt = 0;
}

// The caller holds the application lock. Calling it with no retry pending does nothing.
void hfp_cancel_hold_retry_locked()
{
    if (s_holdRetry != TIMER_ID_NONE)
        sched_cancel_timer(s_holdRetry, nullptr, nullptr);
    s_holdRetry = TIMER_ID_NONE;
}

// Returns the delay in seconds, 0 meaning off. The stored value is read again at each call and
// refreshes the instance; if the read fails, the instance's last value is returned.
int hfp_IsAutoAnswer()
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst) {
        DLOGD("%s g_instData_hfp == NULL\n", __func__);
        return 0;
    }
    uint8_t seconds = 0;
    bool read = dovra_read_configure(CONFIG_ITEM_AUTOANSWER, &seconds, sizeof seconds) == CONFIG_OK;
    HfpGuard g(hfp_lock());
    if (read)
        inst->autoanswer = seconds;
    return inst->autoanswer;
}

int hfp_SetAutoAnswer(int seconds)
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst) {
        DLOGD("%s g_instData_hfp == NULL\n", __func__);
        return -1;
    }
    // Checked as an int, before the cast to one byte: 256 would otherwise turn into 0 and switch
    // the function off.
    if (seconds < 0 || seconds > HFP_AUTOANSWER_MAX) {
        DLOGE("%s error: seconds(%d)", __func__, seconds);
        return -1;
    }
    bool changed;
    {
        HfpGuard g(hfp_lock());
        changed = inst->autoanswer != seconds;
        inst->autoanswer = (uint8_t)seconds;
    }
    // Storage is written only on a change, and outside the lock.
    if (changed) {
        uint8_t v = (uint8_t)seconds;
        dovra_write_configure(CONFIG_ITEM_AUTOANSWER, &v, sizeof v);
    }
    return 1;
}

// Starts a call if the phone is connected, no call exists and no earlier dial is unconfirmed. It
// sets b_dail_fail, arms dial_check and usually dial_resend, and then queues the command.
void hfp_Dail(const char *number, int length)
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst) {
        DLOGD("%s g_instData_hfp == NULL\n", __func__);
        return;
    }
    // Zero-filled, and at most sizeof num - 1 characters are copied, so the text stays terminated.
    // A null number or a length of 0 or less leaves it empty, which is refused below.
    char num[HFP_CALL_NUMBER_SIZE] = {};
    if (number && length > 0)
        memcpy(num, number, strnlen(number, length < (int)sizeof num - 1 ? (size_t)length : sizeof num - 1));
    char text[DIAL_TEXT_SIZE];
    {
        // The checks and the setting of b_dail_fail share one lock section, so two command threads
        // cannot both pass.
        HfpGuard g(hfp_lock());
        if (!connected(inst) || !num[0] || inst->b_talking.load() != HF_CALLSTATUS_IDLE || inst->b_dail_fail == 1) {
            DLOGE("%s b_talking(%d) b_dail_fail(%d) hfpstatus(%d)So return", __func__, inst->b_talking.load(),
                  inst->b_dail_fail, inst->currentConnection.load());
            return;
        }
        // A cut text would reach the phone without its ";\r".
        if (!dial_text(text, num)) {
            DLOGE("%s error: number of %zu characters does not fit the dial command", __func__, strlen(num));
            return;
        }
        DLOGD("%s number(%s)", __func__, num);
        // 1 marks a dial that is not confirmed yet: it blocks a second hfp_Dail and lets
        // dial_resend and dial_check act.
        inst->b_dail_fail = 1;
        hfp_slot_arm_locked(HFP_SLOT_DIAL, DIAL_CHECK_US, dial_check);
        // This phone type gets no repeated command, but the 6 s check armed above still applies.
        if (g_phonetype == PHONE_LENOVO_A628T)
            DLOGD("%s find Lenovo A628t so return", __func__);
        else
            sched_add_timer(DIAL_RESEND_US, dial_resend, 0, nullptr);
        // Stored before the lock is released, so dial_resend, which reads it under the lock,
        // cannot see the previous number.
        memcpy(inst->callNumber, num, sizeof num);
    }
    at_send_cmd(text);
}

// Leaves the choice of number to the phone, so callNumber and b_dail_fail are not touched and no
// check timer follows.
void hfp_ReDail()
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst) {
        DLOGD("%s g_instData_hfp == NULL\n", __func__);
        return;
    }
    int talking = inst->b_talking.load();
    if (talking != HF_CALLSTATUS_IDLE || inst->currentConnection.load() != HFP_ROLE_HF) {
        DLOGE("%s error: b_talking(%d)", __func__, talking);
        return;
    }
    at_send_cmd("AT+BLDN\r");
}

// Returns 1 when the accept request was posted and 255 when there is nothing to answer.
// b_call_another == 3 is accepted in place of a ringing state, so a waiting second call can be
// answered too.
int hfp_Answer()
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst)
        return 255;
    uint8_t cc;
    {
        HfpGuard g(hfp_lock());
        cc = inst->currentConnection.load();
        int talking = inst->b_talking.load();
        bool ringing = talking == HF_CALLSTATUS_CALLING || talking == HF_CALLSTATUS_INCOMMING;
        if (cc == HFP_NO_CONNECTION || (!ringing && inst->b_call_another != 3)) {
            DLOGE("%s error: currentConnection(%d) b_talking(%d) b_call_another(%d)", __func__, cc, talking,
                  inst->b_call_another);
            return 255;
        }
        // A manual answer ends the countdown, which would otherwise call this method again.
        hfp_slot_cancel_locked(HFP_SLOT_AUTOANSWER);
    }
    hfp_ringstop();
    hfp_post(hfBuildAcceptCallReq(cc));
    sched_add_timer(ANSWER_CHECK_US, answer_check, 0, nullptr);
    return 1;
}

void hfp_AcceptIncoming()
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst) {
        DLOGD("%s g_instData_hfp == NULL\n", __func__);
        return;
    }
    bool second;
    {
        HfpGuard g(hfp_lock());
        second = inst->b_call_another == 3;
    }
    if (second)
        hfp_HangUpCurAcceptWait();
    else
        hfp_Answer();
}

// Returns 255 when auto-answer is off or already counting, so repeated calls for one ringing call
// do not restart the countdown. With autoanswer at 5, hfp_Answer runs after 5000000 microseconds.
int hfp_AutoAnswerStart()
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst)
        return 255;
    HfpGuard g(hfp_lock());
    if (inst->autoanswer == 0 || hfp_slot_armed_locked(HFP_SLOT_AUTOANSWER))
        return 255;
    hfp_slot_arm_locked(HFP_SLOT_AUTOANSWER, inst->autoanswer * SEC_US, auto_answer);
    return 1;
}

// Arms both stages of the follow-up: 12 seconds gives hangup_quarter at 3 s and hangup_late at 12
// s. The division is in whole seconds, so a value below 4 makes the first delay 0.
void hfp_hangup_query_delay(int seconds)
{
    HfpGuard g(hfp_lock());
    // The late slot outlasts the quarter one, so checking it alone covers both; a running
    // follow-up is not restarted.
    if (hfp_slot_armed_locked(HFP_SLOT_HANGUP))
        return;
    hfp_slot_arm_locked(HFP_SLOT_HANGUP_QUARTER, (uint32_t)(seconds / 4) * SEC_US, hangup_quarter);
    hfp_slot_arm_locked(HFP_SLOT_HANGUP, (uint32_t)seconds * SEC_US, hangup_late);
}

void hfp_hangupother_query_delay(int seconds)
{
    HfpGuard g(hfp_lock());
    if (hfp_slot_armed_locked(HFP_SLOT_HANGUP_OTHER))
        return;
    hfp_slot_arm_locked(HFP_SLOT_HANGUP_OTHER, (uint32_t)seconds * SEC_US, hangup_other);
}

void hfp_reject_process(uint16_t, void *)
{
    DLOGD("%s b_rehuangup_call", __func__);
    post_hangup();
}

// Tries the cases in order: active voice dialling is stopped, a request without a call or with one
// under way is refused, a waiting second call gets its own request, and otherwise the current call
// is hung up.
void hfp_HangUp()
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst) {
        DLOGD("%s g_instData_hfp == NULL\n", __func__);
        return;
    }
    if (g_voiceDialActive.load()) {
        DLOGD("%s because cur voice_dial, so cancel voice_dial", __func__);
        // The exchange takes the id and clears it in one step, so two threads cannot cancel the
        // same timer.
        TimerId t = g_voiceDialTimerId.exchange(TIMER_ID_NONE);
        if (t != TIMER_ID_NONE)
            sched_cancel_timer(t, nullptr, nullptr);
        g_voiceDialRequested.store(0);
        at_send_cmd("AT+BVRA=0\r");
        return;
    }
    bool second;
    {
        HfpGuard g(hfp_lock());
        uint8_t cc = inst->currentConnection.load();
        int talking = inst->b_talking.load();
        // An armed slot means an earlier hang-up is still being followed up; the new request is
        // refused.
        int hangupArmed = hfp_slot_armed_locked(HFP_SLOT_HANGUP);
        if (cc == HFP_NO_CONNECTION || (talking == HF_CALLSTATUS_IDLE && inst->b_call_another == 0) ||
            hangupArmed) {
            DLOGE("%s error: Connection(%d) talking(%d) call_anther(%d) hangupId(%d) fail", __func__, cc, talking,
                  inst->b_call_another, hangupArmed);
            return;
        }
        second = inst->b_call_another == 3;
        if (second)
            DLOGD("%s: 3 == g_pInstData->b_call_another, g_cOtherCallFlag(%d)\n", "[OTHERCALL]", g_cOtherCallFlag);
    }
    if (second) {
        // Armed before the request is posted: if b_call_another is still 3 after 3 s, hangup_other
        // clears the second call.
        hfp_hangupother_query_delay(3);
        hfp_HangUpCurAcceptWait();
        return;
    }
    // Armed before the gap check below, so even a request refused there is followed by
    // hangup_quarter after 3 s if the call is still up.
    hfp_hangup_query_delay(12);
    hfp_ringstop();
    {
        HfpGuard g(hfp_lock());
        // Unsigned 32-bit difference: the clock wraps every 71 minutes.
        uint32_t now = sched_now_us();
        // Works across a wrap of the clock: with s_hangupAt 0xFFFFFF00 and now 100 the difference
        // is 356, so the request counts as too early.
        if (s_hangupSent && (uint32_t)(now - s_hangupAt) <= HANGUP_MIN_GAP_US) {
            DLOGE("%s error: hfp_HangUpTimeOut", __func__);
            return;
        }
        s_hangupSent = true;
        s_hangupAt = now;
        inst->b_rehuangup_call = 1;
    }
    post_hangup();
}

void hfp_HangUpWait()
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst) {
        DLOGD("%s g_instData_hfp == NULL\n", __func__);
        return;
    }
    if (!connected(inst) || inst->b_talking.load() == HF_CALLSTATUS_IDLE) {
        DLOGE("%s error: b_talking(%d)", __func__, inst->b_talking.load());
        return;
    }
    // In HFP this request also rejects a waiting call, not just a held one.
    hfp_post(hfBuildChldReq(HF_CHLD_RELEASE_HELD, 0));
}

// Picks the request by the FirstSendOtherCallNumber latch: the first use releases the active call
// in favour of the other one, later uses release the held or waiting call until the latch is
// cleared.
void hfp_HangUpCurAcceptWait()
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst) {
        DLOGD("%s g_instData_hfp == NULL\n", __func__);
        return;
    }
    uint8_t command;
    {
        HfpGuard g(hfp_lock());
        if (!connected(inst) || inst->b_talking.load() == HF_CALLSTATUS_IDLE) {
            DLOGE("%s error: b_talking(%d)", __func__, inst->b_talking.load());
            return;
        }
        if (!FirstSendOtherCallNumber) {
            FirstSendOtherCallNumber = 1;
            g_cOtherCallWaitOrHangup = 1;
            command = HF_CHLD_RELEASE_ACTIVE;
        } else {
            command = HF_CHLD_RELEASE_HELD;
        }
    }
    hfp_post(hfBuildChldReq(command, 0));
}

void hfp_HoldCurAcceptWait()
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst) {
        DLOGD("%s g_instData_hfp == NULL\n", __func__);
        return;
    }
    {
        HfpGuard g(hfp_lock());
        if (!connected(inst) || inst->b_talking.load() == HF_CALLSTATUS_IDLE) {
            DLOGE("%s error: b_talking(%d)", __func__, inst->b_talking.load());
            return;
        }
        // Set before the timer is armed and the request posted, so hold_retry and the phone's
        // reaction both find it in place.
        g_ctransferwait = 1;
        // Drops the retry of an earlier request, so at most one is pending.
        hfp_cancel_hold_retry_locked();
        s_holdRetry = sched_add_timer(HOLD_RETRY_US, hold_retry, 0, nullptr);
    }
    hfp_post(hfBuildChldReq(HF_CHLD_HOLD_ACTIVE, 0));
}

void hfp_Meeting()
{
    if (!g_instData_hfp.load()) {
        DLOGD("%s g_instData_hfp == NULL\n", __func__);
        return;
    }
    // CHLD=3 joins the held call to the active one. The call state is not checked here; the phone
    // decides.
    at_send_cmd("AT+CHLD=3\r");
}

void hfp_TransmitDTMFCode(char code)
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst) {
        DLOGD("%s g_instData_hfp == NULL\n", __func__);
        return;
    }
    int talking = inst->b_talking.load();
    if (!connected(inst) || talking != HF_CALLSTATUS_TALKING) {
        DLOGE("%s error: b_talking(%d)", __func__, talking);
        return;
    }
    // "AT+VTS=", one character and the CR make 9 characters, 10 with the terminator.
    char text[16];
    snprintf(text, sizeof text, "AT+VTS=%c\r", code);
    at_send_cmd(text);
}

// Brings the call audio over by requesting a SCO link to the current address. Without a talking
// call, or with a link already up, it just reports where the audio is.
void hfp_Transfer()
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst) {
        DLOGD("%s g_instData_hfp == NULL\n", __func__);
        return;
    }
    int talking = inst->b_talking.load();
    if (talking != HF_CALLSTATUS_TALKING) {
        send_audio_side();
        DLOGD("%s g_instData_hfp->b_talking(%d) So Return", __func__, talking);
        return;
    }
    uint16_t sco;
    {
        HfpGuard g(hfp_lock());
        sco = g_hfp_sco_handle;
    }
    if (sco != HFP_SCO_NONE) {
        DLOGE("%s error: error g_hfp_sco_handle=0x%x", __func__, sco);
        send_voice_to_blue();
        return;
    }
    BdAddr addr{};
    get_cur_addr(&addr);
    dmSendSyncConnectReq(hfpAppQueue, 0, &addr, 8000, 8000, 10, 0x0060, 0xFF, 0x038F);
}

// Counterpart of hfp_Transfer: it asks for the SCO link to be closed, and without a talking call
// or a link it just reports the side. dial_check uses it as well.
void hfp_TransferBack()
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst) {
        DLOGD("%s g_instData_hfp == NULL\n", __func__);
        return;
    }
    int talking = inst->b_talking.load();
    if (talking != HF_CALLSTATUS_TALKING) {
        DLOGD("%s g_instData_hfp->b_talking(%d) So Return", __func__, talking);
        send_audio_side();
        return;
    }
    uint16_t sco;
    {
        HfpGuard g(hfp_lock());
        sco = g_hfp_sco_handle;
    }
    if (sco == HFP_SCO_NONE) {
        send_voice_to_phone();
        DLOGE("%s error: error g_hfp_sco_handle = 0xFFFF", __func__);
        return;
    }
    dmSendSyncDisconnectReq(sco, SCO_REASON_USER_ENDED);
}

void cind_sender()
{
    HfpAppInst *inst = g_instData_hfp.load();
    int reported = hfp_connect_reported[0].load();
    int talking = inst ? inst->b_talking.load() : 0;
    int playing = get_streaming();
    // The query is sent only after the connection was reported, with no call and no music
    // streaming. The defaults above let a missing instance reach this log line too.
    if (!inst || !reported || talking != HF_CALLSTATUS_IDLE || playing == 1) {
        DLOGD("%s cur hfp disconnect(%d) || talking(%d) || a2dp play(%d), so return", __func__, reported, talking,
              playing);
        return;
    }
    DLOGD("%s send cind start, sync hfp state", __func__);
    at_send_cmd("AT+CIND?\r");
}
