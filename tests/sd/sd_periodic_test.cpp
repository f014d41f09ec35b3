// Periodic searches: the cycle and window times, reports with the periodic
// bit once per entry, the filters of the periodic flags, the end of a window
// when an exchange waits, and the stop.
#include "sd_rig.h"

namespace sdtest {
namespace {

class SdPeriodicTest : public SdTest {
protected:
    // The base must run first: it creates the scheduler and the task that loadBonds posts to. The
    // final take() drops the start-up messages, so each test sees only its own.
    void SetUp() override
    {
        SdTest::SetUp();
        loadBonds({bond(0xB0, "Bonded phone", 0x5A020C, 1)});
        take();
    }
    std::vector<Msg> cmOf(const std::vector<Msg> &v, PrimType type) { return of(v, CM_PRIM, type); }
    // Result of the single confirm of this type. EXPECT is used because a fatal assertion cannot
    // stand in a function that returns a value; 0xFF is the stand-by when no confirm came.
    uint8_t result(const std::vector<Msg> &v, PrimType type)
    {
        std::vector<Msg> cfm = of(v, SD_PRIM, type);
        EXPECT_EQ(cfm.size(), 1u);
        return cfm.empty() ? 0xFF : cfm[0].as<SdResultCfm>()->result;
    }
    void periodic(QueueId q, uint32_t cycleMs, uint32_t windowMs, uint32_t flags)
    {
        toSd(SD_PRIM, sdBuildPeriodicSearchReq(q, cycleMs, windowMs, flags, 128, 0, 0));
    }
};

TEST_F(SdPeriodicTest, WindowsRunEachCycleAndReportEachDeviceOncePerEntry)
{
    periodic(app(), 0, 0, 0);   // 30 s cycle, 10 s window
    std::vector<Msg> m = take();
    EXPECT_EQ(result(m, SD_PERIODIC_SEARCH_CFM), SD_RESULT_SUCCESS);
    // The request alone starts no inquiry; the first window opens one full cycle later.
    EXPECT_TRUE(cmOf(m, CM_INQUIRY_START_REQ).empty());
    // The queue already has an entry, so a second request is refused and the first stays in force.
    periodic(app(), 0, 0, 0);
    EXPECT_EQ(result(take(), SD_PERIODIC_SEARCH_CFM), SD_RESULT_BUSY);

    // One millisecond short of the cycle, then the last one, to pin the exact start.
    advance_ms(29999);
    EXPECT_TRUE(cmOf(take(), CM_INQUIRY_START_REQ).empty());
    advance_ms(1);
    m = take();
    ASSERT_EQ(cmOf(m, CM_INQUIRY_START_REQ).size(), 1u);
    EXPECT_EQ(cmOf(m, CM_INQUIRY_START_REQ)[0].as<CmInquiryStartReq>()->lap, 0x9E8B33u);

    heard(0xA1, eirName("Phone"));
    heard(0xB0);
    m = take();
    std::vector<const SdSearchDeviceInd *> r = reports(m, app());
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(is(r[0]->addr, 0xA1));
    EXPECT_EQ(r[0]->status, SD_STATUS_PERIODIC);
    EXPECT_EQ(nameOf(r[0]->info, r[0]->infoLength), "Phone");
    EXPECT_EQ(r[1]->status, SD_STATUS_PERIODIC | SD_STATUS_BONDED | SD_STATUS_TRUSTED);

    advance_ms(10000);
    EXPECT_EQ(cmOf(take(), CM_INQUIRY_CANCEL_REQ).size(), 1u) << "the window ends the inquiry";
    // 10 s of window and 20 s of pause make 30 s, so the cycle counts from one window start to the
    // next.
    advance_ms(20000);
    EXPECT_EQ(cmOf(take(), CM_INQUIRY_START_REQ).size(), 1u);
    heard(0xA1, eirName("Phone"));
    heard(0xA2, eirName("Second phone"));
    // The vector from take() is gone after this statement, but the pointers stay valid because the
    // rig keeps the messages until TearDown.
    r = reports(take(), app());
    ASSERT_EQ(r.size(), 1u) << "a device goes to an entry once";
    EXPECT_TRUE(is(r[0]->addr, 0xA2));

    // The stop arrives while the second window is open, so it must also cancel the running
    // inquiry. With no entry left, the second stop is answered busy.
    toSd(SD_PRIM, sdBuildQueueReq(SD_PERIODIC_SEARCH_STOP_REQ, app()));
    m = take();
    EXPECT_EQ(result(m, SD_PERIODIC_SEARCH_STOP_CFM), SD_RESULT_SUCCESS);
    EXPECT_EQ(cmOf(m, CM_INQUIRY_CANCEL_REQ).size(), 1u);
    toSd(SD_PRIM, sdBuildQueueReq(SD_PERIODIC_SEARCH_STOP_REQ, app()));
    EXPECT_EQ(result(take(), SD_PERIODIC_SEARCH_STOP_CFM), SD_RESULT_BUSY);
    // Two full cycles, enough for a leftover timer to show itself.
    advance_ms(60000);
    EXPECT_TRUE(cmOf(take(), CM_INQUIRY_START_REQ).empty()) << "without entries the cycle stops";
}

// Bonded devices are reported by default and nameless ones are not; each flag turns one of these
// around.
TEST_F(SdPeriodicTest, FlagsChooseBondedAndNamelessDevices)
{
    const struct {
        const char *what;
        uint32_t flags;
        bool bondedReported;
        bool namelessReported;
    } cases[] = {
        {"defaults", 0, true, false},
        {"skip bonded", SD_PERIODIC_SKIP_BONDED, false, false},
        {"nameless too", SD_PERIODIC_REPORT_NAMELESS, true, true},
    };
    // Raised before each use, so the cases use 0xC1, 0xC2 and 0xC3 and none meets a device an
    // earlier case has heard.
    uint32_t lap = 0xC0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        periodic(app(), 1000, 500, k.flags);
        advance_ms(1000);
        ASSERT_EQ(cmOf(take(), CM_INQUIRY_START_REQ).size(), 1u);
        heard(0xB0);
        heard(++lap);   // no name: read, and the read fails
        std::vector<Msg> m = take();
        ASSERT_EQ(cmOf(m, CM_READ_REMOTE_NAME_REQ).size(), 1u);
        nameRead(lap, 4, "");
        // The bonded device can be reported before the name read ends and the nameless one only
        // after it, so both batches are joined before the check.
        std::vector<Msg> after = take();
        m.insert(m.end(), after.begin(), after.end());
        bool bonded = false, nameless = false;
        for (const SdSearchDeviceInd *r : reports(m, app())) {
            bonded |= is(r->addr, 0xB0);
            nameless |= is(r->addr, lap);
        }
        EXPECT_EQ(bonded, k.bondedReported);
        EXPECT_EQ(nameless, k.namelessReported);
        // Removes the entry; otherwise the next case's request would be refused as busy.
        toSd(SD_PRIM, sdBuildQueueReq(SD_PERIODIC_SEARCH_STOP_REQ, app()));
        take();
    }
}

// A service query from another requester takes precedence over an open window: the inquiry is
// cancelled at once instead of running its 800 ms.
TEST_F(SdPeriodicTest, WaitingExchangeEndsTheWindowAndRunsAfterIt)
{
    periodic(app(), 1000, 800, 0);
    advance_ms(1000);
    ASSERT_EQ(cmOf(take(), CM_INQUIRY_START_REQ).size(), 1u);
    toSd(SD_PRIM, sdBuildServiceQueryReq(other(), dev(0xB0), 0));
    std::vector<Msg> m = take();
    EXPECT_EQ(cmOf(m, CM_INQUIRY_CANCEL_REQ).size(), 1u);
    // The rig sends no reply to the cancel, so the manager has to start the query without waiting
    // for one.
    EXPECT_EQ(cmOf(m, CM_SDC_SEARCH_REQ).size(), 1u) << "the saved query runs once the manager is idle";
    // A cycle while the query runs starts no window.
    advance_ms(1000);
    EXPECT_TRUE(cmOf(take(), CM_INQUIRY_START_REQ).empty());
}

} // namespace
} // namespace sdtest
