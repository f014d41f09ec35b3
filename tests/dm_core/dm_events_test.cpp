// The event table of the device manager's HCI-event task, row by row: what
// goes up for each event, what is ignored, and what the rows keep of the
// decoded record's blocks.
#include <cstring>
#include <functional>

#include "apps/spp_app.h"
#include "dm_fixture.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_prim.h"

using namespace dmtest;

namespace {

const BdAddr PHONE = addr(0xC3B2A1);
// Goes on the wire low byte first, as 03 00; the rows that use 0x0099 instead name a link that
// does not exist.
const uint16_t H = 0x0003;

// Each test starts with the recording user registered and one connected link, so events that carry
// only a handle can be traced back to PHONE.
class Events : public DmTest {
protected:
    void SetUp() override
    {
        DmTest::SetUp();
        register_user();
        add_link(PHONE, H);
    }
};

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        for (uint8_t b : p)
            out.push_back(b);
    return out;
}

// Low byte first, as HCI sends integers: h16(0x1234) gives 34 12 and h32(1000) gives E8 03 00 00.
Bytes h16(uint16_t v) { return {(uint8_t)v, (uint8_t)(v >> 8)}; }
Bytes h32(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

struct Row {
    const char *name;
    uint8_t code;
    Bytes params;
    PrimType up;                                   // 0: nothing goes up
    std::function<void(const Up &)> check;
};

// The rows share one fixture and run in order, so whatever state one event leaves in the device
// manager is still there for the next row.
TEST_F(Events, EachRowAnswersAsItsTableSays)
{
    const Bytes A = wire(PHONE);
    const Bytes F8 = {0xFF, 0xFE, 0x8F, 0xFE, 0xDB, 0xFF, 0x5B, 0x87};
    const Row rows[] = {
        {"inquiry complete", 0x01, {0x00}, DM_INQUIRY_CFM,
         [](const Up &u) { EXPECT_EQ(u.as<DmInquiryCfm>()->status, 0); }},
        {"connection complete SCO", 0x03, cat({{0x00}, h16(0x0010), A, {0x00, 0x00}}), 0, nullptr},
        {"authentication complete", 0x06, cat({{0x00}, h16(H)}), 0, nullptr},
        {"remote name", 0x07, cat({{0x00}, A, {'P', 'h', 'o', 'n', 'e', 0}}), DM_REMOTE_NAME_CFM,
         [](const Up &u) { EXPECT_EQ(std::string(reinterpret_cast<const char *>(u.as<DmRemoteNameCfm>()->name)), "Phone"); }},
        {"change link key", 0x09, cat({{0x00}, h16(H)}), DM_CHANGE_LINK_KEY_CFM,
         [&](const Up &u) { EXPECT_TRUE(deviceAddrEqual(&u.as<DmAddrCfm>()->addr, &PHONE)); }},
        {"change link key unknown handle", 0x09, cat({{0x00}, h16(0x0099)}), DM_CHANGE_LINK_KEY_CFM,
         [](const Up &u) { EXPECT_TRUE(deviceAddrIsZero(&u.as<DmAddrCfm>()->addr)); }},
        {"master link key", 0x0A, cat({{0x00}, h16(H), {0x01}}), DM_MASTER_LINK_KEY_CFM,
         [](const Up &u) { EXPECT_EQ(u.as<DmMasterLinkKeyCfm>()->keyFlag, 1); }},
        {"remote features", 0x0B, cat({{0x00}, h16(H), F8}), DM_READ_REMOTE_FEATURES_CFM,
         [&](const Up &u) {
             EXPECT_EQ(Bytes(u.as<DmReadRemoteFeaturesCfm>()->features, u.as<DmReadRemoteFeaturesCfm>()->features + 8), F8);
         }},
        {"remote version", 0x0C, cat({{0x00}, h16(H), {0x08}, h16(0x000F), h16(0x1234)}), DM_READ_REMOTE_VERSION_CFM,
         [](const Up &u) { EXPECT_EQ(u.as<DmReadRemoteVersionCfm>()->subversion, 0x1234); }},
        {"qos setup", 0x0D, cat({{0x00}, h16(H), {0x00, 0x01}, h32(1000), h32(2000), h32(3000), h32(4000)}),
         DM_QOS_SETUP_CFM, [](const Up &u) {
             EXPECT_EQ(u.as<DmQosSetupCfm>()->tokenRate, 1000u);
             EXPECT_EQ(u.as<DmQosSetupCfm>()->delayVariation, 4000u);
         }},
        {"hardware error", 0x10, {0x01}, 0, nullptr},
        {"flush occurred", 0x11, h16(H), 0, nullptr},
        {"max slots", 0x1B, cat({h16(H), {0x05}}), 0, nullptr},
        {"clock offset", 0x1C, cat({{0x00}, h16(H), h16(0x2345)}), DM_READ_CLOCK_OFFSET_CFM,
         [](const Up &u) { EXPECT_EQ(u.as<DmReadClockOffsetCfm>()->clockOffset, 0x2345); }},
        {"qos violation", 0x1E, h16(H), 0, nullptr},
        {"page scan mode change", 0x1F, cat({A, {0x01}}), 0, nullptr},
        {"flow specification", 0x21,
         cat({{0x00}, h16(H), {0x00, 0x01, 0x02}, h32(11), h32(22), h32(33), h32(44)}), DM_FLOW_SPEC_CFM,
         [](const Up &u) {
             // The three bytes after the handle are 0, 1 and 2, so 1 can only be the middle one;
             // 44 is likewise the last of the four 32-bit values.
             EXPECT_EQ(u.as<DmFlowSpecCfm>()->direction, 1);
             EXPECT_EQ(u.as<DmFlowSpecCfm>()->latency, 44u);
         }},
        {"remote ext features page 2 of 2", 0x23, cat({{0x00}, h16(H), {0x02, 0x02}, F8}),
         DM_READ_REMOTE_EXT_FEATURES_CFM, [](const Up &u) { EXPECT_EQ(u.as<DmReadRemoteExtFeaturesCfm>()->page, 2); }},
        {"sniff subrating", 0x2E, cat({{0x00}, h16(H), h16(1), h16(2), h16(3), h16(4)}), DM_SNIFF_SUBRATING_IND,
         [&](const Up &u) {
             // The event names the link by handle only; the address in the indication has to come
             // from the record that add_link() placed in the list.
             EXPECT_TRUE(deviceAddrEqual(&u.as<DmSniffSubratingInd>()->addr, &PHONE));
             EXPECT_EQ(u.as<DmSniffSubratingInd>()->minLocalTimeout, 4);
         }},
        {"key refresh", 0x30, cat({{0x00}, h16(H)}), DM_ENCRYPTION_KEY_REFRESH_CFM,
         [&](const Up &u) { EXPECT_TRUE(deviceAddrEqual(&u.as<DmAddrCfm>()->addr, &PHONE)); }},
        {"simple pairing complete ok", 0x36, cat({{0x00}, A}), 0, nullptr},
        {"supervision timeout", 0x38, cat({h16(H), h16(0x7D00)}), DM_LINK_SUPERVISION_TIMEOUT_IND,
         [](const Up &u) { EXPECT_EQ(u.as<DmLinkSupervisionTimeoutInd>()->timeout, 0x7D00); }},
        {"enhanced flush", 0x39, h16(H), DM_ENHANCED_FLUSH_CFM,
         [&](const Up &u) {
             // This event has no status byte, just the handle, so the 0 must be filled in on the
             // host side.
             EXPECT_EQ(u.as<DmAddrCfm>()->status, 0);
             EXPECT_TRUE(deviceAddrEqual(&u.as<DmAddrCfm>()->addr, &PHONE));
         }},
        {"remote host features", 0x3D, cat({A, {0x01, 0, 0, 0, 0, 0, 0, 0}}), DM_REMOTE_HOST_FEATURES_IND,
         [](const Up &u) { EXPECT_EQ(u.as<DmRemoteHostFeaturesInd>()->features[0], 1); }},
        {"loopback", 0x19, {0x01, 0x02, 0x03}, 0, nullptr},
        {"le meta", 0x3E, {0x01, 0x00}, 0, nullptr},
    };
    for (const Row &r : rows) {
        event(r.code, r.params);
        std::vector<Up> up = ups();
        if (!r.up) {
            EXPECT_TRUE(up.empty()) << r.name;
            continue;
        }
        // A wrong count ends the whole test, because up[0] below needs an element; the other
        // mismatches are reported and the loop goes on.
        ASSERT_EQ(up.size(), 1u) << r.name;
        EXPECT_EQ(up[0].type(), r.up) << r.name;
        EXPECT_EQ(up[0].as<PrimHeader>()->queueId, g_userQueue) << r.name;
        if (r.check)
            r.check(up[0]);
    }
    // No row may make the host send an HCI command; this covers the registration and the added
    // link as well.
    EXPECT_TRUE(commands().empty());
}

TEST_F(Events, InquiryResultsHandTheirBlocksUp)
{
    Bytes p = {0x04};   // four responses: two blocks
    for (uint32_t i = 0; i < 4; i++) {
        Bytes a = wire(addr(0x100000 + i));
        // Each response is complete before the next begins: 6 address bytes and 8 more, so four
        // make 1 + 4 * 14 = 57 parameter bytes.
        p.insert(p.end(), a.begin(), a.end());
        for (uint8_t b : {0x01, 0x00, 0x00, 0x0C, 0x02, 0x5A, 0x21, 0x43})
            p.push_back(b);
    }
    event(0x02, p);
    std::vector<Up> up = ups();
    ASSERT_EQ(up.size(), 1u);
    ASSERT_EQ(up[0].type(), DM_INQUIRY_RESULT_IND);
    const DmInquiryResultInd *ind = up[0].as<DmInquiryResultInd>();
    EXPECT_EQ(ind->count, 4);
    EXPECT_NE(ind->blocks[0], nullptr);
    EXPECT_NE(ind->blocks[1], nullptr);
    EXPECT_EQ(ind->blocks[2], nullptr);
}

TEST_F(Events, ExtendedInquiryResultCarriesItsResponseBlocks)
{
    // These 15 bytes and the 240 below make 255, the most that the one-byte parameter length of an
    // event can express.
    Bytes p = cat({{0x01}, wire(addr(0x445566)), {0x01, 0x00}, {0x0C, 0x02, 0x5A}, h16(0x1234), {0xC4}});
    Bytes eir(240, 0);
    const char name[] = "Pixel";
    // The length counts the type byte and the five letters but not itself: 1 + 5 = 6. The copy
    // below leaves out the terminating zero.
    eir[0] = 6;
    eir[1] = 0x09;
    memcpy(&eir[2], name, 5);
    p.insert(p.end(), eir.begin(), eir.end());
    event(0x2F, p);
    std::vector<Up> up = ups();
    ASSERT_EQ(up.size(), 1u);
    ASSERT_EQ(up[0].type(), DM_EXTENDED_INQUIRY_RESULT_IND);
    const DmExtendedInquiryResultInd *ind = up[0].as<DmExtendedInquiryResultInd>();
    EXPECT_EQ(ind->cod, 0x5A020Cu);
    // The cast matters: as a signed byte 0xC4 is -60, whereas the bare literal would be 196 and
    // could never match a signed byte.
    EXPECT_EQ(ind->rssi, (int8_t)0xC4);
    ASSERT_NE(ind->eir[0], nullptr);
    EXPECT_EQ(ind->eir[0][1], 0x09);
    EXPECT_EQ(ind->eir[1], nullptr);
}

// The controller may return more keys than the indication holds (eleven
// fit in one event): ten go up, the rest are freed with the event (the
// sanitizer build sees no leak).
TEST_F(Events, ReturnLinkKeysGivesAtMostTen)
{
    // Eleven entries of 6 address and 16 key bytes give 1 + 11 * 22 = 243 bytes; a twelfth would
    // make 265 and pass the 255 limit.
    Bytes p = {11};
    for (uint32_t i = 0; i < 11; i++) {
        Bytes a = wire(addr(0x200000 + i));
        p.insert(p.end(), a.begin(), a.end());
        // No two key bytes in the event are equal, since i * 16 + k runs from 0 to 175; key 3, for
        // example, starts with 48, so mixed-up keys are noticed below.
        for (int k = 0; k < 16; k++)
            p.push_back((uint8_t)(i * 16 + k));
    }
    event(0x15, p);
    std::vector<Up> up = ups();
    ASSERT_EQ(up.size(), 1u);
    ASSERT_EQ(up[0].type(), DM_RETURN_LINK_KEYS_IND);
    const DmReturnLinkKeysInd *ind = up[0].as<DmReturnLinkKeysInd>();
    EXPECT_EQ(ind->count, 10);
    for (int i = 0; i < 10; i++) {
        ASSERT_NE(ind->keys[i], nullptr);
        EXPECT_EQ(ind->keys[i]->addr.lap, 0x200000u + (uint32_t)i);
        EXPECT_EQ(ind->keys[i]->key[0], (uint8_t)(i * 16));
    }
}

TEST_F(Events, CompletedPacketsSetsTheSppAcknowledgementOnce)
{
    Bytes p = cat({{0x01}, h16(H), h16(2)});
    // The flag is a global that the fixture does not reset, so the test puts it into a known state
    // first.
    sppAckFlag.store(0);
    event(0x13, p);
    EXPECT_EQ(sppAckFlag.load(), 1u);
    EXPECT_EQ(LogCapture::count("#####ACK#####"), 1);
    // With the flag still set, a second event must not log again; the captured count is cumulative
    // and stays at 1.
    event(0x13, p);
    EXPECT_EQ(LogCapture::count("#####ACK#####"), 1);
    // Clearing the flag re-arms the acknowledgement, so the next event logs a second time.
    sppAckFlag.store(0);
    event(0x13, p);
    EXPECT_EQ(LogCapture::count("#####ACK#####"), 2);
}

TEST_F(Events, RemoteNameWithoutNameBlockIsAllZero)
{
    // A name event cut after the address carries no name block.
    event(0x07, cat({{0x00}, wire(PHONE)}));
    std::vector<Up> up = ups();
    ASSERT_EQ(up.size(), 1u);
    ASSERT_EQ(up[0].type(), DM_REMOTE_NAME_CFM);
    // The whole 32-byte field is compared, not just its first byte, so leftover memory behind an
    // empty name would fail.
    EXPECT_EQ(Bytes(up[0].as<DmRemoteNameCfm>()->name, up[0].as<DmRemoteNameCfm>()->name + 32), Bytes(32, 0));
    EXPECT_TRUE(LogCapture::has("NULL == name_part, So set 0"));
}

TEST_F(Events, LinkKeyNotificationIsLoggedWithTheAddress)
{
    event(0x18, cat({wire(PHONE), Bytes(16, 0xAB), {0x04}}));
    // The log prints NAP, UAP and LAP, the reverse of the wire order A1 B2 C3 5E 2B 1A.
    EXPECT_TRUE(LogCapture::has("dm_ev_link_key_notification 1A2B:5E:C3B2A1"));
}

} // namespace
