// Inputs that once hurt the manager: an endless line, a link lost while the
// AT+BRSF wait ran, a phone connecting in during our own search, repeated
// or out-of-range indicator answers, short controller answers, long names.
#include <gtest/gtest.h>

#include <cstring>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "tests/hf/hf_rig.h"

namespace {

using namespace hfrig;
using Texts = std::vector<std::string>;

// Keeps just the primitive types, in order, so that one ASSERT_EQ checks count and order together
// and guards the indexing that follows it.
std::vector<PrimType> types(const std::vector<Msg> &v)
{
    std::vector<PrimType> t;
    for (const Msg &m : v)
        t.push_back(m.type());
    return t;
}

TEST(HfFaults, EndlessLineIsCutAtTheCapKeepingCompleteUnits)
{
    Rig rig;
    rig.activate();
    rig.serviceLevel();
    rig.phone("\r\n+VGS: 3\r\n");
    rig.app();
    // The last CR LF opens another unit, so the text ends inside an unfinished line and the
    // finished +CIEV is held back with it.
    const std::string head = "\r\n+CIEV: 2,1\r\n\r\n";
    rig.phone(head);
    const std::string block(1000, 'x');
    size_t held = head.size();
    // The head is 16 bytes, so 65 blocks bring the count to 65016, and the 520 bytes sent after
    // the loop land exactly on 65536. The loop has to stop short of the cap, because the check
    // after it expects no report yet.
    while (held + block.size() < 64 * 1024) {
        rig.phone(block);
        held += block.size();
    }
    EXPECT_TRUE(rig.app().empty()); // still waiting for the line's end
    rig.phone(std::string(64 * 1024 - held, 'x'));
    auto up = rig.app();
    ASSERT_EQ(types(up), std::vector<PrimType>{HF_CIEV_IND});
    EXPECT_STREQ(up[0].as<HfCievInd>()->name, "call");
    // The tail went; the next result is read on its own.
    rig.phone("\r\n+VGS: 4\r\n");
    up = rig.app();
    ASSERT_EQ(types(up), std::vector<PrimType>{HF_SPEAKER_VOLUME_IND});
    EXPECT_EQ(up[0].as<HfVolumeInd>()->gain, 4);
}

// Counted from the first AT+BRSF, the link goes at 0.5 s, the second connection asks at 1.0 s, and
// the checks fall at 2.1 s and 3.1 s. The second wait ends at 3.0 s, so a timer left over from the
// first connection would show as an early report at 2.1 s.
TEST(HfFaults, BrsfWaitEndsWithItsConnection)
{
    Rig rig;
    rig.activate();
    rig.connectIn(HF_CHANNEL);
    rig.readRecord({});
    EXPECT_EQ(rig.sent(), Texts{"AT+BRSF=127\r"});
    rig.advanceUs(500000);
    rig.linkLost(HF_CHANNEL, 8);
    rig.app();
    rig.cm();
    rig.advanceUs(500000);
    rig.connectIn(HF_CHANNEL);
    rig.readRecord({});
    EXPECT_EQ(rig.sent(), Texts{"AT+BRSF=127\r"});
    // The first connection's two seconds are over: nothing for the second.
    rig.advanceUs(1100000);
    EXPECT_TRUE(rig.app().empty());
    EXPECT_EQ(rig.sent(), Texts{});
    rig.advanceUs(1000000);
    auto up = rig.app();
    ASSERT_EQ(types(up), std::vector<PrimType>{HF_SERVICE_CONNECT_IND});
    EXPECT_EQ(rig.sent(), Texts{"AT+CIND=?\r"});
}

// Three seconds outlast the two-second wait, so a timer still tied to the lost link would have
// fired by then. The zero count shows that nothing was armed again either.
TEST(HfFaults, LinkLostDuringBrsfWaitLeavesNothingBehind)
{
    Rig rig;
    rig.activate();
    rig.connectIn(HF_CHANNEL);
    rig.readRecord({});
    rig.sent();
    rig.linkLost(HF_CHANNEL, 8);
    rig.app();
    rig.advanceUs(3000000);
    EXPECT_TRUE(rig.app().empty());
    EXPECT_EQ(rig.sent(), Texts{});
    EXPECT_EQ(sched_pending_timers(), 0u);
}

TEST(HfFaults, PhoneConnectingInDuringOurSearchIsReleased)
{
    Rig rig;
    rig.activate();
    // The second word holds uap in its low bits and nap from bit 16, here 0x00110022.
    rig.post(hfBuildServiceConnectReq(PHONE.lap, (uint32_t)PHONE.uap | ((uint32_t)PHONE.nap << 16)), HF_PRIM);
    auto *ind = Rig::make<CmSdcSearchInd>(CM_SDC_SEARCH_IND);
    ind->uuid = 0x111F;
    ind->count = 1;
    ind->handles = static_cast<uint32_t *>(sched_alloc(4));
    ind->handles[0] = AG_RECORD;
    ind->addr = PHONE;
    rig.post(ind);
    auto *cfm = Rig::make<CmSdcSearchCfm>(CM_SDC_SEARCH_CFM);
    cfm->addr = PHONE;
    rig.post(cfm);
    // Drops what the search asked for, so that the list below holds just the reaction to the
    // incoming connection.
    rig.cm();
    rig.connectIn(HF_CHANNEL);
    auto reqs = rig.cm();
    ASSERT_EQ(types(reqs), std::vector<PrimType>{CM_RELEASE_REQ});
    EXPECT_EQ(reqs[0].as<CmRfcLinkReq>()->linkId, LINK);
    EXPECT_EQ(reqs[0].as<CmRfcLinkReq>()->serverChannel, HF_CHANNEL);
}

TEST(HfFaults, SecondIndicatorListReplacesTheFirst)
{
    Rig rig;
    rig.activate();
    rig.connectIn(HF_CHANNEL);
    rig.readRecord({});
    rig.sent();
    rig.phone("\r\nOK\r\n");
    rig.app();
    // Both lists come in one answer. Had the second been appended to the first, value 1 would be
    // reported under "one" instead of "first".
    rig.phone("\r\n+CIND: (\"one\",(0,1))\r\n\r\n+CIND: (\"first\",(0,1)),(\"second\",(0,1))\r\n\r\nOK\r\n");
    rig.phone("\r\n+CIND: 1,0\r\n\r\nOK\r\n");
    auto up = rig.app();
    ASSERT_EQ(types(up), (std::vector<PrimType>{HF_CIEV_IND, HF_CIEV_IND}));
    EXPECT_STREQ(up[0].as<HfCievInd>()->name, "first");
    EXPECT_STREQ(up[1].as<HfCievInd>()->name, "second");
}

TEST(HfFaults, IndicatorsOutsideTheListSendNothing)
{
    Rig rig;
    rig.activate();
    rig.serviceLevel();
    // Indicator numbers start at 1 and the set-up announced three, so 0 and 4 fall outside and 3
    // is "callsetup".
    rig.phone("\r\n+CIEV: 0,1\r\n\r\n+CIEV: 4,1\r\n\r\n+CIEV: 3,2\r\n");
    auto up = rig.app();
    ASSERT_EQ(types(up), std::vector<PrimType>{HF_CIEV_IND});
    EXPECT_STREQ(up[0].as<HfCievInd>()->name, "callsetup");
}

TEST(HfFaults, DeactivationHeldForTheSetUpSurvivesItsLinkLoss)
{
    Rig rig;
    rig.activate();
    rig.connectIn(HF_CHANNEL);
    rig.readRecord({});
    rig.sent();
    // The request comes while the AT+BRSF answer is outstanding. Requests are not read before the
    // link loss, so the list covers both events and just its last entry is checked.
    rig.post(hfBuildDeactivateReq(), HF_PRIM);
    rig.linkLost(HF_CHANNEL, 8);
    auto reqs = rig.cm();
    std::vector<PrimType> t = types(reqs);
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), CM_CANCEL_CONNECT_ABLE_REQ);
}

