// The connection manager's L2CAP channels: one slot per channel, the
// configuration the CM carries out itself, data before a channel is up held
// in a small shared queue, and the CM_L2CA_* answers to the profiles.
// Connects, accepts and releases run under the service lock.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_data.h"
#include "stack/l2cap/l2cap_prim.h"

// l2CaConnection::state
#define l2capConnect_s 13u
#define l2capConnectInit_s 14u
#define l2capConnectAccept_s 15u
#define l2capConnectAcceptFinal_s 16u
#define l2capSaveDisconnect_s 17u
#define l2capReleaseInit_s 18u
#define l2capReleaseInitXover_s 19u
#define l2capRelease_s 20u
#define l2capReleaseFinal_s 21u
#define l2capConnectAble_s 22u
#define l2capConnected_s 23u
#define l2capCancelConnectAble_s 24u

// l2caVar.connectState
#define CM_L2CA_IDLE 0u
#define CM_L2CA_CONNECT 1u
#define CM_L2CA_CONNECT_PENDING 2u
#define CM_L2CA_SSP_REPAIR 3u

#define CM_L2CA_CID_FREE 1u
#define CM_L2CA_CID_WAITING 0u
#define CM_L2CA_PSM_NONE 0xFFFFu
#define CM_L2CA_EARLY_MAX 20u

// Results of the confirms.
enum : uint8_t {
    CM_L2CA_RESULT_SUCCESS = 0,
    CM_L2CA_RESULT_ATTEMPT_FAILED = 7,
    CM_L2CA_RESULT_NO_SLOT = 8,
    CM_L2CA_RESULT_SCAN_FAILED = 11,
    CM_L2CA_RESULT_NO_CONNECT_ABLE = 13,
    CM_L2CA_RESULT_RELEASED = 15,
    CM_L2CA_RESULT_RELEASED_OWN = 16,
    CM_L2CA_RESULT_NOT_CONNECTED = 20,
    CM_L2CA_RESULT_WRITE_FAILED = 29,
    CM_L2CA_RESULT_REPAIR = 49,
    CM_L2CA_RESULT_CANCELLED = 60,
};

// 108 CM_L2CA_SET_CHANNEL_FLAG_REQ and 109 CM_L2CA_CLEAR_CHANNEL_FLAG_REQ;
// dataQueue (setter only) receives the PSM's connectionless data.
struct CmL2caChannelFlagReq {
    PrimType type;
    uint16_t queueId;
    uint16_t psm;
    uint16_t dataQueue;
};
CmL2caChannelFlagReq *cmBuildL2caChannelFlagReq(PrimType type, uint16_t queue, uint16_t psm, uint16_t dataQueue);

// ---- upstream messages -----------------------------------------------------------
struct CmL2caRegisterCfm { PrimType type; uint16_t psm; };                            // 0x8017
struct CmL2caConnectCfm {                                                              // 0x8018, 0x8019
    PrimType type;
    uint16_t cid;
    uint8_t result;
    uint16_t localPsm;
    uint16_t mtu;
    BdAddr addr;
};
struct CmL2caCancelConnectAbleCfm { PrimType type; uint16_t psm; uint8_t result; };   // 0x801A
struct CmL2caDataCfm { PrimType type; uint16_t cid; uint8_t result; };                // 0x801B
struct CmL2caDisconnectInd { PrimType type; uint16_t cid; uint8_t result; };          // 0x801D

// ---- requests (service lock unless said) -------------------------------------------
void cmL2caRegisterReqHandler(CmData *cm);            // 82
void cmL2caConnectReqHandler(CmData *cm);             // 83
void cmL2caConnectAbleReqHandler(CmData *cm);         // 84
void cmL2caCancelConnectAbleReqHandler(CmData *cm);   // 85
void cmL2caReleaseReqHandler(CmData *cm);             // 86
void cmL2caChannelFlagReqHandler(CmData *cm);         // 108, 109
void cmL2caDataReqHandler(CmData *cm);                // 119, no lock
void cmL2caCancelConnectReqHandler(CmData *cm);       // 136, no lock

