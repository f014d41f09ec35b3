// The connection manager's search records: one per search request, kept
// after an RFCOMM search until its release so that a connect can name the
// remote service by its record handle.
#pragma once

#include <cstdint>

#include "stack/common/bd_addr.h"

// Handles found for one UUID; per handle a confirmed flag and the RFCOMM
// server channel (0xFF none).
struct CmSdcResultEntry {
    uint32_t *handles;
    uint8_t *confirmed;
    uint8_t *channels;
    uint16_t count;
};

struct CmSdcSearchRecord {
    uint16_t requester;
    BdAddr addr;
    uint32_t *uuids32;     // owned, or null
    uint8_t *uuids128;     // owned, 16 bytes each, or null
    uint8_t *pattern;      // CM_SDC_SEARCH_WITH_ATTRS_REQ's own pattern, owned
    uint16_t patternLength;
    CmSdcResultEntry *results; // one per UUID
    uint8_t count;
    uint8_t rfcomm;
    uint8_t aclOpened;     // the ACL was opened for this search
    uint8_t searchAll;
    uint8_t additional;    // channel from the additional protocol lists
    uint8_t modeChanged;   // the device's link mode was changed for the search
    CmSdcSearchRecord *next;
};

// sdcVar.state
#define sdcSearchInit_s 37u
#define sdcSearch_s 38u
#define sdcAttr_s 39u
#define sdcClose_s 40u

#define CM_SDS_LATE_SLOTS 8

// A refused registration or removal answered 0.3 s late.
struct CmSdsLateAnswer {
    uint32_t timer; // TimerId, 0 when free
    void *msg;      // the prepared confirm
};

struct CmSdcVar {
    uint32_t state;
    CmSdcSearchRecord *first;
    CmSdcSearchRecord *current;
    uint8_t uuidIndex;
    uint16_t uuidsDone;
    uint16_t handleIndex;
    uint16_t stage;        // 1 class list, 4 protocol list, 13 additional lists
    uint8_t tag;           // 0xFF for the plain searches
    uint8_t reported;
    uint8_t outstanding;   // an SDP request of the CM is outstanding
    uint8_t cancelled;
    uint8_t aclOpenAwaited;
    uint16_t aclOpenRequester; // the search whose ACL open is awaited
    BdAddr aclOpenAddr;
    uint8_t opening;       // the outstanding request is the open
    uint16_t sdsRequester;
    CmSdsLateAnswer late[CM_SDS_LATE_SLOTS];
};
