// The AV manager task: start-up, records and activations, connections both
// ways, media channels and packets, link loss, link power and cleanup.
#include <cstring>

#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "tests/av/av_rig.h"

namespace {

using AvManager = AvRig;

// An activation sent before the PSM is confirmed is held, and only the confirmation for PSM 0x19
// lets it go on to the service record.
TEST_F(AvManager, StartUpRegistersPsm25AndKeepsRequestsUntilReady)
{
    std::vector<AvRigMsg> reqs = cmOf(CM_L2CA_REGISTER_REQ);
    ASSERT_EQ(reqs.size(), 1u);
    const CmL2caRegisterReq *r = reqs[0].as<CmL2caRegisterReq>();
    EXPECT_EQ(r->queueId, avQueue);
    EXPECT_EQ(r->psm, 0x19);
    ASSERT_EQ(r->count, 2);
    EXPECT_EQ(r->uuids[0], 0x110Bu);
    EXPECT_EQ(r->uuids[1], 0x110Au);
    avReq(avBuildActivateReq(a2dpAppQueue, AV_ROLE_A2DP_SINK));
    EXPECT_TRUE(cmOf(CM_SDS_REGISTER_REQ).empty());
    registerCfm(0x0017);   // another PSM changes nothing
    EXPECT_TRUE(cmOf(CM_SDS_REGISTER_REQ).empty());
    registerCfm();
    reqs = cmOf(CM_SDS_REGISTER_REQ);
    ASSERT_EQ(reqs.size(), 1u);
    const CmSdsRegisterReq *sds = reqs[0].as<CmSdsRegisterReq>();
    uint16_t length = 0;
    // Built by the same function as the record under test, so this checks the role and provider
    // name the manager chose; the bytes themselves are checked in the codec tests.
    uint8_t *want = avBuildServiceRecord(AV_ROLE_A2DP_SINK, "dovra", &length);
    ASSERT_EQ(sds->length, length);
    EXPECT_EQ(memcmp(sds->record, want, length), 0);
    pfree(want);
}

// The cancel is answered at once, without waiting for the registration, and takes the saved
// connect out of the queue. Confirming the PSM afterwards runs just what is left there.
TEST_F(AvManager, CancelOfConnectSavedInInitAnswers9AAndNothingIsAttempted)
{
    avReq(avBuildActivateReq(a2dpAppQueue, AV_ROLE_A2DP_SINK));
    avReq(avBuildConnectReq(a2dpAppQueue, PHONE, AV_ROLE_A2DP_SINK));
    avReq(avBuildConnectCancelReq(a2dpAppQueue, PHONE));
    std::vector<AvRigMsg> up = app();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].type(), AV_CONNECT_CFM);
    EXPECT_EQ(up[0].as<AvConnectCfm>()->result, 0x9A);
    registerCfm();
    EXPECT_TRUE(cmOf(CM_L2CA_CONNECT_REQ).empty());
    EXPECT_EQ(cmOf(CM_SDS_REGISTER_REQ).size(), 1u);   // the activation saved before it still runs
}

// One first attempt and ten retries make eleven requests. The application hears nothing until the
// eleventh refusal, and then gets a single failure.
TEST_F(AvManager, RecordRetriedTenTimesHalfASecondApartThen93)
{
    registerCfm();
    avReq(avBuildActivateReq(a2dpAppQueue, AV_ROLE_A2DP_SINK));
    ASSERT_EQ(cmOf(CM_SDS_REGISTER_REQ).size(), 1u);
    for (int retry = 1; retry <= 10; retry++) {
        sdsRegisterCfm(1);
        // Stopping one microsecond short and then adding it pins the delay to exactly 500,000
        // microseconds.
        advance(499999);
        EXPECT_TRUE(cmOf(CM_SDS_REGISTER_REQ).empty()) << retry;
        advance(1);
        EXPECT_EQ(cmOf(CM_SDS_REGISTER_REQ).size(), 1u) << retry;
        EXPECT_TRUE(app().empty());
    }
    sdsRegisterCfm(1);
    // Twice the retry delay, enough for a further attempt to show if one had been scheduled.
    advance(1000000);
    EXPECT_TRUE(cmOf(CM_SDS_REGISTER_REQ).empty());
    std::vector<AvRigMsg> up = app();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].type(), AV_ACTIVATE_CFM);
    EXPECT_EQ(up[0].as<AvResultCfm>()->result, 0x93);
}

