// Page parameters of the cache handed to the device manager before a
// connect or a name read, and the clock-offset refresh when one ends.
#pragma once

#include "drivers/profile_managers/connection_manager/cm_dm_side.h"

// 51 CM_DM_ACL_PARAMS_CACHE_REQ and 52 CM_DM_CLOCK_OFFSET_CACHE_REQ.
struct CmDmAclParamsCacheReq {
    PrimType type;
    uint8_t kind;
    BdAddr addr;
    uint16_t clockOffset;
    uint8_t pageScanMode;
    uint8_t pageScanRepMode;
};
struct CmDmClockOffsetCacheReq {
    PrimType type;
    BdAddr addr;
};

void cmDmAclParamsCacheReqSend(uint8_t kind, const BdAddr *addr, uint16_t offset, uint8_t mode, uint8_t repMode);
void cmDmClockOffsetCacheReqSend(const BdAddr *addr);

// Records the write for the kind and type and sends the clock offset first.
void cmParamCacheWrite(CmDmSide *d, uint8_t kind, PrimType type, const BdAddr *addr, uint16_t offset, uint8_t mode,
                       uint8_t repMode);
void cmDmAclParamsCacheReqHandler(CmDmSide *d, const CmDmAclParamsCacheReq *req);
void cmDmClockOffsetCacheReqHandler(CmDmSide *d, const CmDmSideCore &core, const CmDmClockOffsetCacheReq *req);
// Clock offset refreshed while links to the address are up, then the device
// manager's cache cleared; its confirm releases the DM lock.
void cmClockOffsetRefresh(CmDmSide *d, const CmDmSideCore &core, const BdAddr *addr);

void cmWriteCachedClockOffsetCfmHandler(CmDmSide *d);
void cmWriteCachedPageModeCfmHandler(CmDmSide *d, const CmDmSideCore &core);
void cmReadClockOffsetCfmHandler(CmDmSide *d, uint8_t status, const BdAddr *addr, uint16_t offset);
void cmClearParamCacheCfmHandler(CmDmSide *d);
