// What the security controller uses of its neighbours: the connection
// manager's security-side request senders (each builds its CM_PRIM request
// and posts it to cmQueue at once), the CM_PRIM builders and answers it
// takes part in, and the search manager's remote-name exchange.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_prim_types.h"
#include "drivers/profile_managers/connection_manager/cm_settings.h"
#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"

// ---- connection manager: security-side senders ------------------------------------

void cmSmDeleteStoredLinkKeyReqSend(BdAddr addr, uint8_t deleteAll);
void cmSmRemoveDeviceReqSend(BdAddr addr);
void cmSmAclOpenReqSend(uint16_t queue, BdAddr addr);
void cmSmAuthenticateReqSend(BdAddr addr);
void cmSmEncryptReqSend(uint16_t queue, BdAddr addr, uint8_t on);
void cmSmAclCloseReqSend(BdAddr addr);
void cmSmSetSecurityModeReqSend(uint8_t mode, uint8_t mode3Encryption);
void cmSmInitReqSend(uint16_t defaultSecurity);
void cmSmUnregisterReqSend(uint32_t channel, uint32_t protocolId);
void cmSmRegisterReqSend(uint32_t protocolId, uint32_t channel, uint8_t flag, uint16_t security, uint16_t value);
void cmSmAuthoriseResSend(BdAddr addr, uint8_t incoming, uint8_t authorised, uint32_t channel, uint32_t protocolId);
void cmSmAuthoriseRefuse(BdAddr addr, uint8_t incoming, uint32_t channel, uint32_t protocolId);
void cmSmLinkKeyRequestNegResSend(BdAddr addr);
void cmSmLinkKeyRequestResSend(BdAddr addr, const uint8_t *key);
void cmSmPinRequestNegResSend(BdAddr addr);
void cmSmPinRequestResSend(BdAddr addr, uint8_t length, const uint8_t *pin);
void cmSmCancelConnectReqSend(BdAddr addr);
void cmSmRebondReqSend(BdAddr addr);
void cmSmCancelBondingReqSend(BdAddr addr, uint8_t closeAcl);
void cmSmSspConfigReqSend(uint16_t defaultSecurity, uint16_t flags);
void cmSmIoCapabilityResSend(BdAddr addr, uint8_t ioCapability, uint8_t authRequirements, uint8_t oobPresent,
                             const uint8_t *hashC, const uint8_t *randR);
void cmSmIoCapabilityNegResSend(BdAddr addr, uint8_t reason);
void cmSmUserConfirmResSend(BdAddr addr);
void cmSmUserConfirmNegResSend(BdAddr addr);
void cmSmUserPasskeyResSend(BdAddr addr, uint32_t passkey);
void cmSmUserPasskeyNegResSend(BdAddr addr);
void cmSmLinkKeyResSend(BdAddr addr, uint8_t keyType, const uint8_t *key);
void cmSmLinkKeyNegResSend(BdAddr addr);
void cmSmKeypressNotificationReqSend(BdAddr addr, uint8_t notificationType);
void cmSmRepairResSend(BdAddr addr, uint8_t repaired, uint16_t repairId);
void cmReadLocalOobDataReqSend();

// ---- connection manager: built requests the security controller posts itself --------

void scCmReadLocalVersionReq(QueueId answerTo);
void scCmReadLocalBdAddrReq(QueueId answerTo);
void scCmReadRemoteNameReq(QueueId answerTo, BdAddr addr);
void scCmCancelReadRemoteNameReq(QueueId answerTo, BdAddr addr);
void scCmAclDetachExtReq(QueueId requester, BdAddr addr, uint32_t flags);

// ---- connection manager answers the security controller reads ----------------------

struct ScCmReadRemoteNameCfm { PrimType type; uint8_t result; BdAddr addr; char name[41]; };
struct ScCmReadLocalBdAddrCfm { PrimType type; BdAddr addr; };
struct ScCmSmRepairInd { PrimType type; BdAddr addr; };
struct ScCmSmRepairTimerInd { PrimType type; BdAddr addr; uint16_t id; };

// ---- search manager ----------------------------------------------------------------

#define SC_SD_REMOTE_NAME_REQ 2
#define SC_SD_REMOTE_NAME_CFM 0x8000

struct ScSdRemoteNameReq { PrimType type; uint16_t queue; BdAddr addr; };
struct ScSdRemoteNameCfm {
    PrimType type;
    uint8_t result;
    BdAddr addr;
    uint32_t cod;
    uint32_t infoLength;
    uint8_t *info;        // owned by the receiver
    uint32_t status;
};

// The complete local name (tag 0x0009) of a device-information string: its
// length and a sched_alloc'd terminated copy, or 0 and null.
uint32_t sdInfoGetLocalName(const uint8_t *info, uint32_t length, char **name);
