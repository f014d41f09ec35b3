// The security-level converters and the request constructors of SC_PRIM.
#include <cstring>

#include "drivers/profile_managers/security_controller/sc_prim.h"
#include "profiles/common_lib.h"

namespace {

// The rule in bits 0-2 of the requested level: 1 default, 2 mandatory,
// 4 the requested level when it holds every mandatory bit.
uint8_t pick_level(uint8_t requested, uint8_t mandatory, uint8_t defaultLevel, uint8_t *level)
{
    // The three bits are compared as one value, not as separate flags, so 3, 5, 6, 7 and 0 all
    // count as refused even where bit 0, 1 or 2 is set.
    switch (requested & 7) {
    case 1:
        *level = defaultLevel;
        return SC_RESULT_SUCCESS;
    case 2:
        *level = mandatory;
        return SC_RESULT_SUCCESS;
    case 4:
        // Each mandatory bit has to be present, and extra requested bits are allowed. With
        // requested 0x94 and mandatory 0x10 the masked value is 0x10, so 0x94 is taken whole; with
        // mandatory 0x20 it is 0, and the level falls back to 0x20 with a refusal.
        if ((requested & mandatory) == mandatory) {
            *level = requested;
            return SC_RESULT_SUCCESS;
        }
        break;
    default:
        break;
    }
    *level = mandatory;
    // A refusal still leaves the mandatory level in the output, so the converters below build a
    // well-formed word from it and the result code is the sole sign that the request was not met.
    return SC_RESULT_LEVEL_REFUSED;
}

// Shared body of the bond, debond and cancel-bond requests, which have the same layout and differ
// in their type code alone.
ScAddrReq *addr_req(uint16_t type, uint16_t queue, BdAddr addr)
{
    ScAddrReq *p = primNew<ScAddrReq>(type);
    p->queue = queue;
    p->addr = addr;
    return p;
}

// Shared body of the four SSP responses. The accept value is copied as given; turning it into 0 or
// 1 is left to the receiver.
ScUserRes *user_res(uint16_t type, uint8_t accept, BdAddr addr, uint8_t bond, uint8_t trusted)
{
    ScUserRes *p = primNew<ScUserRes>(type);
    p->accept = accept;
    p->addr = addr;
    p->bond = bond;
    p->trusted = trusted;
    return p;
}

} // namespace

// Packs the chosen level into the incoming half of a security word: level bits 4-6 move to bits
// 0-2, level bit 7 moves to bit 9, and bit 8 is always set. Level 0x94 gives 0x0100 | 1 | 0x0200 =
// 0x0301. The word is written on refusal too, then holding the mandatory level.
uint8_t scSecLevelToIncoming(uint16_t *word, uint8_t requested, uint8_t mandatory, uint8_t defaultLevel)
{
    uint8_t level = 0;
    uint8_t result = pick_level(requested, mandatory, defaultLevel, &level);
    *word = (uint16_t)(0x0100 | ((level >> 4) & 7) | ((level & 0x80) << 2));
    return result;
}

// Packs the same level bits for the outgoing direction: bits 4-6 move to bits 3-5, bit 7 moves to
// bit 12, and bit 11 is always set. Level 0x94 gives 0x0800 | 0x08 | 0x1000 = 0x1808. None of
// these positions is used by the incoming word, so the two can be combined with OR without
// disturbing each other.
uint8_t scSecLevelToOutgoing(uint16_t *word, uint8_t requested, uint8_t mandatory, uint8_t defaultLevel)
{
    uint8_t level = 0;
    uint8_t result = pick_level(requested, mandatory, defaultLevel, &level);
    *word = (uint16_t)(0x0800 | ((level >> 1) & 0x38) | ((level & 0x80) << 5));
    return result;
}

ScRegisterReq *scBuildRegisterReq(uint16_t queue, uint32_t channel, uint8_t flag, uint32_t protocolId, uint16_t security)
{
    ScRegisterReq *p = primNew<ScRegisterReq>(SC_REGISTER_REQ);
    p->queue = queue;
    p->channel = channel;
    p->flag = flag;
    p->protocolId = protocolId;
    p->security = security;
    return p;
}

ScBondReq *scBuildBondReq(uint16_t queue, BdAddr addr) { return addr_req(SC_BOND_REQ, queue, addr); }
ScDebondReq *scBuildDebondReq(uint16_t queue, BdAddr addr) { return addr_req(SC_DEBOND_REQ, queue, addr); }
ScCancelBondReq *scBuildCancelBondReq(uint16_t queue, BdAddr addr) { return addr_req(SC_CANCEL_BOND_REQ, queue, addr); }

ScPasskeyRes *scBuildPasskeyRes(uint8_t accept, BdAddr addr, uint8_t pinLength, const uint8_t *pin, uint8_t bond,
                                uint8_t trusted)
{
    ScPasskeyRes *p = primNew<ScPasskeyRes>(SC_PASSKEY_RES);
    p->addr = addr;
    p->bond = bond;
    p->trusted = trusted;
    // An acceptance counts only with a PIN that fits the message and a pointer to read it from; a
    // zero length needs no pointer. Otherwise accept and pinLength keep the values primNew gave
    // them, so an overlong PIN is never cut short and sent.
    if (accept && pinLength <= SC_PIN_MAX && (pinLength == 0 || pin)) {
        p->accept = 1;
        p->pinLength = pinLength;
        // A zero length may come with a null pin, which must not be handed to memcpy.
        if (pinLength)
            std::memcpy(p->pin, pin, pinLength);
    }
    return p;
}

