// Searches as the device-management application runs them: reports, name
// reads and their guard, stop, duration, joining, the limit and cleanup.
#include "sd_rig.h"

#include <cstring>

namespace sdtest {
namespace {

// Each test here drives the search task with primitives and inspects what it sends out. A request
// goes in through search() or toSd(), then heard(), nameRead() and advance_ms() play the radio,
// the name reads and the clock. take() hands over the messages sent since the previous take(), so
// a bare take() marks the point from which the next check counts. Messages to the connection
// manager are picked out by cmOf(), those to a requester by reports() and closes(). SetUp() gives
// the tests one bonded device, 0xB0, and discards the start-up traffic.
class SdSearchTest : public SdTest {
protected:
    void SetUp() override
    {
        SdTest::SetUp();
        loadBonds({bond(0xB0, "Bonded phone", 0x5A020C, 1)});
        take();
    }
    std::vector<Msg> cmOf(const std::vector<Msg> &v, PrimType type) { return of(v, CM_PRIM, type); }
};

TEST_F(SdSearchTest, ApplicationSearchReportsEachDeviceOnceWithNameAndServices)
{
    search(app());
    std::vector<Msg> m = take();
    std::vector<Msg> start = cmOf(m, CM_INQUIRY_START_REQ);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].as<CmInquiryStartReq>()->lap, 0x9E8B33u);
    EXPECT_EQ(start[0].as<CmInquiryStartReq>()->queueId, sdQueue);

    const std::string fifty(50, 'N');
    std::vector<uint8_t> eir = eirName(fifty);
    // The list holds five UUIDs but the report is expected to carry four of them, in an order of
    // its own: 0x1800 is left out. The name is likewise cut, from 50 characters to 40.
    std::vector<uint8_t> list = eirUuid16(0x03, {0x110A, 0x111F, 0x112F, 0x1200, 0x1800});
    eir.insert(eir.end(), list.begin(), list.end());
    heard(0xA1, eir);
    heard(0xA1, eir);   // heard twice in one inquiry
    // No response data comes with this device, so the name in its report can only be the one
    // loaded with the bond in SetUp().
    heard(0xB0, {}, 0x5A020C, -40);
    m = take();
    std::vector<const SdSearchDeviceInd *> r = reports(m, app());
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(is(r[0]->addr, 0xA1));
    EXPECT_EQ(nameOf(r[0]->info, r[0]->infoLength), fifty.substr(0, 40));
    // Mask order: j first, then the four masks.
    EXPECT_EQ(uuidsOf(r[0]->info, r[0]->infoLength), (std::vector<uint16_t>{0x1200, 0x110A, 0x112F, 0x111F}));
    EXPECT_EQ(r[0]->status, 0u);
    // heard() got neither class nor RSSI for 0xA1, so this value and the class below are the rig's
    // defaults. Tests that depend on signal strength must pass their own.
    EXPECT_EQ(r[0]->rssi, -60);
    EXPECT_EQ(r[0]->cod, 0x5A020Cu);
    EXPECT_EQ(nameOf(r[1]->info, r[1]->infoLength), "Bonded phone");
    EXPECT_EQ(r[1]->status, SD_STATUS_BONDED | SD_STATUS_TRUSTED);
    EXPECT_TRUE(cmOf(m, CM_READ_REMOTE_NAME_REQ).empty()) << "named devices need no name read";
}

TEST_F(SdSearchTest, NamelessDeviceHasItsNameReadThenTheInquiryGoesOn)
{
    search(app());
    take();
    heard(0xC1);
    std::vector<Msg> m = take();
    // The inquiry is cancelled to make way for the name read, and the report is held back until
    // the name is known.
    ASSERT_EQ(cmOf(m, CM_INQUIRY_CANCEL_REQ).size(), 1u);
    std::vector<Msg> read = cmOf(m, CM_READ_REMOTE_NAME_REQ);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_TRUE(is(read[0].as<CmReadRemoteNameReq>()->addr, 0xC1));
    EXPECT_TRUE(reports(m, app()).empty());

    nameRead(0xC1, 0, "Caf\xC3\xA9 phone");
    m = take();
    std::vector<const SdSearchDeviceInd *> r = reports(m, app());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(nameOf(r[0]->info, r[0]->infoLength), "Caf\xC3\xA9 phone");
    // Once the read is answered the inquiry has to be started again, or the search would hear no
    // further devices.
    EXPECT_EQ(cmOf(m, CM_INQUIRY_START_REQ).size(), 1u);
}

