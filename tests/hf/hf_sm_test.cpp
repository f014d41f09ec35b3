// The manager's machines against a recording connection manager: start-up
// and records, the service level both ways, calls, volume, audio, endings.
#include <gtest/gtest.h>

#include <cstring>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_data_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "profiles/hf_inst.h"
#include "tests/hf/hf_rig.h"

namespace {

using namespace hfrig;
using Texts = std::vector<std::string>;

// Reduces the messages to their types, so that a missing, extra or misplaced message fails the
// comparison before any field is read.
std::vector<PrimType> types(const std::vector<Msg> &v)
{
    std::vector<PrimType> t;
    for (const Msg &m : v)
        t.push_back(m.type());
    return t;
}

// Returns the first message of that type, or null. The pointer leads into v, so the result for a
// temporary such as rig.cm() may be tested for null but not kept.
const Msg *find(const std::vector<Msg> &v, PrimType type)
{
    for (const Msg &m : v)
        if (m.type() == type)
            return &m;
    return nullptr;
}

// Walks through the start-up in the order the manager needs: two channels, two records, then
// listening on both roles. A step is confirmed before the next is looked for, since the next
// request appears after the confirmation it depends on.
TEST(HfManager, StartUpRegistersBothChannelsAndRecords)
{
    Rig rig;
    // Read before anything is posted: the manager asks for its first channel unprompted.
    auto first = rig.cm();
    ASSERT_EQ(types(first), std::vector<PrimType>{CM_REGISTER_REQ});
    EXPECT_EQ(first[0].as<CmRegisterReq>()->uuids[0], 0x111Fu);
    auto *reg = Rig::make<CmRegisterCfm>(CM_REGISTER_CFM);
    reg->serverChannel = HF_CHANNEL;
    rig.post(reg);
    auto second = rig.cm();
    ASSERT_EQ(types(second), std::vector<PrimType>{CM_REGISTER_REQ});
    EXPECT_EQ(second[0].as<CmRegisterReq>()->uuids[0], 0x1112u);
    reg = Rig::make<CmRegisterCfm>(CM_REGISTER_CFM);
    reg->serverChannel = HS_CHANNEL;
    rig.post(reg);

    // What the hands-free application sends at its start.
    rig.post(hfBuildGetC2CAdpcmLocalSupportedReq(), HF_PRIM);
    rig.post(hfBuildActivateExtReq(hfpAppQueue, 127, 1), HF_PRIM);
    auto reqs = rig.cm();
    // There is one record request here, because the headset record waits until the hands-free one
    // has its handle.
    ASSERT_EQ(types(reqs), (std::vector<PrimType>{CM_VENDOR_COMMAND_REQ, CM_SDS_REGISTER_REQ}));
    const CmSdsRegisterReq *hfRec = reqs[1].as<CmSdsRegisterReq>();
    ASSERT_EQ(hfRec->length, 67);
    EXPECT_EQ(hfRec->record[27], HF_CHANNEL);
    // Of the 127 passed in, the low five bits reach the record.
    EXPECT_EQ(hfRec->record[66], 0x1F);
    auto *sds = Rig::make<CmSdsRegisterCfm>(CM_SDS_REGISTER_CFM);
    sds->handle = HF_RECORD;
    rig.post(sds);
    reqs = rig.cm();
    ASSERT_EQ(types(reqs), std::vector<PrimType>{CM_SDS_REGISTER_REQ});
    const CmSdsRegisterReq *hsRec = reqs[0].as<CmSdsRegisterReq>();
    ASSERT_EQ(hsRec->length, 58);
    EXPECT_EQ(hsRec->record[27], HS_CHANNEL);
    EXPECT_EQ(hsRec->record[57], 1);
    sds = Rig::make<CmSdsRegisterCfm>(CM_SDS_REGISTER_CFM);
    sds->handle = HS_RECORD;
    rig.post(sds);
    reqs = rig.cm();
    // Both roles start listening together after the second record's confirmation, hands-free
    // first; the checks below rely on that order.
    ASSERT_EQ(types(reqs), (std::vector<PrimType>{CM_CONNECT_ABLE_REQ, CM_CONNECT_ABLE_REQ}));
    const CmConnectAbleReq *hf = reqs[0].as<CmConnectAbleReq>();
    const CmConnectAbleReq *hs = reqs[1].as<CmConnectAbleReq>();
    EXPECT_EQ(hf->classBits, 0x200408u);
    EXPECT_EQ(hf->serviceUuid, 0x111E);
    EXPECT_EQ(hf->serverChannel, HF_CHANNEL);
    EXPECT_EQ(hf->maxFrameSize, 1012);
    EXPECT_EQ(hs->classBits, 0x200404u);
    EXPECT_EQ(hs->serviceUuid, 0x1108);
    EXPECT_EQ(hs->serverChannel, HS_CHANNEL);
}

// The record carries the channel in byte 27, so it cannot be built before the channel is known.
// The activation therefore waits, and runs later without being posted again.
TEST(HfManager, ActivationBeforeTheChannelsIsHeldBackAndReplayed)
{
    Rig rig;
    rig.post(hfBuildActivateExtReq(hfpAppQueue, 127, 1), HF_PRIM);
    // Removes the channel request made at start. The CM_REGISTER_REQ left in the list below is the
    // second one, for the headset.
    rig.cm();
    for (uint8_t ch : {HF_CHANNEL, HS_CHANNEL}) {
        auto *reg = Rig::make<CmRegisterCfm>(CM_REGISTER_CFM);
        reg->serverChannel = ch;
        rig.post(reg);
    }
    auto reqs = rig.cm();
    ASSERT_EQ(types(reqs), (std::vector<PrimType>{CM_REGISTER_REQ, CM_SDS_REGISTER_REQ}));
    EXPECT_EQ(reqs[1].as<CmSdsRegisterReq>()->record[27], HF_CHANNEL);
}

TEST(HfManager, RequestsHeldBackTwiceKeepTheirTurn)
{
    Rig rig;
    // Idle holds a connect back again; the activation behind it still runs.
    rig.post(hfBuildServiceConnectReq(PHONE.lap, (uint32_t)PHONE.uap | ((uint32_t)PHONE.nap << 16)), HF_PRIM);
    rig.post(hfBuildActivateExtReq(hfpAppQueue, 127, 1), HF_PRIM);
    for (uint8_t ch : {HF_CHANNEL, HS_CHANNEL}) {
        auto *reg = Rig::make<CmRegisterCfm>(CM_REGISTER_CFM);
        reg->serverChannel = ch;
        rig.post(reg);
    }
    // The second record is requested after the first is confirmed, so a round looks for its
    // request before it posts the confirmation.
    for (uint32_t h : {HF_RECORD, HS_RECORD}) {
        ASSERT_TRUE(find(rig.cm(), CM_SDS_REGISTER_REQ));
        auto *sds = Rig::make<CmSdsRegisterCfm>(CM_SDS_REGISTER_CFM);
        sds->handle = h;
        rig.post(sds);
    }
    auto reqs = rig.cm();
    // The connect was posted first yet comes out last, as the search: it had to wait for the
    // activation that stood behind it.
    EXPECT_EQ(types(reqs), (std::vector<PrimType>{CM_CONNECT_ABLE_REQ, CM_CONNECT_ABLE_REQ, CM_SDC_RFC_SEARCH_REQ}));
}

// Follows an incoming link from the record search to the connected state, checking a command and
// then giving the answer that lets the next one go. The connect report comes early, as soon as
// AT+BRSF is settled, while the indicators and call hold are still to be asked for.
TEST(HfManager, IncomingServiceLevelSetUp)
{
    Rig rig;
    rig.activate();
    rig.connectIn(HF_CHANNEL);
    auto reqs = rig.cm();
    ASSERT_EQ(types(reqs), (std::vector<PrimType>{CM_SDC_SEARCH_REQ, CM_CONTROL_REQ}));
    const CmSdcSearchReq *search = reqs[0].as<CmSdcSearchReq>();
    EXPECT_EQ(search->count, 1);
    EXPECT_EQ(static_cast<const uint32_t *>(search->uuids)[0], 0x111Fu);
    rig.readRecord({{0x0311, {0x09, 0x00, 0x3F}},
                    {0x0301, {0x08, 0x01}},
                    {0x0100, {0x25, 0x05, 'P', 'h', 'o', 'n', 'e'}},
                    {0x0009, {0x35, 0x06, 0x19, 0x11, 0x1E, 0x09, 0x01, 0x05}}});
    EXPECT_EQ(rig.sent(), Texts{"AT+BRSF=127\r"});
    rig.phone("\r\n+BRSF: 871\r\n");
    // The value alone does not end the command; the report waits for the OK.
    EXPECT_TRUE(rig.app().empty());
    rig.phone("\r\nOK\r\n");
    auto up = rig.app();
    ASSERT_EQ(types(up), std::vector<PrimType>{HF_SERVICE_CONNECT_IND});
    const HfServiceConnectInd *ind = up[0].as<HfServiceConnectInd>();
    EXPECT_EQ(ind->result, 0);
    // The value from +BRSF wins over the 0x003F read from the phone's record.
    EXPECT_EQ(ind->features, 871u);
    EXPECT_EQ(ind->network, 1);
    EXPECT_STREQ(ind->name, "Phone");
    EXPECT_EQ(ind->role, 0);
    EXPECT_TRUE(std::memcmp(&ind->addr, &PHONE, sizeof PHONE) == 0);
    EXPECT_EQ(rig.sent(), Texts{"AT+CIND=?\r"});
    rig.phone("\r\n+CIND: (\"service\",(0,1)),(\"call\",(0,1)),(\"callsetup\",(0-3))\r\n\r\nOK\r\n");
    EXPECT_EQ(rig.sent(), Texts{"AT+CIND?\r"});
    rig.phone("\r\n+CIND: 1,0,2\r\n\r\nOK\r\n");
    up = rig.app();
    // One report for each listed indicator, in list order, so the third value, 2, belongs to
    // "callsetup".
    ASSERT_EQ(up.size(), 3u);
    EXPECT_STREQ(up[2].as<HfCievInd>()->name, "callsetup");
    EXPECT_EQ(up[2].as<HfCievInd>()->value, 2);
    EXPECT_EQ(rig.sent(), Texts{"AT+CMER=3,0,0,1\r"});
    rig.phone("\r\nOK\r\n");
    EXPECT_EQ(rig.sent(), Texts{"AT+CHLD=?\r"});
    rig.phone("\r\n+CHLD: (0,1,1x,2,2x,3,4)\r\n\r\nOK\r\n");
    up = rig.app();
    ASSERT_EQ(types(up), std::vector<PrimType>{HF_CHLD_SUPPORT_IND});
    EXPECT_STREQ(up[0].as<HfChldSupportInd>()->text, "(0,1,1x,2,2x,3,4)");
    EXPECT_EQ(up[0].as<HfChldSupportInd>()->sum, 21);
    // With the set-up over, the manager prepares to accept audio opened by the phone.
    reqs = rig.cm();
    EXPECT_TRUE(find(reqs, CM_RFC_SCO_ACCEPT_PREPARE_REQ));
    EXPECT_TRUE(find(reqs, CM_CONTROL_REQ));
}

// The checks fall at 1.9 s and 2.1 s, on either side of the two-second wait. Neither the record
// nor +BRSF gave any features, so the report falls back to 9, and the set-up goes on with the next
// command as it would after an answer.
TEST(HfManager, PhoneWithoutFeaturesOrBrsfAnswerIsConnectedAfterTwoSeconds)
{
    Rig rig;
    rig.activate();
    rig.connectIn(HF_CHANNEL);
    rig.readRecord({});
    EXPECT_EQ(rig.sent(), Texts{"AT+BRSF=127\r"});
    rig.advanceUs(1900000);
    EXPECT_TRUE(rig.app().empty());
    rig.advanceUs(200000);
    auto up = rig.app();
    ASSERT_EQ(types(up), std::vector<PrimType>{HF_SERVICE_CONNECT_IND});
    EXPECT_EQ(up[0].as<HfServiceConnectInd>()->features, 9u);
    EXPECT_EQ(rig.sent(), Texts{"AT+CIND=?\r"});
}

TEST(HfManager, NoCallHoldQueryWithoutThreeWayCalling)
{
    // Call hold needs three-way calling on both sides, and a round takes it away from one of them:
    // 870 is 871 without bit 0, for the phone, and 125 is 127 without bit 1, for the head unit.
    for (uint32_t own : {127u, 125u}) {
        Rig rig;
        rig.activate(own);
        rig.connectIn(HF_CHANNEL);
        rig.readRecord({});
        rig.sent();
        // This answer and the two after it are posted before sent() is called, so the three
        // commands they release are gathered in one list.
        rig.phone(own == 127 ? "\r\n+BRSF: 870\r\n\r\nOK\r\n" : "\r\n+BRSF: 871\r\n\r\nOK\r\n");
        rig.phone("\r\nOK\r\n");
        rig.phone("\r\nOK\r\n");
        EXPECT_EQ(rig.sent(), (Texts{"AT+CIND=?\r", "AT+CIND?\r", "AT+CMER=3,0,0,1\r"}));
        rig.phone("\r\nOK\r\n");
        EXPECT_EQ(rig.sent(), Texts{}) << own;
    }
}

// The search names 0x111F and nothing else, so a phone offering just a headset gateway ends in a
// failed search and a report with result 22. Its role is 2, neither the 0 of a hands-free
// connection nor the 1 of a headset one.
TEST(HfManager, OutgoingConnectSearchesTheGatewayOnly)
{
    Rig rig;
    rig.activate();
    rig.post(hfBuildServiceConnectReq(PHONE.lap, (uint32_t)PHONE.uap | ((uint32_t)PHONE.nap << 16)), HF_PRIM);
    auto reqs = rig.cm();
    ASSERT_EQ(types(reqs), std::vector<PrimType>{CM_SDC_RFC_SEARCH_REQ});
    const CmSdcRfcSearchReq *s = reqs[0].as<CmSdcRfcSearchReq>();
    ASSERT_EQ(s->count, 1);
    EXPECT_EQ(static_cast<const uint32_t *>(s->uuids)[0], 0x111Fu);
    // The manager's own search has tag 0, whereas readRecord answers with 255 by default, for an
    // incoming connection.
    EXPECT_EQ(s->tag, 0);
    // A phone with the headset gateway only: the search finds nothing.
    auto *close = Rig::make<CmSdcCloseInd>(CM_SDC_CLOSE_IND);
    close->result = CM_SDC_CLOSE_FAILED;
    close->addr = PHONE;
    rig.post(close);
    auto up = rig.app();
    ASSERT_EQ(types(up), std::vector<PrimType>{HF_SERVICE_CONNECT_IND});
    EXPECT_EQ(up[0].as<HfServiceConnectInd>()->result, 22);
    EXPECT_EQ(up[0].as<HfServiceConnectInd>()->role, 2);
    // The search has to be released although it failed.
    EXPECT_EQ(types(rig.cm()), std::vector<PrimType>{CM_SDC_RELEASE_REQ});
}

// An outgoing connection reads the record, stops listening and then connects. The cancel request
// stands alone in its list, which shows that the connect request waits for the cancellation to be
// confirmed.
TEST(HfManager, OutgoingConnectReadsRecordThenConnects)
{
    Rig rig;
    rig.activate();
    rig.post(hfBuildServiceConnectReq(PHONE.lap, (uint32_t)PHONE.uap | ((uint32_t)PHONE.nap << 16)), HF_PRIM);
    rig.cm();
    // The version is 0x0104 here, not the 0x0105 that serviceLevel gives, and tag 0 matches the
    // manager's own search.
    rig.readRecord({{0x0009, {0x35, 0x06, 0x19, 0x11, 0x1E, 0x09, 0x01, 0x04}}}, 0);
    auto reqs = rig.cm();
    ASSERT_EQ(types(reqs), std::vector<PrimType>{CM_CANCEL_CONNECT_ABLE_REQ});
    auto *cancelled = Rig::make<CmRegisterCfm>(CM_CANCEL_CONNECT_ABLE_CFM); // {type, result}
    cancelled->serverChannel = 0;
    rig.post(cancelled);
    reqs = rig.cm();
    ASSERT_EQ(types(reqs), (std::vector<PrimType>{CM_CONNECT_REQ, CM_SDC_RELEASE_REQ}));
    const CmConnectReq *c = reqs[0].as<CmConnectReq>();
    EXPECT_EQ(c->serviceHandle, AG_RECORD);
    EXPECT_EQ(c->localServerChannel, HF_CHANNEL);
    EXPECT_EQ(c->maxFrameSize, 1012);
    auto *cfm = Rig::make<CmConnectCfm>(CM_CONNECT_CFM);
    cfm->addr = PHONE;
    cfm->linkId = LINK;
    cfm->serverChannel = HF_CHANNEL;
    cfm->maxFrameSize = 127;
    rig.post(cfm);
    EXPECT_EQ(rig.sent(), Texts{"AT+BRSF=127\r"});
    // sent() takes the data requests and leaves others in pendingCm, where this one is found.
    EXPECT_TRUE(find(rig.pendingCm, CM_CONTROL_REQ));
    // The five OKs answer AT+BRSF, AT+CIND=?, AT+CIND?, AT+CMER and AT+CHLD=? in turn. Audio is
    // asked for after the last of them, when the set-up is complete.
    rig.phone("\r\nOK\r\n");
    rig.phone("\r\nOK\r\n");
    rig.phone("\r\nOK\r\n");
    rig.phone("\r\nOK\r\n"); // +BRSF was not answered: features 9 have three-way calling
    rig.phone("\r\nOK\r\n");
    rig.sent();
    // A 0x0104 gateway gets the single SCO entry.
    rig.post(hfBuildAudioSwitchExtReq(1, 0, 0xFF, 1), HF_PRIM);
    reqs = rig.cm();
    const Msg *sco = find(reqs, CM_RFC_SCO_CONNECT_REQ);
    ASSERT_TRUE(sco);
    EXPECT_EQ(sco->as<CmRfcScoConnectReq>()->paramsLength, sizeof(ScoParamEntry));
    EXPECT_EQ(sco->as<CmRfcScoConnectReq>()->params[0].packetTypes, 0x03C7u);
    // The request's third argument arrives as the first audio byte.
    EXPECT_EQ(sco->as<CmRfcScoConnectReq>()->audio[0], 0xFF);
}

// Results the phone sends unasked, commands the manager words itself and text supplied by the
// application are treated differently. The OK for ATA stays inside the manager, while the OK for
// the application's own dial text is passed up.
TEST(HfManager, CallTrafficAndVolume)
{
    Rig rig;
    rig.activate();
    rig.serviceLevel();
    // Three units in one block give three reports in the same order. Indicator 3 gets its name
    // from the list read in the set-up, and +CLIP goes up as plain text with its line end still
    // attached.
    rig.phone("\r\n+CIEV: 3,1\r\n\r\nRING\r\n\r\n+CLIP: \"5551234\",129\r\n");
    auto up = rig.app();
    ASSERT_EQ(types(up), (std::vector<PrimType>{HF_CIEV_IND, HF_RING_IND, HF_AT_CMD_IND}));
    EXPECT_STREQ(up[0].as<HfCievInd>()->name, "callsetup");
    EXPECT_STREQ(up[2].as<HfAtCmdInd>()->text, "+CLIP: \"5551234\",129\r\n");
    rig.post(hfBuildAcceptCallReq(0), HF_PRIM);
    EXPECT_EQ(rig.sent(), Texts{"ATA\r"});
    rig.phone("\r\nOK\r\n");
    EXPECT_TRUE(rig.app().empty());
    const char *dial = "ATD5551234;\r";
    // The buffer has room for the terminator, which the length passed with the request leaves out.
    char *t = static_cast<char *>(sched_alloc(strlen(dial) + 1));
    strcpy(t, dial);
    rig.post(hfBuildAtCmdReq((uint16_t)strlen(dial), t, 0), HF_PRIM);
    EXPECT_EQ(rig.sent(), Texts{dial});
    rig.phone("\r\nOK\r\n");
    EXPECT_EQ(types(rig.app()), std::vector<PrimType>{HF_AT_CMD_IND});
    rig.post(hfBuildHangUpReq(), HF_PRIM);
    rig.post(hfBuildChldReq(2, 2), HF_PRIM);
    rig.post(hfBuildSpeakerVolumeReq(5, 0), HF_PRIM);
    rig.post(hfBuildSpeakerVolumeReq(20, 0), HF_PRIM);
    // Gains are written with two digits and cut to 15, so 5 becomes 05 and 20 becomes 15. The four
    // commands go out without an OK from the phone between them.
    EXPECT_EQ(rig.sent(), (Texts{"AT+CHUP\r", "AT+CHLD=12\r", "AT+VGS=05\r", "AT+VGS=15\r"}));
    rig.phone("\r\n+VGS: 7\r\n\r\n+VGS: 16\r\n");
    up = rig.app();
    // The 16 is above the top gain of 15 and is dropped, not cut down as an outgoing gain is.
    ASSERT_EQ(types(up), std::vector<PrimType>{HF_SPEAKER_VOLUME_IND});
    EXPECT_EQ(up[0].as<HfVolumeInd>()->gain, 7);
    rig.post(hfBuildCopsSetReq('3', '0', 0), HF_PRIM);
    EXPECT_EQ(rig.sent(), Texts{"AT+COPS=3,0\r"});
    rig.phone("\r\nOK\r\n");
    // The OK for the set command makes the manager send the query; the application posts nothing
    // more for it.
    EXPECT_EQ(rig.sent(), Texts{"AT+COPS?\r"});
    rig.phone("\r\n+COPS: 0,0,\"Net\"\r\n\r\nOK\r\n");
    up = rig.app();
    ASSERT_EQ(types(up), std::vector<PrimType>{HF_COPS_IND});
    // The operator text keeps the quotes it was sent with.
    EXPECT_STREQ(up[0].as<HfCopsInd>()->operatorText, "\"Net\"");
}

// A frame size of 4 splits the 12 bytes of the command into three pieces. The first is read
// through cm(), because sent() would confirm it at once and hide that the other two were waiting.
TEST(HfManager, AtTextLongerThanTheFrameGoesOutOnePieceAtATime)
{
    Rig rig;
    rig.activate();
    rig.connectIn(HF_CHANNEL, 4);
    rig.readRecord({});
    auto first = rig.cm();
    std::vector<std::string> pieces;
    for (const Msg &m : first)
        if (m.type() == CM_DATA_REQ)
            pieces.push_back(std::string((const char *)m.as<CmDataReq>()->data, m.as<CmDataReq>()->length));
    EXPECT_EQ(pieces, Texts{"AT+B"}); // one outstanding
    auto *c = Rig::make<CmDataCfm>(CM_DATA_CFM);
    c->linkId = LINK;
    c->serverChannel = HF_CHANNEL;
    // This confirmation releases "RSF="; sent() then confirms that piece itself, which brings out
    // the last.
    rig.post(c);
    EXPECT_EQ(rig.sent(), (Texts{"RSF=", "127\r"}));
}

// The phone's offer goes up to the application, the answer goes down, and audio counts as open
// with the accept confirmation. After the phone closes it the manager must be ready again, which
// the second offer shows by asking the application once more.
TEST(HfManager, PhoneOpensAudioAfterTheApplicationAgrees)
{
    Rig rig;
    rig.activate();
    rig.serviceLevel();
    auto *offer = Rig::make<CmRfcScoRenegotiateInd>(CM_RFC_SCO_RENEGOTIATE_IND);
    offer->linkId = LINK;
    offer->serverChannel = HF_CHANNEL;
    rig.post(offer);
    EXPECT_EQ(types(rig.app()), std::vector<PrimType>{HF_INCOMING_AUDIO_IND});
    rig.post(hfBuildIncomingAudioRes(0, 0xFF, 1), HF_PRIM);
    auto reqs = rig.cm();
    ASSERT_EQ(types(reqs), std::vector<PrimType>{CM_RFC_SCO_RENEGOTIATE_REQ});
    EXPECT_EQ(reqs[0].as<CmRfcScoRenegotiateReq>()->audio[0], 0xFF);
    auto *acc = Rig::make<CmRfcScoConnectCfm>(CM_RFC_SCO_ACCEPT_CONNECT_CFM);
    acc->linkId = LINK;
    acc->serverChannel = HF_CHANNEL;
    acc->handle = 0x0101;
    // Link type and index are set so that the report can be checked for handing them on unchanged.
    acc->link.linkType = 2;
    acc->index = 1;
    rig.post(acc);
    auto up = rig.app();
    ASSERT_EQ(types(up), std::vector<PrimType>{HF_AUDIO_EXT_IND});
    const HfAudioExtInd *a = up[0].as<HfAudioExtInd>();
    EXPECT_EQ(a->audio, 1);
    EXPECT_EQ(a->scoHandle, 0x0101);
    EXPECT_EQ(a->connIndex, 0);
    EXPECT_EQ(a->linkType, 2);
    EXPECT_EQ(a->scoIndex, 1);
    // The phone closes it; a second offer asks the application again.
    auto *gone = Rig::make<CmRfcScoDisconnectInd>(CM_RFC_SCO_DISCONNECT_IND);
    gone->linkId = LINK;
    gone->serverChannel = HF_CHANNEL;
    rig.post(gone);
    up = rig.app();
    ASSERT_EQ(types(up), std::vector<PrimType>{HF_AUDIO_EXT_IND});
    EXPECT_EQ(up[0].as<HfAudioExtInd>()->audio, 0);
    // With audio off the report has 0xFFFF in place of a handle.
    EXPECT_EQ(up[0].as<HfAudioExtInd>()->scoHandle, 0xFFFF);
    // Prepared again after the close, as at the end of the set-up, so the phone can open audio
    // another time.
    EXPECT_TRUE(find(rig.cm(), CM_RFC_SCO_ACCEPT_PREPARE_REQ));
    offer = Rig::make<CmRfcScoRenegotiateInd>(CM_RFC_SCO_RENEGOTIATE_IND);
    offer->linkId = LINK;
    offer->serverChannel = HF_CHANNEL;
    rig.post(offer);
    EXPECT_EQ(types(rig.app()), std::vector<PrimType>{HF_INCOMING_AUDIO_IND});
}

TEST(HfManager, HeadUnitOpensAndClosesAudioWithTheVersionsList)
{
    Rig rig;
    rig.activate();
    rig.serviceLevel();
    rig.post(hfBuildAudioSwitchExtReq(1, 0, 0, 0), HF_PRIM);
    auto reqs = rig.cm();
    // The readiness for audio opened by the phone is cancelled before the manager makes its own
    // request.
    ASSERT_EQ(types(reqs), (std::vector<PrimType>{CM_RFC_SCO_ACCEPT_CANCEL_REQ, CM_RFC_SCO_CONNECT_REQ}));
    const CmRfcScoConnectReq *s = reqs[1].as<CmRfcScoConnectReq>();
    // serviceLevel's record gives version 0x0105, hence five entries, against the single one for
    // 0x0104.
    ASSERT_EQ(s->paramsLength, 5 * sizeof(ScoParamEntry));
    EXPECT_EQ(s->params[0].packetTypes, 0x0388u);
    EXPECT_EQ(s->params[0].maxLatency, 10);
    auto *cfm = Rig::make<CmRfcScoConnectCfm>(CM_RFC_SCO_CONNECT_CFM);
    cfm->linkId = LINK;
    cfm->serverChannel = HF_CHANNEL;
    cfm->handle = 0x0102;
    cfm->index = 2;
    cfm->link.linkType = 2;
    rig.post(cfm);
    auto up = rig.app();
    ASSERT_EQ(types(up), std::vector<PrimType>{HF_AUDIO_EXT_IND});
    EXPECT_EQ(up[0].as<HfAudioExtInd>()->scoIndex, 2);
    rig.post(hfBuildAudioSwitchExtReq(0, 0, 0, 0), HF_PRIM);
    EXPECT_EQ(types(rig.cm()), std::vector<PrimType>{CM_RFC_SCO_DISCONNECT_REQ});
    // No link to release yet: asked again, no report.
    auto *d = Rig::make<CmRfcScoDisconnectInd>(CM_RFC_SCO_DISCONNECT_IND);
    d->linkId = LINK;
    d->serverChannel = HF_CHANNEL;
    d->result = 24;
    rig.post(d);
    EXPECT_TRUE(rig.app().empty());
    EXPECT_EQ(types(rig.cm()), std::vector<PrimType>{CM_RFC_SCO_DISCONNECT_REQ});
    d = Rig::make<CmRfcScoDisconnectInd>(CM_RFC_SCO_DISCONNECT_IND);
    d->linkId = LINK;
    d->serverChannel = HF_CHANNEL;
    // This time the result is not set to 24, so the disconnect counts as the real end and is
    // reported.
    rig.post(d);
    up = rig.app();
    ASSERT_EQ(types(up), std::vector<PrimType>{HF_AUDIO_EXT_IND});
    EXPECT_EQ(up[0].as<HfAudioExtInd>()->audio, 0);
}

// The reason depends on when the link ends. A requested disconnect that ends with status 0 gives
// 0, and a loss in the connected state passes its status 8 on. A loss between the connect report
// and the end of the set-up gives 15 in place of the same status 8.
TEST(HfManager, EndingsAndTheirReasons)
{
    {
        Rig rig;
        rig.activate();
        rig.serviceLevel();
        rig.post(hfBuildDisconnectReq(0), HF_PRIM);
        EXPECT_EQ(types(rig.cm()), std::vector<PrimType>{CM_RELEASE_REQ});
        rig.linkLost(HF_CHANNEL, 0);
        auto up = rig.appOf(HF_DISCONNECT_IND);
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(up[0].as<HfDisconnectInd>()->reason, 0);
        EXPECT_TRUE(find(rig.cm(), CM_CONNECT_ABLE_REQ)); // listening again
    }
    {
        Rig rig;
        rig.activate();
        rig.serviceLevel();
        rig.linkLost(HF_CHANNEL, 8);
        auto up = rig.appOf(HF_DISCONNECT_IND);
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(up[0].as<HfDisconnectInd>()->reason, 8);
    }
    {
        // Lost after the connection was reported in the set-up.
        Rig rig;
        rig.activate();
        rig.connectIn(HF_CHANNEL);
        rig.readRecord({});
        rig.sent();
        rig.phone("\r\nOK\r\n");
        rig.app();
        // AT+CIND=? is still unanswered at this point, so the set-up has not finished although the
        // application knows of the connection.
        rig.linkLost(HF_CHANNEL, 8);
        auto up = rig.appOf(HF_DISCONNECT_IND);
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(up[0].as<HfDisconnectInd>()->reason, 15);
    }
}

// The audio report has to come ahead of the disconnect report. The first message is checked by
// position, while the disconnect is looked for anywhere in the list, so other reports may stand
// between them.
TEST(HfManager, LinkLossDuringACallReportsAudioOffFirst)
{
    Rig rig;
    rig.activate();
    rig.serviceLevel();
    auto *acc = Rig::make<CmRfcScoConnectCfm>(CM_RFC_SCO_ACCEPT_CONNECT_CFM);
    acc->linkId = LINK;
    acc->serverChannel = HF_CHANNEL;
    acc->handle = 0x0101;
    rig.post(acc);
    rig.app();
    rig.linkLost(HF_CHANNEL, 8);
    auto up = rig.app();
    std::vector<PrimType> t = types(up);
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[0], HF_AUDIO_EXT_IND);
    EXPECT_EQ(up[0].as<HfAudioExtInd>()->audio, 0);
    EXPECT_TRUE(find(up, HF_DISCONNECT_IND));
}

