// Security requests served on a link: bonding (and its cancel), the bond
// removed on a missing key, encryption, authorisation, a link going away
// under queued requests, and authentication switched on around a set-up.
#include "dm_sm_rig.h"

#include <cstring>

#include "core/task_table.h"
#include "platform/hu_root.h"
#include "stack/common/sc_db_file.h"
#include "stack/dm/dm_lib.h"

namespace dmsm {
namespace {

using dmtest::addr;
using dmtest::wire;

// Drives the security manager from both sides: each test sends requests as an upper layer would,
// plays the controller's events by hand, and checks the HCI commands going down and the primitives
// going up. Reading commands or primitives also consumes them, so each count covers only what came
// since the last read, and a bare cmds() or dm_ups() call just empties the record. The order of
// the events matters, because the manager takes its next step only when the previous command has
// been answered.
const BdAddr kPhone = addr(0x112233);
const BdAddr kOther = addr(0x445566);
const uint16_t kHandle = 0x0041;
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class DmSmLink : public DmSmTest {
protected:
    // Only builds the request, so that a test can post several in a row. The confirm goes to the
    // rig's user queue, and the protocol and channel have to match a registration for that
    // registration's security to apply.
    DmSmAccessReq *access(uint32_t protocolId, uint32_t channel, uint8_t incoming)
    {
        DmSmAccessReq *req = primNew<DmSmAccessReq>(DM_SM_ACCESS_REQ);
        req->requester = dmtest::g_userQueue;
        req->addr = kPhone;
        req->protocolId = protocolId;
        req->channel = channel;
        req->incoming = incoming;
        return req;
    }
};

// Walks through a complete bonding without a link at the start: delete the stored key, connect,
// read the features, authenticate, ask for the PIN, confirm, disconnect.
TEST_F(DmSmLink, BondingOpensTheLinkAuthenticatesAndReleasesItWhenNobodyElseHoldsIt)
{
    dmSm.mode = 2;
    // A key is stored beforehand on purpose: the link key request further down must be refused
    // although this key exists.
    add_device(DM_SM_ADD_DEVICE_REQ, kPhone, kKey, 0);
    dmSendSmBondingReq(&kPhone);
    run();
    std::vector<Cmd> c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x0C12);   // the controller forgets its copy
    EXPECT_EQ(c[0].addr(), wire(kPhone));
    // Status 0 with a count of 0 deleted keys is enough to go on. The deletion is the manager's
    // own step, so the next line expects no confirm for it.
    command_complete(0x0C12, {0, 0, 0});
    EXPECT_TRUE(ups_of(DM_DELETE_STORED_LINK_KEY_CFM).empty());
    c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x0405);
    command_status(0x0405, 0);
    conn_complete(0, kHandle, kPhone);
    command_status(0x041C, 0);
    ext_features(0, kHandle, 1, 0x00);
    // Authentication is looked for only after the phone's features have arrived, since the link
    // set-up includes that exchange.
    c = cmds_with(0x0411);
    ASSERT_EQ(c.size(), 1u);
    command_status(0x0411, 0);

    addr_event(0x17, kPhone);   // while bonding the stored key is not offered
    c = cmds();
    ASSERT_EQ(c.size(), 1u);
    // The negative reply to the link key request makes the controller fall back to the PIN, which
    // the next event asks for.
    EXPECT_EQ(c[0].opcode, 0x040C);
    complete_addr(0x040C, 0, kPhone);
    addr_event(0x16, kPhone);
    ASSERT_EQ(ups_of(DM_SM_PIN_REQUEST_IND).size(), 1u);
    const uint8_t pin[4] = {'1', '2', '3', '4'};
    dmSendSmPinRequestRes(&kPhone, 4, pin);
    run();
    complete_addr(0x040D, 0, kPhone);
    link_key_notification(kPhone, kKey, 0);
    auth_complete(0, kHandle);

    std::vector<Up> b = ups_of(DM_SM_BONDING_CFM);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].as<DmSmBondingCfm>()->status, 0);
    c = cmds_with(0x0406);   // the bonding was the only user
    ASSERT_EQ(c.size(), 1u);
    // Disconnect starts with the two-byte handle, so offset 0 identifies the link being closed.
    EXPECT_EQ(c[0].u16(0), kHandle);
}

