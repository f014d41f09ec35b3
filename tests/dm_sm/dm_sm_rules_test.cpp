// The security manager's rules as tables: the machine's transitions, key
// acceptability, and the security-mode changes with their commands.
#include "dm_sm_rig.h"

#include <cstring>
#include <set>
#include <utility>

#include "stack/common/fsm.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_sm_internal.h"

namespace dmsm {
namespace {

using dmtest::addr;

const BdAddr kPhone = addr(0x112233);

// Actions in the order the machine's action table holds them.
enum { AuthStart, EncStart, AwaitLink, AuthCfmOk, AuthCfmFail, EncCfmOk, EncSet, EncCfmFail, AccessAuth,
       AccessAuthorise, AccessFail, AccessEncRetry, AccessEncrypt, AccessOk, BondOk, BondFail, BondCancelled,
       None = FSM_NO_ACTION };

// One expected transition: {2, 4, EncSet, 3} says that event 4 in state 2 runs EncSet and leads to
// state 3.
struct Row { uint8_t state, event, action, next; };
const Row kRows[] = {
    {0, 0, AuthStart, 1},       {0, 1, EncStart, 2},       {0, 2, None, 8},           {0, 3, AwaitLink, 4},
    {1, 4, AuthCfmOk, 0},       {1, 5, AuthCfmFail, 0},    {1, 6, AuthStart, 1},
    {2, 4, EncSet, 3},          {2, 5, EncCfmFail, 0},     {2, 7, EncCfmOk, 0},
    {3, 8, EncCfmOk, 0},        {3, 9, EncCfmFail, 0},
    {4, 10, AccessAuth, 5},
    {5, 4, AccessAuthorise, 6}, {5, 5, AccessFail, 0},     {5, 6, AccessAuth, 5},     {5, 8, AccessEncRetry, 5},
    {6, 11, AccessEncrypt, 7},  {6, 12, AccessFail, 0},
    {7, 8, AccessOk, 0},        {7, 9, AccessFail, 0},
    {8, 4, BondOk, 0},          {8, 5, BondFail, 0},       {8, 10, AuthStart, 8},     {8, 13, None, 9},
    {9, 4, BondOk, 0},          {9, 5, BondCancelled, 0},  {9, 10, BondCancelled, 0},
};

// Checks the table in both directions. Each row must be found in the machine, and the machine must
// hold as many transitions as there are rows, so a transition added to the machine alone fails the
// count even though no row looks for it.
TEST(DmSmMachine, EveryStateHoldsExactlyItsRowsWithTheirActionsAndNextStates)
{
    std::set<std::pair<int, int>> listed;
    for (const Row &r : kRows) {
        listed.insert({r.state, r.event});
        // A state's transitions run from its own pointer up to the pointer of the next state. The
        // machine therefore needs one pointer more than it has states, or state 9 would have no
        // end.
        const FsmTransition *t = dmSmFsm.states[r.state];
        const FsmTransition *end = dmSmFsm.states[r.state + 1];
        while (t < end && t->event != r.event)
            t++;
        // Has to stop the test here, because t is read below and end already belongs to the next
        // state.
        ASSERT_NE(t, end) << "state " << (int)r.state << " event " << (int)r.event;
        EXPECT_EQ(t->action, r.action) << "state " << (int)r.state << " event " << (int)r.event;
        EXPECT_EQ(t->next, r.next) << "state " << (int)r.state << " event " << (int)r.event;
    }
    // Sums the lengths of all ten ranges; with the rows above that must come to 28.
    size_t total = 0;
    for (int s = 0; s < 10; s++)
        total += (size_t)(dmSmFsm.states[s + 1] - dmSmFsm.states[s]);
    EXPECT_EQ(total, sizeof(kRows) / sizeof(kRows[0]));
    // An event a state does not list leaves the state as it was.
    for (uint8_t s = 0; s < 10; s++) {
        // Ten states with fourteen events make 140 pairs; the 28 listed ones are skipped and the
        // other 112 must do nothing.
        for (uint8_t e = 0; e <= 13; e++) {
            if (listed.count({s, e}))
                continue;
            // A fresh copy for each pair, since fsmStep takes the state by pointer and a wrong
            // step would otherwise carry over into the next pair.
            uint8_t state = s;
            EXPECT_EQ(fsmStep(&dmSmFsm, &state, e, nullptr, nullptr), 0);
            EXPECT_EQ(state, s);
        }
    }
}

class DmSmRules : public DmSmTest {};

// One situation in which a link is offered a new key. The fields from mode to accessRequirement
// set the scene, keyType is the key offered, and acceptable is the expected return value.
struct KeyCase {
    const char *what;
    uint8_t mode;
    uint16_t sspFlags;
    uint16_t defaultSecurity;
    uint16_t registration;      // 0: none
    // Type of the key the link already holds. 254 means none, and 5 is the authenticated key that
    // a key of type 4 may not replace in mode 4.
    uint8_t linkKeyType;
    uint16_t accessRequirement; // 0: no access check served
    uint8_t keyType;
    int acceptable;
};

// Neighbouring rows mostly differ in one condition, so a failure points at the rule that broke.
// With a default of 0x0200 in mode 4, for instance, an unauthenticated key is refused while the
// registration holds 0x0200 too, but accepted once the registration holds 0x0002.
const KeyCase kKeyCases[] = {
    {"combination key outside mode 4", 2, 0, 0x2400, 0, 254, 0, 0, 1},
    {"combination key, default refuses legacy keys", 4, 0, 0x0400, 0, 254, 0, 0, 0},
    {"combination key, access check refuses legacy keys", 4, 0, 0x0000, 0, 254, 0x2000, 0, 0},
    {"combination key in mode 4", 4, 0, DM_SEC_DEFAULT, 0, 254, 0, 0, 1},
    {"authenticated key", 4, 0, 0x3FFF, 0, 254, 0x1200, 5, 1},
    {"debug key outside debug mode", 4, 0, DM_SEC_DEFAULT, 0, 254, 0, 3, 0},
    {"debug key outside debug mode, legacy mode", 2, 0, DM_SEC_DEFAULT, 0, 254, 0, 3, 0},
    {"debug key in local debug mode", 4, DM_SSP_DEBUG_MODE, DM_SEC_DEFAULT, 0, 254, 0, 3, 1},
    {"unauthenticated key without protection asked", 4, 0, DM_SEC_DEFAULT, 0, 254, 0, 4, 1},
    {"unauthenticated key outside mode 4", 2, 0, 0x0200, 0x0200, 5, 0x0200, 4, 1},
    {"unauthenticated key replacing an authenticated one", 4, 0, DM_SEC_DEFAULT, 0, 5, 0, 4, 0},
    {"unauthenticated key, access check asks protection", 4, 0, DM_SEC_DEFAULT, 0, 254, 0x1000, 4, 0},
    {"unauthenticated key, default and every registration ask", 4, 0, 0x0200, 0x0200, 254, 0, 4, 0},
    {"unauthenticated key, one registration does not ask", 4, 0, 0x0200, 0x0002, 254, 0, 4, 1},
    {"no key", 4, 0, DM_SEC_DEFAULT, 0, 254, 0, 254, 0},
    {"changed is no type of its own", 4, 0, DM_SEC_DEFAULT, 0, 254, 0, 6, 0},
};

// Asks the rule function directly, without a pairing: each row builds a link, writes the manager's
// state, and takes everything down again so that no row sees what an earlier one left.
TEST_F(DmSmRules, KeyAcceptabilityFollowsModeRequirementsAndTheLocalDebugMode)
{
    for (const KeyCase &k : kKeyCases) {
        SCOPED_TRACE(k.what);
        DmAclRecord *acl = add_link(kPhone, 0x0041);
        dmSm.mode = k.mode;
        dmSm.sspFlags = k.sspFlags;
        dmSm.defaultSecurity = k.defaultSecurity;
        // The registration travels as a message, so run() has to deliver it before the key is
        // judged.
        if (k.registration) {
            dmSendSmRegisterReq(3, 1, 0, k.registration, 0);
            run();
        }
        acl->keyType = k.linkKeyType;
        // Both live on the stack of this pass and stand in for an access check being served. Only
        // the fields set below are filled in; the rest stays zero.
        DmSmRequest served = {};
        DmSmAccessReq req = {};
        if (k.accessRequirement) {
            served.kind = DM_SM_REQ_ACCESS;
            served.security = k.accessRequirement;
            served.prim = &req;
            acl->smQueue = &served;
        }
        EXPECT_EQ(dmSmKeyTypeAcceptable(acl, k.keyType), k.acceptable);
        // The queue must let go of the stack request before the messages below run and the link is
        // removed, as the request ends with this pass.
        acl->smQueue = nullptr;
        // Sent for rows without a registration as well. A registration left behind would count in
        // the next row, where the registered requirements can decide on an unauthenticated key.
        dmSendSmUnregisterReq(3, 1);
        run();
        remove_link(acl);
        links_.clear();
        dm_ups();
    }
}

struct ModeCase {
    const char *what;
    uint8_t from, fromEncryption;
    uint8_t to, toEncryption;
    // The commands in the order they must appear. A parameter of -1 leaves the parameter byte
    // unchecked.
    std::vector<std::pair<uint16_t, int>> commands;   // opcode, parameter byte (-1 none)
    // What the confirmation must carry. The mode is the one in force afterwards, so a refused
    // change from 4 to 2 reports success 0 and mode 4.
    uint8_t success, mode;
};

// Entering mode 3 from a lower mode sends 0x0C20 with 1, and 0x0C22 only if encryption is asked. A
// change inside mode 3 sends just 0x0C22. Going from 3 to 4 sends 0x0C56 first and switches 0x0C20
// off after it.
const ModeCase kModeCases[] = {
    {"same mode", 2, 0, 2, 0, {}, 1, 2},
    {"between the modes without link authentication", 1, 0, 2, 0, {}, 1, 2},
    {"into link-level authentication", 2, 0, 3, 1, {{0x0C20, 1}, {0x0C22, 1}}, 1, 3},
    {"into link-level authentication, no encryption", 0, 0, 3, 0, {{0x0C20, 1}}, 1, 3},
    {"encryption within mode 3", 3, 0, 3, 1, {{0x0C22, 1}}, 1, 3},
    {"out of link-level authentication", 3, 1, 0x80, 0, {{0x0C20, 0}}, 1, 0x80},
    {"into simple pairing", 2, 0, 4, 0, {{0x0C56, 1}}, 1, 4},
    {"into simple pairing from mode 3", 3, 0, 4, 0, {{0x0C56, 1}, {0x0C20, 0}}, 1, 4},
    {"simple pairing is never left", 4, 0, 2, 0, {}, 0, 4},
    {"simple pairing is never left for mode 3", 4, 0, 3, 1, {}, 0, 4},
};

TEST_F(DmSmRules, SecurityModeChangesSendTheirCommandsAndConfirmWithTheNewMode)
{
    for (const ModeCase &m : kModeCases) {
        SCOPED_TRACE(m.what);
        // Written directly because a request could not do it: after a row that ends in mode 4, no
        // request leads back to a lower mode.
        dmSm.mode = m.from;
        dmSm.mode3Encryption = m.fromEncryption;
        dmSendSmSetSecurityModeReq(m.to, m.toEncryption);
        run();
        // Commands come one at a time, each waiting for the answer to the one before. For 2 to 3
        // with encryption, the first pass must see only 0x0C20; its answer brings out 0x0C22, and
        // the answer to that brings the confirmation.
        for (const auto &[opcode, param] : m.commands) {
            std::vector<Cmd> c = cmds();
            ASSERT_EQ(c.size(), 1u);
            EXPECT_EQ(c[0].opcode, opcode);
            if (param >= 0) {
                EXPECT_EQ(c[0].u8(0), param);
            }
            complete_status(opcode, 0);
        }
        // Also covers the rows without commands: a change between modes 1 and 2, or a refused one,
        // is confirmed without involving the controller.
        EXPECT_TRUE(cmds().empty());
        std::vector<Up> u = ups_of(DM_SM_SET_SECURITY_MODE_CFM);
        ASSERT_EQ(u.size(), 1u);
        EXPECT_EQ(u[0].as<DmSmSetSecurityModeCfm>()->success, m.success);
        EXPECT_EQ(u[0].as<DmSmSetSecurityModeCfm>()->mode, m.mode);
        EXPECT_EQ(dmSm.mode, m.mode);
        last_ups_.clear();
    }
}

// The mode is taken over only on a successful answer. Here 0x0C56 is answered with status 0x0C, so
// the confirmation reports failure and both it and the manager still say mode 2.
TEST_F(DmSmRules, AFailingModeCommandConfirmsFailureWithTheCurrentMode)
{
    dmSm.mode = 2;
    dmSendSmSetSecurityModeReq(4, 0);
    run();
    ASSERT_EQ(cmds_with(0x0C56).size(), 1u);
    complete_status(0x0C56, 0x0C);
    std::vector<Up> u = ups_of(DM_SM_SET_SECURITY_MODE_CFM);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].as<DmSmSetSecurityModeCfm>()->success, 0);
    EXPECT_EQ(u[0].as<DmSmSetSecurityModeCfm>()->mode, 2);
    EXPECT_EQ(dmSm.mode, 2);
}

