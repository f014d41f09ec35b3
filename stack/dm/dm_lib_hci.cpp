// Request library: builders of the HCI pass-through primitives.
#include <cstring>

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_lib_post.h"

namespace {

// A uint8_t count can reach 255, so this limit of 64 really takes effect. It is also the only
// bound on the block loop in dmSendWriteCurrentIacLapReq, so raising it requires a blocks array
// with enough slots.
constexpr uint16_t IAC_LAP_MAX = 0x40;   // the most the command can carry

void no_param(uint16_t type, void **out) { dmLibPost(primNew<DmHciNoParamReq>(type), out); }

void addr_only(uint16_t type, const BdAddr *addr, void **out)
{
    DmHciAddrReq *p = primNew<DmHciAddrReq>(type);
    p->addr = *addr;
    dmLibPost(p, out);
}

void link_only(uint16_t type, const BdAddr *addr, void **out)
{
    DmHciLinkReq *p = primNew<DmHciLinkReq>(type);
    // The caller knows only the address, so the handle is a placeholder until the device manager
    // fills it in. HCI connection handles are 12 bits wide, so 0xFFFF cannot be mistaken for a
    // real one.
    p->link.handle = 0xFFFF;
    p->link.addr = *addr;
    dmLibPost(p, out);
}

// Hands the primitive back unposted, so that the caller can set the command's own parameters
// first. Those fields must be written before dmLibPost, because a posted primitive may already be
// in use by the receiver.
template <typename T> T *link_cmd(uint16_t type, const BdAddr *addr)
{
    T *p = primNew<T>(type);
    p->link.handle = 0xFFFF;
    p->link.addr = *addr;
    return p;
}

void u8_param(uint16_t type, uint8_t v, void **out)
{
    DmHciU8Req *p = primNew<DmHciU8Req>(type);
    p->value = v;
    dmLibPost(p, out);
}

void u16_param(uint16_t type, uint16_t v, void **out)
{
    DmHciU16Req *p = primNew<DmHciU16Req>(type);
    p->value = v;
    dmLibPost(p, out);
}

void link_u16(uint16_t type, const BdAddr *addr, uint16_t v, void **out)
{
    DmHciLinkU16Req *p = link_cmd<DmHciLinkU16Req>(type, addr);
    p->value = v;
    dmLibPost(p, out);
}

void link_u8(uint16_t type, const BdAddr *addr, uint8_t v, void **out)
{
    DmHciLinkU8Req *p = link_cmd<DmHciLinkU8Req>(type, addr);
    p->value = v;
    dmLibPost(p, out);
}

// Copies n bytes into 32-byte blocks (the last zero-filled); returns the
// number of blocks used.
template <size_t N> void copy_blocks(uint8_t *(&blocks)[N], const uint8_t *data, uint32_t n)
{
    // Two limits end the loop: the slots of the array and the bytes of the input. With n = 40 the
    // first pass has chunk 40 and copies 32 bytes, the second has chunk 8 and leaves 24 zero bytes
    // behind them, and the third stops because 64 is not below 40. With n = 0 nothing is allocated
    // or read, and input beyond N blocks is dropped.
    for (uint32_t b = 0; b < N && b * HCI_NAME_BLOCK_LEN < n; b++) {
        blocks[b] = static_cast<uint8_t *>(sched_zalloc(HCI_NAME_BLOCK_LEN));
        uint32_t chunk = n - b * HCI_NAME_BLOCK_LEN;
        memcpy(blocks[b], data + b * HCI_NAME_BLOCK_LEN, chunk < HCI_NAME_BLOCK_LEN ? chunk : HCI_NAME_BLOCK_LEN);
    }
}

} // namespace

// Decides who owns the finished primitive. With a non-null out nothing is queued and the caller
// must post or free it, together with its blocks; otherwise it goes to dmQueue. The builders call
// this last and do not touch the primitive afterwards.
void dmLibPost(void *prim, void **out)
{
    if (out) {
        *out = prim;
        return;
    }
    sched_post_message(dmQueue, CLASS_DM, prim);
}

void dmSendInquiryReq(uint32_t lap, uint8_t inquiryLength, uint8_t numResponses, void **out)
{
    // Types in this range are the HCI opcodes themselves, the group shifted left by ten bits plus
    // the command number: group 1, command 1 gives 0x0401.
    DmInquiryReq *p = primNew<DmInquiryReq>(0x0401);
    p->lap = lap;
    p->inquiryLength = inquiryLength;
    p->numResponses = numResponses;
    dmLibPost(p, out);
}

void dmSendInquiryCancelReq(void **out) { no_param(0x0402, out); }

