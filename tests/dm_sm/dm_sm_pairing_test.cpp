// Pairing through the security manager with raw controller events: legacy
// PIN, secure simple pairing (Just Works, numeric comparison, rejection),
// the IO-capability and confirmation rules, and link keys handed back.
#include "dm_sm_rig.h"

#include <cstring>

#include "stack/dm/dm_lib.h"

namespace dmsm {
namespace {

using dmtest::addr;
using dmtest::wire;

// Plays the phone's and the controller's part of a pairing against the security manager and checks
// what it decides alone, what it asks the user and what it sends. access_check starts
// authentication through a registered service, and io_exchange runs the capability exchange that
// the simple pairing tests build on. Commands and primitives are consumed when read, so each check
// sees only what is new. The table tests reuse one link and must therefore end the pairing after
// every row.
const BdAddr kPhone = addr(0x112233);
const uint16_t kHandle = 0x0041;
// The log check in the Just Works test searches for the first four bytes and, in reverse order,
// the last three, so its spellings have to change together with this key.
const uint8_t kKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                          0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

class DmSmPairing : public DmSmTest {
protected:
    // An access check needing authentication, served on the phone's link.
    void access_check(uint16_t requirement)
    {
        // The registration must name the same protocol and channel as the request below, or the
        // requirement would not apply to this check.
        dmSendSmRegisterReq(3, 1, 0, requirement, 0);
        DmSmAccessReq *req = primNew<DmSmAccessReq>(DM_SM_ACCESS_REQ);
        req->requester = dmtest::g_userQueue;
        req->addr = kPhone;
        req->protocolId = 3;
        req->channel = 1;
        req->incoming = 1;
        post(req);
    }
    // The IO-capability exchange of a pairing the phone starts.
    Cmd io_exchange(uint8_t phoneIo, uint8_t phoneAuth, uint8_t localIo, uint8_t localAuth)
    {
        // The phone's response is played before the controller's request, as happens when the
        // phone starts the pairing; the manager then already knows the phone's requirements when
        // it prepares its own reply.
        io_cap_response(kPhone, phoneIo, 0, phoneAuth);
        addr_event(0x31, kPhone);
        std::vector<Up> u = ups_of(DM_SM_IO_CAPABILITY_REQUEST_IND);
        EXPECT_EQ(u.size(), 1u);
        EXPECT_EQ(ups_of(DM_SM_IO_CAPABILITY_RESPONSE_IND).size(), 1u);
        dmSendSmIoCapabilityRequestRes(&kPhone, localIo, 0, localAuth, nullptr, nullptr);
        run();
        std::vector<Cmd> c = cmds_with(0x042B);
        EXPECT_EQ(c.size(), 1u);
        complete_addr(0x042B, 0, kPhone);
        // Googletest's ASSERT macros cannot be used in a function that returns a value, so a
        // missing reply is only noted above and an empty command is returned.
        return c.empty() ? Cmd{0, {}} : c[0];
    }
};

TEST_F(DmSmPairing, LegacyPinIsAskedOfTheUserAndSentPaddedAndAWrongPinFailsTheCheckWith05)
{
    phone_connected(2, kPhone, kHandle);
    dm_ups();
    access_check(0x0002);
    std::vector<Cmd> c = cmds_with(0x0411);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].u16(0), kHandle);
    command_status(0x0411, 0);

    addr_event(0x17, kPhone);   // link key request: not known, the user is asked
    ASSERT_EQ(ups_of(DM_SM_LINK_KEY_REQUEST_IND).size(), 1u);
    // The final 0 says that no key is known, so the negative reply 0x040C follows although a key
    // pointer is passed.
    dmSendSmLinkKeyRequestRes(&kPhone, kKey, 0);
    run();
    ASSERT_EQ(cmds_with(0x040C).size(), 1u);
    complete_addr(0x040C, 0, kPhone);

