// Request library: builders of the device manager's own primitives
// (registration, ACL, security manager, synchronous connections,
// configuration).
#include <cstring>

#include "core/dovra_log.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_lib_post.h"

namespace {

// Starts a primitive whose struct has an addr member. The type constant and the struct T are given
// separately and nothing ties them together at compile time, so each caller must pair them
// correctly.
template <typename T> T *with_addr(PrimType type, const BdAddr *addr)
{
    T *p = primNew<T>(type);
    // The address is copied because the request may be handled after the caller's BdAddr is gone.
    // addr must not be null.
    p->addr = *addr;
    return p;
}

// Makes a separately allocated copy of exactly 16 bytes. The primitive that stores the pointer
// owns the block, so releasing the primitive with a bare pfree would leak it; the library's free
// functions release both.
uint8_t *copy16(const uint8_t *src)
{
    uint8_t *p = static_cast<uint8_t *>(sched_alloc(16));
    memcpy(p, src, 16);
    return p;
}

} // namespace

void dmSendRegisterReq(uint16_t user)
{
    DmRegisterReq *p = primNew<DmRegisterReq>(DM_REGISTER_REQ);
    p->user = user;
    // A null out means the request is always posted; this function offers the caller no way to
    // collect it.
    dmLibPost(p, nullptr);
}

void dmSendSetBtVersionReq(uint8_t level, void **out)
{
    DmSetBtVersionReq *p = primNew<DmSetBtVersionReq>(DM_SET_BT_VERSION_REQ);
    p->level = level;
    // Handing over comes last in every builder. Once posted, the primitive belongs to whoever
    // takes it from the queue, so p must not be touched after this call.
    dmLibPost(p, out);
}

void dmSendWriteCachedPageModeReq(const BdAddr *addr, uint8_t pageScanMode, uint8_t pageScanRepMode, void **out)
{
    // The template argument and the type constant have to name the same request, since the
    // receiver can only go by the type to know the layout.
    DmWriteCachedPageModeReq *p = with_addr<DmWriteCachedPageModeReq>(DM_WRITE_CACHED_PAGE_MODE_REQ, addr);
    p->pageScanMode = pageScanMode;
    p->pageScanRepMode = pageScanRepMode;
    dmLibPost(p, out);
}

void dmSendWriteCachedClockOffsetReq(const BdAddr *addr, uint16_t clockOffset, void **out)
{
    DmWriteCachedClockOffsetReq *p = with_addr<DmWriteCachedClockOffsetReq>(DM_WRITE_CACHED_CLOCK_OFFSET_REQ, addr);
    p->clockOffset = clockOffset;
    dmLibPost(p, out);
}

void dmSendClearParamCacheReq(const BdAddr *addr, void **out)
{
    dmLibPost(with_addr<DmClearParamCacheReq>(DM_CLEAR_PARAM_CACHE_REQ, addr), out);
}

void dmSendAclOpenReq(const BdAddr *addr, void **out) { dmLibPost(with_addr<DmAclOpenReq>(DM_ACL_OPEN_REQ, addr), out); }
void dmSendAclCloseReq(const BdAddr *addr, void **out) { dmLibPost(with_addr<DmAclCloseReq>(DM_ACL_CLOSE_REQ, addr), out); }

void dmSendSmSspLinkKeyRequestRes(const BdAddr *addr, uint8_t keyType, const uint8_t key[16], void **out)
{
    DmSmSspLinkKeyRequestRes *p = with_addr<DmSmSspLinkKeyRequestRes>(DM_SM_SSP_LINK_KEY_REQUEST_RES, addr);
    p->keyType = keyType;
    // The key lives in its own block here, so a null pointer can express that there is none.
    // DmSmLinkKeyRequestRes differs: it holds the bytes inline and has a valid field.
    p->key = key ? copy16(key) : nullptr;
    dmLibPost(p, out);
}

