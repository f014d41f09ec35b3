/*
 * Builds SPP requests on the heap for a caller to post, and frees the buffers that SPP messages in
 * either direction point to. Each builder gets a zeroed, typed block from newReq and fills in its
 * fields, so whatever it leaves out stays 0. Buffers are handed over by pointer, while names, port
 * parameters and UUIDs are copied in. sppFreePrim is the counterpart on the receiving side: it
 * picks the buffer to free by the message type and leaves the message block to its holder.
 */
#include <cstring>

#include "profiles/spp_prim.h"

namespace {

// The type is written through a cast because SppConnectReq has no type member of its own, only the
// one inside base. This holds as long as the type is the first field of T.
template <typename T> T *newReq(PrimType type)
{
    T *m = (T *)sched_zalloc(sizeof(T));
    *(PrimType *)m = type;
    return m;
}

} // namespace

SppActivateReq *sppBuildActivateReq(uint16_t appQueue, uint16_t acceptParam, uint8_t role, const char *name)
{
    SppActivateReq *m = newReq<SppActivateReq>(SPP_ACTIVATE_REQ);
    m->appQueue = appQueue;
    m->acceptParam = acceptParam;
    m->role = role;
    // The size counts the terminator: 51 bytes take 50 characters. A null name leaves the zeroed
    // field as an empty string.
    if (name)
        btStrCopyBounded(m->name, name, sizeof(m->name));
    return m;
}

SppQueueReq *sppBuildDeactivateReq(uint16_t appQueue)
{
    SppQueueReq *m = newReq<SppQueueReq>(SPP_DEACTIVATE_REQ);
    m->queue = appQueue;
    return m;
}

SppLinkReq *sppBuildDisconnectReq()
{
    return newReq<SppLinkReq>(SPP_DISCONNECT_REQ);
}

// The buffer is not copied. It must come from the allocator that pfree serves, and the caller must
// not free it after the request is posted.
SppDataReq *sppBuildDataReq(uint16_t length, uint8_t *data)
{
    SppDataReq *m = newReq<SppDataReq>(SPP_DATA_REQ);
    m->length = length;
    m->data = data;
    return m;
}

SppLinkReq *sppBuildDataRes()
{
    return newReq<SppLinkReq>(SPP_DATA_RES);
}

SppControlReq *sppBuildControlReq(uint8_t modemStatus, uint8_t breakValue)
{
    SppControlReq *m = newReq<SppControlReq>(SPP_CONTROL_REQ);
    m->modemStatus = modemStatus;
    m->breakValue = breakValue;
    return m;
}

SppPortnegRes *sppBuildPortNegRes(const RfcPortParams *portParams)
{
    SppPortnegRes *m = newReq<SppPortnegRes>(SPP_PORTNEG_RES);
    if (portParams)
        m->portParams = *portParams;
    else
        rfcPortParamsDefault(&m->portParams);
    return m;
}

SppServiceNameRes *sppBuildServiceNameRes(uint32_t handle, uint8_t accept)
{
    SppServiceNameRes *m = newReq<SppServiceNameRes>(SPP_SERVICE_NAME_RES);
    m->handle = handle;
    m->accept = accept;
    return m;
}

SppConnectReq *sppBuildConnectReq(uint16_t appQueue, BdAddr addr, uint8_t role, uint8_t connectOption,
                                  const RfcPortParams *portParams, const uint8_t *uuid128, uint16_t security)
{
    // Both types use the larger block. A serial connect is read through base, which sits at the
    // start, so the UUID and security behind it do no harm.
    SppConnectReq *m = newReq<SppConnectReq>(uuid128 ? SPP_CONNECT_REQ : SPP_SERIAL_CONNECT_REQ);
    m->base.appQueue = appQueue;
    m->base.addr = addr;
    m->base.role = role;
    m->base.connectOption = connectOption;
    if (portParams) {
        m->base.portParams = *portParams;
        m->base.portParamsGiven = 1;
    } else {
        // portParamsGiven keeps its 0 here, which tells defaults from parameters the caller chose.
        rfcPortParamsDefault(&m->base.portParams);
    }
    if (uuid128)
        memcpy(m->uuid128, uuid128, sizeof(m->uuid128));
    m->security = security;
    return m;
}

SppQueueReq *sppBuildGetInstancesQidReq(uint16_t queue)
{
    SppQueueReq *m = newReq<SppQueueReq>(SPP_GET_INSTANCES_QID_REQ);
    m->queue = queue;
    return m;
}

void sppFreePrim(void *payload)
{
    if (!payload)
        return;
    // Types with no buffer of their own fall to the default. A new message type that owns memory
    // needs a case here, or its buffer leaks.
    switch (*(const PrimType *)payload) {
    case SPP_DATA_REQ:
        // Clearing the pointer after the free keeps a second call on the same message from freeing
        // the buffer twice.
        pfree(((SppDataReq *)payload)->data);
        ((SppDataReq *)payload)->data = nullptr;
        break;
    case SPP_RECORD_ACTIVATE_REQ:
        pfree(((SppRecordActivateReq *)payload)->record);
        ((SppRecordActivateReq *)payload)->record = nullptr;
        break;
    case SPP_DATA_IND:
        pfree(((SppDataInd *)payload)->data);
        ((SppDataInd *)payload)->data = nullptr;
        break;
    case SPP_SERVICE_NAME_IND:
        pfree(((SppServiceNameInd *)payload)->entries);
        ((SppServiceNameInd *)payload)->entries = nullptr;
        break;
    case SPP_GET_INSTANCES_QID_CFM:
        pfree(((SppGetInstancesQidCfm *)payload)->queues);
        ((SppGetInstancesQidCfm *)payload)->queues = nullptr;
        break;
    default:
        break;
    }
}
