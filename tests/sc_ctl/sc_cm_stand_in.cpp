// Stand-in for the connection manager's security-side senders: records
// each call instead of posting a request.
#include "sc_cm_stand_in.h"

#include "drivers/profile_managers/connection_manager/cm_prim_types.h"
#include "drivers/profile_managers/security_controller/sc_cm_link.h"

namespace sctest {
namespace {

// Shared by all the senders below and by cmRecord, so calls from both routes keep their relative
// order.
std::vector<CmCall> s_calls;

// Unused value slots stay 0, and values beyond the sixth are dropped. The bytes are copied, so the
// sender's buffer need not outlive the call; n has no effect when bytes is null.
void rec(uint16_t type, BdAddr addr, std::initializer_list<uint32_t> v = {}, const uint8_t *bytes = nullptr,
         size_t n = 0)
{
    CmCall c{type, addr, {0, 0, 0, 0, 0, 0}, {}};
    size_t i = 0;
    for (uint32_t x : v)
        if (i < 6)
            c.v[i++] = x;
    if (bytes)
        c.bytes.assign(bytes, bytes + n);
    s_calls.push_back(c);
}

const BdAddr kNone{0, 0, 0};

} // namespace

std::vector<CmCall> cmTake()
{
    // Swapping with an empty vector hands over the calls and clears the record in one step,
    // without copying them.
    std::vector<CmCall> out;
    out.swap(s_calls);
    return out;
}

void cmRecord(const CmCall &c) { s_calls.push_back(c); }
void cmClear() { s_calls.clear(); }

} // namespace sctest

using sctest::kNone;
using sctest::rec;