// Activations are counted: the second is answered without a new record, and the record goes only
// when as many deactivations have come.
TEST_F(AvManager, SinkActivatedTwiceHasOneRecordRemovedByTheSecondDeactivation)
{
    activeSink();
    avReq(avBuildActivateReq(a2dpAppQueue, AV_ROLE_A2DP_SINK));
    EXPECT_TRUE(cmOf(CM_SDS_REGISTER_REQ).empty());
    std::vector<AvRigMsg> up = app();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].as<AvResultCfm>()->result, 0);
    avReq(avBuildDeactivateReq(AV_ROLE_A2DP_SINK));
    EXPECT_TRUE(cmOf(CM_SDS_UNREGISTER_REQ).empty());
    avReq(avBuildDeactivateReq(AV_ROLE_A2DP_SINK));
    // The accept is withdrawn first and the answer waits for it.
    EXPECT_EQ(cmOf(CM_L2CA_CANCEL_CONNECT_ABLE_REQ).size(), 1u);
    EXPECT_EQ(cmOf(CM_SDS_UNREGISTER_REQ).size(), 1u);
    up = app();
    ASSERT_EQ(up.size(), 1u);   // the first deactivation's answer
    cancelConnectAbleCfm(0);
    up = app();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].type(), AV_DEACTIVATE_CFM);
    EXPECT_EQ(up[0].as<AvResultCfm>()->result, 0);
    // The handle is forgotten once the removal is confirmed. After that a further deactivation has
    // nothing to undo and gets 0x92, the code that the unknown role 4 gets too.
    sdsUnregisterCfm(0);
    EXPECT_EQ(av()->recordHandles[AV_ROLE_A2DP_SINK], 0u);
    avReq(avBuildDeactivateReq(AV_ROLE_A2DP_SINK));
    up = app();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].as<AvResultCfm>()->result, 0x92);
    avReq(avBuildActivateReq(a2dpAppQueue, 4));
    up = app();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].as<AvResultCfm>()->result, 0x92);
}

// The accept is armed once the service record is confirmed, with no request of its own from the
// application.
TEST_F(AvManager, AcceptArmedWithSinkBitsAndNotAgainWhileThePhoneIsConnected)
{
    registerCfm();
    avReq(avBuildActivateReq(a2dpAppQueue, AV_ROLE_A2DP_SINK));
    sdsRegisterCfm(0);
    std::vector<AvRigMsg> reqs = cmOf(CM_L2CA_CONNECT_ABLE_REQ);
    ASSERT_EQ(reqs.size(), 1u);
    const CmL2caConnectAbleReq *a = reqs[0].as<CmL2caConnectAbleReq>();
    EXPECT_EQ(a->psm, 0x19);
    EXPECT_EQ(a->classBits, 0x40000u);
    EXPECT_EQ(a->serviceUuid, 0x110D);
    EXPECT_EQ(a->security, 0x0107);
    EXPECT_EQ(a->mtu, 672);
    connectAbleCfm(0, SIG_CID, 1000);
    std::vector<AvRigMsg> up = app();
    ASSERT_GE(up.size(), 2u);
    // The first message is the answer to the activation.
    EXPECT_EQ(up[1].type(), AV_CONNECT_IND);
    EXPECT_EQ(up[1].as<AvConnectInd>()->connection, 0);
    // The lower of the two sizes counts: the peer offers 1000, but 672 is this side's own limit.
    EXPECT_EQ(av()->connections[0].mtu, 672);
    reqs = cmOf(CM_L2CA_MODE_CHANGE_REQ);
    // An incoming link is asked into sniff mode (2) straight away; an outgoing one gets five
    // seconds first, as the next test shows.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].as<CmL2caModeChangeReq>()->cid, SIG_CID);
    EXPECT_EQ(reqs[0].as<CmL2caModeChangeReq>()->mode, 2);
    EXPECT_TRUE(cmOf(CM_L2CA_CONNECT_ABLE_REQ).empty());
}

