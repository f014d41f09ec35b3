// Call-control commands: what each sends to the phone in which call state,
// the retries when the phone does not react, the hang-up window and its
// rate limit across the clock's wrap, and the dial text's bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/command_handlers.h"
#include "core/indications.h"
#include "hfp_app/hfp_app_rig.h"
#include "hfp_app/hfp_phone.h"

using namespace hfpapp;

namespace {

using Lines = std::vector<std::string>;

TEST(HfpCallControl, UnansweredDialIsResentAfter3sAndEndedAfter6s)
{
    Rig rig;
    ready(rig);
    // The second argument is the length of the number text.
    hfp_Dail("5551234", 7);
    EXPECT_EQ(rig.hf(), Lines{"at ATD5551234;\r"});
    hfp_Dail("5550000", 7);
    EXPECT_EQ(rig.hf(), Lines{}) << "refused while the first dial is unanswered";
    // Stepping to 1 ms before the limit and then over it fixes the resend at exactly 3000 ms; the
    // same pair below fixes the end at 6000 ms.
    rig.advanceMs(2999);
    EXPECT_EQ(rig.hf(), Lines{});
    rig.advanceMs(1);
    EXPECT_EQ(rig.hf(), Lines{"at ATD5551234;\r"});
    rig.advanceMs(2999);
    EXPECT_EQ(rig.cmdLines(), "");
    rig.advanceMs(1);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"T1", "MF10", "MG3", "IF"}));
    // The dial must be accepted again once the first is given up, or one silent phone would block
    // dialling for good.
    hfp_Dail("5550000", 7);
    EXPECT_EQ(rig.hf(), Lines{"at ATD5550000;\r"}) << "a new dial after the first ended";
}

TEST(HfpCallControl, LenovoA628tDialIsNeverResent)
{
    Rig rig;
    ready(rig);
    g_phonetype = 203;
    hfp_Dail("5551234", 7);
    rig.hf();
    // 5000 ms lies past the 3 s resend and before the 6 s end, so a resend would show and the end
    // of the dial does not disturb the check.
    rig.advanceMs(5000);
    EXPECT_EQ(rig.hf(), Lines{});
}

TEST(HfpCallControl, DialTextLongerThan64BytesIsRefused)
{
    // The text is "ATD", the digits, ";" and a carriage return. With its terminating zero, 58
    // digits make 3 + 58 + 2 + 1 = 64 bytes and fit, while 59 make 65 and are refused whole, not
    // cut.
    struct Case {
        size_t digits;
        bool sent;
    } const cases[] = {{58, true}, {59, false}, {127, false}};
    for (const Case &c : cases) {
        Rig rig;
        ready(rig);
        std::string number(c.digits, '5');
        hfp_Dail(number.c_str(), (int)number.size());
        Lines expect;
        if (c.sent)
            expect.push_back("at ATD" + number + ";\r");
        EXPECT_EQ(rig.hf(), expect) << c.digits;
        // The flag reads 1 after a dial that went out and 0 after a refused one, which is not what
        // its name suggests.
        EXPECT_EQ(rig.inst()->b_dail_fail, c.sent ? 1 : 0) << c.digits;
    }
}

TEST(HfpCallControl, CommandsByCallState)
{
    // An empty `hf` means the command is refused in that state. Lines starting with "at" are
    // command text, while "chld" lines are requests recorded in a form of their own; conference
    // and hold differ in just this way.
    struct Case {
        const char *what;
        void (*op)();
        bool talking;
        Lines hf;
    } const cases[] = {
        {"DTMF while talking", [] { hfp_TransmitDTMFCode('5'); }, true, {"at AT+VTS=5\r"}},
        {"DTMF while idle", [] { hfp_TransmitDTMFCode('5'); }, false, {}},
        {"redial while idle", [] { hfp_ReDail(); }, false, {"at AT+BLDN\r"}},
        {"redial while talking", [] { hfp_ReDail(); }, true, {}},
        {"hang up while idle", [] { hfp_HangUp(); }, false, {}},
        {"release the other call", [] { hfp_HangUpWait(); }, true, {"chld 0"}},
        {"release it while idle", [] { hfp_HangUpWait(); }, false, {}},
        {"hold and take the other", [] { hfp_HoldCurAcceptWait(); }, true, {"chld 3"}},
        {"conference", [] { hfp_Meeting(); }, true, {"at AT+CHLD=3\r"}},
        {"answer while idle", [] { hfp_AcceptIncoming(); }, false, {}},
    };
    for (const Case &c : cases) {
        Rig rig;
        ready(rig);
        if (c.talking)
            talkingCall(rig);
        c.op();
        EXPECT_EQ(rig.hf(), c.hf) << c.what;
    }
}

