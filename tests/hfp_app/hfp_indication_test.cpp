// The phone's call events as lines to the head unit: incoming, outgoing,
// missed and answered calls, the delayed checks for numbers that never come,
// audio, ringing, auto-answer and the signal and battery lines.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "apps/app_addr_words.h"
#include "core/command_handlers.h"
#include "core/indications.h"
#include "platform/hu_root.h"
#include "hfp_app/hfp_app_rig.h"
#include "hfp_app/hfp_phone.h"

using namespace hfpapp;

namespace {

using Lines = std::vector<std::string>;

TEST(HfpIndication, IncomingCallAnsweredAndEndedByThePhone)
{
    // Reading cmdLines() or hf() takes what has gathered so far, so each check covers only what
    // happened since the one before it.
    Rig rig;
    rig.connected();
    ciev(rig, "callsetup", 1);
    EXPECT_EQ(rig.cmdLines(), "") << "no number yet";
    ring(rig);
    // MF10, MG5 and ID go out together once +CLIP has brought the number; the set-up indicator
    // alone reports nothing. VR1 comes first because RING was posted before the number.
    rig.atInd("\r\n+CLIP: \"5551234\",129\r\n");
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"VR1", "MF10", "MG5", "ID5551234"}));
    ring(rig);
    EXPECT_EQ(rig.cmdLines(), "") << "one ring tone per call";

    hfp_AcceptIncoming();
    EXPECT_EQ(rig.hf(), Lines{"type 0x05"});
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"VR0"}));
    ciev(rig, "call", 1);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MF10", "MG6", "IG", "T1"}));
    audio(rig, true);
    // The audio line comes from a check 500 ms after audio went on: at 499 ms nothing is out, and
    // 1 ms later T0 follows the T1 that was sent with the active call.
    rig.advanceMs(499);
    EXPECT_EQ(rig.cmdLines(), "");
    rig.advanceMs(1);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"T0"}));
    rig.advanceMs(1000);
    EXPECT_EQ(rig.hf(), Lines{}) << "an answered call is not answered again";

    // T1 leads the closing lines because T0 had been reported. A call that ends without audio
    // gives only MF10, MG3 and IF.
    ciev(rig, "call", 0);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"T1", "MF10", "MG3", "IF"}));
    EXPECT_EQ(getHfpTalking_state(), HF_CALLSTATUS_IDLE);
}

TEST(HfpIndication, IncomingCallWithoutItsNumberIsUnknownAfter12s)
{
    Rig rig;
    rig.connected();
    ciev(rig, "callsetup", 1);
    rig.advanceMs(500);
    EXPECT_EQ(rig.hf(), (Lines{"at AT+CLCC\r", "at AT+CLCC\r"})) << "the call list is asked twice";
    // 500 + 11499 = 11999 ms since the set-up indicator, so the next millisecond completes the 12
    // s. No RING is posted here, hence no VR1 in the lines.
    rig.advanceMs(11499);
    EXPECT_EQ(rig.cmdLines(), "");
    rig.advanceMs(1);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MF10", "MG5", "IDUnknown"}));
}

TEST(HfpIndication, CallListEntryBringsTheIncomingNumber)
{
    Rig rig;
    rig.connected();
    ciev(rig, "callsetup", 1);
    // Status 4 is an incoming entry. The quotes around the number are part of the text handed over
    // and do not appear in the ID line.
    clcc(rig, 1, 4, "\"5551234\"");
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MF10", "MG5", "ID5551234"}));
    rig.advanceMs(13000);
    EXPECT_EQ(rig.cmdLines(), "") << "the 12 s wait ended with the entry";
}

TEST(HfpIndication, MissedCallEndsWithIF)
{
    Rig rig;
    rig.connected();
    ciev(rig, "callsetup", 1);
    ring(rig);
    rig.atInd("\r\n+CLIP: \"5551234\",129\r\n");
    // Drops the ring and number lines, so that the next check sees only what the end of the set-up
    // sends.
    rig.cmdLines();
    ciev(rig, "callsetup", 0);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"VR0", "MF10", "MG3", "IF"}));
}

TEST(HfpIndication, InBandRingingStopsTheRingTone)
{
    Rig rig;
    rig.connected();
    ciev(rig, "callsetup", 1);
    ring(rig);
    rig.cmdLines();
    audio(rig, true);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"VR0"}));
}

