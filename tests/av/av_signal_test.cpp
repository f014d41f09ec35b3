// AVDTP signalling through the real manager: the commands it sends, the
// checks of received commands with their rejects, the application's
// responses, received accepts and rejects, long messages, time-outs.
#include <cstring>
#include <functional>

#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "tests/av/av_rig.h"

namespace {

// Plays both ends of the signalling channel and compares bytes, confirmations and stream states. A
// test connects the phone, opens streams where it needs them, then posts application requests with
// avReq or phone packets with dataInd. Results are picked up with sent, cm and app, which empty
// the record, so a call with an ignored result clears the ground. A packet's first byte holds the
// label in its high four bits, then two bits of packet type and two of message type: 0x12 is label
// 1, single packet, accept. SEIDs travel shifted left by two, so 0x08 is SEID 2.
class AvSignal : public AvRig {
protected:
    // A second stream (index 1, local SEID 2, remote SEID 3), open.
    void secondStreamOpen()
    {
        // Stream 0 must already be in use, so that this SET_CONFIGURATION, label 4, claims index
        // 1; the responses below name the stream by that index.
        dataInd(SIG_CID, {0x40, 0x03, 0x08, 0x0C, 0x01, 0x00});
        avReq(avBuildSetConfigurationAcceptRes(1, 4));
        dataInd(SIG_CID, {0x50, 0x06, 0x08});
        avReq(avBuildOpenAcceptRes(1, 5));
        connectAbleCfm(0, 0x43);
        ASSERT_EQ(av()->streams[1].state, AV_STREAM_OPEN);
        sent();
        cm();
        app();
    }
    std::vector<PrimType> upTypes()
    {
        std::vector<PrimType> t;
        for (const AvRigMsg &m : app())
            t.push_back(m.type());
        return t;
    }
};

// The cases run in order on one connection and get no answer from the phone, so a packet is
// expected even while earlier commands are outstanding and stream 0 is already open. Requests name
// a stream by index; the manager puts the stream's remote SEID in the packet, here 2 as 0x08.
TEST_F(AvSignal, CommandsLeaveAsTheSendTableSays)
{
    phoneConnected();
    streamOpen();   // stream 0: remote SEID 2
    const uint8_t caps[] = {0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35};
    const uint8_t data[] = {0x07, 0x02, 0x11, 0x22};
    const uint8_t list0[] = {0};
    // In the SET_CONFIGURATION case the bytes 0x01, 0x00 ahead of the capabilities are not in
    // caps: they are added on the way out.
    const struct {
        const char *name;
        std::function<void *()> make;
        Bytes out;
    } cases[] = {
        {"discover", [] { return avBuildDiscoverReq(0, 1); }, {0x10, 0x01}},
        {"get capabilities", [] { return avBuildGetCapabilitiesReq(0, 2, 5); }, {0x20, 0x02, 0x14}},
        {"set configuration", [&] { return avBuildSetConfigurationReq(0, 3, 4, 3, sizeof(caps), caps); },
         {0x30, 0x03, 0x10, 0x0C, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35}},
        {"get configuration", [] { return avBuildStreamReq(AV_GET_CONFIGURATION_REQ, 0, 4); }, {0x40, 0x04, 0x08}},
        {"reconfigure", [&] { return avBuildStreamDataReq(AV_RECONFIGURE_REQ, 0, 5, sizeof(data), data); },
         {0x50, 0x05, 0x08, 0x07, 0x02, 0x11, 0x22}},
        {"open", [] { return avBuildOpenReq(0, 6); }, {0x60, 0x06, 0x08}},
        {"start", [&] { return avBuildStreamListReq(AV_START_REQ, 7, 1, list0); }, {0x70, 0x07, 0x08}},
        {"close", [] { return avBuildStreamReq(AV_CLOSE_REQ, 0, 8); }, {0x80, 0x08, 0x08}},
        {"suspend", [&] { return avBuildStreamListReq(AV_SUSPEND_REQ, 9, 1, list0); }, {0x90, 0x09, 0x08}},
        {"abort", [] { return avBuildStreamReq(AV_ABORT_REQ, 0, 10); }, {0xA0, 0x0A, 0x08}},
        {"security control", [] { return avBuildStreamDataReq(AV_SECURITY_CONTROL_REQ, 0, 11, 2, (const uint8_t *)"\x01\x02"); },
         {0xB0, 0x0B, 0x08, 0x01, 0x02}},
    };
    for (const auto &c : cases) {
        avReq(c.make());
        std::vector<Bytes> p = sent();
        ASSERT_EQ(p.size(), 1u) << c.name;
        EXPECT_EQ(p[0], c.out) << c.name;
    }
    EXPECT_EQ(av()->streams[1].state, AV_STREAM_CONFIGURING);
    EXPECT_EQ(av()->streams[1].remoteSeid, 4);
    // Naming nothing that is there: dropped.
    const uint8_t list9[] = {9};
    // There is no connection 1, stream 3 has not been claimed, 9 is past the stream table, and a
    // list left with no usable index, or empty from the start, yields no packet.
    for (void *m : {(void *)avBuildDiscoverReq(1, 1), (void *)avBuildStreamReq(AV_OPEN_REQ, 3, 1),
                    (void *)avBuildStreamReq(AV_CLOSE_REQ, 9, 1), (void *)avBuildStreamListReq(AV_START_REQ, 1, 1, list9),
                    (void *)avBuildStreamListReq(AV_START_REQ, 1, 0, nullptr)})
        avReq(m);
    EXPECT_TRUE(sent().empty());
}

// A stream is claimed when the request is handled, not when the phone accepts: four unanswered
// requests use up the table. The fifth is answered locally with a confirmation, so the application
// is not left waiting for a phone that was never asked.
TEST_F(AvSignal, SetConfigurationWithoutAFreeStreamGives96AndSendsNothing)
{
    phoneConnected();
    for (uint8_t i = 0; i < 4; i++)
        avReq(avBuildSetConfigurationReq(0, i, 1, 1, 0, nullptr));
    EXPECT_EQ(sent().size(), 4u);
    avReq(avBuildSetConfigurationReq(0, 5, 1, 1, 0, nullptr));
    EXPECT_TRUE(sent().empty());
    std::vector<AvRigMsg> up = app();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].type(), AV_SET_CONFIGURATION_CFM);
    EXPECT_EQ(up[0].as<AvSetConfigurationCfm>()->result, 0x96);
}

