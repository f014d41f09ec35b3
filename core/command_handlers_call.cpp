// Call control commands: answer, hang up, dial, DTMF, three-way calls and
// voice dialling.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apps/hfp_app.h"
#include "core/command_handlers_int.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/service_globals.h"

// Service code of the dial command that restarts the service.
static const char DIAL_RESTART_CODE[] = "##580";
// Prefix of the dial command that sets the echo-canceller delay.
static const char DIAL_AECDELAY_PREFIX[] = "*##*";

void ON_ACCEPT_INCOMMING(const char *arg)
{
    hfp_AcceptIncoming();
    answer_ok();
}

void ON_REJECT_INCOMMMING(const char *arg)
{
    hfp_HangUp();
    answer_ok();
}

void ON_FINISH_PHONE(const char *arg)
{
    hfp_HangUp();
    answer_ok();
}

void ON_REDIAL(const char *arg)
{
    if (g_callNumber[0]) {
        DLOGD("%s last_phone_number[%s]", __func__, g_callNumber);
        hfp_Dail(g_callNumber, (int)strlen(g_callNumber));
    } else {
        hfp_ReDail();
    }
    answer_ok();
}

void ON_HANG_UP_WAIT_PHONE(const char *arg)
{
    hfp_HangUpWait();
    answer_ok();
}

void ON_HANG_UP_CURRENT_ACCEPT_WAIT(const char *arg)
{
    hfp_HangUpCurAcceptWait();
    answer_ok();
}

void ON_HOLD_CURRENT_ACCEPT_WAIT(const char *arg)
{
    hfp_HoldCurAcceptWait();
    answer_ok();
}

void ON_MEETING_PHONE(const char *arg)
{
    hfp_Meeting();
    answer_ok();
}

// What may stand in a dial string: digits, "*", "#", "+" and the pause
// characters ",", "W", "P". Anything else would be spliced into "ATD...;".
static int is_dial_text(const char *s)
{
    if (!*s)
        return 0;
    for (; *s; s++) {
        char c = *s;
        if (!((c >= '0' && c <= '9') || c == '*' || c == '#' || c == '+' || c == ',' || c == 'W' ||
              c == 'P'))
            return 0;
    }
    return 1;
}

void ON_DIAL(const char *arg)
{
    DLOGD("%s number: [%s]", __func__, arg);
    if (!is_dial_text(arg)) {
        DLOGE("%s error: invalid dial text\n", __func__);
        answer_er();
        return;
    }
    answer_ok();
    if (strstr(arg, DIAL_RESTART_CODE))
        handlers_exit_process(__func__);
    if (const char *p = strstr(arg, DIAL_AECDELAY_PREFIX)) {
        g_dovra_aecdelay = atoi(p + strlen(DIAL_AECDELAY_PREFIX));
        DLOGD("%s g_dovra_aecdelay = %d", __func__, g_dovra_aecdelay);
        return;
    }
    snprintf(g_callNumber, CALL_NUMBER_SIZE - 1, "%s", arg);
    hfp_Dail(arg, (int)strlen(arg));
}

static int is_dtmf_code(char c)
{
    return (c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D');
}

void ON_DTMF(const char *arg)
{
    if (!arg[0]) {
        DLOGE("%s error: GET DTMF EMPTY", __func__);
        answer_er();
        return;
    }
    if (!is_dtmf_code(arg[0])) {
        DLOGE("%s error: invalid DTMF code\n", __func__);
        answer_er();
        return;
    }
    hfp_TransmitDTMFCode(arg[0]);
    answer_ok();
}

void voice_dial_timeout_cb(uint16_t arg, void *ptr)
{
    g_voiceDialTimerId.store(0, std::memory_order_relaxed);
    if (!g_voiceDialActive.load(std::memory_order_relaxed)) {
        DLOGD("because voice dial error, so reset flag");
        g_voiceDialRequested.store(0, std::memory_order_relaxed);
    }
}

static void cancel_voice_dial_timer()
{
    // Taken in one step: the guard's own expiry on the stack's thread may clear it meanwhile.
    TimerId id = g_voiceDialTimerId.exchange(0, std::memory_order_relaxed);
    if (id)
        sched_cancel_timer(id, nullptr, nullptr);
}

void ON_VOICE_DIAL(const char *arg)
{
    // Test and set in one step: two readers never both send the request.
    if (g_voiceDialRequested.exchange(1, std::memory_order_relaxed)) {
        DLOGD("already Voice Dailed");
    } else {
        at_send_cmd("AT+BVRA=1\r");
        TimerId guard = sched_add_timer(VOICE_DIAL_GUARD_US, voice_dial_timeout_cb, 0, nullptr);
        g_voiceDialTimerId.store(guard, std::memory_order_relaxed);
    }
    answer_ok();
}

void ON_CANCEL_VOICE_DIAL(const char *arg)
{
    cancel_voice_dial_timer();
    uint8_t requested = 1;
    if (g_voiceDialRequested.compare_exchange_strong(requested, 0, std::memory_order_relaxed)) {
        at_send_cmd("AT+BVRA=0\r");
    } else {
        DLOGD("already Cancel Voice Dailed");
    }
    answer_ok();
}

// "DM" and "DO" end an active voice dial instead of doing their own job.
static int cancel_active_voice_dial(const char *who)
{
    if (!g_voiceDialActive.load(std::memory_order_relaxed))
        return 0;
    DLOGD("%s because cur voice_dial, so cancel voice_dial", who);
    cancel_voice_dial_timer();
    g_voiceDialRequested.store(0, std::memory_order_relaxed);
    at_send_cmd("AT+BVRA=0\r");
    return 1;
}

void ON_MIC_OPEN_CLOSE(const char *arg)
{
    if (cancel_active_voice_dial(__func__))
        return;
    // Toggled in one step (it only holds 0 or 1), so that two quick toggles
    // never leave it where it was.
    g_micMute.fetch_xor(1, std::memory_order_relaxed);
    answer_ok();
}

void ON_VOICE_TO_PHONE(const char *arg)
{
    hfp_TransferBack();
    answer_ok();
}

void ON_VOICE_TO_BLUE(const char *arg)
{
    hfp_Transfer();
    answer_ok();
}

void ON_VOICE_TRANSFER(const char *arg)
{
    if (cancel_active_voice_dial(__func__))
        return;
    DLOGD("%s CurAudioState [%s] flag[%d]", __func__, g_voiceInCar == 1 ? "car" : "phone", g_voiceKnown);
    if (g_voiceKnown == 1) {
        g_voiceKnown = 0;
        if (g_voiceInCar == 1)
            hfp_TransferBack();
        else
            hfp_Transfer();
    }
    handler_sleep(1);
    answer_ok();
}

void ON_INQUIRY_HFP_STATUS(const char *arg)
{
    if (!g_bBtInitFlag.load(std::memory_order_acquire))
        return;
    send_hf_state();
    send_cur_device_name();
    send_cur_device_addr();
    send_local_name();
    send_local_addr();
    send_pin_code();
    send_auto_connect_answer();
    answer_ok();
}

// The HF entry is shadowed by the empty "HF" entry before it.
void ON_HF_CMD(const char *arg)
{
    answer_ok();
}
