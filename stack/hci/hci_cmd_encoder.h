// HCI command encoder: device-manager HCI-command primitive -> HCI command
// packet (opcode, parameter-total length, parameters).
//
// Primitive layout: HciCmdHeader, then the command's parameters in wire
// order, each as a host integer at its natural alignment (as a C struct
// lays them out):
//   u8 / u16 / u32     bytes, handles, intervals, timeouts, 32-bit values
//   u32 (3 on wire)    class of device, LAP
//   BdAddr (6 on wire) device address
//   u8[n]              keys (16), PINs (16), hash/randomizer (16), AFH map (10)
// A command addressed to one link starts with a handle place {u16 handle;
// BdAddr link;}: the handle goes on the wire, the address stays (the device
// manager finds the handle by it).
// Long and repeated parameters hang off the primitive (see the structs
// below) and are freed by the encoder once copied.
#pragma once

#include <cstdint>

#include "stack/common/bd_addr.h"

#define HCI_CMD_HDR_LEN 3
#define HCI_CMD_MAX_PARAMS 255
#define HCI_NAME_BLOCKS 8
#define HCI_NAME_BLOCK_LEN 32
#define HCI_NAME_MAX 248
#define HCI_EIR_BLOCKS 8
#define HCI_EIR_DATA_LEN 240
#define HCI_LIST_BLOCK_ENTRIES 16
#define HCI_IAC_BLOCKS 6
#define HCI_NOCP_BLOCKS 4
#define HCI_STORED_KEYS_MAX 10

#define HCI_OPCODE(ogf, ocf) ((uint16_t)(((ogf) << 10) | (ocf)))
#define HCI_OGF(op) ((uint16_t)(op) >> 10)
#define HCI_OCF(op) ((uint16_t)(op) & 0x03FF)

struct HciCmdHeader {
    uint16_t opcode;
    uint8_t paramLen; // written by hciSetParamLength
    uint8_t spare;
};

// Handle place of a command addressed to one link.
struct HciLinkPlace {
    uint16_t handle;
    BdAddr addr;
};

// 0x0C13 Write Local Name: name bytes in up to 8 blocks of 32, null after
// the last; encoded up to and including the first zero byte.
struct HciWriteLocalNamePrim {
    HciCmdHeader hdr;
    uint8_t *name[HCI_NAME_BLOCKS];
};

// 0x0C52 Write Extended Inquiry Response.
struct HciWriteEirPrim {
    HciCmdHeader hdr;
    uint8_t fecRequired;
    uint8_t *data[HCI_EIR_BLOCKS];
};

// 0x0C05 Set Event Filter. `condition`: auto-accept at [0] for condition 0;
// else class and mask as two u32 (or a BdAddr) then the auto-accept byte.
struct HciSetEventFilterPrim {
    HciCmdHeader hdr;
    uint8_t filterType;
    uint8_t conditionType;
    alignas(4) uint8_t condition[12];
};
struct HciFilterClass {
    uint32_t cod;
    uint32_t mask;
    uint8_t autoAccept;
};
struct HciFilterAddr {
    BdAddr addr;
    uint8_t autoAccept;
};

// 0x0C11 Write Stored Link Key: one record per key.
struct HciStoredKey {
    BdAddr addr;
    uint8_t key[16];
};
struct HciWriteStoredLinkKeyPrim {
    HciCmdHeader hdr;
    uint8_t count;
    HciStoredKey *keys[HCI_STORED_KEYS_MAX];
};

// 0x0C35 Host Number Of Completed Packets: blocks of 16 {handle, count}.
struct HciCompletedPkts {
    uint16_t handle;
    uint16_t completed;
};
struct HciHostNumCompletedPrim {
    HciCmdHeader hdr;
    uint8_t count;
    HciCompletedPkts *blocks[HCI_NOCP_BLOCKS];
};

// 0x0C3A Write Current IAC LAP: blocks of 16 LAPs (u32 each).
struct HciWriteIacLapPrim {
    HciCmdHeader hdr;
    uint8_t count;
    uint32_t *blocks[HCI_IAC_BLOCKS];
};

// Writes the parameter-total length byte of the primitive (0 for an opcode
// outside the command set).
void hciSetParamLength(void *prim);
// Encodes into out (at least 258 bytes): 1 encoded, 0 refused (opcode not in
// the set, or a count or list that does not fit).
int hciEncodeCommand(void *prim, uint8_t *out);

// Description of one accepted command, for tools and tests: the parameter
// format ('b' u8, 'h' u16, 'w' u32, 'c' u32 sent as 3 bytes, 'a' BdAddr,
// 'H' handle place, 'k' 16 bytes, 'm' 10 bytes, '*' special encoder) and the
// fixed parameter length.
struct HciCmdDesc {
    uint16_t opcode;
    uint8_t paramLen;
    const char *format;
};
const HciCmdDesc *hciCmdLookup(uint16_t opcode);
// Table of every accepted opcode, ascending.
const HciCmdDesc *hciCmdTable(unsigned *count);
