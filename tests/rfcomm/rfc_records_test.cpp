// Server channels, multiplexer ids and DLC records: allocation, lookup,
// and what ending a record leaves behind.
#include <gtest/gtest.h>

#include <vector>

#include "stack/rfcomm/rfc_records.h"

namespace {

const BdAddr kPhone = {0x334455, 0x22, 0x0011};
// Differs from kPhone only in the lowest bit of its first field, so a lookup that compared just
// the other two would confuse them.
const BdAddr kOther = {0x334456, 0x22, 0x0011};

// Calls the record functions directly on an instance of its own, without a router or task handler
// in between.
class RfcRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        rfc = RfcInstance{};
        rfcInstanceReset(&rfc);
    }
    // Frees what a test leaves in the list, so the tests end without freeing their multiplexers.
    void TearDown() override { rfcMuxFreeAll(&rfc); }

    // Ids in list order, so comparing them also checks that the list stays sorted.
    std::vector<int> ids()
    {
        std::vector<int> out;
        for (RfcMux *m = rfc.muxes; m; m = m->next)
            out.push_back(m->id);
        return out;
    }

    RfcInstance rfc;
};

TEST_F(RfcRecords, ServerChannelsAreGivenInOrderAndTheThirtyFirstIsRefused)
{
    // Channel i gets queue 100 + i, so a lookup that is off by one shows at either end.
    for (int i = 1; i <= 30; i++)
        EXPECT_EQ(rfcAllocServerChannel(&rfc, (QueueId)(100 + i)), i);
    // 0 is never a server channel, which lets it report that all 30 are taken.
    EXPECT_EQ(rfcAllocServerChannel(&rfc, 200), 0);
    EXPECT_EQ(rfcServerChannelQueue(&rfc, 1), 101);
    EXPECT_EQ(rfcServerChannelQueue(&rfc, 30), 130);
    EXPECT_EQ(rfcServerChannelQueue(&rfc, 0), QUEUE_ID_NONE);
    EXPECT_EQ(rfcServerChannelQueue(&rfc, 31), QUEUE_ID_NONE);
}

