// The CM_PRIM builders: each allocates one request, fills it and returns it
// unposted. Lists marked as copied are duplicated; data handed over is kept.
#include "drivers/profile_managers/connection_manager/cm_prim.h"

#include <cstring>

#include "stack/common/msg_block.h"

// Turns plain arguments into CM_PRIM request messages, allocated through primNew with the
// request's type and returned to the caller, who posts them. Requests with the same fields share a
// static helper that takes the type as an argument, so the public builders above it differ only in
// that type. UUID lists go through the two copy helpers and stay the caller's, while SCO parameter
// lists, service records, vendor commands and data payloads are stored by pointer and belong to
// the request from then on. SCO parameter lists are prepared first with cmScoParamListAlloc and
// cmScoParamListAdd, then handed to cmBuildRfcScoConnectReq.
static uint32_t *copy_uuid32(const uint32_t *uuids, uint8_t count)
{
    // A null list and a zero count both give null, which the builders turn into a count of 0.
    if (!uuids || count == 0)
        return nullptr;
    // The size is in bytes, four per UUID: three UUIDs copy 12 bytes. The widest count, 255, gives
    // 1020.
    return (uint32_t *)memDup(uuids, (uint32_t)count * 4u);
}

// Same contract as copy_uuid32 for 16-byte UUIDs. It returns void * because the search requests
// keep either width in one untyped pointer.
static void *copy_uuid128(const uint8_t (*uuids)[16], uint8_t count)
{
    if (!uuids || count == 0)
        return nullptr;
    // Two UUIDs copy 32 bytes. The cast widens the count before the multiplication.
    return memDup(uuids, (uint32_t)count * 16u);
}

// Both sizes are kept in bytes, not entries. With n of 3, total becomes three times
// sizeof(ScoParamEntry) and used starts at 0. With n of 0 nothing is allocated and the list is
// null, so no entry may be added to it.
void cmScoParamListAlloc(ScoParamEntry **list, uint16_t *used, uint16_t *total, uint16_t n)
{
    *total = (uint16_t)(n * sizeof(ScoParamEntry));
    *used = 0;
    *list = n ? (ScoParamEntry *)sched_zalloc(*total) : nullptr;
}

// Appends one entry and moves the byte offset on. The total is not passed in, so the caller must
// add no more entries than it gave cmScoParamListAlloc, and must start from the used value that
// call reset to 0.
void cmScoParamListAdd(ScoParamEntry *list, uint16_t *used, uint32_t packetTypes, uint32_t txBandwidth,
                       uint32_t rxBandwidth, uint16_t maxLatency, uint16_t voiceSettings, uint8_t retxEffort)
{
    // Dividing the byte offset by the entry size gives the next free index: after two adds, used
    // is twice the entry size and the third entry goes to index 2.
    ScoParamEntry *e = &list[*used / sizeof(ScoParamEntry)];
    e->packetTypes = packetTypes;
    e->txBandwidth = txBandwidth;
    e->rxBandwidth = rxBandwidth;
    e->maxLatency = maxLatency;
    e->voiceSettings = voiceSettings;
    e->retxEffort = retxEffort;
    *used = (uint16_t)(*used + sizeof(ScoParamEntry));
}

// The name is copied into an array inside the request, so the caller's text can be released at
// once and the request owns no extra buffer.
CmChangeLocalNameReq *cmBuildChangeLocalNameReq(uint16_t queue, const char *text)
{
    CmChangeLocalNameReq *req = primNew<CmChangeLocalNameReq>(CM_CHANGE_LOCAL_NAME_REQ);
    req->queueId = queue;
    if (text)
        strncpy(req->name, text, CM_LOCAL_NAME_MAX);
    // strncpy writes no terminator when the text has CM_LOCAL_NAME_MAX characters or more, so the
    // last byte is set here. Longer names are cut at that length, and the array must hold one byte
    // more than the limit.
    req->name[CM_LOCAL_NAME_MAX] = '\0';
    return req;
}

// Common body for requests that carry only a queue and a device address. The address is held by
// value, so these requests have no buffer to free besides themselves.
static CmAddrReq *addr_req(PrimType type, uint16_t queue, BdAddr addr)
{
    CmAddrReq *req = primNew<CmAddrReq>(type);
    req->queueId = queue;
    req->addr = addr;
    return req;
}

