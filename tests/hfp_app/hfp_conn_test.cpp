// Connection control: the lines of a connection, the automatic reconnect's
// delays, the watchdogs and the run mode they leave, the refused pairing,
// Bluetooth off and the white list, test mode, and the bounds of the
// instance's records and texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <atomic>

#include "apps/app_addr_words.h"
#include "apps/pbap_download.h"
#include "core/command_handlers.h"
#include "core/config_store.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "hfp_app/hfp_app_rig.h"
#include "log_capture.h"
#include "stack/dm/dm_acl.h"

using hfpapp::PHONE;
using hfpapp::Rig;
using hfpapp::STRANGER;

namespace {

// PHONE as the manager's request shows it, in three parts; the output lines write the same address
// without separators, as in "JH00112233AABB".
const std::string kConnect = "connect 0011:22:33AABB";

// hfp_connect takes the address as two words, the lower part and the upper part packed by
// addr_uapnap_word.
int connect(const BdAddr &a, int newAddr = 1)
{
    return hfp_connect(a.lap, addr_uapnap_word(&a), newAddr);
}

BdAddr last_addr()
{
    // Zeroed first, so the address does not hold leftover stack contents if the item cannot be
    // read.
    BdAddr a{};
    dovra_read_configure(CONFIG_ITEM_LAST_ADDR, &a, sizeof a);
    return a;
}

// Milliseconds until the next connect request reaches the manager, at most `limit`.
int ms_to_next_connect(Rig &rig, int limit)
{
    // Steps of 1 ms give the delay exactly. Other lines met on the way are read and lost, and -1
    // means that no request came within the limit.
    for (int ms = 1; ms <= limit; ms++) {
        rig.advanceMs(1);
        for (const std::string &h : rig.hf())
            if (h == kConnect)
                return ms;
    }
    return -1;
}

TEST(HfpConnect, CommandConnectAndTheServiceLevelLines)
{
    Rig rig;
    ASSERT_EQ(connect(PHONE), HFP_CONNECT_STARTED);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"IV", "MF10", "MG1"}));
    EXPECT_EQ(rig.hf(), std::vector<std::string>{kConnect});
    // The refusal must leave the running connect alone, which the indication below then completes.
    EXPECT_EQ(connect(PHONE), HFP_CONNECT_REFUSED) << "a second connect while one runs";

    rig.connectInd(HF_CONNECT_OK);
    EXPECT_EQ(rig.hf(), std::vector<std::string>{"at AT+CGMI\r"}) << "one AT command at a time";
    EXPECT_EQ(rig.cmdLines(), "") << "the lines wait 200 ms";
    rig.advanceMs(199);
    EXPECT_EQ(rig.cmdLines(), "");
    rig.advanceMs(1);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"IB", "JH00112233AABB", "SAPhone A", "MF10", "MG3"}));
    // The second output gets the service list, enclosed by "US" and "UE", but not the "MF10" and
    // "MG3" lines.
    EXPECT_EQ(rig.secondLines(),
              Rig::lines({"IB", "JH00112233AABB", "SAPhone A", "US", "UU0000110E00001000800000805F9B34FB",
                          "UU0000110F00001000800000805F9B34FB", "UU0000110D00001000800000805F9B34FB",
                          "UU0000110B00001000800000805F9B34FB", "UU0000112F00001000800000805F9B34FB",
                          "UU0000111F00001000800000805F9B34FB", "UU0000120300001000800000805F9B34FB", "UE"}));
    EXPECT_EQ(last_addr().lap, PHONE.lap);
    EXPECT_EQ(hfp_IsConnected(), 1);
    EXPECT_EQ(getHfpConnect_state(), connected_hf_s);

    // Reported once per connection.
    BdAddr a = PHONE;
    // The same report sent again by hand, this time with an empty name, must not repeat the lines
    // on either output.
    send_hfp_connect_status(&a, "", HFP_REPORT_CONNECTED);
    EXPECT_EQ(rig.cmdLines(), "");
    EXPECT_EQ(rig.secondLines(), "");
}

