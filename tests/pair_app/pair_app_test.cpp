// The pairing application between a recording security controller and the
// real device-management and hands-free applications: what it answers to
// each question, what a bond leaves behind, the delayed bond start and the
// hands-free connect watchdog during a pairing.
#include <gtest/gtest.h>

#include <cstring>

#include "apps/hfp_inst.h"
#include "apps/pair_app.h"
#include "apps/pbap_app.h"
#include "core/config_store.h"
#include "core/indications.h"
#include "core/task_table.h"
#include "drivers/profile_managers/security_controller/sc_prim.h"
#include "log_capture.h"
#include "pbap_app/apps_rig.h"
#include "platform/sys_props.h"

namespace {

// Fixture that plays the security controller. A test posts an indication or confirm to scAppQueue,
// the real pairing application handles it during that post, and its answer is then taken from the
// recorded scQueue. Lines meant for the head unit are read back from the two pseudo-terminals, and
// the stored pair list from the configuration.
class PairApp : public AppsRig {
protected:
    void SetUp() override
    {
        AppsRig::SetUp();
        hu_mkdirs(root.at("/system"));
    }

    // Starts the tasks and then throws away whatever start-up sent to both managers and wrote to
    // both terminals. The tests count messages and lines exactly, so a leftover start-up request
    // would make the first check fail.
    void startAndSettle()
    {
        start();
        sent(scQueue);
        sent(cmQueue);
        lines();
        secondLines();
    }

    // The PIN of the one SC_PASSKEY_RES sent since the last look.
    std::string answeredPin()
    {
        // Taking the messages also empties the queue, so a second call needs a new request. The
        // early return hands back a text that no PIN equals, which makes the caller's comparison
        // fail instead of reading a wrong message type.
        auto m = sent(scQueue);
        EXPECT_EQ(m.size(), 1u);
        if (m.size() != 1 || m[0].type() != SC_PASSKEY_RES)
            return "<none>";
        auto *r = m[0].as<ScPasskeyRes>();
        EXPECT_EQ(r->accept, 1);
        // The text is built from pinLength, so it does not depend on a terminator after the
        // digits.
        return std::string(reinterpret_cast<const char *>(r->pin), r->pinLength);
    }

    void legacyRequest(const BdAddr &addr, const char *name)
    {
        // The block is zeroed, so fields not set here reach the application as zero. After the
        // post it belongs to the scheduler and must not be touched or freed by the test.
        auto *m = static_cast<ScPasskeyInd *>(sched_zalloc(sizeof(ScPasskeyInd)));
        m->type = SC_PASSKEY_IND;
        m->addr = addr;
        snprintf(m->name, sizeof m->name, "%s", name);
        post(scAppQueue, SC_PRIM, m);
    }