// One access check by a protocol with a single registration. The outcome depends on the mode, the
// registered requirement, the direction and whether the device is trusted.
struct AccessCase {
    const char *what;
    uint8_t mode;
    uint16_t registration;
    uint8_t incoming;
    bool trusted;
    int status;        // answered at once with it, -1 when queued on the link
};

// The same kind of requirement can count in one mode and not in another: 0x0700 is ignored in mode
// 2 and answered at once, while 0x0100 in mode 4 puts the check on the link.
const AccessCase kAccessCases[] = {
    {"mode 0", 0, 0xFFFF, 1, false, 0},
    {"mode 1", 1, 0xFFFF, 1, false, 0},
    {"mode 2, registration asks nothing", 2, 0x0000, 1, false, 0},
    {"mode 2, only outgoing bits for an incoming check", 2, 0x0038, 1, false, 0},
    {"mode 2, high bits do not count outside mode 4", 2, 0x0700, 1, false, 0},
    {"mode 2, authentication asked", 2, 0x0002, 1, false, -1},
    {"mode 4, simple pairing bits count", 4, 0x0100, 1, false, -1},
    {"trusted-only mode, trusted device", 0x80, 0, 1, true, 0},
    {"trusted-only mode, other device", 0x80, 0, 1, false, -1},
};

