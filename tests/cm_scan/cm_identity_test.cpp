// Identity requests: the remote name with the cache and its cancels, the
// local address and name (also start-up's read for the EIR), and the remote
// version, each answered from the device manager's confirm.
#include <cstring>
#include <string>

#include "cm_dm_rig.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_identity.h"
#include "drivers/profile_managers/connection_manager/cm_scan_cache.h"
#include "stack/dm/dm_prim.h"

namespace cmtest {
namespace {

// Compared as a whole list, so a missing, extra or reordered request to the device manager fails
// the check.
typedef std::vector<uint16_t> Ops;
constexpr uint16_t OP_REMOTE_NAME = 0x0419;
constexpr uint16_t OP_REMOTE_NAME_CANCEL = 0x7001;
constexpr uint16_t OP_READ_CLOCK_OFFSET = 0x041F;
constexpr uint16_t OP_READ_BD_ADDR = 0x1009;
constexpr uint16_t OP_READ_LOCAL_NAME = 0x0C14;
constexpr uint16_t OP_WRITE_EIR = 0x7018;
constexpr uint16_t OP_REMOTE_VERSION = 0x041D;

// The stub below has no object to read from, so its count sits at file scope and outlasts a test;
// SetUp has to zero it.
int s_links = 0;
// Ignores both arguments: whatever address and mask are asked about, the answer is s_links.
int links(const BdAddr *, uint32_t) { return s_links; }

// Each helper calls a handler directly, in the place of the core, so a test decides when a confirm
// arrives and with what status. The up and dm lists are emptied by reading them, which is why a
// bare dm() stands before some checks.
class Identity : public CmDmRig {
protected:
    void SetUp() override
    {
        // The base set-up goes first, so the link-count stub is laid over whatever it prepares.
        CmDmRig::SetUp();
        s_links = 0;
        core_.linkCount = links;
    }
    // The request is freed before a confirm arrives, so the handler must keep the queue and
    // address itself for the later answer.
    void read_name(QueueId q, const BdAddr &a)
    {
        CmReadRemoteNameReq *r = cmBuildReadRemoteNameReq(q, a);
        cmReadRemoteNameReqHandler(&d_, r);
        pfree(r);
    }
    // Returns 1 when the cancel matched the running read by requester and address, 0 when it did
    // not and the caller must deal with it.
    int cancel_name(QueueId q, const BdAddr &a)
    {
        CmAddrReq *r = cmBuildCancelReadRemoteNameReq(q, a);
        int mine = cmCancelReadRemoteNameReqHandler(&d_, core_, r);
        pfree(r);
        return mine;
    }
    void name_cfm(uint8_t status, const BdAddr &a, const char *name)
    {
        DmRemoteNameCfm c{DM_REMOTE_NAME_CFM, 0, status, a, {}};
        // At most 32 bytes are copied and no terminator; for a shorter text the zeroed struct
        // supplies it.
        memcpy(c.name, name, strnlen(name, 32));
        cmHciRemoteNameStatusHandler(&d_, core_, &c);
    }
    // The confirm handled and freed as the core frees it.
    int read_local_name(uint8_t status, const std::string &text)
    {
        DmReadLocalNameCfm *c = local_name(status, text);
        int r = cmReadLocalNameCfmHandler(&d_, core_, c);
        pfree(c);
        return r;
    }
    CmReadRemoteNameCfm name_answer(QueueId q)
    {
        auto v = up(q);
        EXPECT_EQ(v.size(), 1u);
        // EXPECT_EQ does not leave the function, so this guard keeps v[0] from being read in an
        // empty list.
        if (v.size() != 1 || v[0].type() != CM_READ_REMOTE_NAME_CFM)
            return {};
        return *v[0].as<CmReadRemoteNameCfm>();
    }
    // The DM's name blocks for a text (32 bytes each).
    static DmReadLocalNameCfm *local_name(uint8_t status, const std::string &text)
    {
        auto *c = static_cast<DmReadLocalNameCfm *>(sched_zalloc(sizeof(DmReadLocalNameCfm)));
        c->type = DM_READ_LOCAL_NAME_CFM;
        c->status = status;
        // The + 1 makes room for the terminator: 70 characters need 71 bytes, so three blocks; 32
        // characters get a second, zero block; an empty text still gets one.
        for (size_t b = 0; b * 32 < text.size() + 1 && b < 8; b++) {
            c->ret.name[b] = static_cast<uint8_t *>(sched_zalloc(32));
            memcpy(c->ret.name[b], text.data() + b * 32, std::min<size_t>(32, text.size() - std::min(text.size(), b * 32)));
        }
        return c;
    }
};

TEST_F(Identity, RemoteNameReadAnsweredCopiedAndTheCacheCleared)
{
    BdAddr a = addr(1);
    read_name(app_, a);
    EXPECT_EQ(dm_types(), Ops{OP_REMOTE_NAME});
    name_cfm(0, a, "Pixel-Test");
    CmReadRemoteNameCfm c = name_answer(app_);
    EXPECT_EQ(c.result, 0);
    EXPECT_TRUE(deviceAddrEqual(&c.addr, &a));
    EXPECT_STREQ(c.name, "Pixel-Test");
    auto copy = up(sdQueue);
    ASSERT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy[0].type(), CM_REMOTE_NAME_COPY_IND);
    EXPECT_STREQ(copy[0].as<CmRemoteNameCopyInd>()->name, "Pixel-Test");
    EXPECT_EQ(dm_types(), Ops{DM_CLEAR_PARAM_CACHE_REQ});
    // The clear is only requested so far; the device manager is released by its confirm, not by
    // the answer to the requester.
    EXPECT_EQ(dm_releases(), 0);
    cmClearParamCacheCfmHandler(&d_);
    EXPECT_EQ(dm_releases(), 1);