// While such a request waits in the saved queue, cmDmSavePurge finds it by the queue and address
// stored here, so both must equal what a later cancel supplies.
CmReadRemoteNameReq *cmBuildReadRemoteNameReq(uint16_t queue, BdAddr addr)
{
    return addr_req(CM_READ_REMOTE_NAME_REQ, queue, addr);
}

CmAddrReq *cmBuildRoleDiscoveryReq(uint16_t queue, BdAddr addr)
{
    return addr_req(CM_ROLE_DISCOVERY_REQ, queue, addr);
}

CmAddrReq *cmBuildReadRemoteFeaturesReq(uint16_t queue, BdAddr addr)
{
    return addr_req(CM_READ_REMOTE_FEATURES_REQ, queue, addr);
}

// The cancel has the same fields as the request it cancels and differs only in type. Give it the
// queue and address of the original read.
CmAddrReq *cmBuildCancelReadRemoteNameReq(uint16_t queue, BdAddr addr)
{
    return addr_req(CM_CANCEL_READ_REMOTE_NAME_REQ, queue, addr);
}

// Takes over params, which is not copied. The buffer must be one that pfree can release, as
// cmScoParamListAlloc provides, and the caller must not free or reuse it afterwards.
CmRfcScoConnectReq *cmBuildRfcScoConnectReq(uint16_t queue, uint8_t linkId, uint8_t serverChannel, uint8_t audio0,
                                            uint8_t audio1, uint16_t paramsLength, ScoParamEntry *params)
{
    CmRfcScoConnectReq *req = primNew<CmRfcScoConnectReq>(CM_RFC_SCO_CONNECT_REQ);
    req->queueId = queue;
    req->linkId = linkId;
    req->serverChannel = serverChannel;
    req->audio[0] = audio0;
    req->audio[1] = audio1;
    // The length is stored as given and not checked against the list. The list helpers count in
    // bytes, so their used value is a byte length, not a number of entries.
    req->paramsLength = paramsLength;
    req->params = params;
    return req;
}

// The three accept values are stored unchanged. Unlike the connect request, this one points to no
// parameter list and so owns nothing else.
CmRfcScoAcceptConnectReq *cmBuildRfcScoAcceptConnectReq(uint16_t queue, uint8_t linkId, uint8_t serverChannel,
                                                        uint16_t accept1, uint16_t accept2, uint8_t accept3)
{
    CmRfcScoAcceptConnectReq *req = primNew<CmRfcScoAcceptConnectReq>(CM_RFC_SCO_ACCEPT_CONNECT_REQ);
    req->queueId = queue;
    req->linkId = linkId;
    req->serverChannel = serverChannel;
    req->accept1 = accept1;
    req->accept2 = accept2;
    req->accept3 = accept3;
    return req;
}

// Shared by the SCO disconnect and accept-cancel requests, which name a connection by link id and
// server channel and differ only in type.
static CmRfcScoLinkReq *sco_link_req(PrimType type, uint16_t queue, uint8_t linkId, uint8_t serverChannel)
{
    CmRfcScoLinkReq *req = primNew<CmRfcScoLinkReq>(type);
    req->queueId = queue;
    req->linkId = linkId;
    req->serverChannel = serverChannel;
    return req;
}

CmRfcScoLinkReq *cmBuildRfcScoDisconnectReq(uint16_t queue, uint8_t linkId, uint8_t serverChannel)
{
    return sco_link_req(CM_RFC_SCO_DISCONNECT_REQ, queue, linkId, serverChannel);
}

CmRfcScoLinkReq *cmBuildRfcScoAcceptCancelReq(uint16_t queue, uint8_t linkId, uint8_t serverChannel)
{
    return sco_link_req(CM_RFC_SCO_ACCEPT_CANCEL_REQ, queue, linkId, serverChannel);
}

// Shared by the requests that need no argument beyond the queue.
static CmQueueReq *queue_req(PrimType type, uint16_t queue)
{
    CmQueueReq *req = primNew<CmQueueReq>(type);
    req->queueId = queue;
    return req;
}

CmQueueReq *cmBuildReadLocalBdAddrReq(uint16_t queue)
{
    return queue_req(CM_READ_LOCAL_BD_ADDR_REQ, queue);
}

