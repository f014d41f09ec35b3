// The OBEX transport over a recording connection manager: segmentation of
// sent packets one CM_DATA_REQ at a time, joining of received blocks, and
// the refusals of blocks it cannot take.
#include <gtest/gtest.h>

#include <vector>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "profiles/obex_transport.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> g_sent;

void recorder(void **)
{
    QueueId self = sched_running_task();
    MsgClass cls;
    void *payload;
    while (sched_take_message(self, &cls, &payload)) {
        if (self == cmQueue && *(PrimType *)payload == CM_DATA_REQ) {
            CmDataReq *r = (CmDataReq *)payload;
            g_sent.emplace_back(r->data, r->data + r->length);
        }
        cmFreeDownPrim(payload);
    }
}

void registerAll(uint16_t inst)
{
    for (const DovraTask &t : dovra_task_table)
        sched_register_task(t.queue, nullptr, nullptr, recorder, inst);
}

class ObexTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sched_set_task_table(registerAll);
        inst_ = init_sched(0);
        ASSERT_NE(inst_, nullptr);
        obexTransportInit(&t_);
        g_sent.clear();
    }
    void TearDown() override
    {
        obexTransportReset(&t_);
        sched_run_until_idle(100);
        sched_deinit_tasks(inst_);
        sched_free(inst_);
    }
    std::vector<Bytes> sent()
    {
        sched_run_until_idle(100);
        std::vector<Bytes> v;
        v.swap(g_sent);
        return v;
    }
    // Feeds one block; the joined packet when one is complete.
    bool feed(const Bytes &b, Bytes *out = nullptr)
    {
        uint8_t *pkt = nullptr;
        uint32_t len = 0;
        if (!obexReceive(&t_, b.data(), (uint32_t)b.size(), &pkt, &len))
            return false;
        if (out)
            out->assign(pkt, pkt + len);
        pfree(pkt);
        return true;
    }
    static uint8_t *alloc(uint32_t n, uint8_t fill)
    {
        uint8_t *p = (uint8_t *)sched_alloc(n);
        for (uint32_t i = 0; i < n; i++)
            p[i] = (uint8_t)(fill + i);
        return p;
    }
    SchedInstance *inst_ = nullptr;
    ObexTransport t_{};
};

TEST_F(ObexTransportTest, SixHundredBytesGoOutAsFramesOneConfirmAtATime)
{
    t_.frameSize = 255;
    uint8_t *p = alloc(600, 0);
    Bytes whole(p, p + 600);
    ASSERT_TRUE(obexSend(&t_, p, 600));
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].size(), 255u);
    // Nothing more before the confirmation, and a second packet is refused meanwhile.
    EXPECT_FALSE(obexSend(&t_, alloc(10, 0), 10));
    EXPECT_TRUE(sent().empty());
    obexDataConfirmed(&t_);
    auto s2 = sent();
    ASSERT_EQ(s2.size(), 1u);
    EXPECT_EQ(s2[0].size(), 255u);
    EXPECT_EQ(obexDataConfirmed(&t_), 0);
    auto s3 = sent();
    ASSERT_EQ(s3.size(), 1u);
    EXPECT_EQ(s3[0].size(), 90u);
    EXPECT_EQ(obexDataConfirmed(&t_), 1);
    Bytes joined = s[0];
    joined.insert(joined.end(), s2[0].begin(), s2[0].end());
    joined.insert(joined.end(), s3[0].begin(), s3[0].end());
    EXPECT_EQ(joined, whole);
    // Ready again: a packet waits while one piece is unconfirmed, then goes.
    ASSERT_TRUE(obexSend(&t_, alloc(5, 1), 5));
    ASSERT_TRUE(obexSend(&t_, alloc(6, 2), 6));
    auto s4 = sent();
    ASSERT_EQ(s4.size(), 1u);
    EXPECT_EQ(s4[0].size(), 5u);
    obexDataConfirmed(&t_);
    auto s5 = sent();
    ASSERT_EQ(s5.size(), 1u);
    EXPECT_EQ(s5[0], (Bytes{2, 3, 4, 5, 6, 7}));
}

TEST_F(ObexTransportTest, JoinsBlocksAndKeepsASplitHead)
{
    Bytes out;
    const Bytes pkt = {0xA0, 0x00, 0x0A, 0x48, 0x00, 0x07, 'a', 'b', 'c', 'd'};
    // First block of 3 bytes, then the rest (and a stray byte beyond, dropped).
    EXPECT_FALSE(feed(Bytes(pkt.begin(), pkt.begin() + 3)));
    Bytes rest(pkt.begin() + 3, pkt.end());
    rest.push_back(0xEE);
    ASSERT_TRUE(feed(rest, &out));
    EXPECT_EQ(out, pkt);
    // The length field itself split: 1 byte, 1 byte, then the rest.
    EXPECT_FALSE(feed(Bytes{0xA0}));
    EXPECT_FALSE(feed(Bytes{0x00}));
    ASSERT_TRUE(feed(Bytes(pkt.begin() + 2, pkt.end()), &out));
    EXPECT_EQ(out, pkt);
    // A whole packet in one block comes back at once.
    ASSERT_TRUE(feed(pkt, &out));
    EXPECT_EQ(out, pkt);
    EXPECT_TRUE(sent().empty());
}

TEST_F(ObexTransportTest, RefusesLengthsItCannotTake)
{
    struct {
        const char *what;
        Bytes block;
        Bytes answer;
    } cases[] = {
        {"announced below a head", {0x83, 0x00, 0x02, 0x01}, {0xC0, 0x00, 0x03}},
        {"announced zero", {0xFF, 0x00, 0x00}, {0xC0, 0x00, 0x03}},
        {"above the largest accepted", {0x83, 0x01, 0x00, 0x01}, {0xC0, 0x00, 0x03}},
        {"a CONNECT above the largest accepted",
         {0x80, 0x01, 0x00, 0x10},
         {0xC0, 0x00, 0x28, 0x10, 0x00, 0x00, 0xFF, 0x05, 0x00, 0x21, 0, 'I', 0, 'N', 0, 'V', 0, 'A', 0, 'L', 0, 'I',
          0, 'D', 0, ' ', 0, 'l', 0, 'e', 0, 'n', 0, 'g', 0, 't', 0, 'h', 0, 0}},
    };
    for (auto &c : cases) {
        EXPECT_FALSE(feed(c.block)) << c.what;
        auto s = sent();
        ASSERT_EQ(s.size(), 1u) << c.what;
        EXPECT_EQ(s[0], c.answer) << c.what;
        obexDataConfirmed(&t_);
        // Nothing is left over: the next packet is read from its own head.
        Bytes out;
        EXPECT_TRUE(feed(Bytes{0xA0, 0x00, 0x03}, &out)) << c.what;
    }
}

TEST_F(ObexTransportTest, ResponsePackets)
{
    t_.maxRxPacket = 0x2000;
    const uint8_t who[2] = {0xAA, 0xBB};
    ASSERT_TRUE(obexSendConnectSuccess(&t_, nullptr, who, 2, 0x0102, 0xA0));
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0], (Bytes{0xA0, 0x00, 0x11, 0x10, 0x00, 0x20, 0x00, 0xCB, 0, 0, 1, 2, 0x4A, 0x00, 0x05, 0xAA, 0xBB}));
    obexDataConfirmed(&t_);
    ASSERT_TRUE(obexSendConnectionIdPacket(&t_, 0xFF, 7));
    s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0], (Bytes{0xFF, 0x00, 0x08, 0xCB, 0, 0, 0, 7}));
}

} // namespace
