// The connection manager's RFCOMM channels: server channels, connect-able
// channels and their accepts, outgoing connects, releases and the
// multiplexers under them. One slot (theLogicalLink, cm_data.h) per
// connection; one connect or accept runs at a time under the service lock.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_data.h"

// theLogicalLink::state; a free slot is idle_s (cm_data.h). The values are
// those of the CM's one state numbering, which the other slot kinds go on.
enum CmRfcLinkState : uint32_t {
    rfcConnectInit_s = 1,
    rfcConnect_s = 2,
    rfcConnectAble_s = 3,
    rfcConnectAccept_s = 4,
    rfcConnectAcceptFinal_s = 5,
    rfcCancelConnectAble_s = 6,
    rfcReleaseInit_s = 7,
    rfcRelease_s = 8,
    rfcTimeOut_s = 9,
    rfcConnected_s = 10,
    rfcCancelTimer_s = 11,
};

// rfcVar.connectState
#define CM_RFC_IDLE 0u
#define CM_RFC_START 1u
#define CM_RFC_START_PENDING 2u
#define CM_RFC_PARNEG 3u
#define CM_RFC_ESTABLISH 4u
#define CM_RFC_CONNECTED 5u
#define CM_RFC_RELEASING 6u
#define CM_RFC_CLOSING 7u
#define CM_RFC_CLOSE_PENDING 8u
#define CM_RFC_SSP_REPAIR_START 9u
#define CM_RFC_SSP_REPAIR_ESTABLISH 10u

#define CM_RFC_LINK_NONE 0xFFu
#define CM_RFC_LINK_WAITING 0xFEu
#define CM_RFC_CHANNEL_NONE 0xFFu
#define CM_RFC_MUX_FRAME_MAX 1012u
#define CM_RFC_START_FRAME 1013u
#define CM_RFC_ACCEPT_MAX_S 2000u
#define CM_RFC_MUX_CLOSE_US 1000000u
#define CM_RFC_POOL_STEP 30u
#define CM_RFC_CAUSE_NONE 0xFFu
#define CM_RFC_CAUSE_KIND_RFC 4u
#define CM_RFC_INITIAL_CREDITS 7u
#define CM_RFC_CREDITS_AFTER 18u
#define CM_RFC_CREDITS_SHARED_MUX 25u

// Result codes of the confirms and indications.
enum : uint8_t {
    CM_RFC_RES_SUCCESS = 0,
    CM_RFC_RES_ACCEPT_TIMEOUT = 1,
    CM_RFC_RES_CONNECT_FAILED = 7,
    CM_RFC_RES_NO_SLOT = 8,
    CM_RFC_RES_SCAN_FAILED = 11,
    CM_RFC_RES_ALREADY_ABLE = 12,
    CM_RFC_RES_ENDED = 15,
    CM_RFC_RES_RELEASED = 16,
    CM_RFC_RES_REGISTER_REFUSED = 19,
    CM_RFC_RES_NO_CHANNEL = 20,
    CM_RFC_RES_RELEASE_OTHER = 21,
    CM_RFC_RES_LINK_LOSS = 23,
    CM_RFC_RES_REPAIR = 49,
    CM_RFC_RES_CANCELLED = 60,
};

// Release causes of RFCOMM read here.
#define CM_RFC_CAUSE_MUX_LOST 9u

// ---- start and end -----------------------------------------------------------------
void cmRfcDataInit(CmData *cm);
void cmRfcDeinit(CmData *cm);

// ---- requests (cm_dispatch_table.cpp) -----------------------------------------------
void cmRegisterReqHandler(CmData *cm);           // 74
void cmConnectReqHandler(CmData *cm);            // 75
void cmConnectAbleReqHandler(CmData *cm);        // 76
void cmReleaseReqHandler(CmData *cm);            // 78
void cmUnregisterReqHandler(CmData *cm);         // 79
void cmConnectExtReqHandler(CmData *cm);         // 81
void cmFreeServerChannelReqHandler(CmData *cm);  // 123
void cmCancelConnectReqHandler(CmData *cm);      // 134

// ---- continuations the CM's other sides call ------------------------------------------
// The scan-enable step a channel slot asked for ended (kind CM_KIND_RFC).
void cmRfcScanEnableDone(CmData *cm, uint8_t status);
// The cached page parameters of an outgoing connect are written.
void cmRfcCachedParamsWritten(CmData *cm);
// The mode engine kept the ACL of the slot (rfcConnectInit_s or rfcReleaseInit_s)
// active with its link-policy write: the connect or release goes on. Called
// with both locks held; gives back the DM lock (and the service lock when
// the step ends).
void cmRfcModeChangeDone(CmData *cm, uint8_t index);
// The mode engine could not take the ACL of the running slot out of sniff
// or park (rfcConnectInit_s or rfcReleaseInit_s): the connect ends, or the
// release is refused, with `result`. Called with both locks held; true when
// it ended the step and released them.
bool cmRfcModeChangeFailed(CmData *cm, uint8_t result);
// The ACL at `addr` was lost while the mode engine ran for the running
// slot's connect or release: the connect ends with `result` (60 when
// cancelled), the release reports the loss (`result`, `reason`). Called with
// both locks held; true when it ended the step and released them.
bool cmRfcModeAclLost(CmData *cm, const BdAddr *addr, uint8_t result, uint8_t reason);
// The link policy written for the running slot (requester kind 0): by the
// slot's state, the mode engine's step above, or the end of a connect or
// accept (CM_WRITE_LINK_POLICY_REQ). Called under the DM lock, which it
// releases.
void cmRfcLinkPolicyWritten(CmData *cm);
// CM_SM_REPAIR_RES for the running RFCOMM connect.
void cmRfcRepairContinue(CmData *cm, uint8_t repaired);
// The device's ACL is gone: every slot on it ends.
void cmRfcAclLoss(CmData *cm, const BdAddr *addr, uint8_t reason);

// ---- slots ------------------------------------------------------------------------
theLogicalLink *cmRfcSlotFree(CmData *cm);
theLogicalLink *cmRfcSlotByLink(CmData *cm, uint8_t linkId, uint8_t serverChannel);
uint8_t cmRfcSlotIndex(const CmData *cm, const theLogicalLink *slot);
// Frees the slot: idle_s, link id and channel 0xFF, fields cleared, held
// data freed (through the data side's hook).
void cmRfcSlotClear(CmData *cm, theLogicalLink *slot);
// Another slot than `self` on the multiplexer.
bool cmRfcMuxUsed(const CmData *cm, uint8_t mux, const theLogicalLink *self);

// ---- hooks of the data side: data, credits, modem status, port negotiation ---------------
// The slot became rfcConnected_s: held control and data indications go on
// and the noted credits are given.
void cmRfcDataConnected(CmData *cm, theLogicalLink *slot);
// RFCOMM upstream types 19-39 that are not connection set-up.
void cmRfcDataEventDispatch(CmData *cm);
// The slot is freed: its held indications and data go with it.
void cmRfcDataSlotFree(CmData *cm, theLogicalLink *slot);