TEST(HfpConnect, PhoneConnectingGivesTheSameLines)
{
    Rig rig;
    // No request was made from this side, so "IV" and "MG1" do not appear; from the indication on,
    // the result is the same.
    rig.connectInd(HF_CONNECT_OK);
    EXPECT_EQ(rig.hf(), std::vector<std::string>{"at AT+CGMI\r"});
    rig.advanceMs(200);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"IB", "JH00112233AABB", "SAPhone A", "MF10", "MG3"}));
    EXPECT_EQ(last_addr().lap, PHONE.lap);
    EXPECT_EQ(getHfpConnect_state(), connected_hf_s);
}

TEST(HfpConnect, SetUpCommandsFollowEachAnswerOrTwoSecondsOfSilence)
{
    Rig rig;
    connect(PHONE);
    rig.hf();
    rig.connectInd(HF_CONNECT_OK);
    std::vector<std::string> sent = rig.hf();
    rig.atInd("\r\nOK\r\n");
    for (const std::string &h : rig.hf())
        sent.push_back(h);
    rig.atInd("\r\nERROR\r\n");
    for (const std::string &h : rig.hf())
        sent.push_back(h);
    // The third command gets no answer. The fourth therefore leaves 2000 ms after it, and the
    // fifth another 2000 ms later.
    rig.advanceMs(1999);
    EXPECT_TRUE(rig.hf().empty());
    rig.advanceMs(1);
    for (const std::string &h : rig.hf())
        sent.push_back(h);
    rig.advanceMs(2000);
    for (const std::string &h : rig.hf())
        sent.push_back(h);
    EXPECT_EQ(sent, (std::vector<std::string>{"at AT+CGMI\r", "at AT+CGMM\r", "at AT+NREC=0\r", "at AT+CSCS=?\r",
                                              "at AT+CLIP=1\r"}));
}

// Each delay is measured from the failure before it, and the next entry is reached only by failing
// the attempt again.
struct BackoffCase {
    const char *what;
    std::function<void(Rig &)> start; // up to the first automatic attempt armed
    std::vector<int> delaysMs;
};

TEST(HfpConnect, AutomaticReconnectDelays)
{
    // After failed connects the delay grows fourfold, 3, 12 and 48 s, and then stays at 120 s
    // instead of reaching 192. A link loss begins with 6 s and joins the same series at its second
    // value. In test mode there is no growth.
    const BackoffCase cases[] = {
        {"failed connects", [](Rig &r) { connect(PHONE); r.hf(); r.connectInd(HF_CONNECT_ATTEMPT_FAILED); },
         {3000, 12000, 48000, 120000, 120000}},
        {"after a link loss",
         [](Rig &r) { r.connected(); r.disconnectInd(0x17); },
         {6000, 12000, 48000, 120000}},
        {"test mode keeps 3 s",
         [](Rig &r) { g_testMode = 1; connect(PHONE); r.hf(); r.connectInd(HF_CONNECT_ATTEMPT_FAILED); },
         {3000, 3000, 3000}},
    };
    for (const BackoffCase &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        c.start(rig);
        // Removes lines left over from the start, so that an earlier connect request is not taken
        // for the first automatic one.
        rig.hf();
        for (int want : c.delaysMs) {
            // The limit is just above the longest expected delay, so an attempt that comes much
            // too late shows as -1.
            EXPECT_EQ(ms_to_next_connect(rig, 130000), want);
            rig.connectInd(HF_CONNECT_ATTEMPT_FAILED);
        }
        g_testMode = 0;
    }
}