TEST(HfpIndication, OutgoingCallWithItsNumber)
{
    Rig rig;
    ready(rig);
    hfp_Dail("5551234", 7);
    EXPECT_EQ(rig.hf(), Lines{"at ATD5551234;\r"});
    ciev(rig, "callsetup", 2);
    // No call-list entry is posted in this test, so the number in IR is the one given to hfp_Dail.
    // T1 is sent because audio is still off.
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MF10", "MG4", "IC", "IR5551234", "T1"}));
    ciev(rig, "callsetup", 3);
    EXPECT_EQ(rig.cmdLines(), "") << "alerting changes nothing once dialling was reported";
    // Audio comes up before the call is active, so the active report itself carries T0 and needs
    // no 500 ms check after it.
    audio(rig, true);
    ciev(rig, "call", 1);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MF10", "MG6", "IG", "T0"}));
    rig.advanceMs(7000);
    EXPECT_EQ(rig.hf(), Lines{}) << "a dial the phone took is neither resent nor ended";
}

TEST(HfpIndication, OutgoingSetUpWithoutANumberWaits200ms)
{
    Rig rig;
    rig.connected();
    ciev(rig, "callsetup", 2);
    // The entry arrives at once, yet the report keeps to 200 ms after the set-up indicator: 199 +
    // 1. The number only has to be there by then.
    clcc(rig, 1, 2, "\"5551234\"");
    rig.advanceMs(199);
    EXPECT_EQ(rig.cmdLines(), "");
    rig.advanceMs(1);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MF10", "MG4", "IC", "IR5551234", "T1"}));
}

TEST(HfpIndication, OutgoingSetUpThatNeverGetsANumberIsUnknownAfter6s)
{
    Rig rig;
    rig.connected();
    ciev(rig, "callsetup", 2);
    // 5999 + 1 = 6000 ms. The 200 ms point passes on the way without a line, since there is still
    // no number to report.
    rig.advanceMs(5999);
    EXPECT_EQ(rig.cmdLines(), "");
    rig.advanceMs(1);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MF10", "MG4", "IC", "IRunknown", "T1"}));
}

TEST(HfpIndication, ActiveCallWithoutANumberGetsItFromTheCallList)
{
    Rig rig;
    rig.connected();
    ciev(rig, "call", 1);
    EXPECT_EQ(rig.cmdLines(), "");
    // Status 0 is an active call. No outgoing set-up was reported before it, so the number
    // releases both reports in one go: first the dialling lines up to T1, then the active lines
    // with their own T1.
    clcc(rig, 1, 0, "\"5551234\"");
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MF10", "MG4", "IC", "IR5551234", "T1", "MF10", "MG6", "IG", "T1"}));
}

TEST(HfpIndication, CallBeforeTheConnectedLinesSendsThemFirst)
{
    Rig rig;
    // The connection is driven by hand instead of through rig.connected(), so that the call
    // arrives while the connected lines are still waiting for their 200 ms.
    hfp_connect(PHONE.lap, addr_uapnap_word(&PHONE), 1);
    rig.connectInd(HF_CONNECT_OK);
    rig.cmdLines();
    // The call indicator pulls the pending connected lines forward. The call itself stays
    // unreported until the call list gives its number.
    ciev(rig, "call", 1);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"IB", "JH00112233AABB", "SAPhone A", "MF10", "MG3"}));
    clcc(rig, 1, 0, "\"5551234\"");
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MF10", "MG4", "IC", "IR5551234", "T1", "MF10", "MG6", "IG", "T1"}));
    rig.advanceMs(300);
    EXPECT_EQ(rig.cmdLines(), "") << "the 200 ms report was cancelled";
}

TEST(HfpIndication, AudioOnWhileAHangUpIsOutstandingSendsItAgain)
{
    Rig rig;
    rig.connected();
    talkingCall(rig);
    hfp_HangUp();
    EXPECT_EQ(rig.hf(), Lines{"type 0x0d"});
    // The phone has not confirmed the hang-up with call 0, so audio coming on leads to the same
    // request once more, 1000 ms later (999 + 1).
    audio(rig, true);
    rig.advanceMs(999);
    EXPECT_EQ(rig.hf(), Lines{});
    rig.advanceMs(1);
    EXPECT_EQ(rig.hf(), Lines{"type 0x0d"});
}

