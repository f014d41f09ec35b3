// The controller's pairing questions and what the security manager answers
// with the DM user: link keys from the device list, PIN codes, and secure
// simple pairing (IO capabilities, confirmation, passkeys, OOB data), with
// the link key the pairing ends with. Keys and PINs are never logged.
#include <cstring>

#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_sm_internal.h"

namespace {

bool cancelled(const DmAclRecord *acl) { return acl->smState == DM_SM_BONDING_CANCELLED; }

bool legacy_refused(const DmAclRecord *acl)
{
    // The same test that makes a combination key unacceptable, so no PIN is asked for when the
    // resulting key would be refused.
    return dmSm.mode == 4 && (dmSmServedRequirement(acl) & DM_SEC_LEGACY_REFUSED);
}

// The IO capabilities of both sides allow protection against a man in the
// middle: neither is NoInputNoOutput, and DisplayOnly is not paired with
// DisplayOnly or DisplayYesNo.
bool io_allows_mitm(uint8_t local, uint8_t remote)
{
    // Must come before the sum: 3 + 0 would otherwise count as protected.
    if (local == DM_IO_NO_INPUT_NO_OUTPUT || remote == DM_IO_NO_INPUT_NO_OUTPUT)
        return false;
    // DisplayOnly (0) with DisplayYesNo (1) gives 1 and is refused; two DisplayYesNo sides give 2
    // and pass.
    return local + remote > 1;
}

DmSmPairing *pairing_of(DmAclRecord *acl)
{
    // Created zeroed on first use, by whichever comes first: the controller's request, the remote
    // side's capabilities or the user's answer.
    if (!acl->pairing)
        acl->pairing = static_cast<DmSmPairing *>(sched_zalloc(sizeof(DmSmPairing)));
    return acl->pairing;
}

void reply_key(DmAclRecord *acl, const BdAddr *addr, const uint8_t *key, uint8_t keyType)
{
    // The key from the user is stored in the device list, creating an entry if needed, so a later
    // request can be answered without asking. A missing or unacceptable key still gets a negative
    // reply, so the controller is not left waiting.
    if (acl && key && dmSmKeyTypeAcceptable(acl, keyType)) {
        // Only pending until dm_sm_link_key_reply_done reports that the reply was accepted.
        acl->pendingKeyType = keyType;
        dmSmDeviceSetKey(dmSmDeviceGet(addr), key, keyType);
        dmHciLinkKeyReply(addr, key);
    } else {
        dmHciLinkKeyNegReply(addr);
    }
}

void pin_answer(const DmSmPinRequestRes *res)
{
    // A PIN has at most 16 bytes: a longer one is refused, not cut.
    if (res->pinLength == 0 || res->pinLength > DM_PIN_MAX) {
        // Length 0 is refused without a log entry; only an overlong PIN is logged, by its length
        // and not its content.
        if (res->pinLength)
            DLOGE("%s error: PIN of %u bytes refused\n", __func__, (unsigned)res->pinLength);
        dmHciPinNegReply(&res->addr);
        return;
    }
    dmHciPinReply(&res->addr, res->pinLength, res->pin);
}

void io_cap_answer(DmSmIoCapabilityRequestRes *res)
{
    DmAclRecord *acl = dmAclFindByAddr(&res->addr);
    if (!acl || cancelled(acl)) {
        dmHciIoCapNegReply(&res->addr, DM_PAIRING_NOT_ALLOWED);
        return;
    }
    DmSmPairing *p = pairing_of(acl);
    // Kept for dm_sm_hci_user_confirm_request, which compares the capabilities of both sides.
    p->localIoCapability = res->ioCapability;
    // The buffers change owner. Earlier ones are freed first, and the pointers in the primitive
    // are cleared so that they are not freed together with it.
    if (res->oobPresent && res->hashC && res->randR) {
        if (p->hashC)
            pfree(p->hashC);
        if (p->randR)
            pfree(p->randR);
        p->hashC = res->hashC;
        p->randR = res->randR;
        res->hashC = nullptr;
        res->randR = nullptr;
    }
    // When bonding, bit 1 is set and bit 0 is added if a requirement or the user asks for
    // protection: no requirement and a user value of 1 give 2 | 1 = 3. Otherwise the bonding bit
    // is removed, so a user value of 3 becomes 1, and dmSmMitmNeeded may add protection.
    uint8_t auth;
    if (acl->smState == DM_SM_BONDING || (p->remoteAuthRequirements & DM_AUTH_REQ_BONDING))
        auth = (uint8_t)((dmSmAnyMitmRequirement() ? 3 : 2) | (res->authRequirements & DM_AUTH_REQ_MITM));
    else
        auth = (uint8_t)((res->authRequirements & (uint8_t)~DM_AUTH_REQ_BONDING) |
                         (dmSmMitmNeeded(acl) ? DM_AUTH_REQ_MITM : 0));
    p->localAuthRequirements = auth;
    dmHciIoCapReply(&res->addr, res->ioCapability, res->oobPresent ? 1 : 0, auth);
}

} // namespace