TEST(HfManager, SniffReportedAndAVolumeRequestWakesTheLink)
{
    Rig rig;
    rig.activate();
    rig.serviceLevel();
    auto *m = Rig::make<CmRfcModeChangeInd>(CM_RFC_MODE_CHANGE_IND);
    m->mode = 2;
    m->linkId = LINK;
    m->serverChannel = HF_CHANNEL;
    rig.post(m);
    auto up = rig.app();
    ASSERT_EQ(types(up), std::vector<PrimType>{HF_STATUS_IND});
    EXPECT_EQ(up[0].as<HfStatusInd>()->mode, 2);
    rig.post(hfBuildSpeakerVolumeReq(5, 0), HF_PRIM);
    auto reqs = rig.cm();
    // The list holds no data request: the volume command is kept back until the link has returned
    // to mode 0.
    ASSERT_EQ(types(reqs), std::vector<PrimType>{CM_RFC_MODE_CHANGE_REQ});
    EXPECT_EQ(reqs[0].as<CmRfcModeChangeReq>()->mode, 0);
    m = Rig::make<CmRfcModeChangeInd>(CM_RFC_MODE_CHANGE_IND);
    m->mode = 0;
    m->linkId = LINK;
    m->serverChannel = HF_CHANNEL;
    rig.post(m);
    // The stored command goes out on the mode change, without a second request from the
    // application.
    EXPECT_EQ(rig.sent(), Texts{"AT+VGS=05\r"});
}