// The manager answers these by itself, without an indication. A plain reject is header, signal and
// error; SET_CONFIGURATION and RECONFIGURE put a category byte before the error, START and SUSPEND
// the SEID at fault. So a START for SEID 1 in the wrong state, 0xB0 0x07 0x04, returns 0xB3 0x07
// 0x04 0x31.
TEST_F(AvSignal, ReceivedCommandsFailingTheirChecksAreRejected)
{
    phoneConnected();
    // Stream 0, local SEID 1, configuring.
    dataInd(SIG_CID, {0xF0, 0x03, 0x04, 0x08, 0x01, 0x00});
    ASSERT_EQ(upTypes(), (std::vector<PrimType>{AV_SET_CONFIGURATION_IND}));
    sent();
    // 0x11 goes with a wrong length, 0x12 with an unknown SEID and 0x31 with a wrong state, except
    // that OPEN answers an unknown SEID with 0x31 too. ABORT for an unknown SEID stays silent, and
    // so do stray accepts, rejects and fragments. The SUSPEND reject names the first failing SEID,
    // 0x04, and not the 0x0C behind it.
    const struct {
        const char *name;
        Bytes in;
        Bytes out;   // empty: no answer
    } cases[] = {
        {"get capabilities of 4 bytes", {0x00, 0x02, 0x04, 0x00}, {0x03, 0x02, 0x11}},
        {"get capabilities of 2 bytes", {0x10, 0x02}, {0x13, 0x02, 0x11}},
        {"set configuration of 3 bytes", {0x20, 0x03, 0x04}, {0x23, 0x03, 0x00, 0x11}},
        {"get configuration while configuring", {0x30, 0x04, 0x04}, {0x33, 0x04, 0x31}},
        {"get configuration of an unknown SEID", {0x40, 0x04, 0x0C}, {0x43, 0x04, 0x12}},
        {"get configuration of 4 bytes", {0x50, 0x04, 0x04, 0x00}, {0x53, 0x04, 0x11}},
        {"reconfigure while configuring", {0x60, 0x05, 0x04}, {0x63, 0x05, 0x00, 0x31}},
        {"reconfigure of 2 bytes", {0x70, 0x05}, {0x73, 0x05, 0x00, 0x11}},
        {"reconfigure of an unknown SEID", {0x80, 0x05, 0x0C, 0x07, 0x00}, {0x83, 0x05, 0x00, 0x12}},
        {"open while configuring", {0x90, 0x06, 0x04}, {0x93, 0x06, 0x31}},
        {"open of an unknown SEID", {0xA0, 0x06, 0x0C}, {0xA3, 0x06, 0x31}},
        {"start while configuring", {0xB0, 0x07, 0x04}, {0xB3, 0x07, 0x04, 0x31}},
        {"start of 2 bytes", {0xC0, 0x07}, {0xC3, 0x07, 0x00, 0x11}},
        {"close of an unknown SEID", {0xD0, 0x08, 0x0C}, {0xD3, 0x08, 0x12}},
        {"suspend while configuring", {0xE0, 0x09, 0x04, 0x0C}, {0xE3, 0x09, 0x04, 0x31}},
        {"abort of an unknown SEID", {0xF0, 0x0A, 0x0C}, {}},
        {"abort of 4 bytes", {0x00, 0x0A, 0x04, 0x00}, {0x03, 0x0A, 0x11}},
        {"security control of an unknown SEID", {0x10, 0x0B, 0x0C, 0x01}, {0x13, 0x0B, 0x12}},
        {"security control of 2 bytes", {0x20, 0x0B}, {0x23, 0x0B, 0x11}},
        {"signal 13", {0x30, 0x0D}, {0x30, 0x00}},
        {"signal 63 with a parameter", {0x40, 0x3F, 0x01}, {0x40, 0x00}},
        {"end packet without its start", {0x4C, 0x3F, 0x01}, {}},
        {"general reject", {0x51, 0x01}, {}},
        {"one byte", {0x60}, {}},
        {"accept of signal 13", {0x72, 0x0D}, {}},
        {"accept without a command", {0x82, 0x01, 0x04, 0x08}, {}},
        {"reject without a command", {0x93, 0x03, 0x01, 0x29}, {}},
    };
    for (const auto &c : cases) {
        dataInd(SIG_CID, c.in);
        std::vector<Bytes> p = sent();
        if (c.out.empty()) {
            EXPECT_TRUE(p.empty()) << c.name;
        } else {
            ASSERT_EQ(p.size(), 1u) << c.name;
            EXPECT_EQ(p[0], c.out) << c.name;
        }
        EXPECT_TRUE(app().empty()) << c.name;
    }
    // None of the packets moved the stream, not even the ABORT for SEID 1 whose length was wrong.
    EXPECT_EQ(av()->streams[0].state, AV_STREAM_CONFIGURING);
}

