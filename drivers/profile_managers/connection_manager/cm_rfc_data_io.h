// Building blocks of the RFCOMM data path shared by its request and
// upstream handlers: the held writes, the receive ring and the messages to
// the owner.
#pragma once

#include "drivers/profile_managers/connection_manager/cm_data.h"

struct RfcDataReadInd;

// The request's data goes down (a credit used when credits are in use, the
// credits to give carried along); its data pointer is cleared, the message
// itself stays with the caller.
void cmRfcWriteDown(theLogicalLink *slot, CmDataReq *req);
// Queues the request behind the others; false when the queue is full.
bool cmRfcHoldWrite(theLogicalLink *slot, CmDataReq *req);
// Writes held requests, oldest first, while the slot's flow lets them go
// (at most `limit`).
void cmRfcWriteHeld(theLogicalLink *slot, unsigned limit);

// The oldest frame of the ring (null when empty) and the frame's entry
// into it (false when the ring is full).
RfcDataReadInd *cmRfcRingTake(theLogicalLink *slot);
bool cmRfcRingPut(theLogicalLink *slot, RfcDataReadInd *ind);

// CM_DATA_IND to the owner with the frame's own buffer; the indication
// message is freed and further indications wait for CM_DATA_RES.
void cmRfcDataIndSend(theLogicalLink *slot, RfcDataReadInd *ind);
void cmRfcDataCfmSend(const theLogicalLink *slot);
void cmRfcControlIndSend(const theLogicalLink *slot, uint8_t modemStatus, uint8_t breakValue);