void dmSmPairingAnswer(void *prim)
{
    // Each answer starts with its type, which selects the structure behind the pointer.
    switch (*static_cast<PrimType *>(prim)) {
    case DM_SM_LINK_KEY_REQUEST_RES: {
        const DmSmLinkKeyRequestRes *r = static_cast<DmSmLinkKeyRequestRes *>(prim);
        // An answer marked invalid becomes a null key, which reply_key turns into a negative
        // reply.
        reply_key(dmAclFindByAddr(&r->addr), &r->addr, r->valid ? r->key : nullptr,
                  r->valid ? DM_KEY_COMBINATION : DM_KEY_NONE);
        break;
    }
    case DM_SM_SSP_LINK_KEY_REQUEST_RES: {
        const DmSmSspLinkKeyRequestRes *r = static_cast<DmSmSspLinkKeyRequestRes *>(prim);
        reply_key(dmAclFindByAddr(&r->addr), &r->addr, r->key, r->keyType);
        break;
    }
    case DM_SM_PIN_REQUEST_RES:
        pin_answer(static_cast<DmSmPinRequestRes *>(prim));
        break;
    case DM_SM_IO_CAPABILITY_REQUEST_RES:
        io_cap_answer(static_cast<DmSmIoCapabilityRequestRes *>(prim));
        break;
    case DM_SM_IO_CAPABILITY_REQUEST_NEG_RES: {
        const DmSmIoCapabilityRequestNegRes *r = static_cast<DmSmIoCapabilityRequestNegRes *>(prim);
        dmHciIoCapNegReply(&r->addr, r->reason);
        DmAclRecord *acl = dmAclFindByAddr(&r->addr);
        // The machine is told as well, so a request waiting for authentication ends with the
        // user's reason.
        if (acl)
            dmSmEvent(acl, DM_SM_EV_AUTH_FAIL, r->reason);
        break;
    }
    default:
        break;
    }
}

// ---- link keys ------------------------------------------------------------------------------

void dm_sm_hci_link_key_request(const BdAddr *addr)
{
    DmAclRecord *acl = dmAclFindByAddr(addr);
    // No stored key is offered while bonding, so a new pairing takes place. The same holds after a
    // retry for a missing key, where the record is marked as recreated and has no key type.
    if (!acl || cancelled(acl) || acl->smState == DM_SM_BONDING ||
        ((acl->flags & DM_ACL_F_RECREATED) && acl->keyType == DM_KEY_NONE)) {
        dmHciLinkKeyNegReply(addr);
        return;
    }
    const DmSmDevice *d = dmSmDeviceFind(addr);
    // A stored key that meets the current requirement is used without asking the DM user. One that
    // does not is passed over but stays in the list.
    if (d && d->key && dmSmKeyTypeAcceptable(acl, d->keyType)) {
        acl->pendingKeyType = d->keyType;
        dmHciLinkKeyReply(addr, d->key);
        return;
    }
    if (dmSm.mode != 4) {
        dmSendUp(dmSmUp<DmSmLinkKeyRequestInd>(DM_SM_LINK_KEY_REQUEST_IND, addr));
        return;
    }
    DmSmSspLinkKeyRequestInd *p = dmSmUp<DmSmSspLinkKeyRequestInd>(DM_SM_SSP_LINK_KEY_REQUEST_IND, addr);
    p->cod = dmAclClassOfDevice(addr);
    p->mitmNeeded = dmSmMitmNeeded(acl) ? 1 : 0;
    // Three values: -1 while the host features are unknown, then 0 or 1.
    p->remoteSsp = (acl->flags & DM_ACL_F_HOST_FEATURES_KNOWN) ? ((acl->flags & DM_ACL_F_REMOTE_SSP) ? 1 : 0) : -1;
    const DmSmAccessReq *req = dmSmServedAccess(acl);
    p->outgoingAuthenticating = (req && !req->incoming && acl->smState == DM_SM_ACCESS_AUTHENTICATING) ? 1 : 0;
    dmSendUp(p);
}

