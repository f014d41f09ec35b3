// Senders of the security controller's requests. This file holds them and
// nothing else, so that a test build may link its own recording copies.
#include "drivers/profile_managers/connection_manager/cm_sm_prim.h"

#include <cstring>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/scheduler/sched.h"

namespace {

// Last step of each sender. The message passes to the receiver with the post, so all fields must
// be filled in before and p must not be touched after it.
void post(void *p)
{
    sched_post_message(cmQueue, CM_PRIM, p);
}

// Builds the requests that carry only an address. The caller must pass a type whose receiver
// expects CmSmAddrReq, since nothing here checks the pairing.
void addrOnly(PrimType type, BdAddr addr)
{
    auto *p = primNew<CmSmAddrReq>(type);
    p->addr = addr;
    post(p);
}

// A null key leaves dst as primNew made it, so optional keys need no test at the call. Otherwise
// exactly 16 bytes are read from key.
void copyKey(uint8_t dst[16], const uint8_t *key)
{
    if (key)
        memcpy(dst, key, 16);
}

} // namespace

void cmSmDeleteStoredLinkKeyReqSend(BdAddr addr, uint8_t deleteAll)
{
    auto *p = primNew<CmSmDeleteStoredLinkKeyReq>(CM_DELETE_STORED_LINK_KEY_REQ);
    p->addr = addr;
    p->deleteAll = deleteAll;
    post(p);
}

void cmSmRemoveDeviceReqSend(BdAddr addr) { addrOnly(CM_SM_REMOVE_DEVICE_REQ, addr); }

void cmSmAclOpenReqSend(uint16_t queue, BdAddr addr)
{
    auto *p = primNew<CmSmAclOpenReq>(CM_ACL_OPEN_REQ);
    p->queueId = queue;
    p->addr = addr;
    post(p);
}

void cmSmAuthenticateReqSend(BdAddr addr) { addrOnly(CM_SM_AUTHENTICATE_REQ, addr); }

void cmSmEncryptReqSend(uint16_t queue, BdAddr addr, uint8_t on)
{
    auto *p = primNew<CmSmEncryptReq>(CM_SM_ENCRYPT_REQ);
    p->queueId = queue;
    p->addr = addr;
    p->on = on;
    post(p);
}

void cmSmAclCloseReqSend(BdAddr addr) { addrOnly(CM_ACL_CLOSE_REQ, addr); }

void cmSmSetSecurityModeReqSend(uint8_t mode, uint8_t mode3Encryption)
{
    auto *p = primNew<CmSmSetSecurityModeReq>(CM_SM_SET_SECURITY_MODE_REQ);
    p->mode = mode;
    p->mode3Encryption = mode3Encryption;
    post(p);
}

void cmSmInitReqSend(uint16_t defaultSecurity)
{
    auto *p = primNew<CmSmInitReq>(CM_SM_INIT_REQ);
    p->defaultSecurity = defaultSecurity;
    post(p);
}

// Takes channel before protocolId, the reverse of cmSmRegisterReqSend; check the order when calls
// are moved between the two.
void cmSmUnregisterReqSend(uint32_t channel, uint32_t protocolId)
{
    auto *p = primNew<CmSmUnregisterReq>(CM_SM_UNREGISTER_REQ);
    p->channel = channel;
    p->protocolId = protocolId;
    post(p);
}

void cmSmRegisterReqSend(uint32_t protocolId, uint32_t channel, uint8_t flag, uint16_t security, uint16_t value)
{
    auto *p = primNew<CmSmRegisterReq>(CM_SM_REGISTER_REQ);
    p->protocolId = protocolId;
    p->channel = channel;
    p->flag = flag;
    p->security = security;
    p->value = value;
    post(p);
}

void cmSmAuthoriseResSend(BdAddr addr, uint8_t incoming, uint8_t authorised, uint32_t channel, uint32_t protocolId)
{
    auto *p = primNew<CmSmAuthoriseRes>(CM_SM_AUTHORISE_RES);
    p->addr = addr;
    p->incoming = incoming;
    p->authorised = authorised;
    p->channel = channel;
    p->protocolId = protocolId;
    post(p);
}

// Keeps the argument order of cmSmAuthoriseResSend but leaves out authorised, which is fixed at 0.
void cmSmAuthoriseRefuse(BdAddr addr, uint8_t incoming, uint32_t channel, uint32_t protocolId)
{
    cmSmAuthoriseResSend(addr, incoming, 0, channel, protocolId);
}

// The key pointer is not assigned: the refusal relies on primNew leaving it null, which the
// receiver takes as no key.
void cmSmLinkKeyRequestNegResSend(BdAddr addr)
{
    auto *p = primNew<CmSmLinkKeyRequestRes>(CM_SM_LINK_KEY_REQUEST_RES);
    p->addr = addr;
    post(p);
}

void cmSmLinkKeyRequestResSend(BdAddr addr, const uint8_t *key)
{
    auto *p = primNew<CmSmLinkKeyRequestRes>(CM_SM_LINK_KEY_REQUEST_RES);
    p->addr = addr;
    // Without a key the pointer stays as in the refusal above, so a caller may pass on the result
    // of a failed lookup as null.
    if (key) {
        // The key gets its own buffer, so the caller's copy may change or go away before the
        // queued request is handled. The buffer belongs to the request from here on and has to be
        // freed along with it.
        p->key = static_cast<uint8_t *>(sched_alloc(16));
        memcpy(p->key, key, 16);
    }
    post(p);
}