CmQueueReq *cmBuildReadLocalVersionReq(uint16_t queue)
{
    return queue_req(CM_READ_LOCAL_VERSION_REQ, queue);
}

CmQueueReq *cmBuildSdcCloseReq(uint16_t queue)
{
    return queue_req(CM_SDC_CLOSE_REQ, queue);
}

CmQueueReq *cmBuildInquiryCancelReq(uint16_t queue)
{
    return queue_req(CM_INQUIRY_CANCEL_REQ, queue);
}

CmSetScanModeReq *cmBuildSetScanModeReq(uint16_t queue, uint8_t inquiryScanOff, uint8_t pageScanOff)
{
    CmSetScanModeReq *req = primNew<CmSetScanModeReq>(CM_SET_SCAN_MODE_REQ);
    req->queueId = queue;
    req->inquiryScanOff = inquiryScanOff;
    req->pageScanOff = pageScanOff;
    return req;
}

CmWriteIacLapReq *cmBuildWriteIacLapReq(uint16_t queue, uint32_t lap)
{
    CmWriteIacLapReq *req = primNew<CmWriteIacLapReq>(CM_WRITE_IAC_LAP_REQ);
    req->queueId = queue;
    req->lap = lap;
    return req;
}

// Takes no queue, unlike the SCO connect and accept requests, and leaves queueId out. The
// connection is named by link id and server channel alone.
CmRfcScoRenegotiateReq *cmBuildRfcScoRenegotiateReq(uint8_t linkId, uint8_t serverChannel, uint8_t audio0,
                                                    uint8_t audio1)
{
    CmRfcScoRenegotiateReq *req = primNew<CmRfcScoRenegotiateReq>(CM_RFC_SCO_RENEGOTIATE_REQ);
    req->linkId = linkId;
    req->serverChannel = serverChannel;
    req->audio[0] = audio0;
    req->audio[1] = audio1;
    return req;
}

// Copies the data, so the caller keeps its own buffer. cmFreeDownPrim releases the copy if the
// request is dropped.
CmWriteEirReq *cmBuildWriteEirReq(uint16_t queue, uint16_t options, uint8_t length, const uint8_t *data)
{
    CmWriteEirReq *req = primNew<CmWriteEirReq>(CM_WRITE_EIR_REQ);
    req->queueId = queue;
    req->options = options;
    // Length and data are set together or not at all. A valid pointer with length 0, or a null
    // pointer with length 10, leaves both fields as primNew made them.
    if (data && length) {
        req->length = length;
        req->data = (uint8_t *)memDup(data, length);
    }
    return req;
}

// Registers a list of 32-bit UUIDs, which is duplicated, so the caller may pass a constant or
// stack array.
CmRegisterReq *cmBuildRegisterReq(uint16_t queue, const uint32_t *uuids, uint8_t count)
{
    CmRegisterReq *req = primNew<CmRegisterReq>(CM_REGISTER_REQ);
    req->queueId = queue;
    req->uuids = copy_uuid32(uuids, count);
    // The count follows the copy, not the argument: a null list with a count of 3 is stored as
    // count 0, so a reader looping over count does not touch a null list.
    req->count = req->uuids ? count : 0;
    return req;
}

// queueId, localServerChannel and addr are also the keys by which cmServiceSavePurge finds this
// request while it is saved, so a cancel has to repeat all three.
CmConnectReq *cmBuildConnectReq(uint16_t queue, uint8_t localServerChannel, uint32_t serviceHandle,
                                uint16_t maxFrameSize, uint8_t option, const RfcPortParams *portParams,
                                uint16_t security, BdAddr addr)
{
    CmConnectReq *req = primNew<CmConnectReq>(CM_CONNECT_REQ);
    req->queueId = queue;
    req->localServerChannel = localServerChannel;
    req->serviceHandle = serviceHandle;
    req->maxFrameSize = maxFrameSize;
    req->option = option;
    // Port parameters are optional. They are copied by value, so the caller's struct need not
    // outlive the call, and portParamsGiven tells a reader whether portParams was filled in.
    if (portParams) {
        req->portParamsGiven = 1;
        req->portParams = *portParams;
    }
    req->security = security;
    req->addr = addr;
    return req;
}

