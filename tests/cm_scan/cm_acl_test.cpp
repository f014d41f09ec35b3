// ACL records on the way up and down, the hands-free reconnect after a
// connection timeout, detach of one or every ACL, and the link status.
#include "apps/hfp_app.h"
#include "apps/spp_app.h"
#include "cm_dm_rig.h"
#include "core/command_channel.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_identity.h"
#include "log_capture.h"
#include "stack/dm/dm_prim.h"

namespace cmtest {
namespace {

// Message type and result code of each confirmation, in order of arrival, so a test can compare a
// whole sequence at once.
typedef std::vector<std::pair<PrimType, uint8_t>> Results;
constexpr uint16_t OP_DETACH = DM_ACL_DETACH_REQ;

// Kept at file level because protected_links receives just an address and a number and has no way
// to reach the fixture.
BdAddr s_protected;
int protected_links(const BdAddr *a, uint32_t) { return deviceAddrEqual(a, &s_protected) ? 1 : 0; }

// Calls the ACL handlers directly with made-up link events, then checks the messages they sent.
// Reading a queue also empties it, so each check sees only what came since the previous one.
class Acl : public CmDmRig {
protected:
    void SetUp() override
    {
        CmDmRig::SetUp();
        // This and the settings below are globals that outlive a test, so each test starts from
        // the same values. With a zero address here, none of the addr(n) devices is protected.
        s_protected = BdAddr{0, 0, 0};
        core_.linkCount = protected_links;
        hfpConnectPending = 0;
        g_sppUser = 2;
        sppConnectAddr = BdAddr{0, 0, 0};
    }
    void up_acl(uint32_t n, uint8_t incoming = 1)
    {
        static const uint16_t sets[6] = {300, 200, 50, 40, 400, 400};
        // The class of device 0x5A020C and the link policy 0x000C are the values the first test
        // expects back in the record.
        cmDmAclOpenedSuccessIndHandler(&d_, ap(n), incoming, 0x5A020C, 0x000C, sets);
    }
    void down_acl(uint32_t n, uint8_t reason)
    {
        BdAddr a = addr(n);
        cmDmAclCloseSuccessIndHandler(&d_, core_, &a, reason);
    }
    void observe(QueueId q)
    {
        CmAclDetachObserveReq r{CM_ACL_DETACH_OBSERVE_REQ, q};
        cmAclDetachObserveHandler(&d_, &r);
    }
    void detach(QueueId q, const BdAddr &a, uint32_t mask)
    {
        // A zero mask stands for the plain request, which has no mask field and ignores
        // protection. The extended one is built on the heap, and the handler leaves it to the
        // caller to free.
        if (mask == 0) {
            CmAclDetachReq r{CM_ACL_DETACH_REQ, q, a};
            cmAclDetachHandler(&d_, core_, &r);
        } else {
            CmAclDetachExtReq *r = cmBuildAclDetachExtReq(q, a, mask);
            cmAclDetachExtHandler(&d_, core_, r);
            pfree(r);
        }
    }
    // Addresses of the detach requests sent.
    std::vector<uint32_t> detached()
    {
        std::vector<uint32_t> laps;
        // The low address part is enough to tell the devices apart, since addr(n) has lap n.
        for (const Rec &r : dm()) {
            EXPECT_EQ(r.type(), OP_DETACH);
            EXPECT_EQ(r.as<DmAclDetachReq>()->reason, 0x13);
            laps.push_back(r.as<DmAclDetachReq>()->addr.lap);
        }
        return laps;
    }
};

TEST_F(Acl, RecordsFilledAndWhatFollowsAnOpening)
{
    observe(other_);
    hfpConnectPending = 1;
    up_acl(1);
    CmAclRecord *r = nullptr;
    // Index 0 shows that the first opening takes the first slot.
    ASSERT_EQ(cmAclRecordFind(&d_, ap(1), &r), 0);
    EXPECT_EQ(r->role, 1);
    EXPECT_EQ(r->linkPolicy, 0x000C);
    EXPECT_EQ(r->lsto, 32000);
    // The opening event brings no handle, so the record holds 0xFFFF at this point.
    EXPECT_EQ(r->handle, 0xFFFF);
    EXPECT_EQ(r->classOfDevice, 0x5A020Cu);
    EXPECT_EQ(r->features[7], 0xFF);
    // The opening moves a pending hands-free connect from 1 to 2.
    EXPECT_EQ(hfpConnectPending, 2);
    auto ind = up(other_);
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(ind[0].type(), CM_ACL_OPEN_IND);
    EXPECT_EQ(ind[0].as<CmAclOpenInd>()->incoming, 1);
    // The connection manager posts follow-up work to its own queue; for this incoming link that is
    // just the features read.
    auto own = up(cmQueue);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].type(), CM_READ_REMOTE_FEATURES_REQ);
    EXPECT_EQ(own[0].as<CmAddrReq>()->queueId, cmQueue);
    EXPECT_EQ(d_.aclVars.roleSwitchWanted, 0);

    // The OBD adapter a bridge client asked for gets a role discovery.
    g_sppUser = 0;
    sppConnectAddr = addr(2);
    up_acl(2, 0);
    own = up(cmQueue);
    // A single message again: the role discovery takes the place of the features read.
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].type(), CM_ROLE_DISCOVERY_REQ);
    EXPECT_EQ(d_.aclVars.roleSwitchWanted, 1);
    ASSERT_EQ(cmAclRecordFind(&d_, ap(2), &r), 1);
    EXPECT_EQ(r->role, 0);

    // A ninth ACL is not recorded.
    for (uint32_t n = 3; n <= 9; n++)
        up_acl(n);
    EXPECT_EQ(cmAclRecordCount(&d_), 8);
    EXPECT_EQ(cmAclRecordFind(&d_, ap(9), nullptr), CM_ACL_NONE);
    // Seven indications since the last look: one for device 2 and six for devices 3 to 8. The
    // ninth opening is not announced either.
    EXPECT_EQ(up(other_).size(), 7u);
}