TEST_F(DmSmRules, AccessChecksAreAnsweredAtOnceOrQueuedByModeAndRequirement)
{
    for (const AccessCase &a : kAccessCases) {
        SCOPED_TRACE(a.what);
        DmAclRecord *acl = add_link(kPhone, 0x0041);
        // Keeps a queued check where it can be observed. On a link that was ready, the machine
        // could move on from its waiting state before the test looks at it.
        acl->state = DM_ACL_CONNECTED | DM_ACL_WAIT_HOST_FEATURES;   // the check waits for the link
        dmSm.mode = a.mode;
        dmSendSmRegisterReq(3, 1, 0, a.registration, 0);
        if (a.trusted) {
            // Trust is given through the device list, by the same request that stores keys;
            // updateTrust marks the trust field as the one to take over.
            DmSmAddDeviceReq *p = primNew<DmSmAddDeviceReq>(DM_SM_ADD_DEVICE_REQ);
            p->addr = kPhone;
            p->updateTrust = 1;
            p->trusted = 1;
            post(p);
        }
        DmSmAccessReq *req = primNew<DmSmAccessReq>(DM_SM_ACCESS_REQ);
        req->requester = dmtest::g_userQueue;
        req->addr = kPhone;
        req->protocolId = 3;
        req->channel = 1;
        req->incoming = a.incoming;
        // A value for the requester's own use, which has to come back unchanged in the
        // confirmation.
        req->context[0] = 0xC0FFEE;
        post(req);
        std::vector<Up> u = ups_of(DM_SM_ACCESS_CFM);
        if (a.status < 0) {
            EXPECT_TRUE(u.empty());
            // State 4 is where the AwaitLink action of the transition table leads; from there only
            // event 10 goes on to authentication.
            EXPECT_EQ(acl->smState, 4);
        } else {
            ASSERT_EQ(u.size(), 1u);
            EXPECT_EQ(u[0].as<DmSmAccessCfm>()->status, a.status);
            EXPECT_EQ(u[0].as<DmSmAccessCfm>()->context[0], 0xC0FFEEu);
        }
        // Comes before remove_link because a row with status -1 leaves its check queued on this
        // link record.
        dmSmLinkFree(acl);
        remove_link(acl);
        links_.clear();
        // Without a fresh start the last row would fail: it uses the address that the row before
        // made trusted, and expects it to be unknown.
        dmSmDeinit();
        last_ups_.clear();
        dm_ups();
    }
}