CmConnectAbleReq *cmBuildConnectAbleReq(uint16_t queue, uint32_t classBits, uint16_t acceptTimeout,
                                        uint16_t maxFrameSize, uint8_t serverChannel, uint16_t security,
                                        uint16_t serviceUuid)
{
    CmConnectAbleReq *req = primNew<CmConnectAbleReq>(CM_CONNECT_ABLE_REQ);
    req->acceptTimeout = acceptTimeout;
    req->maxFrameSize = maxFrameSize;
    req->serverChannel = serverChannel;
    req->security = security;
    req->queueId = queue;
    req->classBits = classBits;
    req->serviceUuid = serviceUuid;
    return req;
}

CmCancelConnectAbleReq *cmBuildCancelConnectAbleReq(uint16_t queue, uint8_t serverChannel)
{
    CmCancelConnectAbleReq *req = primNew<CmCancelConnectAbleReq>(CM_CANCEL_CONNECT_ABLE_REQ);
    req->serverChannel = serverChannel;
    req->queueId = queue;
    return req;
}

// Shared by the release request and the data response. Neither carries a queue: link id and server
// channel identify the connection.
static CmRfcLinkReq *rfc_link_req(PrimType type, uint8_t linkId, uint8_t serverChannel)
{
    CmRfcLinkReq *req = primNew<CmRfcLinkReq>(type);
    req->linkId = linkId;
    req->serverChannel = serverChannel;
    return req;
}

CmRfcLinkReq *cmBuildReleaseReq(uint8_t linkId, uint8_t serverChannel)
{
    return rfc_link_req(CM_RELEASE_REQ, linkId, serverChannel);
}

// A response rather than a request, though it uses the same struct as the release. Only the type
// tells them apart.
CmRfcLinkReq *cmBuildDataRes(uint8_t linkId, uint8_t serverChannel)
{
    return rfc_link_req(CM_DATA_RES, linkId, serverChannel);
}

CmRfcModeChangeReq *cmBuildRfcModeChangeReq(uint8_t linkId, uint8_t serverChannel, uint8_t mode)
{
    CmRfcModeChangeReq *req = primNew<CmRfcModeChangeReq>(CM_RFC_MODE_CHANGE_REQ);
    req->linkId = linkId;
    req->serverChannel = serverChannel;
    req->mode = mode;
    return req;
}

// Follows the same rule as cmBuildRegisterReq: the UUID list is duplicated, and the count drops to
// 0 when there is no copy.
CmL2caRegisterReq *cmBuildL2caRegisterReq(uint16_t queue, uint16_t psm, const uint32_t *uuids, uint8_t count)
{
    CmL2caRegisterReq *req = primNew<CmL2caRegisterReq>(CM_L2CA_REGISTER_REQ);
    req->queueId = queue;
    req->psm = psm;
    req->uuids = copy_uuid32(uuids, count);
    req->count = req->uuids ? count : 0;
    return req;
}

// A saved copy of this request is matched by queue, address and localPsm in cmServiceSavePurge;
// remotePsm plays no part there. The extra pointer is not filled in here, although both that purge
// and cmFreeDownPrim pass it to pfree.
CmL2caConnectReq *cmBuildL2caConnectReq(uint16_t queue, BdAddr addr, uint16_t localPsm, uint16_t remotePsm,
                                        uint16_t security)
{
    CmL2caConnectReq *req = primNew<CmL2caConnectReq>(CM_L2CA_CONNECT_REQ);
    req->queueId = queue;
    req->addr = addr;
    req->localPsm = localPsm;
    req->remotePsm = remotePsm;
    // The MTU and flush values are fixed rather than taken from the caller.
    // cmBuildL2caConnectAbleReq sets the same pair, so keep the two in step if outgoing and
    // incoming channels are to match.
    req->mtu = 672;
    req->flush = 0xFFFF;
    req->security = security;
    return req;
}

// The listening counterpart of cmBuildL2caConnectReq: it has no device address, and takes class
// bits and a service UUID instead. Its extra pointer is likewise left as primNew made it.
CmL2caConnectAbleReq *cmBuildL2caConnectAbleReq(uint16_t queue, uint16_t psm, uint32_t classBits,
                                                uint16_t security, uint16_t serviceUuid)
{
    CmL2caConnectAbleReq *req = primNew<CmL2caConnectAbleReq>(CM_L2CA_CONNECT_ABLE_REQ);
    req->queueId = queue;
    req->psm = psm;
    req->classBits = classBits;
    req->security = security;
    req->mtu = 672;
    req->flush = 0xFFFF;
    req->serviceUuid = serviceUuid;
    return req;
}

