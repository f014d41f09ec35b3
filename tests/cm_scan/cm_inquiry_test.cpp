// The inquiry: its states through starts, cancels and the device manager's
// answers; results passed on; the cache fed by every result and aged.
#include <cstring>

#include "cm_dm_rig.h"
#include "drivers/profile_managers/connection_manager/cm_inquiry.h"
#include "stack/dm/dm_prim.h"

namespace cmtest {
namespace {

constexpr uint16_t OP_INQUIRY = 0x0401;
constexpr uint16_t OP_INQUIRY_CANCEL = 0x0402;

// START and CANCEL are requests from a queue, COMPLETE and CANCEL_DONE the device manager's
// confirms, and DEFERRED the call that takes up a start which had to wait.
enum Op { START, CANCEL, COMPLETE, CANCEL_DONE, DEFERRED };

// The helpers free each message as soon as its handler returns, so what the inquiry needs later,
// such as the requester's queue, must have been kept by then.
class Inquiry : public CmDmRig {
protected:
    void start(QueueId q, uint32_t lap = CM_IAC_LAP_GENERAL)
    {
        CmInquiryStartReq *r = cmBuildInquiryStartReq(q, lap);
        cmInquiryStartReqHandler(&d_, core_, r);
        pfree(r);
    }
    void cancel(QueueId q)
    {
        CmQueueReq *r = cmBuildInquiryCancelReq(q);
        cmInquiryCancelReqHandler(&d_, r);
        pfree(r);
    }
    // Builds one indication with count results, numbered from 0: result i has address 0x100 + i,
    // clock offset 0x4000 + i and RSSI -40 - i, so a test can tell which result an answer came
    // from.
    void inquiry_results(uint8_t count, PrimType type)
    {
        auto *p = static_cast<DmInquiryResultInd *>(sched_zalloc(sizeof(DmInquiryResultInd)));
        p->type = type;
        p->count = count;
        for (uint8_t i = 0; i < count; i++) {
            // Three results share a block, allocated when its first one comes: result 3 opens
            // block 1 at slot 0.
            if (!p->blocks[i / 3])
                p->blocks[i / 3] = static_cast<HciInquiryResponse *>(sched_zalloc(3 * sizeof(HciInquiryResponse)));
            HciInquiryResponse &r = p->blocks[i / 3][i % 3];
            r.addr = addr(0x100 + i);
            r.pageScanRepMode = 1;
            // Page scan mode and RSSI are set whatever the type, so the tests can show which of
            // them the handler leaves aside for each type.
            r.pageScanMode = 3;
            r.cod = 0x5A020C;
            r.clockOffset = (uint16_t)(0x4000 + i);
            r.rssi = (int8_t)(-40 - i);
        }
        cmInquiryResultHandler(&d_, p);
        pfree(p);
    }
};

TEST_F(Inquiry, StatesThroughStartsCancelsAndAnswers)
{
    // One continuous story, not separate cases: each step starts from the states the step before
    // left, so a row cannot be moved or dropped alone.
    const struct {
        const char *what;
        Op op;
        QueueId who;           // 0: the application, 1: another queue
        uint8_t status;
        uint8_t startingUp, serviceHeld;
        // For app, 0 is no inquiry wanted, 1 running and 2 a start waiting; for dm, 0 is idle, 1
        // inquiring and 2 cancelling. A start during a cancel is thus 2, 2, and one held back by
        // start-up 2, 0.
        uint32_t app, dm;      // states afterwards
        std::vector<uint16_t> sent;
        std::vector<std::pair<PrimType, uint8_t>> toApp, toOther;
    } steps[] = {
        {"start", START, 0, 0, 0, 0, 1, 1, {OP_INQUIRY}, {}, {}},
        {"a second start is refused", START, 1, 0, 0, 0, 1, 1, {}, {}, {{CM_INQUIRY_CFM, 20}}},
        {"complete: restarted", COMPLETE, 0, 0, 0, 0, 1, 1, {OP_INQUIRY}, {}, {}},
        {"and again", COMPLETE, 0, 0, 0, 0, 1, 1, {OP_INQUIRY}, {}, {}},
        {"a cancel from another queue is ignored", CANCEL, 1, 0, 0, 0, 1, 1, {}, {}, {}},
        {"the requester's cancel", CANCEL, 0, 0, 0, 0, 0, 2, {OP_INQUIRY_CANCEL}, {}, {}},
        {"a start while cancelling waits", START, 0, 0, 0, 0, 2, 2, {}, {}, {}},
        {"the cancel confirmed: started", CANCEL_DONE, 0, 0, 0, 0, 1, 1, {OP_INQUIRY}, {}, {}},
        {"cancel again", CANCEL, 0, 0, 0, 0, 0, 2, {OP_INQUIRY_CANCEL}, {}, {}},
        {"a failed cancel is sent again", CANCEL_DONE, 0, 0x0C, 0, 0, 0, 2, {OP_INQUIRY_CANCEL}, {}, {}},
        {"the cancel confirmed: idle", CANCEL_DONE, 0, 0, 0, 0, 0, 0, {}, {}, {}},
        {"a late complete of the cancelled one", COMPLETE, 0, 0, 0, 0, 0, 0, {}, {}, {}},
        {"start", START, 0, 0, 0, 0, 1, 1, {OP_INQUIRY}, {}, {}},
        {"failure with the service lock held: deferred", COMPLETE, 0, 0x03, 0, 1, 2, 0, {}, {}, {}},
        {"the service lock free with nothing saved", DEFERRED, 0, 0, 0, 0, 1, 1, {OP_INQUIRY}, {}, {}},
        {"failure: answered 25", COMPLETE, 0, 0x03, 0, 0, 0, 0, {}, {{CM_INQUIRY_CFM, 25}}, {}},
        {"nothing deferred: nothing starts", DEFERRED, 0, 0, 0, 0, 0, 0, {}, {}, {}},
        {"a start during start-up waits", START, 1, 0, 1, 0, 2, 0, {}, {}, {}},
        {"start-up ends", DEFERRED, 0, 0, 0, 0, 1, 1, {OP_INQUIRY}, {}, {}},
        {"the old requester's cancel is ignored", CANCEL, 0, 0, 0, 0, 1, 1, {}, {}, {}},
        {"the new requester's cancel", CANCEL, 1, 0, 0, 0, 0, 2, {OP_INQUIRY_CANCEL}, {}, {}},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        // Set anew for each step, so start-up or a held service lock lasts for that row only.
        core_.startingUp = s.startingUp;
        core_.serviceLockHeld = s.serviceHeld;
        QueueId q = s.who ? other_ : app_;
        switch (s.op) {
        case START: start(q); break;
        case CANCEL: cancel(q); break;
        // Success starts the inquiry again and tells the requester nothing; it goes on until
        // cancelled. A failure is answered with 25, or deferred while the service lock is held.
        case COMPLETE: cmInquiryCfmHandler(&d_, core_, s.status); break;
        case CANCEL_DONE: cmInquiryCancelCfmHandler(&d_, s.status); break;
        // Starts an inquiry only if one is waiting (appState 2); otherwise nothing is sent.
        case DEFERRED: cmInquiryStartDeferred(&d_); break;
        }
        EXPECT_EQ(d_.inquiry.appState, s.app);
        EXPECT_EQ(d_.inquiry.dmState, s.dm);
        // Reading the lists empties them, so each row sees just the messages of its own step.
        EXPECT_EQ(dm_types(), s.sent);
        EXPECT_EQ(results(app_), s.toApp);
        EXPECT_EQ(results(other_), s.toOther);
    }
}

TEST_F(Inquiry, RequestCarriesTheLapLengthAndNoLimit)
{
    start(app_, CM_INQUIRY_LAP_LIMITED);
    auto sent = dm();
    ASSERT_EQ(sent.size(), 1u);
    auto *p = sent[0].as<DmInquiryReq>();
    EXPECT_EQ(p->lap, CM_INQUIRY_LAP_LIMITED);
    EXPECT_EQ(p->inquiryLength, 48);
    EXPECT_EQ(p->numResponses, 0);
}

TEST_F(Inquiry, ResultsPassedOnWhileInquiringAndCachedAlways)
{
    inquiry_results(2, DM_INQUIRY_RESULT_IND);           // nobody inquiring: cached only
    EXPECT_TRUE(up(app_).empty());
    BdAddr a0 = addr(0x100);
    ASSERT_NE(cmParamCacheLookup(&d_.cache, &a0), nullptr);
    EXPECT_EQ(cmParamCacheLookup(&d_.cache, &a0)->pageScanMode, 3);

    start(app_);
    dm();
    inquiry_results(4, DM_INQUIRY_RESULT_IND);
    inquiry_results(1, DM_INQUIRY_RESULT_RSSI_IND);
    auto got = up(app_);
    // One indication for each result, not for each message: 4 + 1.
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < 4; i++) {
        auto *ind = got[i].as<CmInquiryResultInd>();
        EXPECT_EQ(ind->type, CM_INQUIRY_RESULT_IND);
        EXPECT_TRUE(deviceAddrEqual(&ind->addr, ap(0x100 + (uint32_t)i)));
        EXPECT_EQ(ind->classOfDevice, 0x5A020Cu);
        // A plain result carries no RSSI, so 128 is reported although the helper filled in -40 and
        // below.
        EXPECT_EQ(ind->rssi, 128);
        EXPECT_EQ(ind->eirLength, 0);
        EXPECT_EQ(ind->eir, nullptr);
    }
    // The signed value is passed on as its byte: -40 becomes 216.
    EXPECT_EQ(got[4].as<CmInquiryResultInd>()->rssi, (uint8_t)-40);
    // A result with RSSI has no page scan mode: 0 is stored.
    EXPECT_EQ(cmParamCacheLookup(&d_.cache, &a0)->pageScanMode, 0);
    EXPECT_EQ(cmParamCacheLookup(&d_.cache, &a0)->clockOffset, 0x4000);