    // Ends a pairing from the controller's side. Apart from result and address the confirm is all
    // zero, so a name in the pair list has to come from an earlier request.
    void bondCfm(uint8_t result, const BdAddr &addr)
    {
        auto *m = static_cast<ScBondCfm *>(sched_zalloc(sizeof(ScBondCfm)));
        m->type = SC_BOND_CFM;
        m->result = result;
        m->addr = addr;
        post(scAppQueue, SC_PRIM, m);
    }
};

TEST_F(PairApp, StartUpAsksForOptionsModeActivationAndOobData)
{
    start();
    EXPECT_EQ(sentTypes(scQueue),
              (std::vector<PrimType>{SC_SET_OPTIONS_REQ, SC_SET_SECURITY_MODE_REQ, SC_ACTIVATE_REQ}));
    // The controller's queue only records, so nothing confirms the security mode unless the test
    // does. The request for the OOB data must wait for this confirm, which is why it is absent
    // from the first list of three.
    auto *cfm = static_cast<ScSetSecurityModeCfm *>(sched_zalloc(sizeof(ScSetSecurityModeCfm)));
    cfm->type = SC_SET_SECURITY_MODE_CFM;
    post(scAppQueue, SC_PRIM, cfm);
    EXPECT_EQ(sentTypes(scQueue), (std::vector<PrimType>{SC_READ_LOCAL_OOB_DATA_REQ}));
}

// Every question of the security controller is answered "yes" by itself.
TEST_F(PairApp, EveryUserQuestionIsAccepted)
{
    startAndSettle();
    const BdAddr a = phone_addr(1);
    // One row per question: the indication, its size for the allocation, and the response type
    // that must come back.
    struct Case {
        PrimType ind;
        size_t size;
        PrimType res;
    };
    const Case cases[] = {
        {SC_SSP_COMPARE_IND, sizeof(ScSspCompareInd), SC_SSP_COMPARE_RES},
        {SC_SSP_JUSTWORKS_IND, sizeof(ScSspJustWorksInd), SC_SSP_JUSTWORKS_RES},
        {SC_SSP_NOTIFICATION_IND, sizeof(ScSspNotificationInd), SC_SSP_NOTIFICATION_RES},
        {SC_SSP_PAIRING_IND, sizeof(ScSspPairingInd), SC_SSP_PAIRING_RES},
        {SC_AUTHORISE_IND, sizeof(ScAuthoriseInd), SC_AUTHORISE_RES},
        {SC_REBOND_IND, sizeof(ScRebondInd), SC_REBOND_RES},
    };
    for (const Case &c : cases) {
        // Each primitive starts with its type, so the type can be written through the untyped
        // block before the switch picks the structure.
        void *m = sched_zalloc(c.size);
        *static_cast<PrimType *>(m) = c.ind;
        // Every one of these has the address right after a 32-bit field or the type.
        switch (c.ind) {
        case SC_AUTHORISE_IND: static_cast<ScAuthoriseInd *>(m)->addr = a; break;
        case SC_REBOND_IND: static_cast<ScRebondInd *>(m)->addr = a; break;
        case SC_SSP_PAIRING_IND: static_cast<ScSspPairingInd *>(m)->addr = a; break;
        case SC_SSP_JUSTWORKS_IND: static_cast<ScSspJustWorksInd *>(m)->addr = a; break;
        // The compare and notification questions are both filled through the common value
        // structure, so their address must stay at the same offset as in that structure.
        default: static_cast<ScSspValueInd *>(m)->addr = a; break;
        }
        post(scAppQueue, SC_PRIM, m);
        auto out = sent(scQueue);
        // Exactly one answer is required, and the assertion also guards the access to out[0]
        // below.
        ASSERT_EQ(out.size(), 1u) << c.ind;
        EXPECT_EQ(out[0].type(), c.res) << c.ind;
        if (c.res == SC_AUTHORISE_RES) {
            EXPECT_EQ(out[0].as<ScAuthoriseRes>()->accept, 1);
            EXPECT_TRUE(deviceAddrEqual(&out[0].as<ScAuthoriseRes>()->addr, &a));
        } else if (c.res == SC_REBOND_RES) {
            EXPECT_EQ(out[0].as<ScRebondRes>()->accept, 1);
        } else {
            // The four SSP answers are read through one shared layout. They must ask for a bond as
            // well as accept, which the authorise and rebond answers have no check for.
            EXPECT_EQ(out[0].as<ScUserRes>()->accept, 1) << c.ind;
            EXPECT_EQ(out[0].as<ScUserRes>()->bond, 1) << c.ind;
            EXPECT_TRUE(deviceAddrEqual(&out[0].as<ScUserRes>()->addr, &a)) << c.ind;
        }
    }
}

// The legacy PIN: the configured one, the built-in default without one,
// the OBD PIN for an adapter's name; the SSP passkey is the built-in one.
TEST_F(PairApp, PinAnswers)
{
    // Each row is a separate service life. The name decides before the configured PIN does: "My
    // OBDII adapter" gets 9586 although 0000 is stored, and the match works inside a longer name.
    // The last row has the same settings as the second but asks for an SSP passkey, so 0000 turns
    // into 7305.
    struct Case {
        const char *configured;   // "" none
        const char *name;
        bool ssp;
        const char *pin;
    };
    const Case cases[] = {
        {"", "Phone", false, "7305"},
        {"0000", "Phone", false, "0000"},
        {"123456789012345", "Phone", false, "123456789012345"},
        {"0000", "My OBDII adapter", false, "9586"},
        {"0000", "V-LINK", false, "9586"},
        {"0000", "Phone", true, "7305"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.configured) + "/" + c.name);
        // The key is left out altogether for a row without a PIN. It is written before the start
        // because the configuration has to be in place by then.
        if (c.configured[0])
            dovra_config_write(CONFIG_SECTION_CONFIGURE, "passkey", c.configured);
        startAndSettle();
        if (c.ssp) {
            auto *m = static_cast<ScSspPasskeyInd *>(sched_zalloc(sizeof(ScSspPasskeyInd)));
            m->type = SC_SSP_PASSKEY_IND;
            m->addr = phone_addr(2);
            post(scAppQueue, SC_PRIM, m);
        } else {
            legacyRequest(phone_addr(2), c.name);
        }
        EXPECT_EQ(answeredPin(), c.pin);
        // Both kinds of request announce the device on the second terminal with P0 and the
        // address, whichever PIN was chosen.
        EXPECT_EQ(secondLines(), (std::vector<std::string>{"P0" + phone_text(2)}));
        // Removes the stored passkey, so that it cannot answer for the next row.
        restart();
    }
}

