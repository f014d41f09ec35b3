// The connection manager's cache of page parameters learned from inquiries
// and connections: up to ten blocks of ten entries, reused by age once full.
#pragma once

#include <cstdint>

#include "stack/common/bd_addr.h"

#define CM_PARAM_CACHE_BLOCK_ENTRIES 10
#define CM_PARAM_CACHE_MAX_BLOCKS 10
#define CM_PARAM_CACHE_REP_R2 2

struct CmParamCacheEntry {
    uint16_t stamp;
    BdAddr addr;        // all zero: free
    uint16_t clockOffset;
    uint8_t pageScanMode;
    uint8_t pageScanRepMode;
};

struct CmParamCacheBlock {
    uint16_t taken;
    CmParamCacheEntry entries[CM_PARAM_CACHE_BLOCK_ENTRIES];
    CmParamCacheBlock *next;
};

struct CmParamCache {
    CmParamCacheBlock *head;
    uint8_t blockCount;
    uint16_t stampCounter;  // 1 to 65535, never 0
};

void cmParamCacheInit(CmParamCache *cache);
// Frees every block; the cache is empty afterwards.
void cmParamCacheFree(CmParamCache *cache);
// The entry for an address: its own, a free one, a new block's, or the
// oldest one reused.
CmParamCacheEntry *cmParamCacheTake(CmParamCache *cache, const BdAddr *addr);
// Stamps and fills the entry of the address.
void cmParamCacheStore(CmParamCache *cache, const BdAddr *addr, uint16_t clockOffset, uint8_t pageScanMode,
                       uint8_t pageScanRepMode);
// Stamps the entry of the address with a new clock offset, keeping its modes.
void cmParamCacheStoreOffset(CmParamCache *cache, const BdAddr *addr, uint16_t clockOffset);
// The first entry holding the address, or null.
const CmParamCacheEntry *cmParamCacheLookup(const CmParamCache *cache, const BdAddr *addr);
// Every entry's page scan values back to mode 0 and R2.
void cmParamCacheAge(CmParamCache *cache);
