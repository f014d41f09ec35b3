// Reading remote service records: the data elements of an SDP attribute
// list (header byte with type and size index, optional big-endian length,
// big-endian value), walked to find attributes, service classes and the
// RFCOMM server channel. Every read stays inside the bytes given: a record
// that ends early or announces more than it holds is simply not found.
#pragma once

#include <cstdint>

// A raw record: the attribute list of an attribute answer.
struct CmnSdrRecord {
    uint16_t length;
    const uint8_t *data;
};

constexpr uint8_t CMN_SDR_NO_CHANNEL = 255;

// Bytes named by the header's size index (1, 2, 4, 8, 16, 1, 2, 4).
uint8_t cmnSdrElementSize(uint8_t header);

// Checks the type bits (header & 0xF8) against the size and, for the
// variable-length types, reads the length field at `offset`: *size holds
// cmnSdrElementSize on entry and the value length on return; *lengthFieldSize
// the bytes of the length field (0 for fixed sizes). 1 when acceptable.
int cmnSdrReadElementLength(const CmnSdrRecord *rec, uint8_t typeBits, uint16_t offset, uint32_t *size,
                            uint8_t *lengthFieldSize);

// The element at `offset`: 1 with its type bits, value length and header
// length (1 + length field), when the whole element lies in the record.
int cmnSdrParseElement(const CmnSdrRecord *rec, uint16_t offset, uint8_t *typeBits, uint32_t *valueLength,
                       uint8_t *headerLength);

// The value of attribute `id`: its type bits, length and offset.
int cmnSdrFindAttribute(const CmnSdrRecord *rec, uint16_t id, uint8_t *typeBits, uint32_t *valueLength,
                        uint16_t *valueOffset);

// Copies the text attribute `id` into out (max + 1 bytes): at most max bytes
// and a terminator. out starts with a terminator in every case.
int cmnSdrGetTextAttribute(char *out, uint16_t max, const CmnSdrRecord *rec, uint16_t id);
// The service name (0x0100).
int cmnSdrGetServiceName(char *out, uint16_t max, const CmnSdrRecord *rec);

// A UUID of the ServiceClassIDList has the 16-bit value.
bool cmnSdrHasServiceClass(const CmnSdrRecord *rec, uint16_t uuid16);
// The first UUID of the ServiceClassIDList is the 16-byte UUID (short forms
// compared on the base UUID).
bool cmnSdrHasServiceClassUuid(const CmnSdrRecord *rec, const uint8_t uuid128[16]);
// The first UUID element anywhere in the record with the 16-bit value.
int cmnSdrFindUuid16(const CmnSdrRecord *rec, uint16_t uuid16, uint16_t *offset);

// The RFCOMM server channel from the ProtocolDescriptorList (0x0004) or the
// AdditionalProtocolDescriptorLists (0x000D); CMN_SDR_NO_CHANNEL when none.
uint8_t cmnSdrGetRfcommChannel(const CmnSdrRecord *rec);
uint8_t cmnSdrGetAdditionalRfcommChannel(const CmnSdrRecord *rec);

// Scalars and texts of a byte run (attribute values as results hold them).
// With skipSequences, leading sequence headers are stepped over first.
int cmnSdrReadUintElement(const uint8_t *bytes, uint16_t count, uint32_t *value, uint16_t *used, int skipSequences);
int cmnSdrReadSequenceHeader(const uint8_t *bytes, uint16_t count, uint32_t *contentLength, uint8_t *headerSize);
int cmnSdrReadTextElement(const uint8_t *bytes, uint16_t count, const uint8_t **value, uint16_t *valueLength,
                          uint16_t *used);

// The Bluetooth base UUID's bytes 4-15 (after the 32-bit short form).
extern const uint8_t cmnSdrBaseUuidTail[12];