// There are three connection slots, and each attempt holds one from the request on, before its
// outcome is known. The fourth is therefore refused at once and never reaches the connection
// manager.
TEST_F(AvManager, OutgoingConnectsAndAFourthGets96)
{
    activeSink();
    const BdAddr phones[] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}};
    for (const BdAddr &p : phones)
        avReq(avBuildConnectReq(a2dpAppQueue, p, AV_ROLE_A2DP_SINK));
    std::vector<AvRigMsg> reqs = cmOf(CM_L2CA_CONNECT_REQ);
    ASSERT_EQ(reqs.size(), 3u);
    const CmL2caConnectReq *c = reqs[0].as<CmL2caConnectReq>();
    EXPECT_EQ(c->localPsm, 0x19);
    EXPECT_EQ(c->remotePsm, 0x19);
    EXPECT_EQ(c->mtu, 672);
    EXPECT_EQ(c->security, 0x0830);
    std::vector<AvRigMsg> up = app();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].type(), AV_CONNECT_CFM);
    EXPECT_EQ(up[0].as<AvConnectCfm>()->result, 0x96);
    // Answered out of order on purpose: the outcome is matched to its attempt by address, so the
    // second phone gets connection 1 although it is confirmed first.
    connectCfm(0, 0x50, 700, phones[1]);
    connectCfm(8, 0, 0, phones[0]);
    connectCfm(1, 0, 0, phones[2]);
    up = app();
    ASSERT_EQ(up.size(), 3u);
    EXPECT_EQ(up[0].as<AvConnectCfm>()->result, 0);
    EXPECT_EQ(up[0].as<AvConnectCfm>()->connection, 1);
    EXPECT_EQ(up[0].as<AvConnectCfm>()->mtu, 672);
    // Failure codes are translated on the way up: 8 from below becomes 3, and 1 becomes 0x97.
    EXPECT_EQ(up[1].as<AvConnectCfm>()->result, 3);
    EXPECT_EQ(up[2].as<AvConnectCfm>()->result, 0x97);
    // A failed attempt gives its slot back.
    EXPECT_EQ(av()->connections[0].state, AV_CONN_FREE);
    // 5 s later the link is asked for sniff.
    advance(5000000);
    reqs = cmOf(CM_L2CA_MODE_CHANGE_REQ);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].as<CmL2caModeChangeReq>()->cid, 0x50);
    EXPECT_EQ(reqs[0].as<CmL2caModeChangeReq>()->mode, 2);
}

// Connection 1 does not exist, so its disconnect is answered at once with 0x31. Connection 0 only
// gets a release request; it ends when the channel reports its end, and that report's result
// becomes the reason handed up.
TEST_F(AvManager, DisconnectReleasesAndTheIndicationCarriesTheReason)
{
    phoneConnected();
    avReq(avBuildDisconnectReq(1));
    std::vector<AvRigMsg> up = app();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].as<AvDisconnectInd>()->reason, 0x31);
    avReq(avBuildDisconnectReq(0));
    std::vector<AvRigMsg> reqs = cmOf(CM_L2CA_RELEASE_REQ);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].as<CmL2caChannelReq>()->cid, SIG_CID);
    disconnectInd(SIG_CID, 0x10);
    up = app();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].type(), AV_DISCONNECT_IND);
    EXPECT_EQ(up[0].as<AvDisconnectInd>()->reason, 0x10);
    EXPECT_EQ(av()->connections[0].state, AV_CONN_FREE);
}

// Only the signalling channel reports its end, so the manager has to release the media channel
// itself and free the stream along with the connection. The application gets one indication for
// all of it.
TEST_F(AvManager, LinkLossWhileStreamingFreesStreamAndMediaChannelAndReArms)
{
    phoneConnected();
    streamStreaming();
    disconnectInd(SIG_CID, 0x08);
    std::vector<AvRigMsg> up = app();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].type(), AV_DISCONNECT_IND);
    EXPECT_EQ(up[0].as<AvDisconnectInd>()->reason, 0x08);
    std::vector<AvRigMsg> reqs = cmOf(CM_L2CA_RELEASE_REQ);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].as<CmL2caChannelReq>()->cid, MEDIA_CID);
    EXPECT_EQ(av()->streams[0].state, AV_STREAM_FREE);
    EXPECT_EQ(av()->connections[0].state, AV_CONN_FREE);
    // The accept is armed again without a new activation, so the phone can reconnect.
    EXPECT_EQ(cmOf(CM_L2CA_CONNECT_ABLE_REQ).size(), 1u);
    // The media channel's own end, reported afterwards, names nothing left.
    disconnectInd(MEDIA_CID, 0x08);
    EXPECT_TRUE(app().empty());
    // And the phone comes back.
    connectAbleCfm(0, 0x60);
    up = app();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].type(), AV_CONNECT_IND);
}

