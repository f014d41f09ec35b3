/*
 * Builds the requests and responses that go to the AV manager, and frees AV messages of both
 * directions. A builder, directly or through a helper shared by accept and reject, gets a zeroed
 * block from av_new, fills in its fields and returns it to the caller. Variable-length data goes
 * through copy_bytes, so the caller keeps its own buffer; the media packet is the exception and
 * changes owner without a copy. avFreePrimData is the counterpart: it finds the owned block from
 * the message type alone, so a type that gains such a block needs a case there.
 */
#include <cstring>

#include "drivers/scheduler/sched.h"
#include "profiles/av_prim.h"

namespace {

// The block comes zeroed, so a field a builder does not set reads as 0 or null. T needs a member
// named type, placed first, because avFreePrimData reads the type from the start of the message.
template <typename T> T *av_new(PrimType type)
{
    T *m = (T *)sched_zalloc(sizeof(T));
    m->type = type;
    return m;
}

// Returns null for a null source and for length 0, and the builders turn that null into a length
// or count of 0. The length is 32 bits wide because a discover response can need 255 * 4 = 1020
// bytes from an 8-bit count.
uint8_t *copy_bytes(const void *src, uint32_t length)
{
    if (src == nullptr || length == 0)
        return nullptr;
    uint8_t *p = (uint8_t *)sched_alloc(length);
    memcpy(p, src, length);
    return p;
}

} // namespace

AvActivateReq *avBuildActivateReq(uint16_t appQueue, uint16_t role)
{
    AvActivateReq *m = av_new<AvActivateReq>(AV_ACTIVATE_REQ);
    m->appQueue = appQueue;
    m->role = role;
    return m;
}

AvDeactivateReq *avBuildDeactivateReq(uint16_t role)
{
    AvDeactivateReq *m = av_new<AvDeactivateReq>(AV_DEACTIVATE_REQ);
    m->role = role;
    return m;
}

AvSetMediaQueueReq *avBuildSetMediaQueueReq(uint16_t queue)
{
    AvSetMediaQueueReq *m = av_new<AvSetMediaQueueReq>(AV_SET_MEDIA_QUEUE_REQ);
    m->queue = queue;
    return m;
}

AvConnectReq *avBuildConnectReq(uint16_t appQueue, BdAddr addr, uint16_t localRole)
{
    AvConnectReq *m = av_new<AvConnectReq>(AV_CONNECT_REQ);
    m->appQueue = appQueue;
    m->addr = addr;
    m->localRole = localRole;
    // Source and sink of one profile differ only in the lowest bit, so flipping it gives the
    // counterpart: 2 (VDP source) becomes 3 (VDP sink), and 1 becomes 0. Renumbering the roles
    // would break this.
    m->remoteRole = (uint16_t)(localRole ^ 1u);
    return m;
}

AvConnectCancelReq *avBuildConnectCancelReq(uint16_t appQueue, BdAddr addr)
{
    AvConnectCancelReq *m = av_new<AvConnectCancelReq>(AV_CONNECT_CANCEL_REQ);
    m->appQueue = appQueue;
    m->addr = addr;
    return m;
}

AvDisconnectReq *avBuildDisconnectReq(uint8_t connection)
{
    AvDisconnectReq *m = av_new<AvDisconnectReq>(AV_DISCONNECT_REQ);
    m->connection = connection;
    return m;
}

