// The data path of established RFCOMM connections: CM_DATA_REQ/IND/RES/CFM,
// modem status and port negotiation, with per-connection credits or the
// multiplexer's aggregate FCon/FCoff. None of it takes a lock.
#pragma once

#include "drivers/profile_managers/connection_manager/cm_data.h"

// Slot states the data path looks at.
#define CM_RFC_CONNECT_S 2u
#define CM_RFC_CONNECT_ACCEPT_S 4u
#define CM_RFC_CONNECT_ACCEPT_FINAL_S 5u
#define CM_RFC_CONNECTED_S 10u

// Requests 124-127.
void cmDataReqHandler(CmData *cm);
void cmDataResHandler(CmData *cm);
void cmControlReqHandler(CmData *cm);
void cmPortnegResHandler(CmData *cm);

// RFCOMM upstream types 19, 20, 22, 23, 25, 27, 29 and 38: handled and true,
// or false (cm->recvMsgP untouched) for any other type.
bool cmRfcDataEventDispatch(CmData *cm);

// The slot has just become connected: a held modem-status report and a
// waiting frame go up, the noted credits go back to the peer.
void cmRfcDataConnected(CmData *cm, theLogicalLink *slot);

// The slot of (link id, local server channel); null when none.
theLogicalLink *cmRfcDataSlot(CmData *cm, uint8_t linkId, uint8_t serverChannel);
