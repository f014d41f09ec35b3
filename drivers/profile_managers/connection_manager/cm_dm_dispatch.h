// Routing of every device-manager primitive that reaches the CM.
#pragma once

#include "drivers/profile_managers/connection_manager/cm_data.h"

void cmDmEventDispatch(CmData *cm);
// Start-up: DmRegisterCfm and DmSyncRegisterCfm.
void cmDmRegisterCfmHandler(CmData *cm);
void cmDmRegisteredHandler(CmData *cm);
// Passes the DM message on to the security controller (class CLASS_DM).
void cmForwardToSc(CmData *cm);
