// The SDP request library: builders of the requests to sdpQueue and of the
// answers the SDP client and server post to their requesters.
#include "core/task_table.h"
#include "stack/sdp/sdp_prim.h"

namespace {

// The header's queueId field has two uses: the requester's queue for most primitives, the MTU for
// the two configuration requests. A receiver must therefore check the type before it reads the
// field.
template <typename T> T *sdpNew(PrimType type, uint16_t second)
{
    T *p = primNew<T>(type);
    p->hdr.queueId = second;
    return p;
}

// The primitive belongs to the SDP task once posted, so builders call this last and do not touch
// it afterwards. sdpTaskHandler frees it after routing.
void toSdp(void *prim)
{
    sched_post_message(sdpQueue, CLASS_SDP, prim);
}

// Answers carry the same class as requests, so the receiver tells them apart by the type in the
// header. Ownership moves with the message here too.
void toRequester(QueueId requester, void *prim)
{
    sched_post_message(requester, CLASS_SDP, prim);
}

} // namespace

// The address is copied into the primitive, but pattern is kept as a pointer. sdpFreePrim later
// releases it with pfree, so it must be a heap buffer that the caller neither reuses nor frees.
void sdcSendServiceSearchReq(QueueId requester, const BdAddr *addr, uint16_t patternLength, uint8_t *pattern,
                             uint16_t maxRecordCount)
{
    auto *p = sdpNew<SdcServiceSearchReq>(SDC_SERVICE_SEARCH_REQ, requester);
    deviceAddrCopy(&p->addr, addr);
    p->patternLength = patternLength;
    p->pattern = pattern;
    p->maxRecordCount = maxRecordCount;
    toSdp(p);
}

// attrList follows the same ownership rule as a search pattern, and attrListLength must give its
// size, since the primitive holds no other bound for it.
void sdcSendServiceAttributeReq(QueueId requester, const BdAddr *addr, uint32_t handle, uint16_t attrListLength,
                                uint8_t *attrList, uint16_t maxByteCount)
{
    auto *p = sdpNew<SdcServiceAttributeReq>(SDC_SERVICE_ATTRIBUTE_REQ, requester);
    deviceAddrCopy(&p->addr, addr);
    p->handle = handle;
    p->attrListLength = attrListLength;
    p->attrList = attrList;
    p->maxByteCount = maxByteCount;
    toSdp(p);
}

void sdcSendOpenSearchReq(QueueId requester, const BdAddr *addr)
{
    auto *p = sdpNew<SdcOpenSearchReq>(SDC_OPEN_SEARCH_REQ, requester);
    deviceAddrCopy(&p->addr, addr);
    toSdp(p);
}

// No address is carried, so the requester's queue in the header is all that identifies the search
// to close.
void sdcSendCloseSearchReq(QueueId requester)
{
    toSdp(sdpNew<SdcCloseSearchReq>(SDC_CLOSE_SEARCH_REQ, requester));
}

// The MTU takes the place of the requester's queue, so the request names nobody to answer and has
// no confirm type.
void sdcSendConfigReq(uint16_t mtu)
{
    toSdp(sdpNew<SdcConfigReq>(SDC_CONFIG_REQ, mtu));
}

// sdsHandleRequest reads the value back from queueId and passes it to sdsSetServerMtu, which
// ignores an MTU below SDS_DEFAULT_MTU.
void sdsSendConfigReq(uint16_t mtu)
{
    toSdp(sdpNew<SdsConfigReq>(SDS_CONFIG_REQ, mtu));
}

// The buffer is not copied on the way to the store: an accepted record keeps this very memory as
// its data, and a refused one is freed by the server.
void sdsSendRegisterReq(QueueId requester, uint8_t *record, uint16_t length)
{
    auto *p = sdpNew<SdsRegisterReq>(SDS_REGISTER_REQ, requester);
    p->record = record;
    p->length = length;
    toSdp(p);
}

void sdsSendUnregisterReq(QueueId requester, uint32_t handle)
{
    auto *p = sdpNew<SdsUnregisterReq>(SDS_UNREGISTER_REQ, requester);
    p->handle = handle;
    toSdp(p);
}

// The requester is used twice, as the header's second field and as the destination queue. The
// handles buffer becomes the receiver's to free.
void sdcSendServiceSearchCfm(QueueId requester, uint16_t length, uint16_t count, uint8_t *handles, uint16_t result,
                             uint16_t errorCode)
{
    auto *p = sdpNew<SdcServiceSearchCfm>(SDC_SERVICE_SEARCH_CFM, requester);
    p->length = length;
    p->count = count;
    p->handles = handles;
    p->result = result;
    p->errorCode = errorCode;
    toRequester(requester, p);
}

void sdcSendServiceAttributeCfm(QueueId requester, uint16_t length, uint8_t *attrData, uint16_t result,
                                uint16_t errorCode)
{
    auto *p = sdpNew<SdcServiceAttributeCfm>(SDC_SERVICE_ATTRIBUTE_CFM, requester);
    p->length = length;
    p->attrData = attrData;
    p->result = result;
    p->errorCode = errorCode;
    toRequester(requester, p);
}

// attrData must hold length bytes; total describes the whole list and says nothing about this
// buffer's size.
void sdcSendServiceSearchAttributeCfm(QueueId requester, uint16_t total, uint16_t length, uint8_t *attrData,
                                      uint8_t more, uint16_t result, uint16_t errorCode)
{
    auto *p = sdpNew<SdcServiceSearchAttributeCfm>(SDC_SERVICE_SEARCH_ATTRIBUTE_CFM, requester);
    p->total = total;
    p->length = length;
    p->attrData = attrData;
    p->more = more;
    p->result = result;
    p->errorCode = errorCode;
    toRequester(requester, p);
}

void sdcSendOpenSearchCfm(QueueId requester, uint16_t result)
{
    auto *p = sdpNew<SdcOpenSearchCfm>(SDC_OPEN_SEARCH_CFM, requester);
    p->result = result;
    toRequester(requester, p);
}

void sdcSendCloseSearchInd(QueueId requester, uint16_t reason)
{
    auto *p = sdpNew<SdcCloseSearchInd>(SDC_CLOSE_SEARCH_IND, requester);
    p->reason = reason;
    toRequester(requester, p);
}

// The handle is filled in even when the result is a refusal, and then names no stored record, so
// the requester must check result first.
void sdsSendRegisterCfm(QueueId requester, uint32_t handle, uint16_t result)
{
    auto *p = sdpNew<SdsRegisterCfm>(SDS_REGISTER_CFM, requester);
    p->handle = handle;
    p->result = result;
    toRequester(requester, p);
}

// The handle is the one the requester asked to remove, which lets it pair the answer with its
// request.
void sdsSendUnregisterCfm(QueueId requester, uint32_t handle, uint16_t result)
{
    auto *p = sdpNew<SdsUnregisterCfm>(SDS_UNREGISTER_CFM, requester);
    p->handle = handle;
    p->result = result;
    toRequester(requester, p);
}
