// The connection manager's extended inquiry response: the record it is built
// from (local name, service UUIDs of the registered records, manufacturer
// data) and the pure operations on it. Sending and answering live in
// cm_eir.cpp.
#pragma once

#include <cstdint>

#define CM_EIR_MAX 240
#define CM_EIR_MFR_MAX 238
#define CM_EIR_LIST_UNIT 64

// Option bits 0-1: where the manufacturer data goes.
enum : uint16_t {
    CM_EIR_MFR_NONE = 0,
    CM_EIR_MFR_AFTER_NAME = 1,
    CM_EIR_MFR_FIRST = 2,
    CM_EIR_MFR_INVALID = 3,
    CM_EIR_MFR_MASK = 3,
};

// EIR data-structure types.
enum : uint8_t {
    EIR_UUID16_MORE = 0x02,
    EIR_UUID16_ALL = 0x03,
    EIR_UUID32_MORE = 0x04,
    EIR_UUID32_ALL = 0x05,
    EIR_UUID128_MORE = 0x06,
    EIR_UUID128_ALL = 0x07,
    EIR_NAME_SHORT = 0x08,
    EIR_NAME_COMPLETE = 0x09,
    EIR_MANUFACTURER = 0xFF,
};

// UUID list: service entries one after another, each a 16-bit entry length
// (6 + UUID data), the 32-bit record handle, then per UUID one byte n (2, 4
// or 16) and the n UUID bytes least significant first. The buffer is always
// the smallest multiple of 64 bytes that holds the list (none when empty).
struct CmEirRecord {
    char *name;
    uint8_t *uuidList;
    uint16_t uuidListLength;
    uint16_t options;
    uint8_t mfrLength;
    uint8_t *mfrData;
    char *pendingName;
    uint16_t pendingUuidLength;
    uint8_t *pendingUuid;
    uint8_t uuidChanged;
};

CmEirRecord *cmEirRecordNew();
// Frees the record with every buffer it holds (null is ignored).
void cmEirRecordFree(CmEirRecord *rec);

// FEC required for a response of `used` bytes: 1 exactly when a DM packet
// carries it in as few slots as the DH packet would.
uint8_t cmEirFecRequired(uint16_t used);

// Builds the whole response into out (240 bytes) and returns its length.
uint16_t cmEirBuild(const CmEirRecord *rec, uint8_t out[CM_EIR_MAX]);

// Reads the service class UUIDs of a service record (attribute list) into
// the pending UUID data, replacing pending data of an earlier note, and sets
// the changed flag when one of them is in no entry of the list yet.
void cmEirNoteServiceUuids(CmEirRecord *rec, const uint8_t *record, uint16_t length);
// Appends the pending UUID data as the entry of `handle`. Returns 1 when the
// response must be rewritten (the changed flag was set; it is cleared).
int cmEirAddService(CmEirRecord *rec, uint32_t handle);
// Removes the first entry of `handle`. Returns 1 when one was removed.
int cmEirRemoveService(CmEirRecord *rec, uint32_t handle);
