#include "sched_fixture.h"

#include <cstring>
#include <thread>

using namespace schedtest;

namespace {

std::vector<uint32_t> values_of(uint16_t task)
{
    std::lock_guard<std::mutex> l(g_rec.mu);
    std::vector<uint32_t> v;
    for (const Taken &t : g_rec.taken)
        if (t.task == task)
            v.push_back(t.value);
    return v;
}

TEST_F(SchedTest, EachQueueIsStrictlyFifo)
{
    // Two posting threads per queue interleave; each thread's own order and
    // the class posted with each message must come out unchanged.
    constexpr uint32_t kPerThread = 500;
    auto poster = [](QueueId q, uint32_t base) {
        for (uint32_t i = 0; i < kPerThread; ++i)
            sched_post_message(q, CM_PRIM, word(base + i));
    };
    std::thread a(poster, 3, 0), b(poster, 3, 100000), c(poster, 14, 0);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(sched_queued_messages(), 3 * kPerThread);
    sched_run_until_idle(10000);
    EXPECT_EQ(sched_queued_messages(), 0u);

    std::vector<uint32_t> q3 = values_of(3), fromA, fromB;
    ASSERT_EQ(q3.size(), 2 * kPerThread);
    for (uint32_t v : q3)
        (v < 100000 ? fromA : fromB).push_back(v);
    for (uint32_t i = 0; i < kPerThread; ++i) {
        ASSERT_EQ(fromA[i], i);
        ASSERT_EQ(fromB[i], 100000 + i);
    }
    std::vector<uint32_t> q14 = values_of(14);
    ASSERT_EQ(q14.size(), kPerThread);
    for (uint32_t i = 0; i < kPerThread; ++i)
        ASSERT_EQ(q14[i], i);
    std::lock_guard<std::mutex> l(g_rec.mu);
    for (const Taken &t : g_rec.taken)
        ASSERT_EQ(t.cls, CM_PRIM);
}

TEST_F(SchedTest, OneHandlerCallPerTaskPerPass)
{
    for (uint32_t i = 0; i < 3; ++i)
        sched_post_message(20, AV_PRIM, word(i));
    for (uint32_t i = 0; i < 2; ++i)
        sched_post_message(5, CLASS_L2CAP, word(i));
    const std::vector<std::vector<uint16_t>> passes = {{5, 20}, {5, 20}, {20}};
    for (const auto &want : passes) {
        {
            std::lock_guard<std::mutex> l(g_rec.mu);
            g_rec.handlerCalls.clear();
        }
        EXPECT_EQ(sched_run_until_idle(1), 1u);
        std::lock_guard<std::mutex> l(g_rec.mu);
        EXPECT_EQ(g_rec.handlerCalls, want);
    }
    EXPECT_EQ(sched_run_until_idle(5), 0u);
}

// Task 7 forwards each message to the queue named in it, once.
void forward_handler(void **)
{
    MsgClass cls = 0;
    void *p = nullptr;
    if (!sched_take_message(7, &cls, &p))
        return;
    uint32_t dest = *static_cast<uint32_t *>(p);
    pfree(p);
    std::lock_guard<std::mutex> l(g_rec.mu);
    g_rec.handlerCalls.push_back(7);
    if (dest != 0xFFFF)
        sched_post_message(static_cast<QueueId>(dest), cls, word(0xFFFF));
}

TEST_F(SchedTest, PostFromAHandlerIsServedInTurn)
{
    g_handlerOverride[7] = forward_handler;
    struct Case {
        uint32_t dest;
        unsigned passes;   // passes until the forwarded message is taken
    };
    // Later in the order: the same pass. Itself or earlier: the next one.
    const Case cases[] = {{10, 1}, {7, 2}, {2, 2}};
    for (const Case &c : cases) {
        {
            std::lock_guard<std::mutex> l(g_rec.mu);
            g_rec.taken.clear();
        }
        sched_post_message(7, CM_PRIM, word(c.dest));
        EXPECT_EQ(sched_run_until_idle(10), c.passes) << "dest " << c.dest;
        if (c.dest != 7) {
            std::lock_guard<std::mutex> l(g_rec.mu);
            ASSERT_EQ(g_rec.taken.size(), 1u);
            EXPECT_EQ(g_rec.taken[0].task, c.dest);
        }
    }
}

void nop_timer(uint16_t, void *) {}

TEST_F(SchedTest, IdsSkipFromFffffffeTo3fffffff)
{
    sched_set_next_id(0xFFFFFFFDu);
    EXPECT_EQ(sched_post_message(1, CLASS_DM, word(0)), 0xFFFFFFFDu);
    TimerId t1 = sched_add_timer(1000, nop_timer, 0, nullptr);
    EXPECT_EQ(t1, 0xFFFFFFFEu);
    EXPECT_EQ(sched_post_message(1, CLASS_DM, word(0)), 0x3FFFFFFFu);
    TimerId t2 = sched_add_timer(1000, nop_timer, 0, nullptr);
    EXPECT_EQ(t2, 0x40000000u);
    EXPECT_EQ(sched_cancel_timer(t1, nullptr, nullptr), 1);
    EXPECT_EQ(sched_cancel_timer(t2, nullptr, nullptr), 1);
    sched_run_until_idle(10);
}

TEST_F(SchedTest, IdsStartAtOne)
{
    EXPECT_EQ(sched_post_message(0, CLASS_DM, word(0)), 1u);
    EXPECT_EQ(sched_post_message(0, CLASS_DM, word(0)), 2u);
    sched_run_until_idle(10);
}

// More messages than a 16-bit count holds: at 65536 such a count reads 0
// and the loop would sleep on a full queue.
TEST_F(SchedTest, QueuedCountDoesNotWrap)
{
    constexpr uint32_t kMany = 65536 + 3;
    for (uint32_t i = 0; i < kMany; ++i)
        sched_post_message(4, CLASS_L2CAP, nullptr);
    EXPECT_EQ(sched_queued_messages(), kMany);
    EXPECT_EQ(sched_run_until_idle(kMany + 10), kMany);
    EXPECT_EQ(sched_queued_messages(), 0u);
    std::lock_guard<std::mutex> l(g_rec.mu);
    EXPECT_EQ(g_rec.taken.size(), kMany);
}

TEST_F(SchedTest, TakeFromEmptyQueueAnswersZero)
{
    // A handler runs only for a non-empty queue; a second take in the same
    // call finds it empty and leaves the outputs alone.
    static int results[2];
    g_handlerOverride[9] = [](void **) {
        MsgClass cls = 0x1234;
        void *p = nullptr;
        results[0] = sched_take_message(9, &cls, &p);
        pfree(p);
        cls = 0x1234;
        results[1] = sched_take_message(9, &cls, nullptr);
        EXPECT_EQ(cls, 0x1234);
    };
    sched_post_message(9, CLASS_RFCOMM, word(1));
    sched_run_until_idle(3);
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 0);
}

