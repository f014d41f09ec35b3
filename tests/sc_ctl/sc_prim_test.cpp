// Messages, converters and the const tables of the security controller.
#include "sc_rig.h"

#include "stack/common/sc_db_file.h"

namespace sctest {
namespace {

TEST(ScSecLevel, ConvertersFollowTheRuleOfTheRequestedLevel)
{
    // The requested level carries its rule in the low digit: 0x24 and 0xE4 both ask for rule 4.
    // 0x24 & 0x60 gives 0x20, short of the mandatory 0x60, so it is refused; 0xE4 & 0x60 gives
    // 0x60 and passes.
    struct Case {
        uint8_t requested, mandatory, defaultLevel;
        uint8_t result;
        uint16_t in, out;
    };
    const Case cases[] = {
        {1, 0, 116, 0, 0x0107, 0x0838},      // default 116 taken
        {1, 96, 100, 0, 0x0106, 0x0830},     // default 100 taken
        {2, 0x60, 116, 0, 0x0106, 0x0830},   // mandatory taken
        {0x24, 0x60, 116, 62, 0x0106, 0x0830},   // rule 4 without every mandatory bit
        {0xE4, 0x60, 116, 0, 0x0206 | 0x0100, 0x1830},   // rule 4 with them, bit 7 moved
        {0x03, 0x00, 116, 62, 0x0100, 0x0800},   // rule 3 refused whatever the mandatory level
        {0x03, 0x60, 116, 62, 0x0106, 0x0830},
    };
    for (const Case &c : cases) {
        // Both words start at zero, so the refused rows also prove that the converters write a
        // level while returning 62. With requested 0x24 that is the mandatory one, 0x0106 and
        // 0x0830.
        uint16_t in = 0, out = 0;
        // The cast prints the level as a number; a uint8_t would go to the stream as a character.
        EXPECT_EQ(scSecLevelToIncoming(&in, c.requested, c.mandatory, c.defaultLevel), c.result) << (int)c.requested;
        EXPECT_EQ(scSecLevelToOutgoing(&out, c.requested, c.mandatory, c.defaultLevel), c.result) << (int)c.requested;
        EXPECT_EQ(in, c.in) << (int)c.requested;
        EXPECT_EQ(out, c.out) << (int)c.requested;
    }
}

TEST(ScBuilders, PasskeyAnswerCarriesAtMostSixteenPinBytes)
{
    const uint8_t pin[17] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2', '3', '4', '5', '6', '7'};
    ScPasskeyRes *ok = scBuildPasskeyRes(1, phone(1), 16, pin, 1, 0);
    EXPECT_EQ(ok->accept, 1);
    EXPECT_EQ(ok->pinLength, 16);
    EXPECT_EQ(std::memcmp(ok->pin, pin, 16), 0);
    // One byte over the limit is not cut to 16: the answer turns into a refusal although accept
    // was passed as 1, with length 0 and a cleared PIN field.
    ScPasskeyRes *tooLong = scBuildPasskeyRes(1, phone(1), 17, pin, 1, 0);
    EXPECT_EQ(tooLong->accept, 0);
    EXPECT_EQ(tooLong->pinLength, 0);
    for (uint8_t b : tooLong->pin)
        EXPECT_EQ(b, 0);
    pfree(ok);
    pfree(tooLong);
}

TEST(ScBuilders, BondAndTrustedLandInTheirOwnFields)
{
    // Arguments come bond first, the message holds trusted first.
    ScUserRes *answers[] = {scBuildSspCompareRes(1, phone(2), 1, 0), scBuildSspJustWorksRes(1, phone(2), 1, 0),
                            scBuildSspNotificationRes(1, phone(2), 1, 0), scBuildSspPairingRes(1, phone(2), 1, 0)};
    // Bond and trusted are passed as 1 and 0, so a builder that mixed up their order would fail
    // the checks below.
    const BdAddr two = phone(2);
    for (ScUserRes *r : answers) {
        EXPECT_EQ(r->accept, 1);
        EXPECT_TRUE(deviceAddrEqual(&r->addr, &two));
        EXPECT_EQ(r->bond, 1);
        EXPECT_EQ(r->trusted, 0);
        // These messages are not posted to a task, so the test still owns them and has to free
        // them.
        pfree(r);
    }
    ScPasskeyRes *p = scBuildPasskeyRes(1, phone(2), 4, reinterpret_cast<const uint8_t *>("0000"), 1, 0);
    EXPECT_EQ(p->bond, 1);
    EXPECT_EQ(p->trusted, 0);
    pfree(p);
}

// What each state does with a request or an event is checked by driving the
// controller (sc_state_test.cpp); here only the tables' shape.
TEST(ScTables, RequestTableHasAnEntryEverywhere)
{
    // The table is indexed by request first and state second; the failure text gives the two in
    // that order.
    for (int t = 0; t < SC_REQ_COUNT; t++)
        for (int s = 0; s < SC_ST_COUNT; s++)
            EXPECT_NE(scStateEventTable[t][s], nullptr) << t << "/" << s;
}

TEST(ScTables, DeviceManagerTableRowsAreUnique)
{
    // The row count is fixed on purpose: whoever adds or removes an event handler has to change it
    // here too.
    EXPECT_EQ(scDmEventTableSize, 26u);
    for (uint32_t i = 0; i < scDmEventTableSize; i++)
        for (uint32_t j = i + 1; j < scDmEventTableSize; j++)
            EXPECT_NE(scDmEventTable[i].type, scDmEventTable[j].type);
}

// The table is not symmetric, so the argument order matters: (0, 2) gives 5 while (2, 0) gives 4.
TEST(ScAssociation, ModelFollowsTheIoCapabilityTable)
{
    // Rows: the head unit's IO capability; columns: the phone's.
    const uint8_t expect[4][4] = {{2, 2, 5, 2}, {2, 3, 5, 2}, {4, 4, 4, 2}, {2, 2, 2, 2}};
    for (uint8_t l = 0; l < 4; l++)
        for (uint8_t p = 0; p < 4; p++)
            EXPECT_EQ(scAssociationTable(l, p), expect[l][p]) << (int)l << "," << (int)p;
}

TEST(ScBonding, LinkKeyTypeMap)
{
    // Inputs and outputs pair up by index. Types 3 to 5 keep their value, 0 to 2 and 6 become 0,
    // and the tested values from 7 up become 254.
    const uint8_t in[] = {0, 1, 2, 3, 4, 5, 6, 7, 200, 255};
    const uint8_t out[] = {0, 0, 0, 3, 4, 5, 0, 254, 254, 254};
    for (size_t i = 0; i < sizeof(in); i++)
        EXPECT_EQ(scMapLinkKeyType(in[i]), out[i]) << (int)in[i];
}

class ScPrimTest : public ScTest {};

TEST_F(ScPrimTest, KeyLevelOfStoredKeys)
{
    const uint8_t types[] = {0, 3, 4, 5, 6, 254};
    const uint8_t levels[] = {1, 1, 2, 3, 0, 0};
    for (size_t i = 0; i < sizeof(types); i++) {
        // Each key type gets its own address, so no record overwrites an earlier one.
        BdAddr a = phone(0x100 + (uint32_t)i);
        bond_record(a, types[i], 0);
        EXPECT_EQ(scKeyLevel(&a), levels[i]) << (int)types[i];
    }
    // A phone without a record has level 0, the same answer as a stored key of type 6 or 254.
    BdAddr none = phone(0x999);
    EXPECT_EQ(scKeyLevel(&none), 0);
}

TEST_F(ScPrimTest, AssociationModelInTheInstance)
{
    ready();
    ScInst *s = inst();
    s->peer = phone(5);
    struct Case {
        uint8_t peerIo;
        uint32_t peerAuth;
        bool oob;
        uint8_t expect;
    };
    // The first two rows differ only in the low bit of the phone's authentication requirements: 5
    // leads to the comparison, 4 to just works. The last row repeats the first with out-of-band
    // data for the same peer, which then wins.
    const Case cases[] = {
        {1, 5, false, MSG_TYPE_COMPARE},
        {1, 4, false, MSG_TYPE_JUSTWORKS},
        {4, 5, false, MSG_TYPE_NONE},   // capability not known: left as it was
        {1, 5, true, MSG_TYPE_OOB},
    };
    for (const Case &c : cases) {
        // Reset before each row; otherwise the unknown capability 4 would show the model of the
        // row before it and not that the field was left alone.
        s->msgType = MSG_TYPE_NONE;
        s->peerIoCapability = c.peerIo;
        s->peerAuthRequirements = c.peerAuth;
        s->oobPeer = c.oob ? phone(5) : BdAddr{0, 0, 0};
        scAssociationModel(s);
        EXPECT_EQ(s->msgType, c.expect);
    }
    // The test wrote straight into the live instance, so it clears the out-of-band peer and
    // returns the controller to ready before the teardown.
    s->oobPeer = BdAddr{0, 0, 0};
    scReturnToReady(s);
}

} // namespace
} // namespace sctest