CmL2caPsmReq *cmBuildL2caCancelConnectAbleReq(uint16_t queue, uint16_t psm)
{
    CmL2caPsmReq *req = primNew<CmL2caPsmReq>(CM_L2CA_CANCEL_CONNECT_ABLE_REQ);
    req->queueId = queue;
    req->psm = psm;
    return req;
}

// An L2CAP channel is named by its cid alone, so the release and mode change requests need neither
// queue nor address.
CmL2caChannelReq *cmBuildL2caReleaseReq(uint16_t cid)
{
    CmL2caChannelReq *req = primNew<CmL2caChannelReq>(CM_L2CA_RELEASE_REQ);
    req->cid = cid;
    return req;
}

CmL2caModeChangeReq *cmBuildL2caModeChangeReq(uint16_t cid, uint8_t mode)
{
    CmL2caModeChangeReq *req = primNew<CmL2caModeChangeReq>(CM_L2CA_MODE_CHANGE_REQ);
    req->cid = cid;
    req->mode = mode;
    return req;
}

// The link id is 16 bits wide here, while the RFCOMM requests use 8 bits.
CmBnepModeChangeReq *cmBuildBnepModeChangeReq(uint16_t linkId, uint8_t mode)
{
    CmBnepModeChangeReq *req = primNew<CmBnepModeChangeReq>(CM_BNEP_MODE_CHANGE_REQ);
    req->linkId = linkId;
    req->mode = mode;
    return req;
}

// Takes ownership of uuids, which must already be a private copy. The pointer is untyped, so the
// request type is what tells a reader whether entries are 4 or 16 bytes wide.
static CmSdcSearchReq *sdc_search_req(PrimType type, uint16_t queue, BdAddr addr, void *uuids, uint8_t count)
{
    CmSdcSearchReq *req = primNew<CmSdcSearchReq>(type);
    req->queueId = queue;
    req->addr = addr;
    req->uuids = uuids;
    // Counts UUIDs, not bytes: two 128-bit UUIDs occupy 32 bytes but are stored as count 2.
    // Without a copy the count is 0.
    req->count = uuids ? count : 0;
    return req;
}

CmSdcSearchReq *cmBuildSdcSearchReq(uint16_t queue, BdAddr addr, const uint32_t *uuids, uint8_t count)
{
    return sdc_search_req(CM_SDC_SEARCH_REQ, queue, addr, copy_uuid32(uuids, count), count);
}

CmSdcSearchReq *cmBuildSdcUuid128SearchReq(uint16_t queue, BdAddr addr, const uint8_t (*uuids)[16], uint8_t count)
{
    return sdc_search_req(CM_SDC_UUID128_SEARCH_REQ, queue, addr, copy_uuid128(uuids, count), count);
}

// Like sdc_search_req, with a tag added. cmServiceSavePurge hands this tag back when it removes
// the saved request, so the caller can tell which search went away.
static CmSdcRfcSearchReq *sdc_rfc_search_req(PrimType type, uint16_t queue, BdAddr addr, void *uuids, uint8_t count,
                                             uint8_t tag)
{
    CmSdcRfcSearchReq *req = primNew<CmSdcRfcSearchReq>(type);
    req->queueId = queue;
    req->tag = tag;
    req->addr = addr;
    req->uuids = uuids;
    req->count = uuids ? count : 0;
    return req;
}

CmSdcRfcSearchReq *cmBuildSdcRfcSearchReq(uint16_t queue, BdAddr addr, const uint32_t *uuids, uint8_t count,
                                          uint8_t tag)
{
    return sdc_rfc_search_req(CM_SDC_RFC_SEARCH_REQ, queue, addr, copy_uuid32(uuids, count), count, tag);
}

CmSdcRfcSearchReq *cmBuildSdcUuid128RfcSearchReq(uint16_t queue, BdAddr addr, const uint8_t (*uuids)[16],
                                                 uint8_t count, uint8_t tag)
{
    return sdc_rfc_search_req(CM_SDC_UUID128_RFC_SEARCH_REQ, queue, addr, copy_uuid128(uuids, count), count, tag);
}

