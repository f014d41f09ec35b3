// The extended inquiry response kept up to date: the writes asked for by
// applications and by the connection manager itself, the local-name change
// that feeds it, and the registered services' UUIDs.
#pragma once

#include "drivers/profile_managers/connection_manager/cm_dm_side.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"

// 69 CM_WRITE_EIR_REQ: the request's data is taken over (its pointer cleared).
void cmWriteEirReqHandler(CmDmSide *d, CmWriteEirReq *req);
// DmWriteEirCfm. Returns 1 during start-up: the configuration goes on and
// the DM lock stays held.
int cmWriteEirCfmHandler(CmDmSide *d, const CmDmSideCore &core, uint8_t status);
// Builds the response from the record and sends it.
void cmEirBuildAndWrite(CmDmSide *d);
// Makes the pending name current and rewrites the response for cmQueue.
void cmEirNameUpdate(CmDmSide *d);

// 0 CM_CHANGE_LOCAL_NAME_REQ and DmChangeLocalNameCfm.
void cmChangeLocalNameReqHandler(CmDmSide *d, const CmChangeLocalNameReq *req);
void cmChangeLocalNameCfmHandler(CmDmSide *d, uint8_t status);

// The service-record side's calls (no record: nothing happens).
void cmEirNoteServiceUuids(CmDmSide *d, const uint8_t *record, uint16_t length);
void cmEirAddService(CmDmSide *d, uint32_t handle);
void cmEirRemoveService(CmDmSide *d, uint32_t handle);