TEST(HfpIndication, AutoAnswerAfterNineSecondsUnlessAnsweredByHand)
{
    Rig rig;
    rig.connected();
    ASSERT_EQ(hfp_SetAutoAnswer(9), 1);
    EXPECT_EQ(hfp_IsAutoAnswer(), 9);
    ciev(rig, "callsetup", 1);
    rig.atInd("\r\n+CLIP: \"5551234\",129\r\n");
    ring(rig);
    // 8999 + 1 ms matches the setting of 9 seconds. Draining hf() in between leaves only what the
    // last millisecond sends.
    rig.advanceMs(8999);
    rig.hf();
    rig.advanceMs(1);
    EXPECT_EQ(rig.hf(), Lines{"type 0x05"});

    // Finishes the first call, so that the next set-up indicator starts a new one with its own
    // auto-answer wait.
    ciev(rig, "call", 1);
    ciev(rig, "call", 0);
    ciev(rig, "callsetup", 1);
    rig.atInd("\r\n+CLIP: \"5551234\",129\r\n");
    ring(rig);
    rig.hf();
    hfp_AcceptIncoming();
    ciev(rig, "call", 1);
    EXPECT_EQ(rig.hf(), Lines{"type 0x05"});
    rig.advanceMs(10000);
    EXPECT_EQ(rig.hf(), Lines{}) << "answering by hand cancels the auto-answer";
}

TEST(HfpIndication, SignalAndBatteryLines)
{
    // The battery level is the last two digits. An ordinary phone's value goes up by one but not
    // past 5 (0 gives 01, 3 gives 04, 5 stays 05), while an Apple phone's 3 is sent as 03. The
    // first two digits hold the signal, 4 in each case.
    struct Case {
        int phonetype;
        uint8_t battchg;
        const char *line;
    } const cases[] = {
        {0, 3, "PS0404"},
        {PHONE_TYPE_APPLE, 3, "PS0403"},
        {0, 5, "PS0405"},
        {0, 0, "PS0401"},
    };
    for (const Case &c : cases) {
        // A fresh Rig for each case keeps the levels of one case out of the next. The four
        // indicators give only two lines.
        Rig rig;
        rig.connected();
        g_phonetype = c.phonetype;
        ciev(rig, "signal", 4);
        ciev(rig, "service", 1);
        ciev(rig, "roam", 0);
        ciev(rig, "battchg", c.battchg);
        EXPECT_EQ(rig.cmdLines(), Rig::lines({"PS0400", c.line})) << c.phonetype << " " << (int)c.battchg;
    }
}

TEST(HfpIndication, ComputerRingsWithTheNumber0000)
{
    Rig rig;
    rig.connected();
    {
        // The record is changed under the application's lock, and the inner block ends the guard
        // before the indicators below are handled.
        HfpGuard g(hfp_lock());
        rig.inst()->remoteCod = 0x00010C; // major class 1
    }
    // Neither +CLIP nor a call-list entry follows, so the 0000 can only come from the device
    // class: (0x00010C >> 8) & 0x1F is 1.
    ciev(rig, "callsetup", 1);
    ring(rig);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"VR1", "MF10", "MG5", "ID0000"}));
}

TEST(HfpIndication, AudioOnReportedByBothManagersIsOneChange)
{
    Rig rig;
    rig.connected();
    talkingCall(rig);
    rig.cmdLines();
    // Both events carry the same link handle, and the pair must lead to one T0 after the 500 ms
    // check.
    audio(rig, true);
    audio(rig, true);
    rig.advanceMs(500);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"T0"}));
    // A voice dial whose audio is reported twice is one talking call.
    ciev(rig, "call", 0);
    // Takes audio off again, so that the next audio-on counts as a change and not as a repeat.
    audio(rig, false);
    rig.cmdLines();
    // With the request flag set, audio coming on stands for the call: no call indicator is posted,
    // yet the active-call lines go out.
    g_voiceDialRequested.store(1);
    audio(rig, true, 0x0007);
    audio(rig, true, 0x0007);
    rig.advanceMs(500);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MF10", "MG6", "IG", "T0"}));
    // These flags are globals and not members of the Rig, so they are cleared before the test
    // ends.
    g_voiceDialRequested.store(0);
    g_voiceDialActive.store(0);
}