    addr_event(0x16, kPhone);
    std::vector<Up> u = ups_of(DM_SM_PIN_REQUEST_IND);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].as<DmSmPinRequestInd>()->cod, dmconn::kPhoneCod);
    const uint8_t pin[4] = {'7', '3', '9', '5'};
    dmSendSmPinRequestRes(&kPhone, 4, pin);
    run();
    c = cmds_with(0x040D);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].addr(), wire(kPhone));
    // The reply holds six address bytes, then the length at offset 6, then 16 PIN bytes from
    // offset 7. The length stays 4 while the unused 12 bytes are zero.
    EXPECT_EQ(c[0].u8(6), 4);
    Bytes padded = {'7', '3', '9', '5', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(c[0].params.begin() + 7, c[0].params.end()), padded);
    complete_addr(0x040D, 0, kPhone);

    auth_complete(0x05, kHandle);   // the phone had another PIN
    u = ups_of(DM_SM_ACCESS_CFM);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].as<DmSmAccessCfm>()->status, 0x05);
    // After the failure the link must hold no key and be idle, so a new attempt starts from the
    // beginning.
    EXPECT_EQ(dmAclFindByAddr(&kPhone)->keyType, DM_KEY_NONE);
    EXPECT_EQ(dmAclFindByAddr(&kPhone)->smState, 0);
    // The PIN entered above must not appear in the log in plain digits.
    EXPECT_FALSE(LogCapture::contains("7395"));
}

TEST_F(DmSmPairing, APinOfMoreThan16BytesGetsTheNegativeReplyAndNothingBeyond16IsCopied)
{
    phone_connected(2, kPhone, kHandle);
    // The rows sit on both sides of the limits: 1 and 16 are the shortest and longest PINs
    // accepted, 0 and 17 lie just outside, and 255 is the largest length the field can state.
    struct { uint8_t length; uint16_t opcode; } cases[] = {{0, 0x040E}, {1, 0x040D}, {16, 0x040D}, {17, 0x040E}, {255, 0x040E}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.length);
        addr_event(0x16, kPhone);
        // Built by hand: the request library already refuses long PINs.
        DmSmPinRequestRes *p = primNew<DmSmPinRequestRes>(DM_SM_PIN_REQUEST_RES);
        p->addr = kPhone;
        p->pinLength = k.length;
        // The whole array is filled, so the reply size checked below depends on the stated length
        // alone.
        memset(p->pin, 'x', sizeof(p->pin));
        post(p);
        std::vector<Cmd> c = cmds();
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].opcode, k.opcode);
        if (k.opcode == 0x040D) {
            EXPECT_EQ(c[0].u8(6), k.length);
            // An accepted PIN always gives 6 + 1 + 16 = 23 bytes whatever its length; a refusal
            // carries just the address.
            EXPECT_EQ(c[0].params.size(), 6u + 1u + 16u);
        } else {
            EXPECT_EQ(c[0].params.size(), 6u);
        }
        // Answers the command, so the next row starts with nothing outstanding.
        complete_addr(k.opcode, 0, kPhone);
    }
    // The library's own builder gives the negative answer too.
    uint8_t longPin[20];
    memset(longPin, '7', sizeof(longPin));
    dmSendSmPinRequestRes(&kPhone, 20, longPin);
    run();
    std::vector<Cmd> c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x040E);
}

TEST_F(DmSmPairing, JustWorksIsConfirmedByTheDeviceManagerAndItsKeyGoesUp)
{
    phone_connected(4, kPhone, kHandle);
    dm_ups();
    // The phone has no input or output (3) and neither side sets the protection bit, so there is
    // nothing for a user to compare.
    Cmd reply = io_exchange(3, 0x00, 1, 0x00);
    EXPECT_EQ(reply.u8(6), 1);       // DisplayYesNo
    EXPECT_EQ(reply.u8(8), 0x00);    // no protection, no bonding
    user_confirm_request(kPhone, 123456);
    // The number is not shown to the user; the manager accepts by itself with 0x042C.
    EXPECT_TRUE(ups_of(DM_SM_USER_CONFIRM_REQUEST_IND).empty());
    std::vector<Cmd> c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x042C);
    complete_addr(0x042C, 0, kPhone);

    simple_pairing_complete(0, kPhone);
    link_key_notification(kPhone, kKey, 4);
    std::vector<Up> done = ups_of(DM_SM_SIMPLE_PAIRING_COMPLETE_IND);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].as<DmSmSimplePairingCompleteInd>()->status, 0);
    std::vector<Up> key = ups_of(DM_SM_LINK_KEY_IND);
    ASSERT_EQ(key.size(), 1u);
    // Type 4 in HCI is an unauthenticated combination key, which fits a pairing done without
    // protection.
    EXPECT_EQ(key[0].as<DmSmLinkKeyInd>()->keyType, 4);
    EXPECT_EQ(memcmp(key[0].as<DmSmLinkKeyInd>()->key, kKey, 16), 0);
    EXPECT_EQ(dmAclFindByAddr(&kPhone)->keyType, 4);
    // The pairing record is released once pairing is over, while the key type stays with the link.
    EXPECT_EQ(dmAclFindByAddr(&kPhone)->pairing, nullptr);
    // The key is never logged, in any usual spelling.
    for (const char *form : {"10213243", "10 21 32 43", "10:21:32:43", "0F FE ED", "0ffeed", "0FFEED"})
        EXPECT_FALSE(LogCapture::contains(form)) << form;
}

