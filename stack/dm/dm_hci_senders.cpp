// The HCI commands the device manager issues itself: each builds its
// primitive and passes it to the flow control.
#include <cstring>

#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "stack/dm/dm_acl.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_sync.h"
#include "stack/hci/hci_adapter.h"

namespace {

// Handle place of a command for one link; the address comes from the ACL
// table, or from the synchronous record that owns the handle.
void fill_link(HciLinkPlace &place, uint16_t handle)
{
    // The handle is stored as given; only the address is looked up. Synchronous records are tried
    // first, so a synchronous handle gets the address kept in its own record, and the ACL table is
    // asked only when no such record owns the handle.
    place.handle = handle;
    if (const DmSyncRecord *s = dmSyncFindByHandle(handle))
        place.addr = s->addr;
    else
        dmAclAddrOfHandle(handle, &place.addr);
}

// Shared body of the commands whose sole parameter is a peer address; its callers differ only in
// opcode. The address is copied into the primitive, so the caller's BdAddr need not outlive the
// call.
void send_addr_only(uint16_t opcode, const BdAddr *addr)
{
    DmHciAddrReq *p = primNew<DmHciAddrReq>(opcode);
    p->addr = *addr;
    dmSendHciCommand(p);
}

// Takes the address from the caller instead of looking it up through fill_link, so the handle and
// the address passed in must belong to the same link; nothing here compares them.
void send_link_only(uint16_t opcode, uint16_t handle, const BdAddr *addr)
{
    DmHciLinkReq *p = primNew<DmHciLinkReq>(opcode);
    p->link.handle = handle;
    p->link.addr = *addr;
    dmSendHciCommand(p);
}

// For commands with a single parameter byte. The value is not range-checked and goes out as given.
void send_u8(uint16_t opcode, uint8_t value)
{
    DmHciU8Req *p = primNew<DmHciU8Req>(opcode);
    p->value = value;
    dmSendHciCommand(p);
}

void send_no_param(uint16_t opcode) { dmSendHciCommand(primNew<DmHciNoParamReq>(opcode)); }

// Packet types asking for SCO only: of bits 3-9 exactly bits 6-9.
bool sco_only(uint16_t packetTypes) { return (packetTypes & 0x03F8) == 0x03C0; }

} // namespace

// Works for ACL and synchronous handles alike, because fill_link resolves the address of either
// kind.
void dmHciDisconnect(uint16_t handle, uint8_t reason)
{
    DmDisconnectReq *p = primNew<DmDisconnectReq>(0x0406);
    fill_link(p->link, handle);
    p->reason = reason;
    dmSendHciCommand(p);
}

// An incoming connection has no handle until it is complete, so the answer names the peer by
// address, as dmHciRejectConnection does.
void dmHciAcceptConnection(const BdAddr *addr, uint8_t role)
{
    DmAcceptConnectionReq *p = primNew<DmAcceptConnectionReq>(0x0409);
    p->addr = *addr;
    p->role = role;
    dmSendHciCommand(p);
}

void dmHciRejectConnection(const BdAddr *addr, uint8_t reason)
{
    DmRejectConnectionReq *p = primNew<DmRejectConnectionReq>(0x040A);
    p->addr = *addr;
    p->reason = reason;
    dmSendHciCommand(p);
}

// Exactly 16 bytes are copied with no null check, so key must point to a full key. A caller
// without one uses dmHciLinkKeyNegReply.
void dmHciLinkKeyReply(const BdAddr *addr, const uint8_t key[16])
{
    DmLinkKeyReplyReq *p = primNew<DmLinkKeyReplyReq>(0x040B);
    p->addr = *addr;
    memcpy(p->key, key, 16);
    dmSendHciCommand(p);
}

void dmHciLinkKeyNegReply(const BdAddr *addr) { send_addr_only(0x040C, addr); }

void dmHciPinReply(const BdAddr *addr, uint8_t pinLength, const uint8_t *pin)
{
    // The length is checked before anything is allocated, so a refusal leaves no primitive to
    // free, and the memcpy below never copies more than DM_PIN_MAX bytes. A length of 16 passes;
    // 17 takes this branch.
    if (pinLength > DM_PIN_MAX) {
        // The controller takes at most 16 PIN bytes.
        DLOGE("%s error: PIN of %u bytes refused\n", __func__, (unsigned)pinLength);
        // The controller is still waiting for an answer to its PIN request, so an oversized PIN is
        // turned into a negative reply instead of being dropped silently.
        dmHciPinNegReply(addr);
        return;
    }
    DmPinReplyReq *p = primNew<DmPinReplyReq>(0x040D);
    p->addr = *addr;
    p->pinLength = pinLength;
    // With length 0 the copy is skipped, so pin may be null in that case.
    if (pinLength)
        memcpy(p->pin, pin, pinLength);
    dmSendHciCommand(p);
}

void dmHciPinNegReply(const BdAddr *addr) { send_addr_only(0x040E, addr); }