// The packet is not copied: the request takes the caller's buffer, and avFreePrimData frees it if
// it is still there. The caller must leave the first 12 bytes free for the header, as they are
// overwritten. A null or shorter packet still yields a request, without a header;
// avMediaPacketReqHandler drops it.
AvMediaPacketReq *avBuildMediaPacketReq(uint8_t stream, uint8_t padding, uint8_t marker, uint8_t payloadType,
                                        uint32_t timestamp, uint16_t length, uint8_t *packet)
{
    AvMediaPacketReq *m = av_new<AvMediaPacketReq>(AV_MEDIA_PACKET_REQ);
    m->stream = stream;
    m->length = length;
    m->packet = packet;
    if (packet != nullptr && length >= 12) {
        // The top two bits hold version 2 (0x80) and 0x20 is the padding bit. The extension bit
        // and the CSRC count stay 0, which keeps the header at 12 bytes.
        packet[0] = padding ? 0xA0 : 0x80;
        // The marker is bit 7 and the payload type the seven bits below: type 96 with the marker
        // gives 0xE0. The mask keeps a larger type from setting the marker.
        packet[1] = (uint8_t)((marker ? 0x80 : 0) | (payloadType & 0x7F));
        packet[2] = 0;
        packet[3] = 0;
        // Most significant byte first, as RTP requires: 0x00012345 becomes 00 01 23 45.
        packet[4] = (uint8_t)(timestamp >> 24);
        packet[5] = (uint8_t)(timestamp >> 16);
        packet[6] = (uint8_t)(timestamp >> 8);
        packet[7] = (uint8_t)timestamp;
        // The stream index fills the first of the four source bytes, so stream 2 reads as
        // 0x02000000 in network order.
        packet[8] = stream;
        packet[9] = 0;
        packet[10] = 0;
        packet[11] = 0;
    }
    return m;
}

// An interval of 0 turns off the periodic level reports; the manager then reports only a full ring
// and, after that, an empty one.
AvSetMediaConfirmIntervalReq *avBuildSetMediaConfirmIntervalReq(uint16_t interval)
{
    AvSetMediaConfirmIntervalReq *m = av_new<AvSetMediaConfirmIntervalReq>(AV_SET_MEDIA_CONFIRM_INTERVAL_REQ);
    m->interval = interval;
    return m;
}

// Serves both the incoming and the outgoing security request, which share one layout. The type is
// taken as given, so the caller must pass one of those two.
AvSetSecurityReq *avBuildSetSecurityReq(PrimType type, uint16_t queue, uint8_t level)
{
    AvSetSecurityReq *m = av_new<AvSetSecurityReq>(type);
    m->queue = queue;
    m->level = level;
    return m;
}

AvDiscoverReq *avBuildDiscoverReq(uint8_t connection, uint8_t label)
{
    AvDiscoverReq *m = av_new<AvDiscoverReq>(AV_DISCOVER_REQ);
    m->connection = connection;
    m->label = label;
    return m;
}

AvGetCapabilitiesReq *avBuildGetCapabilitiesReq(uint8_t connection, uint8_t label, uint8_t remoteSeid)
{
    AvGetCapabilitiesReq *m = av_new<AvGetCapabilitiesReq>(AV_GET_CAPABILITIES_REQ);
    m->connection = connection;
    m->label = label;
    m->remoteSeid = remoteSeid;
    return m;
}

AvSetConfigurationReq *avBuildSetConfigurationReq(uint8_t connection, uint8_t label, uint8_t remoteSeid,
                                                  uint8_t localSeid, uint16_t length, const uint8_t *capabilities)
{
    AvSetConfigurationReq *m = av_new<AvSetConfigurationReq>(AV_SET_CONFIGURATION_REQ);
    m->connection = connection;
    m->label = label;
    m->remoteSeid = remoteSeid;
    m->localSeid = localSeid;
    m->capabilities = copy_bytes(capabilities, length);
    // The length follows the copy, not the argument: a null pointer with length 5 gives length 0,
    // so a receiver does not meet a length without data.
    m->length = m->capabilities ? length : 0;
    return m;
}

// The type is not checked. It must be one that uses the AvStreamReq layout, since the receiver and
// avFreePrimData choose the structure from it.
AvStreamReq *avBuildStreamReq(PrimType type, uint8_t stream, uint8_t label)
{
    AvStreamReq *m = av_new<AvStreamReq>(type);
    m->stream = stream;
    m->label = label;
    return m;
}

AvStreamReq *avBuildOpenReq(uint8_t stream, uint8_t label)
{
    return avBuildStreamReq(AV_OPEN_REQ, stream, label);
}

