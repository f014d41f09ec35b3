// HCI event decoder: raw event (code, parameter length, parameters) ->
// decoded event record read by the device manager's event handlers.
//
// Record layout: u8 code, u8 parameter length, then the event's parameters
// in wire order as host integers at their natural alignment (u16 handles,
// BdAddr addresses, u32 for classes of device, LAPs and 4-byte values, byte
// arrays for keys and features). Lists and long values hang off the record
// in blocks allocated for them. Counts in the record are what was actually
// received: a count larger than the bytes that came is cut to them.
// Records are freed with hciFreeEvent (record, return record and blocks).
#pragma once

#include <cstdint>

#include "stack/common/bd_addr.h"

#define HCI_EV_MAX_CODE 0x3D
#ifndef HCI_EVT_HDR_LEN
#define HCI_EVT_HDR_LEN 2
#endif
#define HCI_INQ_BLOCK_ENTRIES 3
#define HCI_INQ_BLOCKS 6
#define HCI_RETURN_KEYS_MAX 10
#define HCI_EV_NAME_BLOCKS 8
#define HCI_EV_BLOCK_LEN 32
#define HCI_EV_NOCP_BLOCKS 4
#define HCI_EV_LIST_ENTRIES 16
#define HCI_EV_IAC_BLOCKS 6
#define HCI_EIR_LEN 240
#define HCI_STATUS_ACL_EXISTS 0x0B

struct HciEvHeader { uint8_t code; uint8_t len; };