void dmSendSmSetDefaultSecurityReq(uint16_t security, void **out)
{
    DmSmSetDefaultSecurityReq *p = primNew<DmSmSetDefaultSecurityReq>(DM_SM_SET_DEFAULT_SECURITY_REQ);
    p->security = security;
    dmLibPost(p, out);
}

// This registration carries no peer address, so it is built with primNew directly and not through
// with_addr.
void dmSendSmRegisterReq(uint32_t protocolId, uint32_t channel, uint8_t option, uint16_t security, uint16_t value,
                         void **out)
{
    DmSmRegisterReq *p = primNew<DmSmRegisterReq>(DM_SM_REGISTER_REQ);
    p->protocolId = protocolId;
    p->channel = channel;
    p->option = option;
    p->security = security;
    p->value = value;
    dmLibPost(p, out);
}

void dmSendSmUnregisterReq(uint32_t protocolId, uint32_t channel, void **out)
{
    DmSmUnregisterReq *p = primNew<DmSmUnregisterReq>(DM_SM_UNREGISTER_REQ);
    p->protocolId = protocolId;
    p->channel = channel;
    dmLibPost(p, out);
}

void dmSendSmRegisterOutgoingReq(const BdAddr *addr, uint32_t protocolId, uint32_t channel, uint16_t security,
                                 uint16_t value, void **out)
{
    // Uses with_addr because the entry belongs to one peer; the remaining fields follow those of
    // DmSmRegisterReq except for option.
    DmSmRegisterOutgoingReq *p = with_addr<DmSmRegisterOutgoingReq>(DM_SM_REGISTER_OUTGOING_REQ, addr);
    p->protocolId = protocolId;
    p->channel = channel;
    p->security = security;
    p->value = value;
    dmLibPost(p, out);
}

void dmSendSmUnregisterOutgoingReq(const BdAddr *addr, uint32_t protocolId, uint32_t channel, void **out)
{
    // Carries the address, protocol and channel given at registration, but neither security nor
    // value: those describe the entry and are not needed to name it.
    DmSmUnregisterOutgoingReq *p = with_addr<DmSmUnregisterOutgoingReq>(DM_SM_UNREGISTER_OUTGOING_REQ, addr);
    p->protocolId = protocolId;
    p->channel = channel;
    dmLibPost(p, out);
}

void dmSendSmSetSecurityModeReq(uint8_t mode, uint8_t encryption, void **out)
{
    DmSmSetSecurityModeReq *p = primNew<DmSmSetSecurityModeReq>(DM_SM_SET_SECURITY_MODE_REQ);
    p->mode = mode;
    p->encryption = encryption;
    dmLibPost(p, out);
}

void dmSendSmRemoveDeviceReq(const BdAddr *addr, void **out)
{
    dmLibPost(with_addr<DmSmRemoveDeviceReq>(DM_SM_REMOVE_DEVICE_REQ, addr), out);
}

void dmSendSmLinkKeyRequestRes(const BdAddr *addr, const uint8_t key[16], uint8_t valid, void **out)
{
    DmSmLinkKeyRequestRes *p = with_addr<DmSmLinkKeyRequestRes>(DM_SM_LINK_KEY_REQUEST_RES, addr);
    // The key is stored inside the primitive, so there is no extra block to free. Without a key
    // the array keeps whatever primNew left in it.
    if (key)
        memcpy(p->key, key, 16);
    p->valid = valid;
    dmLibPost(p, out);
}

void dmSendSmPinRequestRes(const BdAddr *addr, uint8_t pinLength, const uint8_t *pin, void **out)
{
    // The primitive is created before the length check because an oversized PIN still produces a
    // message: the waiting request must be answered either way.
    DmSmPinRequestRes *p = with_addr<DmSmPinRequestRes>(DM_SM_PIN_REQUEST_RES, addr);
    if (pinLength > DM_PIN_MAX) {
        // A PIN holds at most 16 bytes: a longer one is refused.
        DLOGE("%s error: PIN of %u bytes, at most %u\n", __func__, (unsigned)pinLength, (unsigned)DM_PIN_MAX);
        // Length 0 makes this the negative answer and also skips the copy below, so nothing is
        // written past the PIN array. A length of 16 is kept, while 17 becomes 0.
        pinLength = 0;
    }
    p->pinLength = pinLength;
    if (pinLength && pin)
        memcpy(p->pin, pin, pinLength);
    dmLibPost(p, out);
}

