// The connection manager's BNEP (PAN) links: the requests of the BNEP
// requester (connect, accept, their cancels, disconnect, data), the BNEP
// task's answers, and the continuations the device-manager side hands back
// (link-policy writes, cached page parameters, scan enable, re-pairing, ACL
// loss). Every upstream message goes to the one BNEP requester queue.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_data.h"
#include "stack/bnep/bnep_prim.h"

// bnepConnection::state
#define bnepConnect_s 25u
#define bnepConnectInit_s 26u
#define bnepConnectCfm_s 27u
#define bnepConnectAccept_s 28u
#define bnepConnectAcceptFinal_s 29u
#define bnepCancelConnectAccept_s 30u
#define bnepDisconnectInit_s 31u
#define bnepDisconnectReq_s 32u
#define bnepDisconnectInd_s 33u
#define bnepConnected_s 34u

// bnepVar.connectState
#define CM_BNEP_IDLE 0u
#define CM_BNEP_CONNECT 1u
#define CM_BNEP_SSP_REPAIR 2u

// bnepConnection::linkId
#define CM_BNEP_LINK_WAITING 0u
#define CM_BNEP_LINK_FREE 1u

// bnepVar.reqKind: what the outstanding BnepConnectReq is for.
#define CM_BNEP_REQ_NONE 0u
#define CM_BNEP_REQ_CONNECT 1u
#define CM_BNEP_REQ_LISTEN 2u

#define CM_BNEP_NO_SLOT 255u
#define CM_BNEP_FRAME_SIZE 1504u
// A cancel's listen request: remote and local role PANU, one connection
// at most, incoming connections not accepted.
#define CM_BNEP_CANCEL_LISTEN_FLAGS 0x4088u

// Result codes of the upstream messages.
enum : uint8_t {
    CM_BNEP_RESULT_SUCCESS = 0,
    CM_BNEP_RESULT_FAILED = 7,
    CM_BNEP_RESULT_NO_SLOT = 8,
    CM_BNEP_RESULT_NOTHING_TO_CANCEL = 13,
    CM_BNEP_RESULT_RELEASED = 15,
    CM_BNEP_RESULT_NOT_CONNECTED = 20,
    CM_BNEP_RESULT_ROLES_INVALID = 44,
    CM_BNEP_RESULT_NO_MEMORY = 45,
    CM_BNEP_RESULT_ROLES_NOT_ALLOWED = 46,
    CM_BNEP_RESULT_REFUSED = 47,
    CM_BNEP_RESULT_L2CA_2 = 48,
    CM_BNEP_RESULT_L2CA_3 = 49, // also: a failed re-pairing
    CM_BNEP_RESULT_L2CA_4 = 50, // also: a slot for the address exists
    CM_BNEP_RESULT_GONE_ROLE_SWITCH = 51,
    CM_BNEP_RESULT_GONE = 52,
    CM_BNEP_RESULT_SETUP_REFUSED = 53,
    CM_BNEP_RESULT_DDDD = 54,
    CM_BNEP_RESULT_CANCELLED = 60,
};

// ---- requests (CM_PRIM); addresses packed as the lap with the uap in the
// top byte, then the nap ----------------------------------------------------------

struct CmBnepPackedAddr {
    uint32_t lapUap;
    uint16_t nap;
};

struct CmBnepConnectReq { // 89
    PrimType type;
    uint32_t roleFlags;   // BNEP's role flags (bnep_prim.h)
    CmBnepPackedAddr addr;
};

// The nap 0x0B0F (BNEP's first address word) asks BNEP to listen.
struct CmBnepConnectAcceptReq { // 90
    PrimType type;
    uint32_t roleFlags;
    CmBnepPackedAddr addr;
    uint32_t classBits;   // service class-of-device bits of the accept
};

struct CmBnepDisconnectReq { // 94
    PrimType type;
    uint16_t flags;       // not read
    uint16_t linkId;
};

struct CmBnepControlReq { // 130
    PrimType type;
    uint16_t flags;
    uint16_t connId;
};

struct CmBnepCancelConnectReq { // 149
    PrimType type;
    CmBnepPackedAddr addr;
};

// ---- upstream ----------------------------------------------------------------------

struct CmBnepConnectInd { // 0x8023
    PrimType type;
    uint8_t result;
    uint16_t linkId;      // 1 when no BNEP connection exists
    CmBnepPackedAddr addr;
    uint16_t remoteRole;
    uint16_t localRole;
    uint16_t frameSize;
};

struct CmBnepDisconnectInd { // 0x8029
    PrimType type;
    uint16_t linkId;
    uint8_t result;
};

// CM_BNEP_CONNECT_ACCEPT_CFM and CM_BNEP_CANCEL_CONNECT_ACCEPT_CFM carry one
// result byte (CmResultCfm).

BdAddr cmBnepAddrUnpack(const CmBnepPackedAddr &p);
CmBnepPackedAddr cmBnepAddrPack(const BdAddr *addr);

// ---- slots -------------------------------------------------------------------------

