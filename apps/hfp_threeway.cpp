// Second calls (waiting, held, a second outgoing one). The phone's signs of
// them come in no fixed order and some phones send only part of them, so
// they are collected in flags and resolved a second or so later, with a
// call-list query in between. Scheduler thread; the flags are under the
// application lock.
#include <cstring>

#include "apps/hfp_handlers.h"
#include "apps/hfp_inst.h"
#include "core/dovra_log.h"
#include "core/indications.h"

namespace {

// Tracks a second call through shared flags and turns them into one report to the user side.
// hfp_callheld stores the phone's held state and starts two timers, one for a call-list query and,
// for values 0 and 2, one for the resolution. clcc_OtherCallFunc takes the list entries, sorts out
// which number is talking and which is the other, and may run the resolution early. OtherCallFunc
// is that resolution: it picks one outcome from the flags, reports it, and clears the state once
// the second call is over. State is read and changed under the lock, while reports go out from
// local copies after unlocking.
constexpr uint32_t SEC_US = 1000000;
constexpr uint32_t HELD_CHANGE_US = 1500000;
constexpr uint32_t CLCC_QUERY_US = SEC_US;
// Passed as the timer argument so a callback can tell a timer run from a direct call, which passes
// 0. Only a timer run clears the stored id.
constexpr uint16_t CANCELLABLE = 1;

// Each id is set only while its timer is pending. A callback must clear its own id, or a later
// cancel would use an id that has already fired.
TimerId s_otherCall = TIMER_ID_NONE;
TimerId s_otherClcc = TIMER_ID_NONE;

bool begins_with(const char *text, const char *prefix)
{
    // An empty prefix matches any text.
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Exchanges the call's number with an entry's; both hold HFP_CALL_NUMBER_SIZE.
void swap_call_number(HfpAppInst *inst, char *number)
{
    char t[HFP_CALL_NUMBER_SIZE];
    memcpy(t, inst->callNumber, sizeof t);
    memcpy(inst->callNumber, number, sizeof t);
    memcpy(number, t, sizeof t);
    // The whole buffers were exchanged, so both are terminated here in case either held no
    // terminator.
    inst->callNumber[sizeof t - 1] = 0;
    number[sizeof t - 1] = 0;
}

// Exchanges the other call's number with an entry's, within the smaller
// buffer: the other number keeps at most 50 characters.
void swap_other_number(HfpAppInst *inst, char *number)
{
    char old[HFP_OTHER_NUMBER_MAX + 1];
    memcpy(old, inst->otherNumber, sizeof old);
    old[HFP_OTHER_NUMBER_MAX] = 0;
    // A 60-character number is kept as its first 50 characters, with otherNumberLen 50. The rest
    // is lost.
    size_t n = strnlen(number, HFP_OTHER_NUMBER_MAX);
    memcpy(inst->otherNumber, number, n);
    inst->otherNumber[n] = 0;
    inst->otherNumberLen = (uint8_t)n;
    memcpy(number, old, strlen(old) + 1);
}

// A call report filled under the lock and sent after it is released.
struct Report {
    int code;
    char number[HFP_CALL_NUMBER_SIZE];
};

// Resolution A: a second call taken by hold is the incoming call that is
// now talking.
int resolution_a_locked(HfpAppInst *inst, Report (&out)[2])
{
    // Without the accept flag there is nothing to report. Otherwise the same number goes out
    // twice, incoming first and talking second, and the caller must keep that order.
    if (!g_cOtherCallAccOffOnFlag)
        return 0;
    out[0].code = DOVRA_INCOMING;
    memcpy(out[0].number, inst->callNumber, sizeof out[0].number);
    out[1].code = DOVRA_TALKING;
    memcpy(out[1].number, inst->callNumber, sizeof out[1].number);
    return 2;
}

} // namespace

void hfp_threeway_init_locked()
{
    // The ids are dropped without cancelling, so pending timers must be cancelled before this
    // runs.
    s_otherCall = TIMER_ID_NONE;
    s_otherClcc = TIMER_ID_NONE;
    g_cOtherCallFlag = 0;
    g_cOtherCallWaitOrHangup = 0;
    g_cOtherCallAccOffOnFlag = 0;
    SendOtherCallNumber = 0;
    FirstSendOtherCallNumber = 0;
    g_ctransferwait = 0;
    clcc_process = 0;
}

void hfp_other_call_cancel_locked()
{
    if (s_otherCall != TIMER_ID_NONE)
        sched_cancel_timer(s_otherCall, nullptr, nullptr);
    s_otherCall = TIMER_ID_NONE;
}

void hfp_other_call_arm_locked(uint32_t delayUs)
{
    // Each arm restarts the delay, so at most one resolution is pending and it counts from the
    // latest change.
    hfp_other_call_cancel_locked();
    s_otherCall = sched_add_timer(delayUs, OtherCallFunc, CANCELLABLE, nullptr);
}

void hfp_other_clcc_cancel_locked()
{
    if (s_otherClcc != TIMER_ID_NONE)
        sched_cancel_timer(s_otherClcc, nullptr, nullptr);
    s_otherClcc = TIMER_ID_NONE;
}

// Tells whether a call-list query is still waiting to be sent.
int hfp_other_clcc_armed_locked()
{
    return s_otherClcc != TIMER_ID_NONE;
}

void hfp_threeway_cancel_timers_locked()
{
    hfp_other_call_cancel_locked();
    hfp_other_clcc_cancel_locked();
}

void OtherCallFunc(uint16_t arg, void *)
{
    HfpAppInst *inst = g_instData_hfp.load();
    HfpGuard g(hfp_lock());
    DLOGD("%s +++++++++++ %s ++++++++++WaitOrHangup[%d] CallFlag[%d] AccOffOnFlag[%d] SendOtherCallNumber[%d]\n",
          "[OTHERCALL]", __func__, g_cOtherCallWaitOrHangup, g_cOtherCallFlag, g_cOtherCallAccOffOnFlag,
          SendOtherCallNumber);
    if (arg == CANCELLABLE)
        s_otherCall = TIMER_ID_NONE;
    if (!inst)
        return;
    char talk[HFP_CALL_NUMBER_SIZE];
    char other[HFP_OTHER_NUMBER_MAX + 1];
    // Copied under the lock because the senders below run after it is released.
    memcpy(talk, inst->callNumber, sizeof talk);
    memcpy(other, inst->otherNumber, sizeof other);
    bool second = inst->b_call_another == 3;
    // A number still to be announced goes first. The return leaves b_call_another at 3, so a later
    // run can still resolve the call.
    if (SendOtherCallNumber && second) {
        SendOtherCallNumber = 0;
        if (!FirstSendOtherCallNumber)
            FirstSendOtherCallNumber = 1;
        g.unlock();
        send_other_incoming(talk, other);
        return;
    }
    // The second call was taken by hold and both calls exist. The flags are cleared before
    // unlocking, so the same acceptance is not reported again.
    if (g_cOtherCallAccOffOnFlag && second && g_cOtherCallFlag == 1) {
        FirstSendOtherCallNumber = 0;
        g_ctransferwait = 0;
        g_cOtherCallAccOffOnFlag = 0;
        SendOtherCallNumber = 0;
        g.unlock();
        send_waiting(talk, other);
        return;
    }
    // Held state 0 or 2 means the pair of calls has ended. The cleanup below also runs when no
    // second call was recorded, so no stale flag survives.
    if (g_cOtherCallFlag == 0 || g_cOtherCallFlag == 2) {
        if (second) {
            // Nonzero means the call that remains matches the other number, as worked out from the
            // call list.
            bool talkOther = g_cOtherCallWaitOrHangup != 0;
            g.unlock();
            if (talkOther) {
                send_three_way_talk(talk);
                hfp_Answer();
            } else {
                send_three_way_other(other);
            }
            // Retaken because the cleanup changes shared state.
            g.lock();
        }
        DLOGD("%s instData->b_call_another = %d must set 0\n", __func__, inst->b_call_another);
        hfp_slot_cancel_locked(HFP_SLOT_HANGUP_OTHER);
        g_cOtherCallWaitOrHangup = 0;
        g_cOtherCallAccOffOnFlag = 0;
        inst->b_call_another = 0;
        FirstSendOtherCallNumber = 0;
        hfp_other_clcc_cancel_locked();
        inst->otherNumber[0] = 0;
        inst->otherNumberLen = 0;
    }
    SendOtherCallNumber = 0;
}

void handle_otherCall_clcc(uint16_t arg, void *)
{
    HfpAppInst *inst = g_instData_hfp.load();
    bool query = false;
    {
        HfpGuard g(hfp_lock());
        if (arg == CANCELLABLE)
            s_otherClcc = TIMER_ID_NONE;
        if (!inst)
            return;
        // The second call may have ended during the delay, and then no query is sent.
        if (inst->b_call_another == 3 && inst->currentConnection.load() != HFP_NO_CONNECTION) {
            clcc_process = 1;
            query = true;
        }
        DLOGD("%s anther_call %d clcc_process %d", __func__, inst->b_call_another, clcc_process);
    }
    // Posted outside the guarded block, since hfp_post must not be called with the lock held.
    if (query)
        hfp_post(hfBuildClccCmd(inst->currentConnection.load()));
}

void hfp_callheld(uint8_t value)
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst)
        return;
    HfpGuard g(hfp_lock());
    hfp_cancel_hold_retry_locked();
    g_cOtherCallFlag = value;
    if (value == 1) {
        g_cOtherCallWaitOrHangup = 0;
        // A held call with no second call on record means one was accepted without being announced
        // here, so it is marked as both existing and accepted.
        if (inst->b_call_another == 0) {
            DLOGD("%s -----The Three Call Incomming, not go BEEP\n", __func__);
            g_cOtherCallAccOffOnFlag = 1;
            inst->b_call_another = 3;
        }
        // Both calls are alive, so a resolution armed by an earlier 0 or 2 would wrongly end the
        // pair.
        hfp_other_call_cancel_locked();
        hfp_slot_cancel_locked(HFP_SLOT_CLCC);
    } else if (value == 2 || value == 0) {
        DLOGD(value == 2 ? "%s callheld == 2, Enable 1.5s Delay OtherCallFunc\n"
                         : "%s callheld == 0, Enable 1.5s Delay OtherCallFunc\n",
              __func__);
        hfp_other_call_arm_locked(HELD_CHANGE_US);
    }
    // A pending query is not restarted. After a value of 0 at time zero the query goes out at 1 s
    // and the resolution runs at 1.5 s, which leaves half a second for the answer to settle the
    // numbers first.
    if (s_otherClcc == TIMER_ID_NONE) {
        DLOGD("%s g_cOtherCallFlag(%d) Start RunDelay 1s handle_otherCall_clcc\n", __func__, g_cOtherCallFlag);
        s_otherClcc = sched_add_timer(CLCC_QUERY_US, handle_otherCall_clcc, CANCELLABLE, nullptr);
    }
}