TEST_F(AvSignal, SetConfigurationWithoutAFreeStreamIsRejectedWith81)
{
    phoneConnected();
    for (uint8_t seid = 1; seid <= 4; seid++)
        dataInd(SIG_CID, {0x10, 0x03, (uint8_t)(seid << 2), 0x04});
    // No answer yet, as accepting is up to the application.
    EXPECT_EQ(sent().size(), 0u);
    EXPECT_EQ(app().size(), 4u);
    dataInd(SIG_CID, {0x20, 0x03, 0x14, 0x04});
    std::vector<Bytes> p = sent();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0], (Bytes{0x23, 0x03, 0x01, 0x81}));
}

TEST_F(AvSignal, ReceivedCommandsBecomeIndications)
{
    phoneConnected();
    dataInd(SIG_CID, {0x10, 0x01});
    dataInd(SIG_CID, {0x20, 0x02, 0x08});
    dataInd(SIG_CID, {0x30, 0x03, 0x04, 0x08, 0x01, 0x00, 0x07, 0x02, 0xAA, 0xBB});
    std::vector<AvRigMsg> up = app();
    ASSERT_EQ(up.size(), 3u);
    EXPECT_EQ(up[0].type(), AV_DISCOVER_IND);
    EXPECT_EQ(up[0].as<AvDiscoverInd>()->label, 1);
    EXPECT_EQ(up[1].as<AvGetCapabilitiesInd>()->localSeid, 2);
    // The indication already carries a stream index, claimed on arrival, which the application's
    // answer must name. Its capabilities start behind the two SEID bytes: 10 bytes received less 4
    // leave 6.
    const AvSetConfigurationInd *sc = up[2].as<AvSetConfigurationInd>();
    EXPECT_EQ(sc->stream, 0);
    EXPECT_EQ(sc->localSeid, 1);
    EXPECT_EQ(sc->remoteSeid, 2);
    EXPECT_EQ(Bytes(sc->capabilities, sc->capabilities + sc->length), (Bytes{0x01, 0x00, 0x07, 0x02, 0xAA, 0xBB}));
}