void dmSendSmAuthoriseRes(const BdAddr *addr, uint32_t protocolId, uint32_t channel, uint8_t incoming,
                          uint8_t authorised, void **out)
{
    // The protocol, channel and direction are copied unchanged next to the decision; this builder
    // does not check whether such a request is outstanding.
    DmSmAuthoriseRes *p = with_addr<DmSmAuthoriseRes>(DM_SM_AUTHORISE_RES, addr);
    p->protocolId = protocolId;
    p->channel = channel;
    p->incoming = incoming;
    p->authorised = authorised;
    dmLibPost(p, out);
}

void dmSendSmAuthenticateReq(const BdAddr *addr, void **out)
{
    dmLibPost(with_addr<DmSmAuthenticateReq>(DM_SM_AUTHENTICATE_REQ, addr), out);
}

void dmSendSmEncryptReq(const BdAddr *addr, uint8_t on, void **out)
{
    DmSmEncryptReq *p = with_addr<DmSmEncryptReq>(DM_SM_ENCRYPT_REQ, addr);
    p->on = on;
    dmLibPost(p, out);
}

void dmSendSmSspConfigReq(uint16_t level, uint16_t flags, void **out)
{
    DmSmSspConfigReq *p = primNew<DmSmSspConfigReq>(DM_SM_SSP_CONFIG_REQ);
    p->level = level;
    p->flags = flags;
    dmLibPost(p, out);
}

void dmSendSmIoCapabilityRequestRes(const BdAddr *addr, uint8_t ioCapability, uint8_t oobPresent,
                                    uint8_t authRequirements, const uint8_t *hashC, const uint8_t *randR, void **out)
{
    DmSmIoCapabilityRequestRes *p = with_addr<DmSmIoCapabilityRequestRes>(DM_SM_IO_CAPABILITY_REQUEST_RES, addr);
    p->ioCapability = ioCapability;
    p->oobPresent = oobPresent;
    p->authRequirements = authRequirements;
    // The two values are attached as a pair or not at all, so a receiver never finds one without
    // the other. The test is for exactly 1: with oobPresent 0 the pointers are ignored even if the
    // caller passes them.
    if (oobPresent == 1 && hashC && randR) {
        // Each value gets its own block, so this primitive can own two allocations besides itself.
        p->hashC = copy16(hashC);
        p->randR = copy16(randR);
    }
    dmLibPost(p, out);
}

void dmSendSmBondingReq(const BdAddr *addr, void **out) { dmLibPost(with_addr<DmSmBondingReq>(DM_SM_BONDING_REQ, addr), out); }

void dmSendSmBondingCancelReq(const BdAddr *addr, uint8_t close, void **out)
{
    // close is passed on uninterpreted; the builder only stores it beside the address of the
    // bonding to cancel.
    DmSmBondingCancelReq *p = with_addr<DmSmBondingCancelReq>(DM_SM_BONDING_CANCEL_REQ, addr);
    p->close = close;
    dmLibPost(p, out);
}

void dmSendSmReadDeviceReq(const BdAddr *addr, void **out)
{
    dmLibPost(with_addr<DmSmReadDeviceReq>(DM_SM_READ_DEVICE_REQ, addr), out);
}

void dmSendSmIoCapabilityRequestNegRes(const BdAddr *addr, uint8_t reason, void **out)
{
    // The refusal is a separate primitive type with a reason, not a DmSmIoCapabilityRequestRes
    // with special field values.
    DmSmIoCapabilityRequestNegRes *p =
        with_addr<DmSmIoCapabilityRequestNegRes>(DM_SM_IO_CAPABILITY_REQUEST_NEG_RES, addr);
    p->reason = reason;
    dmLibPost(p, out);
}