TEST_F(RfcRecords, MuxIdsFillBelowTheLowestOrAfterTheRunFromZero)
{
    RfcMux *m0 = rfcMuxNew(&rfc, &kPhone);
    RfcMux *m1 = rfcMuxNew(&rfc, &kPhone);
    RfcMux *m2 = rfcMuxNew(&rfc, &kPhone);
    EXPECT_EQ(ids(), (std::vector<int>{0, 1, 2}));

    // A gap in the middle is taken after the run from 0.
    rfcMuxFree(&rfc, m1);
    // With 0 and 2 in use the run from zero ends at 0, so the new id is 1 and its record goes
    // between the two.
    rfcMuxNew(&rfc, &kPhone);
    EXPECT_EQ(ids(), (std::vector<int>{0, 1, 2}));

    // With id 0 free the new one takes one below the lowest in use.
    rfcMuxFree(&rfc, m0);
    // Looked up by id, because the pointer to the second holder of id 1 was not kept.
    rfcMuxFree(&rfc, rfcMuxById(&rfc, 1));
    EXPECT_EQ(ids(), (std::vector<int>{2}));
    // 2 is the lowest id in use, so the next ones are 1 and then 0, each put at the head of the
    // list.
    EXPECT_EQ(rfcMuxNew(&rfc, &kPhone)->id, 1);
    EXPECT_EQ(rfcMuxNew(&rfc, &kPhone)->id, 0);
    EXPECT_EQ(ids(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(rfcMuxById(&rfc, 2), m2);
}

TEST_F(RfcRecords, NoMoreThan254Muxes)
{
    for (int i = 0; i < 254; i++)
        ASSERT_NE(rfcMuxNew(&rfc, &kPhone), nullptr) << i;
    // Ids 0 to 253 are all taken, and the caller gets a null pointer that it has to check for.
    EXPECT_EQ(rfcMuxNew(&rfc, &kPhone), nullptr);
    EXPECT_EQ(rfcMuxById(&rfc, 253)->id, 253);
}

TEST_F(RfcRecords, NewMuxStartsWithItsControlDlcAndDefaults)
{
    rfc.initRequester = 7;
    RfcMux *m = rfcMuxNew(&rfc, &kPhone);
    ASSERT_NE(m->dlcs, nullptr);
    EXPECT_EQ(m->dlcs->dlci, 0);
    EXPECT_EQ(m->dlcs, m->dlcTail);
    EXPECT_EQ(m->dataDlcs, 0);
    EXPECT_EQ(m->user, 7);
    EXPECT_EQ(m->maxFrame, 127);
    // 667 is L2CAP's default MTU of 672 less the five octets of framing.
    EXPECT_EQ(m->frameLimit, 667);
    EXPECT_EQ(m->baud, RFC_BAUD_NONE);
    EXPECT_EQ(m->peerBaud, RFC_BAUD_NONE);
}

TEST_F(RfcRecords, LookupByAddressSkipsClosingMuxesAndByCidSkipsUnknown)
{
    RfcMux *m = rfcMuxNew(&rfc, &kPhone);
    // A record still in state 0 is not found by address, although the address matches.
    EXPECT_EQ(rfcMuxByAddr(&rfc, &kPhone), nullptr); // state 0
    m->state = 6;
    m->cid = 0x40;
    EXPECT_EQ(rfcMuxByAddr(&rfc, &kPhone), m);
    EXPECT_EQ(rfcMuxByAddr(&rfc, &kOther), nullptr);
    EXPECT_EQ(rfcMuxByCid(&rfc, 0x40), m);
    // 0 means that no channel is known yet, so it must not match a record.
    EXPECT_EQ(rfcMuxByCid(&rfc, 0), nullptr);
}

TEST_F(RfcRecords, DlcTakesItsRegistrantAndAFrameSizeCappedAt127)
{
    // The first channel given out is 1, which is the one the first DLC below asks for.
    rfcAllocServerChannel(&rfc, 42);
    RfcMux *m = rfcMuxNew(&rfc, &kPhone);
    m->maxFrame = 1012;
    m->creditFlow = 1;
    RfcDlc *a = rfcDlcNew(&rfc, m, 1, 3);
    EXPECT_EQ(a->user, 42);
    // The multiplexer allows 1012, but a new DLC starts at 127. With a limit of 100, as for the
    // second DLC, the smaller value holds.
    EXPECT_EQ(a->maxFrame, 127);
    EXPECT_EQ(a->creditFlow, 1);
    EXPECT_EQ(a->flags, RFC_DLC_F_NEW);
    m->maxFrame = 100;
    RfcDlc *b = rfcDlcNew(&rfc, m, 2, 5);
    EXPECT_EQ(b->maxFrame, 100);
    EXPECT_EQ(b->user, QUEUE_ID_NONE); // channel 2 not registered
    EXPECT_NE(a->id, b->id);
    EXPECT_EQ(m->dataDlcs, 2);
    EXPECT_EQ(rfcDlcByDlci(m, 5), b);
    EXPECT_EQ(rfcDlcByServerChannel(m, 1), a);
    EXPECT_EQ(rfcDlcByServerChannel(m, 0), nullptr); // the control DLC is no server channel's
    EXPECT_EQ(rfcDlcById(m, b->id), b);
}

TEST_F(RfcRecords, EndingADlcUnlinksItAndClearsTheMuxPointersToIt)
{
    RfcMux *m = rfcMuxNew(&rfc, &kPhone);
    RfcDlc *a = rfcDlcNew(&rfc, m, 1, 2);
    RfcDlc *b = rfcDlcNew(&rfc, m, 2, 4);
    // Both pointers name the DLC about to end. Left as they were, they would point to freed
    // memory.
    m->lastServed = b;
    m->awaitingConfirm = b;
    // A queued frame goes with it.
    RfcTxEntry *e = (RfcTxEntry *)sched_zalloc(sizeof(RfcTxEntry));
    e->frame = msgBlockNew(8);
    e->length = 8;
    b->txHead = b->txTail = e;

    rfcDlcEnd(b);
    // The last DLC went, so the tail has to move back to the one before it.
    EXPECT_EQ(m->dlcTail, a);
    EXPECT_EQ(a->next, nullptr);
    EXPECT_EQ(m->lastServed, nullptr);
    EXPECT_EQ(m->awaitingConfirm, nullptr);
    EXPECT_EQ(m->dataDlcs, 1);
    EXPECT_EQ(rfcDlcByDlci(m, 4), nullptr);

    // The tail is right again for the next DLC.
    RfcDlc *c = rfcDlcNew(&rfc, m, 3, 6);
    EXPECT_EQ(a->next, c);
    EXPECT_EQ(m->dlcTail, c);
}

TEST_F(RfcRecords, FreeingAMuxFreesItsDlcsAndQueuedFrames)
{
    RfcMux *m = rfcMuxNew(&rfc, &kPhone);
    for (uint8_t i = 1; i <= 30; i++) {
        // The DLCI is the server channel times two with direction bit 0, so these run from 2 to
        // 60.
        RfcDlc *d = rfcDlcNew(&rfc, m, i, (uint8_t)(i << 1));
        RfcTxEntry *e = (RfcTxEntry *)sched_zalloc(sizeof(RfcTxEntry));
        e->frame = msgBlockNew(4);
        d->txHead = d->txTail = e;
    }
    EXPECT_EQ(m->dataDlcs, 30);
    rfcMuxFree(&rfc, m);
    EXPECT_EQ(rfc.muxes, nullptr);
    // LeakSanitizer checks that nothing of it is left.
}

TEST_F(RfcRecords, DlciOfThePeersChannelCarriesTheDirectionBit)
{
    RfcMux *m = rfcMuxNew(&rfc, &kPhone);
    m->initiator = 1;
    // The low bit is 0 when we started the multiplexer and 1 when the phone did: channel 1 gives 2
    // or 3, and channel 30 gives 30 * 2 + 1 = 61.
    EXPECT_EQ(rfcDlciOf(m, 1), 2);
    m->initiator = 0;
    EXPECT_EQ(rfcDlciOf(m, 1), 3);
    EXPECT_EQ(rfcDlciOf(m, 30), 61);
}

} // namespace
