// Request library of the device manager: each builder allocates a CLASS_DM
// primitive, fills it from its arguments and posts it to dmQueue; given an
// out argument it hands the primitive back there instead of posting it.
// The two free functions release primitives with the blocks they own.
#pragma once

#include <cstdint>

#include "stack/common/bd_addr.h"
#include "stack/dm/dm_prim.h"

// ---- HCI pass-through ------------------------------------------------------------

void dmSendInquiryReq(uint32_t lap, uint8_t inquiryLength, uint8_t numResponses, void **out = nullptr);
// A caller that passes out owns the primitive it gets back and must pass it on or release it.
void dmSendInquiryCancelReq(void **out = nullptr);
void dmSendRemoteNameReq(const BdAddr *addr, void **out = nullptr);
// The link is named by address although the HCI command itself carries a connection handle, so
// callers of these requests need not keep track of handles.
void dmSendReadRemoteFeaturesReq(const BdAddr *addr, void **out = nullptr);
void dmSendReadRemoteVersionReq(const BdAddr *addr, void **out = nullptr);
void dmSendReadClockOffsetReq(const BdAddr *addr, void **out = nullptr);
// HCI counts sniff intervals in baseband slots of 0.625 ms, so 800 means 500 ms. The maximum comes
// before the minimum, and the compiler cannot detect a swap.
void dmSendSniffModeReq(const BdAddr *addr, uint16_t maxInterval, uint16_t minInterval, uint16_t attempt,
                        uint16_t timeout, void **out = nullptr);
void dmSendExitSniffModeReq(const BdAddr *addr, void **out = nullptr);
void dmSendParkModeReq(const BdAddr *addr, uint16_t beaconMax, uint16_t beaconMin, void **out = nullptr);
void dmSendExitParkModeReq(const BdAddr *addr, void **out = nullptr);
// The last four values share one type, so their order matters: token rate, peak bandwidth,
// latency, delay variation.
void dmSendQosSetupReq(const BdAddr *addr, uint8_t flags, uint8_t serviceType, uint32_t tokenRate,
                       uint32_t peakBandwidth, uint32_t latency, uint32_t delayVariation, void **out = nullptr);
void dmSendRoleDiscoveryReq(const BdAddr *addr, void **out = nullptr);
// In HCI, role 0 asks to become master and role 1 to become slave.
void dmSendSwitchRoleReq(const BdAddr *addr, uint8_t role, void **out = nullptr);
void dmSendWriteLinkPolicyReq(const BdAddr *addr, uint16_t settings, void **out = nullptr);
// The 64-bit HCI event mask is split into two words: bit 35 of the mask, for example, is bit 3 of
// maskHigh.
void dmSendSetEventMaskReq(uint32_t maskLow, uint32_t maskHigh, void **out = nullptr);
// An array parameter is a plain pointer in C++, so the compiler does not check the 12; pass a
// buffer of the full size.
void dmSendSetEventFilterReq(uint8_t filterType, uint8_t conditionType, const uint8_t condition[12],
                             void **out = nullptr);