TEST_F(SdSearchTest, UnansweredNameReadIsGivenUpAfterTheGuard)
{
    search(app());
    take();
    heard(0xD1);
    take();
    // The guard is 5000 ms: at 4999 nothing may happen, and one more millisecond brings the
    // cancel. The cancel alone does not resume the inquiry, which waits for the answer to the
    // cancelled read.
    advance_ms(4999);
    EXPECT_TRUE(cmOf(take(), CM_CANCEL_READ_REMOTE_NAME_REQ).empty());
    advance_ms(1);
    std::vector<Msg> cancel = cmOf(take(), CM_CANCEL_READ_REMOTE_NAME_REQ);
    ASSERT_EQ(cancel.size(), 1u);
    EXPECT_TRUE(is(cancel[0].as<CmAddrReq>()->addr, 0xD1));

    nameRead(0xD1, 2, "");   // the cancelled read's answer
    std::vector<Msg> m = take();
    EXPECT_TRUE(reports(m, app()).empty()) << "no nameless reports under flags 0";
    EXPECT_EQ(cmOf(m, CM_INQUIRY_START_REQ).size(), 1u);
    heard(0xD1);   // heard again in the next inquiry: not read again
    heard(0xA2, eirName("Next"));
    m = take();
    EXPECT_TRUE(cmOf(m, CM_READ_REMOTE_NAME_REQ).empty());
    ASSERT_EQ(reports(m, app()).size(), 1u);
    // A name read that was given up costs only that device its report; the search itself stays
    // open.
    EXPECT_TRUE(closes(m, app()).empty());
}

TEST_F(SdSearchTest, NamelessReportsGoOnlyToEntriesThatAskForThem)
{
    // Same failed read as for a device without a name elsewhere, but this flag turns it into a
    // report whose info is null with length 0, so receivers must check before reading it.
    search(app(), 30000, SD_FLAG_REPORT_NAMELESS);
    take();
    heard(0xD2);
    take();
    nameRead(0xD2, 4, "");
    std::vector<const SdSearchDeviceInd *> r = reports(take(), app());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->infoLength, 0u);
    EXPECT_EQ(r[0]->info, nullptr);
}

TEST_F(SdSearchTest, OneRetryForANameReadThatAsksForIt)
{
    search(app());
    take();
    heard(0xD3);
    take();
    // Status 1 sends the read out a second time. A second status 1 is final, and the inquiry
    // resumes instead of looping on one device.
    nameRead(0xD3, 1, "");
    EXPECT_EQ(cmOf(take(), CM_READ_REMOTE_NAME_REQ).size(), 1u);
    nameRead(0xD3, 1, "");
    std::vector<Msg> m = take();
    EXPECT_TRUE(cmOf(m, CM_READ_REMOTE_NAME_REQ).empty());
    EXPECT_EQ(cmOf(m, CM_INQUIRY_START_REQ).size(), 1u);
}

TEST_F(SdSearchTest, StopAndDurationEndTheSearch)
{
    struct Case {
        const char *what;
        bool stop;
        uint8_t reason;
    } cases[] = {{"stop request", true, SD_CLOSE_STOPPED}, {"duration over", false, SD_CLOSE_DURATION_OVER}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        search(app(), 30000);
        take();
        if (c.stop)
            toSd(SD_PRIM, sdBuildStopSearchReq(app()));
        else
            advance_ms(30000);
        std::vector<Msg> m = take();
        EXPECT_EQ(closes(m, app()), std::vector<uint8_t>{c.reason});
        EXPECT_EQ(cmOf(m, CM_INQUIRY_CANCEL_REQ).size(), 1u);
        // Waiting out another full duration shows that a stopped search leaves no timer behind
        // that could close it a second time.
        advance_ms(30000);
        EXPECT_TRUE(take().empty()) << "nothing after the end";
    }
}