// The null PIN makes cmSmPinRequestResSend skip its copy, and the length stays 0.
void cmSmPinRequestNegResSend(BdAddr addr) { cmSmPinRequestResSend(addr, 0, nullptr); }

void cmSmPinRequestResSend(BdAddr addr, uint8_t length, const uint8_t *pin)
{
    auto *p = primNew<CmSmPinRequestRes>(CM_SM_PIN_REQUEST_RES);
    p->addr = addr;
    // A PIN of 16 bytes still fits; one of 17 fails the test, so neither length nor bytes are set
    // and a refusal goes out instead of a shortened PIN. The test also keeps the copy within the
    // array. The refusal relies on primNew leaving length at 0.
    if (pin && length <= sizeof p->pin) {
        p->length = length;
        memcpy(p->pin, pin, length);
    }
    post(p);
}

void cmSmCancelConnectReqSend(BdAddr addr) { addrOnly(CM_SM_CANCEL_CONNECT_REQ, addr); }

void cmSmRebondReqSend(BdAddr addr) { addrOnly(CM_SM_REBOND_REQ, addr); }

void cmSmCancelBondingReqSend(BdAddr addr, uint8_t closeAcl)
{
    auto *p = primNew<CmSmCancelBondingReq>(CM_SM_CANCEL_BONDING_REQ);
    p->addr = addr;
    p->closeAcl = closeAcl;
    post(p);
}

// The message type speaks of a debug mode, but the payload is the default security and the flags,
// as CmSmSspConfigReq lays them out.
void cmSmSspConfigReqSend(uint16_t defaultSecurity, uint16_t flags)
{
    auto *p = primNew<CmSmSspConfigReq>(CM_SM_WRITE_SSP_DEBUG_MODE_REQ);
    p->defaultSecurity = defaultSecurity;
    p->flags = flags;
    post(p);
}

void cmSmIoCapabilityResSend(BdAddr addr, uint8_t ioCapability, uint8_t authRequirements, uint8_t oobPresent,
                             const uint8_t *hashC, const uint8_t *randR)
{
    auto *p = primNew<CmSmIoCapabilityRes>(CM_SM_IO_CAPABILITY_REQUEST_RES);
    p->addr = addr;
    p->ioCapability = ioCapability;
    p->authRequirements = authRequirements;
    p->oobPresent = oobPresent;
    // Each value is copied only if given, whatever oobPresent says: the flag is not derived from
    // the pointers.
    copyKey(p->hashC, hashC);
    copyKey(p->randR, randR);
    post(p);
}

void cmSmIoCapabilityNegResSend(BdAddr addr, uint8_t reason)
{
    auto *p = primNew<CmSmIoCapabilityNegRes>(CM_SM_IO_CAPABILITY_REQUEST_NEG_RES);
    p->addr = addr;
    p->reason = reason;
    post(p);
}

void cmSmUserConfirmResSend(BdAddr addr) { addrOnly(CM_SM_USER_CONFIRMATION_REQUEST_RES, addr); }

void cmSmUserConfirmNegResSend(BdAddr addr) { addrOnly(CM_SM_USER_CONFIRMATION_REQUEST_NEG_RES, addr); }

void cmSmUserPasskeyResSend(BdAddr addr, uint32_t passkey)
{
    auto *p = primNew<CmSmUserPasskeyRes>(CM_SM_USER_PASSKEY_REQUEST_RES);
    p->addr = addr;
    p->passkey = passkey;
    post(p);
}

void cmSmUserPasskeyNegResSend(BdAddr addr) { addrOnly(CM_SM_USER_PASSKEY_REQUEST_NEG_RES, addr); }

void cmSmLinkKeyResSend(BdAddr addr, uint8_t keyType, const uint8_t *key)
{
    auto *p = primNew<CmSmLinkKeyRes>(CM_SM_LINK_KEY_RES);
    p->addr = addr;
    // A missing key overrides the caller's keyType, so the message cannot announce a key type, say
    // 4, without key bytes behind it.
    p->keyType = key ? keyType : CM_SM_KEY_TYPE_NONE;
    copyKey(p->key, key);
    post(p);
}

// The null key alone would already force CM_SM_KEY_TYPE_NONE; the type argument only spells it
// out.
void cmSmLinkKeyNegResSend(BdAddr addr) { cmSmLinkKeyResSend(addr, CM_SM_KEY_TYPE_NONE, nullptr); }

void cmSmKeypressNotificationReqSend(BdAddr addr, uint8_t notificationType)
{
    auto *p = primNew<CmSmKeypressNotificationReq>(CM_SM_SEND_KEYPRESS_NOTIFICATION_REQ);
    p->addr = addr;
    p->notificationType = notificationType;
    post(p);
}

void cmSmRepairResSend(BdAddr addr, uint8_t repaired, uint16_t repairId)
{
    auto *p = primNew<CmSmRepairRes>(CM_SM_REPAIR_RES);
    p->addr = addr;
    p->repaired = repaired;
    p->repairId = repairId;
    post(p);
}

// The request has no payload and names no queue, so its type is all that the receiver gets.
void cmReadLocalOobDataReqSend()
{
    post(primNew<CmTypeOnly>(CM_READ_LOCAL_OOB_DATA_REQ));
}