void dmSendRemoteNameReq(const BdAddr *addr, void **out)
{
    DmRemoteNameReq *p = primNew<DmRemoteNameReq>(0x0419);
    // Only the address is set. The page-scan modes and the clock offset of this layout keep the
    // zeros of the zero-filled primitive.
    p->addr = *addr;
    dmLibPost(p, out);
}

void dmSendReadRemoteFeaturesReq(const BdAddr *addr, void **out) { link_only(0x041B, addr, out); }
void dmSendReadRemoteVersionReq(const BdAddr *addr, void **out) { link_only(0x041D, addr, out); }
void dmSendReadClockOffsetReq(const BdAddr *addr, void **out) { link_only(0x041F, addr, out); }

void dmSendSniffModeReq(const BdAddr *addr, uint16_t maxInterval, uint16_t minInterval, uint16_t attempt,
                        uint16_t timeout, void **out)
{
    DmSniffModeReq *p = link_cmd<DmSniffModeReq>(0x0803, addr);
    p->maxInterval = maxInterval;
    p->minInterval = minInterval;
    p->attempt = attempt;
    p->timeout = timeout;
    dmLibPost(p, out);
}

void dmSendExitSniffModeReq(const BdAddr *addr, void **out) { link_only(0x0804, addr, out); }

void dmSendParkModeReq(const BdAddr *addr, uint16_t beaconMax, uint16_t beaconMin, void **out)
{
    DmParkModeReq *p = link_cmd<DmParkModeReq>(0x0805, addr);
    p->beaconMax = beaconMax;
    p->beaconMin = beaconMin;
    dmLibPost(p, out);
}

void dmSendExitParkModeReq(const BdAddr *addr, void **out) { link_only(0x0806, addr, out); }

void dmSendQosSetupReq(const BdAddr *addr, uint8_t flags, uint8_t serviceType, uint32_t tokenRate,
                       uint32_t peakBandwidth, uint32_t latency, uint32_t delayVariation, void **out)
{
    DmQosSetupReq *p = link_cmd<DmQosSetupReq>(0x0807, addr);
    p->flags = flags;
    p->serviceType = serviceType;
    p->tokenRate = tokenRate;
    p->peakBandwidth = peakBandwidth;
    p->latency = latency;
    p->delayVariation = delayVariation;
    dmLibPost(p, out);
}

void dmSendRoleDiscoveryReq(const BdAddr *addr, void **out) { link_only(0x0809, addr, out); }

void dmSendSwitchRoleReq(const BdAddr *addr, uint8_t role, void **out)
{
    DmSwitchRoleReq *p = primNew<DmSwitchRoleReq>(0x080B);
    p->addr = *addr;
    p->role = role;
    dmLibPost(p, out);
}

void dmSendWriteLinkPolicyReq(const BdAddr *addr, uint16_t settings, void **out)
{
    DmWriteLinkPolicyReq *p = link_cmd<DmWriteLinkPolicyReq>(0x080D, addr);
    p->settings = settings;
    // The value 5 tells the device manager to keep its current policy index. It must be written
    // explicitly, since the zero-filled primitive would otherwise carry index 0.
    p->policyIndex = 5;
    dmLibPost(p, out);
}

void dmSendSetEventMaskReq(uint32_t maskLow, uint32_t maskHigh, void **out)
{
    DmSetEventMaskReq *p = primNew<DmSetEventMaskReq>(0x0C01);
    p->maskLow = maskLow;
    p->maskHigh = maskHigh;
    dmLibPost(p, out);
}

void dmSendSetEventFilterReq(uint8_t filterType, uint8_t conditionType, const uint8_t condition[12], void **out)
{
    DmSetEventFilterReq *p = primNew<DmSetEventFilterReq>(0x0C05);
    p->filterType = filterType;
    p->conditionType = conditionType;
    // A null condition is accepted and leaves the bytes zero. A non-null one must have the full 12
    // bytes readable, however few of them the condition type uses.
    if (condition)
        memcpy(p->condition, condition, sizeof(p->condition));
    dmLibPost(p, out);
}

void dmSendDeleteStoredLinkKeyReq(const BdAddr *addr, uint8_t deleteAll, void **out)
{
    DmDeleteStoredLinkKeyReq *p = primNew<DmDeleteStoredLinkKeyReq>(0x0C12);
    // The address is read even when deleteAll is set, so addr must not be null in either case.
    p->addr = *addr;
    p->deleteAll = deleteAll;
    dmLibPost(p, out);
}