TEST_F(PairApp, BuiltInPinsAreSettings)
{
    plat_property_set("persist.hux.pin.default", "2580");
    plat_property_set("persist.hux.pin.obd", "1379");
    startAndSettle();
    legacyRequest(phone_addr(1), "Phone");
    EXPECT_EQ(answeredPin(), "2580");
    legacyRequest(phone_addr(1), "OBDII");
    EXPECT_EQ(answeredPin(), "1379");
    // With no passkey stored, the device-management side reports the same default that the pairing
    // answer used.
    EXPECT_EQ(std::string(pbap_getPinCode()), "2580");
}

TEST_F(PairApp, MalformedPinSettingFallsBackToTheBuiltInValue)
{
    // Seventeen digits are more than the fifteen a PIN may have. The setting is ignored as a whole
    // and not cut to length, so the answer is 9586.
    plat_property_set("persist.hux.pin.obd", "12345678901234567");
    startAndSettle();
    legacyRequest(phone_addr(1), "OBDII");
    EXPECT_EQ(answeredPin(), "9586");
}

TEST_F(PairApp, NoPinInTheLog)
{
    // The capture has to exist before start-up, so that lines logged while the stored PIN is
    // loaded are searched too.
    LogCapture logs;
    dovra_config_write(CONFIG_SECTION_CONFIGURE, "passkey", "4821");
    startAndSettle();
    legacyRequest(phone_addr(1), "Phone");
    EXPECT_EQ(answeredPin(), "4821");
    pairBt(phone_addr(3), "6193");
    // 1.6 s is enough for the delayed bond start, so the command's cancel and bond requests are
    // both there and the log covers that path.
    advance(1600000);
    EXPECT_EQ(sentTypes(scQueue), (std::vector<PrimType>{SC_CANCEL_BOND_REQ, SC_BOND_REQ}));
    // This name is not an adapter name known from the other tests; 6193 comes from the pair
    // command for this address.
    legacyRequest(phone_addr(3), "Adapter");
    EXPECT_EQ(answeredPin(), "6193");
    for (const std::string &l : LogCapture::all()) {
        EXPECT_EQ(l.find("4821"), std::string::npos) << l;
        EXPECT_EQ(l.find("6193"), std::string::npos) << l;
        EXPECT_EQ(l.find("7305"), std::string::npos) << l;
    }
}