// Pass only RECONFIGURE or SECURITY_CONTROL. With another type avFreePrimData would miss the
// copied data or look for it in a different structure.
AvStreamDataReq *avBuildStreamDataReq(PrimType type, uint8_t stream, uint8_t label, uint16_t length,
                                      const uint8_t *data)
{
    AvStreamDataReq *m = av_new<AvStreamDataReq>(type);
    m->stream = stream;
    m->label = label;
    m->data = copy_bytes(data, length);
    m->length = m->data ? length : 0;
    return m;
}

AvStreamListReq *avBuildStreamListReq(PrimType type, uint8_t label, uint8_t count, const uint8_t *streams)
{
    AvStreamListReq *m = av_new<AvStreamListReq>(type);
    m->label = label;
    // Each stream index is one byte, so the count is also the number of bytes to copy.
    m->streams = copy_bytes(streams, count);
    m->count = m->streams ? count : 0;
    return m;
}

AvDiscoverRes *avBuildDiscoverRes(uint8_t connection, uint8_t label, uint8_t error, uint8_t count,
                                  const AvSepEntry *entries)
{
    AvDiscoverRes *m = av_new<AvDiscoverRes>(AV_DISCOVER_RES);
    m->connection = connection;
    m->label = label;
    m->error = error;
    // The copy is sized in bytes but count stays in entries: three entries copy 12 bytes and are
    // sent as count 3. With no entries, both the pointer and the count are zero.
    m->entries = (AvSepEntry *)copy_bytes(entries, (uint32_t)count * sizeof(AvSepEntry));
    m->count = m->entries ? count : 0;
    return m;
}

// Accept and reject are one message told apart by the error: accept passes 0 with the
// capabilities, reject passes a code with no data.
static AvGetCapabilitiesRes *get_capabilities_res(uint8_t connection, uint8_t label, uint8_t error, uint16_t length,
                                                  const uint8_t *capabilities)
{
    AvGetCapabilitiesRes *m = av_new<AvGetCapabilitiesRes>(AV_GET_CAPABILITIES_RES);
    m->connection = connection;
    m->label = label;
    m->error = error;
    m->capabilities = copy_bytes(capabilities, length);
    m->length = m->capabilities ? length : 0;
    return m;
}

AvGetCapabilitiesRes *avBuildGetCapabilitiesAcceptRes(uint8_t connection, uint8_t label, uint16_t length,
                                                      const uint8_t *capabilities)
{
    return get_capabilities_res(connection, label, 0, length, capabilities);
}

AvGetCapabilitiesRes *avBuildGetCapabilitiesRejectRes(uint8_t connection, uint8_t label, uint8_t error)
{
    return get_capabilities_res(connection, label, error, 0, nullptr);
}

// Shared by the SET_CONFIGURATION and RECONFIGURE answers. The category has a meaning only beside
// an error, so the accept builders pass 0 for both.
static AvConfigurationRes *configuration_res(PrimType type, uint8_t stream, uint8_t label, uint8_t error,
                                             uint8_t category)
{
    AvConfigurationRes *m = av_new<AvConfigurationRes>(type);
    m->stream = stream;
    m->label = label;
    m->error = error;
    m->category = category;
    return m;
}

AvConfigurationRes *avBuildSetConfigurationAcceptRes(uint8_t stream, uint8_t label)
{
    return configuration_res(AV_SET_CONFIGURATION_RES, stream, label, 0, 0);
}

AvConfigurationRes *avBuildSetConfigurationRejectRes(uint8_t stream, uint8_t label, uint8_t error, uint8_t category)
{
    return configuration_res(AV_SET_CONFIGURATION_RES, stream, label, error, category);
}

AvConfigurationRes *avBuildReconfigureAcceptRes(uint8_t stream, uint8_t label)
{
    return configuration_res(AV_RECONFIGURE_RES, stream, label, 0, 0);
}

