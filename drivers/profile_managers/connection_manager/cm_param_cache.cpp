// Page-parameter cache: entries are taken in list order; once all hundred
// are in use the one stamped longest ago is reused, counting the stamps
// given before the counter last wrapped as older than every later one.
#include "drivers/profile_managers/connection_manager/cm_param_cache.h"

#include "drivers/scheduler/sched.h"

namespace {

constexpr BdAddr NO_ADDR = {0, 0, 0};

void freshEntry(CmParamCacheEntry *e)
{
    // nextStamp never hands out 0, so an entry not yet stored ranks below every stamped one.
    e->stamp = 0;
    e->addr = NO_ADDR;
    e->clockOffset = 0;
    e->pageScanMode = 0;
    e->pageScanRepMode = CM_PARAM_CACHE_REP_R2;
}

// Hands out the current value and then advances: 65535 is followed by 1, which keeps 0 for
// unstamped entries.
uint16_t nextStamp(CmParamCache *cache)
{
    uint16_t s = cache->stampCounter;
    cache->stampCounter = s == 0xFFFF ? 1 : (uint16_t)(s + 1);
    return s;
}

CmParamCacheEntry *oldest(CmParamCache *cache)
{
    CmParamCacheEntry *beforeWrap = nullptr, *overall = nullptr;
    for (CmParamCacheBlock *b = cache->head; b; b = b->next) {
        for (CmParamCacheEntry &e : b->entries) {
            // A stamp at or above the counter has not been given since the wrap, so it dates from
            // before it. With the counter at 5 and stamps 3, 4, 60000 and 65000, the entry stamped
            // 60000 is reused although 3 is smaller. Without a wrap no stamp reaches the counter
            // and the smallest overall wins.
            if (e.stamp >= cache->stampCounter && (!beforeWrap || e.stamp < beforeWrap->stamp))
                beforeWrap = &e;
            if (!overall || e.stamp < overall->stamp)
                overall = &e;
        }
    }
    return beforeWrap ? beforeWrap : overall;
}

} // namespace

void cmParamCacheInit(CmParamCache *cache)
{
    cache->head = nullptr;
    cache->blockCount = 0;
    cache->stampCounter = 1;
}

void cmParamCacheFree(CmParamCache *cache)
{
    CmParamCacheBlock *b = cache->head;
    while (b) {
        // Read before the block is freed, since the link lies inside it.
        CmParamCacheBlock *next = b->next;
        pfree(b);
        b = next;
    }
    cache->head = nullptr;
    cache->blockCount = 0;
}

// Writes neither address nor stamp; the caller must fill both, or a free entry stays free and the
// next call returns it again.
CmParamCacheEntry *cmParamCacheTake(CmParamCache *cache, const BdAddr *addr)
{
    CmParamCacheBlock **tail = &cache->head;
    for (CmParamCacheBlock *b = cache->head; b; b = b->next) {
        for (CmParamCacheEntry &e : b->entries) {
            // The first free entry ends the search before later ones are compared. This relies on
            // entries filling in list order without gaps, so nothing may clear an address in the
            // middle.
            if (deviceAddrIsZero(&e.addr)) {
                b->taken++;
                return &e;
            }
            if (deviceAddrEqual(&e.addr, addr))
                return &e;
        }
        // Ends up at the last block's next field, or at head for an empty list, so one assignment
        // appends in both cases.
        tail = &b->next;
    }
    if (cache->blockCount < CM_PARAM_CACHE_MAX_BLOCKS) {
        CmParamCacheBlock *b = static_cast<CmParamCacheBlock *>(sched_zalloc(sizeof(CmParamCacheBlock)));
        for (CmParamCacheEntry &e : b->entries)
            freshEntry(&e);
        b->taken = 1;
        *tail = b;
        cache->blockCount++;
        return &b->entries[0];
    }
    return oldest(cache);
}

void cmParamCacheStore(CmParamCache *cache, const BdAddr *addr, uint16_t clockOffset, uint8_t pageScanMode,
                       uint8_t pageScanRepMode)
{
    CmParamCacheEntry *e = cmParamCacheTake(cache, addr);
    // Storing a known address again renews its stamp and so puts off its reuse.
    e->stamp = nextStamp(cache);
    e->addr = *addr;
    e->clockOffset = clockOffset;
    e->pageScanMode = pageScanMode;
    e->pageScanRepMode = pageScanRepMode;
}

void cmParamCacheStoreOffset(CmParamCache *cache, const BdAddr *addr, uint16_t clockOffset)
{
    CmParamCacheEntry *e = cmParamCacheTake(cache, addr);
    e->stamp = nextStamp(cache);
    e->addr = *addr;
    e->clockOffset = clockOffset;
}

// Takes no new stamp, so reading an entry does not protect it from reuse. The zero test keeps a
// search for the zero address from matching a free entry.
const CmParamCacheEntry *cmParamCacheLookup(const CmParamCache *cache, const BdAddr *addr)
{
    for (const CmParamCacheBlock *b = cache->head; b; b = b->next) {
        for (const CmParamCacheEntry &e : b->entries) {
            if (!deviceAddrIsZero(&e.addr) && deviceAddrEqual(&e.addr, addr))
                return &e;
        }
    }
    return nullptr;
}

// Addresses, stamps and clock offsets stay, so the order of reuse does not change.
void cmParamCacheAge(CmParamCache *cache)
{
    int n = 0;
    for (CmParamCacheBlock *b = cache->head; b && n < CM_PARAM_CACHE_MAX_BLOCKS; b = b->next, n++) {
        for (CmParamCacheEntry &e : b->entries) {
            e.pageScanMode = 0;
            e.pageScanRepMode = CM_PARAM_CACHE_REP_R2;
        }
    }
}
