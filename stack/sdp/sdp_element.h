// SDP data elements: one header byte (type in the upper 5 bits, size index
// in the lower 3), an optional length field, then the data. Every size is
// derived from the header alone and computed in 32 bits; a caller steps into
// an element only after sdpElementFits said it lies inside its buffer.
#pragma once

#include <cstdint>

enum {
    SDP_DE_MAX_HEADER = 0x47,   // types 0 to 8; anything above is not an element we take
    SDP_DE_SEQ_MASK = 0xF8,
    SDP_DE_SEQUENCE = 0x30,     // 0x35, 0x36, 0x37 after masking
    SDP_DE_ALTERNATIVE = 0x38,
};

// Header bytes: 2 for size index 5, 3 for 6, 5 for 7, else 1.
uint32_t sdpElementHeaderSize(const uint8_t *element);
// Header and data together. Reads at most sdpElementHeaderSize bytes. Size
// index 7 takes the low 16 bits of its 32-bit length.
uint32_t sdpElementSize(const uint8_t *element);
// Total size when the element's header and data lie within `avail` bytes,
// else 0. Never reads past `avail`.
uint32_t sdpElementFits(const uint8_t *element, uint32_t avail);
// 1 for a sequence or an alternative.
int sdpIsSequenceOrAlternative(uint8_t header);
// Data length of an attribute ID or UUID element by its header byte; any
// other header gives 0 and marks the served server connection with error 3.
uint32_t sdpIdElementSize(const uint8_t *element);
// 1 and the UUID as four words on the Bluetooth base UUID; any header but
// 0x19, 0x1A, 0x1C gives 0 and, with markError, marks error 3.
int sdpUuidTo128(const uint8_t *element, int markError, uint32_t out[4]);
// The 16-bit form of a 2-, 4- or 16-byte UUID, 0 when it has none.
uint16_t sdpUuidToShort(const uint8_t *bytes, uint16_t length);
// 1 when elements placed one after another, each with a header of 0x47 or
// below, fill exactly n bytes.
int sdpIsValidRun(uint32_t n, const uint8_t *bytes);
// 1 when the element lies within `avail` bytes, has a header of 0x47 or
// below and its data part is a valid run.
int sdpIsValidElement(const uint8_t *element, uint32_t avail);
// 1 when pduLength equals fixedBytes + the list's size + 1 + the
// continuation length, whose length byte stands `offset` bytes after the
// list. The list starts fixedBytes - offset bytes into the PDU; nothing
// beyond pduLength is read.
int sdpRequestLengthFits(uint32_t pduLength, uint32_t fixedBytes, const uint8_t *list, uint32_t offset);
// 1 when the record is a run of (uint16 attribute ID, value) pairs filling
// `length` exactly, each value a well-formed element.
int sdsRecordIsValid(uint32_t length, const uint8_t *record);
uint32_t sdpReadBe32(const uint8_t *bytes);
uint16_t sdpReadBe16(const uint8_t *bytes);
void sdpWriteBe16(uint8_t *bytes, uint16_t value);
void sdpWriteBe32(uint8_t *bytes, uint32_t value);
