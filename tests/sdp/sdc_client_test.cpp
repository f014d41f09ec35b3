// The SDP client through both SDP tasks: what it asks L2CAP for, the PDUs it
// writes, and the confirms its requester gets, for the requests, continued
// responses, open searches and failures.
#include <gtest/gtest.h>

#include <string>

#include "apps/hfp_app.h"
#include "sdp_rig.h"
#include "stack/dm/dm_core.h"
#include "stack/sdp/sdc_client.h"
#include "stack/sdp/sdp_prim.h"
#include "test_root.h"

namespace {

using namespace sdptest;

// Each test plays both neighbours of the SDP client: the requester above it and L2CAP below. A
// request goes in through the rig, rig.down() shows what the client sent to L2CAP and rig.up()
// what the requester got; both hand over what has gathered since their last call, so the order of
// looking matters. A plain request runs through connect, configuration in both directions, write,
// response and disconnect, and its final confirm comes after the channel is gone. An open search
// keeps the channel, so its confirms come straight away. Many tests loop over cases on one client,
// which works only if each case leaves it idle.
const uint16_t kCid = 0x0040;
const Bytes kPattern = {0x35, 0x03, 0x19, 0x11, 0x1F};           // hands-free gateway
// One 32-bit element holding the range 0x0000 to 0xFFFF, where kOneAttribute has a 16-bit element
// naming the single attribute 0x0001.
const Bytes kAllAttributes = {0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF};
const Bytes kOneAttribute = {0x35, 0x03, 0x09, 0x00, 0x01};

// Fixture holding the rig and the helpers that pair an expected message with L2CAP's reply. The
// helpers use kCid, so tests must open their channel with that ID.
class SdcClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = std::make_unique<TestRoot>();
        // Saved before the assertion below, because TearDown() also runs when SetUp() fails and
        // would otherwise write 0 into this global. It also serves as the base from which a test
        // sets or clears a single flag.
        savedFlags_ = dmConfigFlags;
        ASSERT_TRUE(rig.start());
    }
    void TearDown() override
    {
        // The rig is stopped while the root still exists, so the tasks end before what they run
        // on.
        rig.stop();
        dmConfigFlags = savedFlags_;
        root_.reset();
    }
    // The one PDU written since the last look, confirmed by L2CAP.
    Bytes written()
    {
        // rig.down() empties the whole queue, so anything sent along with the PDU, a disconnect
        // for example, is discarded here. Tests that need to see both must call rig.down()
        // themselves.
        std::vector<Bytes> w = SdpRig::writes(rig.down());
        EXPECT_EQ(w.size(), 1u);
        if (w.empty())
            return {};
        // The confirm belongs to the helper because tests go on to feed the response next; those
        // that bypass written() have to call write_cfm() on their own.
        rig.write_cfm(kCid);
        return w[0];
    }
    // Takes everything waiting for the requester and keeps the given type. Other types are dropped
    // unseen, and null comes back when none of this type arrived.
    template <typename T> T *only_up(PrimType type)
    {
        std::vector<Rec> up = SdpRig::of_type(rig.up(), type);
        EXPECT_EQ(up.size(), 1u);
        return up.empty() ? nullptr : up[0].as<T>();
    }
    // Our disconnect (answered by L2CAP) when `released`, else none; then
    // what the requester got.
    std::vector<Rec> released_if(bool released)
    {
        // L2CAP's side is looked at first, since for a plain request the confirm is not there
        // until disconnect_cfm() has been given.
        std::vector<Rec> down = rig.down();
        EXPECT_EQ(SdpRig::of_type(down, L2CA_DISCONNECT_REQ).size(), released ? 1u : 0u);
        if (released)
            rig.disconnect_cfm(kCid);
        return rig.up();
    }
    // The request ends: our disconnect, L2CAP's confirm.
    void released()
    {
        // Unlike released_if(), this leaves the requester's messages in place for the caller to
        // read with only_up() or rig.up().
        EXPECT_EQ(SdpRig::of_type(rig.down(), L2CA_DISCONNECT_REQ).size(), 1u);
        rig.disconnect_cfm(kCid);
    }
    SdpRig rig;
    std::unique_ptr<TestRoot> root_;
    uint32_t savedFlags_ = 0;
};