// The phone names SEIDs, the application indexes. An unknown SEID keeps its place in the list as
// 4, one past the last index 3, and a repeated one is not merged: SEIDs 1, 15, 1 become 0, 4, 0.
TEST_F(AvSignal, StartIndicationMapsUnknownSeidsTo4)
{
    phoneConnected();
    streamOpen();
    dataInd(SIG_CID, {0x70, 0x07, 0x04, 0x3C, 0x04});
    std::vector<AvRigMsg> up = app();
    ASSERT_EQ(up.size(), 1u);
    const AvStreamListInd *ind = up[0].as<AvStreamListInd>();
    EXPECT_EQ(up[0].type(), AV_START_IND);
    EXPECT_EQ(Bytes(ind->streams, ind->streams + ind->count), (Bytes{0, 4, 0}));
    // A list longer than a count byte holds is cut at 255.
    Bytes start = {0x80, 0x07};
    // 300 SEIDs counted in a uint8_t would wrap to 44, so the cut has to come before the count is
    // stored.
    start.resize(2 + 300, 0x04);
    dataInd(SIG_CID, start);
    up = app();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].as<AvStreamListInd>()->count, 255);
}

TEST_F(AvSignal, DiscoverAnswerOfMoreThan255EntriesIsCut)
{
    phoneConnected();
    // Leaves a DISCOVER with label 1 pending; without it the accept below would match nothing.
    avReq(avBuildDiscoverReq(0, 1));
    sent();
    Bytes accept = {0x12, 0x01};
    for (int i = 0; i < 300; i++) {
        accept.push_back((uint8_t)((i % 63 + 1) << 2));
        accept.push_back(0x08);
    }
    dataInd(SIG_CID, accept);
    std::vector<AvRigMsg> up = app();
    ASSERT_EQ(up.size(), 1u);
    const AvDiscoverCfm *dc = up[0].as<AvDiscoverCfm>();
    ASSERT_EQ(dc->count, 255);
    // The last entry kept is index 254: 254 % 63 is 2, so its SEID is 3.
    EXPECT_EQ(dc->entries[254].seid, 254 % 63 + 1);
}