// The headset record goes away before the connection is reported and comes back before its loss
// is. Both reports therefore wait for a confirmation from the connection manager, and the test
// checks the loss report before and after that confirmation.
TEST(HfManager, HeadsetConnectionTakesItsRecordAwayWhileConnected)
{
    Rig rig;
    rig.activate();
    rig.connectIn(HS_CHANNEL);
    auto reqs = rig.cm();
    ASSERT_EQ(types(reqs), std::vector<PrimType>{CM_SDS_UNREGISTER_REQ});
    EXPECT_EQ(reqs[0].as<CmSdsUnregisterReq>()->handle, HS_RECORD);
    auto *u = Rig::make<CmSdsUnregisterCfm>(CM_SDS_UNREGISTER_CFM);
    u->handle = HS_RECORD;
    rig.post(u);
    auto up = rig.app();
    ASSERT_EQ(types(up), std::vector<PrimType>{HF_SERVICE_CONNECT_IND});
    EXPECT_EQ(up[0].as<HfServiceConnectInd>()->role, 1);
    // No record reading was played for this connection, so this name did not come from the phone.
    EXPECT_STREQ(up[0].as<HfServiceConnectInd>()->name, "Audio Gateway");
    rig.cm();
    // Link loss: the record comes back before the application hears of it.
    rig.linkLost(HS_CHANNEL, 8);
    EXPECT_TRUE(rig.appOf(HF_DISCONNECT_IND).empty());
    reqs = rig.cm();
    ASSERT_EQ(types(reqs), std::vector<PrimType>{CM_SDS_REGISTER_REQ});
    EXPECT_EQ(reqs[0].as<CmSdsRegisterReq>()->length, 58);
    auto *r = Rig::make<CmSdsRegisterCfm>(CM_SDS_REGISTER_CFM);
    // The handle differs from the first one, since a record registered anew may be given another.
    r->handle = HS_RECORD + 5;
    rig.post(r);
    up = rig.appOf(HF_DISCONNECT_IND);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].as<HfDisconnectInd>()->role, 1);
    EXPECT_EQ(up[0].as<HfDisconnectInd>()->reason, 8);
    // Listening starts again once the record is back.
    EXPECT_TRUE(find(rig.cm(), CM_CONNECT_ABLE_REQ));
}