// One controller answer as 16-bit words, with the report expected from it. When answered is false,
// supported is not looked at.
struct VendorCase {
    std::vector<uint16_t> words; // empty: no payload at all
    bool answered;
    uint8_t supported;
};

TEST(HfFaults, ShortControllerAnswerReadsAsNotSupported)
{
    // Word 3 repeats the code that hfVendorGetAdpcmSupported writes into its request. A nonzero
    // word 4 suppresses the report; word 5 holds the result, and an answer that ends before it
    // counts as 0.
    const VendorCase cases[] = {
        {{0, 9, 0, 0x2859, 0, 1}, true, 1},
        {{0, 9, 0, 0x2859, 0}, true, 0}, // no payload word
        {{0, 9, 0, 0x2859, 1, 1}, false, 0},
        {{}, false, 0},
    };
    for (const VendorCase &c : cases) {
        Rig rig;
        rig.activate();
        auto *cfm = Rig::make<CmVendorCommandCfm>(CM_VENDOR_COMMAND_CFM);
        if (!c.words.empty()) {
            cfm->length = (uint16_t)(c.words.size() * 2);
            cfm->data = static_cast<uint16_t *>(sched_alloc(cfm->length));
            std::memcpy(cfm->data, c.words.data(), cfm->length);
        }
        rig.post(cfm);
        auto up = rig.app();
        ASSERT_EQ(up.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            EXPECT_EQ(up[0].type(), HF_GET_C2C_ADPCM_LOCAL_SUPPORTED_IND);
            EXPECT_EQ(up[0].as<HfResultInd>()->result, c.supported);
            // The sequence moves on.
            rig.post(hfBuildGetC2CAdpcmLocalSupportedReq(), HF_PRIM);
            auto reqs = rig.cm();
            ASSERT_EQ(types(reqs), std::vector<PrimType>{CM_VENDOR_COMMAND_REQ});
            // Word 2 carries the sequence number: the answer had 0, so the next request has 1.
            EXPECT_EQ(reqs[0].as<CmVendorCommandReq>()->data[2], 1);
            EXPECT_EQ(reqs[0].as<CmVendorCommandReq>()->length, 18);
        }
    }
}