TEST_F(DmSmPairing, NumericComparisonIsAskedOfTheUserAndTheRejectionEndsWithPairingComplete5)
{
    phone_connected(4, kPhone, kHandle);
    dm_ups();
    // Both sides can show a number and take a yes or no (1), and both set the protection bit: 0x03
    // is protection with bonding, 0x01 protection alone. This makes the user's decision necessary.
    io_exchange(1, 0x03, 1, 0x01);
    user_confirm_request(kPhone, 654321);
    std::vector<Up> u = ups_of(DM_SM_USER_CONFIRM_REQUEST_IND);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].as<DmSmUserConfirmRequestInd>()->numericValue, 654321u);
    EXPECT_EQ(u[0].as<DmSmUserConfirmRequestInd>()->cod, dmconn::kPhoneCod);
    // The controller gets no reply until the user has decided.
    EXPECT_TRUE(cmds().empty());

    dmSendUserConfirmNegReplyReq(&kPhone);
    run();
    std::vector<Cmd> c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x042D);
    complete_addr(0x042D, 0, kPhone);
    // The failure is reported only when the controller ends the pairing, not when the user says
    // no.
    simple_pairing_complete(0x05, kPhone);
    u = ups_of(DM_SM_SIMPLE_PAIRING_COMPLETE_IND);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].as<DmSmSimplePairingCompleteInd>()->status, 5);
    EXPECT_EQ(dmAclFindByAddr(&kPhone)->pairing, nullptr);
}

TEST_F(DmSmPairing, NumericComparisonAcceptedByTheUserSendsTheReply)
{
    // Same exchange as in the rejection test; only the user's answer differs, and with it the
    // opcode.
    phone_connected(4, kPhone, kHandle);
    io_exchange(1, 0x03, 1, 0x01);
    user_confirm_request(kPhone, 1);
    ASSERT_EQ(ups_of(DM_SM_USER_CONFIRM_REQUEST_IND).size(), 1u);
    dmSendUserConfirmReplyReq(&kPhone);
    run();
    std::vector<Cmd> c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x042C);
}

struct ConfirmCase {
    const char *what;
    // Local values come first here, whereas io_exchange takes the phone's first; keep the order in
    // mind when adding rows.
    uint8_t localIo, localAuth, remoteIo, remoteAuth;
    uint16_t sspFlags;
    int outcome;   // 0 accepted by the DM, 1 asked of the user, 2 refused
};

// In the requirements bit 0 asks for protection and 0x02 for bonding, so 0x03 asks for both. With
// the phone at capability 3 the side that asks decides: if only the phone asks (0x01), the request
// is accepted, but if the local side asks, it is refused, as the comparison cannot be made.
// DM_SSP_CONFIRM_NO_INPUT turns one such refusal into an acceptance, as the two rows with 0x03 and
// 0x02 show.
const ConfirmCase kConfirmCases[] = {
    {"nobody asks protection", 1, 0x00, 1, 0x00, 0, 0},
    {"remote asks, both can compare", 1, 0x00, 1, 0x01, 0, 1},
    {"local asks, keyboard and display", 2, 0x01, 1, 0x01, 0, 1},
    {"remote asks, phone has no IO", 1, 0x00, 3, 0x01, 0, 0},
    {"local asks, phone has no IO", 1, 0x01, 3, 0x00, 0, 2},
    {"local asks bonding, phone has no IO, no-input confirmation allowed", 1, 0x03, 3, 0x02,
     DM_SSP_CONFIRM_NO_INPUT, 0},
    {"local asks bonding, phone has no IO, no dialog-free confirmation", 1, 0x03, 3, 0x02, 0, 2},
    {"display only with display only", 0, 0x01, 0, 0x01, 0, 2},
    {"display only with yes/no display", 0, 0x01, 1, 0x01, 0, 2},
    {"display only with keyboard", 0, 0x01, 2, 0x01, 0, 1},
};