TEST_F(SdcClientTest, AttributeRequestLowersItsMaximumToTheMtusAndEndsWithTheChannel)
{
    rig.attribute(phone(), 0x00010000, kOneAttribute, 1000);
    std::vector<Rec> down = rig.down();
    ASSERT_EQ(down.size(), 1u);
    auto *conn = down[0].as<L2caConnectReq>();
    EXPECT_EQ(conn->type, L2CA_CONNECT_REQ);
    EXPECT_EQ(conn->psm, 1);
    EXPECT_EQ(conn->remotePsm, 1);
    const BdAddr expected = phone();
    EXPECT_TRUE(deviceAddrEqual(&conn->addr, &expected));

    // Pending is no final answer: the client neither configures nor gives up, and waits for a
    // second confirm.
    rig.connect_cfm(phone(), kCid, L2CA_RESULT_PENDING);
    EXPECT_TRUE(rig.down().empty());
    rig.connect_cfm(phone(), kCid, 0);
    down = rig.down();
    ASSERT_EQ(down.size(), 1u);
    auto *cfg = down[0].as<L2caConfigReq>();
    EXPECT_EQ(cfg->type, L2CA_CONFIG_REQ);
    EXPECT_EQ(cfg->options, L2CA_OPT_MTU);
    EXPECT_EQ(cfg->mtu, 48);
    EXPECT_EQ(cfg->flushTimeout, 0);

    rig.config_ind(kCid, 7, {});
    down = rig.down();
    // Exactly one message, the response: the peer's side is settled now, but the request is not
    // written until our own configuration is confirmed too.
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].as<L2caConfigRes>()->result, 0);
    EXPECT_EQ(down[0].as<L2caConfigRes>()->identifier, 7);
    EXPECT_EQ(down[0].as<L2caConfigRes>()->optionsLength, 0);
    rig.config_cfm(kCid, 0);

    // 1000 lowered to inMtu 48 - 10.
    Bytes req = written();
    EXPECT_EQ(req, (Bytes{0x04, 0x00, 0x01, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x26,
                          0x35, 0x03, 0x09, 0x00, 0x01, 0x00}));
    // The count of 7 covers the sequence header 35 05 and its 5 bytes. The requester gets only the
    // 5, without the header.
    rig.data_in(kCid, pdu(0x05, 1, {0x00, 0x07, 0x35, 0x05, 0x09, 0x00, 0x01, 0x35, 0x00, 0x00}));
    EXPECT_TRUE(rig.up().empty());   // delivered once the channel is gone
    released();
    auto *cfm = only_up<SdcServiceAttributeCfm>(SDC_SERVICE_ATTRIBUTE_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->result, 0);
    EXPECT_EQ(cfm->hdr.queueId, rig.requester());
    EXPECT_EQ(SdpRig::bytes(cfm->attrData, cfm->length), (Bytes{0x09, 0x00, 0x01, 0x35, 0x00}));
}

TEST_F(SdcClientTest, ContinuedSearchAttributeGivesOneConfirmPerRecord)
{
    const Bytes rec1 = {0x09, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x00};
    const Bytes rec2 = {0x09, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x01, 0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x0B};
    // The outer length 0x1C is 28: a 2-byte header and 8 bytes for the first record, then 2 and 16
    // for the second. With the outer header that makes 30.
    Bytes list = {0x35, 0x1C, 0x35, 0x08};
    list.insert(list.end(), rec1.begin(), rec1.end());
    list.push_back(0x35);
    list.push_back(0x10);
    list.insert(list.end(), rec2.begin(), rec2.end());
    ASSERT_EQ(list.size(), 30u);

    rig.search_attribute(phone(), kPattern, kAllAttributes, 0xFFFF);
    rig.down();
    rig.open_client_channel(kCid);
    // written() below expects exactly one PDU, so a second write set off by this confirm would
    // fail the test.
    rig.config_cfm(kCid, 0);   // a repeated confirm changes nothing
    Bytes first = written();
    ASSERT_GE(first.size(), 5u);
    EXPECT_EQ(first[0], 0x06);
    EXPECT_EQ(get_be16(first, 1), 1);
    EXPECT_EQ(first.back(), 0x00);
    // MaximumAttributeByteCount 38 after the pattern.
    EXPECT_EQ(get_be16(first, 5 + kPattern.size()), 38);

    // The cuts fall inside the records on purpose. Part one ends after 7 of the first record's 8
    // bytes; part two brings the last one, the next header and 7 bytes of the second record; part
    // three brings the remaining 9.
    const size_t cuts[] = {0, 11, 21, 30};
    // The first byte of each is the length of the state that follows, so the single 0x00 ends the
    // exchange.
    const Bytes conts[] = {{0x02, 0xAA, 0xBB}, {0x01, 0xCC}, {0x00}};
    std::vector<Rec> confirms;
    for (int i = 0; i < 3; i++) {
        Bytes part(list.begin() + (long)cuts[i], list.begin() + (long)cuts[i + 1]);
        Bytes params;
        be16(params, (uint16_t)part.size());
        params.insert(params.end(), part.begin(), part.end());
        params.insert(params.end(), conts[i].begin(), conts[i].end());
        rig.data_in(kCid, pdu(0x07, (uint16_t)(i + 1), params), i + 1);
        if (i < 2) {
            // The same request again, carrying the continuation state.
            Bytes again = written();
            ASSERT_GE(again.size(), conts[i].size());
            // A continued request is a new transaction: the responses carry 1, 2, 3 and the
            // repeats 2 and 3.
            EXPECT_EQ(get_be16(again, 1), i + 2);
            EXPECT_EQ(Bytes(again.end() - (long)conts[i].size(), again.end()), conts[i]);
        }
        for (Rec &r : rig.up())
            confirms.push_back(r);
        // The first record is complete with the second part.
        EXPECT_EQ(confirms.size(), i == 0 ? 0u : 1u);
    }
    // The last record waits for the channel to go, as the confirm of a plain request does, while
    // the first was passed on as soon as it was complete.
    released();
    for (Rec &r : rig.up())
        confirms.push_back(r);
    ASSERT_EQ(confirms.size(), 2u);
    const Bytes *records[] = {&rec1, &rec2};
    for (int i = 0; i < 2; i++) {
        auto *c = confirms[(size_t)i].as<SdcServiceSearchAttributeCfm>();
        EXPECT_EQ(confirms[(size_t)i].type(), SDC_SERVICE_SEARCH_ATTRIBUTE_CFM);
        // The total is the outer sequence's content, 28, without its own 2-byte header, and is the
        // same in both confirms. It still counts the inner headers, so the two lengths, 8 and 16,
        // add up to 24 only.
        EXPECT_EQ(c->total, 28);
        EXPECT_EQ(c->result, 0);
        EXPECT_EQ(c->more, i == 0 ? 1 : 0);
        EXPECT_EQ(SdpRig::bytes(c->attrData, c->length), *records[i]);
    }
}

