// Upstream messages of the connection manager's service search and service
// records that carry no buffer (those that do are in cm_prim.h).
#pragma once

#include <cstdint>

#include "stack/common/bd_addr.h"

struct CmSdcSearchCfm { // 0x800F
    PrimType type;
    uint8_t tag;
    BdAddr addr;
};

struct CmSdcOpenSearchCfm { // 0x8011
    PrimType type;
    BdAddr addr;
};

struct CmSdcCloseInd { // 0x8013
    PrimType type;
    uint8_t result;
    uint8_t tag;
    BdAddr addr;
    uint8_t cause; // 0xFF none
    uint8_t kind;  // 3: the cause is an SDP result or close reason
};

struct CmSdcReleaseCfm { // 0x8014
    PrimType type;
    uint8_t tag;
    BdAddr addr;
};

struct CmSdsRegisterCfm { // 0x8015, and 0x8016 for the removal
    PrimType type;
    uint32_t handle;
    uint16_t result;
};
typedef CmSdsRegisterCfm CmSdsUnregisterCfm;

// CM_SDC_CLOSE_IND results.
enum : uint8_t {
    CM_SDC_CLOSE_DONE = 0,
    CM_SDC_CLOSE_ALREADY = 20,
    CM_SDC_CLOSE_FAILED = 22,
    CM_SDC_CLOSE_CANCELLED = 60,
};
constexpr uint16_t CM_SDS_REGISTER_FAILED = 14;
constexpr uint16_t CM_SDS_UNREGISTER_FAILED = 17;