// The same mode, requirement and direction are queued in the table above when a link exists. Here
// no link is added, so there is nothing to queue on and the confirmation comes at once with status
// 2.
TEST_F(DmSmRules, AnAccessCheckForAnAddressWithoutLinkFailsWithStatus2)
{
    dmSm.mode = 2;
    dmSendSmRegisterReq(3, 1, 0, 0x0002, 0);
    DmSmAccessReq *req = primNew<DmSmAccessReq>(DM_SM_ACCESS_REQ);
    req->requester = dmtest::g_userQueue;
    req->addr = kPhone;
    req->protocolId = 3;
    req->channel = 1;
    req->incoming = 1;
    post(req);
    std::vector<Up> u = ups_of(DM_SM_ACCESS_CFM);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].as<DmSmAccessCfm>()->status, 2);
}

// The listener gets the whole list anew with an indication, not just the change. The third one
// holds two entries, for channels 1 and 3; after channel 1 is unregistered the fourth holds only
// 0x0103. Channel 2, registered without 0x0040, is in neither.
TEST_F(DmSmRules, ChannelListGoesToTheListenerWithTheReportedRegistrationsInOrder)
{
    DmSmRegisterListenerReq *l = primNew<DmSmRegisterListenerReq>(DM_SM_REGISTER_LISTENER_REQ);
    l->listener = dmtest::g_l2capQueue;
    post(l);
    dmSendSmRegisterReq(3, 1, 0, 0x0040, 0x0101);
    dmSendSmRegisterReq(3, 2, 0, 0x0002, 0x0102);   // not reported
    dmSendSmRegisterReq(3, 3, 0, 0x0040, 0x0103);
    dmSendSmUnregisterReq(3, 1);
    run();
    std::vector<Up> l2 = l2cap_ups();
    ASSERT_EQ(l2.size(), 4u);
    const DmSmChannelListInd *last = l2.back().as<DmSmChannelListInd>();
    EXPECT_EQ(last->type, DM_SM_CHANNEL_LIST_IND);
    // Must stop the test on a wrong count, since the first value is read next.
    ASSERT_EQ(last->count, 1);
    EXPECT_EQ(last->values[0], 0x0103);
    EXPECT_EQ(l2[2].as<DmSmChannelListInd>()->count, 2);
}

} // namespace
} // namespace dmsm