TEST_F(Acl, ConnectionTimeoutCallsTheHandsFreePhoneBackASecondLater)
{
    up_acl(1);
    up_acl(2);
    // Cleared so that the checks below match only lines logged by the closings.
    LogCapture::clear();
    down_acl(1, 0x13);
    EXPECT_EQ(cmAclRecordFind(&d_, ap(1), nullptr), CM_ACL_NONE);
    EXPECT_TRUE(LogCapture::has("cmDmAclCloseSuccessIndHandler #############reason(13)"));
    // Twice the reconnect delay, so a reconnect wrongly started for reason 0x13 would show by now.
    advance_ms(2000);
    EXPECT_FALSE(LogCapture::has("disconnected_timeout_linkaddr start connect"));
    EXPECT_EQ(d_.aclVars.roleSwitchWanted, 0);

    down_acl(2, 0x08);
    EXPECT_TRUE(LogCapture::has("because cur disconnected, remote devices connect timeout, delay 1s process(1A2B:5E:000002)"));
    // Stopping at 999 ms and then adding 1 ms pins the delay to exactly one second.
    advance_ms(999);
    EXPECT_FALSE(LogCapture::has("disconnected_timeout_linkaddr start connect"));
    advance_ms(1);
    EXPECT_TRUE(LogCapture::has("disconnected_timeout_linkaddr start connect 1A2B:5E:000002"));
    EXPECT_EQ(cmAclRecordCount(&d_), 0);
}

TEST_F(Acl, DetachOfEveryAclSparesProtectedLinksAndRunsOneAtATime)
{
    observe(other_);
    for (uint32_t n = 1; n <= 3; n++)
        up_acl(n);
    // Throws away the three opening indications so that the later count covers detaches only.
    up(other_);
    s_protected = addr(2);
    // A zero address with a mask means every ACL. Only device 1 is asked to detach now; the next
    // request waits for its closing.
    detach(app_, BdAddr{0, 0, 0}, 7);
    EXPECT_EQ(detached(), (std::vector<uint32_t>{1}));
    detach(app_, addr(3), 0);
    // A second request during the run is refused at once with 20 and does not disturb it.
    EXPECT_EQ(results(app_), (Results{{CM_ACL_DETACH_CFM, 20}}));
    down_acl(1, 0x16);
    // The closing of device 1 starts the next detach, which skips protected device 2 and goes to
    // 3.
    EXPECT_EQ(detached(), (std::vector<uint32_t>{3}));
    down_acl(3, 0x16);
    EXPECT_TRUE(dm().empty());
    auto got = up(app_);
    // The requester hears of each closed link, then gets one confirmation for the whole run, after
    // the last closing.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].type(), CM_ACL_DETACH_IND);
    EXPECT_EQ(got[0].as<CmAclDetachInd>()->addr.lap, addr(1).lap);
    EXPECT_EQ(got[0].as<CmAclDetachInd>()->reason, 0x16);
    EXPECT_EQ(got[1].as<CmAclDetachInd>()->addr.lap, addr(3).lap);
    EXPECT_EQ(got[2].type(), CM_ACL_DETACH_CFM);
    EXPECT_EQ(got[2].as<CmResultCfm>()->result, 0);
    EXPECT_EQ(up(other_).size(), 2u);

    // The protected one alone, and nothing at all.
    detach(app_, addr(2), 7);
    detach(app_, addr(5), 0);
    // Both get 28: device 2 is spared because of its mask, and device 5 has no record.
    EXPECT_EQ(results(app_), (Results{{CM_ACL_DETACH_CFM, 28}, {CM_ACL_DETACH_CFM, 28}}));
    // Without protection it goes; the observer is told once when it is also the requester.
    detach(other_, addr(2), 0);
    EXPECT_EQ(detached(), (std::vector<uint32_t>{2}));
    down_acl(2, 0x13);
    // Device 2 closes for a queue that is both observer and requester, yet there is one
    // indication, not two.
    EXPECT_EQ(up_types(other_), (std::vector<PrimType>{CM_ACL_DETACH_IND, CM_ACL_DETACH_CFM}));
}

TEST_F(Acl, LinkStatusFromTheRecords)
{
    up_acl(1);
    cmAclModeChanged(&d_, ap(1), 2, 0x0320);
    cmAclModeChanged(&d_, ap(7), 3, 0x0100);   // no record: nothing
    CmAclRecord *r = nullptr;
    cmAclRecordFind(&d_, ap(1), &r);
    EXPECT_EQ(r->interval, 0x0320);
    // Device 1 has a record and device 2 has none, which covers the good and the failing answer in
    // one pass.
    for (uint32_t n : {1u, 2u}) {
        CmReadLinkStatusReq q{CM_READ_LINK_STATUS_REQ, app_, addr(n)};
        cmReadLinkStatusReqHandler(&d_, &q);
    }
    auto got = up(app_);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].as<CmReadLinkStatusCfm>()->status, 2);
    EXPECT_EQ(got[0].as<CmReadLinkStatusCfm>()->result, 0);
    EXPECT_EQ(got[1].as<CmReadLinkStatusCfm>()->result, 28);
    // Two releases for two requests, so the failed read is counted as well.
    EXPECT_EQ(dm_releases(), 2);
}

} // namespace
} // namespace cmtest