TEST(HfpConnect, LinkLossSendsTheDisconnectedLinesAndRestartsWithReconnect)
{
    Rig rig;
    rig.connected();
    rig.disconnectInd(0x17);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"IA", "MF10", "MG1"}));
    // The mode is already set when the link is lost, before the service has ended.
    EXPECT_EQ(get_reboot(), RUN_MODE_RESTART);
    EXPECT_EQ(getHfpCurrentConnection(), HFP_NO_CONNECTION);
    EXPECT_EQ(getHfpAudio_state(), HFP_AUDIO_OFF);
}

// A download that runs when hands-free goes ends with its one done line.
TEST(HfpConnect, DisconnectEndsARunningDownload)
{
    const struct {
        int type;
        const char *done;
    } cases[] = {{DOWN_PHONE, "PC"}, {DOWN_SIM, "PC"}, {DOWN_MISSED, "PE"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.done);
        Rig rig;
        rig.connected();
        pbap_SetDownplace(c.type);
        rig.disconnectInd(0x13);
        // The done line comes before the disconnected lines, and its text depends on the type:
        // "PE" for missed calls, "PC" for the other two.
        EXPECT_EQ(rig.cmdLines(), Rig::lines({c.done, "IA", "MF10", "MG1"}));
        EXPECT_EQ(pbap_GetDownplace(), DOWN_IDLE);
    }
}

// `runModeBefore` is part of the case because the watchdog does not simply overwrite it: the
// Bluetooth-off and test modes survive, while the others are replaced. `lastAddrIsPhone` tells
// whether the stored last address is PHONE.
struct WatchdogCase {
    const char *what;
    std::function<void(Rig &)> start;
    int runModeBefore;
    uint32_t waitMs;
    int runModeAfter;
    std::vector<unsigned> sleeps;
    bool lastAddrIsPhone;
};

TEST(HfpConnect, WatchdogsEndTheServiceWithTheRunModeForTheRestart)
{
    // A connect gets 30 s and sleeps 1000 before the exit; a disconnect gets 16 s and does not
    // sleep. The two also leave different modes: reconnect after the restart for a silent connect,
    // no automatic connect for a silent disconnect.
    const WatchdogCase cases[] = {
        {"connect of a paired phone never answered", [](Rig &) { connect(PHONE); }, RUN_MODE_CLEAN, 30000,
         RUN_MODE_RESTART, {1000}, true},
        {"connect of an unpaired phone never answered", [](Rig &) { connect(STRANGER); }, RUN_MODE_NO_AUTOCONNECT,
         30000, RUN_MODE_RESTART, {1000}, false},
        {"connect while Bluetooth is off keeps its mode", [](Rig &) { connect(PHONE); }, RUN_MODE_BT_OFF, 30000,
         RUN_MODE_BT_OFF, {1000}, true},
        {"disconnect never answered", [](Rig &r) { r.connected(); hfp_disconnect(); }, RUN_MODE_CLEAN, 16000,
         RUN_MODE_NO_AUTOCONNECT, {}, true},
        {"disconnect in test mode keeps its mode", [](Rig &r) { r.connected(); hfp_disconnect(); }, RUN_MODE_TEST,
         16000, RUN_MODE_TEST, {}, true},
    };
    for (const WatchdogCase &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        // Set before the start, since the mode in force is what decides the one that is left
        // behind.
        set_reboot(c.runModeBefore);
        c.start(rig);
        rig.advanceMs(c.waitMs - 1);
        EXPECT_TRUE(Rig::exits().empty());
        rig.advanceMs(1);
        // The rig records the exit instead of ending the process, so the run mode can still be
        // read afterwards.
        EXPECT_EQ(Rig::exits(), std::vector<int>{0});
        EXPECT_EQ(get_reboot(), c.runModeAfter);
        EXPECT_EQ(Rig::sleeps(), c.sleeps);
        EXPECT_EQ(last_addr().lap == PHONE.lap, c.lastAddrIsPhone);
    }
}

TEST(HfpConnect, AnsweredConnectLeavesTheWatchdogQuiet)
{
    Rig rig;
    connect(PHONE);
    rig.connectInd(HF_CONNECT_OK);
    // 40 s is well past the 30 s at which an unanswered connect would have ended the service.
    rig.advanceMs(40000);
    EXPECT_TRUE(Rig::exits().empty());
}