TEST(HfpIndication, AudioCheckAfterADisconnectFindsNoRecord)
{
    Rig rig;
    ready(rig);
    talkingCall(rig);
    audio(rig, true);
    // The disconnect lands inside the 500 ms wait of the audio check, which then comes due with no
    // connection left.
    rig.disconnectInd(0x13);
    rig.cmdLines();
    rig.advanceMs(500);
    EXPECT_EQ(rig.cmdLines(), "") << "no T0 for a connection that is gone";
    EXPECT_EQ(getHfpAudio_state(), HFP_AUDIO_OFF);
}

TEST(HfpIndication, CallWaitingIsSwitchedOnAfterTheSetUpCommands)
{
    Rig rig;
    hfp_connect(PHONE.lap, addr_uapnap_word(&PHONE), 1);
    rig.hf();
    chldSupport(rig, "(0,1,2,3)"); // during the service-level set-up
    rig.connectInd(HF_CONNECT_OK);
    Lines sent = rig.hf();
    // Six OKs answer the five set-up commands and then AT+CCWA=1. Collecting after each one checks
    // the order of the commands, not which OK released which.
    for (int i = 0; i < 6; i++) {
        rig.atInd("\r\nOK\r\n");
        for (const std::string &h : rig.hf())
            sent.push_back(h);
    }
    EXPECT_EQ(sent, (Lines{"at AT+CGMI\r", "at AT+CGMM\r", "at AT+NREC=0\r", "at AT+CSCS=?\r", "at AT+CLIP=1\r",
                           "at AT+CCWA=1\r"}));
}

TEST(HfpIndication, CallWaitingOnlyForAPhoneThatReportsHoldSupport)
{
    Rig rig;
    ready(rig);
    // ready() has already answered the five set-up commands. One more OK must not bring out
    // AT+CCWA=1 while no hold support has been reported.
    rig.atInd("\r\nOK\r\n");
    EXPECT_EQ(rig.hf(), Lines{});
    chldSupport(rig, "(0,1,2,3)"); // once connected: at once
    EXPECT_EQ(rig.hf(), Lines{"at AT+CCWA=1\r"});
}

// The ring tone plays from the first RING, ramps up on the scheduler's clock
// and stops when the call is answered.
TEST(HfpIndication, RingToneFromTheFirstRingUntilTheAnswer)
{
    Rig rig;
    std::string tone = hu_path("/system/etc/hux/ring.mp3");
    hu_mkdirs(hu_path("/system/etc/hux"));
    // The temporary stream closes at the end of the statement, so the tone file is complete on
    // disk before the first RING looks for it.
    std::ofstream(tone) << "ID3";
    auto events = [] {
        // Reads the player log afresh on each call and cuts the first word off each line. A line
        // with no space stays whole, because npos + 1 wraps to 0.
        std::ifstream in(hu_path("/stub/audio/player.txt"));
        std::vector<std::string> calls;
        std::string line;
        while (std::getline(in, line))
            calls.push_back(line.substr(line.find(' ') + 1));
        return calls;
    };
    rig.connected();
    ciev(rig, "callsetup", 1);
    ring(rig);
    // 125 steps of 20 ms make 2500 ms, enough for the 100 calls of the ramp. The second RING must
    // add no further player calls.
    for (int i = 0; i < 125; i++)
        rig.advanceMs(20);
    ring(rig);
    std::vector<std::string> ev = events();
    ASSERT_EQ(ev.size(), 7u + 100u);
    EXPECT_EQ(ev[6], "start -> 0");
    EXPECT_EQ(ev.back(), "setVolume 1 1 -> 0");
    hfp_AcceptIncoming();
    ev = events();
    // The answer adds two calls to the 107 before it, at indexes 107 and 108: the volume goes to 0
    // before the player stops.
    ASSERT_EQ(ev.size(), 7u + 100u + 2u);
    EXPECT_EQ(ev[107], "setVolume 0 0 -> 0");
    EXPECT_EQ(ev[108], "stop -> 0");
}

} // namespace
