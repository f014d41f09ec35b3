// The low-power mode engine: profile links ask for a mode, the engine
// works out the mode the whole ACL may be in and drives the device
// manager's sniff, park and exit commands one exchange at a time (under the
// DM lock), coordinated with service searches and link-policy writes.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_link_kind.h"
#include "drivers/profile_managers/connection_manager/cm_link_mode.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "stack/common/bd_addr.h"

struct CmData;

// dmVar.linkPolicyState
#define LINK_POLICY_IDLE_STATE 0u
#define LINK_POLICY_CONNECT_OR_DONE_STATE 1u
#define LINK_POLICY_WRITE_LINK_POLICY_STATE 2u
#define LINK_POLICY_ROLE_SWITCH_STATE 3u
#define LINK_POLICY_INIT_RFC_SCO_STATE 4u
#define LINK_POLICY_INIT_l2CA_SCO_STATE 5u

// Results of the mode-change indications besides the mapped HCI status.
#define CM_MODE_RESULT_SCO_UP 20u
#define CM_MODE_RESULT_POLICY 35u

struct CmDmModeChangeReq { // 9, posted by the CM to itself
    PrimType type;
    uint8_t mode;
    uint8_t kind;            // CM_KIND_* of cm_link_kind.h
    uint8_t index;           // slot, or ACL record for kind 5
};

struct CmRfcModeChangeInd { // 0x800B, to the link's owner
    PrimType type;
    uint8_t mode;
    uint8_t result;
    uint16_t interval;
    uint8_t linkId;
    uint8_t serverChannel;
};

struct CmL2caModeChangeInd { // 0x8021, to the channel's owner
    PrimType type;
    uint16_t cid;
    uint8_t mode;
    uint8_t result;
    uint16_t interval;
};

struct CmBnepModeChangeInd { // 0x8027, to the BNEP requester
    PrimType type;
    uint16_t linkId;
    uint8_t mode;
    uint8_t result;
    uint16_t interval;
};

struct CmSniffSubratingReq { // 63, posted by the engine
    PrimType type;
    BdAddr addr;
};

// ---- operations for the channel, search and link-policy sides ---------------------
void cmDmModeChangeReqSend(uint8_t kind, uint8_t index, uint8_t mode);
// The mode the ACL to the address may be in, given what its links asked.
uint8_t cmAclTargetMode(CmData *cm, const BdAddr *addr);
// The current mode of the first connected link to the address (RFCOMM,
// else L2CAP, else BNEP), or active.
uint8_t cmLinkModeOf(CmData *cm, const BdAddr *addr);
// Asks again for the mode on behalf of the first connected link to the
// address that wanted it.
void cmModeReissue(CmData *cm, const BdAddr *addr, uint8_t mode);
// After a channel exchange kept the ACL active: the low-power mode its
// connected links allow, if any, is asked for again.
void cmModePendingReissue(CmData *cm, const BdAddr *addr);
// The sniff set (four words) and park set (two beacon intervals) to enter
// a mode with: the defaults, then every link's sets of the best priority.
void cmModeSetsChoose(CmData *cm, const BdAddr *addr, uint16_t sniff[4], uint16_t park[2]);
// Starts a change of the ACL from its current mode toward the target.
void cmDmModeStart(CmData *cm, const BdAddr *addr, uint8_t target, uint8_t current);
// The link policy written for the ACL record kind (5): on to the mode its
// links allow, or both locks released when it is in it.
void cmModeLinkPolicyWritten(CmData *cm, const BdAddr *addr);
// The ACL went while an exchange ran for it: the exchange ends, and with it
// a connect or release of a link on it that waited for the exchange.
void cmModeAclLost(CmData *cm, const BdAddr *addr, uint8_t reason);
// Result of a profile link lost with its ACL: 15 when the peer ended the
// link, 23 otherwise.
uint8_t cmAclLossResult(uint8_t reason);

// ---- handlers ------------------------------------------------------------------------
void cmDmModeChangeReqHandler(CmData *cm);     // 9, DM lock
void cmRfcModeChangeReqHandler(CmData *cm);    // 80, service lock
void cmL2caModeChangeReqHandler(CmData *cm);   // 87, service lock
void cmBnepModeChangeReqHandler(CmData *cm);   // 92, service lock
// DmModeChangeInd, after the ACL record took the mode and interval.
void cmDmModeChangeIndHandler(CmData *cm);

// ---- re-pairing timer ----------------------------------------------------------------
// 0.3 s after the start, CM_SM_REPAIR_TIMER_IND (address, new running id)
// goes to the security controller.
void cmRepairTimerStart(CmData *cm, const BdAddr *addr);
// Drops the timer and advances the id, so a late answer for it no longer matches.
void cmRepairTimerStop(CmData *cm);

struct CmSmRepairTimerInd { // 0x8063, to scQueue
    PrimType type;
    BdAddr addr;
    uint16_t id;
};