namespace dmsm {
namespace {

class DmSmConfig : public DmSmTest {};

const uint8_t kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
const BdAddr kDevice = dmtest::addr(0x7A7A7A);

// Only a change of the debug flag needs the controller. Other flags are confirmed without a
// command, whereas switching debug mode on or off holds the confirmation back until 0x1804 is
// answered.
TEST_F(DmSmConfig, DebugModeFollowsTheControllerAndOtherFlagsAreConfirmedAtOnce)
{
    dmSendSmSspConfigReq(2, DM_SSP_ACCESS_IND);
    run();
    EXPECT_TRUE(cmds().empty());
    std::vector<Up> u = ups_of(DM_SM_SSP_CONFIG_CFM);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].as<DmSmSspConfigCfm>()->flags, DM_SSP_ACCESS_IND);

    dmSendSmSspConfigReq(2, DM_SSP_ACCESS_IND | DM_SSP_DEBUG_MODE);
    run();
    std::vector<Cmd> c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 0x1804);
    EXPECT_EQ(c[0].u8(0), 1);
    EXPECT_TRUE(ups_of(DM_SM_SSP_CONFIG_CFM).empty());
    EXPECT_FALSE(dmSm.sspFlags & DM_SSP_DEBUG_MODE);   // not before the controller has it
    complete_status(0x1804, 0);
    u = ups_of(DM_SM_SSP_CONFIG_CFM);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].as<DmSmSspConfigCfm>()->status, 0);
    EXPECT_EQ(u[0].as<DmSmSspConfigCfm>()->flags, DM_SSP_ACCESS_IND | DM_SSP_DEBUG_MODE);

    dmSendSmSspConfigReq(2, 0);
    run();
    c = cmds();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].u8(0), 0);
    complete_status(0x1804, 0x0C);   // refused: debug mode stays on
    u = ups_of(DM_SM_SSP_CONFIG_CFM);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].as<DmSmSspConfigCfm>()->status, 0x0C);
    // Only the debug bit outlives the refusal. The access flag was cleared by the same request and
    // is gone, although the status reports an error.
    EXPECT_EQ(u[0].as<DmSmSspConfigCfm>()->flags, DM_SSP_DEBUG_MODE);
}