// The senders widen their arguments to 32 bits and keep parameter order after the address: an
// encryption request with queue 5 and on 1 is recorded as v = {5, 1, 0, 0, 0, 0}.
void cmSmDeleteStoredLinkKeyReqSend(BdAddr addr, uint8_t deleteAll) { rec(CM_DELETE_STORED_LINK_KEY_REQ, addr, {deleteAll}); }
void cmSmRemoveDeviceReqSend(BdAddr addr) { rec(CM_SM_REMOVE_DEVICE_REQ, addr); }
void cmSmAclOpenReqSend(uint16_t queue, BdAddr addr) { rec(CM_ACL_OPEN_REQ, addr, {queue}); }
void cmSmAuthenticateReqSend(BdAddr addr) { rec(CM_SM_AUTHENTICATE_REQ, addr); }
void cmSmEncryptReqSend(uint16_t queue, BdAddr addr, uint8_t on) { rec(CM_SM_ENCRYPT_REQ, addr, {queue, on}); }
void cmSmAclCloseReqSend(BdAddr addr) { rec(CM_ACL_CLOSE_REQ, addr); }
void cmSmSetSecurityModeReqSend(uint8_t mode, uint8_t enc) { rec(CM_SM_SET_SECURITY_MODE_REQ, kNone, {mode, enc}); }
void cmSmInitReqSend(uint16_t defaultSecurity) { rec(CM_SM_INIT_REQ, kNone, {defaultSecurity}); }
// Here the channel is v[0] and the protocol v[1]; the register request below records them the
// other way round.
void cmSmUnregisterReqSend(uint32_t channel, uint32_t protocolId) { rec(CM_SM_UNREGISTER_REQ, kNone, {channel, protocolId}); }
void cmSmRegisterReqSend(uint32_t protocolId, uint32_t channel, uint8_t flag, uint16_t security, uint16_t value)
{
    rec(CM_SM_REGISTER_REQ, kNone, {protocolId, channel, flag, security, value});
}
void cmSmAuthoriseResSend(BdAddr addr, uint8_t incoming, uint8_t authorised, uint32_t channel, uint32_t protocolId)
{
    rec(CM_SM_AUTHORISE_RES, addr, {incoming, authorised, channel, protocolId});
}
void cmSmAuthoriseRefuse(BdAddr addr, uint8_t incoming, uint32_t channel, uint32_t protocolId)
{
    // A refusal goes through the ordinary response, so it appears as CM_SM_AUTHORISE_RES with v[1]
    // equal to 0.
    cmSmAuthoriseResSend(addr, incoming, 0, channel, protocolId);
}
// Both answers to a link key request share one type: v[0] is 0 without a key and 1 with one, when
// bytes holds its 16 bytes.
void cmSmLinkKeyRequestNegResSend(BdAddr addr) { rec(CM_SM_LINK_KEY_REQUEST_RES, addr, {0}); }
void cmSmLinkKeyRequestResSend(BdAddr addr, const uint8_t *key) { rec(CM_SM_LINK_KEY_REQUEST_RES, addr, {1}, key, 16); }
// The PIN answers also share a type, but v[0] is the PIN length, with 0 for the negative answer.
void cmSmPinRequestNegResSend(BdAddr addr) { rec(CM_SM_PIN_REQUEST_RES, addr, {0}); }
void cmSmPinRequestResSend(BdAddr addr, uint8_t length, const uint8_t *pin)
{
    rec(CM_SM_PIN_REQUEST_RES, addr, {length}, pin, length);
}
void cmSmCancelConnectReqSend(BdAddr addr) { rec(CM_SM_CANCEL_CONNECT_REQ, addr); }
void cmSmRebondReqSend(BdAddr addr) { rec(CM_SM_REBOND_REQ, addr); }
void cmSmCancelBondingReqSend(BdAddr addr, uint8_t closeAcl) { rec(CM_SM_CANCEL_BONDING_REQ, addr, {closeAcl}); }
void cmSmSspConfigReqSend(uint16_t defaultSecurity, uint16_t flags)
{
    // Recorded under the debug-mode request type, so an expectation for this sender must look for
    // that name.
    rec(CM_SM_WRITE_SSP_DEBUG_MODE_REQ, kNone, {defaultSecurity, flags});
}
void cmSmIoCapabilityResSend(BdAddr addr, uint8_t io, uint8_t auth, uint8_t oob, const uint8_t *hashC, const uint8_t *randR)
{
    // The record has room for one byte run, so the two values are joined: hashC in bytes 0 to 15
    // and randR in 16 to 31. Both pointers are read unconditionally and must each cover 16 bytes.
    std::vector<uint8_t> b(hashC, hashC + 16);
    b.insert(b.end(), randR, randR + 16);
    rec(CM_SM_IO_CAPABILITY_REQUEST_RES, addr, {io, auth, oob}, b.data(), b.size());
}
// Unlike the link key and PIN answers, this refusal has a type of its own, as do the confirmation
// and passkey refusals below.
void cmSmIoCapabilityNegResSend(BdAddr addr, uint8_t reason) { rec(CM_SM_IO_CAPABILITY_REQUEST_NEG_RES, addr, {reason}); }
void cmSmUserConfirmResSend(BdAddr addr) { rec(CM_SM_USER_CONFIRMATION_REQUEST_RES, addr); }
void cmSmUserConfirmNegResSend(BdAddr addr) { rec(CM_SM_USER_CONFIRMATION_REQUEST_NEG_RES, addr); }
void cmSmUserPasskeyResSend(BdAddr addr, uint32_t passkey) { rec(CM_SM_USER_PASSKEY_REQUEST_RES, addr, {passkey}); }
void cmSmUserPasskeyNegResSend(BdAddr addr) { rec(CM_SM_USER_PASSKEY_REQUEST_NEG_RES, addr); }
void cmSmLinkKeyResSend(BdAddr addr, uint8_t keyType, const uint8_t *key) { rec(CM_SM_LINK_KEY_RES, addr, {keyType}, key, 16); }
// The value 254 takes the key type's slot and bytes stays empty, which tells this from the answer
// with a key.
void cmSmLinkKeyNegResSend(BdAddr addr) { rec(CM_SM_LINK_KEY_RES, addr, {254}); }
void cmSmKeypressNotificationReqSend(BdAddr addr, uint8_t type) { rec(CM_SM_SEND_KEYPRESS_NOTIFICATION_REQ, addr, {type}); }
void cmSmRepairResSend(BdAddr addr, uint8_t repaired, uint16_t id) { rec(CM_SM_REPAIR_RES, addr, {repaired, id}); }
void cmReadLocalOobDataReqSend() { rec(CM_READ_LOCAL_OOB_DATA_REQ, kNone); }
