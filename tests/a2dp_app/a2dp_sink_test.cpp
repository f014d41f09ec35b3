// The A2DP sink: activation, the phone's connection and signalling, the
// slots, and the indication lines they give.
#include <gtest/gtest.h>

#include "a2dp_app/a2dp_rig.h"
#include "apps/hfp_app.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "log_capture.h"

namespace a2dpapp {
namespace {

using Strings = std::vector<std::string>;

// Checks the sink application from outside: a test posts AV messages through a Rig, then compares
// the requests sent back, the filter calls and the command lines, and often the instance's slots
// as well. Reading av(), avrcp(), hf(), cmdLines() or filters().take() also empties that record,
// so a bare call throws away the output of the set-up and the next comparison sees only the step
// under test. Set-up runs in the order the application needs: activation, connection,
// configuration, then start. Posted messages are handed over with their payloads and are not freed
// here. Time moves only by advanceMs, which lets delays be checked to the millisecond.
const Strings kActivation = {"activate role=1", "record 0x110E v0x0103 f1 AVRCP demo (CT)"};

// Stands in for the AV layer's answer to an activation request; 0 is success, and the tests use
// 0x81 as a failure.
void activate_result(Rig &rig, uint8_t result)
{
    auto *c = primNew<AvResultCfm>(AV_ACTIVATE_CFM);
    c->result = result;
    rig.postAv(c);
}

TEST(A2dpSink, InitActivatesTheSinkRoleAndRegistersTheControllerRecord)
{
    Rig rig;
    // The rig's constructor took the first requests; a new run shows them again.
    A2dpAppInst *inst = rig.inst();
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->mediaMtu, 672);
    EXPECT_EQ(inst->sampleRate, 48000);
    // Connection 0 is a real id that later tests use, so a free slot is marked by
    // A2DP_NO_CONNECTION and not by zero.
    EXPECT_EQ(inst->slot[0].connectionId.load(), A2DP_NO_CONNECTION);
    startActivate();
    EXPECT_EQ(rig.av(), Strings{"activate role=1"});
    EXPECT_EQ(rig.avrcp(), Strings{"record 0x110E v0x0103 f1 AVRCP demo (CT)"});
}

TEST(A2dpSink, FourActivationFailuresRetryThreeTimesThenStopAndResetTheCount)
{
    Rig rig;
    // Each of the first three failures sends the AV request and the AVRCP record once more and
    // leaves the count at 1, 2 and 3.
    for (int i = 1; i <= 3; i++) {
        activate_result(rig, 0x81);
        EXPECT_EQ(rig.av(), Strings{kActivation[0]}) << i;
        EXPECT_EQ(rig.avrcp(), Strings{kActivation[1]}) << i;
        EXPECT_EQ(rig.inst()->retryCount, i);
        EXPECT_EQ(rig.inst()->activated, 0);
    }
    // The fourth failure sends nothing and puts the count back from 3 to 0.
    activate_result(rig, 0x81);
    EXPECT_EQ(rig.av(), Strings{});
    EXPECT_EQ(rig.avrcp(), Strings{});
    EXPECT_EQ(rig.inst()->retryCount, 0);
    // A later success selects the filters, once.
    size_t timers = sched_pending_timers();
    // The pending timers were counted just before this, so the check at the end can bound what
    // both successes add together: one timer at most. A repeated confirm must not select the
    // filters a second time.
    activate_result(rig, 0);
    EXPECT_EQ(rig.inst()->activated, 1);
    EXPECT_EQ(rig.inst()->activationState, A2DP_ACTIVATED);
    EXPECT_EQ(filters().take(), Strings{"select"});
    activate_result(rig, 0);
    EXPECT_EQ(filters().take(), Strings{});
    EXPECT_LE(sched_pending_timers(), timers + 1);
}

TEST(A2dpSink, ResultNamesAboveTheTableAreUndefined)
{
    // Unlisted codes on both sides are covered: 0x02 is below the named codes used here, and 0xE2
    // directly follows 0xE1. The trailing space in the 0xC0 name is part of the expected text,
    // because the whole string is compared.
    const struct {
        uint8_t code;
        const char *name;
    } rows[] = {
        {0x12, "AV_BAD_ACP_SEID"}, {0x29, "AV_UNSUPPORTED_CONFIGURATION"}, {0xC0, "AV_SIGNAL_TIMEOUT "},
        {0xE1, "AV_INVALID_CP_FORMAT"}, {0x02, "UNDEFINED"}, {0xE2, "UNDEFINED"}, {0xF0, "UNDEFINED"},
        {0xFF, "UNDEFINED"},
    };
    for (const auto &r : rows)
        EXPECT_STREQ(av_result_name(r.code), r.name) << std::hex << (int)r.code;
}

TEST(A2dpSink, PhoneConnectsWhileHandsFreeIsDownBecomesCurrentAndHandsFreeFollowsIn3s)
{
    Rig rig;
    rig.activated();
    // The start-up sequence a second after the activation arms the automatic
    // connect, which would move the hands-free connect along.
    rig.advanceMs(1000);
    rig.cmdLines();
    rig.hf();
    auto *m = primNew<AvConnectInd>(AV_CONNECT_IND);
    m->connection = 0;
    m->addr = PHONE;
    rig.postAv(m);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MA", "MU2"}));
    EXPECT_EQ(filters().take(), Strings{"run 0"});
    EXPECT_EQ(a2dp_IsConnected(), 1);
    BdAddr cur{};
    get_cur_addr(&cur);
    EXPECT_TRUE(deviceAddrEqual(&cur, &PHONE));
    // Stopping at 2999 ms and then adding one more pins the hands-free connect to exactly 3000 ms
    // after the phone's connection; a check at 3000 alone would also pass if it came early.
    rig.advanceMs(2999);
    EXPECT_EQ(rig.hf(), Strings{});
    rig.advanceMs(1);
    EXPECT_EQ(rig.hf(), Strings{"connect 0011:22:33AABB"});
}

TEST(A2dpSink, StreamingGivesThePlayLinesAndSuspendAndDisconnectTheirs)
{
    Rig rig;
    rig.hfConnected();
    rig.activated();
    rig.avConnected();
    rig.configured();
    rig.postAv(streamList(AV_START_IND, 4, {1}));
    EXPECT_EQ(rig.av(), Strings{"start_res error=0x00 failing=0"});
    // Run 2 is the filter open, the step whose result FILTER_OPEN sets in other tests. It has to
    // come before run 4, which is left out when the open fails.
    EXPECT_EQ(filters().take(), (Strings{"run 2", "run 4"}));
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MB", "MB", "MU3"}));
    EXPECT_EQ(get_streaming(), 1);
    rig.postAv(streamList(AV_SUSPEND_IND, 5, {1}));
    EXPECT_EQ(rig.av(), Strings{"suspend_res error=0x00 failing=0"});
    EXPECT_EQ(filters().take(), Strings{"run 5"});
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MA", "MA", "MU2"}));
    // The same stream starts again after the suspend and gives the full set of play lines, which
    // shows that the suspend really ended the streaming state.
    rig.postAv(streamList(AV_START_IND, 6, {1}));
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MB", "MB", "MU3"}));
    filters().take();
    auto *d = primNew<AvDisconnectInd>(AV_DISCONNECT_IND);
    d->connection = 0;
    rig.postAv(d);
    // A disconnect during streaming first gives the same three lines as a suspend, then MY and MU1
    // for the lost connection. The filter calls are ordered too, run 3 before run 1.
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MA", "MA", "MU2", "MY", "MU1"}));
    EXPECT_EQ(a2dp_IsConnected(), 0);
    EXPECT_EQ(rig.inst()->slot[0].inUse, 0);
    EXPECT_EQ(filters().take(), (Strings{"run 3", "run 1"}));
}

TEST(A2dpSink, AThirdConnectionFindsNoSlotSendsMYAndClearsTheFlag)
{
    Rig rig;
    rig.hfConnected();
    rig.activated();
    rig.avConnected(0, PHONE);
    rig.avConnected(1, OTHER);
    EXPECT_EQ(a2dp_IsConnected(), 1);
    auto *m = primNew<AvConnectInd>(AV_CONNECT_IND);
    // Ids 0 and 1 hold the two slots, so id 2 finds none.
    m->connection = 2;
    m->addr = OTHER;
    rig.postAv(m);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MY", "MU1"}));
    // The value behind a2dp_IsConnected is kept apart from the slots: it drops to 0 here while
    // both slots keep their connections.
    EXPECT_EQ(a2dp_IsConnected(), 0);
    EXPECT_EQ(rig.inst()->slot[0].connectionId.load(), 0);
    EXPECT_EQ(rig.inst()->slot[1].connectionId.load(), 1);
}

// Every indication and confirm naming a connection or stream without a slot.
TEST(A2dpSink, MessagesForAConnectionWithoutASlotAreRejectedOrDropped)
{
    const struct {
        const char *what;
        // A function and not a ready message, because posting hands the message over and each row
        // needs a fresh one. The lambdas capture nothing, so they convert to plain function
        // pointers.
        void *(*make)();
        // An empty list means the message is dropped without any answer. Indications other than
        // abort and media are answered with error 0x12; confirms need no reply.
        Strings answer;
    } rows[] = {
        {"set configuration", [] { return (void *)setConfigurationInd(7, 1, 2, {0x07, 0x06, 0, 0, 0x11, 0x15, 2, 53}); },
         {"set_config_res error=0x12 cat=0"}},
        {"start", [] { return (void *)streamList(AV_START_IND, 1, {1}); }, {"start_res error=0x12 failing=1"}},
        {"suspend", [] { return (void *)streamList(AV_SUSPEND_IND, 1, {1}); }, {"suspend_res error=0x12 failing=1"}},
        {"open", [] { return (void *)streamInd(AV_OPEN_IND, 1); }, {"open_res stream=1 error=0x12"}},
        {"close", [] { return (void *)streamInd(AV_CLOSE_IND, 1); }, {"close_res stream=1 error=0x12"}},
        {"get configuration", [] { return (void *)streamInd(AV_GET_CONFIGURATION_IND, 1); },
         {"get_config_res error=0x12 "}},
        {"reconfigure",
         [] {
             auto *m = primNew<AvStreamDataInd>(AV_RECONFIGURE_IND);
             m->stream = 1;
             return (void *)m;
         },
         {"reconfigure_res error=0x12 cat=0"}},
        {"get capabilities",
         [] {
             auto *m = primNew<AvGetCapabilitiesInd>(AV_GET_CAPABILITIES_IND);
             m->connection = 7;
             m->localSeid = 2;
             return (void *)m;
         },
         {"get_caps_res error=0x12 "}},
        {"abort", [] { return (void *)streamInd(AV_ABORT_IND, 1); }, {}},
        {"abort confirm", [] { return (void *)streamInd(AV_ABORT_CFM, 1); }, {}},
        {"open confirm", [] { return (void *)primNew<AvOpenCfm>(AV_OPEN_CFM); }, {}},
        {"start confirm",
         [] {
             auto *m = primNew<AvStartCfm>(AV_START_CFM);
             m->stream = 1;
             return (void *)m;
         },
         {}},
        {"suspend confirm",
         [] {
             auto *m = primNew<AvStartCfm>(AV_SUSPEND_CFM);
             m->stream = 1;
             return (void *)m;
         },
         {}},
        {"close confirm",
         [] {
             auto *m = primNew<AvCloseCfm>(AV_CLOSE_CFM);
             m->stream = 1;
             return (void *)m;
         },
         {}},
        {"set configuration confirm",
         [] {
             auto *m = primNew<AvSetConfigurationCfm>(AV_SET_CONFIGURATION_CFM);
             m->connection = 7;
             return (void *)m;
         },
         {}},
        {"discover confirm",
         [] {
             auto *m = primNew<AvDiscoverCfm>(AV_DISCOVER_CFM);
             m->connection = 7;
             m->count = 1;
             m->entries = static_cast<AvSepEntry *>(sched_zalloc(sizeof(AvSepEntry)));
             m->entries[0] = AvSepEntry{1, 0, 0, 0};
             return (void *)m;
         },
         {}},
        {"capabilities confirm",
         [] {
             auto *m = primNew<AvGetCapabilitiesCfm>(AV_GET_CAPABILITIES_CFM);
             m->connection = 7;
             return (void *)m;
         },
         {}},
        {"media packet",
         [] {
             auto *m = primNew<AvMediaPacketInd>(AV_MEDIA_PACKET_IND);
             m->stream = 1;
             m->length = 40;
             // The payload is an allocation of its own that goes over with the message, so
             // dropping the message involves both blocks.
             m->packet = static_cast<uint8_t *>(sched_zalloc(40));
             return (void *)m;
         },
         {}},
    };
    for (const auto &r : rows) {
        Rig rig;
        rig.activated();
        // Slot 0 holds connection 0 and has no stream yet, so connection 7 and stream 1 in the
        // rows match nothing. The checks below make sure that a message for an unknown id leaves
        // the known slot in use and does not take the free one.
        rig.avConnected(0);
        rig.postAv(r.make());
        EXPECT_EQ(rig.av(), r.answer) << r.what;
        EXPECT_EQ(filters().take(), Strings{}) << r.what;
        EXPECT_EQ(rig.inst()->slot[0].inUse, 1) << r.what;
        EXPECT_EQ(rig.inst()->slot[1].inUse, 0) << r.what;
    }
}

TEST(A2dpSink, MediaIsHandedOnOnlyForTheStreamingSlot)
{
    Rig rig;
    rig.hfConnected();
    rig.activated();
    rig.avConnected();
    rig.configured();
    auto packet = [](uint8_t stream) {
        auto *m = primNew<AvMediaPacketInd>(AV_MEDIA_PACKET_IND);
        m->stream = stream;
        m->length = 40;
        m->packet = static_cast<uint8_t *>(sched_zalloc(40));
        return m;
    };
    rig.postAv(packet(1));   // open, not streaming: freed
    EXPECT_EQ(filters().take(), Strings{});
    // Sized for one stream per slot; a2dp_streaming_streams fills in the stream numbers and
    // returns how many there are.
    uint8_t streams[A2DP_SLOT_COUNT] = {};
    EXPECT_EQ(a2dp_streaming_streams(streams), 0);
    rig.postAv(streamList(AV_START_IND, 4, {1}));
    filters().take();
    // An ASSERT, because streams[0] has a meaning only when the count is 1.
    ASSERT_EQ(a2dp_streaming_streams(streams), 1);
    EXPECT_EQ(streams[0], 1);
    rig.postAv(packet(1));
    EXPECT_EQ(filters().take(), Strings{"data 40"});
    // Stream 2 belongs to no slot, so its packet must not reach the filters even though stream 1
    // is streaming.
    rig.postAv(packet(2));
    EXPECT_EQ(filters().take(), Strings{});
}

TEST(A2dpSink, ConfigurationIsCheckedCapabilityByCapability)
{
    const struct {
        const char *what;
        // Capabilities follow each other as category, length, value. {0x01, 0x00} is category 1
        // with no value, and {0x07, 0x06, ...} is category 7 with six bytes. In the "bad
        // transport" row category 1 has length 1, so the answer is cat=1 and the codec entry never
        // reaches the filters.
        std::vector<uint8_t> caps;
        uint8_t seid;
        uint8_t codecResult;
        int openResult;
        Strings answer;
        // The filters log the codec entry with its two header bytes in hex: 2 and 53 at the end
        // appear as 0235 in 0706000011150235. An empty list means the request was refused before
        // the filters were asked.
        Strings calls;
    } rows[] = {
        {"accepted", {0x01, 0x00, 0x07, 0x06, 0, 0, 0x11, 0x15, 2, 53}, 2, 0, 1, {"set_config_res error=0x00 cat=0"},
         {"set_config 0706000011150235", "run 2"}},
        {"another endpoint", {0x07, 0x06, 0, 0, 0x11, 0x15, 2, 53}, 3, 0, 1, {"set_config_res error=0x12 cat=0"}, {}},
        {"codec refused", {0x01, 0x00, 0x07, 0x06, 0x00, 0x01, 0, 0, 0, 0}, 2, 0x29, 1,
         {"set_config_res error=0x29 cat=7"}, {"set_config 0706000100000000"}},
        {"bad transport", {0x01, 0x01, 0x00, 0x07, 0x06, 0, 0, 0x11, 0x15, 2, 53}, 2, 0, 1,
         {"set_config_res error=0x23 cat=1"}, {}},
        {"open fails", {0x07, 0x06, 0, 0, 0x11, 0x15, 2, 53}, 2, 0, 0, {"set_config_res error=0x23 cat=0"},
         {"set_config 0706000011150235", "run 2"}},
    };
    for (const auto &r : rows) {
        Rig rig;
        rig.activated();
        rig.avConnected(0);
        // Both filter results are set for each row before the message is posted, so no row depends
        // on what the row before it left behind.
        filters().setConfigResult = r.codecResult;
        filters().runResult[FILTER_OPEN] = r.openResult;
        rig.postAv(setConfigurationInd(0, 1, r.seid, r.caps));
        EXPECT_EQ(rig.av(), r.answer) << r.what;
        EXPECT_EQ(filters().take(), r.calls) << r.what;
        // Only an answer with error 0x00 may reserve anything. In the "open fails" row the codec
        // had already been accepted, yet the endpoint must be free and the slot without a stream
        // afterwards.
        bool accepted = r.answer[0] == "set_config_res error=0x00 cat=0";
        EXPECT_EQ(rig.inst()->localSep[0].inUse, accepted) << r.what;
        EXPECT_EQ(rig.inst()->slot[0].stream, accepted ? 1 : A2DP_NO_STREAM) << r.what;
    }
}

TEST(A2dpSink, StartIsRefusedForAStreamNotOpenOrAFailedFilterOpen)
{
    {
        Rig rig;
        rig.activated();
        rig.avConnected(0);
        // Configured but never opened: no AV_OPEN_IND follows, unlike in rig.configured(). The
        // start is therefore refused with 0x31, naming stream 1, and the filters are not touched.
        rig.postAv(setConfigurationInd(0, 1, 2, {0x07, 0x06, 0, 0, 0x11, 0x15, 2, 53}));
        rig.av();
        filters().take();
        rig.postAv(streamList(AV_START_IND, 4, {1}));
        EXPECT_EQ(rig.av(), Strings{"start_res error=0x31 failing=1"});
        EXPECT_EQ(filters().take(), Strings{});
    }
    {
        Rig rig;
        rig.activated();
        rig.avConnected(0);
        rig.configured();
        // Set after configured(), which needs the filter open to succeed, so that only the open
        // made at the start fails. Run 4 does not follow and the slot stays in A2DP_ST_OPEN.
        filters().runResult[FILTER_OPEN] = 0;
        rig.postAv(streamList(AV_START_IND, 4, {1}));
        EXPECT_EQ(rig.av(), Strings{"start_res error=0x00 failing=1"});
        EXPECT_EQ(filters().take(), Strings{"run 2"});
        EXPECT_EQ(rig.inst()->slot[0].state, A2DP_ST_OPEN);
    }
}

TEST(A2dpSink, TheFourthEndpointIsAnsweredWhenAllAreInUse)
{
    Rig rig;
    rig.activated();
    rig.avConnected(0);
    auto discover = [&] {
        auto *m = primNew<AvDiscoverInd>(AV_DISCOVER_IND);
        rig.postAv(m);
        return rig.av();
    };
    EXPECT_EQ(discover(), Strings{"discover_res seid=2 inuse=0 media=0 sep=1"});
    // With each endpoint marked in use there is no free one to offer. The answer still names seid
    // 2, now with inuse=1, and is not left empty.
    for (A2dpLocalSep &s : rig.inst()->localSep)
        s.inUse = 1;
    EXPECT_EQ(discover(), Strings{"discover_res seid=2 inuse=1 media=0 sep=1"});
}

TEST(A2dpSink, MediaMtuAbove672IsCutUpTo1345)
{
    // The pairs sit on the edges: 672 is kept and 673 becomes 672, while 1345 is the last value
    // cut and 1346 the first one kept again. One Rig serves all the rows, since each message sets
    // mediaMtu anew.
    const uint16_t rows[][2] = {{500, 500}, {672, 672}, {673, 672}, {1000, 672}, {1345, 672}, {1346, 1346},
                                {2000, 2000}};
    Rig rig;
    for (const auto &r : rows) {
        auto *m = primNew<AvMediaMtuInd>(AV_MEDIA_MTU_IND);
        m->mtu = r[0];
        rig.postAv(m);
        EXPECT_EQ(rig.inst()->mediaMtu, r[1]) << r[0];
    }
}

TEST(A2dpSink, AbortClearsTheConnectedFlagAndClosesTheFilters)
{
    Rig rig;
    rig.activated();
    rig.avConnected(0);
    rig.configured();
    rig.postAv(streamInd(AV_ABORT_IND, 1));
    EXPECT_EQ(rig.av(), Strings{"abort_res stream=1"});
    EXPECT_EQ(filters().take(), Strings{"run 3"});
    EXPECT_EQ(a2dp_IsConnected(), 0);
    // An abort ends the stream but not the connection: the slot goes back to A2DP_ST_CONNECTED and
    // the endpoint is released, although a2dp_IsConnected already gives 0.
    EXPECT_EQ(rig.inst()->slot[0].state, A2DP_ST_CONNECTED);
    EXPECT_EQ(rig.inst()->localSep[0].inUse, 0);
}

TEST(A2dpSink, ConnectAndDisconnectByCommand)
{
    Rig rig;
    rig.activated();
    // The return value does not tell whether a request went out. An all-zero address, and later a
    // second connect while one is up, both give 1 and send nothing.
    EXPECT_EQ(a2dp_Connect(BdAddr{}), 1);
    EXPECT_EQ(rig.av(), Strings{});
    EXPECT_EQ(a2dp_Connect(PHONE), 1);
    EXPECT_EQ(rig.av(), Strings{"connect 0011:22:33AABB role=1"});
    // The connect has only been requested and no slot is connected yet, so there is nothing to
    // disconnect and the result is 0.
    EXPECT_EQ(a2dp_Disconnect(), 0);
    // Id 4 differs from the slot's index 0, so "disconnect 4" proves that the request carries the
    // connection id.
    rig.avConnected(4);
    EXPECT_EQ(a2dp_Connect(OTHER), 1);
    EXPECT_EQ(rig.av(), Strings{});
    EXPECT_EQ(a2dp_Disconnect(), 1);
    EXPECT_EQ(rig.av(), Strings{"disconnect 4"});
    // Set by the command itself, before the AV layer has reported any disconnect.
    EXPECT_EQ(a2dpDisconnecting.load(), 1);
}

TEST(A2dpSink, ThisSidesConfigurationFromThePhonesEndpoints)
{
    Rig rig;
    rig.activated();
    rig.avConnected(0);
    auto *d = primNew<AvDiscoverCfm>(AV_DISCOVER_CFM);
    d->count = 3;
    d->entries = static_cast<AvSepEntry *>(sched_zalloc(3 * sizeof(AvSepEntry)));
    d->entries[0] = AvSepEntry{5, 1, 0, 0};   // in use
    d->entries[1] = AvSepEntry{6, 0, 0, 0};
    d->entries[2] = AvSepEntry{7, 0, 0, 0};
    rig.postAv(d);
    // Seid 5 is in use and is passed over, so the first free one, 6, is asked.
    EXPECT_EQ(rig.av(), Strings{"get_caps_req seid=6"});
    auto caps = [](std::vector<uint8_t> c) {
        auto *m = primNew<AvGetCapabilitiesCfm>(AV_GET_CAPABILITIES_CFM);
        m->length = (uint16_t)c.size();
        m->capabilities = static_cast<uint8_t *>(sched_alloc(c.size()));
        // The bytes are copied because the vector ends with this lambda, while the message lives
        // on until the application has handled it.
        memcpy(m->capabilities, c.data(), c.size());
        return m;
    };
    // With 0 the filters find nothing usable in endpoint 6, and the search moves on to 7, the next
    // one from the discover answer.
    filters().remoteFlag = 0;
    rig.postAv(caps({0x01, 0x00, 0x07, 0x06, 0x00, 0x02, 0xFF, 0xFF, 2, 53}));
    EXPECT_EQ(rig.av(), Strings{"get_caps_req seid=7"});
    filters().take();
    filters().remoteFlag = 8;
    rig.postAv(caps({0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0xFF, 0xFF, 2, 53}));
    // The phone's FF FF is narrowed to 12 15, while the codec header and the closing 02 35 pass
    // unchanged. The filters are asked and opened in the same step.
    EXPECT_EQ(rig.av(), Strings{"set_config_req remote=7 local=2 0706000012150235"});
    EXPECT_EQ(filters().take(), (Strings{"remote 07060000ffff0235", "run 2"}));
    auto *s = primNew<AvSetConfigurationCfm>(AV_SET_CONFIGURATION_CFM);
    // The stream number is first known from this confirm; the slot must store 3, and the open
    // request is sent with it.
    s->stream = 3;
    rig.postAv(s);
    EXPECT_EQ(rig.av(), Strings{"open_req stream=3"});
    EXPECT_EQ(rig.inst()->slot[0].stream, 3);
}

} // namespace
} // namespace a2dpapp