struct HciEvStatus { uint8_t code, len; uint8_t status; };                           // 0x01
struct HciInquiryResponse {
    BdAddr addr;
    uint8_t pageScanRepMode;
    uint8_t pageScanPeriodMode;
    uint8_t pageScanMode;     // 0 in a result with RSSI
    uint32_t cod;
    uint16_t clockOffset;
    int8_t rssi;              // 0 in a result without RSSI
};
struct HciEvInquiryResult {                                                          // 0x02, 0x22
    uint8_t code, len;
    uint8_t count;
    HciInquiryResponse *blocks[HCI_INQ_BLOCKS]; // 3 responses each, null after the last
};
struct HciEvConnComplete { uint8_t code, len; uint8_t status; uint16_t handle; BdAddr addr; uint8_t linkType; uint8_t encryption; }; // 0x03
struct HciEvConnRequest { uint8_t code, len; BdAddr addr; uint32_t cod; uint8_t linkType; };            // 0x04
struct HciEvDisconnComplete { uint8_t code, len; uint8_t status; uint16_t handle; uint8_t reason; };     // 0x05
struct HciEvStatusHandle { uint8_t code, len; uint8_t status; uint16_t handle; };                      // 0x06, 0x09, 0x30
struct HciEvRemoteNameComplete { uint8_t code, len; uint8_t status; BdAddr addr; uint8_t *name[HCI_EV_NAME_BLOCKS]; }; // 0x07
struct HciEvEncryptionChange { uint8_t code, len; uint8_t status; uint16_t handle; uint8_t enabled; };   // 0x08
struct HciEvMasterLinkKeyComplete { uint8_t code, len; uint8_t status; uint16_t handle; uint8_t keyFlag; }; // 0x0A
struct HciEvRemoteFeatures { uint8_t code, len; uint8_t status; uint16_t handle; uint8_t features[8]; }; // 0x0B
struct HciEvRemoteVersion { uint8_t code, len; uint8_t status; uint16_t handle; uint8_t version; uint16_t manufacturer; uint16_t subversion; }; // 0x0C
struct HciEvQosSetupComplete { uint8_t code, len; uint8_t status; uint16_t handle; uint8_t flags; uint8_t serviceType; uint32_t tokenRate; uint32_t peakBandwidth; uint32_t latency; uint32_t delayVariation; }; // 0x0D
struct HciEvCommandComplete { uint8_t code, len; uint8_t numPackets; uint16_t opcode; uint8_t status; void *ret; }; // 0x0E
struct HciEvCommandStatus { uint8_t code, len; uint8_t status; uint8_t numPackets; uint16_t opcode; };  // 0x0F
struct HciEvHardwareError { uint8_t code, len; uint8_t hwCode; };                                       // 0x10
struct HciEvHandle { uint8_t code, len; uint16_t handle; };                                             // 0x11, 0x1E, 0x39
struct HciEvRoleChange { uint8_t code, len; uint8_t status; BdAddr addr; uint8_t role; };               // 0x12
struct HciEvCompletedPair { uint16_t handle; uint16_t completed; };
struct HciEvNumCompletedPkts { uint8_t code, len; uint8_t count; HciEvCompletedPair *blocks[HCI_EV_NOCP_BLOCKS]; }; // 0x13
struct HciEvModeChange { uint8_t code, len; uint8_t status; uint16_t handle; uint8_t mode; uint16_t interval; }; // 0x14
struct HciEvKeyRecord { BdAddr addr; uint8_t key[16]; };
struct HciEvReturnLinkKeys { uint8_t code, len; uint8_t count; HciEvKeyRecord *keys[HCI_RETURN_KEYS_MAX]; }; // 0x15
struct HciEvAddr { uint8_t code, len; BdAddr addr; };                                                   // 0x16, 0x17, 0x31, 0x34, 0x35
struct HciEvLinkKeyNotification { uint8_t code, len; BdAddr addr; uint8_t key[16]; uint8_t keyType; }; // 0x18
struct HciEvDataBufferOverflow { uint8_t code, len; uint8_t linkType; };                                // 0x1A
struct HciEvMaxSlotsChange { uint8_t code, len; uint16_t handle; uint8_t maxSlots; };                  // 0x1B
struct HciEvClockOffset { uint8_t code, len; uint8_t status; uint16_t handle; uint16_t clockOffset; };  // 0x1C
struct HciEvPacketTypeChanged { uint8_t code, len; uint8_t status; uint16_t handle; uint16_t packetType; }; // 0x1D
struct HciEvAddrMode { uint8_t code, len; BdAddr addr; uint8_t mode; };                                 // 0x1F, 0x20
struct HciEvFlowSpecComplete { uint8_t code, len; uint8_t status; uint16_t handle; uint8_t flags; uint8_t direction; uint8_t serviceType; uint32_t tokenRate; uint32_t tokenBucketSize; uint32_t peakBandwidth; uint32_t latency; }; // 0x21
struct HciEvRemoteExtFeatures { uint8_t code, len; uint8_t status; uint16_t handle; uint8_t page; uint8_t maxPage; uint8_t features[8]; }; // 0x23
struct HciEvSyncConnComplete { uint8_t code, len; uint8_t status; uint16_t handle; BdAddr addr; uint8_t linkType; uint8_t txInterval; uint8_t retransWindow; uint16_t rxPacketLen; uint16_t txPacketLen; uint8_t airMode; }; // 0x2C
struct HciEvSyncConnChanged { uint8_t code, len; uint8_t status; uint16_t handle; uint8_t txInterval; uint8_t retransWindow; uint16_t rxPacketLen; uint16_t txPacketLen; }; // 0x2D
struct HciEvSniffSubrating { uint8_t code, len; uint8_t status; uint16_t handle; uint16_t maxTxLatency; uint16_t maxRxLatency; uint16_t minRemoteTimeout; uint16_t minLocalTimeout; }; // 0x2E
struct HciEvExtInquiryResult { uint8_t code, len; BdAddr addr; uint8_t pageScanRepMode; uint8_t reserved; uint32_t cod; uint16_t clockOffset; int8_t rssi; uint8_t *eir[HCI_EV_NAME_BLOCKS]; }; // 0x2F
struct HciEvIoCapResponse { uint8_t code, len; BdAddr addr; uint8_t ioCapability; uint8_t oobPresent; uint8_t authRequirements; }; // 0x32
struct HciEvUserConfirmRequest { uint8_t code, len; BdAddr addr; uint32_t numericValue; };             // 0x33
struct HciEvSimplePairingComplete { uint8_t code, len; uint8_t status; BdAddr addr; };                 // 0x36
struct HciEvLinkSupervisionTimeout { uint8_t code, len; uint16_t handle; uint16_t timeout; };          // 0x38
struct HciEvUserPasskeyNotification { uint8_t code, len; BdAddr addr; uint32_t passkey; };             // 0x3B
struct HciEvKeypressNotification { uint8_t code, len; BdAddr addr; uint8_t type; };                    // 0x3C
struct HciEvRemoteHostFeatures { uint8_t code, len; BdAddr addr; uint8_t features[8]; };               // 0x3D

