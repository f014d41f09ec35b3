// The security controller's requests to the connection manager (CM_PRIM
// types 10-19, 64-68, 120-122, 135, 139-148) and their senders: each sender
// builds its request and posts it to cmQueue at once.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_prim_types.h"
#include "stack/common/bd_addr.h"

// Marks the absence of a key in CmSmLinkKeyRes. A receiver must test for it before it reads the
// key bytes.
#define CM_SM_KEY_TYPE_NONE 254u

// One layout for all requests that need nothing but a device address; only the type tells them
// apart.
struct CmSmAddrReq { // 11, 14, 16, 64, 135, 142, 143, 145; 67 CM_SM_RELAY_REQ
    PrimType type;
    BdAddr addr;
};

struct CmSmDeleteStoredLinkKeyReq { // 10
    PrimType type;
    BdAddr addr;
    uint8_t deleteAll;
};

struct CmSmSetSecurityModeReq { // 12
    PrimType type;
    uint8_t mode;
    uint8_t mode3Encryption;
};

struct CmSmAclOpenReq { // 13
    PrimType type;
    uint16_t queueId;
    BdAddr addr;
};

struct CmSmEncryptReq { // 15
    PrimType type;
    uint16_t queueId;
    BdAddr addr;
    uint8_t on;
};

struct CmSmInitReq { // 17
    PrimType type;
    uint16_t defaultSecurity;
};

// Holds channel before protocolId, while CmSmRegisterReq has them the other way round, and the two
// senders follow the same orders.
struct CmSmUnregisterReq { // 18
    PrimType type;
    uint32_t channel;
    uint32_t protocolId;
};

struct CmSmRegisterReq { // 19
    PrimType type;
    uint32_t protocolId;
    uint32_t channel;
    uint8_t flag;
    uint16_t security;
    uint16_t value;
};

// Sent under the type CM_SM_WRITE_SSP_DEBUG_MODE_REQ, so search for that name to find where it is
// handled.
struct CmSmSspConfigReq { // 65
    PrimType type;
    uint16_t defaultSecurity;
    uint16_t flags;
};

struct CmDmConfigReq { // 68
    PrimType type;
    uint32_t flags;
};

// 120 is CmSmLinkKeyRequestRes (cm_prim.h): its key buffer, null for none,
// is owned by the request.

struct CmSmAuthoriseRes { // 121
    PrimType type;
    BdAddr addr;
    uint8_t incoming;
    // Zero refuses; cmSmAuthoriseRefuse sends exactly that.
    uint8_t authorised;
    uint32_t channel;
    uint32_t protocolId;
};

struct CmSmPinRequestRes { // 122; length 0: refused
    PrimType type;
    BdAddr addr;
    // Between 0 and 16 as the sender builds it. Only the first length bytes of pin belong to the
    // PIN and no terminator is added: a four-digit PIN has length 4.
    uint8_t length;
    uint8_t pin[16];
};

struct CmSmCancelBondingReq { // 139
    PrimType type;
    BdAddr addr;
    uint8_t closeAcl;
};

struct CmSmIoCapabilityRes { // 140
    PrimType type;
    BdAddr addr;
    uint8_t ioCapability;
    uint8_t authRequirements;
    // Copied from the caller independently of the two arrays below, which are filled only when the
    // caller passes them. The caller has to keep the flag and the data in step.
    uint8_t oobPresent;
    uint8_t hashC[16];
    uint8_t randR[16];
};

struct CmSmIoCapabilityNegRes { // 141
    PrimType type;
    BdAddr addr;
    uint8_t reason;
};

struct CmSmUserPasskeyRes { // 144
    PrimType type;
    BdAddr addr;
    uint32_t passkey;
};

// The key lies inside the message, unlike in CmSmLinkKeyRequestRes, which points to a separate
// buffer that must be freed as well.
struct CmSmLinkKeyRes { // 146; key type CM_SM_KEY_TYPE_NONE: no key
    PrimType type;
    BdAddr addr;
    uint8_t keyType;
    uint8_t key[16];
};