// Every slot free (link id 1), nothing running.
void cmBnepInit(CmData *cm);
uint8_t cmBnepSlotByAddr(const CmData *cm, const BdAddr *addr);
uint8_t cmBnepSlotById(const CmData *cm, uint16_t linkId);
uint8_t cmBnepFreeSlotFind(const CmData *cm);
uint8_t cmBnepAcceptSlotFind(const CmData *cm);
void cmBnepAcceptSlotSetUp(CmData *cm, uint8_t index, uint32_t classBits);
void cmBnepSlotFree(CmData *cm, bnepConnection *slot);
bool cmBnepNoSlotInUse(const CmData *cm);
// A BNEP slot waits for an incoming connection (page scan stays on).
bool cmBnepAcceptWaiting(const CmData *cm);

// ---- senders -----------------------------------------------------------------------

void cmBnepConnectIndSend(CmData *cm, uint8_t result, uint16_t linkId, const BdAddr *addr, uint16_t remoteRole,
                          uint16_t localRole, uint16_t frameSize);
void cmBnepDisconnectIndSend(uint16_t linkId, uint8_t result, QueueId queue);
// Also releases the service lock.
void cmBnepConnectAcceptCfmSend(CmData *cm, uint8_t result);
void cmBnepCancelConnectAcceptCfmSend(QueueId queue, uint8_t result);
void cmBnepConnectReqSend(uint32_t roleFlags, const BdAddr *addr);

// Ends the running connect with bnepVar.result (the slot freed, or after a
// link-policy write when the device has other links).
void cmBnepConnectEnd(CmData *cm, const BdAddr *addr, bnepConnection *slot, uint16_t linkId, uint16_t remoteRole,
                      uint16_t localRole);
// The mode engine could not take the ACL of the running slot out of sniff
// or park (bnepConnectInit_s or bnepDisconnectInit_s): the connect ends, or
// the release is refused, with `result`. Called with both locks held; true
// when it ended the step and released them.
bool cmBnepModeChangeFailed(CmData *cm, uint8_t result);
// The ACL at `addr` was lost while the mode engine ran for the running
// link's connect or release: the connect ends with `result` (60 when
// cancelled), the release reports the loss. Called with both locks held;
// true when it ended the step and released them.
bool cmBnepModeAclLost(CmData *cm, const BdAddr *addr, uint8_t result);
// The page of the running connect is cancelled where the controller can.
void cmBnepPageCancel(CmData *cm, const BdAddr *addr);
// The modes the device's other links asked for are asked for again.
void cmBnepModesReissue(CmData *cm, const BdAddr *addr);
// The ACL's link policy written through CM_WRITE_LINK_POLICY_REQ (outside
// the DM lock), or at once (under it); both come back to
// cmBnepLinkPolicyContinue.
void cmBnepPolicyPost(const BdAddr *addr);
void cmBnepPolicyWrite(CmData *cm, const BdAddr *addr);

// ---- requests ----------------------------------------------------------------------

void cmBnepRegisterReqHandler(CmData *cm);            // 88
void cmBnepConnectReqHandler(CmData *cm);             // 89
void cmBnepConnectAcceptReqHandler(CmData *cm);       // 90
void cmBnepCancelConnectAcceptReqHandler(CmData *cm); // 91
void cmBnepDisconnectReqHandler(CmData *cm);          // 94
void cmBnepDataReqHandler(CmData *cm);                // 128
void cmBnepDataAltReqHandler(CmData *cm);             // 129
void cmBnepControlReqHandler(CmData *cm);             // 130
void cmBnepCancelConnectReqHandler(CmData *cm);       // 149

// ---- BNEP's answers (cmBnepEventDispatch) ----------------------------------------------

void cmBnepConnectCfmHandler(CmData *cm);
void cmBnepConnectIndHandler(CmData *cm);
void cmBnepDataIndHandler(CmData *cm);
void cmBnepDisconnectIndHandler(CmData *cm);
uint8_t returnBnepConnectIndStatus(uint16_t status);

// ---- continuations ---------------------------------------------------------------------

// A waiting connect goes on after the ACL's link policy was written
// (afterPolicy) or its page parameters were cached.
void cmBnepConnectContinue(CmData *cm, bnepConnection *slot, bool afterPolicy);
// DmWriteLinkPolicyCfm (in recvMsgP) of link kind 2.
void cmBnepLinkPolicyContinue(CmData *cm);
// The own disconnect once the ACL is as active as it will get: BNEP is asked
// to disconnect (both locks held until it has), or, when the peer ended the
// link meanwhile, the slot is done with.
void cmBnepReleaseProceed(CmData *cm, bnepConnection *s);
// The cached page parameters of kind 2 are written.
void cmBnepCachedParamsWritten(CmData *cm, const BdAddr *addr);
// The scan-enable write of kind 2 ended with the status.
void cmWriteScanEnableBnepCompleteHandler(CmData *cm, uint8_t status);
// CM_SM_REPAIR_RES for a BNEP connect waiting for it.
void cmBnepRepairContinue(CmData *cm, uint8_t repaired);
// The ACL to the address went: its connected links are reported and freed.
void cmBnepAclLoss(CmData *cm, const BdAddr *addr, uint8_t reason);
