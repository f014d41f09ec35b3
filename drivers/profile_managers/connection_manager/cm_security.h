// The connection manager's security side: the security controller's
// requests relayed to the device manager, the ACL-open and bonding exchange
// that writes the peer's cached page parameters first, the first look at
// authorisation and access indications, and the re-pairing bookkeeping of
// the channel connects.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_sm_prim.h"
#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"

struct CmData;

#define CM_PENDING_NAME 3u
#define CM_PENDING_SC 6u
#define CM_STATUS_CANCELLED 22u

struct CmSecVars {
    QueueId requester;        // of the running ACL open (13); scQueue for a bonding (64)
    PrimType type;            // 13 or 64 while the exchange runs
    BdAddr addr;              // peer of the exchange
    uint8_t pendingKind;      // CM_PENDING_SC while the cached parameters are written
    uint8_t cancelPending;    // a cancel came while they were written
    uint8_t openAnswerDue;    // the device manager's DmAclOpenCfm of the exchange is awaited

    // re-pairing
    uint8_t lastKeyType;      // of the last CM_SM_LINK_KEY_RES, CM_SM_KEY_TYPE_NONE: none
    uint8_t accessFailure;    // recorded for the running connect, 0: none
    BdAddr repairAddr;        // all zero: no repair in progress
    uint16_t repairId;
    uint8_t repairPending;
    TimerId repairTimer;      // the 0.3 s wait before a re-pairing
    uint8_t repairTimerArmed;

    // the last granted incoming L2CAP access
    BdAddr authorisedAddr;
    uint32_t authorisedChannel; // 0: none
};

void cmSecInit(CmSecVars *s);

// ---- requests ------------------------------------------------------------------------
void cmDeleteStoredLinkKeyReqHandler(CmData *cm);     // 10
void cmSmRemoveDeviceReqHandler(CmData *cm);          // 11
void cmSmSetSecurityModeReqHandler(CmData *cm);       // 12
void cmAclOpenReqHandler(CmData *cm);                 // 13
void cmSmAuthenticateReqHandler(CmData *cm);          // 14
void cmSmEncryptReqHandler(CmData *cm);               // 15
void cmAclCloseReqHandler(CmData *cm);                // 16
void cmSmInitReqHandler(CmData *cm);                  // 17
void cmSmUnregisterReqHandler(CmData *cm);            // 18
void cmSmRegisterReqHandler(CmData *cm);              // 19
void cmSmRebondReqHandler(CmData *cm);                // 64
void cmSmSspConfigReqHandler(CmData *cm);             // 65
void cmReadLocalOobDataReqHandler(CmData *cm);        // 66
void cmSmReadDeviceReqHandler(CmData *cm);            // 67
void cmDmConfigReqHandler(CmData *cm);                // 68
void cmSmLinkKeyRequestResHandler(CmData *cm);        // 120
void cmSmAuthoriseResHandler(CmData *cm);             // 121
void cmSmPinRequestResHandler(CmData *cm);            // 122
void cmSmCancelConnectReqHandler(CmData *cm);         // 135
void cmSmCancelBondingReqHandler(CmData *cm);         // 139
void cmSmIoCapabilityResHandler(CmData *cm);          // 140
void cmSmIoCapabilityNegResHandler(CmData *cm);       // 141
void cmSmUserConfirmResHandler(CmData *cm);           // 142
void cmSmUserConfirmNegResHandler(CmData *cm);        // 143
void cmSmUserPasskeyResHandler(CmData *cm);           // 144
void cmSmUserPasskeyNegResHandler(CmData *cm);        // 145
void cmSmLinkKeyResHandler(CmData *cm);               // 146
void cmSmKeypressNotificationReqHandler(CmData *cm);  // 147
void cmSmRepairResHandler(CmData *cm);                // 148

// ---- device-manager events, before they are forwarded --------------------------------
void cmAclOpenCfmSc(CmData *cm);
void cmBondingCfmSc(CmData *cm);
void cmAccessIndRepairCheck(CmData *cm);
// Answers or drops the indication itself (recvMsgP cleared) or leaves it
// in recvMsgP for the security controller.
void cmAuthoriseIndFilter(CmData *cm);

// The cached page parameters of the exchange are written (their last
// confirm): on to the device manager, or the made-up confirm of a cancel.
void cmSecCachedParamsWritten(CmData *cm);
void cmDmAclOpenCfmToSc(const BdAddr *addr);
void cmDmBondingCfmToSc(const BdAddr *addr);

// ---- re-pairing and authorisation bookkeeping ------------------------------------------
void cmRepairReset(CmData *cm);
bool cmRepairWanted(const CmData *cm);
void cmSmRepairIndSend(const BdAddr *addr);
// Marks the L2CAP slot of an incoming connection as authorised when its
// address and channel were the last granted ones; clears that memory.
bool cmAuthorisedL2capMatch(CmData *cm, const BdAddr *addr, uint32_t channel);
void cmAuthorisedL2capClear(CmData *cm);