void dmHciChangePacketType(uint16_t handle, uint16_t packetTypes)
{
    DmChangeConnPacketTypeReq *p = primNew<DmChangeConnPacketTypeReq>(0x040F);
    fill_link(p->link, handle);
    p->packetTypes = packetTypes;
    dmSendHciCommand(p);
}

void dmHciAuthRequested(uint16_t handle)
{
    DmAuthRequestedReq *p = primNew<DmAuthRequestedReq>(0x0411);
    fill_link(p->link, handle);
    dmSendHciCommand(p);
}

void dmHciSetEncryption(uint16_t handle, uint8_t enable)
{
    DmSetEncryptionReq *p = primNew<DmSetEncryptionReq>(0x0413);
    fill_link(p->link, handle);
    p->enable = enable;
    dmSendHciCommand(p);
}

// The handle may be that of an ACL link, for a new synchronous connection, or of an existing
// synchronous link, whose parameters are then renegotiated; fill_link finds the address in both
// cases.
void dmHciSetupSync(uint16_t handle, uint32_t txBandwidth, uint32_t rxBandwidth, uint16_t maxLatency,
                    uint16_t voiceSetting, uint8_t retxEffort, uint16_t packetTypes)
{
    DmSetupSyncReq *p = primNew<DmSetupSyncReq>(0x0428);
    fill_link(p->link, handle);
    // A request for SCO packets only gets fixed SCO parameters in place of the caller's: 8000
    // bytes per second each way, which is 64 kbit/s, latency 5 and no retransmission. For example
    // 0x03C7 masks to 0x03C0 and is overridden, while 0x03CF masks to 0x03C8 and keeps the
    // caller's values. The voice setting and the packet types themselves are passed on unchanged.
    if (sco_only(packetTypes)) {
        txBandwidth = rxBandwidth = 8000;
        maxLatency = 5;
        retxEffort = 0;
    }
    p->txBandwidth = txBandwidth;
    p->rxBandwidth = rxBandwidth;
    p->maxLatency = maxLatency;
    p->voiceSetting = voiceSetting;
    p->retxEffort = retxEffort;
    p->packetTypes = packetTypes;
    dmSendHciCommand(p);
}

// Answers an incoming request, which is identified by address. The caller's values go out
// unchanged; the override that dmHciSetupSync makes for SCO-only packet types is not applied here.
void dmHciAcceptSync(const BdAddr *addr, uint32_t txBandwidth, uint32_t rxBandwidth, uint16_t maxLatency,
                     uint16_t contentFormat, uint8_t retxEffort, uint16_t packetTypes)
{
    DmAcceptSyncReq *p = primNew<DmAcceptSyncReq>(0x0429);
    p->addr = *addr;
    p->txBandwidth = txBandwidth;
    p->rxBandwidth = rxBandwidth;
    p->maxLatency = maxLatency;
    p->contentFormat = contentFormat;
    p->retxEffort = retxEffort;
    p->packetTypes = packetTypes;
    dmSendHciCommand(p);
}

void dmHciRejectSync(const BdAddr *addr, uint8_t reason)
{
    DmRejectSyncReq *p = primNew<DmRejectSyncReq>(0x042A);
    p->addr = *addr;
    p->reason = reason;
    dmSendHciCommand(p);
}

void dmHciIoCapReply(const BdAddr *addr, uint8_t ioCapability, uint8_t oobPresent, uint8_t authRequirements)
{
    DmIoCapReplyReq *p = primNew<DmIoCapReplyReq>(0x042B);
    p->addr = *addr;
    p->ioCapability = ioCapability;
    p->oobPresent = oobPresent;
    p->authRequirements = authRequirements;
    dmSendHciCommand(p);
}

void dmHciIoCapNegReply(const BdAddr *addr, uint8_t reason)
{
    DmIoCapNegReplyReq *p = primNew<DmIoCapNegReplyReq>(0x0434);
    p->addr = *addr;
    p->reason = reason;
    dmSendHciCommand(p);
}

// The maximum interval comes before the minimum. Both are uint16_t, so swapped arguments would
// compile without complaint.
void dmHciSniffMode(uint16_t handle, const BdAddr *addr, uint16_t maxInterval, uint16_t minInterval,
                    uint16_t attempt, uint16_t timeout)
{
    DmSniffModeReq *p = primNew<DmSniffModeReq>(0x0803);
    p->link.handle = handle;
    p->link.addr = *addr;
    p->maxInterval = maxInterval;
    p->minInterval = minInterval;
    p->attempt = attempt;
    p->timeout = timeout;
    dmSendHciCommand(p);
}

void dmHciExitSniff(uint16_t handle, const BdAddr *addr) { send_link_only(0x0804, handle, addr); }

void dmHciParkMode(uint16_t handle, const BdAddr *addr, uint16_t beaconMax, uint16_t beaconMin)
{
    DmParkModeReq *p = primNew<DmParkModeReq>(0x0805);
    p->link.handle = handle;
    p->link.addr = *addr;
    p->beaconMax = beaconMax;
    p->beaconMin = beaconMin;
    dmSendHciCommand(p);
}