TEST_F(AvManager, MediaPacketInPassesTheBufferUpUncopied)
{
    phoneConnected();
    streamStreaming();
    const Bytes packet = {0x80, 0x60, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x9C, 0x01};
    // Built by hand and not with dataInd, because the test needs the address of the data buffer.
    CmL2caDataInd *m = (CmL2caDataInd *)sched_zalloc(sizeof(CmL2caDataInd));
    m->type = CM_L2CA_DATA_IND;
    m->cid = MEDIA_CID;
    m->length = (uint16_t)packet.size();
    m->data = (uint8_t *)sched_alloc(packet.size());
    memcpy(m->data, packet.data(), packet.size());
    // Remembered before posting, since the message belongs to the manager afterwards.
    uint8_t *buffer = m->data;
    post(CM_PRIM, m);
    std::vector<AvRigMsg> up = app();
    ASSERT_EQ(up.size(), 1u);
    const AvMediaPacketInd *ind = up[0].as<AvMediaPacketInd>();
    EXPECT_EQ(up[0].type(), AV_MEDIA_PACKET_IND);
    EXPECT_EQ(ind->stream, 0);
    // Equal addresses prove that the buffer itself was handed on; equal bytes alone would not.
    EXPECT_EQ(ind->packet, buffer);
    EXPECT_EQ(Bytes(ind->packet, ind->packet + ind->length), packet);
    // Data of a channel that is neither is freed.
    dataInd(0x77, {1, 2, 3});
    EXPECT_TRUE(app().empty());
}

// The mark goes into byte 12, the first after the RTP header, so that writing the header does not
// overwrite it.
uint8_t *media_packet(uint8_t mark)
{
    uint8_t *p = (uint8_t *)sched_zalloc(672);
    p[12] = mark;
    return p;
}

// Of 102 packets the first is in flight and the next 100 fill the ring, so the last one pushes out
// packet 2, the oldest waiting.
TEST_F(AvManager, MediaRingOf100DropsItsOldestAndReportsLevels)
{
    phoneConnected();
    streamStreaming();
    for (int i = 1; i <= 102; i++)
        avReq(avBuildMediaPacketReq(0, 0, 0, 96, (uint32_t)i, 672, media_packet((uint8_t)i)));
    // The first leaves at once, in active mode, with sequence number 0.
    std::vector<AvRigMsg> modes = cmOf(CM_L2CA_MODE_CHANGE_REQ);
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes[0].as<CmL2caModeChangeReq>()->mode, 0);
    std::vector<AvRigMsg> out = cmOf(CM_L2CA_DATA_REQ);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].as<CmL2caDataReq>()->data[12], 1);
    // The 51st packet reports the level: 50 waiting, half the ring.
    std::vector<AvRigMsg> up = app();
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[0].type(), AV_MEDIA_PACKET_CFM);
    EXPECT_EQ(up[0].as<AvMediaPacketCfm>()->level, 5);
    EXPECT_EQ(up[1].as<AvMediaPacketCfm>()->level, 10);   // the 102nd: full
    std::vector<int> marks;
    std::vector<int> sequences;
    for (int i = 0; i < 100; i++) {
        // Each confirmation lets exactly one waiting packet go, which keeps a single packet in
        // flight.
        dataCfm(MEDIA_CID);
        out = cmOf(CM_L2CA_DATA_REQ);
        ASSERT_EQ(out.size(), 1u);
        const uint8_t *d = out[0].as<CmL2caDataReq>()->data;
        marks.push_back(d[12]);
        sequences.push_back(d[2] << 8 | d[3]);
    }
    EXPECT_EQ(marks.front(), 3);   // packet 2 was dropped for packet 102
    EXPECT_EQ(marks.back(), 102);
    // Sequence numbers are given when a packet leaves, not when it is queued. Packet 3 follows
    // packet 1 with number 1, so the dropped packet leaves no gap, and packet 102 gets 100.
    EXPECT_EQ(sequences.front(), 1);
    EXPECT_EQ(sequences.back(), 100);
    // Confirms the last packet; with the ring empty nothing follows.
    dataCfm(MEDIA_CID);
    EXPECT_TRUE(cmOf(CM_L2CA_DATA_REQ).empty());
}