TEST_F(DmSmPairing, UserConfirmationRulesFollowTheProtectionAskedAndTheIoCapabilities)
{
    phone_connected(4, kPhone, kHandle);
    for (const ConfirmCase &k : kConfirmCases) {
        SCOPED_TRACE(k.what);
        // Set anew for each row, so the flag of one row does not reach the next.
        dmSm.sspFlags = k.sspFlags;
        // The reply rules can alter the local requirements, for example 0x03 becomes 0x01 when the
        // phone does not bond. The assignment that follows puts the row's own value back, so that
        // the confirmation rules are tested by themselves.
        io_exchange(k.remoteIo, k.remoteAuth, k.localIo, k.localAuth);
        // Use the requirements the reply carried as the local ones.
        dmAclFindByAddr(&kPhone)->pairing->localAuthRequirements = k.localAuth;
        user_confirm_request(kPhone, 42);
        std::vector<Up> asked = ups_of(DM_SM_USER_CONFIRM_REQUEST_IND);
        std::vector<Cmd> c = cmds();
        switch (k.outcome) {
        case 0:
            EXPECT_TRUE(asked.empty());
            ASSERT_EQ(c.size(), 1u);
            EXPECT_EQ(c[0].opcode, 0x042C);
            break;
        case 1:
            EXPECT_EQ(asked.size(), 1u);
            EXPECT_TRUE(c.empty());
            break;
        default:
            EXPECT_TRUE(asked.empty());
            ASSERT_EQ(c.size(), 1u);
            EXPECT_EQ(c[0].opcode, 0x042D);
            break;
        }
        // A row that asks the user has sent no command, so there is nothing to complete in that
        // case.
        for (const Cmd &x : c)
            complete_addr(x.opcode, 0, kPhone);
        // Ends the pairing as failed whatever the outcome was, so the next row starts a new one on
        // the same link.
        simple_pairing_complete(0x05, kPhone);
        last_ups_.clear();
        dm_ups();
    }
}

struct IoReplyCase {
    const char *what;
    uint8_t remoteAuth;
    uint8_t given;
    uint16_t registration;   // 0 none
    uint8_t sent;
};

// The bonding bit follows the phone and the protection bit follows the given value or a
// registration. In the third row the phone's 0x02 is kept and registration 0x1000 adds 0x01,
// giving 0x03; in the fourth the phone does not bond, so the given 0x03 loses 0x02 and 0x01 is
// sent.
const IoReplyCase kIoReplyCases[] = {
    {"remote bonds, nobody asks protection", 0x02, 0x00, 0, 0x02},
    {"remote bonds, given protection kept", 0x02, 0x01, 0, 0x03},
    {"remote bonds, a registration asks protection", 0x02, 0x00, 0x1000, 0x03},
    {"no bonding: the bonding bit is taken away", 0x00, 0x03, 0, 0x01},
    {"no bonding, nothing asked", 0x00, 0x00, 0, 0x00},
};

TEST_F(DmSmPairing, IoCapabilityReplyCarriesTheAuthenticationRequirementsOfTheRules)
{
    phone_connected(4, kPhone, kHandle);
    for (const IoReplyCase &k : kIoReplyCases) {
        SCOPED_TRACE(k.what);
        if (k.registration)
            dmSendSmRegisterReq(3, 9, 0, k.registration, 0);
        Cmd reply = io_exchange(3, k.remoteAuth, 3, k.given);
        EXPECT_EQ(reply.u8(7), 0);   // no OOB data
        EXPECT_EQ(reply.u8(8), k.sent);
        // The registration is withdrawn again, or it would add protection to the rows after it,
        // the last of which expects 0x00.
        if (k.registration)
            dmSendSmUnregisterReq(3, 9);
        simple_pairing_complete(0x05, kPhone);
        last_ups_.clear();
        dm_ups();
    }
}

TEST_F(DmSmPairing, IoCapabilityRequestWithoutLinkIsRefusedAsPairingNotAllowed)
{
    // No link was set up, so the manager has no record to attach a pairing to and answers at once
    // without asking the user.
    addr_event(0x31, kPhone);
    std::vector<Cmd> c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x0434);
    // The reason follows the six address bytes; 0x18 is the HCI code for pairing not allowed.
    EXPECT_EQ(c[0].u8(6), 0x18);
    EXPECT_TRUE(ups_of(DM_SM_IO_CAPABILITY_REQUEST_IND).empty());
}