// Writes one address four times and reads it back after each write, so every pass also shows that
// a new entry replaces the key of the old one.
TEST_F(DmSmConfig, DeviceListKeepsTrustAndKeysAndDropsADebugKey)
{
    // read is the key type expected back: 0 for a combination key whatever type the legacy request
    // named, and -2 when the device is listed without a key.
    struct { PrimType type; uint8_t keyType; int8_t read; } cases[] = {
        {DM_SM_ADD_DEVICE_REQ, 5, 0},        // the legacy request always stores a combination key
        {DM_SM_SSP_ADD_DEVICE_REQ, 4, 4},
        {DM_SM_SSP_ADD_DEVICE_REQ, 5, 5},
        {DM_SM_SSP_ADD_DEVICE_REQ, 3, -2},   // a debug key is not kept
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.keyType);
        add_device(k.type, kDevice, kKey, k.keyType);
        dmSendSmReadDeviceReq(&kDevice);
        run();
        std::vector<Up> u = ups_of(DM_SM_READ_DEVICE_CFM);
        ASSERT_EQ(u.size(), 1u);
        const DmSmReadDeviceCfm *r = u[0].as<DmSmReadDeviceCfm>();
        // Holds for the debug key too: the device stays in the list and only its key is dropped.
        EXPECT_EQ(r->found, 1);
        EXPECT_EQ(r->keyType, k.read);
        if (k.read >= 0) {
            EXPECT_EQ(memcmp(r->key, kKey, 16), 0);
        }
        last_ups_.clear();
    }
    // Both requests are queued before the scheduler runs. The first finds the entry left by the
    // loop, the second finds none, and each gets its own confirmation.
    dmSendSmRemoveDeviceReq(&kDevice);
    dmSendSmRemoveDeviceReq(&kDevice);
    run();
    std::vector<Up> u = ups_of(DM_SM_REMOVE_DEVICE_CFM);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0].as<DmSmRemoveDeviceCfm>()->found, 1);
    EXPECT_EQ(u[1].as<DmSmRemoveDeviceCfm>()->found, 0);
}

} // namespace
} // namespace dmsm