// Responses echo the label passed to the builder, and no command from the phone is needed first
// for them to leave. Where a reject names a stream it uses the local SEID, 0x04 for stream 0,
// while the commands sent to the phone use the remote one, 0x08.
TEST_F(AvSignal, ResponsesLeaveAsAcceptsOrRejects)
{
    phoneConnected();
    streamOpen();
    // The second field is the in-use flag and ends up as 0x02 beside the SEID: SEID 2 in use gives
    // 0x0A. The last one, the SEP type, becomes 0x08 in the second byte.
    const AvSepEntry entries[] = {{1, 0, 0, 1}, {2, 1, 0, 1}};
    const uint8_t caps[] = {0x01, 0x00, 0x07, 0x02, 0x11, 0x22};
    const uint8_t list[] = {0};
    const struct {
        const char *name;
        std::function<void *()> make;
        Bytes out;
    } cases[] = {
        {"discover accept", [&] { return avBuildDiscoverRes(0, 1, 0, 2, entries); }, {0x12, 0x01, 0x04, 0x08, 0x0A, 0x08}},
        {"discover reject", [] { return avBuildDiscoverRes(0, 2, 0x31, 0, nullptr); }, {0x23, 0x01, 0x31}},
        {"capabilities accept", [&] { return avBuildGetCapabilitiesAcceptRes(0, 3, sizeof(caps), caps); },
         {0x32, 0x02, 0x01, 0x00, 0x07, 0x02, 0x11, 0x22}},
        {"capabilities reject", [] { return avBuildGetCapabilitiesRejectRes(0, 4, 0x12); }, {0x43, 0x02, 0x12}},
        {"configuration accept", [&] { return avBuildGetConfigurationAcceptRes(0, 5, sizeof(caps), caps); },
         {0x52, 0x04, 0x01, 0x00, 0x07, 0x02, 0x11, 0x22}},
        {"reconfigure reject", [] { return avBuildReconfigureRejectRes(0, 6, 0x29, 0x07); }, {0x63, 0x05, 0x07, 0x29}},
        {"start reject", [&] { return avBuildStartRejectRes(7, 0x31, 0, 1, list); }, {0x73, 0x07, 0x04, 0x31}},
        {"security control accept", [] { return avBuildSecurityControlRes(0, 8, 0, 1, (const uint8_t *)"\x5A"); },
         {0x82, 0x0B, 0x5A}},
        {"open reject", [] { return avBuildOpenRejectRes(0, 9, 0x31); }, {0x93, 0x06, 0x31}},
    };
    for (const auto &c : cases) {
        avReq(c.make());
        std::vector<Bytes> p = sent();
        ASSERT_EQ(p.size(), 1u) << c.name;
        EXPECT_EQ(p[0], c.out) << c.name;
    }
    EXPECT_EQ(av()->streams[0].state, AV_STREAM_OPEN);
    for (void *m : {(void *)avBuildDiscoverRes(5, 1, 0, 0, nullptr), (void *)avBuildOpenAcceptRes(9, 1),
                    (void *)avBuildCloseAcceptRes(2, 1)})
        avReq(m);
    EXPECT_TRUE(sent().empty());
    // Accepting a CLOSE does not free the stream yet, as its media channel is still up; accepting
    // the ABORT below frees it at once and asks for no release.
    avReq(avBuildCloseAcceptRes(0, 10));
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0xA2, 0x08}}));
    EXPECT_EQ(av()->streams[0].state, AV_STREAM_CLOSED_BY_REMOTE);
    avReq(avBuildAbortRes(0, 11));
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0xB2, 0x0A}}));
    EXPECT_EQ(av()->streams[0].state, AV_STREAM_FREE);
    EXPECT_TRUE(cmOf(CM_L2CA_RELEASE_REQ).empty());   // the remote ends its media channel
}

// The stream was claimed when the command came in, so the application's reject has to give it
// back, or refused attempts would use up the four streams.
TEST_F(AvSignal, SetConfigurationRejectFreesTheStream)
{
    phoneConnected();
    dataInd(SIG_CID, {0x10, 0x03, 0x04, 0x08, 0x07, 0x00});
    avReq(avBuildSetConfigurationRejectRes(0, 1, 0x29, 0x07));
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x13, 0x03, 0x07, 0x29}}));
    EXPECT_EQ(av()->streams[0].state, AV_STREAM_FREE);
}

TEST_F(AvSignal, StreamIndexListsSkipEveryIndexPastTheStreams)
{
    phoneConnected();
    streamOpen();
    secondStreamOpen();
    // 7 and 200 are past the table and sit between the real indexes, so the packet holds just the
    // remote SEIDs 2 and 3.
    const uint8_t req[] = {0, 7, 200, 1};
    avReq(avBuildStreamListReq(AV_START_REQ, 6, 4, req));
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x60, 0x07, 0x08, 0x0C}}));
    EXPECT_EQ(av()->streams[0].state, AV_STREAM_STARTING);
    EXPECT_EQ(av()->streams[1].state, AV_STREAM_STARTING);
    // The phone accepts both.
    dataInd(SIG_CID, {0x62, 0x07});
    // The accept carries no SEIDs; the streams it starts are those of the pending START with label
    // 6, and one confirmation covers both.
    EXPECT_EQ(av()->streams[0].state, AV_STREAM_STREAMING);
    EXPECT_EQ(av()->streams[1].state, AV_STREAM_STREAMING);
    std::vector<AvRigMsg> up = app();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].type(), AV_START_CFM);
    EXPECT_EQ(up[0].as<AvStartCfm>()->result, 0);
    // A received SUSPEND answered with the indication's list, its 4 too.
    dataInd(SIG_CID, {0x70, 0x09, 0x04, 0x3C, 0x08});
    up = app();
    ASSERT_EQ(up.size(), 1u);
    const AvStreamListInd *ind = up[0].as<AvStreamListInd>();
    Bytes list(ind->streams, ind->streams + ind->count);
    EXPECT_EQ(list, (Bytes{0, 4, 1}));
    avReq(avBuildSuspendAcceptRes(7, (uint8_t)list.size(), list.data()));
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x72, 0x09}}));
    EXPECT_EQ(av()->streams[0].state, AV_STREAM_OPEN);
    EXPECT_EQ(av()->streams[1].state, AV_STREAM_OPEN);
    // START answered with indexes past the streams ahead of the real ones.
    const uint8_t res[] = {4, 9, 255, 1, 0};
    dataInd(SIG_CID, {0x80, 0x07, 0x08, 0x04});
    app();
    avReq(avBuildStartAcceptRes(8, 5, res));
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x82, 0x07}}));
    EXPECT_EQ(av()->streams[0].state, AV_STREAM_STREAMING);
    EXPECT_EQ(av()->streams[1].state, AV_STREAM_STREAMING);
}