TEST(HfpConnect, PairingRefusedDebondsAndDoesNotReconnect)
{
    LogCapture log;
    Rig rig;
    connect(PHONE);
    rig.hf();
    rig.cmdLines();
    rig.connectInd(0x31);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"IA", "MF10", "MG1"}));
    EXPECT_TRUE(log.contains("unpairBt"));
    // Each call looks only at the requests since the previous call, because reading takes them
    // away.
    auto detached = [&rig] {
        std::vector<uint16_t> dm = rig.dm();
        return std::find(dm.begin(), dm.end(), (uint16_t)DM_ACL_DETACH_REQ) != dm.end();
    };
    rig.advanceMs(199);
    EXPECT_FALSE(detached());
    rig.advanceMs(1);
    EXPECT_TRUE(detached()) << "the link is closed";
    // Longer than 120 s, the longest automatic delay, so an attempt armed by mistake would have
    // shown up.
    rig.advanceMs(200000);
    EXPECT_TRUE(rig.hf().empty()) << "no reconnect";
}

struct RefuseCase {
    const char *what;
    std::function<void(const TestRoot *)> refuse;
};

TEST(HfpConnect, PhoneConnectedWhileRefusedIsDisconnectedAfter100ms)
{
    // Two ways to refuse the same phone, both put in force only after the request has gone out. A
    // connect asked for with Bluetooth already off would itself be refused, and no connection
    // could then come in.
    const RefuseCase cases[] = {
        {"Bluetooth switched off", [](const TestRoot *) { g_btClosed = 1; }},
        {"not on the white list",
         [](const TestRoot *) {
             // The list names one other address, so PHONE is missing from a list that exists.
             std::ofstream(hu_path("/data/hux/bt_whitelist.ini")) << "AABBCCDDEEFF\n";
         }},
    };
    for (const RefuseCase &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        connect(PHONE);
        rig.hf();
        c.refuse(nullptr);
        rig.connectInd(HF_CONNECT_OK);
        rig.advanceMs(99);
        EXPECT_TRUE(rig.hf().empty()) << "no AT command, no disconnect yet";
        rig.advanceMs(1);
        EXPECT_EQ(rig.hf(), std::vector<std::string>{"disconnect 0"});
        // The connected lines normally come 200 ms after the indication; a second later they can
        // no longer be on their way.
        rig.advanceMs(1000);
        EXPECT_EQ(rig.cmdLines().find("IB"), std::string::npos) << "never reported connected";
    }
}

TEST(HfpConnect, RefusedRequests)
{
    Rig rig;
    // An all-zero address is turned down before anything starts, and the state stays disconnected.
    EXPECT_EQ(connect(BdAddr{}), HFP_CONNECT_REFUSED);
    EXPECT_EQ(getHfpConnect_state(), disconnected_s);
    g_btClosed = 1;
    EXPECT_EQ(connect(PHONE), HFP_CONNECT_REFUSED);
    g_btClosed = 0;
    EXPECT_EQ(hfp_disconnect_request(), 0) << "nothing connected";
    EXPECT_TRUE(rig.hf().empty());
}