// The steps depend on one another: the link ends, the hands-free record goes, listening stops, the
// headset record goes. The exact lists would catch a request made before the preceding step was
// confirmed. The application gets its confirmation after the last one.
TEST(HfManager, DeactivateWhenConnectedRemovesBothRecords)
{
    Rig rig;
    rig.activate();
    rig.serviceLevel();
    rig.post(hfBuildDeactivateReq(), HF_PRIM);
    // Acceptance of audio from the phone is withdrawn before the link is released.
    EXPECT_EQ(types(rig.cm()), (std::vector<PrimType>{CM_RFC_SCO_ACCEPT_CANCEL_REQ, CM_RELEASE_REQ}));
    rig.linkLost(HF_CHANNEL, 0);
    auto reqs = rig.cm();
    ASSERT_EQ(types(reqs), std::vector<PrimType>{CM_SDS_UNREGISTER_REQ});
    EXPECT_EQ(reqs[0].as<CmSdsUnregisterReq>()->handle, HF_RECORD);
    auto *u = Rig::make<CmSdsUnregisterCfm>(CM_SDS_UNREGISTER_CFM);
    u->handle = HF_RECORD;
    rig.post(u);
    EXPECT_EQ(types(rig.cm()), std::vector<PrimType>{CM_CANCEL_CONNECT_ABLE_REQ});
    auto *c = Rig::make<CmRegisterCfm>(CM_CANCEL_CONNECT_ABLE_CFM);
    c->serverChannel = 0; // the result byte
    rig.post(c);
    reqs = rig.cm();
    ASSERT_EQ(types(reqs), std::vector<PrimType>{CM_SDS_UNREGISTER_REQ});
    EXPECT_EQ(reqs[0].as<CmSdsUnregisterReq>()->handle, HS_RECORD);
    u = Rig::make<CmSdsUnregisterCfm>(CM_SDS_UNREGISTER_CFM);
    u->handle = HS_RECORD;
    rig.post(u);
    EXPECT_EQ(types(rig.app()), std::vector<PrimType>{HF_DEACTIVATE_CFM});
}