void dm_sm_link_key_reply_done(uint8_t status, const BdAddr *addr)
{
    DmAclRecord *acl = dmAclFindByAddr(addr);
    // The key type counts for the link only once the controller has accepted the reply.
    if (acl && status == 0 && acl->pendingKeyType != DM_KEY_NONE)
        acl->keyType = acl->pendingKeyType;
    // Cleared on failure too, so a later reply does not pick up an old type.
    if (acl)
        acl->pendingKeyType = DM_KEY_NONE;
}

void dm_sm_hci_link_key_notification(const BdAddr *addr, const uint8_t key[16], uint8_t keyType)
{
    DmAclRecord *acl = dmAclFindByAddr(addr);
    uint8_t type = keyType;
    if (acl) {
        // A changed key keeps the strength of the one it replaces, and a type of DM_KEY_NONE is
        // taken as a combination key.
        if (type == DM_KEY_CHANGED)
            type = acl->keyType;
        else if (type == DM_KEY_NONE)
            type = DM_KEY_COMBINATION;
        // A pairing record exists only after an IO capability exchange, so a PIN pairing skips
        // this block.
        if (acl->pairing) {
            dmSmSendPairingComplete(addr, DM_STATUS_SUCCESS);
            dmSmFreePairing(acl);
            // A debug key stands for an unauthenticated key only while the
            // local side runs in debug mode; otherwise it stays a debug key
            // and is refused.
            if (type == DM_KEY_DEBUG && (dmSm.sspFlags & DM_SSP_DEBUG_MODE))
                type = DM_KEY_UNAUTHENTICATED;
        }
        // Set before the authentication result arrives, because dm_sm_hci_auth_success judges the
        // link by this type.
        acl->keyType = type;
        // The new key ends the retry, so stored keys may be offered again.
        acl->flags &= (uint16_t)~DM_ACL_F_RECREATED;
        // The link still runs on the old key; access_encrypt sees the flag and asks for a refresh.
        if (dmSm.mode == 4 && acl->encrypted)
            acl->flags |= DM_ACL_F_KEY_REFRESH;
    }
    DmSmDevice *d = dmSmDeviceFind(addr);
    // Only a device already in the list gets the key stored. For others the DM user receives it in
    // the indication below and can add the device.
    if (d) {
        if (type == DM_KEY_DEBUG && !(dmSm.sspFlags & DM_SSP_DEBUG_MODE))
            dmSmDeviceSetKey(d, nullptr, DM_KEY_NONE);
        else
            dmSmDeviceSetKey(d, key, type);
    }
    DmSmLinkKeyInd *p = dmSmUp<DmSmLinkKeyInd>(DM_SM_LINK_KEY_IND, addr);
    p->keyType = type;
    memcpy(p->key, key, 16);
    dmSendUp(p);
}

// ---- PIN codes ------------------------------------------------------------------------------

void dm_sm_hci_pin_request(const BdAddr *addr)
{
    DmAclRecord *acl = dmAclFindByAddr(addr);
    // Refused without asking the user if the link is unknown, the bonding was cancelled, or the
    // requirement would reject the resulting key.
    if (!acl || cancelled(acl) || legacy_refused(acl)) {
        dmHciPinNegReply(addr);
        return;
    }
    DmSmPinRequestInd *p = dmSmUp<DmSmPinRequestInd>(DM_SM_PIN_REQUEST_IND, addr);
    p->cod = dmAclClassOfDevice(addr);
    dmSendUp(p);
}

// ---- secure simple pairing --------------------------------------------------------------------

void dm_sm_hci_io_cap_request(const BdAddr *addr)
{
    DmAclRecord *acl = dmAclFindByAddr(addr);
    if (!acl || cancelled(acl)) {
        dmHciIoCapNegReply(addr, DM_PAIRING_NOT_ALLOWED);
        return;
    }
    // Made before the user is asked, so that the later confirmation and OOB requests find a
    // record.
    pairing_of(acl);
    DmSmIoCapabilityRequestInd *p = dmSmUp<DmSmIoCapabilityRequestInd>(DM_SM_IO_CAPABILITY_REQUEST_IND, addr);
    p->cod = dmAclClassOfDevice(addr);
    dmSendUp(p);
}