AvConfigurationRes *avBuildReconfigureRejectRes(uint8_t stream, uint8_t label, uint8_t error, uint8_t category)
{
    return configuration_res(AV_RECONFIGURE_RES, stream, label, error, category);
}

// Shared by the GET_CONFIGURATION and SECURITY_CONTROL answers, whose data avFreePrimData finds
// through the same case.
static AvStreamDataRes *stream_data_res(PrimType type, uint8_t stream, uint8_t label, uint8_t error, uint16_t length,
                                        const uint8_t *data)
{
    AvStreamDataRes *m = av_new<AvStreamDataRes>(type);
    m->stream = stream;
    m->label = label;
    m->error = error;
    m->data = copy_bytes(data, length);
    m->length = m->data ? length : 0;
    return m;
}

AvStreamDataRes *avBuildGetConfigurationAcceptRes(uint8_t stream, uint8_t label, uint16_t length,
                                                  const uint8_t *configuration)
{
    return stream_data_res(AV_GET_CONFIGURATION_RES, stream, label, 0, length, configuration);
}

AvStreamDataRes *avBuildGetConfigurationRejectRes(uint8_t stream, uint8_t label, uint8_t error)
{
    return stream_data_res(AV_GET_CONFIGURATION_RES, stream, label, error, 0, nullptr);
}

AvStreamDataRes *avBuildSecurityControlRes(uint8_t stream, uint8_t label, uint8_t error, uint16_t length,
                                           const uint8_t *data)
{
    // Error and data are both passed on as given, so unlike a GET_CONFIGURATION reject this answer
    // can carry data beside an error.
    return stream_data_res(AV_SECURITY_CONTROL_RES, stream, label, error, length, data);
}

// OPEN and CLOSE answers own no further block, so avFreePrimData has no case for them and freeing
// the message is enough.
static AvStreamRes *stream_res(PrimType type, uint8_t stream, uint8_t label, uint8_t error)
{
    AvStreamRes *m = av_new<AvStreamRes>(type);
    m->stream = stream;
    m->label = label;
    m->error = error;
    return m;
}

AvStreamRes *avBuildOpenAcceptRes(uint8_t stream, uint8_t label)
{
    return stream_res(AV_OPEN_RES, stream, label, 0);
}

AvStreamRes *avBuildOpenRejectRes(uint8_t stream, uint8_t label, uint8_t error)
{
    return stream_res(AV_OPEN_RES, stream, label, error);
}

AvStreamRes *avBuildCloseAcceptRes(uint8_t stream, uint8_t label)
{
    return stream_res(AV_CLOSE_RES, stream, label, 0);
}

AvStreamRes *avBuildCloseRejectRes(uint8_t stream, uint8_t label, uint8_t error)
{
    return stream_res(AV_CLOSE_RES, stream, label, error);
}

// Shared by the START and SUSPEND answers. Rejects carry the stream list as well as accepts, so
// both own a copy; an accept passes 0 for error and failing.
static AvStreamListRes *stream_list_res(PrimType type, uint8_t label, uint8_t error, uint8_t failing, uint8_t count,
                                        const uint8_t *streams)
{
    AvStreamListRes *m = av_new<AvStreamListRes>(type);
    m->label = label;
    m->error = error;
    m->failing = failing;
    m->streams = copy_bytes(streams, count);
    m->count = m->streams ? count : 0;
    return m;
}

AvStreamListRes *avBuildStartAcceptRes(uint8_t label, uint8_t count, const uint8_t *streams)
{
    return stream_list_res(AV_START_RES, label, 0, 0, count, streams);
}

AvStreamListRes *avBuildStartRejectRes(uint8_t label, uint8_t error, uint8_t failing, uint8_t count,
                                       const uint8_t *streams)
{
    return stream_list_res(AV_START_RES, label, error, failing, count, streams);
}

AvStreamListRes *avBuildSuspendAcceptRes(uint8_t label, uint8_t count, const uint8_t *streams)
{
    return stream_list_res(AV_SUSPEND_RES, label, 0, 0, count, streams);
}

