// Inquiry access codes: the current LAPs read, a LAP written next to the
// general code (the limited code taken back after 60 s), answered after the
// class of device is in place.
#pragma once

#include "drivers/profile_managers/connection_manager/cm_dm_side.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "stack/dm/dm_prim.h"

struct CmIacLapCfm {           // 0x8058 CM_READ_IAC_LAP_CFM, 0x8059 CM_WRITE_IAC_LAP_CFM
    PrimType type;
    uint32_t lap;
    uint8_t result;
};

void cmReadIacLapReqHandler(CmDmSide *d, const CmQueueReq *req);
void cmReadIacLapCfmHandler(CmDmSide *d, DmReadCurrentIacLapCfm *cfm);
void cmWriteIacLapReqHandler(CmDmSide *d, const CmWriteIacLapReq *req);
void cmReadNumSupportedIacCfmHandler(CmDmSide *d, uint8_t status, uint8_t count);
void cmWriteCurrentIacLapCfmHandler(CmDmSide *d, uint8_t status);
// The class-of-device write an access-code answer waited for. Returns 1 when it was one.
int cmIacClassWritten(CmDmSide *d, uint8_t status);
// CM_WRITE_IAC_LAP_CFM of the restore the connection manager asked for itself.
void cmOwnIacLapCfmHandler(CmDmSide *d, const CmIacLapCfm *cfm);