TEST_F(SdcClientTest, CompleteResponsesWithoutRecordsGiveResult17)
{
    struct Case {
        bool search;
        Bytes params;
    };
    // An empty result has two forms: a search with both counts zero, and an attribute response
    // whose list is the empty sequence 35 00. Both are well formed, so they must not end as
    // malformed responses.
    const Case cases[] = {
        {true, {0x00, 0x00, 0x00, 0x00, 0x00}},
        {false, {0x00, 0x02, 0x35, 0x00, 0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.search ? "search" : "attribute");
        if (c.search)
            rig.search(phone(), kPattern, 10);
        else
            rig.attribute(phone(), 0x10000, kAllAttributes, 100);
        rig.open_client_channel(kCid);
        rig.down();
        rig.write_cfm(kCid);
        rig.data_in(kCid, pdu(c.search ? 0x03 : 0x05, 1, c.params));
        released();
        std::vector<Rec> up = rig.up();
        ASSERT_EQ(up.size(), 1u);
        if (c.search) {
            EXPECT_EQ(up[0].as<SdcServiceSearchCfm>()->result, SDC_NOTHING_FOUND);
            EXPECT_EQ(up[0].as<SdcServiceSearchCfm>()->length, 0);
            EXPECT_EQ(up[0].as<SdcServiceSearchCfm>()->handles, nullptr);
        } else {
            EXPECT_EQ(up[0].as<SdcServiceAttributeCfm>()->result, SDC_NOTHING_FOUND);
            EXPECT_EQ(up[0].as<SdcServiceAttributeCfm>()->attrData, nullptr);
        }
    }
}

TEST_F(SdcClientTest, SearchDeliversTheHandlesAsReceived)
{
    rig.search(phone(), kPattern, 1000);
    rig.open_client_channel(kCid);
    // The record maximum follows the 5-byte PDU header and the 5-byte pattern, at offset 10. The
    // MTU does not limit it, in contrast to the byte maximum of attribute requests.
    Bytes req = written();
    // Not lowered: 1000 records asked for.
    EXPECT_EQ(get_be16(req, 5 + kPattern.size()), 1000);
    rig.data_in(kCid, pdu(0x03, 1, {0x00, 0x02, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}));
    released();
    auto *cfm = only_up<SdcServiceSearchCfm>(SDC_SERVICE_SEARCH_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->result, 0);
    EXPECT_EQ(cfm->count, 2);
    // Handles stay in the big-endian order of the PDU, 4 bytes each, so length is 8 for a count of
    // 2. Requesters have to convert them themselves.
    EXPECT_EQ(SdpRig::bytes(cfm->handles, cfm->length), (Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01}));
}

