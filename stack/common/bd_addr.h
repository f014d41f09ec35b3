// Bluetooth device address record, the header that opens every lower-layer
// primitive, the vendor-channel message header, and the address helpers.
#pragma once

#include <cstdint>

// Device address as held in primitives, records and tables. All zero means
// "no address". The in-memory layout (u32 lap, u8 uap, one spare byte, u16
// nap; 8 bytes) is also the first 8 bytes of a bond record on disk.
struct BdAddr {
    uint32_t lap; // lower address part: low 24 bits meaningful, whole word compared
    uint8_t uap;  // upper address part
    uint16_t nap; // non-significant address part
};
static_assert(sizeof(BdAddr) == 8, "BdAddr is stored as 8 bytes in the bond file");

// Log form nap:uap:lap, e.g. DLOGD("x " BDADDR_FMT "\n", BDADDR_ARGS(a));
#define BDADDR_FMT "%04X:%02X:%06X"
#define BDADDR_ARGS(a) (unsigned)(a).nap, (unsigned)(a).uap, (unsigned)(a).lap

// Primitive type: the 16-bit first field of every payload.
typedef uint16_t PrimType;

// First two fields of every lower-layer primitive. `queueId` is the user's
// queue (requester of a request, destination of an upstream primitive).
// Device-manager HCI-command primitives reuse the second field as a
// parameter-total length byte followed by a spare byte.
struct PrimHeader {
    PrimType type;
    uint16_t queueId;
};
static_assert(sizeof(PrimHeader) == 4, "PrimHeader is two u16");

// Header of a message on the controller's vendor channels. `payload` points
// at the bytes that follow the header inside the same message when `status`
// is 0, null otherwise.
struct VendorMsgHeader {
    uint16_t type;
    uint16_t length; // in 16-bit words
    uint16_t seq;
    uint16_t varId;
    uint16_t status;
    uint8_t *payload;
};

// Copies lap (whole word), uap and nap; returns dst.
BdAddr *deviceAddrCopy(BdAddr *dst, const BdAddr *src);
// Sets lap, uap and nap to 0; returns addr.
BdAddr *deviceAddrZero(BdAddr *addr);
// 1 when lap (whole word), uap and nap are equal, else 0.
int deviceAddrEqual(const BdAddr *a, const BdAddr *b);
// 1 when lap, uap and nap are all 0.
int deviceAddrIsZero(const BdAddr *addr);