void dmSendConfigFlagsReq(uint32_t flags, void **out)
{
    // The whole 32-bit word is sent as given, with no merging with earlier flags in this builder.
    DmConfigFlagsReq *p = primNew<DmConfigFlagsReq>(DM_CONFIG_FLAGS_REQ);
    p->flags = flags;
    dmLibPost(p, out);
}

void dmSendAclDetachReq(const BdAddr *addr, uint8_t reason, void **out)
{
    DmAclDetachReq *p = with_addr<DmAclDetachReq>(DM_ACL_DETACH_REQ, addr);
    // The reason is what sets this request apart from dmSendAclCloseReq, which carries the address
    // alone.
    p->reason = reason;
    dmLibPost(p, out);
}

void dmSendSyncRegisterReq(uint16_t user, uint32_t context)
{
    DmSyncRegisterReq *p = primNew<DmSyncRegisterReq>(DM_SYNC_REGISTER_REQ);
    p->user = user;
    // The context is an opaque number to this builder; dmSendSyncConnectReq takes the same user
    // and context pair.
    p->context = context;
    dmLibPost(p, nullptr);
}

void dmSendSyncConnectReq(uint16_t user, uint32_t context, const BdAddr *addr, uint32_t txBandwidth,
                          uint32_t rxBandwidth, uint16_t maxLatency, uint16_t voiceSetting, uint8_t retxEffort,
                          uint16_t packetTypes)
{
    // Bandwidths, latency and packet types are stored unmodified. Any adjustment for SCO-only
    // packet types is made later, when dmHciSetupSync builds the HCI command.
    DmSyncConnectReq *p = with_addr<DmSyncConnectReq>(DM_SYNC_CONNECT_REQ, addr);
    p->user = user;
    p->context = context;
    p->txBandwidth = txBandwidth;
    p->rxBandwidth = rxBandwidth;
    p->maxLatency = maxLatency;
    p->voiceSetting = voiceSetting;
    p->retxEffort = retxEffort;
    p->packetTypes = packetTypes;
    dmLibPost(p, nullptr);
}

void dmSendSyncConnectRes(const BdAddr *addr, uint8_t accept, uint32_t txBandwidth, uint32_t rxBandwidth,
                          uint16_t maxLatency, uint16_t voiceSetting, uint8_t retxEffort, uint16_t packetTypes,
                          uint8_t rejectReason)
{
    // All fields are filled whatever accept says, so the caller has to pass some value for the
    // parameters its answer does not use.
    DmSyncConnectRes *p = with_addr<DmSyncConnectRes>(DM_SYNC_CONNECT_RES, addr);
    p->accept = accept;
    p->txBandwidth = txBandwidth;
    p->rxBandwidth = rxBandwidth;
    p->maxLatency = maxLatency;
    p->voiceSetting = voiceSetting;
    p->retxEffort = retxEffort;
    p->packetTypes = packetTypes;
    p->rejectReason = rejectReason;
    dmLibPost(p, nullptr);
}

void dmSendSyncDisconnectReq(uint16_t handle, uint8_t reason)
{
    // There is no address to copy, so primNew is used directly; the handle alone identifies the
    // connection.
    DmSyncDisconnectReq *p = primNew<DmSyncDisconnectReq>(DM_SYNC_DISCONNECT_REQ);
    p->handle = handle;
    p->reason = reason;
    dmLibPost(p, nullptr);
}

void dmSendSyncRenegotiateReq(uint16_t handle, uint16_t maxLatency, uint8_t retxEffort, uint16_t packetTypes)
{
    // Bandwidth and voice setting are absent from the primitive, so whoever handles it must take
    // them from elsewhere if the HCI command needs them.
    DmSyncRenegotiateReq *p = primNew<DmSyncRenegotiateReq>(DM_SYNC_RENEGOTIATE_REQ);
    p->handle = handle;
    p->maxLatency = maxLatency;
    p->retxEffort = retxEffort;
    p->packetTypes = packetTypes;
    dmLibPost(p, nullptr);
}