TEST_F(SdcClientTest, OpenSearchKeepsTheChannelUntilTheLastHolderCloses)
{
    rig.open_search(phone());
    EXPECT_EQ(SdpRig::of_type(rig.down(), L2CA_CONNECT_REQ).size(), 1u);
    rig.open_client_channel(kCid);
    auto *open = only_up<SdcOpenSearchCfm>(SDC_OPEN_SEARCH_CFM);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->result, 0);
    // The second open by the same requester is answered with its own result but still counts as a
    // holder, which is why two closes are needed below.
    rig.open_search(phone());
    EXPECT_EQ(only_up<SdcOpenSearchCfm>(SDC_OPEN_SEARCH_CFM)->result, SDC_OPEN_ALREADY);
    // Another requester is refused, and so are its requests.
    rig.open_search(phone(), hfpAppQueue);
    EXPECT_EQ(only_up<SdcOpenSearchCfm>(SDC_OPEN_SEARCH_CFM)->result, SDC_OPEN_REFUSED);
    // An open search belongs to its requester's queue; a request from another queue is answered as
    // busy and does not share the channel.
    rig.search(phone(), kPattern, 5, hfpAppQueue);
    EXPECT_EQ(only_up<SdcServiceSearchCfm>(SDC_SERVICE_SEARCH_CFM)->result, SDC_BUSY);

    rig.down();
    rig.search(phone(), kPattern, 5);
    Bytes req = written();
    EXPECT_EQ(get_be16(req, 1), 1);
    rig.data_in(kCid, pdu(0x03, 1, {0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}));
    // On an open search the confirm comes with the response, without a disconnect first, and the
    // transaction ID runs on from 1 to 2.
    EXPECT_EQ(only_up<SdcServiceSearchCfm>(SDC_SERVICE_SEARCH_CFM)->count, 1);
    rig.attribute(phone(), 0x10000, kOneAttribute, 100);
    req = written();
    EXPECT_EQ(get_be16(req, 1), 2);
    rig.data_in(kCid, pdu(0x05, 2, {0x00, 0x07, 0x35, 0x05, 0x09, 0x00, 0x01, 0x35, 0x00, 0x00}));
    EXPECT_EQ(only_up<SdcServiceAttributeCfm>(SDC_SERVICE_ATTRIBUTE_CFM)->length, 5);
    EXPECT_TRUE(SdpRig::of_type(rig.down(), L2CA_DISCONNECT_REQ).empty());

    rig.close_search();
    // The first close only gives up one of the two holds; neither a disconnect nor an indication
    // follows from it.
    EXPECT_TRUE(rig.down().empty());
    rig.close_search();
    released();
    auto *closed = only_up<SdcCloseSearchInd>(SDC_CLOSE_SEARCH_IND);
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(closed->reason, 1);
    // The client is free again.
    rig.search(phone(), kPattern, 5);
    EXPECT_EQ(SdpRig::of_type(rig.down(), L2CA_CONNECT_REQ).size(), 1u);
}

TEST_F(SdcClientTest, FailedConnectsByL2capResultAndDeviceManagerFlag)
{
    struct Case {
        uint16_t l2cap;
        bool open;
        bool detailed;
        uint16_t result;
    };
    // With the detailed flag, a failed open gives the plain request's result less 25: 30 becomes
    // 5, 33 becomes 8, 34 becomes 9. Without the flag the L2CAP reason is folded into 19 for a
    // request and 2 for an open. 0xDDDD gives 19 even with the flag set.
    const Case cases[] = {
        {0xDDDE, false, true, 30}, {0x0002, false, true, 31}, {0x0003, false, true, 32},
        {0x0004, false, true, 33}, {0xEEEE, false, true, 34}, {0xDDDD, false, true, 19},
        {0xDDDE, false, false, 19}, {0x0004, false, false, 19},
        {0xDDDE, true, true, 5}, {0x0004, true, true, 8}, {0xEEEE, true, true, 9},
        {0x0004, true, false, 2}, {0xDDDE, true, false, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.l2cap << (c.open ? " open" : "") << (c.detailed ? " detailed" : ""));
        // Set before the request and built from the saved flags, so a case does not inherit the
        // choice of the one before it.
        dmConfigFlags = c.detailed ? (savedFlags_ | SDC_DM_DETAILED_RESULTS) : (savedFlags_ & ~SDC_DM_DETAILED_RESULTS);
        if (c.open)
            rig.open_search(phone());
        else
            rig.search(phone(), kPattern, 5);
        rig.down();
        rig.connect_cfm(phone(), 0, c.l2cap);
        std::vector<Rec> up = rig.up();
        // A failed open gives its confirm alone, with no close indication, because the search
        // never became open.
        ASSERT_EQ(up.size(), 1u);
        if (c.open)
            EXPECT_EQ(up[0].as<SdcOpenSearchCfm>()->result, c.result);
        else
            EXPECT_EQ(up[0].as<SdcServiceSearchCfm>()->result, c.result);
        // No channel came up, so there is none to disconnect.
        EXPECT_TRUE(rig.down().empty());
    }
}