// A START for several streams can succeed in part: the reject names one SEID, the stream listed
// ahead of it counts as started and the named one falls back to open.
TEST_F(AvSignal, StartRejectNamesTheFailingStream)
{
    phoneConnected();
    streamOpen();
    secondStreamOpen();
    const uint8_t req[] = {0, 1};
    avReq(avBuildStreamListReq(AV_START_REQ, 2, 2, req));
    sent();
    dataInd(SIG_CID, {0x23, 0x07, 0x0C, 0x31});   // remote SEID 3: stream 1
    EXPECT_EQ(av()->streams[0].state, AV_STREAM_STREAMING);
    EXPECT_EQ(av()->streams[1].state, AV_STREAM_OPEN);
    std::vector<AvRigMsg> up = app();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].as<AvStartCfm>()->result, 0x31);
    EXPECT_EQ(up[0].as<AvStartCfm>()->stream, 1);
}

// A confirmation is produced when an accept matches the signal and label of a pending command, and
// matching uses the command up. After that check one stream is taken through its life with our
// side sending the commands: configured, opening, open, freed.
TEST_F(AvSignal, AcceptsBecomeConfirmations)
{
    phoneConnected();
    avReq(avBuildDiscoverReq(0, 1));
    sent();
    dataInd(SIG_CID, {0x22, 0x01, 0x04, 0x08});   // another label
    dataInd(SIG_CID, {0x12, 0x01, 0x04, 0x08, 0x0E, 0x00});
    dataInd(SIG_CID, {0x12, 0x01, 0x04, 0x08});   // answered already
    avReq(avBuildGetCapabilitiesReq(0, 2, 1));
    sent();
    dataInd(SIG_CID, {0x22, 0x02, 0x01, 0x00, 0x07, 0x01, 0x3F});
    std::vector<AvRigMsg> up = app();
    // Of the four accepts two match: label 2 had no DISCOVER pending, and the repeated label 1
    // found its command already settled.
    ASSERT_EQ(up.size(), 2u);
    const AvGetCapabilitiesCfm *gc = up[1].as<AvGetCapabilitiesCfm>();
    EXPECT_EQ(gc->result, 0);
    EXPECT_EQ(Bytes(gc->capabilities, gc->capabilities + gc->length), (Bytes{0x01, 0x00, 0x07, 0x01, 0x3F}));
    const AvDiscoverCfm *dc = up[0].as<AvDiscoverCfm>();
    ASSERT_EQ(dc->count, 2);
    EXPECT_EQ(dc->entries[0].seid, 1);
    EXPECT_EQ(dc->entries[0].sepType, 1);
    EXPECT_EQ(dc->entries[1].seid, 3);
    EXPECT_EQ(dc->entries[1].inUse, 1);
    EXPECT_EQ(dc->entries[1].sepType, 0);
    // The phone's SET_CONFIGURATION accept configures the stream; OPEN's
    // accept opens the media channel.
    avReq(avBuildSetConfigurationReq(0, 3, 1, 1, 0, nullptr));
    sent();
    dataInd(SIG_CID, {0x32, 0x03});
    EXPECT_EQ(av()->streams[0].state, AV_STREAM_CONFIGURED);
    avReq(avBuildOpenReq(0, 4));
    sent();
    dataInd(SIG_CID, {0x42, 0x06});
    EXPECT_EQ(av()->streams[0].state, AV_STREAM_OPENING);
    // Our side sent the OPEN, so it also has to ask for the media channel; the state stays opening
    // until that channel's confirm arrives.
    EXPECT_EQ(cmOf(CM_L2CA_CONNECT_REQ).size(), 1u);
    app();
    connectCfm(0, MEDIA_CID, 1021);
    EXPECT_EQ(av()->streams[0].state, AV_STREAM_OPEN);
    // The channel offers 1021 bytes, but the stream keeps 672, and the application is told the
    // same capped value.
    EXPECT_EQ(av()->streams[0].mediaMtu, 672);
    up = app();
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[0].type(), AV_OPEN_CFM);
    EXPECT_EQ(up[0].as<AvOpenCfm>()->label, 4);
    EXPECT_EQ(up[1].type(), AV_MEDIA_MTU_IND);
    EXPECT_EQ(up[1].as<AvMediaMtuInd>()->mtu, 672);
    // CLOSE's accept releases the media channel; the confirm comes at its end.
    avReq(avBuildStreamReq(AV_CLOSE_REQ, 0, 5));
    sent();
    dataInd(SIG_CID, {0x52, 0x08});
    EXPECT_EQ(cmOf(CM_L2CA_RELEASE_REQ).size(), 1u);
    EXPECT_TRUE(app().empty());
    disconnectInd(MEDIA_CID, 0x10);
    up = app();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].type(), AV_CLOSE_CFM);
    EXPECT_EQ(up[0].as<AvCloseCfm>()->label, 5);
    // The stream is freed with the end of the channel, so its index cannot be claimed again while
    // the channel is still up.
    EXPECT_EQ(av()->streams[0].state, AV_STREAM_FREE);
}

