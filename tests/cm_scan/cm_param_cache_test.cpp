// The page-parameter cache: filling, the 101st address, reuse across the
// stamp counter's wrap, and aging.
#include <gtest/gtest.h>

#include "drivers/profile_managers/connection_manager/cm_param_cache.h"

namespace {

// Only the first field varies with n, so different numbers give different addresses.
BdAddr addr(uint32_t n) { return BdAddr{0x100000 + n, 0x42, 0x0102}; }

class ParamCache : public ::testing::Test {
protected:
    void SetUp() override { cmParamCacheInit(&cache_); }
    void TearDown() override { cmParamCacheFree(&cache_); }
    // Address i gets clock offset 0x1000 + i. In a new cache it also lands in the i-th entry with
    // stamp i + 1, so address 0 is the oldest.
    void fill(uint32_t count)
    {
        for (uint32_t i = 0; i < count; i++) {
            BdAddr a = addr(i);
            cmParamCacheStore(&cache_, &a, (uint16_t)(0x1000 + i), 1, 1);
        }
    }
    CmParamCache cache_;
};

TEST_F(ParamCache, StoresAndUpdatesPerAddress)
{
    BdAddr a = addr(1), b = addr(2);
    EXPECT_EQ(cmParamCacheLookup(&cache_, &a), nullptr);
    cmParamCacheStore(&cache_, &a, 0x1234, 1, 0);
    cmParamCacheStore(&cache_, &b, 0x2222, 2, 1);
    cmParamCacheStoreOffset(&cache_, &a, 0x5678);
    const CmParamCacheEntry *e = cmParamCacheLookup(&cache_, &a);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->clockOffset, 0x5678);
    EXPECT_EQ(e->pageScanMode, 1);
    EXPECT_EQ(e->pageScanRepMode, 0);
    // Three stores, three stamps: writing the offset alone also makes the entry the newest.
    EXPECT_EQ(e->stamp, 3);
    EXPECT_EQ(cache_.blockCount, 1);
    // The update of the first address reused its entry instead of taking a third.
    EXPECT_EQ(cache_.head->taken, 2);
}

TEST_F(ParamCache, HundredAndFirstAddressReusesTheOldest)
{
    fill(100);
    // Ten entries to a block, and no block is added beyond these ten.
    EXPECT_EQ(cache_.blockCount, 10);
    BdAddr a0 = addr(0), a1 = addr(1);
    cmParamCacheStore(&cache_, &a0, 0x7777, 1, 1);   // refreshed: now the newest
    BdAddr fresh = addr(500);
    cmParamCacheStore(&cache_, &fresh, 0x4444, 0, 2);
    EXPECT_EQ(cache_.blockCount, 10);
    // Address 0 was refreshed, which left address 1 with the lowest stamp.
    EXPECT_EQ(cmParamCacheLookup(&cache_, &a1), nullptr);
    ASSERT_NE(cmParamCacheLookup(&cache_, &a0), nullptr);
    const CmParamCacheEntry *e = cmParamCacheLookup(&cache_, &fresh);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->clockOffset, 0x4444);
    // The new address takes over the old entry in place: slot 1 of the first block.
    EXPECT_EQ(e, &cache_.head->entries[1]);
}

TEST_F(ParamCache, StampsFromBeforeTheWrapAreReusedFirst)
{
    fill(100);
    // Walk the counter round: entry 7 keeps a stamp from before the wrap
    // (65000), entry 8 gets stamp 3 after it; all others are newer than 3.
    BdAddr a7 = addr(7), a8 = addr(8);
    // stampCounter is the next stamp to be given out, so setting it chooses the stamp of the
    // following store.
    cache_.stampCounter = 65000;
    cmParamCacheStore(&cache_, &a7, 7, 0, 1);
    cache_.stampCounter = 65535;
    BdAddr a9 = addr(9);
    cmParamCacheStore(&cache_, &a9, 9, 0, 1);
    // After 65535 the counter goes to 1; stamp 0 is skipped.
    EXPECT_EQ(cache_.stampCounter, 1);
    cache_.stampCounter = 3;
    cmParamCacheStore(&cache_, &a8, 8, 0, 1);
    // The other 97 entries get stamps 4 to 100, which leaves address 8 with the lowest one from
    // after the wrap.
    for (uint32_t i = 0; i < 100; i++) {
        if (i == 7 || i == 8 || i == 9)
            continue;
        BdAddr a = addr(i);
        cmParamCacheStore(&cache_, &a, (uint16_t)i, 0, 1);
    }
    // Counter now 101: 65000 and 65535 are at or above it, 65000 the lowest.
    BdAddr x = addr(1000), y = addr(1001), z = addr(1002);
    // Stamps at or above the counter can only be from before the wrap, so they count as older than
    // the small ones. This store takes the entry with 65000, the next the one with 65535.
    cmParamCacheStore(&cache_, &x, 1, 0, 1);
    EXPECT_EQ(cmParamCacheLookup(&cache_, &a7), nullptr);
    cmParamCacheStore(&cache_, &y, 1, 0, 1);
    EXPECT_EQ(cmParamCacheLookup(&cache_, &a9), nullptr);
    // Nothing from before the wrap is left: the lowest stamp overall (3).
    cmParamCacheStore(&cache_, &z, 1, 0, 1);
    EXPECT_EQ(cmParamCacheLookup(&cache_, &a8), nullptr);
    EXPECT_NE(cmParamCacheLookup(&cache_, &x), nullptr);
    EXPECT_NE(cmParamCacheLookup(&cache_, &y), nullptr);
}

TEST_F(ParamCache, AgingResetsThePageScanValuesOnly)
{
    // Two full blocks and half of a third, so aging has to follow the chain and stop at the
    // entries taken.
    fill(25);
    cmParamCacheAge(&cache_);
    for (uint32_t i = 0; i < 25; i++) {
        BdAddr a = addr(i);
        const CmParamCacheEntry *e = cmParamCacheLookup(&cache_, &a);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->pageScanMode, 0);
        EXPECT_EQ(e->pageScanRepMode, 2);
        EXPECT_EQ(e->clockOffset, 0x1000 + i);
    }
}

} // namespace
