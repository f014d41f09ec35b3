// Upstream messages of the RFCOMM data path (class CM_PRIM, to the slot's
// owner). CM_DATA_IND is CmDataInd of cm_prim.h.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_prim.h"

struct CmDataCfm { // 0x8009
    PrimType type;
    uint8_t linkId;
    uint8_t serverChannel;
};

struct CmControlInd { // 0x800A
    PrimType type;
    uint8_t linkId;
    uint8_t serverChannel;
    uint8_t modemStatus;
    uint8_t breakValue;
};

struct CmPortnegInd { // 0x800C; the server channel comes first
    PrimType type;
    uint8_t serverChannel;
    uint8_t linkId;
    RfcPortParams portParams;
    uint8_t request; // low byte of the query flag of the peer's negotiation
};