TEST_F(PairApp, BondResultsReportAndRecord)
{
    startAndSettle();
    // The request is what supplies the name "Phone A" for the later list entry. Its answer and its
    // P0 line are dropped here, so only the effects of the bond results remain to be compared.
    legacyRequest(phone_addr(1), "Phone A");
    sent(scQueue);
    secondLines();
    bondCfm(SC_RESULT_FAILED, phone_addr(1));
    EXPECT_EQ(lines(), (std::vector<std::string>{"PD0"}));
    EXPECT_EQ(secondLines(), (std::vector<std::string>{"P2" + phone_text(1), "P3" + phone_text(1)}));
    // A failed bond must leave no trace in the stored list, and the flag is the character '0', not
    // the number.
    EXPECT_TRUE(pairList().empty());
    EXPECT_EQ(g_pairedFlag, '0');

    // No new request comes in between, so the name from the first one must survive the failed
    // attempt.
    bondCfm(SC_RESULT_SUCCESS, phone_addr(1));
    EXPECT_EQ(lines(), (std::vector<std::string>{"PD1"}));
    EXPECT_EQ(secondLines(), (std::vector<std::string>{"P1" + phone_text(1), "P3" + phone_text(1)}));
    EXPECT_EQ(pairList(), (std::vector<std::string>{phone_text(1) + " Phone A"}));
    EXPECT_EQ(g_pairedFlag, '1');
}

// A bond that no request of this service came before is listed by its own address.
TEST_F(PairApp, BondWithoutRequestListsItsAddress)
{
    startAndSettle();
    bondCfm(SC_RESULT_SUCCESS, phone_addr(4));
    EXPECT_EQ(pairList(), (std::vector<std::string>{phone_text(4) + " " + phone_text(4)}));
}

// An OBD pairing started by command answers the given PIN once, is stored
// as the OBD entry, and leaves the OBD PIN at its default.
TEST_F(PairApp, ObdPairingByCommand)
{
    // Two phones are stored first to show that the adapter is added behind them and does not
    // disturb their entries.
    storePairs(2);
    startAndSettle();
    pairBt(phone_addr(5), "1234");
    auto first = sent(scQueue);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].type(), SC_CANCEL_BOND_REQ);
    // The bond request is delayed after the cancel. Nothing may be sent 1.4 s after the command,
    // and the request must be out at 1.6 s, so the delay lies between the two.
    advance(1400000);
    EXPECT_TRUE(sent(scQueue).empty());
    advance(200000);
    auto bond = sent(scQueue);
    ASSERT_EQ(bond.size(), 1u);
    EXPECT_EQ(bond[0].type(), SC_BOND_REQ);
    BdAddr five = phone_addr(5);
    EXPECT_TRUE(deviceAddrEqual(&bond[0].as<ScBondReq>()->addr, &five));

    // "Scanner" would not select an OBD PIN by its name, so 1234 can only come from the command.
    legacyRequest(five, "Scanner");
    EXPECT_EQ(answeredPin(), "1234");
    char obd[CONFIG_VALUE_MAX + 1] = {};
    // The adapter's address is already stored here, before any bond result has arrived.
    dovra_config_read(CONFIG_SECTION_CONFIGURE, "obdaddr", obd, sizeof obd);
    EXPECT_EQ(std::string(obd), phone_text(5));
    bondCfm(SC_RESULT_SUCCESS, five);
    EXPECT_EQ(sc_obd_pair_flag.load(), 0);
    // The entry carries the fixed name OBDII instead of the "Scanner" from the request.
    EXPECT_EQ(pairList(), (std::vector<std::string>{phone_text(0) + " Phone 0", phone_text(1) + " Phone 1",
                                                    phone_text(5) + " OBDII"}));
    // The next adapter gets the default OBD PIN again.
    legacyRequest(phone_addr(6), "OBDII");
    EXPECT_EQ(answeredPin(), "9586");
}