TEST_F(SdSearchTest, StopDuringANameReadWaitsForItsAnswer)
{
    search(app());
    take();
    heard(0xE1);
    take();
    toSd(SD_PRIM, sdBuildStopSearchReq(app()));
    std::vector<Msg> m = take();
    // The requester is told at once, while the read is still being cancelled; only the next
    // inquiry has to wait for the answer.
    EXPECT_EQ(closes(m, app()), std::vector<uint8_t>{SD_CLOSE_STOPPED});
    EXPECT_EQ(cmOf(m, CM_CANCEL_READ_REMOTE_NAME_REQ).size(), 1u);
    search(app());   // waits for the read's end
    EXPECT_TRUE(cmOf(take(), CM_INQUIRY_START_REQ).empty());
    // This answer is successful and arrives while a new search of the same requester is waiting,
    // yet it belongs to the stopped search and is not reported. It only releases the waiting
    // inquiry.
    nameRead(0xE1, 0, "Late");
    m = take();
    EXPECT_TRUE(reports(m, app()).empty());
    EXPECT_EQ(cmOf(m, CM_INQUIRY_START_REQ).size(), 1u);
}

TEST_F(SdSearchTest, JoiningRequesterGetsWhatWasReportedWithoutItsFilters)
{
    search(app());
    heard(0xA1, eirName("One"));
    heard(0xB0);
    take();
    // A filter that neither device passes.
    search(other(), 30000, 0, 0x000400, 0x00FF00);
    std::vector<Msg> m = take();
    std::vector<const SdSearchDeviceInd *> r = reports(m, other());
    // The class 0x5A020C under the mask 0x00FF00 gives 0x000200, not 0x000400, so a filtered
    // replay would be empty. Both devices come because the replay skips the filter.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(nameOf(r[0]->info, r[0]->infoLength), "One");   // ring first
    EXPECT_EQ(r[1]->status & SD_STATUS_BONDED, SD_STATUS_BONDED);
    // The replay goes to the joining requester alone, and the inquiry already running serves both,
    // so no second start is sent.
    EXPECT_TRUE(reports(m, app()).empty());
    EXPECT_TRUE(cmOf(m, CM_INQUIRY_START_REQ).empty());
    heard(0xA3, eirName("Three"));
    m = take();
    EXPECT_EQ(reports(m, app()).size(), 1u);
    EXPECT_TRUE(reports(m, other()).empty()) << "its own filter holds for new devices";
}

TEST_F(SdSearchTest, LimitOfThreeEndsWithItsReason)
{
    // The limit is a setting of its own and is sent ahead of the search it is to govern.
    toSd(SD_PRIM, sdBuildSearchSettingsReq(app(), 0, 0, 3));
    search(app());
    take();
    for (uint32_t lap = 1; lap <= 3; lap++)
        heard(lap, eirName("D" + std::to_string(lap)));
    std::vector<Msg> m = take();
    EXPECT_EQ(reports(m, app()).size(), 3u);
    EXPECT_EQ(closes(m, app()), std::vector<uint8_t>{SD_CLOSE_LIMIT_REACHED});
    EXPECT_EQ(cmOf(m, CM_INQUIRY_CANCEL_REQ).size(), 1u);
    // A late result after the limit closed the search must not produce a fourth report.
    heard(4, eirName("D4"));
    EXPECT_TRUE(reports(take(), app()).empty());
}

TEST_F(SdSearchTest, NewSearchReportsAgainWhatTheLastOneReported)
{
    search(app());
    heard(0xA1, eirName("One"));
    // Suppression of repeats lasts for one search. Without this stop the second hearing of 0xA1
    // would be a duplicate, as in the first test.
    toSd(SD_PRIM, sdBuildStopSearchReq(app()));
    take();
    search(app());
    heard(0xA1, eirName("One"));
    EXPECT_EQ(reports(take(), app()).size(), 1u);
}

TEST_F(SdSearchTest, CleanupOfTheRequesterGoesIdleWithoutAClose)
{
    search(app());
    take();
    // The cleanup message is a bare header, and its queueId tells whose search is to be dropped.
    // No close follows, since the requester it would go to is the one being cleaned up.
    auto *c = static_cast<PrimHeader *>(sched_zalloc(sizeof(PrimHeader)));
    c->type = 0;
    c->queueId = app();
    toSd(CLASS_CLEANUP, c);
    std::vector<Msg> m = take();
    EXPECT_TRUE(closes(m, app()).empty());
    EXPECT_TRUE(cmOf(m, CM_INQUIRY_CANCEL_REQ).empty()) << "the running inquiry is left alone";
    heard(0xA1, eirName("One"));   // dropped while idle
    EXPECT_TRUE(reports(take(), app()).empty());
    // The earlier inquiry was never cancelled, yet a new requester still gets an inquiry start of
    // its own.
    search(other());
    EXPECT_EQ(cmOf(take(), CM_INQUIRY_START_REQ).size(), 1u);
}