    auto *x = static_cast<DmExtendedInquiryResultInd *>(sched_zalloc(sizeof(DmExtendedInquiryResultInd)));
    x->type = DM_EXTENDED_INQUIRY_RESULT_IND;
    x->addr = addr(0x900);
    x->cod = 0x240404;
    x->rssi = -60;
    x->pageScanRepMode = 2;
    x->eir[0] = static_cast<uint8_t *>(sched_zalloc(32));
    // Two structures of 7 and 4 bytes; the zero byte after them in the block ends the data, so 11
    // of the 32 bytes are significant.
    const uint8_t eir[] = {0x06, 0x09, 'P', 'h', 'o', 'n', 'e', 0x03, 0x03, 0x1E, 0x11};
    memcpy(x->eir[0], eir, sizeof eir);
    cmInquiryResultHandler(&d_, x);
    pfree(x);
    got = up(app_);
    ASSERT_EQ(got.size(), 1u);
    auto *ind = got[0].as<CmInquiryResultInd>();
    EXPECT_EQ(ind->rssi, (uint8_t)-60);
    ASSERT_EQ(ind->eirLength, sizeof eir);
    EXPECT_EQ(memcmp(ind->eir, eir, sizeof eir), 0);
}

TEST_F(Inquiry, CacheAgedTwentyFiveSecondsAfterTheInquiryStops)
{
    // Puts page scan mode 3 and repetition mode 1 in the cache, values that aging visibly changes.
    inquiry_results(3, DM_INQUIRY_RESULT_IND);
    BdAddr a = addr(0x101);
    start(app_);
    cancel(app_);
    // No time passes between the cancel and this confirm, so the 25 s below count from the stop as
    // a whole.
    cmInquiryCancelCfmHandler(&d_, 0);
    advance_ms(24999);
    EXPECT_EQ(cmParamCacheLookup(&d_.cache, &a)->pageScanMode, 3);
    // A new inquiry within the 25 s stops the aging.
    start(app_);
    // By now 34999 ms have passed since the first stop; an aging timer left running would have
    // fired.
    advance_ms(10000);
    EXPECT_EQ(cmParamCacheLookup(&d_.cache, &a)->pageScanMode, 3);
    cancel(app_);
    cmInquiryCancelCfmHandler(&d_, 0);
    advance_ms(25000);
    EXPECT_EQ(cmParamCacheLookup(&d_.cache, &a)->pageScanMode, 0);
    EXPECT_EQ(cmParamCacheLookup(&d_.cache, &a)->pageScanRepMode, 2);
    // The clock offset of result 1 is untouched by aging.
    EXPECT_EQ(cmParamCacheLookup(&d_.cache, &a)->clockOffset, 0x4001);
}

} // namespace
} // namespace cmtest
