// The SDP server's answers to request PDUs, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drivers/scheduler/sched.h"
#include "sdp_app_doubles.h"
#include "platform/android_log.h"
#include "stack/sdp/sds_internal.h"
#include "stack/sdp/sds_server.h"
#include <string>

namespace {

using Bytes = std::vector<uint8_t>;

// A serial-port record: ServiceClassIDList {0x1101}, ProtocolDescriptorList
// {{L2CAP}, {RFCOMM, 3}}.
const Bytes kSerialRecord = {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01,
                             0x09, 0x00, 0x04, 0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00,
                             0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x03};

// The length field is taken from params, so it always agrees with them; a test that wants a wrong
// length patches byte 4 afterwards. Two parameter bytes under id 0x01 and transaction 9 give 01 00
// 09 00 02 and then the two bytes.
Bytes pdu(uint8_t id, uint16_t tid, Bytes params)
{
    Bytes p = {id, (uint8_t)(tid >> 8), (uint8_t)tid, (uint8_t)(params.size() >> 8), (uint8_t)params.size()};
    p.insert(p.end(), params.begin(), params.end());
    return p;
}

// Calls the server's functions directly, with no task or channel between. The connection belongs
// to the fixture and is not linked to the server, so TearDown clears it itself before freeing the
// server.
class SdsPdu : public ::testing::Test {
protected:
    void SetUp() override
    {
        sdpServerInit();
        BdAddr peer = {0x112233, 0x44, 0x5566};
        sdsConnectionInit(&conn, &peer, 0x0040);
        // The smaller of the two MTUs bounds an answer. With this one at 672, a test that wants
        // split answers lowers inMtu to 48.
        conn.outMtu = 672;
    }
    void TearDown() override
    {
        sdsConnectionClear(&conn);
        sdsFreeServer();
    }
    uint32_t registerRecord(const Bytes &r)
    {
        // The block comes from the scheduler's allocator and is handed over with the call; the
        // test does not free it.
        uint8_t *data = (uint8_t *)sched_alloc(r.size());
        memcpy(data, r.data(), r.size());
        uint32_t handle = 0;
        EXPECT_EQ(sdsStoreRecord(data, (uint16_t)r.size(), &handle), SDS_RESULT_OK);
        return handle;
    }
    // Copies the answer out and frees it. When the server gives no answer, the null pointer and
    // the length 0 make an empty vector, which is how a test sees that nothing was sent.
    Bytes answer(const Bytes &req)
    {
        uint16_t n = 0;
        uint8_t *rsp = sdsAnswerPdu(&conn, req.data(), (uint16_t)req.size(), &n);
        Bytes out(rsp, rsp + n);
        if (rsp)
            pfree(rsp);
        return out;
    }
    SdsConnection conn;
};

TEST_F(SdsPdu, HandlesAndRefusals)
{
    EXPECT_EQ(registerRecord(kSerialRecord), 0x00010000u);
    EXPECT_EQ(registerRecord(kSerialRecord), 0x00010001u);
    EXPECT_EQ(sdsRemoveRecord(0x00010000u), SDS_RESULT_OK);
    // Handles count upwards and a removed one is not used again, so a client that remembers
    // 0x00010000 does not end up at another record.
    EXPECT_EQ(registerRecord(kSerialRecord), 0x00010002u);
    EXPECT_EQ(sdsRemoveRecord(0), SDS_RESULT_REFUSED);
    EXPECT_EQ(sdsRemoveRecord(0x00010000u), SDS_RESULT_REFUSED);
    uint8_t *bad = (uint8_t *)sched_alloc(7);
    // An attribute id must be a 16-bit element (0x09); this one has the 32-bit header 0x0A.
    const uint8_t uint32Id[7] = {0x0A, 0, 0, 0, 1, 0x08, 5};
    memcpy(bad, uint32Id, 7);
    uint32_t handle = 0;
    EXPECT_EQ(sdsStoreRecord(bad, 7, &handle), SDS_RESULT_REFUSED);
    // A refused store still reports the handle that the next good one would get.
    EXPECT_EQ(handle, 0x00010003u);
    // The three refused calls do not count: 1 + 3 + 1 = 5.
    EXPECT_EQ(sdsDatabaseState(), 5u);   // 1, raised by three stores and one removal
}

TEST_F(SdsPdu, ServiceSearch)
{
    // The records get the handles 0x00010000 and 0x00010001, and answers list them in that order.
    // The server's own record names no L2CAP protocol, so the second search finds two records, not
    // three. A search without a match is a normal answer with both counts 0, not an error.
    registerRecord(kSerialRecord);
    registerRecord(kSerialRecord);
    // 0x1000 finds the server's own record.
    EXPECT_EQ(answer(pdu(0x02, 1, {0x35, 0x03, 0x19, 0x10, 0x00, 0x00, 0x10, 0x00})),
              pdu(0x03, 1, {0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0x00}));
    // L2CAP: every record with it in its ProtocolDescriptorList.
    EXPECT_EQ(answer(pdu(0x02, 2, {0x35, 0x03, 0x19, 0x01, 0x00, 0x00, 0x10, 0x00})),
              pdu(0x03, 2, {0x00, 0x02, 0x00, 0x02, 0, 1, 0, 0, 0, 1, 0, 1, 0x00}));
    // Nothing matched.
    EXPECT_EQ(answer(pdu(0x02, 3, {0x35, 0x03, 0x19, 0x11, 0x0B, 0x00, 0x10, 0x00})),
              pdu(0x03, 3, {0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST_F(SdsPdu, OwnRecordWholeRange)
{
    // The byte count 0x23 is 35: a 3-byte sequence header and four attributes of 8 bytes, 32 or
    // 0x20 in all. The request asks for the range 0x0000 to 0xFFFF as one 32-bit element and
    // allows 64 bytes, so no continuation follows.
    const Bytes expect = pdu(0x05, 7, {0x00, 0x23, 0x36, 0x00, 0x20,
        0x09, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00,
        0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x10, 0x00,
        0x09, 0x02, 0x00, 0x35, 0x03, 0x09, 0x01, 0x00,
        0x09, 0x02, 0x01, 0x0A, 0x00, 0x00, 0x00, 0x01, 0x00});
    EXPECT_EQ(answer(pdu(0x04, 7, {0, 0, 0, 0, 0x00, 0x40, 0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF, 0x00})), expect);
}

TEST_F(SdsPdu, ContinuationHolds15)
{
    // The maximum of 0x14 cuts the 35-byte list after 20 bytes and leaves 15.
    const Bytes req = {0, 0, 0, 0, 0x00, 0x14, 0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF};
    Bytes first = req;
    first.push_back(0);
    Bytes r1 = answer(pdu(0x04, 1, first));
    ASSERT_EQ(r1.size(), 5u + 2 + 20 + 3);
    EXPECT_EQ(r1[5], 0x00);
    EXPECT_EQ(r1[6], 20);
    // The continuation state is two bytes long and holds the number of bytes still to come,
    // 0x000F.
    EXPECT_EQ(Bytes(r1.end() - 3, r1.end()), (Bytes{0x02, 0x00, 0x0F}));
    Bytes next = req;
    // The client repeats its whole request and puts the state it got in place of the closing 0.
    next.insert(next.end(), {0x02, 0x00, 0x0F});
    Bytes r2 = answer(pdu(0x04, 2, next));
    ASSERT_EQ(r2.size(), 5u + 2 + 15 + 1);
    EXPECT_EQ(r2[6], 15);
    EXPECT_EQ(r2.back(), 0x00);
    // The two parts are the whole 35-byte list.
    Bytes list(r1.begin() + 7, r1.begin() + 27);
    // The list bytes start at 7, after the 5-byte PDU header and the 2-byte count, and 15 of them
    // end at 22.
    list.insert(list.end(), r2.begin() + 7, r2.begin() + 22);
    EXPECT_EQ(list.size(), 35u);
    EXPECT_EQ(Bytes(list.begin(), list.begin() + 3), (Bytes{0x36, 0x00, 0x20}));
    EXPECT_EQ(list.back(), 0x01);
}

TEST_F(SdsPdu, SearchAttributeContinuedAtMtu48)
{
    registerRecord(kSerialRecord);
    registerRecord(kSerialRecord);
    conn.inMtu = 48;
    // The request allows 0xFFFF bytes, so it is the MTU of 48 alone that splits the answer.
    const Bytes params = {0x35, 0x03, 0x19, 0x01, 0x00, 0xFF, 0xFF, 0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF};
    Bytes req = params;
    req.push_back(0);
    Bytes list;
    uint16_t tid = 1;
    Bytes rsp = answer(pdu(0x06, tid, req));
    // The bound ends the loop should the server never close its continuation.
    for (int guard = 0; guard < 10; guard++) {
        ASSERT_GE(rsp.size(), 8u);
        ASSERT_EQ(rsp[0], 0x07);
        ASSERT_LE(rsp.size(), 48u);
        uint16_t n = (uint16_t)(rsp[5] << 8 | rsp[6]);
        list.insert(list.end(), rsp.begin() + 7, rsp.begin() + 7 + n);
        uint8_t cont = rsp[7 + n];
        if (cont == 0)
            break;
        Bytes again = params;
        // Sends back the continuation exactly as it came, length byte included, so the loop does
        // not depend on what the state means.
        again.insert(again.end(), rsp.begin() + 7 + n, rsp.end());
        rsp = answer(pdu(0x06, ++tid, again));
    }
    // Outer header, two records of 3 + 8 + 25 bytes each.
    const uint16_t recordLen = 8 + (uint16_t)kSerialRecord.size();
    // A stored record of 25 bytes grows to 33 by its handle attribute, which makes the list 3 + 2
    // * 36 = 75 bytes, more than one answer of 48 can hold.
    ASSERT_EQ(list.size(), 3u + 2 * (3u + recordLen));
    EXPECT_EQ(Bytes(list.begin(), list.begin() + 6), (Bytes{0x36, 0x00, (uint8_t)(2 * (3 + recordLen)), 0x36, 0x00, (uint8_t)recordLen}));
    // The server puts attribute 0x0000 with the handle, here 0x00010000, before the attributes
    // that were registered.
    EXPECT_EQ(Bytes(list.begin() + 6, list.begin() + 14), (Bytes{0x09, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x00}));
}

TEST_F(SdsPdu, Errors)
{
    struct Case { const char *what; Bytes req; uint16_t error; };
    // The rows run on one connection, so a refusal must leave it fit for the next request. In the
    // row with the pattern size past the PDU, the header claims 256 bytes, which puts the count at
    // offset 3 + 256 = 259. Kept in 8 bits that offset would wrap to 3, inside the 9 parameter
    // bytes, and the request would pass. In the last row the continuation is well formed, but no
    // rest is waiting for it.
    const Case cases[] = {
        {"unknown handle", pdu(0x04, 9, {0, 1, 0, 9, 0x00, 0x40, 0x35, 0x03, 0x09, 0x00, 0x01, 0x00}), 2},
        {"pattern not a sequence", pdu(0x02, 9, {0x19, 0x10, 0x00, 0x00, 0x01, 0x00}), 3},
        {"count 0", pdu(0x02, 9, {0x35, 0x03, 0x19, 0x10, 0x00, 0x00, 0x00, 0x00}), 3},
        {"pattern size past the PDU (count offset past 255)",
         pdu(0x02, 9, {0x36, 0x01, 0x00, 0x19, 0x10, 0x00, 0x00, 0x01, 0x00}), 3},
        {"pattern with a non-UUID", pdu(0x02, 9, {0x35, 0x03, 0x09, 0x10, 0x00, 0x00, 0x01, 0x00}), 3},
        {"attribute maximum below 4", pdu(0x04, 9, {0, 0, 0, 0, 0x00, 0x03, 0x35, 0x03, 0x09, 0x00, 0x01, 0x00}), 3},
        {"search-attribute maximum 6",
         pdu(0x06, 9, {0x35, 0x03, 0x19, 0x10, 0x00, 0x00, 0x06, 0x35, 0x03, 0x09, 0x00, 0x01, 0x00}), 3},
        {"search-attribute list missing", pdu(0x06, 9, {0x35, 0x03, 0x19, 0x10, 0x00, 0x00, 0x40}), 3},
        {"unknown PDU", pdu(0x09, 9, {0x00}), 3},
        {"continuation without a rest",
         pdu(0x04, 9, {0, 0, 0, 0, 0x00, 0x40, 0x35, 0x03, 0x09, 0x00, 0x01, 0x02, 0x00, 0x0F}), 5},
    };
    for (const Case &c : cases)
        EXPECT_EQ(answer(c.req), pdu(0x01, 9, {0x00, (uint8_t)c.error})) << c.what;
    Bytes disagree = pdu(0x02, 9, {0x35, 0x03, 0x19, 0x10, 0x00, 0x00, 0x01, 0x00});
    // The header now claims 9 parameter bytes where 8 follow.
    disagree[4] = 9;
    EXPECT_EQ(answer(disagree), pdu(0x01, 9, {0x00, 0x04}));
    // Here the length field of 0 agrees with the PDU, yet a request without parameters gets the
    // same error.
    EXPECT_EQ(answer({0x02, 0x00, 0x09, 0x00, 0x00}), pdu(0x01, 9, {0x00, 0x04}));
}

TEST_F(SdsPdu, PeerErrorResponseEndsTheChannel)
{
    EXPECT_TRUE(answer(pdu(0x01, 4, {0x00, 0x03})).empty());
    // The server sends nothing back to an error; it just marks the connection, and the disconnect
    // itself is left to the caller.
    EXPECT_EQ(conn.releaseRequested, 1);
}

TEST_F(SdsPdu, AndroidAuto)
{
    const Bytes params = {0x35, 0x11, 0x1C, 0x4D, 0xE1, 0x7A, 0x00, 0x52, 0xCB, 0x11, 0xE6,
                          0xBD, 0xF4, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66,
                          0x00, 0x40, 0x35, 0x03, 0x09, 0x00, 0x01, 0x00};
    g_sdpTestHfpConnected = 0;
    EXPECT_EQ(answer(pdu(0x06, 1, params)), pdu(0x07, 1, {0x00, 0x02, 0x35, 0x00, 0x00}));
    g_sdpTestHfpConnected = 1;
    g_sdpTestSppConnected = 1;
    // Another phone than the SPP one is served and nothing is disconnected.
    sppConnectAddr = {0x999999, 0x44, 0x5566};
    answer(pdu(0x06, 2, params));
    EXPECT_EQ(sched_pending_timers(), 0u);
    // These flags are globals and would carry over into the tests that follow.
    g_sdpTestSppConnected = 0;
    g_sdpTestHfpConnected = 0;
}

std::string g_lines;
uint32_t g_testNowUs = 1000;
QueueId g_idleQueue;

uint32_t testClock()
{
    return g_testNowUs;
}

void idleHandler(void **) {}

// The scheduler gets a single task that ignores its messages; the tests need it just for its
// timer.
void idleTable(uint16_t inst)
{
    sched_register_task(&g_idleQueue, nullptr, nullptr, idleHandler, inst);
}

// A scheduler on a test clock, for the server's one timer.
class SdsTimed : public SdsPdu {
protected:
    void SetUp() override
    {
        // The clock and the task table are set before the scheduler is started, and the server
        // comes up last, when its timer can already be armed.
        sched_set_clock(testClock);
        sched_set_task_table(idleTable);
        inst = init_sched(0);
        ASSERT_NE(inst, nullptr);
        SdsPdu::SetUp();
    }
    void TearDown() override
    {
        // Goes the other way round: the server is freed while the scheduler still exists, then the
        // tasks and the instance, and at last the global clock and table are reset for the untimed
        // tests.
        SdsPdu::TearDown();
        sched_deinit_tasks(inst);
        sched_free(inst);
        sched_set_task_table(nullptr);
        sched_set_clock(nullptr);
    }
    SchedInstance *inst = nullptr;
};

// Joins the logged lines with line feeds, so that one search can also check that two lines follow
// each other directly.
void keepLine(int, const char *, const char *text)
{
    g_lines += text;
    g_lines += "\n";
}

TEST_F(SdsTimed, AndroidAutoFromTheSppPhoneDisconnectsItsSpp)
{
    const Bytes params = {0x35, 0x11, 0x1C, 0x4D, 0xE1, 0x7A, 0x00, 0x52, 0xCB, 0x11, 0xE6,
                          0xBD, 0xF4, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66,
                          0x00, 0x40, 0x35, 0x03, 0x09, 0x00, 0x01, 0x00};
    g_sdpTestHfpConnected = 1;
    g_sdpTestSppConnected = 1;
    // The searching phone is now the one that holds the SPP connection, which is what sets the
    // disconnect off.
    sppConnectAddr = conn.addr;
    g_lines.clear();
    plat_log_set_hook(keepLine);
    // Nothing registered carries the UUID: served normally, the empty list.
    EXPECT_EQ(answer(pdu(0x06, 1, params)), pdu(0x07, 1, {0x00, 0x02, 0x35, 0x00, 0x00}));
    plat_log_set_hook(nullptr);
    EXPECT_NE(g_lines.find("find_search_attr_match auto is already connect, recive android auto search server, "
                           "so disconnect cur auto"), std::string::npos);
    // The dump starts at the PDU header: id 06, transaction 1, length 0x1B for the 27 parameter
    // bytes, then the pattern.
    EXPECT_NE(g_lines.find("find_search_attr_match: srch_ptr: 06 00 01 00 1B 35 11 1C"), std::string::npos);
    // The answer is returned first and the disconnect is left to a timer.
    ASSERT_NE(sdsServer.autoDisconnectTimer, TIMER_ID_NONE);
    // A second search while the disconnect is pending arms nothing more.
    answer(pdu(0x06, 2, params));
    EXPECT_EQ(sched_pending_timers(), 1u);
    g_lines.clear();
    plat_log_set_hook(keepLine);
    // The clock counts microseconds, so this moves it on by 10 ms, and the timer comes due without
    // any real waiting.
    g_testNowUs += 10000;
    sched_run_until_idle(10);
    plat_log_set_hook(nullptr);
    EXPECT_EQ(g_sdpTestSppDisconnects, 1);
    // The id is cleared once the timer has run, so it no longer names a pending disconnect.
    EXPECT_EQ(sdsServer.autoDisconnectTimer, TIMER_ID_NONE);
    EXPECT_NE(g_lines.find("search_androidauto_disconnect start\nsearch_androidauto_disconnect end"),
              std::string::npos);
    g_sdpTestSppConnected = 0;
    g_sdpTestHfpConnected = 0;
    g_sdpTestSppDisconnects = 0;
    sppConnectAddr = {0, 0, 0};
}

TEST_F(SdsPdu, SearchContinuedAtMtu48)
{
    for (int i = 0; i < 11; i++)
        registerRecord(kSerialRecord);
    conn.inMtu = 48;
    // The maximum of 0x20 is above the 11 matches, so the split comes from the MTU.
    const Bytes params = {0x35, 0x03, 0x19, 0x01, 0x00, 0x00, 0x20};
    Bytes first = params;
    first.push_back(0);
    // The 12 bytes besides the handles are the header of 5, the two counts of 4 and a continuation
    // of 3; with 36 bytes of handles the answer fills the 48 exactly.
    Bytes r1 = answer(pdu(0x02, 1, first));
    // (48 - 12) / 4 = 9 handles, then the 2 left: 8 bytes of handles.
    ASSERT_EQ(r1.size(), 10u + 36 + 2);
    EXPECT_EQ(Bytes(r1.begin() + 5, r1.begin() + 9), (Bytes{0x00, 0x0B, 0x00, 0x09}));
    EXPECT_EQ(Bytes(r1.end() - 3, r1.end()), (Bytes{0x02, 0x00, 0x08}));
    Bytes next = params;
    next.insert(next.end(), {0x02, 0x00, 0x08});
    // The total stays at 11 in the second part, while the count covers just the last two handles,
    // 0x00010009 and 0x0001000A.
    EXPECT_EQ(answer(pdu(0x02, 2, next)),
              pdu(0x03, 2, {0x00, 0x0B, 0x00, 0x02, 0x00, 0x01, 0x00, 0x09, 0x00, 0x01, 0x00, 0x0A, 0x00}));
    // The rest is gone: another continued request has nothing to continue.
    EXPECT_EQ(answer(pdu(0x02, 3, next)), pdu(0x01, 3, {0x00, 0x05}));
}

TEST_F(SdsPdu, RemovedRecordDropsTheRestPointingIntoIt)
{
    uint32_t handle = registerRecord(kSerialRecord);
    // Taken from the scheduler's allocator and linked, because here the server owns the connection
    // and frees it at the end. The link also lets the removal of a record reach what this
    // connection still has to send.
    SdsConnection *linked = (SdsConnection *)sched_alloc(sizeof(SdsConnection));
    BdAddr peer = {1, 2, 3};
    sdsConnectionInit(linked, &peer, 0x0042);
    sdsConnectionLink(linked);
    const Bytes req = {0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF};
    Bytes first = req;
    first.push_back(0);
    uint16_t n = 0;
    // The temporary PDU lives until the end of the whole expression, so its bytes stay valid
    // during the call.
    uint8_t *rsp = sdsAnswerPdu(linked, pdu(0x04, 1, first).data(), (uint16_t)pdu(0x04, 1, first).size(), &n);
    ASSERT_NE(rsp, nullptr);
    EXPECT_EQ(rsp[n - 3], 0x02);   // a rest waits
    pfree(rsp);
    EXPECT_EQ(sdsRemoveRecord(handle), SDS_RESULT_OK);
    Bytes next = req;
    next.insert(next.end(), {0x02, 0x00, 0x10});
    Bytes again = pdu(0x04, 2, next);
    rsp = sdsAnswerPdu(linked, again.data(), (uint16_t)again.size(), &n);
    // The rest went with the record, so the continued request is refused with error 5 instead of
    // reading from freed bytes.
    EXPECT_EQ(Bytes(rsp, rsp + n), pdu(0x01, 2, {0x00, 0x05}));
    pfree(rsp);
    // Freed with the server.
}

TEST(SdpMtu, PeerMtuBelow48IsAnsweredWith48)
{
    // The limit lies between 47 and 48. An MTU of 0 counts as too small, not as unset, and an
    // accepted value is answered unchanged.
    const std::pair<uint16_t, uint16_t> cases[] = {{0, 1}, {47, 1}, {48, 0}, {672, 0}};
    for (auto [mtu, result] : cases) {
        uint16_t answer = 0;
        EXPECT_EQ(sdpPeerMtuResult(mtu, &answer), result) << mtu;
        EXPECT_EQ(answer, result ? 48 : mtu) << mtu;
    }
}

} // namespace