// The same words give a "supported" report in the test above. Here no activation has come first,
// so nothing may reach the application.
TEST(HfFaults, ControllerAnswerBeforeTheActivationIsDropped)
{
    Rig rig;
    rig.post(hfBuildGetC2CAdpcmLocalSupportedReq(), HF_PRIM);
    rig.cm();
    auto *cfm = Rig::make<CmVendorCommandCfm>(CM_VENDOR_COMMAND_CFM);
    const uint16_t words[] = {0, 9, 0, 0x2859, 0, 1};
    cfm->length = sizeof words;
    cfm->data = static_cast<uint16_t *>(sched_alloc(sizeof words));
    std::memcpy(cfm->data, words, sizeof words);
    rig.post(cfm);
    EXPECT_TRUE(rig.app().empty());
}

TEST(HfFaults, ServiceNameStopsAt40Characters)
{
    Rig rig;
    rig.activate();
    rig.connectIn(HF_CHANNEL);
    Bytes name = {0x25, 50};
    name.insert(name.end(), 50, 'n');
    rig.readRecord({{0x0100, name}});
    rig.sent();
    rig.phone("\r\nOK\r\n");
    auto up = rig.app();
    ASSERT_EQ(types(up), std::vector<PrimType>{HF_SERVICE_CONNECT_IND});
    EXPECT_EQ(std::string(up[0].as<HfServiceConnectInd>()->name), std::string(40, 'n'));
}

} // namespace