TEST(HfpCallControl, EndActiveAndTakeOtherThenReleaseUntilTheCallEnds)
{
    Rig rig;
    ready(rig);
    talkingCall(rig);
    // The same command twice within one call gives two different requests: first "chld 1", then
    // "chld 0".
    hfp_HangUpCurAcceptWait();
    hfp_HangUpCurAcceptWait();
    EXPECT_EQ(rig.hf(), (Lines{"chld 1", "chld 0"}));
    // The phone's report that no call is left is what resets the sequence; without the reset the
    // next call would begin with "chld 0".
    ciev(rig, "call", 0);
    talkingCall(rig);
    hfp_HangUpCurAcceptWait();
    EXPECT_EQ(rig.hf(), Lines{"chld 1"}) << "a new call starts over";
}

TEST(HfpCallControl, HoldRetriedAfter2sUntilCallheldChanges)
{
    Rig rig;
    ready(rig);
    talkingCall(rig);
    hfp_HoldCurAcceptWait();
    rig.hf();
    rig.advanceMs(2000);
    EXPECT_EQ(rig.hf(), Lines{"chld 3"});
    // A second hold starts the retry afresh, so the report that follows has a pending retry to
    // stop.
    hfp_HoldCurAcceptWait();
    rig.hf();
    ciev(rig, "callheld", 1);
    rig.advanceMs(2000);
    // Other lines may leave during these 2 s, so only the repeated hold is ruled out.
    for (const std::string &h : rig.hf())
        EXPECT_NE(h, "chld 3");
}

TEST(HfpCallControl, HangUpRetriesAt3sAndEndsTheCallAt12s)
{
    Rig rig;
    ready(rig);
    talkingCall(rig);
    hfp_HangUp();
    EXPECT_EQ(rig.hf(), Lines{"type 0x0d"});
    EXPECT_NE(get_hfp_tid(HFP_SLOT_HANGUP), 0);
    rig.advanceMs(3000);
    EXPECT_EQ(rig.hf(), Lines{"type 0x0d"});
    // Asked at 3 s, inside the 12 s window: a further press adds no request to the retry that has
    // just gone out.
    hfp_HangUp();
    EXPECT_EQ(rig.hf(), Lines{}) << "refused while the hang-up window runs";
    // 3000 + 8999 + 1 = 12000 ms since the hang-up.
    rig.advanceMs(8999);
    EXPECT_EQ(rig.cmdLines(), "");
    rig.advanceMs(1);
    // This read covers everything since 3 s, so the single line shows that no other retry came in
    // between. The last request leaves together with the lines that end the call.
    EXPECT_EQ(rig.hf(), Lines{"type 0x0d"});
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MF10", "MG3", "IF"}));
}

TEST(HfpCallControl, OnlyTheEndedReportPassesWhileTheHangUpWindowRuns)
{
    struct Case {
        int code;
        std::string lines;
    } const cases[] = {
        {DOVRA_CALLING, ""},
        {DOVRA_TALKING, ""},
        {DOVRA_INCOMING, ""},
        {DOVRA_HANGUP, Rig::lines({"MF10", "MG3", "IF"})},
    };
    for (const Case &c : cases) {
        Rig rig;
        ready(rig);
        talkingCall(rig);
        hfp_HangUp();
        // Drops the lines of the call's set-up, so that the comparison sees just the report under
        // test.
        rig.cmdLines();
        send_hfp_call_status(c.code, "5559999");
        EXPECT_EQ(rig.cmdLines(), c.lines) << c.code;
    }
}

TEST(HfpCallControl, HangUpRateLimitHoldsAcrossTheClockWrap)
{
    Rig rig;
    ready(rig);
    // The 32-bit microsecond clock is put 300 ms before its wrap.
    rig.setNowUs(0xFFFFFFFFu - 300000u);
    talkingCall(rig); // 600 ms: past the wrap
    // Setting up the call moved the clock past the wrap, so it is put back for the first hang-up
    // to be stamped just before it.
    rig.setNowUs(0xFFFFFFFFu - 300000u);
    hfp_HangUp();
    EXPECT_EQ(rig.hf(), Lines{"type 0x0d"});

    // The steps fall 500, 900 and 1100 ms after the hang-up that was sent. A refused one does not
    // restart the limit, or the third, only 200 ms after the second, would be refused too. At 500
    // ms the clock reads 199999, less than the stamp, so only a difference taken modulo 2^32 gives
    // the true 500000.
    struct Step {
        uint32_t afterMs;
        bool sent;
    } const steps[] = {{500, false}, {400, false}, {200, true}};
    for (const Step &s : steps) {
        // With the window still armed the hang-up would be refused for that reason, so both slots
        // are cleared to leave the rate limit as the only thing that decides.
        hfp_cancel_tid(HFP_SLOT_HANGUP);
        hfp_cancel_tid(HFP_SLOT_HANGUP_QUARTER);
        rig.advanceMs(s.afterMs);
        hfp_HangUp();
        EXPECT_EQ(rig.hf(), s.sent ? Lines{"type 0x0d"} : Lines{}) << s.afterMs;
        EXPECT_NE(get_hfp_tid(HFP_SLOT_HANGUP), 0) << "a limited hang-up still arms the window";
        EXPECT_NE(get_hfp_tid(HFP_SLOT_HANGUP_QUARTER), 0);
    }
}