struct CmSmKeypressNotificationReq { // 147
    PrimType type;
    BdAddr addr;
    uint8_t notificationType;
};

struct CmSmRepairRes { // 148
    PrimType type;
    BdAddr addr;
    uint8_t repaired;
    uint16_t repairId;
};

// Travels the other way, towards the security controller, so it has no sender among those below.
struct CmSmRepairInd { // 0x804C, to scQueue
    PrimType type;
    BdAddr addr;
};

// ---- senders (cm_sm_send.cpp) ------------------------------------------------------

void cmSmDeleteStoredLinkKeyReqSend(BdAddr addr, uint8_t deleteAll);
void cmSmRemoveDeviceReqSend(BdAddr addr);
void cmSmAclOpenReqSend(uint16_t queue, BdAddr addr);
void cmSmAuthenticateReqSend(BdAddr addr);
void cmSmEncryptReqSend(uint16_t queue, BdAddr addr, uint8_t on);
void cmSmAclCloseReqSend(BdAddr addr);
void cmSmSetSecurityModeReqSend(uint8_t mode, uint8_t mode3Encryption);
void cmSmInitReqSend(uint16_t defaultSecurity);
void cmSmUnregisterReqSend(uint32_t channel, uint32_t protocolId);
// protocolId comes first here but channel comes first in cmSmUnregisterReqSend. Both are uint32_t,
// so the compiler does not notice swapped arguments.
void cmSmRegisterReqSend(uint32_t protocolId, uint32_t channel, uint8_t flag, uint16_t security, uint16_t value);
void cmSmAuthoriseResSend(BdAddr addr, uint8_t incoming, uint8_t authorised, uint32_t channel, uint32_t protocolId);
void cmSmAuthoriseRefuse(BdAddr addr, uint8_t incoming, uint32_t channel, uint32_t protocolId);
void cmSmLinkKeyRequestNegResSend(BdAddr addr);
// A null key sends the same message as cmSmLinkKeyRequestNegResSend. Otherwise 16 bytes are read
// and copied, and the caller keeps its own buffer.
void cmSmLinkKeyRequestResSend(BdAddr addr, const uint8_t *key);
void cmSmPinRequestNegResSend(BdAddr addr);
// A PIN longer than 16 bytes goes out as the refusal (length 0).
void cmSmPinRequestResSend(BdAddr addr, uint8_t length, const uint8_t *pin);
void cmSmCancelConnectReqSend(BdAddr addr);
void cmSmRebondReqSend(BdAddr addr);
void cmSmCancelBondingReqSend(BdAddr addr, uint8_t closeAcl);
void cmSmSspConfigReqSend(uint16_t defaultSecurity, uint16_t flags);
// hashC and randR may each be null; a pointer that is given must lead to 16 readable bytes.
void cmSmIoCapabilityResSend(BdAddr addr, uint8_t ioCapability, uint8_t authRequirements, uint8_t oobPresent,
                             const uint8_t *hashC, const uint8_t *randR);
void cmSmIoCapabilityNegResSend(BdAddr addr, uint8_t reason);
void cmSmUserConfirmResSend(BdAddr addr);
void cmSmUserConfirmNegResSend(BdAddr addr);
void cmSmUserPasskeyResSend(BdAddr addr, uint32_t passkey);
void cmSmUserPasskeyNegResSend(BdAddr addr);
// With a null key the keyType argument is ignored and CM_SM_KEY_TYPE_NONE goes out.
void cmSmLinkKeyResSend(BdAddr addr, uint8_t keyType, const uint8_t *key);
void cmSmLinkKeyNegResSend(BdAddr addr);
void cmSmKeypressNotificationReqSend(BdAddr addr, uint8_t notificationType);
void cmSmRepairResSend(BdAddr addr, uint8_t repaired, uint16_t repairId);
void cmReadLocalOobDataReqSend();
