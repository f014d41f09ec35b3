// The SDP server's record store and connection list, shared by its files.
#pragma once

#include <cstdint>

#include "stack/sdp/sds_server.h"

struct SdsRecord {
    SdsRecord *next;
    uint16_t length;
    uint8_t handleAttr[8];   // 09 00 00 0A and the handle big-endian
    uint8_t *data;           // attribute ID / value pairs as registered
    uint32_t handle;
};

struct SdsServer {
    SdsRecord *first;
    SdsRecord *last;
    uint32_t nextHandle;
    uint16_t serverMtu;
    SdsConnection *connFirst;
    SdsConnection *connLast;
    uint8_t connCount;
    SdsConnection *served;
    TimerId autoDisconnectTimer;
    uint8_t registryState;
    QueueId registryRequester;
    uint32_t registryHandle;
};

extern SdsServer sdsServer;

SdsRecord *sdsFindRecord(uint32_t handle);
// Next attribute of a record's data from *at: its ID, the value and the
// pair's size; 0 at the end or on a malformed pair (error 3 marked).
int sdsNextAttribute(const SdsRecord *rec, uint32_t *at, uint16_t *id, const uint8_t **value, uint32_t *pairSize);

// Matching and collecting (the connection being served gets the errors).
void sdsMatchRecords(SdsConnection *conn, const uint8_t *pattern, uint32_t patternSize, uint32_t budget);
void sdsCollectAttributes(SdsConnection *conn, uint32_t handle, const uint8_t *list, uint32_t listSize);

// Response building.
uint32_t sdsLowerBudget(const SdsConnection *conn, uint32_t budget, uint32_t overhead);
uint8_t *sdsBuildSearchResponse(SdsConnection *conn, uint16_t *length);
uint8_t *sdsBuildAttributeResponse(SdsConnection *conn, uint8_t pduId, uint16_t *length);
uint8_t *sdsBuildEmptyAttributeResponse(const SdsConnection *conn, uint8_t pduId, uint16_t *length);
uint8_t *sdsBuildErrorResponse(uint16_t transactionId, uint16_t code, uint16_t *length);