    // The search manager's own read is not copied back to it; with links up
    // the clock offset is refreshed first.
    s_links = 1;
    read_name(sdQueue, a);
    dm();
    name_cfm(0, a, "Pixel-Test");
    EXPECT_EQ(up(sdQueue).size(), 1u);
    EXPECT_EQ(dm_types(), Ops{OP_READ_CLOCK_OFFSET});
    cmReadClockOffsetCfmHandler(&d_, 0, &a, 0x1234);
    // The first read went straight to the name request, so this address was not cached then; the
    // confirm has to create the entry, not just update one.
    EXPECT_EQ(cmParamCacheLookup(&d_.cache, &a)->clockOffset, 0x1234);
    EXPECT_EQ(dm_types(), Ops{DM_CLEAR_PARAM_CACHE_REQ});
}

TEST_F(Identity, RemoteNameFailuresByStatus)
{
    BdAddr a = addr(2);
    // Status 2 gives 63, the result a cancelled read also gets; 0x40 gives the fallback 31.
    const struct {
        uint8_t status, result;
        bool attemptLog;
    } cases[] = {{2, 63, false}, {4, 7, true}, {8, 7, true}, {5, 18, false}, {7, 33, false}, {9, 8, false},
                 {12, 20, false}, {34, 1, false}, {16, 7, true}, {0x40, 31, false}};
    for (const auto &c : cases) {
        read_name(app_, a);
        dm();
        // A name is handed in with the failing status to show that it does not reach the answer.
        name_cfm(c.status, a, "ignored");
        CmReadRemoteNameCfm got = name_answer(app_);
        EXPECT_EQ(got.result, c.result) << (int)c.status;
        EXPECT_STREQ(got.name, "");
        EXPECT_TRUE(up(sdQueue).empty());
        EXPECT_EQ(dm_types(), Ops{DM_CLEAR_PARAM_CACHE_REQ});
        cmClearParamCacheCfmHandler(&d_);
    }
    // One release for each of the ten cases: a failed read clears the parameters and lets go of
    // the device manager like a good one.
    EXPECT_EQ(dm_releases(), 10);
}

TEST_F(Identity, CachedParametersWrittenFirstAndACancelMeanwhile)
{
    BdAddr a = addr(3);
    // With an entry present the read becomes a chain: clock offset written, its confirm writes the
    // page mode, and that confirm sends the name request.
    cmParamCacheStore(&d_.cache, &a, 0x2222, 1, 0);
    read_name(app_, a);
    auto sent = dm();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type(), DM_WRITE_CACHED_CLOCK_OFFSET_REQ);
    EXPECT_EQ(sent[0].as<DmWriteCachedClockOffsetReq>()->clockOffset, 0x2222);
    cmWriteCachedClockOffsetCfmHandler(&d_);
    sent = dm();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type(), DM_WRITE_CACHED_PAGE_MODE_REQ);
    EXPECT_EQ(sent[0].as<DmWriteCachedPageModeReq>()->pageScanMode, 1);
    EXPECT_EQ(sent[0].as<DmWriteCachedPageModeReq>()->pageScanRepMode, 0);
    // A cancel from another requester is not this read's.
    EXPECT_EQ(cancel_name(other_, a), 0);
    // The name request has not been sent yet, so there is nothing to cancel at the controller; the
    // cancel is only noted, and the next confirm acts on it.
    EXPECT_EQ(cancel_name(app_, a), 1);
    EXPECT_TRUE(dm().empty());
    s_links = 1;
    // Here the name request would go out; the noted cancel turns this step into the answer 63 and
    // the clean-up.
    cmWriteCachedPageModeCfmHandler(&d_, core_);
    CmReadRemoteNameCfm c = name_answer(app_);
    EXPECT_EQ(c.result, 63);
    EXPECT_STREQ(c.name, "");
    // The cancel being finished skips the clock-offset read.
    EXPECT_EQ(dm_types(), Ops{DM_CLEAR_PARAM_CACHE_REQ});
    cmClearParamCacheCfmHandler(&d_);
    EXPECT_EQ(dm_releases(), 1);
    // Both flags must be back at 0, or the next read would be taken for running or cancelled.
    EXPECT_EQ(d_.identity.nameRunning, 0);
    EXPECT_EQ(d_.identity.nameCancelFinishing, 0);

    read_name(app_, a);
    cmWriteCachedClockOffsetCfmHandler(&d_);
    cmWriteCachedPageModeCfmHandler(&d_, core_);
    // Nothing was drained since the read began, so the three requests show in order. The cached
    // values are written again, so the entry outlives the clear sent to the device manager.
    EXPECT_EQ(dm_types(), (Ops{DM_WRITE_CACHED_CLOCK_OFFSET_REQ, DM_WRITE_CACHED_PAGE_MODE_REQ, OP_REMOTE_NAME}));
}