TEST_F(DmSmLink, BondingOnAConnectedLinkKeepsItForItsOtherUserAndFailsWithStatus1)
{
    dmSm.mode = 2;
    // The link is opened for the connection manager, whose user bit must still be the one set at
    // the end of the test.
    head_unit_pages(kPhone, kHandle);
    cmds();
    dm_ups();
    dmSendSmBondingReq(&kPhone);
    run();
    std::vector<Cmd> c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x0C12);
    command_complete(0x0C12, {0, 0, 0});
    c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x0411);
    // The key type is reset before authentication starts, so the link no longer counts as having a
    // key from before.
    EXPECT_EQ(dmAclFindByAddr(&kPhone)->keyType, DM_KEY_NONE);
    command_status(0x0411, 0);
    // The controller's 0x05 is not passed through: the bonding confirm turns it into its own
    // status 1.
    auth_complete(0x05, kHandle);
    std::vector<Up> b = ups_of(DM_SM_BONDING_CFM);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].as<DmSmBondingCfm>()->status, 1);
    // No Disconnect may follow, because the connection manager still uses the link; compare the
    // first test, where bonding was the only user.
    EXPECT_TRUE(cmds_with(0x0406).empty());
    EXPECT_EQ(dmAclFindByAddr(&kPhone)->users, DM_ACL_USER_CM);
}

// A cancel does not answer at once. The manager marks the link, refuses the PIN when the
// controller asks for it, and sends the confirm only when the link is down.
TEST_F(DmSmLink, CancelledBondingRefusesThePinAndAnswersStatus2WhenTheLinkGoes)
{
    dmSm.mode = 2;
    head_unit_pages(kPhone, kHandle);
    cmds();
    dmSendSmBondingReq(&kPhone);
    run();
    command_complete(0x0C12, {0, 0, 0});
    command_status(0x0411, 0);
    cmds();
    dmSendSmBondingCancelReq(&kPhone, 1);
    run();
    EXPECT_EQ(dmAclFindByAddr(&kPhone)->smState, 9);
    addr_event(0x16, kPhone);
    std::vector<Cmd> c = cmds();
    // The close may have put a Disconnect ahead of the PIN refusal, so the number of commands is
    // left open and only the last one is checked.
    ASSERT_GE(c.size(), 1u);
    EXPECT_EQ(c.back().opcode, 0x040E);   // after the Disconnect of the close flag
    EXPECT_TRUE(ups_of(DM_SM_PIN_REQUEST_IND).empty());
    disconn_complete(0, kHandle, 0x16);
    std::vector<Up> b = ups_of(DM_SM_BONDING_CFM);
    ASSERT_EQ(b.size(), 1u);
    // Status 2 tells a cancelled bonding from a failed one, which gives 1.
    EXPECT_EQ(b[0].as<DmSmBondingCfm>()->status, 2);
}

TEST_F(DmSmLink, MissingKeyRemovesThePhoneFromTheBondFileAndFailsTheCheck)
{
    // The bond file needs its directory before the first write.
    ASSERT_EQ(hu_mkdirs(hu_path("/data/hux")), 0);
    ScDbRecord rec = {};
    rec.addr = kPhone;
    memcpy(rec.linkKey, kKey, 16);
    rec.linkKeyType = 4;
    scDbWrite(&kPhone, &rec);
    ScDbRecord other = rec;
    other.addr = kOther;
    scDbWrite(&kOther, &other);
    // Makes sure the record was really written; without this the later read returning 0 would
    // prove nothing.
    ASSERT_EQ(scDbRead(&kPhone, &rec), 1);

    phone_connected(2, kPhone, kHandle);
    // Registers protocol 3, channel 1 with a requirement that makes the access check authenticate,
    // as the 0x0411 below shows.
    dmSendSmRegisterReq(3, 1, 0, 0x0002, 0);
    post(access(3, 1, 1));
    ASSERT_EQ(cmds_with(0x0411).size(), 1u);
    command_status(0x0411, 0);
    // 0x06 is the HCI status for a missing PIN or key: the phone no longer has its half of the
    // bond.
    auth_complete(0x06, kHandle);

    EXPECT_EQ(scDbRead(&kPhone, &rec), 0);
    // The second phone's record must survive, which shows that the removal goes by address and
    // does not clear the file.
    EXPECT_EQ(scDbRead(&kOther, &rec), 1);
    std::vector<Up> u = ups_of(DM_SM_ACCESS_CFM);
    ASSERT_EQ(u.size(), 1u);
    // Unlike the bonding confirm, the access confirm carries the controller's status unchanged.
    EXPECT_EQ(u[0].as<DmSmAccessCfm>()->status, 0x06);
}