TEST_F(SdcClientTest, RefusedRequests)
{
    struct Case {
        const char *what;
        Bytes pattern;
        uint16_t maxRecords;
        uint16_t result;
    };
    // These are checked before L2CAP is involved, so the confirm is there at once and nothing goes
    // down.
    const Case cases[] = {
        {"pattern of 4 bytes", {0x35, 0x02, 0x08, 0x01}, 5, SDC_INVALID_PARAMETERS},
        {"pattern no sequence", {0x19, 0x11, 0x1F, 0x00, 0x00}, 5, SDC_INVALID_PARAMETERS},
        {"no records asked", kPattern, 0, SDC_INVALID_PARAMETERS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rig.search(phone(), c.pattern, c.maxRecords);
        EXPECT_EQ(only_up<SdcServiceSearchCfm>(SDC_SERVICE_SEARCH_CFM)->result, c.result);
        EXPECT_TRUE(rig.down().empty());
    }
    // SDP sets 7 as the smallest attribute byte count, so 6 is refused just below the limit.
    rig.attribute(phone(), 0x10000, kOneAttribute, 6);
    EXPECT_EQ(only_up<SdcServiceAttributeCfm>(SDC_SERVICE_ATTRIBUTE_CFM)->result, SDC_INVALID_PARAMETERS);
    // One transaction at a time.
    rig.search(phone(), kPattern, 5);
    rig.down();
    // The search above is still connecting. Even its own requester gets busy for a second request,
    // in the confirm type that matches that request.
    rig.attribute(phone(), 0x10000, kOneAttribute, 100);
    EXPECT_EQ(only_up<SdcServiceAttributeCfm>(SDC_SERVICE_ATTRIBUTE_CFM)->result, SDC_BUSY);
    rig.search_attribute(phone(), kPattern, kOneAttribute, 100);
    EXPECT_EQ(only_up<SdcServiceSearchAttributeCfm>(SDC_SERVICE_SEARCH_ATTRIBUTE_CFM)->result, SDC_BUSY);
}

TEST_F(SdcClientTest, RequestLargerThanAnMtuIsNotWritten)
{
    // 0x1E is 30: ten UUID elements of 3 bytes, which with the 2-byte header gives the 32 used in
    // the sum below.
    Bytes pattern = {0x35, 0x1E};
    for (int i = 0; i < 10; i++)
        pattern.insert(pattern.end(), {0x19, 0x11, (uint8_t)i});
    // 8 + 32 + 7 = 47 fits inMtu 48; 8 + 32 + 9 does not.
    rig.search_attribute(phone(), pattern, {0x35, 0x07, 0x09, 0x00, 0x01, 0x09, 0x00, 0x02, 0x00}, 100);
    rig.open_client_channel(kCid);
    // Kept in a variable because both checks need the same batch. The channel is opened before the
    // size is judged, then closed again without a write, and the confirm follows the disconnect.
    std::vector<Rec> down = rig.down();
    EXPECT_TRUE(SdpRig::writes(down).empty());
    EXPECT_EQ(SdpRig::of_type(down, L2CA_DISCONNECT_REQ).size(), 1u);
    rig.disconnect_cfm(kCid);
    EXPECT_EQ(only_up<SdcServiceSearchAttributeCfm>(SDC_SERVICE_SEARCH_ATTRIBUTE_CFM)->result, SDC_PDU_TOO_LARGE);
}

TEST_F(SdcClientTest, ResponseFieldsOutsideThePduGiveResult25)
{
    struct Case {
        const char *what;
        uint8_t request;   // 2 search, 4 attribute
        Bytes params;
    };
    // Each row breaks one length rule. In the first, a count of 32 stands before only 2 bytes of
    // data. The continuation of 17 is complete in the PDU but passes SDP's limit of 16. In the row
    // on the announced total, the outer header promises 1 byte while the count leaves 3 after it.
    // The three handles would need 12 bytes where 4 are present.
    const Case cases[] = {
        {"attribute count beyond the PDU", 4, {0x00, 0x20, 0x35, 0x05, 0x00}},
        {"no continuation byte", 4, {0x00, 0x07, 0x35, 0x05, 0x09, 0x00, 0x01, 0x35, 0x00}},
        {"continuation of 17", 4, {0x00, 0x02, 0x35, 0x00, 0x11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
        {"continuation beyond the PDU", 4, {0x00, 0x02, 0x35, 0x00, 0x03, 0x01}},
        {"outer header longer than the count", 4, {0x00, 0x01, 0x35, 0x00}},
        {"count too short for its header", 4, {0x00, 0x00, 0x00}},
        {"more than the announced total", 4, {0x00, 0x05, 0x35, 0x01, 0x09, 0x00, 0x01, 0x00}},
        {"search handles beyond the PDU", 2, {0x00, 0x03, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {"search counts cut", 2, {0x00, 0x01, 0x00}},
        {"error response without its code", 4, {0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.request == 2)
            rig.search(phone(), kPattern, 5);
        else
            rig.attribute(phone(), 0x10000, kAllAttributes, 100);
        rig.open_client_channel(kCid);
        rig.down();
        rig.write_cfm(kCid);
        // A response ID is its request's plus one, 2 to 3 and 4 to 5. The error row is recognised
        // by its text beginning with "error", so rewording it would change the PDU that is sent.
        uint8_t id = std::string(c.what).find("error") == 0 ? 0x01 : (uint8_t)(c.request + 1);
        rig.data_in(kCid, pdu(id, 1, c.params));
        released();
        std::vector<Rec> up = rig.up();
        ASSERT_EQ(up.size(), 1u);
        uint16_t result = c.request == 2 ? up[0].as<SdcServiceSearchCfm>()->result
                                         : up[0].as<SdcServiceAttributeCfm>()->result;
        EXPECT_EQ(result, SDC_RESPONSE_TOO_LONG);
    }
}

TEST_F(SdcClientTest, EndlessContinuationStopsAt64KiB)
{
    rig.search_attribute(phone(), kPattern, kAllAttributes, 0xFFFF);
    rig.connect_cfm(phone(), kCid, 0);
    // L2CAP options are little-endian, so A0 02 is 0x02A0, or 672.
    rig.config_ind(kCid, 1, {0x01, 0x02, 0xA0, 0x02});   // outMtu 672
    rig.config_cfm(kCid, 0, 672);
    rig.down();
    rig.write_cfm(kCid);
    int responses = 0;
    // The bound of 200 only keeps the test finite if the client never stops; the loop normally
    // leaves through the disconnect below.
    for (uint16_t tid = 1; tid < 200; tid++) {
        // The outer and the one inner sequence announce 4 GiB and never end.
        Bytes list = tid == 1 ? Bytes{0x37, 0xFF, 0xFF, 0xFF, 0xFF, 0x37, 0xFF, 0xFF, 0xFF, 0xF0} : Bytes{};
        // The first part carries 595 bytes after the outer header's 5. With 108 more parts of 600
        // that makes 65395, still within 65535; the next one, response 110, would bring 65995.
        list.resize(600, 0x08);
        Bytes params;
        be16(params, (uint16_t)list.size());
        params.insert(params.end(), list.begin(), list.end());
        params.insert(params.end(), {0x01, 0x77});
        rig.data_in(kCid, pdu(0x07, tid, params));
        responses++;
        std::vector<Rec> down = rig.down();
        // Looked at before the write is confirmed: when the client gives up it disconnects in
        // place of asking for the next part.
        if (!SdpRig::of_type(down, L2CA_DISCONNECT_REQ).empty())
            break;
        rig.write_cfm(kCid);
    }
    // 109 parts of 600 bytes and the first's 595 fit; the 110th passes 65535.
    EXPECT_EQ(responses, 110);
    rig.disconnect_cfm(kCid);
    auto *cfm = only_up<SdcServiceSearchAttributeCfm>(SDC_SERVICE_SEARCH_ATTRIBUTE_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->result, SDC_RESPONSE_TOO_LONG);
    // The inner sequence never completes, so no record was passed on earlier, and what was
    // gathered is dropped and not delivered in part.
    EXPECT_EQ(cfm->attrData, nullptr);
}

TEST_F(SdcClientTest, ErrorResponseTimeoutAndTerminate)
{
    // ErrorResponse: result 16 with its code.
    rig.attribute(phone(), 0x10000, kOneAttribute, 100);
    rig.open_client_channel(kCid);
    written();
    rig.data_in(kCid, pdu(0x01, 1, {0x00, 0x02}));
    released();
    auto *err = only_up<SdcServiceAttributeCfm>(SDC_SERVICE_ATTRIBUTE_CFM);
    EXPECT_EQ(err->result, SDC_ERROR_RESPONSE);
    EXPECT_EQ(err->errorCode, 2);

    // No answer within 30 s.
    rig.search(phone(), kPattern, 5);
    rig.open_client_channel(kCid);
    written();
    // The limit is exact: at 29999 ms nothing goes down, and the next millisecond brings the
    // disconnect.
    rig.advance_ms(29999);
    EXPECT_TRUE(rig.down().empty());
    rig.advance_ms(1);
    released();
    EXPECT_EQ(only_up<SdcServiceSearchCfm>(SDC_SERVICE_SEARCH_CFM)->result, SDC_TIMEOUT);

    // Terminated by its requester only.
    rig.search(phone(), kPattern, 5);
    rig.open_client_channel(kCid);
    written();
    // A terminate from another queue is ignored, so the request survives it and still ends
    // properly for its owner.
    rig.terminate(hfpAppQueue);
    EXPECT_TRUE(rig.down().empty());
    rig.terminate();
    released();
    EXPECT_EQ(only_up<SdcServiceSearchCfm>(SDC_SERVICE_SEARCH_CFM)->result, SDC_TERMINATED);
}

TEST_F(SdcClientTest, LateAnswerAfterTimeoutIsIgnoredOnAnOpenSearch)
{
    rig.open_search(phone());
    rig.open_client_channel(kCid);
    rig.up();
    rig.search(phone(), kPattern, 5);
    written();
    rig.advance_ms(30000);
    // The timeout ends the request but not the open search, so the confirm comes with no
    // disconnect.
    EXPECT_EQ(only_up<SdcServiceSearchCfm>(SDC_SERVICE_SEARCH_CFM)->result, SDC_TIMEOUT);
    rig.data_in(kCid, pdu(0x03, 1, {0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(rig.up().empty());
    rig.search(phone(), kPattern, 5);
    // The request that timed out was number 1, yet this one carries 3 and not 2. After a terminate
    // the next number does follow directly, as the last test shows.
    EXPECT_EQ(get_be16(written(), 1), 3);
    // The link goes: the request in progress ends with 18, the search closes.
    rig.disconnect_ind(kCid);
    std::vector<Rec> down = rig.down();
    ASSERT_EQ(SdpRig::of_type(down, L2CA_DISCONNECT_RES).size(), 1u);
    std::vector<Rec> up = rig.up();
    ASSERT_EQ(up.size(), 2u);
    // The order matters to the requester: the running request is answered first, and only then is
    // the search reported closed.
    EXPECT_EQ(up[0].as<SdcServiceSearchCfm>()->result, SDC_CHANNEL_LOST);
    EXPECT_EQ(up[1].type(), SDC_CLOSE_SEARCH_IND);
}

TEST_F(SdcClientTest, PeerConfigurationAnswers)
{
    struct Case {
        const char *what;
        Bytes options;
        uint16_t result;
        Bytes answer;
        bool done;
    };
    Bytes guaranteed = {0x03, 0x16, 0x00, 0x02};
    guaranteed.resize(24, 0x00);
    Bytes bestEffort = {0x03, 0x16, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // 48 is the smallest MTU accepted. 47 and 0 are answered with result 1 and a proposal of 48
    // (30 00 in little-endian), while a guaranteed service is answered with result 2 and a
    // best-effort offer.
    const Case cases[] = {
        {"no options", {}, 0, {}, true},
        {"MTU 48", {0x01, 0x02, 0x30, 0x00}, 0, {}, true},
        {"MTU 47", {0x01, 0x02, 0x2F, 0x00}, 1, {0x01, 0x02, 0x30, 0x00}, false},
        {"MTU 0", {0x01, 0x02, 0x00, 0x00}, 1, {0x01, 0x02, 0x30, 0x00}, false},
        {"guaranteed service", guaranteed, 2, bestEffort, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rig.search(phone(), kPattern, 5);
        rig.connect_cfm(phone(), kCid, 0);
        // Our own side is confirmed first, leaving the peer's options as the last thing
        // outstanding. Whether a PDU is written then depends on the answer to them alone.
        rig.config_cfm(kCid, 0);
        rig.down();
        rig.config_ind(kCid, 3, c.options);
        std::vector<Rec> down = rig.down();
        std::vector<Rec> res = SdpRig::of_type(down, L2CA_CONFIG_RES);
        ASSERT_EQ(res.size(), 1u);
        auto *r = res[0].as<L2caConfigRes>();
        EXPECT_EQ(r->result, c.result);
        EXPECT_EQ(SdpRig::bytes(r->options, r->optionsLength), c.answer);
        EXPECT_EQ(SdpRig::writes(down).size(), c.done ? 1u : 0u);
        if (!c.done) {
            // After a refusal the channel stays up, and a second proposal that is acceptable
            // completes the configuration and lets the request out.
            rig.config_ind(kCid, 4, {});
            EXPECT_EQ(SdpRig::writes(rig.down()).size(), 1u);
        }
        // Ends the request without a response, so that the next case finds the client idle.
        rig.terminate();
        released();
        rig.up();
    }
}

} // namespace

namespace {

using namespace sdptest;

// Rows that end a plain request, each with the confirm's result.
TEST_F(SdcClientTest, RowsEndingARequest)
{
    struct Case {
        const char *what;
        // A plain function pointer, so the lambdas in the table cannot capture; they reach the rig
        // through their parameter.
        void (*steps)(SdpRig &rig);
        bool released;     // our disconnect request, answered by L2CAP
        uint16_t result;
    };
    const Case cases[] = {
        {"terminated while connecting, then connected",
         [](SdpRig &r) {
             // There is no channel to disconnect yet, so the terminate is remembered and takes
             // effect when the connect completes. The client then disconnects without configuring.
             r.terminate();
             r.connect_cfm(phone(), kCid, 0);
         },
         true, SDC_TERMINATED},
        {"terminated while connecting, connect failed",
         [](SdpRig &r) {
             r.terminate();
             // The connect's own failure does not replace the result: the request was already
             // terminated.
             r.connect_cfm(phone(), 0, 0xEEEE);
         },
         false, SDC_TERMINATED},
        {"own configuration refused",
         [](SdpRig &r) {
             r.connect_cfm(phone(), kCid, 0);
             r.config_cfm(kCid, 1);
         },
         true, SDC_CONFIG_FAILED},
        {"link lost while configuring",
         [](SdpRig &r) {
             r.connect_cfm(phone(), kCid, 0);
             // The channel was taken down from the other side, so the client sends no disconnect
             // request of its own.
             r.disconnect_ind(kCid);
         },
         false, SDC_CHANNEL_LOST},
        {"write failed",
         [](SdpRig &r) {
             r.open_client_channel(kCid);
             r.write_cfm(kCid, 0xAAAA);
         },
         true, SDC_WRITE_FAILED},
        {"unexpected PDU ID",
         [](SdpRig &r) {
             r.open_client_channel(kCid);
             r.write_cfm(kCid);
             // 0x05 answers an attribute request, while the running search expects 0x03.
             r.data_in(kCid, pdu(0x05, 1, {0x00, 0x02, 0x35, 0x00, 0x00}));
         },
         true, SDC_UNEXPECTED_PDU},
        {"link lost while open",
         [](SdpRig &r) {
             r.open_client_channel(kCid);
             r.disconnect_ind(kCid);
         },
         false, SDC_CHANNEL_LOST},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rig.search(phone(), kPattern, 5);
        rig.down();
        c.steps(rig);
        std::vector<Rec> up = released_if(c.released);
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(up[0].as<SdcServiceSearchCfm>()->result, c.result);
        // Back in idle: the next request connects.
        rig.search(phone(), kPattern, 5);
        EXPECT_EQ(SdpRig::of_type(rig.down(), L2CA_CONNECT_REQ).size(), 1u);
        // The probe request is ended with a failed connect, and its confirm is then drained, so
        // the next row starts clean.
        rig.connect_cfm(phone(), 0, 0xDDDE);
        rig.up();
    }
}

// Closing the open search before its channel is up.
TEST_F(SdcClientTest, OpenSearchClosedBeforeItsChannelIsUp)
{
    struct Case {
        const char *what;
        void (*steps)(SdpRig &rig);
        bool released;
    };
    const Case cases[] = {
        {"connected after the close", [](SdpRig &r) { r.connect_cfm(phone(), kCid, 0); }, true},
        {"connect failed after the close", [](SdpRig &r) { r.connect_cfm(phone(), 0, 0x0004); }, false},
        {"closed while configuring", [](SdpRig &) {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rig.open_search(phone());
        // The state in which the close arrives is chosen by the word "configuring" in the row's
        // text, so that word must stay in the third row and out of the others.
        bool configuring = std::string(c.what).find("configuring") != std::string::npos;
        if (configuring)
            rig.connect_cfm(phone(), kCid, 0);
        rig.down();
        // While configuring, the close disconnects by itself, so that row needs no further steps.
        // While connecting, it has to wait for L2CAP's connect confirm.
        rig.close_search();
        c.steps(rig);
        std::vector<Rec> up = released_if(c.released);
        // The close indication is the only message: an open given up before its channel is up gets
        // no open confirm.
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(up[0].type(), SDC_CLOSE_SEARCH_IND);
        EXPECT_EQ(up[0].as<SdcCloseSearchInd>()->reason, 1);
    }
}

// A terminate on an open search delivers 29 and keeps the channel.
TEST_F(SdcClientTest, TerminateOnAnOpenSearchKeepsTheChannel)
{
    rig.open_search(phone());
    rig.open_client_channel(kCid);
    rig.up();
    rig.search(phone(), kPattern, 5);
    written();
    rig.terminate();
    EXPECT_EQ(only_up<SdcServiceSearchCfm>(SDC_SERVICE_SEARCH_CFM)->result, SDC_TERMINATED);
    EXPECT_TRUE(SdpRig::of_type(rig.down(), L2CA_DISCONNECT_REQ).empty());
    rig.search(phone(), kPattern, 5);
    // The ID moves on by one on the same channel, so an answer to the terminated request would
    // carry 1 and not match.
    EXPECT_EQ(get_be16(written(), 1), 2);
}

} // namespace