// The three leading shapes a message has: its own type, a two-word header,
// and an HCI command header whose opcode is the type.
struct OwnType { uint16_t type; uint16_t a; uint32_t b[3]; };
struct TwoWordHead { struct { uint16_t type; uint16_t queueId; } hdr; uint32_t b[3]; };
struct CommandHead { struct { uint16_t opcode; uint8_t paramLen; uint8_t spare; } hdr; uint32_t b[3]; };

template <typename T> bool onlyLeadingWordSet(const T *p, uint16_t type)
{
    uint8_t want[sizeof(T)] = {};
    memcpy(want, &type, sizeof type);
    return memcmp(p, want, sizeof(T)) == 0;
}

TEST(PrimNew, SetsTheTypeOfEachShapeOnZeroedMemory)
{
    for (uint16_t type : {uint16_t{0x0001}, uint16_t{0x8042}, uint16_t{0xFFFF}}) {
        SCOPED_TRACE(type);
        auto *own = primNew<OwnType>(type);
        auto *head = primNew<TwoWordHead>(type);
        auto *cmd = primNew<CommandHead>(type);
        EXPECT_TRUE(onlyLeadingWordSet(own, type));
        EXPECT_TRUE(onlyLeadingWordSet(head, type));
        EXPECT_TRUE(onlyLeadingWordSet(cmd, type));
        pfree(own);
        pfree(head);
        pfree(cmd);
    }
}

} // namespace
