// The data path of established RFCOMM connections: CM_DATA_REQ/IND/RES/CFM,
// modem status and port negotiation, with per-connection credits or the
// multiplexer's aggregate FCon/FCoff. None of it takes a lock.
#pragma once

#include "drivers/profile_managers/connection_manager/cm_rfc.h"

// Requests 124-127.
void cmDataReqHandler(CmData *cm);
void cmDataResHandler(CmData *cm);
void cmControlReqHandler(CmData *cm);
void cmPortnegResHandler(CmData *cm);

// cmRfcDataEventDispatch, cmRfcDataConnected and cmRfcDataSlotFree are the
// hooks of cm_rfc.h.
