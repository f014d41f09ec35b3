// The SDP tasks' primitives (class CLASS_SDP): requests posted to sdpQueue,
// answers posted to the requester's queue. Pointers pass with the message.
#pragma once

#include <cstdint>

#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"

// The handlers read this value straight from the start of a primitive, and it alone decides which
// struct the pointer is cast to. A new client request must also be listed in is_client_request, or
// it goes to the server.
enum SdpPrimType : PrimType {
    SDC_SERVICE_SEARCH_REQ = 1,
    SDC_SERVICE_SEARCH_CFM = 2,
    SDC_SERVICE_ATTRIBUTE_REQ = 3,
    SDC_SERVICE_ATTRIBUTE_CFM = 4,
    SDC_SERVICE_SEARCH_ATTRIBUTE_REQ = 5,
    SDC_SERVICE_SEARCH_ATTRIBUTE_CFM = 6,
    SDC_TERMINATE_REQ = 7,
    SDC_OPEN_SEARCH_REQ = 8,
    SDC_OPEN_SEARCH_CFM = 9,
    SDC_CLOSE_SEARCH_REQ = 10,
    SDC_CONFIG_REQ = 11,
    SDC_CLOSE_SEARCH_IND = 12,
    SDS_REGISTER_REQ = 14,
    SDS_REGISTER_CFM = 15,
    SDS_UNREGISTER_REQ = 16,
    SDS_UNREGISTER_CFM = 17,
    SDS_CONFIG_REQ = 18,
};

// The header has to stay the first member here and in the other primitives, because the type is
// read through a pointer to the struct's start.
struct SdcServiceSearchReq {
    PrimHeader hdr;
    BdAddr addr;
    uint16_t patternLength;
    // Owned by the primitive and freed by sdpFreePrim, which accepts null.
    uint8_t *pattern;
    uint16_t maxRecordCount;
};

// The handle picks one record, so no pattern is needed; attrList is the only buffer to free.
struct SdcServiceAttributeReq {
    PrimHeader hdr;
    BdAddr addr;
    uint32_t handle;
    uint16_t attrListLength;
    uint8_t *attrList;
    uint16_t maxByteCount;
};

// Two separate buffers hang from this request and sdpFreePrim frees both, so they must not share
// one allocation. A pointer added to any primitive needs its own line there.
struct SdcServiceSearchAttributeReq {
    PrimHeader hdr;
    BdAddr addr;
    uint16_t patternLength;
    uint8_t *pattern;
    uint16_t attrListLength;
    uint8_t *attrList;
    uint16_t maxByteCount;
};

// There is nothing beyond the header, so freeing the struct alone is enough.
struct SdcTerminateReq { PrimHeader hdr; };
struct SdcOpenSearchReq { PrimHeader hdr; BdAddr addr; };
struct SdcCloseSearchReq { PrimHeader hdr; };
// The header's second field is the MTU.
struct SdcConfigReq { PrimHeader hdr; };
// Uses the header in the same way as the client's configuration request: queueId is a number here,
// not a queue to answer.
struct SdsConfigReq { PrimHeader hdr; };

// Once the server has taken the record it sets this pointer to null, so that freeing the request
// does not free stored data.
struct SdsRegisterReq {
    PrimHeader hdr;
    uint8_t *record;   // attribute pairs, no outer header, no handle attribute
    uint16_t length;
};

// Handles below SDS_FIRST_HANDLE are refused, which keeps the server's own record in place.
struct SdsUnregisterReq {
    PrimHeader hdr;
    uint32_t handle;
};

// The length is in bytes and each handle takes four, so three handles fill 12 bytes. A reader on a
// little-endian machine must swap each one.
struct SdcServiceSearchCfm {
    PrimHeader hdr;
    uint16_t length;       // bytes of handles
    uint16_t count;
    uint8_t *handles;      // 4-byte big-endian handles as received
    uint16_t result;
    uint16_t errorCode;
};

// attrData passes to the requester, and length is its only bound.
struct SdcServiceAttributeCfm {
    PrimHeader hdr;
    uint16_t length;
    uint8_t *attrData;
    uint16_t result;
    uint16_t errorCode;
};

// The two lengths can differ, so reads of attrData must be bounded by length and not by total.
struct SdcServiceSearchAttributeCfm {
    PrimHeader hdr;
    uint16_t total;        // attribute list length announced by the server
    uint16_t length;       // this record's data
    uint8_t *attrData;
    uint8_t more;
    uint16_t result;
    uint16_t errorCode;
};

struct SdcOpenSearchCfm { PrimHeader hdr; uint16_t result; };
struct SdcCloseSearchInd { PrimHeader hdr; uint16_t reason; };
// A refused registration still carries a number in handle: the next one the server would give out.
struct SdsRegisterCfm { PrimHeader hdr; uint32_t handle; uint16_t result; };
struct SdsUnregisterCfm { PrimHeader hdr; uint32_t handle; uint16_t result; };

// Request builders: allocate zero-filled, fill, post to sdpQueue. The
// caller's buffers pass to the primitive.
void sdcSendServiceSearchReq(QueueId requester, const BdAddr *addr, uint16_t patternLength, uint8_t *pattern,
                             uint16_t maxRecordCount);
// The attribute list must stay untouched by the caller after this call, whatever the outcome of
// the request.
void sdcSendServiceAttributeReq(QueueId requester, const BdAddr *addr, uint32_t handle, uint16_t attrListLength,
                                uint8_t *attrList, uint16_t maxByteCount);
void sdcSendOpenSearchReq(QueueId requester, const BdAddr *addr);
void sdcSendCloseSearchReq(QueueId requester);
// Takes no requester because no confirm follows.
void sdcSendConfigReq(uint16_t mtu);
void sdsSendConfigReq(uint16_t mtu);
// The record is handed over for good; the confirm reports the handle needed for a later removal.
void sdsSendRegisterReq(QueueId requester, uint8_t *record, uint16_t length);
void sdsSendUnregisterReq(QueueId requester, uint32_t handle);

// Answer builders: allocate, fill, post to the requester's queue.
void sdcSendServiceSearchCfm(QueueId requester, uint16_t length, uint16_t count, uint8_t *handles, uint16_t result,
                             uint16_t errorCode);
// attrData must come from the heap, as sdpFreePrim releases it with pfree.
void sdcSendServiceAttributeCfm(QueueId requester, uint16_t length, uint8_t *attrData, uint16_t result,
                                uint16_t errorCode);
void sdcSendServiceSearchAttributeCfm(QueueId requester, uint16_t total, uint16_t length, uint8_t *attrData,
                                      uint8_t more, uint16_t result, uint16_t errorCode);
void sdcSendOpenSearchCfm(QueueId requester, uint16_t result);
// An indication rather than a confirm, so it has a reason in place of a result.
void sdcSendCloseSearchInd(QueueId requester, uint16_t reason);
void sdsSendRegisterCfm(QueueId requester, uint32_t handle, uint16_t result);
// Sent for refused removals as well, so each request to the server's registry can be matched by
// its handle.
void sdsSendUnregisterCfm(QueueId requester, uint32_t handle, uint16_t result);