TEST(HfpCallControl, HangUpWithASecondCallEndsTheActiveOneAndClearsTheOtherAfter3s)
{
    Rig rig;
    ready(rig);
    talkingCall(rig);
    // The call-waiting report is what makes this a two-call situation; without it the hang-up
    // would send "type 0x0d".
    rig.atInd("\r\n+CCWA: \"5559876\",129,1\r\n");
    hfp_HangUp();
    EXPECT_EQ(rig.hf(), Lines{"chld 1"});
    // 1000 + 1999 + 1 = 3000 ms after the hang-up, the waiting call is cleared by "IN" although
    // the phone reported nothing more.
    rig.advanceMs(1000);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"IE5559876"}));
    rig.advanceMs(1999);
    EXPECT_EQ(rig.cmdLines(), "");
    rig.advanceMs(1);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"IN"}));
    EXPECT_EQ(rig.inst()->b_call_another, 0);
}

TEST(HfpCallControl, VoiceDial)
{
    Rig rig;
    ready(rig);
    g_voiceDialRequested = 1;
    audio(rig, true);
    rig.advanceMs(500);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MF10", "MG6", "IG", "T0"}));
    EXPECT_EQ(g_voiceDialActive.load(), 1);
    // The number passed in does not reach the output: during a voice dial the talking report
    // carries "++++".
    send_hfp_call_status(DOVRA_TALKING, "5551234");
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"IR++++", "MF10", "MG6", "IG"}));
    // Hanging up here ends voice recognition on the phone instead of releasing a call.
    hfp_HangUp();
    EXPECT_EQ(rig.hf(), Lines{"at AT+BVRA=0\r"});
    audio(rig, false);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MF10", "MG3", "IF", "T1"}));
    // Both flags are globals, so they are put back for the tests that run later in the same
    // process.
    g_voiceDialActive = 0;
    g_voiceDialRequested = 0;
}

TEST(HfpCallControl, AudioTransfer)
{
    Rig rig;
    ready(rig);
    talkingCall(rig);
    // Drops the requests recorded so far, so the sizes below count only what each transfer causes.
    rig.dm();
    hfp_Transfer();
    EXPECT_EQ(rig.dm().size(), 1u) << "synchronous connect";
    EXPECT_EQ(rig.cmdLines(), "");
    audio(rig, true);
    // Lets the lines delayed after audio comes on arrive and be discarded before the next transfer
    // is checked.
    rig.advanceMs(500);
    rig.cmdLines();
    hfp_Transfer();
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"T0"})) << "already in the car";
    EXPECT_EQ(rig.dm().size(), 0u);
    hfp_TransferBack();
    EXPECT_EQ(rig.dm().size(), 1u) << "synchronous disconnect";
}

TEST(HfpCallControl, AutoAnswerSeconds)
{
    Rig rig;
    ready(rig);
    // 10 is the highest accepted value and 0 switches the function off; both return 1, whereas 11
    // gives -1.
    EXPECT_EQ(hfp_SetAutoAnswer(11), -1);
    EXPECT_EQ(hfp_SetAutoAnswer(10), 1);
    EXPECT_EQ(hfp_IsAutoAnswer(), 10);
    EXPECT_EQ(hfp_SetAutoAnswer(0), 1);
    EXPECT_EQ(hfp_IsAutoAnswer(), 0);
}

TEST(HfpCallControl, IndicatorQueryEvery10sOnlyWhileIdle)
{
    Rig rig;
    ready(rig);
    cind_sender();
    EXPECT_EQ(rig.hf(), Lines{"at AT+CIND?\r"});
    // Without this answer the query would stay outstanding and a second one would merely be
    // queued, so the empty result below would prove nothing about the call state.
    rig.atInd("\r\nOK\r\n");
    talkingCall(rig);
    cind_sender();
    EXPECT_EQ(rig.hf(), Lines{});
}

} // namespace
