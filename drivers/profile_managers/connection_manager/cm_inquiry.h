// Inquiry for the connection manager's users: one requester at a time, the
// inquiry restarted until it is cancelled, results passed on with class,
// RSSI and EIR data, and the page-parameter cache fed and aged.
#pragma once

#include "drivers/profile_managers/connection_manager/cm_dm_side.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"

void cmInquiryStartReqHandler(CmDmSide *d, const CmDmSideCore &core, const CmInquiryStartReq *req);
void cmInquiryCancelReqHandler(CmDmSide *d, const CmQueueReq *req);
// Starts the inquiry with the stored LAP.
void cmInquiryStart(CmDmSide *d);
// Starts an inquiry that was wanted while it could not run (start-up ended,
// or the service lock came free with nothing saved).
void cmInquiryStartDeferred(CmDmSide *d);
// DmInquiryCfm (inquiry complete) and DmInquiryCancelCfm.
void cmInquiryCfmHandler(CmDmSide *d, const CmDmSideCore &core, uint8_t status);
void cmInquiryCancelCfmHandler(CmDmSide *d, uint8_t status);
// DmInquiryResultInd, DmInquiryResultRssiInd, DmExtendedInquiryResultInd:
// the cache is fed, the requester told; the device manager's blocks are freed.
void cmInquiryResultHandler(CmDmSide *d, void *dmPrim);