void dmSendDeleteStoredLinkKeyReq(const BdAddr *addr, uint8_t deleteAll, void **out = nullptr);
void dmSendChangeLocalNameReq(const char *name, void **out = nullptr);
void dmSendReadLocalNameReq(void **out = nullptr);
// HCI counts the page timeout in slots of 0.625 ms, so 0x2000 (8192) is 5.12 s.
void dmSendWritePageTimeoutReq(uint16_t timeout, void **out = nullptr);
void dmSendReadScanEnableReq(void **out = nullptr);
void dmSendWriteScanEnableReq(uint8_t scanEnable, void **out = nullptr);
// HCI requires the window to be no longer than the interval; equal values mean continuous
// scanning.
void dmSendWritePageScanActivityReq(uint16_t interval, uint16_t window, void **out = nullptr);
void dm_hci_write_inquiryscan_activity(uint16_t interval, uint16_t window, void **out = nullptr);
void dmSendReadClassOfDeviceReq(void **out = nullptr);
// A class of device has 24 bits, so the top byte of cod carries no information.
void dmSendWriteClassOfDeviceReq(uint32_t cod, void **out = nullptr);
void dmSendWriteVoiceSettingReq(uint16_t voiceSetting, void **out = nullptr);
void dmSendWriteAutoFlushTimeoutReq(const BdAddr *addr, uint16_t timeout, void **out = nullptr);
void dmSendReadTxPowerLevelReq(const BdAddr *addr, uint8_t type, void **out = nullptr);
// Also counted in slots of 0.625 ms: 0x7D00 (32000) is 20 s. In HCI a value of 0 turns supervision
// off.
void dmSendWriteLinkSupervisionTimeoutReq(const BdAddr *addr, uint16_t timeout, void **out = nullptr);
void dmSendReadNumSupportedIacReq(void **out = nullptr);
void dmSendReadCurrentIacLapReq(void **out = nullptr);
// Refused (nothing built, 0) for more LAPs than the primitive's blocks hold.
int dmSendWriteCurrentIacLapReq(uint8_t count, const uint32_t *laps, void **out = nullptr);
void dmSendReadLocalVersionReq(void **out = nullptr);
void dmSendReadBdAddrReq(void **out = nullptr);
void dmSendReadFailedContactCounterReq(const BdAddr *addr, void **out = nullptr);
void dmSendGetLinkQualityReq(const BdAddr *addr, void **out = nullptr);
void dmSendReadRssiReq(const BdAddr *addr, void **out = nullptr);
void dmSendEnableDutModeReq(void **out = nullptr);
// The connection being cancelled has no handle yet, so the address is the only way to name it.
void dmSendCreateConnectionCancelReq(const BdAddr *addr, void **out = nullptr);
void dmSendRemoteNameCancelReq(const BdAddr *addr, void **out = nullptr);
void dmSendReadRemoteExtFeaturesReq(const BdAddr *addr, uint8_t page, void **out = nullptr);
// One bit for each of the 79 channels, lowest bit first: channel 10 is bit 2 of map[1]. Ten bytes
// give 80 bits, so the last one is spare.
void dmSendSetAfhChannelClassReq(const uint8_t map[10], void **out = nullptr);
void dmSendWriteInquiryScanTypeReq(uint8_t scanType, void **out = nullptr);
void dmSendWriteInquiryModeReq(uint8_t mode, void **out = nullptr);
void dmSendWritePageScanTypeReq(uint8_t scanType, void **out = nullptr);
void dmSendReadAfhAssessmentModeReq(void **out = nullptr);
void dmSendWriteAfhAssessmentModeReq(uint8_t mode, void **out = nullptr);
void dmSendReadLocalExtFeaturesReq(uint8_t page, void **out = nullptr);
void dmSendReadAfhChannelMapReq(const BdAddr *addr, void **out = nullptr);
void dmSendReadClockReq(uint8_t whichClock, const BdAddr *addr, void **out = nullptr);
void dmSendSniffSubratingReq(const BdAddr *addr, uint16_t maxLatency, uint16_t minRemoteTimeout,
                             uint16_t minLocalTimeout, void **out = nullptr);
void dmSendWriteEirReq(uint8_t fecRequired, uint16_t length, const uint8_t *data, void **out = nullptr);
void dmSendUserConfirmReplyReq(const BdAddr *addr, void **out = nullptr);
void dmSendUserConfirmNegReplyReq(const BdAddr *addr, void **out = nullptr);
// The passkey is a number from 0 to 999999, not a string of digits.
void dmSendUserPasskeyReplyReq(const BdAddr *addr, uint32_t passkey, void **out = nullptr);
void dmSendUserPasskeyNegReplyReq(const BdAddr *addr, void **out = nullptr);
void dmSendReadLocalOobDataReq(void **out = nullptr);
void dmSendSendKeypressNotificationReq(const BdAddr *addr, uint8_t notificationType, void **out = nullptr);

// ---- device-manager primitives ---------------------------------------------------

void dmSendRegisterReq(uint16_t user);
void dmSendSetBtVersionReq(uint8_t level, void **out = nullptr);
void dmSendWriteCachedPageModeReq(const BdAddr *addr, uint8_t pageScanMode, uint8_t pageScanRepMode,
                                  void **out = nullptr);
void dmSendWriteCachedClockOffsetReq(const BdAddr *addr, uint16_t clockOffset, void **out = nullptr);
void dmSendClearParamCacheReq(const BdAddr *addr, void **out = nullptr);
// Open and close name the link by address only, and addr must not be null: the builder
// dereferences it without a check. The same goes for the other requests in this section that take
// an address.
void dmSendAclOpenReq(const BdAddr *addr, void **out = nullptr);
void dmSendAclCloseReq(const BdAddr *addr, void **out = nullptr);
// key may be null, in which case the primitive carries no key block. Otherwise 16 bytes are
// copied, and the caller keeps its own array.
void dmSendSmSspLinkKeyRequestRes(const BdAddr *addr, uint8_t keyType, const uint8_t key[16], void **out = nullptr);
void dmSendSmSetDefaultSecurityReq(uint16_t security, void **out = nullptr);
// protocolId and channel together are what dmSendSmUnregisterReq later passes to name the entry,
// so a caller must keep both.
void dmSendSmRegisterReq(uint32_t protocolId, uint32_t channel, uint8_t option, uint16_t security, uint16_t value,
                         void **out = nullptr);