// Checks the full circle of a key: reported after pairing, handed back to the device list, and
// offered to the controller when the phone returns.
TEST_F(DmSmPairing, TheKeyOfTheLinkKeyIndGivenBackToTheDeviceListAnswersTheNextReconnect)
{
    phone_connected(4, kPhone, kHandle);
    io_exchange(3, 0x00, 1, 0x00);
    user_confirm_request(kPhone, 7);
    complete_addr(0x042C, 0, kPhone);
    link_key_notification(kPhone, kKey, 4);
    std::vector<Up> key = ups_of(DM_SM_LINK_KEY_IND);
    ASSERT_EQ(key.size(), 1u);
    // The connection manager stores the bond and hands it back.
    add_device(DM_SM_SSP_ADD_DEVICE_REQ, kPhone, key[0].as<DmSmLinkKeyInd>()->key, key[0].as<DmSmLinkKeyInd>()->keyType);
    std::vector<Up> cfm = ups_of(DM_SM_SSP_ADD_DEVICE_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].as<DmSmAddDeviceCfm>()->success, 1);

    disconn_complete(0, kHandle, 0x13);
    cmds();
    // The phone comes back under another handle, so the key has to be found by address and not
    // through the old link.
    phone_pages(kPhone, 0x0042);
    cmds();
    dm_ups();
    last_ups_.clear();
    addr_event(0x17, kPhone);
    std::vector<Cmd> c = cmds();
    ASSERT_EQ(c.size(), 1u);
    ASSERT_EQ(c[0].opcode, 0x040B);
    EXPECT_EQ(c[0].addr(), wire(kPhone));
    // After the six address bytes come the 16 key bytes, which must equal the key from the
    // notification in the same order.
    EXPECT_EQ(Bytes(c[0].params.begin() + 6, c[0].params.end()), Bytes(kKey, kKey + 16));
    // A known key is offered without asking upwards, so no request may reach the user.
    EXPECT_TRUE(ups_of(DM_SM_SSP_LINK_KEY_REQUEST_IND).empty());
    complete_addr(0x040B, 0, kPhone);
    // The new link takes over the type stored with the key, 4, once the reply has completed.
    EXPECT_EQ(dmAclFindByAddr(&kPhone)->keyType, 4);
}

TEST_F(DmSmPairing, ADebugKeyIsRelabelledOnlyInLocalDebugModeAndOtherwiseRefused)
{
    // A debug key arrives as type 3 in both rows. Without the flag it stays 3 and is not accepted;
    // with DM_SSP_DEBUG_MODE it is reported as 4 and is.
    struct { uint16_t flags; uint8_t type; } cases[] = {{0, 3}, {DM_SSP_DEBUG_MODE, 4}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.flags);
        // Mode 4 is entered in each round, because the end of the loop shuts the security manager
        // down.
        enter_mode4();
        dmSm.sspFlags = k.flags;
        phone_pages(kPhone, kHandle);
        cmds();
        add_device(DM_SM_ADD_DEVICE_REQ, kPhone, kKey, 0);   // the phone is known
        io_exchange(3, 0x00, 1, 0x01);   // the head unit asks protection: never a 5
        user_confirm_request(kPhone, 7);
        // Whether the confirmation was accepted or refused does not matter here, so whatever
        // command came is completed under its own opcode.
        for (const Cmd &x : cmds())
            complete_addr(x.opcode, 0, kPhone);
        link_key_notification(kPhone, kKey, 3);
        std::vector<Up> key = ups_of(DM_SM_LINK_KEY_IND);
        ASSERT_EQ(key.size(), 1u);
        EXPECT_EQ(key[0].as<DmSmLinkKeyInd>()->keyType, k.type);
        EXPECT_EQ(dmAclFindByAddr(&kPhone)->keyType, k.type);
        // The acceptance check has to agree with the type just reported, since the next link key
        // request depends on it.
        EXPECT_EQ(dmSmKeyAcceptable(dmAclFindByAddr(&kPhone)), k.type == 4 ? 1 : 0);
        // The next request is answered from the list only with an accepted key.
        addr_event(0x17, kPhone);
        std::vector<Cmd> c = cmds();
        if (k.type == 4) {
            ASSERT_EQ(c.size(), 1u);
            EXPECT_EQ(c[0].opcode, 0x040B);
            complete_addr(0x040B, 0, kPhone);
        } else {
            EXPECT_TRUE(c.empty());
            // With a refused key no reply goes to the controller; the question is passed up
            // instead.
            EXPECT_EQ(ups_of(DM_SM_SSP_LINK_KEY_REQUEST_IND).size(), 1u);
        }
        disconn_complete(0, kHandle, 0x13);
        cmds();
        // Clears the security manager's state, so the second round cannot profit from the first
        // one's key or flags.
        dmSmDeinit();
        last_ups_.clear();
        dm_ups();
    }
}

} // namespace
} // namespace dmsm