TEST_F(DmSmLink, EncryptionIsSwitchedOnAfterAuthenticationAndConfirmedWithoutAChangeIndication)
{
    phone_connected(2, kPhone, kHandle);
    dmAclFindByAddr(&kPhone)->keyType = 4;   // a key is in use but the link is plain
    dmSendSmEncryptReq(&kPhone, 1);
    run();
    std::vector<Cmd> c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x0411);
    command_status(0x0411, 0);
    auth_complete(0, kHandle);
    // The encryption command comes only after authentication has succeeded; before that just one
    // command was out.
    c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x0413);
    EXPECT_EQ(c[0].u16(0), kHandle);
    EXPECT_EQ(c[0].u8(2), 1);
    command_status(0x0413, 0);
    encryption_change(0, kHandle, 1);
    // The change was asked for by the user here, so it is answered by the confirm alone; the
    // indication is kept for changes nobody here requested.
    EXPECT_TRUE(ups_of(DM_SM_ENCRYPTION_CHANGE_IND).empty());
    std::vector<Up> u = ups_of(DM_SM_ENCRYPT_CFM);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].as<DmSmEncryptCfm>()->success, 1);
    EXPECT_EQ(u[0].as<DmSmEncryptCfm>()->encrypted, 1);

    // Already on: confirmed at once; the phone switching it is reported.
    dmSendSmEncryptReq(&kPhone, 1);
    run();
    EXPECT_TRUE(cmds().empty());
    EXPECT_EQ(ups_of(DM_SM_ENCRYPT_CFM).size(), 1u);
    // Same event with the value 0 and no request waiting, so this time it goes up as an
    // indication.
    encryption_change(0, kHandle, 0);
    u = ups_of(DM_SM_ENCRYPTION_CHANGE_IND);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].as<DmSmEncryptionChangeInd>()->encrypted, 0);
}

TEST_F(DmSmLink, TwoAccessChecksAreServedInTurnAndARefusedAuthorisationFailsTheFirst)
{
    phone_connected(2, kPhone, kHandle);
    dmSendSmRegisterReq(3, 1, 0, 0x0001, 0);   // authorisation only
    post(access(3, 1, 1));
    post(access(3, 1, 1));
    // Two checks are queued but only one question is out: the second has to wait until the first
    // is answered.
    std::vector<Up> a = ups_of(DM_SM_AUTHORISE_IND);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].as<DmSmAuthoriseInd>()->channel, 1u);
    // The last argument is the verdict: 0 refuses here, and the 1 further down grants the second
    // check.
    dmSendSmAuthoriseRes(&kPhone, 3, 1, 1, 0);
    run();
    std::vector<Up> u = ups_of(DM_SM_ACCESS_CFM);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].as<DmSmAccessCfm>()->status, DM_STATUS_UNSPECIFIED);
    // The second one is now asked.
    ASSERT_EQ(ups_of(DM_SM_AUTHORISE_IND).size(), 1u);
    dmSendSmAuthoriseRes(&kPhone, 3, 1, 1, 1);
    run();
    u = ups_of(DM_SM_ACCESS_CFM);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].as<DmSmAccessCfm>()->status, 0);
    // After the last answer the link must be idle with an empty queue, or later requests would
    // wait behind one that is already finished.
    EXPECT_EQ(dmAclFindByAddr(&kPhone)->smState, 0);
    EXPECT_EQ(dmAclFindByAddr(&kPhone)->smQueue, nullptr);
}