void dmSendSmUnregisterReq(uint32_t protocolId, uint32_t channel, void **out = nullptr);
// The outgoing form adds the peer address, and dmSendSmUnregisterOutgoingReq takes the same three
// values again. Unlike dmSendSmRegisterReq it has no option argument.
void dmSendSmRegisterOutgoingReq(const BdAddr *addr, uint32_t protocolId, uint32_t channel, uint16_t security,
                                 uint16_t value, void **out = nullptr);
void dmSendSmUnregisterOutgoingReq(const BdAddr *addr, uint32_t protocolId, uint32_t channel, void **out = nullptr);
void dmSendSmSetSecurityModeReq(uint8_t mode, uint8_t encryption, void **out = nullptr);
void dmSendSmRemoveDeviceReq(const BdAddr *addr, void **out = nullptr);
// key may be null; no key bytes are then copied, and valid is passed on as given.
void dmSendSmLinkKeyRequestRes(const BdAddr *addr, const uint8_t key[16], uint8_t valid, void **out = nullptr);
// A PIN longer than 16 bytes is sent as the negative answer (length 0).
void dmSendSmPinRequestRes(const BdAddr *addr, uint8_t pinLength, const uint8_t *pin, void **out = nullptr);
// protocolId, channel and incoming accompany the decision, so the answer can be tied to one
// particular authorisation request for this peer.
void dmSendSmAuthoriseRes(const BdAddr *addr, uint32_t protocolId, uint32_t channel, uint8_t incoming,
                          uint8_t authorised, void **out = nullptr);
void dmSendSmAuthenticateReq(const BdAddr *addr, void **out = nullptr);
void dmSendSmEncryptReq(const BdAddr *addr, uint8_t on, void **out = nullptr);
void dmSendSmSspConfigReq(uint16_t level, uint16_t flags, void **out = nullptr);
// hashC and randR are used only when oobPresent is exactly 1 and neither pointer is null; in other
// cases they may be null.
void dmSendSmIoCapabilityRequestRes(const BdAddr *addr, uint8_t ioCapability, uint8_t oobPresent,
                                    uint8_t authRequirements, const uint8_t *hashC, const uint8_t *randR,
                                    void **out = nullptr);
void dmSendSmBondingReq(const BdAddr *addr, void **out = nullptr);
void dmSendSmBondingCancelReq(const BdAddr *addr, uint8_t close, void **out = nullptr);
void dmSendSmReadDeviceReq(const BdAddr *addr, void **out = nullptr);
void dmSendSmIoCapabilityRequestNegRes(const BdAddr *addr, uint8_t reason, void **out = nullptr);
void dmSendConfigFlagsReq(uint32_t flags, void **out = nullptr);
void dmSendAclDetachReq(const BdAddr *addr, uint8_t reason, void **out = nullptr);
// The synchronous-connection requests have no out argument: they are always posted and cannot be
// collected by the caller.
void dmSendSyncRegisterReq(uint16_t user, uint32_t context);
void dmSendSyncConnectReq(uint16_t user, uint32_t context, const BdAddr *addr, uint32_t txBandwidth,
                          uint32_t rxBandwidth, uint16_t maxLatency, uint16_t voiceSetting, uint8_t retxEffort,
                          uint16_t packetTypes);
// One message serves both answers: the connection parameters and rejectReason are always carried,
// and accept tells which of them apply.
void dmSendSyncConnectRes(const BdAddr *addr, uint8_t accept, uint32_t txBandwidth, uint32_t rxBandwidth,
                          uint16_t maxLatency, uint16_t voiceSetting, uint8_t retxEffort, uint16_t packetTypes,
                          uint8_t rejectReason);
// From here the connection is named by its own handle, not by the peer address.
void dmSendSyncDisconnectReq(uint16_t handle, uint8_t reason);
// Only latency, retransmission effort and packet types can be given; bandwidth and voice setting
// are not part of this request.
void dmSendSyncRenegotiateReq(uint16_t handle, uint16_t maxLatency, uint8_t retxEffort, uint16_t packetTypes);

// ---- freeing ----------------------------------------------------------------------

void dmFreeDownPrim(void *prim);
void dmFreeUpPrim(void *prim);