AvStreamListRes *avBuildSuspendRejectRes(uint8_t label, uint8_t error, uint8_t failing, uint8_t count,
                                         const uint8_t *streams)
{
    return stream_list_res(AV_SUSPEND_RES, label, error, failing, count, streams);
}

// The abort answer reuses the request layout, which has no error field: an abort can only be
// accepted.
AvStreamReq *avBuildAbortRes(uint8_t stream, uint8_t label)
{
    return avBuildStreamReq(AV_ABORT_RES, stream, label);
}

// Where each type keeps the block it owns; types without one are absent.
void avFreePrimData(void *payload)
{
    if (payload == nullptr)
        return;
    // Holds the address of the message's pointer, not the pointer itself, so that it can be
    // cleared after the free.
    uint8_t **owned = nullptr;
    // Readable before the structure is known, because each payload begins with its type. Types
    // share a case only where they share a structure; the pointer's offset differs between the
    // others.
    switch (*(const PrimType *)payload) {
    case AV_SET_CONFIGURATION_REQ: owned = &((AvSetConfigurationReq *)payload)->capabilities; break;
    case AV_RECONFIGURE_REQ:
    case AV_SECURITY_CONTROL_REQ: owned = &((AvStreamDataReq *)payload)->data; break;
    case AV_START_REQ:
    case AV_SUSPEND_REQ: owned = &((AvStreamListReq *)payload)->streams; break;
    case AV_MEDIA_PACKET_REQ: owned = &((AvMediaPacketReq *)payload)->packet; break;
    // The cast lets the entry list take the same path as the byte blocks; pfree needs only the
    // address.
    case AV_DISCOVER_RES: owned = (uint8_t **)&((AvDiscoverRes *)payload)->entries; break;
    case AV_GET_CAPABILITIES_RES: owned = &((AvGetCapabilitiesRes *)payload)->capabilities; break;
    case AV_GET_CONFIGURATION_RES:
    case AV_SECURITY_CONTROL_RES: owned = &((AvStreamDataRes *)payload)->data; break;
    case AV_START_RES:
    case AV_SUSPEND_RES: owned = &((AvStreamListRes *)payload)->streams; break;
    case AV_SET_CONFIGURATION_IND: owned = &((AvSetConfigurationInd *)payload)->capabilities; break;
    case AV_RECONFIGURE_IND:
    case AV_SECURITY_CONTROL_IND: owned = &((AvStreamDataInd *)payload)->data; break;
    case AV_START_IND:
    case AV_SUSPEND_IND: owned = &((AvStreamListInd *)payload)->streams; break;
    // This buffer came up from the channel uncopied, so whoever receives the indication is the one
    // to free it.
    case AV_MEDIA_PACKET_IND: owned = &((AvMediaPacketInd *)payload)->packet; break;
    case AV_DISCOVER_CFM: owned = (uint8_t **)&((AvDiscoverCfm *)payload)->entries; break;
    case AV_GET_CAPABILITIES_CFM: owned = &((AvGetCapabilitiesCfm *)payload)->capabilities; break;
    case AV_GET_CONFIGURATION_CFM: owned = &((AvGetConfigurationCfm *)payload)->data; break;
    case AV_SECURITY_CONTROL_CFM: owned = &((AvSecurityControlCfm *)payload)->data; break;
    default: break;
    }
    if (owned != nullptr && *owned != nullptr) {
        // Clearing the pointer afterwards means a second call on the same message finds null and
        // frees nothing. A handler that keeps a block relies on the same test: it sets the pointer
        // to null, as avMediaPacketReqHandler does with its packet.
        pfree(*owned);
        *owned = nullptr;
    }
}

void avFreePrim(void *payload)
{
    if (payload == nullptr)
        return;
    // The owned block goes first, because its pointer and the type that locates it lie inside the
    // message freed next.
    avFreePrimData(payload);
    pfree(payload);
}