void dmHciExitPark(uint16_t handle, const BdAddr *addr) { send_link_only(0x0806, handle, addr); }

void dmHciWriteLinkPolicy(uint16_t handle, const BdAddr *addr, uint16_t settings)
{
    DmWriteLinkPolicyReq *p = primNew<DmWriteLinkPolicyReq>(0x080D);
    p->link.handle = handle;
    p->link.addr = *addr;
    p->settings = settings;
    // This function is given a settings value but no policy index, so the index field is set
    // explicitly to the KEEP marker and not left to whatever primNew provides.
    p->policyIndex = DM_ACL_POLICY_KEEP;
    dmSendHciCommand(p);
}

void dmHciWriteAuthEnable(uint8_t value) { send_u8(0x0C20, value); }
void dmHciWriteEncryptionMode(uint8_t value) { send_u8(0x0C22, value); }

// The SCO length is a single byte, unlike the other three values, so a larger number is cut to its
// low 8 bits at the call.
void dmHciHostBufferSize(uint16_t aclLength, uint8_t scoLength, uint16_t aclCount, uint16_t scoCount)
{
    DmHostBufferSizeReq *p = primNew<DmHostBufferSizeReq>(0x0C33);
    p->aclLength = aclLength;
    p->scoLength = scoLength;
    p->aclCount = aclCount;
    p->scoCount = scoCount;
    dmSendHciCommand(p);
}

void dmHciWriteSspMode(uint8_t value) { send_u8(0x0C56, value); }
void dmHciReadLocalFeatures() { send_no_param(0x1003); }
void dmHciReadBufferSize() { send_no_param(0x1005); }

void dmHciWriteErroneousDataReporting(uint8_t value)
{
    // This command is built as raw bytes, not as a primitive, and goes to hciSendCommand directly
    // instead of through dmSendHciCommand. The buffer is not freed here after the call.
    uint8_t *raw = static_cast<uint8_t *>(sched_alloc(HCI_CMD_HDR_LEN + 1));
    // The opcode 0x0C5B is written low byte first, as HCI requires. The third byte is the
    // parameter length, which counts only the value byte and not the header.
    raw[0] = 0x5B;
    raw[1] = 0x0C;
    raw[2] = 1;
    raw[3] = value;
    hciSendCommand(raw, HCI_CMD_HDR_LEN + 1);
}

void dmHciCreateConnection(const BdAddr *addr, uint16_t packetTypes, uint8_t allowRoleSwitch)
{
    DmCreateConnectionReq *p = primNew<DmCreateConnectionReq>(0x0405);
    p->addr = *addr;
    p->packetTypes = packetTypes;
    p->allowRoleSwitch = allowRoleSwitch;
    // Only the address, packet types and role-switch flag are filled in here. This is the one
    // command in the file sent through dmSendHciCommandWithCache, so do not replace it with the
    // plain send.
    dmSendHciCommandWithCache(p);
}

void dmHciReadRemoteExtFeatures(uint16_t handle, const BdAddr *addr, uint8_t page)
{
    DmReadRemoteExtFeaturesReq *p = primNew<DmReadRemoteExtFeaturesReq>(0x041C);
    p->link.handle = handle;
    p->link.addr = *addr;
    // The page number travels in the general-purpose field named value.
    p->value = page;
    dmSendHciCommand(p);
}

// The address is copied even when deleteAll is set, so addr must point to a valid BdAddr in either
// case.
void dmHciDeleteStoredLinkKey(const BdAddr *addr, uint8_t deleteAll)
{
    DmDeleteStoredLinkKeyReq *p = primNew<DmDeleteStoredLinkKeyReq>(0x0C12);
    p->addr = *addr;
    p->deleteAll = deleteAll;
    dmSendHciCommand(p);
}

void dmHciUserConfirmReply(const BdAddr *addr) { send_addr_only(0x042C, addr); }
void dmHciUserConfirmNegReply(const BdAddr *addr) { send_addr_only(0x042D, addr); }
void dmHciUserPasskeyNegReply(const BdAddr *addr) { send_addr_only(0x042F, addr); }

// Both 16-byte values are copied into arrays inside the primitive, so no separate blocks have to
// be freed with it.
void dmHciRemoteOobReply(const BdAddr *addr, const uint8_t hashC[16], const uint8_t randR[16])
{
    DmRemoteOobReplyReq *p = primNew<DmRemoteOobReplyReq>(0x0430);
    p->addr = *addr;
    memcpy(p->hashC, hashC, 16);
    memcpy(p->randR, randR, 16);
    dmSendHciCommand(p);
}

void dmHciRemoteOobNegReply(const BdAddr *addr) { send_addr_only(0x0433, addr); }

void dmHciRefreshEncryptionKey(uint16_t handle)
{
    DmEncryptionKeyRefreshReq *p = primNew<DmEncryptionKeyRefreshReq>(0x0C53);
    fill_link(p->link, handle);
    dmSendHciCommand(p);
}

void dmHciWriteSspDebugMode(uint8_t value) { send_u8(0x1804, value); }
