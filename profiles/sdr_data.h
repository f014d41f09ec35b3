// Service search requests and results as the managers hold them: a doubly
// linked list (CmnSdrList) whose nodes own one SdrData entry each. An entry
// describes one service (a 32-bit or 128-bit service-class UUID and, once
// found, its record handle) followed by attribute items, each an attribute
// id and, in a result, the attribute bytes as the connection manager
// delivers them. Words are in the processor's byte order.
#pragma once

#include <cstdint>

struct CmnSdrNode {
    uint8_t *data;
    uint16_t length;
    CmnSdrNode *next;
    CmnSdrNode *prev;
};
// The list is its first node, null when empty.
typedef CmnSdrNode *CmnSdrList;

// ---- list ---------------------------------------------------------------------
// A new node at the end owning data (created when the list is null).
CmnSdrList cmnSdrListAdd(CmnSdrList list, uint8_t *data, uint16_t length);
uint16_t cmnSdrListCount(CmnSdrList list);
CmnSdrNode *cmnSdrListNodeAt(CmnSdrList list, uint16_t i);
uint8_t *cmnSdrListGet(CmnSdrList list, uint16_t i, uint16_t *length);
// Replaces node i's data pointer and length (the old data is not freed);
// 0 when out of range.
int cmnSdrListSet(CmnSdrList list, uint16_t i, uint8_t *data, uint16_t length);
void cmnSdrListForEach(CmnSdrList list, int (*fn)(uint8_t *data, void *user), void *user);
uint8_t *cmnSdrListFind(CmnSdrList list, const void *key, int (*compare)(const void *key, const uint8_t *data));
int cmnSdrUuid16Compare(const void *key, const uint8_t *data);
CmnSdrList cmnSdrListRemoveAt(CmnSdrList list, uint16_t i);
CmnSdrList cmnSdrListRemoveData(CmnSdrList list, const uint8_t *data);
// Hands every node's data to freeFn (null: kept), frees the nodes and clears
// *list.
void cmnSdrListFree(CmnSdrList *list, void (*freeFn)(void *));

// ---- entries -------------------------------------------------------------------
constexpr uint16_t CMN_SDR_KIND_UUID32 = 2;
constexpr uint16_t CMN_SDR_KIND_UUID128 = 4;
constexpr uint16_t CMN_SDR_TAG_ENTRY = 0x0100;
constexpr uint16_t CMN_SDR_TAG_ATTRIBUTE = 0x0101;
constexpr uint16_t CMN_SDR_NOT_FOUND = 22;
constexpr uint16_t CMN_SDR_SUPPLIER = 1;
constexpr uint16_t cmnSdrAttributeHeaderSize = 12;

// Result words of an entry: code, supplier, code repeated.
struct CmnSdrResult {
    uint16_t code;
    uint16_t supplier;
    uint16_t code2;
};

// Appends an empty entry of the kind (22 or 34 bytes; another kind appends
// a node without data); null when the list holds entries of the other kind.
CmnSdrList cmnSdrCreateEmptySdrData(CmnSdrList list, uint16_t kind, uint32_t uuid32, const uint8_t *uuid128,
                                    uint16_t *index);
CmnSdrList cmnSdrAddUuid32Entry(CmnSdrList list, uint32_t uuid32, uint16_t *index);
// A new attribute item (12 + n bytes), owned by the caller.
uint8_t *cmnSdrCreateAttributeData(uint16_t id, const uint8_t *value, uint16_t n);
int cmnSdrAppendAttribute(CmnSdrList list, uint16_t i, const uint8_t *item);
int cmnSdrAddAttribute(CmnSdrList list, uint16_t i, uint16_t id, const uint8_t *value, uint16_t n);
// A new entry of source entry i's kind and UUID with an empty item per id.
CmnSdrList cmnSdrCopyEntry(CmnSdrList dst, uint16_t *index, CmnSdrList src, uint16_t i);
int cmnSdrSetEntryLength(CmnSdrList list, uint16_t i, uint16_t n);

int cmnSdrGetEntryKind(CmnSdrList list, uint16_t i, uint16_t *kind);
int cmnSdrGetRecordHandle(CmnSdrList list, uint16_t i, uint32_t *handle);
int cmnSdrGetAttributeCount(CmnSdrList list, uint16_t i, uint16_t *count);
int cmnSdrReadEntryHeader(CmnSdrList list, uint16_t i, CmnSdrResult *result);
int cmnSdrGetEntryUuid32(CmnSdrList list, uint16_t i, uint32_t *uuid, CmnSdrResult *result);
int cmnSdrGetEntryUuid128(CmnSdrList list, uint16_t i, const uint8_t **uuid, CmnSdrResult *result);
int cmnSdrFindEntry(CmnSdrList list, uint16_t kind, uint32_t uuid32, const uint8_t *uuid128, uint16_t *index);
int cmnSdrSetRecordHandle(CmnSdrList list, uint16_t kind, uint32_t uuid32, const uint8_t *uuid128, uint32_t handle);

uint8_t *cmnSdrGetAttributeItem(CmnSdrList list, uint16_t i, uint16_t j, uint16_t *offset);
int cmnSdrGetAttributeId(CmnSdrList list, uint16_t i, uint16_t j, uint16_t *id);
int cmnSdrStoreAttributeValue(CmnSdrList list, uint16_t i, uint16_t j, const uint8_t *value, uint16_t n);
int cmnSdrGetUintAttribute(CmnSdrList list, uint16_t i, uint16_t id, uint32_t *value);
int cmnSdrGetStringAttribute(CmnSdrList list, uint16_t i, uint16_t id, const uint8_t **text, uint16_t *length);
CmnSdrList cmnSdrRemoveUnfoundEntries(CmnSdrList list);