// Goes through the same steps as a deactivation, but starts from a clean-up message carrying the
// application's queue and ends with no confirmation sent to it.
TEST(HfManager, ApplicationCleanUpStopsWithoutConfirming)
{
    Rig rig;
    rig.activate();
    rig.serviceLevel();
    auto *c = static_cast<HfCleanupMsg *>(sched_zalloc(sizeof(HfCleanupMsg)));
    c->queue = hfpAppQueue;
    rig.post(c, CLASS_CLEANUP);
    EXPECT_EQ(types(rig.cm()), (std::vector<PrimType>{CM_RFC_SCO_ACCEPT_CANCEL_REQ, CM_RELEASE_REQ}));
    rig.linkLost(HF_CHANNEL, 0);
    for (uint32_t h : {HF_RECORD, HS_RECORD}) {
        auto reqs = rig.cm();
        // The manager stops listening between the two records, so the second round meets this
        // request first. Confirming it brings the request for the headset record, which is why the
        // list is read again.
        if (find(reqs, CM_CANCEL_CONNECT_ABLE_REQ)) {
            auto *cc = Rig::make<CmRegisterCfm>(CM_CANCEL_CONNECT_ABLE_CFM);
            cc->serverChannel = 0; // the result byte
            rig.post(cc);
            reqs = rig.cm();
        }
        ASSERT_TRUE(find(reqs, CM_SDS_UNREGISTER_REQ)) << h;
        auto *u = Rig::make<CmSdsUnregisterCfm>(CM_SDS_UNREGISTER_CFM);
        u->handle = h;
        rig.post(u);
    }
    EXPECT_TRUE(rig.appOf(HF_DEACTIVATE_CFM).empty());
    // Reset: a new activation registers both records again.
    rig.post(hfBuildActivateExtReq(hfpAppQueue, 127, 1), HF_PRIM);
    // The channels outlive the reset: the activation goes straight to the first record, with no
    // CM_REGISTER_REQ before it.
    EXPECT_EQ(types(rig.cm()), std::vector<PrimType>{CM_SDS_REGISTER_REQ});
}

} // namespace

namespace {

// The application guards against it; the service is started again by its
// supervisor.
TEST(HfManagerDeathTest, ConnectWhileConnectingEndsTheProcess)
{
    // In this style the child process starts the test program again and runs just this test, so
    // the rig is built in a fresh process and not in a forked copy of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The process ends with code 0, which alone would not tell this exit from an ordinary one. The
    // pattern matched against the error output shows which handler ended it and in which state;
    // state 1 is the one connectIn led to.
    EXPECT_EXIT(
        {
            hfrig::Rig rig;
            rig.activate();
            rig.connectIn(hfrig::HF_CHANNEL);
            rig.post(hfBuildServiceConnectReq(hfrig::PHONE.lap, hfrig::PHONE.uap), HF_PRIM);
        },
        ::testing::ExitedWithCode(0),
        "E/dovra.*HfActivatedStateHfServiceConnectReq error: cur hfstate\\(1\\) is not active, so err\n"
        ".*D/dovra.*HfActivatedStateHfServiceConnectReq ExitProcess");
}

} // namespace