// Command Complete return records (after the status byte), by opcode.
struct HciRetAddr { BdAddr addr; };                                             // 0x0408 0x040B 0x041A 0x1009
struct HciRetLmpHandle { uint16_t handle; uint8_t lmpHandle; uint32_t reserved; }; // 0x0420
struct HciRetRole { uint16_t handle; uint8_t role; };                           // 0x0809
struct HciRetHandle { uint16_t handle; };                                       // 0x080D 0x0C28 0x0C37
struct HciRetU16 { uint16_t value; };                                           // 0x080E 0x0C12
struct HciRetU8 { uint8_t value; };                                             // 0x0C11 0x0C19 0x0C38 0x0C42 0x0C44 0x0C46 0x0C48
struct HciRetLocalName { uint8_t *name[HCI_EV_NAME_BLOCKS]; };                  // 0x0C14
struct HciRetClass { uint32_t cod; };                                           // 0x0C23
struct HciRetTxPower { uint16_t handle; int8_t level; };                        // 0x0C2D
struct HciRetHandleU16 { uint16_t handle; uint16_t value; };                    // 0x0C36 0x1401
struct HciRetIacLap { uint8_t count; uint32_t *blocks[HCI_EV_IAC_BLOCKS]; };    // 0x0C39
struct HciRetLocalOob { uint8_t hashC[16]; uint8_t randR[16]; };                // 0x0C57
struct HciRetLocalVersion { uint8_t hciVersion; uint16_t hciRevision; uint8_t lmpVersion; uint16_t manufacturer; uint16_t lmpSubversion; }; // 0x1001
struct HciRetFeatures { uint8_t features[8]; };                                 // 0x1003
struct HciRetExtFeatures { uint8_t page; uint8_t maxPage; uint8_t features[8]; }; // 0x1004
struct HciRetBufferSize { uint16_t aclLen; uint8_t scoLen; uint16_t aclCount; uint16_t scoCount; }; // 0x1005
struct HciRetHandleU8 { uint16_t handle; uint8_t value; };                      // 0x1403 0x1405
struct HciRetAfhMap { uint16_t handle; uint8_t mode; uint8_t map[10]; };        // 0x1406
struct HciRetClock { uint16_t handle; uint32_t clock; uint16_t accuracy; };     // 0x1407

// Decoded record (sched_alloc), or null for an event not in the table or
// shorter than its fixed parameters. `len` counts the parameter bytes and
// must not exceed the bytes at evt (2 + evt[1] are read at most).
void *hciDecodeEvent(const uint8_t *evt, uint32_t len);
// Frees a decoded record with its return record and blocks.
void hciFreeEvent(void *record);

// Layout description used by the decoder (and checked by the tests against
// the structs above): record format of an event / return record, null when
// none.
const char *hciEventFormat(uint8_t code);
const char *hciReturnFormat(uint16_t opcode);
// Bytes a format occupies in memory from `start` (natural alignment).
uint32_t hciFormatMemSize(const char *format, uint32_t start);