// The tag is stored next to the address, as in the RFCOMM searches, but cmServiceSavePurge has no
// case for this type.
CmSdcReleaseReq *cmBuildSdcReleaseReq(uint16_t queue, BdAddr addr, uint8_t tag)
{
    CmSdcReleaseReq *req = primNew<CmSdcReleaseReq>(CM_SDC_RELEASE_REQ);
    req->queueId = queue;
    req->addr = addr;
    req->tag = tag;
    return req;
}

// Keeps the record pointer without copying it. cmFreeDownPrim passes it to pfree, so it must come
// from the matching allocator, and the caller gives it up here.
CmSdsRegisterReq *cmBuildSdsRegisterReq(uint16_t queue, uint8_t *record, uint16_t length)
{
    CmSdsRegisterReq *req = primNew<CmSdsRegisterReq>(CM_SDS_REGISTER_REQ);
    req->queueId = queue;
    req->record = record;
    req->length = length;
    return req;
}

CmSdsUnregisterReq *cmBuildSdsUnregisterReq(uint16_t queue, uint32_t handle)
{
    CmSdsUnregisterReq *req = primNew<CmSdsUnregisterReq>(CM_SDS_UNREGISTER_REQ);
    req->queueId = queue;
    req->handle = handle;
    return req;
}

// Takes over the command buffer. A non-null command must hold at least two 16-bit words, because
// the length is read from the second one.
CmVendorCommandReq *cmBuildVendorCommandReq(uint16_t queue, uint16_t *command)
{
    CmVendorCommandReq *req = primNew<CmVendorCommandReq>(CM_VENDOR_COMMAND_REQ);
    req->queueId = queue;
    req->data = command;
    // The second word counts 16-bit words, and the request stores bytes: a value of 9 gives a
    // length of 18. It must not exceed 32767 for the result to fit in 16 bits. A null command
    // gives length 0.
    req->length = command ? (uint16_t)(command[1] * 2u) : 0;
    return req;
}

CmInquiryStartReq *cmBuildInquiryStartReq(uint16_t queue, uint32_t lap)
{
    CmInquiryStartReq *req = primNew<CmInquiryStartReq>(CM_INQUIRY_START_REQ);
    req->queueId = queue;
    req->lap = lap;
    return req;
}

// Carries a single parameter set inside the request, so no list is allocated or freed. packetTypes
// is a 16-bit argument here but 32 bits in the entries made by cmScoParamListAdd.
CmRfcScoAcceptPrepareReq *cmBuildRfcScoAcceptPrepareReq(uint16_t queue, uint8_t linkId, uint8_t serverChannel,
                                                        uint16_t packetTypes, uint32_t txBandwidth,
                                                        uint32_t rxBandwidth, uint16_t maxLatency,
                                                        uint16_t voiceSettings, uint8_t retxEffort)
{
    CmRfcScoAcceptPrepareReq *req = primNew<CmRfcScoAcceptPrepareReq>(CM_RFC_SCO_ACCEPT_PREPARE_REQ);
    req->queueId = queue;
    req->linkId = linkId;
    req->serverChannel = serverChannel;
    req->packetTypes = packetTypes;
    req->txBandwidth = txBandwidth;
    req->rxBandwidth = rxBandwidth;
    req->maxLatency = maxLatency;
    req->voiceSettings = voiceSettings;
    req->retxEffort = retxEffort;
    return req;
}

// Takes over data without copying. cmFreeDownPrim releases it with a single pfree, so it must be
// one plain buffer from that allocator.
CmL2caDataReq *cmBuildL2caDataReq(uint16_t cid, uint16_t length, uint8_t *data)
{
    CmL2caDataReq *req = primNew<CmL2caDataReq>(CM_L2CA_DATA_REQ);
    req->cid = cid;
    req->length = length;
    req->data = data;
    return req;
}

// The RFCOMM form of the data request, with the same hand-over of the buffer. Received CM_DATA_IND
// data is freed as a message block chain, but data sent this way is freed with one pfree.
CmDataReq *cmBuildDataReq(uint8_t linkId, uint8_t serverChannel, uint16_t length, uint8_t *data)
{
    CmDataReq *req = primNew<CmDataReq>(CM_DATA_REQ);
    req->linkId = linkId;
    req->serverChannel = serverChannel;
    req->length = length;
    req->data = data;
    return req;
}