void dm_sm_hci_io_cap_response(const HciEvIoCapResponse *ev)
{
    DmAclRecord *acl = dmAclFindByAddr(&ev->addr);
    if (acl) {
        DmSmPairing *p = pairing_of(acl);
        p->remoteIoCapability = ev->ioCapability;
        p->remoteOob = ev->oobPresent;
        // If this arrives before the user's own answer, io_cap_answer sees the remote bonding bit
        // and asks for bonding too.
        p->remoteAuthRequirements = ev->authRequirements;
    }
    DmSmIoCapabilityResponseInd *p = dmSmUp<DmSmIoCapabilityResponseInd>(DM_SM_IO_CAPABILITY_RESPONSE_IND, &ev->addr);
    p->ioCapability = ev->ioCapability;
    p->oobPresent = ev->oobPresent;
    p->authRequirements = ev->authRequirements;
    dmSendUp(p);
}

void dm_sm_hci_user_confirm_request(const BdAddr *addr, uint32_t numericValue)
{
    DmAclRecord *acl = dmAclFindByAddr(addr);
    // Without a pairing record the capabilities and requirements of both sides are unknown, so the
    // request is refused.
    if (!acl || cancelled(acl) || !acl->pairing) {
        dmHciUserConfirmNegReply(addr);
        return;
    }
    const DmSmPairing *p = acl->pairing;
    bool localMitm = (p->localAuthRequirements & DM_AUTH_REQ_MITM) != 0;
    bool remoteMitm = (p->remoteAuthRequirements & DM_AUTH_REQ_MITM) != 0;
    if (!localMitm && !remoteMitm) {
        // Just Works: nobody asked for protection, nothing to compare.
        dmHciUserConfirmReply(addr);
        return;
    }
    if (io_allows_mitm(p->localIoCapability, p->remoteIoCapability)) {
        DmSmUserConfirmRequestInd *ind = dmSmUp<DmSmUserConfirmRequestInd>(DM_SM_USER_CONFIRM_REQUEST_IND, addr);
        ind->cod = dmAclClassOfDevice(addr);
        ind->numericValue = numericValue;
        dmSendUp(ind);
        return;
    }
    // Protection was asked for but the capabilities cannot give it. If only the remote side asked,
    // the local side accepts. If the local side asked, it accepts only when bonding with
    // DM_SSP_CONFIRM_NO_INPUT set: local requirements of 1 are refused, 3 with that flag are
    // accepted.
    if (!localMitm ||
        ((p->localAuthRequirements & DM_AUTH_REQ_BONDING) && (dmSm.sspFlags & DM_SSP_CONFIRM_NO_INPUT)))
        dmHciUserConfirmReply(addr);
    else
        dmHciUserConfirmNegReply(addr);
}

void dm_sm_hci_user_passkey_request(const BdAddr *addr)
{
    if (!dmAclFindByAddr(addr)) {
        dmHciUserPasskeyNegReply(addr);
        return;
    }
    dmSendUp(dmSmUp<DmSmUserPasskeyRequestInd>(DM_SM_USER_PASSKEY_REQUEST_IND, addr));
}

void dm_sm_hci_remote_oob_request(const BdAddr *addr)
{
    DmAclRecord *acl = dmAclFindByAddr(addr);
    // Both values are needed for a reply. They stay with the pairing record and are freed with it.
    if (acl && acl->pairing && acl->pairing->hashC && acl->pairing->randR)
        dmHciRemoteOobReply(addr, acl->pairing->hashC, acl->pairing->randR);
    else
        dmHciRemoteOobNegReply(addr);
}

void dm_sm_hci_simple_pairing_complete(uint8_t status, const BdAddr *addr)
{
    DmAclRecord *acl = dmAclFindByAddr(addr);
    // The record and its OOB buffers go on success and on failure alike, and the result is
    // reported even for an unknown link.
    if (acl)
        dmSmFreePairing(acl);
    dmSmSendPairingComplete(addr, status);
}

void dm_sm_hci_user_passkey_notification(const BdAddr *addr, uint32_t passkey)
{
    // Sent up without a look at the link record, as nothing in it is needed to show the passkey.
    DmSmUserPasskeyNotificationInd *p =
        dmSmUp<DmSmUserPasskeyNotificationInd>(DM_SM_USER_PASSKEY_NOTIFICATION_IND, addr);
    p->passkey = passkey;
    dmSendUp(p);
}

void dm_sm_hci_keypress_notification(const BdAddr *addr, uint8_t type)
{
    DmSmKeypressNotificationInd *p = dmSmUp<DmSmKeypressNotificationInd>(DM_SM_KEYPRESS_NOTIFICATION_IND, addr);
    p->notificationType = type;
    dmSendUp(p);
}