// With interval 0 only the two ends of the ring are reported. One packet is in flight, 100 fill
// the ring and two more find it full, yet full is reported once.
TEST_F(AvManager, IntervalZeroReportsFullOnceAndEmptyOnce)
{
    phoneConnected();
    streamStreaming();
    avReq(avBuildSetMediaConfirmIntervalReq(0));
    for (int i = 0; i < 103; i++)
        avReq(avBuildMediaPacketReq(0, 0, 0, 96, 0, 672, media_packet(0)));
    std::vector<AvRigMsg> up = app();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].as<AvMediaPacketCfm>()->level, 10);
    // 100 confirmations drain the ring and the last one answers the final packet; empty too is
    // reported a single time.
    for (int i = 0; i < 101; i++)
        dataCfm(MEDIA_CID);
    up = app();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].as<AvMediaPacketCfm>()->level, 0);
}

// The first packet names a stream that is open but not started, the second a stream that was never
// set up.
TEST_F(AvManager, MediaPacketOutsideStreamingIsDropped)
{
    phoneConnected();
    streamOpen();
    avReq(avBuildMediaPacketReq(0, 0, 0, 96, 0, 672, media_packet(0)));
    avReq(avBuildMediaPacketReq(7, 0, 0, 96, 0, 672, media_packet(0)));
    EXPECT_TRUE(cmOf(CM_L2CA_DATA_REQ).empty());
}

// Both commands wait for active mode (0), and the second does not ask for it again. When the mode
// changes they leave in the order they were made.
TEST_F(AvManager, CommandInSniffLeavesAfterActiveMode)
{
    phoneConnected();
    modeChangeInd(SIG_CID, 2);
    avReq(avBuildDiscoverReq(0, 5));
    avReq(avBuildGetCapabilitiesReq(0, 6, 1));
    EXPECT_TRUE(sent().empty());
    std::vector<AvRigMsg> modes = cmOf(CM_L2CA_MODE_CHANGE_REQ);
    ASSERT_EQ(modes.size(), 1u);   // asked once
    EXPECT_EQ(modes[0].as<CmL2caModeChangeReq>()->mode, 0);
    modeChangeInd(SIG_CID, 0);
    std::vector<Bytes> p = sent();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0], (Bytes{0x50, 0x01}));
    // Label 6 in the top four bits of the first byte, then the signal identifier, then SEID 1
    // shifted left by two.
    EXPECT_EQ(p[1], (Bytes{0x60, 0x02, 0x04}));
}

// Cleanup releases both the signalling and the media channel and removes the record without any
// request from the application.
TEST_F(AvManager, CleanupFreesStreamsReleasesAndRemovesRecordsThenReady)
{
    phoneConnected();
    streamOpen();
    AvCleanupMsg *m = (AvCleanupMsg *)sched_zalloc(sizeof(AvCleanupMsg));
    m->queue = a2dpAppQueue;
    post(CLASS_CLEANUP, m);
    EXPECT_EQ(av()->state, AV_STATE_CLOSING);
    std::vector<AvRigMsg> rel = cmOf(CM_L2CA_RELEASE_REQ);
    ASSERT_EQ(rel.size(), 2u);
    EXPECT_EQ(cmOf(CM_SDS_UNREGISTER_REQ).size(), 1u);
    // A request that arrives while the manager is closing puts nothing on the air.
    avReq(avBuildDiscoverReq(0, 1));
    EXPECT_TRUE(sent().empty());
    disconnectInd(SIG_CID, 0x16);
    sdsUnregisterCfm(0);
    // Ready is reached with the signalling channel ended and the record removed; no end of the
    // media channel was reported here.
    EXPECT_EQ(av()->state, AV_STATE_READY);
}

} // namespace