TEST_F(Identity, CancelOfASentReadNeedsAVersionTwoController)
{
    BdAddr a = addr(4);
    for (uint8_t version : {1, 2}) {
        core_.versionByte = version;
        read_name(app_, a);
        dm();
        EXPECT_EQ(cancel_name(app_, addr(5)), 0);
        EXPECT_EQ(cancel_name(app_, a), 1);
        // Version 1 sends nothing, yet the cancel was accepted: the read is left to end by itself,
        // and its confirm brings the answer in both versions.
        EXPECT_EQ(dm_types(), version >= 2 ? Ops{OP_REMOTE_NAME_CANCEL} : Ops{});
        name_cfm(2, a, "");
        EXPECT_EQ(name_answer(app_).result, 63);
        dm();
        cmClearParamCacheCfmHandler(&d_);
    }
    // Not running any more: the caller's purge takes over.
    EXPECT_EQ(cancel_name(app_, a), 0);
    cmRemoteNameCancelledSend(app_, &a);
    EXPECT_EQ(name_answer(app_).result, 63);
}

TEST_F(Identity, LocalAddressNameAndRemoteVersion)
{
    CmQueueReq *q = cmBuildReadLocalBdAddrReq(app_);
    cmReadLocalBdAddrReqHandler(&d_, q);
    EXPECT_EQ(dm_types(), Ops{OP_READ_BD_ADDR});
    // One request, two confirms: the requester has to be remembered beyond the first answer. The
    // failing status must give the zero address although the confirm carries one.
    for (uint8_t status : {0, 3}) {
        DmReadBdAddrCfm c{DM_READ_BD_ADDR_CFM, 0, status, {addr(0x77)}};
        cmReadLocalBdAddrCfmHandler(&d_, &c);
        auto v = up(app_);
        ASSERT_EQ(v.size(), 1u);
        BdAddr want = status ? BdAddr{0, 0, 0} : addr(0x77);
        EXPECT_TRUE(deviceAddrEqual(&v[0].as<CmReadLocalBdAddrCfm>()->addr, &want));
    }
    pfree(q);

    // The address request's builder serves for the name read too, since the handler is called
    // directly.
    q = cmBuildReadLocalBdAddrReq(other_);
    cmReadLocalNameReqHandler(&d_, q);
    pfree(q);
    EXPECT_EQ(dm_types(), Ops{OP_READ_LOCAL_NAME});
    std::string seventy;
    for (int i = 0; i < 70; i++)
        seventy.push_back((char)('a' + i % 26));
    EXPECT_EQ(read_local_name(0, seventy), 0);
    auto v = up(other_);
    ASSERT_EQ(v.size(), 1u);
    // The text spans three blocks, and the answer keeps 40 characters: 32 of the first block and 8
    // of the second.
    EXPECT_EQ(std::string(v[0].as<CmReadLocalNameCfm>()->name), seventy.substr(0, 40));
    EXPECT_EQ(read_local_name(3, seventy), 0);
    v = up(other_);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_STREQ(v[0].as<CmReadLocalNameCfm>()->name, "");

    CmAddrReq *r = cmBuildRoleDiscoveryReq(app_, addr(9));
    r->type = CM_READ_REMOTE_VERSION_REQ;
    cmReadRemoteVersionReqHandler(&d_, r);
    pfree(r);
    EXPECT_EQ(dm_types(), Ops{OP_REMOTE_VERSION});
    const struct {
        uint8_t status, result;
    } cases[] = {{0, 0}, {2, 28}, {12, 20}, {33, 20}, {36, 20}, {3, 30}, {4, 31}};
    for (const auto &c : cases) {
        // The version and manufacturer are filled in for failures too, so the zeros expected below
        // come from the handler.
        DmReadRemoteVersionCfm cfm{DM_READ_REMOTE_VERSION_CFM, 0, c.status, addr(9), 8, 0x005D, 0x8761};
        cmReadRemoteVersionCfmHandler(&d_, &cfm);
        v = up(app_);
        ASSERT_EQ(v.size(), 1u);
        auto *a = v[0].as<CmReadRemoteVersionCfm>();
        EXPECT_EQ(a->result, c.result);
        EXPECT_EQ(a->version, c.status ? 0 : 8);
        EXPECT_EQ(a->manufacturer, c.status ? 0 : 0x005D);
    }
    // Two address, two name and seven version confirms, each releasing once whether it succeeded
    // or failed.
    EXPECT_EQ(dm_releases(), 2 + 2 + 7);
}

