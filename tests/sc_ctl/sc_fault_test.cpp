// The replay, the stale-answer filter and a simple pairing that finishes
// before the peer's link is known.
#include "sc_rig.h"

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim_types.h"
#include "drivers/profile_managers/security_controller/sc_cm_link.h"
#include "stack/common/sc_db_file.h"

namespace sctest {
namespace {

class ScFaultTest : public ScTest {
protected:
    void pin_request(const BdAddr &a)
    {
        auto *r = dm<DmSmPinRequestInd>(DM_SM_PIN_REQUEST_IND, a);
        r->cod = 0x200404;
        post(CLASS_DM, r);
    }
    void search_has_no_name(const BdAddr &a)
    {
        auto *s = primNew<ScSdRemoteNameCfm>(SC_SD_REMOTE_NAME_CFM);
        s->result = 55;
        s->addr = a;
        post(SD_PRIM, s);
    }
    ScCmReadRemoteNameCfm *name_cfm(const BdAddr &a, const char *name)
    {
        auto *n = primNew<ScCmReadRemoteNameCfm>(CM_READ_REMOTE_NAME_CFM);
        n->addr = a;
        std::strncpy(n->name, name, sizeof(n->name) - 1);
        return n;
    }
};

TEST_F(ScFaultTest, ReplayedIoCapabilityResponseDoesNotReplaySavedRequestsForEver)
{
    ready();
    BdAddr a = phone(0x21), b = phone(0x22);
    acl_opened(a);
    pin_request(a);              // remote legacy bonding, a user interaction pending
    io_response(a, 1, 5);        // saved: the IO capability exchange comes later
    post(SC_PRIM, scBuildBondReq(scAppQueue, b));   // saved
    name_lookup(a, "A");
    post(SC_PRIM, scBuildPasskeyRes(1, a, 4, reinterpret_cast<const uint8_t *>("1111"), 1, 0));
    cm();
    sched_post_message(scQueue, CLASS_DM, dm<DmSmLinkKeyInd>(DM_SM_LINK_KEY_IND, a));
    // Ends the legacy bonding; the replayed response starts a remote one.
    EXPECT_LT(sched_run_until_idle(10000), 10000u);
    EXPECT_EQ(inst()->state, SC_ST_REMOTE_BONDING);
    EXPECT_EQ(inst()->restoreFlag, 0);
    EXPECT_TRUE(of(cm(), CM_SM_REBOND_REQ).empty());
    // The queue is read again while the bond request waits.
    post(SC_PRIM, scBuildSetOptionsReq(2));
    EXPECT_EQ(inst()->options, 2u);
    io_request(a);
    auto *done = dm<DmSmSimplePairingCompleteInd>(DM_SM_SIMPLE_PAIRING_COMPLETE_IND, a);
    done->status = 5;
    post(CLASS_DM, done);
    std::vector<CmCall> c = of(cm(), CM_SM_REBOND_REQ);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].addr.lap, b.lap);
}

TEST_F(ScFaultTest, LateNameOfAnEndedProcedureIsDroppedAndTheNextOneGetsItsOwn)
{
    ready();
    BdAddr a = phone(0x31), trusted = phone(0x32), b = phone(0x33);
    bond_record(trusted, 4, 1);
    acl_opened(a);
    pin_request(a);   // its name is being looked up
    post(CLASS_DM, dm<DmSmAuthoriseInd>(DM_SM_AUTHORISE_IND, trusted));   // saved
    // The link goes and the search manager answers late, both queued
    // together: the late answer is the first message after the replay.
    sched_post_message(scQueue, CLASS_DM, dm<DmAclClosedInd>(DM_ACL_CLOSED_IND, a));
    auto *late = primNew<ScSdRemoteNameCfm>(SC_SD_REMOTE_NAME_CFM);
    late->result = 55;
    late->addr = a;
    sched_post_message(scQueue, SD_PRIM, late);
    run();
    EXPECT_EQ(inst()->state, SC_ST_READY);
    EXPECT_EQ(of(cm(), CM_SM_AUTHORISE_RES).size(), 1u);   // the saved request ran
    up();
    acl_opened(b);
    pin_request(b);
    search_has_no_name(b);
    ASSERT_EQ(of(cm(), CM_READ_REMOTE_NAME_REQ).size(), 1u);
    post(CM_PRIM, name_cfm(b, "Second"));
    std::vector<Up> u = of(up(), SC_PASSKEY_IND);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_STREQ(u[0].as<ScPasskeyInd>()->name, "Second");
}

TEST_F(ScFaultTest, SimplePairingFinishedBeforeTheLinkWaitsForIt)
{
    ready();
    enum End { ACL_UP, ACL_GONE, TIMER };
    uint32_t lap = 0x40;
    for (End end : {ACL_UP, ACL_GONE, TIMER}) {
        BdAddr a = phone(++lap), next = phone(lap + 0x100);
        io_response(a, 1, 5);   // numeric comparison started by the phone
        io_request(a);
        auto *conf = dm<DmSmUserConfirmRequestInd>(DM_SM_USER_CONFIRM_REQUEST_IND, a);
        conf->cod = 0x5A020C;
        post(CLASS_DM, conf);
        name_lookup(a, "Phone");
        ASSERT_EQ(of(up(), SC_SSP_COMPARE_IND).size(), 1u);
        post(SC_PRIM, scBuildSspCompareRes(1, a, 1, 0));
        link_key(a, 5, 0x66);   // the peer's link is not known yet
        post(SC_PRIM, scBuildBondReq(scAppQueue, next));   // saved behind it
        EXPECT_TRUE(of(up(), SC_BOND_IND).empty());
        EXPECT_EQ(inst()->state, SC_ST_REMOTE_BONDING);
        cm();
        if (end == ACL_UP)
            acl_opened(a);
        else if (end == ACL_GONE)
            acl_closed(a);
        else
            advance_ms(28000);
        std::vector<Up> u = of(up(), SC_BOND_IND, hfpAppQueue);
        ASSERT_EQ(u.size(), 1u) << end;
        EXPECT_EQ(u[0].as<ScBondInd>()->result, end == ACL_UP ? 0 : SC_RESULT_FAILED) << end;
        ScDbRecord rec;
        EXPECT_EQ(scDbRead(&a, &rec), end == ACL_UP ? 1 : 0) << end;
        std::vector<CmCall> c = of(cm(), CM_SM_REBOND_REQ);
        ASSERT_EQ(c.size(), 1u) << end;
        EXPECT_EQ(c[0].addr.lap, next.lap);
        bonding_cfm(next, 5);
        up();
        cm();
        EXPECT_EQ(inst()->state, SC_ST_READY);
    }
}

} // namespace
} // namespace sctest