// Three different requests are queued and a pairing is begun before the link drops. Each requester
// must still get exactly one answer, or it would wait forever.
TEST_F(DmSmLink, ALinkGoingAwayAnswersEveryQueuedRequestAndEndsThePairing)
{
    phone_connected(4, kPhone, kHandle);
    dmSendSmRegisterReq(3, 1, 0, 0x0001, 0);
    post(access(3, 1, 0));
    dmSendSmAuthenticateReq(&kPhone);
    dmSendSmEncryptReq(&kPhone, 1);
    run();
    addr_event(0x31, kPhone);   // pairing under way
    // Drops what the set-up produced, so the counts below cover only the answers caused by the
    // disconnection.
    last_ups_.clear();
    disconn_complete(0, kHandle, 0x08);
    EXPECT_EQ(ups_of(DM_SM_ACCESS_CFM).size(), 1u);
    std::vector<Up> auth = ups_of(DM_SM_AUTHENTICATE_CFM);
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].as<DmSmAuthenticateCfm>()->success, 0);
    std::vector<Up> enc = ups_of(DM_SM_ENCRYPT_CFM);
    ASSERT_EQ(enc.size(), 1u);
    EXPECT_EQ(enc[0].as<DmSmEncryptCfm>()->success, 0);
    std::vector<Up> sp = ups_of(DM_SM_SIMPLE_PAIRING_COMPLETE_IND);
    ASSERT_EQ(sp.size(), 1u);
    // The pairing ends with status 5, not with the disconnect reason 0x08 given above.
    EXPECT_EQ(sp[0].as<DmSmSimplePairingCompleteInd>()->status, 5);
}

TEST_F(DmSmLink, InMode4AnIncomingCheckWaitsForThePhoneToEncryptAndClosesTheLinkAfter2s)
{
    phone_connected(4, kPhone, kHandle);
    dmSendSmRegisterReq(3, 5, 0, 0x0102, 0);
    post(access(3, 5, 1));
    // The check is parked on the link and sends no command, leaving it to the phone to start
    // encryption.
    EXPECT_EQ(dmAclFindByAddr(&kPhone)->smWaitEncrypt, 1);
    EXPECT_TRUE(cmds().empty());
    // 1,999,000 µs is just short of the 2 s limit and must stay silent; the next 2,000 µs bring
    // the total to 2,001,000 and pass it.
    advance_us(1999000);
    EXPECT_TRUE(cmds().empty());
    advance_us(2000);
    std::vector<Cmd> c = cmds_with(0x0406);
    ASSERT_EQ(c.size(), 1u);
    // The reason follows the two-byte handle, so it is at offset 2.
    EXPECT_EQ(c[0].u8(2), 0x05);
}

TEST_F(DmSmLink, InMode4EncryptionByThePhoneLetsTheWaitingCheckGoOn)
{
    phone_connected(4, kPhone, kHandle);
    dmSendSmRegisterReq(3, 5, 0, 0x0102, 0);
    post(access(3, 5, 1));
    // The key type is set before the encryption event, so the resumed check finds a link that has
    // a key as well as encryption.
    dmAclFindByAddr(&kPhone)->keyType = 4;
    encryption_change(0, kHandle, 1);
    std::vector<Up> u = ups_of(DM_SM_ACCESS_CFM);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].as<DmSmAccessCfm>()->status, 0);
    // 3 s is well past the 2 s limit, so the missing Disconnect shows that the timer stopped when
    // the check was answered.
    advance_us(3000000);
    EXPECT_TRUE(cmds_with(0x0406).empty());
}

