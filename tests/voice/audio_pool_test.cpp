// The pool contract (capacity, refusal when full, exact pops, the flush a
// producer asks for) and a producer and a consumer thread at full speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "apps/audio_pool.h"
#include "apps/hfp_voice.h"

namespace {

struct PoolDeleter {
    void operator()(AudioPool *p) const { freePool(p); }
};
using PoolPtr = std::unique_ptr<AudioPool, PoolDeleter>;

TEST(AudioPool, TakesExactlyAThousandFramesThenRefuses)
{
    PoolPtr p(newPool(VOICE_POOL_BYTES));
    ASSERT_TRUE(p);
    uint8_t frame[VOICE_FRAME_BYTES];
    for (int i = 0; i < 1000; i++) {
        memset(frame, i & 0xFF, sizeof(frame));
        ASSERT_EQ(pushPool(p.get(), frame, sizeof(frame)), VOICE_FRAME_BYTES) << i;
    }
    EXPECT_EQ(poolState(p.get()), POOL_STATE_FULL);
    EXPECT_EQ(pushPool(p.get(), frame, sizeof(frame)), -1);
    EXPECT_EQ(p->pushResult.load(), POOL_FULL);
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(popPool(p.get(), frame, sizeof(frame)), VOICE_FRAME_BYTES);
        ASSERT_EQ(frame[0], i & 0xFF);
        ASSERT_EQ(frame[VOICE_FRAME_BYTES - 1], i & 0xFF);
    }
    EXPECT_EQ(poolState(p.get()), POOL_EMPTY);
    EXPECT_EQ(popPool(p.get(), frame, sizeof(frame)), -1);
}

TEST(AudioPool, ShortPopFailsAndLeavesTheBytes)
{
    PoolPtr p(newPool(VOICE_POOL_BYTES));
    uint8_t in[100];
    for (int i = 0; i < 100; i++)
        in[i] = (uint8_t)i;
    ASSERT_EQ(pushPool(p.get(), in, sizeof(in)), 100);
    uint8_t out[160] = {};
    EXPECT_EQ(popPool(p.get(), out, 160), -1);
    EXPECT_EQ(p->popResult.load(), POOL_TOO_LITTLE);
    EXPECT_EQ(poolStored(p.get()), 100u);
    EXPECT_EQ(popPool(p.get(), out, 100), 100);
    EXPECT_EQ(memcmp(in, out, 100), 0);
    EXPECT_EQ(p->popResult.load(), POOL_OK);
    EXPECT_EQ(p->pushResult.load(), POOL_OK);
}

// Pushes that do not fit whole store what fits; pieces across the ring's
// end come back in order.
TEST(AudioPool, PartialPushesAndWrapKeepTheOrder)
{
    PoolPtr p(newPool(10));
    const uint8_t a[7] = {1, 2, 3, 4, 5, 6, 7};
    uint8_t out[10];
    ASSERT_EQ(pushPool(p.get(), a, 7), 7);
    ASSERT_EQ(popPool(p.get(), out, 5), 5);
    EXPECT_EQ(pushPool(p.get(), a, 7), 7);   // wraps
    EXPECT_EQ(pushPool(p.get(), a, 7), 1);   // only one byte of room
    EXPECT_EQ(pushPool(p.get(), a, 7), -1);
    ASSERT_EQ(popPool(p.get(), out, 10), 10);
    const uint8_t expect[10] = {6, 7, 1, 2, 3, 4, 5, 6, 7, 1};
    EXPECT_EQ(memcmp(out, expect, 10), 0);
}

// The producer's flush drops what was stored when it asked; bytes pushed
// afterwards stay.
TEST(AudioPool, FlushIsCarriedOutByTheConsumer)
{
    PoolPtr p(newPool(16));
    const uint8_t old[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(pushPool(p.get(), old, 16), 16);
    requestPoolFlush(p.get());
    EXPECT_EQ(poolStored(p.get()), 16u) << "the producer never moves the read counter";
    uint8_t out[4];
    EXPECT_EQ(popPool(p.get(), out, 4), -1) << "everything stored was flushed";
    const uint8_t fresh[4] = {1, 2, 3, 4};
    ASSERT_EQ(pushPool(p.get(), fresh, 4), 4);
    ASSERT_EQ(popPool(p.get(), out, 4), 4);
    EXPECT_EQ(memcmp(out, fresh, 4), 0);
}

TEST(AudioPool, MissingPoolIsRefused)
{
    uint8_t b[4] = {};
    EXPECT_EQ(pushPool(nullptr, b, 4), -1);
    EXPECT_EQ(popPool(nullptr, b, 4), -1);
}

// One producer and one consumer at once: every byte arrives once, in order.
// A small ring keeps both sides at its ends all the time.
TEST(AudioPool, TwoThreadsDeliverEveryByteOnceInOrder)
{
    PoolPtr p(newPool(997));
    const uint32_t total = 4000000;
    std::thread producer([&] {
        uint8_t chunk[331];
        uint32_t sent = 0;
        uint32_t len = 1;
        while (sent < total) {
            uint32_t n = std::min<uint32_t>(len, total - sent);
            for (uint32_t i = 0; i < n; i++)
                chunk[i] = (uint8_t)((sent + i) * 7 + ((sent + i) >> 8));
            int r = pushPool(p.get(), chunk, n);
            if (r > 0)
                sent += (uint32_t)r;
            else
                std::this_thread::yield();
            len = len % 331 + 1;
        }
    });
    uint32_t got = 0;
    uint32_t bad = 0;
    uint8_t buf[120];
    uint32_t want = 48;
    while (got < total) {
        uint32_t n = std::min<uint32_t>(want, total - got);
        if (popPool(p.get(), buf, n) != (int)n) {
            std::this_thread::yield();
            continue;
        }
        for (uint32_t i = 0; i < n; i++)
            bad += buf[i] != (uint8_t)((got + i) * 7 + ((got + i) >> 8));
        got += n;
        want = want == 48 ? 120 : 48;
    }
    producer.join();
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(got, total);
    EXPECT_EQ(poolStored(p.get()), 0u);
}

} // namespace