// A truncated reject leaves its command pending instead of being passed on without its fields; the
// time-out then settles it with 0xC0.
TEST_F(AvSignal, RejectsTooShortForTheirFieldsAreLeftToTheTimeOut)
{
    phoneConnected();
    avReq(avBuildDiscoverReq(0, 1));
    avReq(avBuildSetConfigurationReq(0, 2, 1, 1, 0, nullptr));
    sent();
    dataInd(SIG_CID, {0x13, 0x01});
    dataInd(SIG_CID, {0x23, 0x03, 0x07});
    EXPECT_TRUE(app().empty());
    advance(3000000);
    std::vector<AvRigMsg> up = app();
    ASSERT_EQ(up.size(), 2u);
    if (up[0].type() != AV_DISCOVER_CFM)
        std::swap(up[0], up[1]);   // both timers fall due at once
    EXPECT_EQ(up[0].type(), AV_DISCOVER_CFM);
    EXPECT_EQ(up[0].as<AvDiscoverCfm>()->result, 0xC0);
    EXPECT_EQ(up[1].type(), AV_SET_CONFIGURATION_CFM);
    EXPECT_EQ(up[1].as<AvSetConfigurationCfm>()->result, 0xC0);
    // The time-out frees the stream as a reject does, so the second SET_CONFIGURATION finds index
    // 0 free again.
    EXPECT_EQ(av()->streams[0].state, AV_STREAM_FREE);
    // Whole rejects are passed on.
    avReq(avBuildDiscoverReq(0, 3));
    avReq(avBuildSetConfigurationReq(0, 4, 1, 1, 0, nullptr));
    sent();
    dataInd(SIG_CID, {0x33, 0x01, 0x31});
    dataInd(SIG_CID, {0x43, 0x03, 0x07, 0x29});
    up = app();
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[0].as<AvDiscoverCfm>()->result, 0x31);
    EXPECT_EQ(up[1].as<AvSetConfigurationCfm>()->result, 0x29);
    EXPECT_EQ(up[1].as<AvSetConfigurationCfm>()->category, 7);
    EXPECT_EQ(av()->streams[0].state, AV_STREAM_FREE);
}