// ---- continuations of the device-manager side ------------------------------------------
// The link-policy write asked for the running slot (requester kind 1) is
// done. Called with the DM lock held, which it releases.
void cmL2caLinkPolicyWritten(CmData *cm);
// The mode engine could not take the ACL of the running slot out of sniff
// or park (l2capConnectInit_s, l2capReleaseInit_s or its crossover): the
// connect ends, or the release is refused, with `result`. Called with both
// locks held; true when it ended the step and released them.
bool cmL2caModeChangeFailed(CmData *cm, uint8_t result);
// The ACL at `addr` was lost while the mode engine ran for the running
// channel's connect or release: the connect ends with `result` (60 when
// cancelled), the release reports the loss. Called with both locks held;
// true when it ended the step and released them.
bool cmL2caModeAclLost(CmData *cm, const BdAddr *addr, uint8_t result);
// A released channel's end without a link-policy write: its owner is told,
// its security registration removed and the slot freed. Locks stay as they are.
void cmL2caReleaseDropped(CmData *cm, l2CaConnection *slot, uint8_t result);
// The scan-enable step asked by the L2CAP side ended with the status; the
// caller releases the DM lock afterwards.
void cmL2caScanEnableDone(CmData *cm, uint8_t status);
// The cached page parameters of the connect's device are written; the
// caller releases the DM lock afterwards.
void cmL2caCachedParamsWritten(CmData *cm);
// The re-pairing of the running connect ended.
void cmL2caRepairContinue(CmData *cm, uint8_t repaired);
// The ACL to the address is gone: its connected channels are reported.
void cmL2caAclLoss(CmData *cm, const BdAddr *addr, uint8_t reason);

// ---- the slot table (cm_l2ca_slots.cpp) ------------------------------------------------
void cmL2caInit(CmData *cm);
void cmL2caDeinit(CmData *cm);
l2CaConnection *cmL2caSlotByCid(CmData *cm, uint16_t cid);
l2CaConnection *cmL2caFreeSlot(CmData *cm);
void cmL2caSlotFree(CmData *cm, l2CaConnection *slot);
// Other channels of the device in the connected state.
int cmL2caConnectedOthers(const CmData *cm, const BdAddr *addr, const l2CaConnection *except);
// The device's flush timeout brought up to date.
void cmL2caFlushUpdate(CmData *cm, const BdAddr *addr);
// 0.625 ms slots of a flush timeout in milliseconds (0 for none), at most 0x07FF.
uint16_t cmL2caFlushSlots(uint16_t ms);
uint16_t cmL2caReportedMtu(const l2CaConnection *slot);

// ---- ends (cm_l2ca_end.cpp) --------------------------------------------------------
// Ends the running connect or accept with the result (the confirm, the
// security bookkeeping, the lock).
void cmL2caConnectEnd(CmData *cm, l2CaConnection *slot, uint8_t result);
// A released channel (step of the release, the peer's or the own).
void cmL2caReleased(CmData *cm, l2CaConnection *slot, uint8_t result);
void cmL2caDisconnectIndSend(const l2CaConnection *slot, uint8_t result);
void cmL2caEarlyDataDeliver(CmData *cm);
// CM_L2CA_DATA_IND to the owner with the indication's own buffer (taken).
void cmL2caDataIndSend(QueueId owner, L2caDataReadInd *ind);
// The outgoing connect goes out (l2capConnect_s, L2caConnectReq).
void cmL2caConnectSend(CmData *cm, l2CaConnection *slot);

// ---- configuration (cm_l2ca_config.cpp) ------------------------------------------------
// The answer to a peer's configuration options (without the continuation
// flag, already collected): its result and the option bytes of the answer.
struct CmL2caConfigAnswer {
    uint16_t result;            // 0 accepted, 1 unacceptable, 2 rejected, 3 unknown option
    uint8_t options[24];
    uint16_t length;
    uint8_t hasMtu;             // the peer gave an MTU
    uint16_t peerMtu;
};
// `connecting`: the channel is being connected or accepted; `channelMtu`
// the channel's outgoing MTU (0: none yet).
void cmL2caConfigAnswer(const uint8_t *opts, uint16_t length, bool connecting, uint16_t channelMtu,
                        CmL2caConfigAnswer *out);
void cmL2caConfigIndHandler(CmData *cm);
void cmL2caConfigCfmHandler(CmData *cm);
void cmL2caConfigReqSend(const l2CaConnection *slot);

// ---- upstream of L2CAP (cm_l2ca_dispatch.cpp) ---------------------------------------------
void cmL2caConnectIndHandler(CmData *cm);
void cmL2CaReconnect(CmData *cm);
void cmL2caDataWriteCfmHandler(CmData *cm);
void cmL2caDataReadIndHandler(CmData *cm);
void cmL2caDisconnectIndHandler(CmData *cm);
void cmL2caDisconnectCfmHandler(CmData *cm);
void cmL2caTimeoutIndHandler(CmData *cm);