TEST_F(SdSearchTest, ReadNameIsTakenOnlyWithinItsField)
{
    search(app());
    take();
    heard(0xF1);
    take();
    auto *cfm = primNew<CmReadRemoteNameCfm>(CM_READ_REMOTE_NAME_CFM);
    cfm->addr = dev(0xF1);
    // With the whole field filled, a copy that looked for a terminator would run past its end. The
    // 40 characters expected below are the same cut as for names from a response.
    std::memset(cfm->name, 'Z', sizeof cfm->name);   // no terminator
    toSd(CM_PRIM, cfm);
    std::vector<const SdSearchDeviceInd *> r = reports(take(), app());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(nameOf(r[0]->info, r[0]->infoLength), std::string(40, 'Z'));
}

TEST_F(SdSearchTest, TimedInquiryReadsNamesStrongestFirstThenEnds)
{
    toSd(SD_PRIM, sdBuildSearchReq(app(), SD_FLAG_NAMES_FIRST, 10000, 0, 128, 0, 0, 0x9E8B33, 0, 0));
    take();
    heard(0x11, {}, 0x5A020C, -80);
    heard(0x12, {}, 0x5A020C, -30);
    heard(0x13, eirName("Eir"), 0x5A020C, -50);
    // Even 0x13, whose name is already known, is held back: nothing is reported until the 10000 ms
    // are over and the devices can be taken in order of strength.
    std::vector<Msg> m = take();
    EXPECT_TRUE(cmOf(m, CM_READ_REMOTE_NAME_REQ).empty()) << "no name read while the inquiry timer runs";
    EXPECT_TRUE(reports(m, app()).empty());
    advance_ms(10000);
    m = take();
    EXPECT_EQ(cmOf(m, CM_INQUIRY_CANCEL_REQ).size(), 1u);
    std::vector<Msg> read = cmOf(m, CM_READ_REMOTE_NAME_REQ);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_TRUE(is(read[0].as<CmReadRemoteNameReq>()->addr, 0x12)) << "the strongest first";
    nameRead(0x12, 0, "Strong");
    // The order is -30, -50, -80. The answer for 0x12 releases its report, then 0x13 passes
    // without a read, and the walk stops at 0x11 to read its name.
    m = take();
    // The one named by its response is reported without a read; then the weakest is read.
    std::vector<const SdSearchDeviceInd *> r = reports(m, app());
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(is(r[0]->addr, 0x12));
    EXPECT_TRUE(is(r[1]->addr, 0x13));
    read = cmOf(m, CM_READ_REMOTE_NAME_REQ);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_TRUE(is(read[0].as<CmReadRemoteNameReq>()->addr, 0x11));
    nameRead(0x11, 0, "Weak");
    m = take();
    EXPECT_EQ(reports(m, app()).size(), 1u);
    // With the last name read the search closes by itself; this kind of search does not go back to
    // inquiring.
    EXPECT_EQ(closes(m, app()), std::vector<uint8_t>{SD_CLOSE_INQUIRY_FINISHED});
}

TEST_F(SdSearchTest, SmallerRingKeepsTheFirstRecords)
{
    search(app());
    for (uint32_t lap = 1; lap <= 3; lap++)
        heard(lap, eirName("D" + std::to_string(lap)));
    toSd(SD_PRIM, sdBuildStopSearchReq(app()));
    // Shrinking to two keeps records 1 and 2 and drops 3, the newest. Adding a record to the full
    // ring works the other way round: device 4 pushes out 1, the oldest.
    toSd(SD_PRIM, sdBuildDeviceListSizeReq(app(), 2));
    take();
    EXPECT_EQ(lookup(2).result, SD_RESULT_SUCCESS);
    EXPECT_EQ(lookup(3).result, SD_RESULT_UNKNOWN_DEVICE);
    search(app());
    heard(4, eirName("D4"));   // the ring of two: the oldest goes
    take();
    EXPECT_EQ(lookup(1).result, SD_RESULT_UNKNOWN_DEVICE);
    EXPECT_EQ(lookup(2).result, SD_RESULT_SUCCESS);
}

} // namespace
} // namespace sdtest
