// What the core's start-up and dispatch hand to the sides: the class
// dispatchers of the channel sides, the start-up steps, the re-pairing
// continuation and the hooks the mode engine calls.
#pragma once

#include "drivers/profile_managers/connection_manager/cm_data.h"

// Class dispatchers of the channel sides.
void cmL2capEventDispatch(CmData *cm);
void cmRfcEventDispatch(CmData *cm);
void cmSdcEventDispatch(CmData *cm);
void cmBnepEventDispatch(CmData *cm);

// Start-up: the extended inquiry response record, the scan-enable step,
// the local-name answer and the write of the response (cm_dm_side_glue.cpp).
void cmOwnWriteIacLapCfmHandler(CmData *cm);
void cmStartupEirCreate(CmData *cm);
void cmStartupScanEnable(CmData *cm);
void cmDmReadLocalNameCfmHandler(CmData *cm);
void cmDmWriteEirCfmHandler(CmData *cm);
void cmDmWriteScanEnableCfmHandler(CmData *cm);

// The connect waiting for a new pairing goes on (repaired) or fails
// (cm_repair_continue.cpp hands it to the side of the running connect).
void cmRepairContinue(CmData *cm, uint8_t repaired);
void cmRfcRepairContinue(CmData *cm, uint8_t repaired);
void cmL2caRepairContinue(CmData *cm, uint8_t repaired);

// Start-up, after the scan enable: RFCOMM is started; its answer leads to
// the synchronous-connection registration.
void cmStartupRfcInit(CmData *cm);
// RFCOMM's init answer during start-up: the synchronous-link registration
// whose answer ends start-up. True when the message was that answer.
bool cmStartupRfcInitCfm(CmData *cm);

// ---- what the low-power mode engine (cm_mode.h) needs from the other sides ----------
// Link-policy writes and the role switch's continuation: cm_link_policy.h.
#include "drivers/profile_managers/connection_manager/cm_link_policy.h"
// Service searches: one listed for the address; the address of the one
// waiting to start; that search may start now.
bool cmSdcSearchListed(const CmData *cm, const BdAddr *addr);
bool cmSdcRunningSearchAddr(const CmData *cm, BdAddr *addr);
void cmSdcSearchModeReady(CmData *cm);
// An ACL went: each side reports and frees its links to the address.
void cmRfcAclLoss(CmData *cm, const BdAddr *addr, uint8_t reason);
void cmL2caAclLoss(CmData *cm, const BdAddr *addr, uint8_t reason);
void cmBnepAclLoss(CmData *cm, const BdAddr *addr, uint8_t reason);
void cmSdcAclLoss(CmData *cm, const BdAddr *addr);