TEST(HfpConnect, TestModeDialsAfterTheConnectionAndDisconnectsAfterTheCall)
{
    LogCapture log;
    Rig rig;
    g_testMode = 1;
    snprintf(g_testNumber, sizeof g_testNumber, "%s", "5551234");
    rig.connected();
    // The dial is looked for in the log because its command would wait in the queue behind the
    // unanswered set-up commands.
    rig.advanceMs(1999);
    EXPECT_FALSE(log.contains("hfp_Dail"));
    rig.advanceMs(1);
    EXPECT_TRUE(log.contains("hfp_Dail"));

    // Talking followed by the end of the call is what arms the disconnect, due 2000 ms after the
    // second report.
    send_hfp_call_status(DOVRA_TALKING, "5551234");
    send_hfp_call_status(DOVRA_HANGUP, nullptr);
    auto disconnects = [&rig] {
        std::vector<std::string> h = rig.hf();
        return std::count(h.begin(), h.end(), "disconnect 0");
    };
    rig.advanceMs(1999);
    EXPECT_EQ(disconnects(), 0);
    rig.advanceMs(1);
    EXPECT_EQ(disconnects(), 1);

    // The phone's release ends the test: the stored files go, the service ends.
    rig.disconnectInd(0x13);
    // The exit follows the phone's release within a second, with the test mode flag cleared and
    // the stored configuration gone.
    rig.advanceMs(1000);
    EXPECT_EQ(Rig::exits(), std::vector<int>{0});
    struct stat st;
    EXPECT_NE(stat(hu_path("/data/hux/bt_conf.ini").c_str(), &st), 0);
    EXPECT_EQ(g_testMode, 0);
}

TEST(HfpBounds, NoConnectionHasNoRecord)
{
    Rig rig;
    EXPECT_EQ(getHfpCurrentConnection(), HFP_NO_CONNECTION);
    EXPECT_EQ(hfp_active_record(rig.inst()), nullptr);
    EXPECT_EQ(getHfpAudio_state(), HFP_AUDIO_OFF);
    hfp_audio_on_check(0, nullptr);   // outlives a disconnect: reads no record
}

TEST(HfpBounds, MessageNamingAThirdConnectionIsDropped)
{
    Rig rig;
    rig.connected();
    // The last argument is the connection index. 2 names a third connection, for which there is no
    // record, so the real connection must stay up and no line may go out.
    rig.disconnectInd(0x13, 2);
    EXPECT_EQ(getHfpConnect_state(), connected_hf_s);
    EXPECT_EQ(rig.cmdLines(), "");
    // A connect naming the same index must not take over as the current connection either.
    rig.connectInd(HF_CONNECT_OK, PHONE, 2);
    EXPECT_EQ(getHfpCurrentConnection(), HFP_ROLE_HF);
}

TEST(HfpBounds, RemoteNameIsCutTo40)
{
    Rig rig;
    std::string longName(60, 'n');
    setCurConnectedHfpRemoteName(longName.c_str());
    // Reading the field as a C string also shows that the terminating zero stands directly after
    // the fortieth character.
    EXPECT_EQ(std::string(rig.inst()->remoteName), std::string(40, 'n'));
}

TEST(HfpSlots, RingingFlagAndOutOfRangeSlots)
{
    LogCapture log;
    Rig rig;
    rig.connected();
    {
        // hfp_slot_arm_locked is called with the lock held; the inner block gives it up again
        // before the calls below.
        HfpGuard g(hfp_lock());
        g_hfpRinging = 1;
        hfp_slot_arm_locked(HFP_SLOT_CLIP, 12000000, [](uint16_t s, void *) { hfp_slot_fired(s); });
    }
    hfp_cancel_tid(HFP_SLOT_RINGING);
    EXPECT_EQ(get_hfp_tid(HFP_SLOT_RINGING), 0);
    EXPECT_NE(get_hfp_tid(HFP_SLOT_CLIP), 0) << "slot 0 clears only the ringing flag";
    // A number outside the slots is logged and changes nothing, so the armed slot has to remain.
    hfp_cancel_tid(15);
    EXPECT_TRUE(log.contains("hfp_cancel_tid error: number(15)"));
    EXPECT_NE(get_hfp_tid(HFP_SLOT_CLIP), 0);
    EXPECT_EQ(get_hfp_tid(3), 0);
    EXPECT_EQ(get_hfp_tid(13), 0);
    hfp_cancel_tid(HFP_SLOT_CLIP);
    EXPECT_EQ(get_hfp_tid(HFP_SLOT_CLIP), 0);
}