ScSetSecurityModeReq *scBuildSetSecurityModeReq(uint16_t queue, uint8_t mode)
{
    ScSetSecurityModeReq *p = primNew<ScSetSecurityModeReq>(SC_SET_SECURITY_MODE_REQ);
    p->queue = queue;
    p->mode = mode;
    return p;
}

ScAuthoriseRes *scBuildAuthoriseRes(uint8_t accept, BdAddr addr)
{
    ScAuthoriseRes *p = primNew<ScAuthoriseRes>(SC_AUTHORISE_RES);
    p->accept = accept;
    p->addr = addr;
    return p;
}

ScDeregisterReq *scBuildDeregisterReq(uint32_t protocolId, uint32_t channel)
{
    ScDeregisterReq *p = primNew<ScDeregisterReq>(SC_DEREGISTER_REQ);
    p->protocolId = protocolId;
    p->channel = channel;
    return p;
}

ScActivateReq *scBuildActivateReq(uint16_t queue)
{
    ScActivateReq *p = primNew<ScActivateReq>(SC_ACTIVATE_REQ);
    p->queue = queue;
    return p;
}

ScReadLocalOobDataReq *scBuildReadLocalOobDataReq(uint16_t queue)
{
    ScReadLocalOobDataReq *p = primNew<ScReadLocalOobDataReq>(SC_READ_LOCAL_OOB_DATA_REQ);
    p->queue = queue;
    return p;
}

ScReadDeviceListReq *scBuildReadDeviceListReq(uint16_t queue, uint32_t maxBlockSize)
{
    ScReadDeviceListReq *p = primNew<ScReadDeviceListReq>(SC_READ_DEVICE_LIST_REQ);
    p->queue = queue;
    p->maxBlockSize = maxBlockSize;
    return p;
}

// Copies the fields out of the record, so the caller keeps ownership of it. The record must not be
// null.
ScUpdateDeviceReq *scBuildUpdateDeviceReq(uint16_t queue, const ScDeviceRecord *record)
{
    ScUpdateDeviceReq *p = primNew<ScUpdateDeviceReq>(SC_UPDATE_DEVICE_REQ);
    p->queue = queue;
    p->addr = record->addr;
    std::memcpy(p->name, record->name, SC_NAME_SIZE);
    p->cod = record->cod;
    // The size comes from the destination, so the array in the record must be at least as large.
    std::memcpy(p->knownServices, record->knownServices, sizeof(p->knownServices));
    p->trusted = record->trusted;
    return p;
}

ScSspNotificationRes *scBuildSspNotificationRes(uint8_t accept, BdAddr addr, uint8_t bond, uint8_t trusted)
{
    return user_res(SC_SSP_NOTIFICATION_RES, accept, addr, bond, trusted);
}

ScSspCompareRes *scBuildSspCompareRes(uint8_t accept, BdAddr addr, uint8_t bond, uint8_t trusted)
{
    return user_res(SC_SSP_COMPARE_RES, accept, addr, bond, trusted);
}

ScSspJustWorksRes *scBuildSspJustWorksRes(uint8_t accept, BdAddr addr, uint8_t bond, uint8_t trusted)
{
    return user_res(SC_SSP_JUSTWORKS_RES, accept, addr, bond, trusted);
}

ScSspPairingRes *scBuildSspPairingRes(uint8_t accept, BdAddr addr, uint8_t bond, uint8_t trusted)
{
    return user_res(SC_SSP_PAIRING_RES, accept, addr, bond, trusted);
}

ScRebondRes *scBuildRebondRes(uint8_t accept, BdAddr addr)
{
    ScRebondRes *p = primNew<ScRebondRes>(SC_REBOND_RES);
    p->accept = accept;
    p->addr = addr;
    return p;
}

ScSetOptionsReq *scBuildSetOptionsReq(uint32_t options)
{
    ScSetOptionsReq *p = primNew<ScSetOptionsReq>(SC_SET_OPTIONS_REQ);
    p->options = options;
    return p;
}

// Releases a message together with the separate buffers it owns. A message type that gains an
// owned pointer needs a case here, or that buffer leaks.
void scFreePrim(void *prim)
{
    if (!prim)
        return;
    // The type is read through the bare pointer, which requires every message passed here to begin
    // with its PrimType.
    switch (*static_cast<const PrimType *>(prim)) {
    case SC_READ_DEVICE_LIST_IND:
        pfree(static_cast<ScReadDeviceListInd *>(prim)->records);
        break;
    case SC_READ_DEVICE_LIST_CFM:
        pfree(static_cast<ScReadDeviceListCfm *>(prim)->records);
        break;
    case SC_READ_LOCAL_OOB_DATA_CFM:
        pfree(static_cast<ScReadLocalOobDataCfm *>(prim)->hashC);
        pfree(static_cast<ScReadLocalOobDataCfm *>(prim)->randR);
        break;
    default:
        break;
    }
    // The message goes last, because the owned pointers are read out of it.
    pfree(prim);
}
