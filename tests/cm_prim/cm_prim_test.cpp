/*
 * Checks the builders of downstream connection manager primitives and the two routines that
 * release primitives, calling them directly with no connection manager running. The build tests
 * follow one path: call a builder, compare the fields it filled in, then hand the request to
 * cmFreeDownPrim, which also releases what the request owns. Some builders copy the caller's data
 * while others take over the caller's buffer, and the pointer comparisons pin down which. On the
 * upstream side, cmFreeUpstreamPrim clears an attached buffer but leaves the primitive itself, so
 * the test still reads it and then calls pfree.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "stack/common/msg_block.h"

namespace {

const BdAddr kAddr = {0x123456, 0x78, 0x9ABC};

// The rows sit around the limit: 40 digits are stored whole, 60 digits are cut to the first 40,
// and a null pointer is stored as an empty string.
TEST(CmPrimBuild, LocalNameKeepsAtMostFortyCharacters)
{
    struct Case {
        const char *text;
        const char *stored;
    } cases[] = {
        {"", ""},
        {"Car", "Car"},
        {"0123456789012345678901234567890123456789", "0123456789012345678901234567890123456789"},
        {"012345678901234567890123456789012345678901234567890123456789",
         "0123456789012345678901234567890123456789"},
        {nullptr, ""},
    };
    for (const Case &c : cases) {
        CmChangeLocalNameReq *req = cmBuildChangeLocalNameReq(7, c.text);
        EXPECT_EQ(req->type, CM_CHANGE_LOCAL_NAME_REQ);
        EXPECT_EQ(req->queueId, 7);
        EXPECT_STREQ(req->name, c.stored) << (c.text ? c.text : "(null)");
        // Index 40 lies just past the longest stored name, so this proves the terminator survives
        // even when the name fills all 40 characters.
        EXPECT_EQ(req->name[CM_LOCAL_NAME_MAX], '\0');
        cmFreeDownPrim(req);
    }
}

TEST(CmPrimBuild, EirDataOnlyWithBothPointerAndLength)
{
    const uint8_t mfr[3] = {0x1D, 0x00, 0x42};
    struct Case {
        const uint8_t *data;
        uint8_t length;
        uint8_t storedLength;
    } cases[] = {
        {mfr, 3, 3},
        {mfr, 0, 0},
        {nullptr, 3, 0},
        {nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        CmWriteEirReq *req = cmBuildWriteEirReq(5, 2, c.length, c.data);
        EXPECT_EQ(req->type, CM_WRITE_EIR_REQ);
        EXPECT_EQ(req->options, 2);
        EXPECT_EQ(req->length, c.storedLength);
        if (c.storedLength) {
            // A fatal check, because memcmp below would read through a null pointer.
            ASSERT_NE(req->data, nullptr);
            EXPECT_NE(req->data, c.data); // a copy
            EXPECT_EQ(memcmp(req->data, mfr, 3), 0);
        } else {
            EXPECT_EQ(req->data, nullptr);
        }
        cmFreeDownPrim(req);
    }
}

TEST(CmPrimBuild, VendorCommandLengthIsTwiceItsLengthWord)
{
    // Must come from the scheduler's allocator, since the request takes the buffer over and
    // cmFreeDownPrim releases it. Word 1 holds the command's size in 16-bit words: 9 there gives a
    // request length of 18 bytes.
    uint16_t *cmd = (uint16_t *)sched_zalloc(9 * 2);
    cmd[1] = 9;
    CmVendorCommandReq *req = cmBuildVendorCommandReq(3, cmd);
    EXPECT_EQ(req->type, CM_VENDOR_COMMAND_REQ);
    EXPECT_EQ(req->length, 18);
    EXPECT_EQ(req->data, cmd);
    cmFreeDownPrim(req); // frees the command with it (leak-checked)
}

TEST(CmPrimBuild, ListsAreCopied)
{
    uint32_t uuids[3] = {0x1101, 0x111F, 0x112F};
    CmRegisterReq *reg = cmBuildRegisterReq(4, uuids, 3);
    ASSERT_NE(reg->uuids, nullptr);
    EXPECT_NE(reg->uuids, uuids);
    // Changing the caller's array after the build shows that the request holds its own values:
    // entry 0 must still read 0x1101.
    uuids[0] = 0;
    EXPECT_EQ(reg->uuids[0], 0x1101u);
    EXPECT_EQ(reg->count, 3);
    cmFreeDownPrim(reg);

    uint8_t u128[2][16];
    memset(u128, 0xA5, sizeof(u128));
    CmSdcSearchReq *s = cmBuildSdcUuid128SearchReq(4, kAddr, u128, 2);
    EXPECT_EQ(s->type, CM_SDC_UUID128_SEARCH_REQ);
    EXPECT_EQ(memcmp(s->uuids, u128, 32), 0);
    EXPECT_EQ(s->addr.lap, kAddr.lap);
    cmFreeDownPrim(s);

    // A null list overrides the count passed with it: 2 goes in and 0 is stored, while the tag is
    // still carried.
    CmSdcRfcSearchReq *r = cmBuildSdcRfcSearchReq(4, kAddr, nullptr, 2, 9);
    EXPECT_EQ(r->uuids, nullptr);
    EXPECT_EQ(r->count, 0);
    EXPECT_EQ(r->tag, 9);
    cmFreeDownPrim(r);
}

TEST(CmPrimBuild, FixedValuesOfTheChannelRequests)
{
    CmL2caConnectReq *c = cmBuildL2caConnectReq(2, kAddr, 0x19, 0x17, 100);
    // Neither 672 nor 0xFFFF is among the arguments above, so the builder supplies both itself.
    EXPECT_EQ(c->mtu, 672);
    EXPECT_EQ(c->flush, 0xFFFF);
    EXPECT_EQ(c->extra, nullptr);
    EXPECT_EQ(c->extraFlag, 0);
    cmFreeDownPrim(c);
    CmCancelConnectReq *cc = cmBuildCancelConnectReq(2, 3, kAddr);
    EXPECT_EQ(cc->cancelledType, CM_CONNECT_REQ);
    cmFreeDownPrim(cc);
    // The three cancel builders produce the same primitive type; only searchType tells which kind
    // of search is to be stopped.
    struct {
        CmSdcCancelSearchReq *req;
        uint16_t cancelled;
    } cancels[] = {
        {cmBuildSdcCancelSearchReq(1, kAddr), CM_SDC_SEARCH_REQ},
        {cmBuildSdcCancelUuid128SearchReq(1, kAddr), CM_SDC_UUID128_SEARCH_REQ},
        {cmBuildSdcCancelRfcSearchReq(1, kAddr), CM_SDC_RFC_SEARCH_REQ},
    };
    for (auto &k : cancels) {
        EXPECT_EQ(k.req->type, CM_SDC_CANCEL_SEARCH_REQ);
        EXPECT_EQ(k.req->searchType, k.cancelled);
        cmFreeDownPrim(k.req);
    }
    CmInquiryStartReq *inq = cmBuildInquiryStartReq(6, CM_IAC_LAP_GENERAL);
    EXPECT_EQ(inq->lap, 0x9E8B33u);
    EXPECT_EQ(inq->reserved, 0u);
    cmFreeDownPrim(inq);
}

TEST(CmPrimBuild, ScoParamListWritesAtUsedLength)
{
    ScoParamEntry *list;
    // Starting at 99 makes the reset to 0 visible. The total is in bytes: 3 entries of 20 give 60.
    uint16_t used = 99, total = 0;
    cmScoParamListAlloc(&list, &used, &total, 3);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(total, 60);
    cmScoParamListAdd(list, &used, 0x3F, 8000, 8000, 10, 0x60, 1);
    // With used at 20 after the first add, this entry lands at byte 20, which is list[1], and
    // moves used on to 40.
    cmScoParamListAdd(list, &used, 0x07, 8000, 8000, 0xFFFF, 0x60, 0xFF);
    EXPECT_EQ(used, 40);
    EXPECT_EQ(list[1].packetTypes, 0x07u);
    EXPECT_EQ(list[1].retxEffort, 0xFF);
    CmRfcScoConnectReq *req = cmBuildRfcScoConnectReq(2, 1, 3, 0, 1, used, list);
    EXPECT_EQ(req->params, list);
    cmFreeDownPrim(req); // the list goes with it
}

// A buffer that cmFreeUpstreamPrim must leave alone is freed by the test
// afterwards; the sanitizer build reports a double free otherwise.
TEST(CmPrimFree, UpstreamFreesOnlyTheListedBuffers)
{
    CmInquiryResultInd *inq = (CmInquiryResultInd *)sched_zalloc(sizeof(CmInquiryResultInd));
    inq->type = CM_INQUIRY_RESULT_IND;
    inq->eir = (uint8_t *)sched_zalloc(10);
    inq->eirLength = 10;
    cmFreeUpstreamPrim(CM_PRIM, inq);
    EXPECT_EQ(inq->eir, nullptr);
    pfree(inq);

    CmDataInd *data = (CmDataInd *)sched_zalloc(sizeof(CmDataInd));
    data->type = CM_DATA_IND;
    data->data = msgBlockCreate(20);
    cmFreeUpstreamPrim(CM_PRIM, data);
    EXPECT_EQ(data->data, nullptr);
    pfree(data);

    // Another class, and a type without a buffer: nothing is freed.
    CmVendorCommandCfm *cfm = (CmVendorCommandCfm *)sched_zalloc(sizeof(CmVendorCommandCfm));
    cfm->type = CM_VENDOR_COMMAND_CFM;
    cfm->data = (uint16_t *)sched_zalloc(4);
    // The type is a connection manager one but the class passed is SC_PRIM, so the buffer has to
    // survive.
    cmFreeUpstreamPrim(SC_PRIM, cfm);
    ASSERT_NE(cfm->data, nullptr);
    pfree(cfm->data);
    pfree(cfm);

    // The type comes first, where the free routine looks for it behind the untyped pointer; ptr is
    // a live buffer that must stay untouched for a type that carries none.
    struct Plain {
        PrimType type;
        uint16_t pad;
        void *ptr;
    };
    Plain *p = (Plain *)sched_zalloc(sizeof(Plain));
    p->type = CM_WRITE_PAGE_TIMEOUT_CFM;
    p->ptr = sched_zalloc(8);
    cmFreeUpstreamPrim(CM_PRIM, p);
    ASSERT_NE(p->ptr, nullptr);
    pfree(p->ptr);
    pfree(p);
}

TEST(CmPrimBuild, SetScanModeFields)
{
    CmSetScanModeReq *req = cmBuildSetScanModeReq(24, 1, 0);
    // Compared with the bare number, so renumbering the primitive types fails here. The differing
    // flags 1 and 0 would expose swapped arguments.
    EXPECT_EQ(req->type, 27);
    EXPECT_EQ(req->queueId, 24);
    EXPECT_EQ(req->inquiryScanOff, 1);
    EXPECT_EQ(req->pageScanOff, 0);
    cmFreeDownPrim(req);
}

} // namespace