TEST(HfpCallStatus, HangUpDelayLetsOnlyTheHangUpThrough)
{
    Rig rig;
    rig.connected();
    {
        HfpGuard g(hfp_lock());
        // An armed hang-up slot is all it takes to hold reports back; no call and no hang-up
        // command are needed.
        hfp_slot_arm_locked(HFP_SLOT_HANGUP, 12000000, [](uint16_t s, void *) { hfp_slot_fired(s); });
    }
    for (int code : {DOVRA_CALLING, DOVRA_TALKING, DOVRA_INCOMING})
        send_hfp_call_status(code, "5551234");
    EXPECT_EQ(rig.cmdLines(), "");
    EXPECT_EQ(getHfpTalking_state(), HF_CALLSTATUS_IDLE);
    // The end of the call passes and also clears the slot, so the reports of the next call are not
    // held back.
    send_hfp_call_status(DOVRA_HANGUP, nullptr);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MF10", "MG3", "IF"}));
    EXPECT_EQ(get_hfp_tid(HFP_SLOT_HANGUP), 0);
}

TEST(HfpCallStatus, VoiceDialTalkingSendsThePlaceholderNumber)
{
    Rig rig;
    rig.connected();
    g_voiceDialActive = 1;
    send_hfp_call_status(DOVRA_TALKING, "5551234");
    // Cleared before the comparison, so the global is back at 0 whatever the result.
    g_voiceDialActive = 0;
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"IR++++", "MF10", "MG6", "IG"}));
}

} // namespace

namespace {

// The command readers, the watchdog and the audio threads poll the state
// while the scheduler thread connects and disconnects (run under TSan).
TEST(HfpThreads, QueriesAndQueuedCommandsWhileTheConnectionChanges)
{
    Rig rig;
    std::atomic<bool> stop{false};
    // The other thread changes the state between any two reads, so the reader can check only that
    // each value lies in its range, not which one it is.
    std::thread reader([&stop] {
        while (!stop.load()) {
            int audio = getHfpAudio_state();
            EXPECT_TRUE(audio == HFP_AUDIO_ON || audio == HFP_AUDIO_OFF);
            EXPECT_LE(getHfpTalking_state(), HF_CALLSTATUS_INCOMMING);
            EXPECT_LE(getHfpCurrentConnection(), HFP_NO_CONNECTION);
            hfp_IsConnected();
            getHfpConnect_state();
            // Queued both while connected and while not: in the first case the disconnect has to
            // drop it, in the second the sender must not keep it.
            at_send_cmd("AT+CIND?\r");
        }
    });
    for (int i = 0; i < 20; i++) {
        rig.connected();
        rig.disconnectInd(0x13);
        rig.advanceMs(1000);
    }
    stop = true;
    // The reader is joined before the final checks; otherwise it could still queue a command while
    // they run.
    reader.join();
    rig.run();
    EXPECT_EQ(getHfpConnect_state(), disconnected_s);
    // The last round ended disconnected, so nothing may be left even from a command that raced
    // with the disconnect.
    EXPECT_EQ(at_sender_queued(), 0u);
}

} // namespace

namespace {

// A phone's synchronous offer reaches every registered user in turn; the
// application answers at once so that the offer goes on to the profile that
// armed the link (the scenarios check the accepted link against a phone).
TEST(HfpConnect, SynchronousOfferIsPassedOn)
{
    Rig rig;
    // Discards earlier requests, so the comparison below proves that exactly one response answers
    // the offer.
    rig.dm();
    auto *ind = primNew<DmSyncConnectInd>(DM_SYNC_CONNECT_IND);
    ind->addr = PHONE;
    // Posted to the application's own queue, the way the scheduler would deliver the offer; no
    // connection is needed for it to be answered.
    sched_post_message(hfpAppQueue, CLASS_DM, ind);
    EXPECT_EQ(rig.dm(), std::vector<uint16_t>{DM_SYNC_CONNECT_RES});
}

} // namespace