TEST_F(AvSignal, SilentPhoneGivesDiscoverC0AfterThreeSeconds)
{
    activeSink();
    avReq(avBuildConnectReq(a2dpAppQueue, PHONE, AV_ROLE_A2DP_SINK));
    connectCfm(0, SIG_CID);
    app();
    avReq(avBuildDiscoverReq(0, 9));
    EXPECT_EQ(sent(), (std::vector<Bytes>{{0x90, 0x01}}));
    // One microsecond short of the limit, then the last one, which pins the time-out to 3000000.
    advance(2999999);
    EXPECT_TRUE(app().empty());
    advance(1);
    std::vector<AvRigMsg> up = app();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].type(), AV_DISCOVER_CFM);
    EXPECT_EQ(up[0].as<AvDiscoverCfm>()->connection, 0);
    EXPECT_EQ(up[0].as<AvDiscoverCfm>()->label, 9);
    EXPECT_EQ(up[0].as<AvDiscoverCfm>()->result, 0xC0);
    // A late accept finds nothing pending.
    dataInd(SIG_CID, {0x92, 0x01, 0x04, 0x08});
    EXPECT_TRUE(app().empty());
}

// Confirming at the time-out would report an end while the media channel is still up. The
// confirmation is held back and the stream stays aborting until the release has ended the channel.
TEST_F(AvSignal, AbortTimeOutWithAMediaChannelReleasesItInsteadOfAnswering)
{
    phoneConnected();
    streamOpen();
    avReq(avBuildStreamReq(AV_ABORT_REQ, 0, 3));
    sent();
    advance(3000000);
    EXPECT_TRUE(app().empty());
    EXPECT_EQ(cmOf(CM_L2CA_RELEASE_REQ).size(), 1u);
    EXPECT_EQ(av()->streams[0].state, AV_STREAM_ABORTING);
    disconnectInd(MEDIA_CID, 0x10);
    std::vector<AvRigMsg> up = app();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].type(), AV_ABORT_CFM);
}

// A message longer than the MTU is split. The start packet spends 3 bytes on header, packet count
// and signal, the end packet 1 on its header: 672 - 3 leaves room for 669 of the 698 bytes, and
// the other 29 make an end packet of 30.
TEST_F(AvSignal, LongAnswerIsCutToTheMtuAndAJoinedCommandIsTaken)
{
    phoneConnected();
    Bytes caps(698);
    for (size_t i = 0; i < caps.size(); i++)
        caps[i] = (uint8_t)i;
    avReq(avBuildGetCapabilitiesAcceptRes(0, 4, (uint16_t)caps.size(), caps.data()));
    // The end packet waits for the start packet's data confirm.
    std::vector<AvRigMsg> first = cmOf(CM_L2CA_DATA_REQ);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].as<CmL2caDataReq>()->length, 672);
    // Label 4, start packet, accept: 0x40 + 0x04 + 0x02. The end packet has type 3 and so begins
    // with 0x4E.
    EXPECT_EQ(first[0].as<CmL2caDataReq>()->data[0], 0x46);
    EXPECT_EQ(first[0].as<CmL2caDataReq>()->data[1], 2);
    dataCfm(SIG_CID);
    std::vector<Bytes> rest = sent();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].size(), 30u);
    EXPECT_EQ(rest[0][0], 0x4E);
    EXPECT_EQ(rest[0].back(), caps.back());
    // A SET_CONFIGURATION in a start and an end packet.
    dataInd(SIG_CID, {0x54, 0x02, 0x03, 0x04, 0x08, 0x01});
    EXPECT_TRUE(app().empty());
    dataInd(SIG_CID, {0x5C, 0x00, 0x07, 0x01, 0x55});
    std::vector<AvRigMsg> up = app();
    ASSERT_EQ(up.size(), 1u);
    const AvSetConfigurationInd *sc = up[0].as<AvSetConfigurationInd>();
    EXPECT_EQ(sc->label, 5);
    EXPECT_EQ(Bytes(sc->capabilities, sc->capabilities + sc->length), (Bytes{0x01, 0x00, 0x07, 0x01, 0x55}));
    // A continue past the announced count drops the whole message.
    dataInd(SIG_CID, {0x64, 0x02, 0x01});
    dataInd(SIG_CID, {0x68, 0x01});
    dataInd(SIG_CID, {0x6C, 0x01});
    EXPECT_TRUE(app().empty());
    EXPECT_TRUE(sent().empty());
}

} // namespace