void dmSendChangeLocalNameReq(const char *name, void **out)
{
    DmChangeLocalNameReq *p = primNew<DmChangeLocalNameReq>(0x0C13);
    // Counting the terminator makes it part of the transmitted name. A name of 32 characters gives
    // len 33 and so takes a second block that holds just the zero byte. A name of HCI_NAME_MAX
    // characters or more is cut and goes out without a terminator.
    size_t len = strlen(name) + 1;   // with its zero byte
    if (len > HCI_NAME_MAX)
        len = HCI_NAME_MAX;
    copy_blocks(p->name, reinterpret_cast<const uint8_t *>(name), (uint32_t)len);
    dmLibPost(p, out);
}

void dmSendReadLocalNameReq(void **out) { no_param(0x0C14, out); }
void dmSendWritePageTimeoutReq(uint16_t timeout, void **out) { u16_param(0x0C18, timeout, out); }
void dmSendReadScanEnableReq(void **out) { no_param(0x0C19, out); }
void dmSendWriteScanEnableReq(uint8_t scanEnable, void **out) { u8_param(0x0C1A, scanEnable, out); }

void dmSendWritePageScanActivityReq(uint16_t interval, uint16_t window, void **out)
{
    DmWriteScanActivityReq *p = primNew<DmWriteScanActivityReq>(0x0C1C);
    p->interval = interval;
    p->window = window;
    dmLibPost(p, out);
}

void dm_hci_write_inquiryscan_activity(uint16_t interval, uint16_t window, void **out)
{
    DLOGD("%s inqscan_interval(%04x) inqscan_window(%04x)\n", __func__, interval, window);
    DmWriteScanActivityReq *p = primNew<DmWriteScanActivityReq>(0x0C1E);
    p->interval = interval;
    p->window = window;
    dmLibPost(p, out);
}

void dmSendReadClassOfDeviceReq(void **out) { no_param(0x0C23, out); }

void dmSendWriteClassOfDeviceReq(uint32_t cod, void **out)
{
    DmWriteClassOfDeviceReq *p = primNew<DmWriteClassOfDeviceReq>(0x0C24);
    p->cod = cod;
    dmLibPost(p, out);
}

void dmSendWriteVoiceSettingReq(uint16_t voiceSetting, void **out) { u16_param(0x0C26, voiceSetting, out); }
void dmSendWriteAutoFlushTimeoutReq(const BdAddr *addr, uint16_t timeout, void **out) { link_u16(0x0C28, addr, timeout, out); }
void dmSendReadTxPowerLevelReq(const BdAddr *addr, uint8_t type, void **out) { link_u8(0x0C2D, addr, type, out); }
void dmSendWriteLinkSupervisionTimeoutReq(const BdAddr *addr, uint16_t timeout, void **out) { link_u16(0x0C37, addr, timeout, out); }
void dmSendReadNumSupportedIacReq(void **out) { no_param(0x0C38, out); }
void dmSendReadCurrentIacLapReq(void **out) { no_param(0x0C39, out); }

// Returns 0 for too many LAPs, before anything is allocated and without writing to out, so a
// caller must check the result before using the primitive. Otherwise it returns 1. A count of 0 is
// valid: laps is not read and no blocks are attached.
int dmSendWriteCurrentIacLapReq(uint8_t count, const uint32_t *laps, void **out)
{
    if (count > IAC_LAP_MAX) {
        DLOGE("%s error: %u LAPs, at most %u\n", __func__, (unsigned)count, (unsigned)IAC_LAP_MAX);
        return 0;
    }
    DmWriteCurrentIacLapReq *p = primNew<DmWriteCurrentIacLapReq>(0x0C3A);
    p->count = count;
    for (uint32_t b = 0; b * HCI_LIST_BLOCK_ENTRIES < count; b++) {
        // Blocks are allocated at full size even when partly used, so the unused tail reads as
        // zero. With one LAP more than a block holds, the second pass allocates another whole
        // block and copies a single entry.
        p->blocks[b] = static_cast<uint32_t *>(sched_zalloc(HCI_LIST_BLOCK_ENTRIES * sizeof(uint32_t)));
        uint32_t n = count - b * HCI_LIST_BLOCK_ENTRIES;
        if (n > HCI_LIST_BLOCK_ENTRIES)
            n = HCI_LIST_BLOCK_ENTRIES;
        memcpy(p->blocks[b], laps + b * HCI_LIST_BLOCK_ENTRIES, n * sizeof(uint32_t));
    }
    dmLibPost(p, out);
    return 1;
}