// Handles one call-list entry. The number buffer is both read and written: after a swap it holds a
// previous number, so the caller must not expect its entry back.
void clcc_OtherCallFunc(uint8_t index, uint8_t status, char *number)
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst)
        return;
    // A call entry can come before the delayed connection report, so that report is sent now,
    // ahead of any call report.
    if (!hfp_connect_reported[0].load()) {
        hfp_cancel_tid(HFP_SLOT_CONNECTED);
        send_hfp_connected(0, nullptr);
    }
    Report reports[2];
    int nReports = 0;
    bool single = false;
    bool runNow = false;
    bool waiting = false;
    char talk[HFP_CALL_NUMBER_SIZE];
    char other[HFP_OTHER_NUMBER_MAX + 1];
    {
        HfpGuard g(hfp_lock());
        switch (status) {
        case 0:
            // The other number has not been announced yet, so the entry is handled as an ordinary
            // single call, with its number left unswapped.
            if (SendOtherCallNumber) {
                DLOGD("%s %s: Because Current Not Send The Three Number. So Return FALSE", "[OTHERCALL]", __func__);
                single = true;
                break;
            }
            swap_call_number(inst, number);
            if (g_cOtherCallFlag == 1) {
                nReports = resolution_a_locked(inst, reports);
            } else if (g_cOtherCallFlag == 0) {
                // Compared after the swap, so callNumber is the active entry. If it and
                // otherNumber are both 5551234 the flag becomes 1, and OtherCallFunc reports the
                // talking call.
                g_cOtherCallWaitOrHangup = begins_with(inst->otherNumber, inst->callNumber) ? 1 : 0;
                DLOGD("%s %s Current Talking Number is Last Three Number So g_cOtherCallWaitOrHangup(%d)\n",
                      "[OTHERCALL]", __func__, g_cOtherCallWaitOrHangup);
                hfp_other_call_cancel_locked();
                if (g_ctransferwait) {
                    g_ctransferwait = 0;
                    g_cOtherCallWaitOrHangup = 0;
                    waiting = true;
                } else {
                    runNow = true;
                }
            }
            break;
        case 1:
            if (g_cOtherCallFlag == 1) {
                // Rotates three numbers so the held one ends up as the other. With call 100, other
                // 200 and a held entry 100, the first swap gives other 100 and entry 200, and the
                // second gives call 200 and entry 100.
                if (strcmp(number, inst->otherNumber) != 0) {
                    swap_other_number(inst, number);
                    swap_call_number(inst, number);
                }
                inst->otherNumberLen = (uint8_t)strlen(inst->otherNumber);
                if (g_cOtherCallAccOffOnFlag) {
                    hfp_other_call_cancel_locked();
                    runNow = true;
                } else {
                    FirstSendOtherCallNumber = 0;
                    g_ctransferwait = 0;
                    waiting = true;
                }
            } else if (g_cOtherCallFlag == 2) {
                // Only the comparison is stored. The timer armed by hfp_callheld does the
                // resolving.
                g_cOtherCallWaitOrHangup = begins_with(inst->otherNumber, number) ? 1 : 0;
            }
            break;
        case 2:
        case 3:
        case 4:
        case 5:
            if (g_cOtherCallFlag == 1) {
                nReports = resolution_a_locked(inst, reports);
            } else if (g_cOtherCallFlag == 0) {
                if (SendOtherCallNumber) {
                    single = true;
                } else {
                    swap_call_number(inst, number);
                    g_cOtherCallWaitOrHangup = begins_with(inst->otherNumber, inst->callNumber) ? 1 : 0;
                }
                // Outgoing calls, dialling or alerting, are resolved at once. Incoming and waiting
                // ones are left to the timer.
                if (status == 2 || status == 3) {
                    hfp_other_call_cancel_locked();
                    runNow = true;
                }
            }
            break;
        default:
            break;
        }
        // Taken after the swaps, so send_waiting gets the sorted numbers.
        memcpy(talk, inst->callNumber, sizeof talk);
        memcpy(other, inst->otherNumber, sizeof other);
    }
    if (single)
        hfp_clcc_single_call(index, number);
    for (int i = 0; i < nReports; i++)
        send_hfp_call_status(reports[i].code, reports[i].number);
    if (waiting)
        send_waiting(talk, other);
    // OtherCallFunc takes the lock itself, so it must be called outside the guarded block.
    // Argument 0 leaves the timer id alone, which was already cleared by the cancel.
    if (runNow)
        OtherCallFunc(0, nullptr);
}