CmControlReq *cmBuildControlReq(uint8_t linkId, uint8_t serverChannel, uint8_t modemStatus, uint8_t breakValue)
{
    CmControlReq *req = primNew<CmControlReq>(CM_CONTROL_REQ);
    req->linkId = linkId;
    req->serverChannel = serverChannel;
    req->modemStatus = modemStatus;
    req->breakValue = breakValue;
    return req;
}

CmPortnegRes *cmBuildPortnegRes(uint8_t link0, uint8_t link1, const RfcPortParams *portParams)
{
    CmPortnegRes *req = primNew<CmPortnegRes>(CM_PORTNEG_RES);
    req->link[0] = link0;
    req->link[1] = link1;
    // Optional, as in cmBuildConnectReq, but no flag records the choice: with a null pointer
    // portParams simply stays as primNew made it.
    if (portParams)
        req->portParams = *portParams;
    return req;
}

// One cancel type serves several kinds of search. searchType holds the type of the request to
// cancel, so it must be the constant the matching search builder used.
static CmSdcCancelSearchReq *sdc_cancel_req(uint16_t queue, BdAddr addr, uint16_t searchType)
{
    CmSdcCancelSearchReq *req = primNew<CmSdcCancelSearchReq>(CM_SDC_CANCEL_SEARCH_REQ);
    req->queueId = queue;
    req->addr = addr;
    req->searchType = searchType;
    return req;
}

CmSdcCancelSearchReq *cmBuildSdcCancelSearchReq(uint16_t queue, BdAddr addr)
{
    return sdc_cancel_req(queue, addr, CM_SDC_SEARCH_REQ);
}

CmSdcCancelSearchReq *cmBuildSdcCancelUuid128SearchReq(uint16_t queue, BdAddr addr)
{
    return sdc_cancel_req(queue, addr, CM_SDC_UUID128_SEARCH_REQ);
}

// Names the 32-bit RFCOMM search only. A search built by cmBuildSdcUuid128RfcSearchReq has a
// different type.
CmSdcCancelSearchReq *cmBuildSdcCancelRfcSearchReq(uint16_t queue, BdAddr addr)
{
    return sdc_cancel_req(queue, addr, CM_SDC_RFC_SEARCH_REQ);
}

// Sets no queue and no device address; the record handle, attribute and byte limit are all it
// carries.
CmSdcAttrReq *cmBuildSdcAttrReq(uint32_t handle, uint16_t attribute, uint16_t maxBytes)
{
    CmSdcAttrReq *req = primNew<CmSdcAttrReq>(CM_SDC_ATTR_REQ);
    req->handle = handle;
    req->attribute = attribute;
    req->maxBytes = maxBytes;
    return req;
}

CmCancelConnectReq *cmBuildCancelConnectReq(uint16_t queue, uint8_t localServerChannel, BdAddr addr)
{
    CmCancelConnectReq *req = primNew<CmCancelConnectReq>(CM_CANCEL_CONNECT_REQ);
    req->queueId = queue;
    req->localServerChannel = localServerChannel;
    req->addr = addr;
    // Names the kind of connect being cancelled, in the way searchType does for searches. It is
    // fixed to the plain connect, so CM_CONNECT_EXT_REQ is not covered by this builder.
    req->cancelledType = CM_CONNECT_REQ;
    return req;
}

// Has no field for the cancelled type, since the message type already says that an L2CAP connect
// is meant.
CmL2caCancelConnectReq *cmBuildL2caCancelConnectReq(uint16_t queue, BdAddr addr, uint16_t psm)
{
    CmL2caCancelConnectReq *req = primNew<CmL2caCancelConnectReq>(CM_L2CA_CANCEL_CONNECT_REQ);
    req->queueId = queue;
    req->addr = addr;
    req->psm = psm;
    return req;
}

CmAclDetachExtReq *cmBuildAclDetachExtReq(uint16_t queue, BdAddr addr, uint32_t flags)
{
    CmAclDetachExtReq *req = primNew<CmAclDetachExtReq>(CM_ACL_DETACH_EXT_REQ);
    req->queueId = queue;
    req->addr = addr;
    req->flags = flags;
    return req;
}