// Follows one outgoing set-up: authentication is enabled in the controller, the link is opened,
// and authentication is disabled again once the link's features are known. Each step waits for the
// answer to the one before.
TEST_F(DmSmLink, AuthenticationIsSwitchedOnAroundTheSetUpAndOtherPhonesAreRejected38Meanwhile)
{
    enter_mode4();
    dmSendSmSspConfigReq(4, 0);
    run();
    ASSERT_EQ(ups_of(DM_SM_SSP_CONFIG_CFM).size(), 1u);
    dmSendSmRegisterOutgoingReq(&kPhone, 3, 7, 0x0010, 0);
    run();
    // The default asks outgoing authentication and encryption.
    EXPECT_EQ(dmSmAuthAtConnect(&kPhone, DM_ACL_USER_L2CAP, nullptr), 4);
    // With the default cleared only a matching registration can ask for authentication: channel 8
    // has none and gives 0, channel 7 was registered above and gives 4.
    dmSm.defaultSecurity = 0;
    DmSecurityInfo other = {3, 8, 0};
    EXPECT_EQ(dmSmAuthAtConnect(&kPhone, DM_ACL_USER_L2CAP, &other), 0);
    DmSecurityInfo sec = {3, 7, 0};
    EXPECT_EQ(dmSmAuthAtConnect(&kPhone, DM_ACL_USER_L2CAP, &sec), 4);

    dmL2capQueue = dmtest::g_l2capQueue;
    DmL2capAclOpenReq *l2 = static_cast<DmL2capAclOpenReq *>(sched_zalloc(sizeof(DmL2capAclOpenReq)));
    l2->type = DM_L2CAP_ACL_OPEN_REQ;
    l2->addr = kPhone;
    l2->security = sec;
    sched_post_message(dmAclQueue, CLASS_DM, l2);
    run();
    std::vector<Cmd> c = cmds();
    ASSERT_EQ(c.size(), 1u);
    // Write Authentication Enable has to be completed before the connection is requested, so
    // Create Connection appears only after the complete_status below.
    EXPECT_EQ(c[0].opcode, 0x0C20);
    EXPECT_EQ(c[0].u8(0), 1);
    complete_status(0x0C20, 0);
    c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x0405);
    command_status(0x0405, 0);
    // While authentication is switched on for this set-up, nobody else connects.
    EXPECT_GT(dmAclFindByAddr(&kPhone)->state, 0x40);
    conn_request(kOther, 1);
    c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x040A);
    // The reject reason comes after the six address bytes, at offset 6.
    EXPECT_EQ(c[0].u8(6), 0x38);
    command_status(0x040A, 0);
    conn_complete(0, kHandle, kPhone);
    command_status(0x041C, 0);
    ext_features(0, kHandle, 1, 0x01);
    c = cmds_with(0x0C20);
    ASSERT_EQ(c.size(), 1u);
    // The same command with 0 restores the setting; the link counts as connected only when this
    // has completed too.
    EXPECT_EQ(c[0].u8(0), 0);
    complete_status(0x0C20, 0);
    EXPECT_EQ(dmAclFindByAddr(&kPhone)->state, DM_ACL_CONNECTED);
    EXPECT_EQ(dmSm.mode, 4);   // the switching is the ACL side's, not a mode change
}

} // namespace
} // namespace dmsm

namespace dmsm {
namespace {

class DmSmRetry : public DmSmTest {};

TEST_F(DmSmRetry, AMissingKeyOfALegacyPhoneIsRetriedOnceAfter1sWithoutTheStoredKey)
{
    const BdAddr phone = dmtest::addr(0x112233);
    const uint8_t key[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
    // The retry happens only with this flag, so it is set before the link exists.
    dmSendSmSspConfigReq(0, DM_SSP_RETRY_MISSING_KEY);
    run();
    phone_connected(2, phone, 0x0041);
    dmAclFindByAddr(&phone)->flags &= (uint16_t)~DM_ACL_F_REMOTE_SSP;   // a legacy phone's host
    add_device(DM_SM_ADD_DEVICE_REQ, phone, key, 0);
    // Cleared so that the 0 checked after the key reply can only come from the stored key, whose
    // type is 0.
    dmAclFindByAddr(&phone)->keyType = DM_KEY_NONE;
    dmSendSmAuthenticateReq(&phone);
    run();
    ASSERT_EQ(cmds_with(0x0411).size(), 1u);
    command_status(0x0411, 0);
    addr_event(0x17, phone);
    ASSERT_EQ(cmds_with(0x040B).size(), 1u);   // the stored key is offered
    complete_addr(0x040B, 0, phone);
    EXPECT_EQ(dmAclFindByAddr(&phone)->keyType, 0);
    auth_complete(0x06, 0x0041);               // the phone has lost it

    // The requester hears nothing about the first failure, because the retry may still succeed.
    EXPECT_TRUE(ups_of(DM_SM_AUTHENTICATE_CFM).empty());
    EXPECT_EQ(dmAclFindByAddr(&phone)->keyType, DM_KEY_NONE);
    // 999,000 µs must pass without a command, and the 1,000 µs after it complete the second and
    // start authentication again.
    advance_us(999000);
    EXPECT_TRUE(cmds().empty());
    advance_us(1000);
    ASSERT_EQ(cmds_with(0x0411).size(), 1u);
    command_status(0x0411, 0);
    addr_event(0x17, phone);                   // marked retry: pair again
    std::vector<Cmd> c = cmds();
    ASSERT_EQ(c.size(), 1u);
    // The stored key was offered the first time and failed, so the same request now gets the
    // negative reply, which leads to a new pairing.
    EXPECT_EQ(c[0].opcode, 0x040C);
}

} // namespace
} // namespace dmsm
