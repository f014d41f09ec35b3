// PBAP application parameters: one Application Parameters header of
// tag-length-value triples whose length lives in a single byte. A triple
// counts only when it lies inside the header and, for the fixed-size tags,
// has exactly its tag's size.
#pragma once

#include <cstdint>

enum : uint8_t {
    OBEX_AP_ORDER = 0x01,
    OBEX_AP_SEARCH_VALUE = 0x02,
    OBEX_AP_SEARCH_ATTRIBUTE = 0x03,
    OBEX_AP_MAX_LIST_COUNT = 0x04,
    OBEX_AP_LIST_START_OFFSET = 0x05,
    OBEX_AP_FILTER = 0x06,
    OBEX_AP_FORMAT = 0x07,
    OBEX_AP_PHONEBOOK_SIZE = 0x08,
    OBEX_AP_NEW_MISSED_CALLS = 0x09,
};

// Largest Application Parameters header: its length is one byte.
constexpr uint32_t OBEX_AP_HEADER_MAX = 255;

// Readers: 1 and the value when the header and a valid triple are there.
int obexApSearchValue(uint8_t kind, const uint8_t *pkt, uint32_t len, uint32_t *offset, uint8_t *length);
int obexApMaxListCount(uint8_t kind, const uint8_t *pkt, uint32_t len, uint16_t *value);
int obexApListStartOffset(uint8_t kind, const uint8_t *pkt, uint32_t len, uint16_t *value);
int obexApFilter(uint8_t kind, const uint8_t *pkt, uint32_t len, uint64_t *value);
int obexApPhonebookSize(uint8_t kind, const uint8_t *pkt, uint32_t len, uint16_t *value);
int obexApNewMissedCalls(uint8_t kind, const uint8_t *pkt, uint32_t len, uint8_t *value);
int obexApFormat(uint8_t kind, const uint8_t *pkt, uint32_t len, uint8_t *value);
int obexApOrder(uint8_t kind, const uint8_t *pkt, uint32_t len, uint8_t *value);
int obexApSearchAttribute(uint8_t kind, const uint8_t *pkt, uint32_t len, uint8_t *value);

// Builders: the header start (0x4C, 0x00, 3) at pos, then one triple per
// call, each adding its size to the header's length byte. A triple that
// would take the header past 255 bytes is not written. Each returns the
// position after what it wrote.
uint32_t obexPutApStart(uint8_t *buf, uint32_t pos);
uint32_t obexPutApU8(uint8_t *buf, uint32_t header, uint32_t pos, uint8_t tag, uint8_t value);
uint32_t obexPutApU16(uint8_t *buf, uint32_t header, uint32_t pos, uint8_t tag, uint16_t value);
uint32_t obexPutApFilter(uint8_t *buf, uint32_t header, uint32_t pos, uint64_t filter);
// The text and its NUL (length byte = text length + 1).
uint32_t obexPutApSearchValue(uint8_t *buf, uint32_t header, uint32_t pos, const char *text, uint32_t textLength);

// Sizes of the header for a set of parameters, by the tags it holds.
enum : uint32_t {
    OBEX_AP_HAS_ORDER = 1u << 0,
    OBEX_AP_HAS_SEARCH_ATTRIBUTE = 1u << 1,
    OBEX_AP_HAS_MAX_LIST_COUNT = 1u << 2,
    OBEX_AP_HAS_LIST_START_OFFSET = 1u << 3,
    OBEX_AP_HAS_FILTER = 1u << 4,
    OBEX_AP_HAS_FORMAT = 1u << 5,
    OBEX_AP_HAS_PHONEBOOK_SIZE = 1u << 6,
    OBEX_AP_HAS_NEW_MISSED_CALLS = 1u << 7,
};
// With a search value of searchLength text bytes when hasSearchValue.
uint32_t obexApHeaderSize(uint32_t tags, int hasSearchValue, uint32_t searchLength);