// Start-up reads the local name for the response: with it the response is
// written (its confirm goes on with start-up); without it start-up goes on
// at once, keeping the lock, and no one is answered.
TEST_F(Identity, StartupNameReadFeedsTheResponseOrIsSkipped)
{
    core_.startingUp = 1;
    d_.eir = cmEirRecordNew();
    // The 1 tells the caller to go on with start-up itself; the 0 below means that a write is
    // under way and its confirm will do so.
    EXPECT_EQ(read_local_name(0x0C, "ignored"), 1);
    EXPECT_TRUE(dm().empty());
    EXPECT_TRUE(up(app_).empty());
    EXPECT_EQ(dm_releases(), 0);
    EXPECT_EQ(d_.eir->name, nullptr);

    EXPECT_EQ(read_local_name(0, "HU-1234"), 0);
    auto v = dm();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].type(), OP_WRITE_EIR);
    // The leading 8 counts the 0x09 byte and the seven characters, not itself.
    const uint8_t want[] = {0x08, 0x09, 'H', 'U', '-', '1', '2', '3', '4'};
    EXPECT_EQ(memcmp(v[0].as<DmWriteEirReq>()->data[0], want, sizeof want), 0);
    EXPECT_STREQ(d_.eir->name, "HU-1234");
    EXPECT_EQ(dm_releases(), 0);
    EXPECT_EQ(d_.requester, cmQueue);
}

} // namespace
} // namespace cmtest
