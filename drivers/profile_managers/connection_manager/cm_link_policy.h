// The ACL's link policy (the write with its continuation per requester
// kind and the settings requests), role discovery and role switches, the
// link supervision timeout and the SCO role preferences.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_data.h"
#include "drivers/profile_managers/connection_manager/cm_link_kind.h"

#define CM_POLICY_ROLE_SWITCH 0x0001u
#define CM_POLICY_SNIFF_PARK 0x000Cu
#define CM_POLICY_KIND_KEEP 255u

// Requester kinds of a link-policy write: a side of cm_link_kind.h (the
// ACL kind is the mode engine), or the role switch.
#define CM_POLICY_KIND_ROLE 3u

struct CmWriteLinkPolicyReq { // 20
    PrimType type;
    BdAddr addr;
    uint8_t kind;
};
// 21 and 105.
using CmRoleReq = CmSetRoleReq;
struct CmLinkSupervisionTimeoutReq { // 24 and 110
    PrimType type;
    uint16_t queueId;
    uint16_t timeout;
    BdAddr addr;
};
struct CmReadLinkPolicySettingsReq { // 107
    PrimType type;
    uint16_t queueId;
    BdAddr addr;
};
struct CmBnepSetRoleReq { // 93
    PrimType type;
    uint16_t linkId;
    uint8_t role;
};
struct CmScoPreferenceReq { // 137
    PrimType type;
    uint8_t value;
};
struct CmScoPolicyReq { // 150
    PrimType type;
    uint32_t policy;
};

struct CmRoleDiscoveryCfm { // 0x8048
    PrimType type;
    BdAddr addr;
    uint8_t role;
};
struct CmLinkSwitchRoleCfm { // 0x8028
    PrimType type;
    uint16_t linkId;
    uint8_t role;
    uint8_t result;
};
struct CmSwitchRoleCfm { // 0x8030
    PrimType type;
    uint8_t result;
    BdAddr addr;
};
struct CmWriteLinkPolicySettingsCfm { // 0x804A
    PrimType type;
    BdAddr addr;
    uint8_t result;
};
struct CmReadLinkPolicySettingsCfm { // 0x804B
    PrimType type;
    BdAddr addr;
    uint8_t result;
    uint8_t mode;
    uint16_t settings;
    uint16_t sniff[4];
    uint16_t park[4];
};

// Role switches are allowed: not forbidden and fewer than two ACLs.
bool cmRoleSwitchAllowed(CmData *cm);
// Records the kind (CM_POLICY_KIND_KEEP keeps it) and writes the device's
// settings, with the role-switch bit when role switches are allowed.
void cmWriteLinkPolicy(CmData *cm, const BdAddr *addr, uint8_t kind);
void cmWriteLinkPolicyNoSwitch(CmData *cm, const BdAddr *addr, uint8_t kind);
// Settings = the role-switch bit alone when allowed, else 0.
void cmWriteLinkPolicySwitchOnly(CmData *cm, const BdAddr *addr, uint8_t kind);
void cmWriteLinkPolicyReqSend(const BdAddr *addr, uint8_t kind);
void cmSwitchRoleReqSend(const BdAddr *addr, uint8_t role);
void cmSetRoleReqSend(const BdAddr *addr, uint8_t role);
// The map of CM_LINK_SWITCH_ROLE_CFM results.
uint8_t cmRoleSwitchStatusToResult(uint8_t status);

// Continuations of a link-policy write by the channel sides and the mode
// engine (called with the DM lock held; each ends the exchange or carries
// it on).
void cmRfcLinkPolicyWritten(CmData *cm);
void cmL2caLinkPolicyWritten(CmData *cm);
void cmBnepLinkPolicyContinue(CmData *cm);
void cmModeLinkPolicyWritten(CmData *cm, const BdAddr *addr);
// The mode engine reached the mode a role switch waited for (or the one it
// restored): the switch or the enforcement pass goes on.
void cmRoleSwitchModeReached(CmData *cm, const BdAddr *addr);
// A device's link policy changed by CM_WRITE_LINK_POLICY_SETTINGS_REQ: its
// connected links take the sets and the mode engine applies the policy.
void cmLinkPolicySettingsApply(CmData *cm, CmAclRecord *record, const void *sniff, const void *park);
// The role enforcement pass after a kind-3 write (also after a mode change
// made for it).
void cmRoleLinkPolicyContinue(CmData *cm);
// A switch starts for the address (the mode is left first).
void cmRoleSwitchStart(CmData *cm, const BdAddr *addr);

// Requests.
void cmWriteLinkPolicyReqHandler(CmData *cm);         // 20
void cmSwitchRoleReqHandler(CmData *cm);              // 21
void cmRoleDiscoveryReqHandler(CmData *cm);           // 22
void cmWriteLinkSupervisionTimeoutReqHandler(CmData *cm); // 24
void cmBnepSetRoleReqHandler(CmData *cm);             // 93
void cmSetRoleReqHandler(CmData *cm);                 // 105
void cmWriteLinkPolicySettingsReqHandler(CmData *cm); // 106
void cmReadLinkPolicySettingsReqHandler(CmData *cm);  // 107
void cmSetLinkSupervisionTimeoutReqHandler(CmData *cm); // 110
void cmScoPreferenceReqHandler(CmData *cm);           // 137
void cmScoPolicyReqHandler(CmData *cm);               // 150

// Device-manager events.
void cmDmWriteLinkPolicyCfmHandler(CmData *cm);
void cmDmRoleDiscoveryCfmHandler(CmData *cm);
void cmDmRoleChangeIndHandler(CmData *cm);
void cmDmWriteLinkSupervisionTimeoutCfmHandler(CmData *cm);
void cmDmLinkSupervisionTimeoutIndHandler(CmData *cm);