TEST_F(PairApp, SecondPairStartReplacesThePendingOne)
{
    startAndSettle();
    pairBt(phone_addr(1), nullptr);
    // The second command comes at 1.0 s, while the first bond start is still waiting. At 2.0 s the
    // first would have been due but must stay silent, and the second is only 1.0 s old. At 2.6 s
    // the second has waited 1.6 s and its bond request is out.
    advance(1000000);
    pairBt(phone_addr(2), nullptr);
    EXPECT_EQ(sentTypes(scQueue), (std::vector<PrimType>{SC_CANCEL_BOND_REQ, SC_CANCEL_BOND_REQ}));
    advance(1000000);
    EXPECT_TRUE(sent(scQueue).empty());
    advance(600000);
    auto bond = sent(scQueue);
    ASSERT_EQ(bond.size(), 1u);
    BdAddr two = phone_addr(2);
    EXPECT_TRUE(deviceAddrEqual(&bond[0].as<ScBondReq>()->addr, &two));
    // Five more seconds prove that the replaced start was dropped and not merely postponed.
    advance(5000000);
    EXPECT_TRUE(sent(scQueue).empty());
}

// A user confirming on the phone keeps the connect attempt alive for 60 s.
TEST_F(PairApp, PairingRearmsTheConnectWatchdogFor60s)
{
    startAndSettle();
    // Armed for 30 s at time zero. The question arrives at 20 s and moves the end to 80 s, so the
    // slot is still taken at 70 s and free at 81 s.
    hfp_connect_watchdog(30);
    advance(20000000);
    auto *m = static_cast<ScSspCompareInd *>(sched_zalloc(sizeof(ScSspCompareInd)));
    m->type = SC_SSP_COMPARE_IND;
    m->addr = phone_addr(1);
    post(scAppQueue, SC_PRIM, m);
    advance(50000000);
    EXPECT_TRUE(get_hfp_tid(HFP_SLOT_CONNECT_WD)) << "still armed 70 s after the first arming";
    advance(11000000);
    EXPECT_FALSE(get_hfp_tid(HFP_SLOT_CONNECT_WD));
}

// A pairing question may extend a running watchdog but must not start one.
TEST_F(PairApp, WithoutAWatchdogNoneIsArmed)
{
    startAndSettle();
    legacyRequest(phone_addr(1), "Phone");
    EXPECT_FALSE(get_hfp_tid(HFP_SLOT_CONNECT_WD));
}

// A failed OOB read hands its buffers to the application, which frees them
// (the leak check of the sanitizer build sees it); a good one is kept and
// replaced by the next.
TEST_F(PairApp, OobDataIsOwned)
{
    startAndSettle();
    // The order matters: the first good result is kept, the failed one must be freed at once, and
    // the second good one has to release the first before taking its place.
    for (uint8_t result : {SC_RESULT_SUCCESS, SC_RESULT_FAILED, SC_RESULT_SUCCESS}) {
        auto *m = static_cast<ScReadLocalOobDataCfm *>(sched_zalloc(sizeof(ScReadLocalOobDataCfm)));
        m->type = SC_READ_LOCAL_OOB_DATA_CFM;
        m->result = result;
        // Both buffers are separate allocations that the message only points to, so freeing the
        // message block alone would leak them.
        m->hashC = static_cast<uint8_t *>(sched_zalloc(SC_OOB_SIZE));
        m->randR = static_cast<uint8_t *>(sched_zalloc(SC_OOB_SIZE));
        m->hashLength = m->randLength = SC_OOB_SIZE;
        post(scAppQueue, SC_PRIM, m);
    }
    EXPECT_TRUE(sent(scQueue).empty());
}

TEST_F(PairApp, UnpairNeedsTheInstance)
{
    // Called before any start, so there is no instance to send through and the call is refused.
    // After the start the same call returns 1 and sends one debond request.
    EXPECT_EQ(unpairBt(phone_addr(1)), -1);
    startAndSettle();
    EXPECT_EQ(unpairBt(phone_addr(1)), 1);
    EXPECT_EQ(sentTypes(scQueue), (std::vector<PrimType>{SC_DEBOND_REQ}));
}

} // namespace