void dmSendReadLocalVersionReq(void **out) { no_param(0x1001, out); }
void dmSendReadBdAddrReq(void **out) { no_param(0x1009, out); }
void dmSendReadFailedContactCounterReq(const BdAddr *addr, void **out) { link_only(0x1401, addr, out); }
void dmSendGetLinkQualityReq(const BdAddr *addr, void **out) { link_only(0x1403, addr, out); }
void dmSendReadRssiReq(const BdAddr *addr, void **out) { link_only(0x1405, addr, out); }
void dmSendEnableDutModeReq(void **out) { no_param(0x1803, out); }
// A connection still being set up has no handle, so this request carries the bare address and no
// link place to be filled in.
void dmSendCreateConnectionCancelReq(const BdAddr *addr, void **out) { addr_only(0x7000, addr, out); }
void dmSendRemoteNameCancelReq(const BdAddr *addr, void **out) { addr_only(0x7001, addr, out); }
void dmSendReadRemoteExtFeaturesReq(const BdAddr *addr, uint8_t page, void **out) { link_u8(0x7002, addr, page, out); }

void dmSendSetAfhChannelClassReq(const uint8_t map[10], void **out)
{
    DmSetAfhChannelClassReq *p = primNew<DmSetAfhChannelClassReq>(0x7007);
    // The size is taken from the member because the parameter is really a pointer, whose sizeof
    // would be the pointer's. The caller must supply ten readable bytes.
    memcpy(p->map, map, sizeof(p->map));
    dmLibPost(p, out);
}

void dmSendWriteInquiryScanTypeReq(uint8_t scanType, void **out) { u8_param(0x7009, scanType, out); }
void dmSendWriteInquiryModeReq(uint8_t mode, void **out) { u8_param(0x700B, mode, out); }
void dmSendWritePageScanTypeReq(uint8_t scanType, void **out) { u8_param(0x700D, scanType, out); }
void dmSendReadAfhAssessmentModeReq(void **out) { no_param(0x700E, out); }
void dmSendWriteAfhAssessmentModeReq(uint8_t mode, void **out) { u8_param(0x700F, mode, out); }
void dmSendReadLocalExtFeaturesReq(uint8_t page, void **out) { u8_param(0x7010, page, out); }
void dmSendReadAfhChannelMapReq(const BdAddr *addr, void **out) { link_only(0x7011, addr, out); }
// The clock selector comes first in this signature but last in the primitive, after the link.
void dmSendReadClockReq(uint8_t whichClock, const BdAddr *addr, void **out) { link_u8(0x7012, addr, whichClock, out); }

void dmSendSniffSubratingReq(const BdAddr *addr, uint16_t maxLatency, uint16_t minRemoteTimeout,
                             uint16_t minLocalTimeout, void **out)
{
    DmSniffSubratingReq *p = link_cmd<DmSniffSubratingReq>(0x7016, addr);
    p->maxLatency = maxLatency;
    p->minRemoteTimeout = minRemoteTimeout;
    p->minLocalTimeout = minLocalTimeout;
    dmLibPost(p, out);
}

void dmSendWriteEirReq(uint8_t fecRequired, uint16_t length, const uint8_t *data, void **out)
{
    DmWriteEirReq *p = primNew<DmWriteEirReq>(0x7018);
    p->fecRequired = fecRequired;
    // Longer data is cut to HCI_EIR_DATA_LEN. Shorter data is not padded to that length: just the
    // blocks it reaches are allocated, and the remaining slots stay null.
    copy_blocks(p->data, data, length < HCI_EIR_DATA_LEN ? length : HCI_EIR_DATA_LEN);
    dmLibPost(p, out);
}

void dmSendUserConfirmReplyReq(const BdAddr *addr, void **out) { addr_only(0x701A, addr, out); }
void dmSendUserConfirmNegReplyReq(const BdAddr *addr, void **out) { addr_only(0x701B, addr, out); }

void dmSendUserPasskeyReplyReq(const BdAddr *addr, uint32_t passkey, void **out)
{
    DmUserPasskeyReplyReq *p = primNew<DmUserPasskeyReplyReq>(0x701C);
    p->addr = *addr;
    p->passkey = passkey;
    dmLibPost(p, out);
}

void dmSendUserPasskeyNegReplyReq(const BdAddr *addr, void **out) { addr_only(0x701D, addr, out); }
void dmSendReadLocalOobDataReq(void **out) { no_param(0x701E, out); }

void dmSendSendKeypressNotificationReq(const BdAddr *addr, uint8_t notificationType, void **out)
{
    DmSendKeypressNotificationReq *p = primNew<DmSendKeypressNotificationReq>(0x701F);
    p->addr = *addr;
    // The layout is the shared address-plus-byte one, so the notification type travels in the
    // generic value field.
    p->value = notificationType;
    dmLibPost(p, out);
}
