// Builders of the AVRCP_PRIM requests and the freeing of what messages own.
#include "profiles/avrcp_prim.h"

#include <cstring>

#include "core/task_table.h"
#include "profiles/common_lib.h"

namespace {

// T must begin with a PrimType named type, since the free functions read the type from the start
// of the payload. The zero fill leaves fields that a builder skips at 0 or null.
template <typename T> T *make(PrimType type)
{
    T *m = (T *)sched_zalloc(sizeof(T));
    m->type = type;
    return m;
}

// The frame is one buffer of five header bytes and a copy of the operands, so the caller may reuse
// its own buffer at once.
AvrcpFrameReq *frameReq(PrimType type, uint16_t queue, uint8_t byte0, uint16_t pid, uint8_t code,
                        uint8_t subunitType, uint8_t subunitId, uint16_t operandLength, const uint8_t *operands,
                        uint8_t connectionId)
{
    AvrcpFrameReq *m = make<AvrcpFrameReq>(type);
    m->queueId = queue;
    m->connectionId = connectionId;
    // Null operands count as none, whatever length was given, so memcpy is not reached with a null
    // source.
    if (!operands)
        operandLength = 0;
    // The sum is 32 bits wide so that it can pass the 16-bit length field and be capped: 65533
    // operand bytes make 65538, cut to 65535, and the last three operand bytes are left out.
    uint32_t n = 5u + operandLength;
    if (n > 0xFFFF)
        n = 0xFFFF;
    uint8_t *f = (uint8_t *)sched_alloc(n);
    f[0] = byte0;
    f[1] = (uint8_t)(pid >> 8);
    f[2] = (uint8_t)pid;
    f[3] = code;
    // The subunit type takes the upper five bits and the id the lower three: the panel, type 9,
    // with id 0 gives 0x48.
    f[4] = (uint8_t)(subunitType << 3 | (subunitId & 7));
    if (n > 5)
        memcpy(f + 5, operands, n - 5);
    m->frame = f;
    m->length = (uint16_t)n;
    return m;
}

AvrcpFrameReq *responseReq(PrimType type, uint16_t queue, uint8_t label, uint16_t pid, uint8_t response,
                           uint8_t subunitType, uint8_t subunitId, uint16_t operandLength, const uint8_t *operands,
                           uint8_t connectionId)
{
    if (response != AVC_RSP_INVALID_PROFILE)
        return frameReq(type, queue, (uint8_t)(label << 4 | AVCTP_CR_RESPONSE), pid, response, subunitType,
                        subunitId, operandLength, operands, connectionId);
    // Built here because frameReq writes at least five bytes. The subunit and the operands are not
    // used; label 3 with PID 0x110E gives 33 11 0E.
    AvrcpFrameReq *m = make<AvrcpFrameReq>(type);
    m->queueId = queue;
    m->connectionId = connectionId;
    m->frame = (uint8_t *)sched_alloc(3);
    m->frame[0] = (uint8_t)(label << 4 | AVCTP_CR_RESPONSE | AVCTP_IPID);
    m->frame[1] = (uint8_t)(pid >> 8);
    m->frame[2] = (uint8_t)pid;
    m->length = 3;
    return m;
}

} // namespace

// Both names travel with the message and are released by avrcpFreeDownPrim, so a receiver that
// wants to keep one must take it out first.
AvrcpRegisterSdpRecordReq *avrcpBuildRegisterSdpRecordReq(uint16_t queue, uint16_t serviceClass, uint16_t version,
                                                          uint16_t features, const char *providerName,
                                                          const char *serviceName)
{
    AvrcpRegisterSdpRecordReq *m = make<AvrcpRegisterSdpRecordReq>(AVRCP_REGISTER_SDP_RECORD_REQ);
    m->queueId = queue;
    m->serviceClass = serviceClass;
    m->version = version;
    m->reserved = 0;
    m->features = features;
    m->serviceName = btStrDuplicate(serviceName);
    m->providerName = btStrDuplicate(providerName);
    return m;
}

// Activation and deactivation share one structure, so the type set by make is what tells them
// apart.
AvrcpQueueReq *avrcpBuildActivateReq(uint16_t queue)
{
    AvrcpQueueReq *m = make<AvrcpQueueReq>(AVRCP_ACTIVATE_REQ);
    m->queueId = queue;
    return m;
}

AvrcpQueueReq *avrcpBuildDeactivateReq(uint16_t queue)
{
    AvrcpQueueReq *m = make<AvrcpQueueReq>(AVRCP_DEACTIVATE_REQ);
    m->queueId = queue;
    return m;
}

AvrcpConnectReq *avrcpBuildConnectReq(uint16_t queue, BdAddr addr)
{
    AvrcpConnectReq *m = make<AvrcpConnectReq>(AVRCP_CONNECT_REQ);
    m->queueId = queue;
    m->addr = addr;
    return m;
}

// The same layout as a connect request, with the address held by value; only the type marks it as
// a cancel.
AvrcpConnectReq *avrcpBuildConnectCancelReq(uint16_t queue, BdAddr addr)
{
    AvrcpConnectReq *m = make<AvrcpConnectReq>(AVRCP_CONNECT_CANCEL_REQ);
    m->queueId = queue;
    m->addr = addr;
    return m;
}

AvrcpDisconnectReq *avrcpBuildDisconnectReq(uint8_t connectionId)
{
    AvrcpDisconnectReq *m = make<AvrcpDisconnectReq>(AVRCP_DISCONNECT_REQ);
    m->connectionId = connectionId;
    return m;
}

AvrcpSetQueueReq *avrcpBuildSetQueueReq(uint16_t statusQueue)
{
    AvrcpSetQueueReq *m = make<AvrcpSetQueueReq>(AVRCP_SET_QUEUE_REQ);
    m->statusQueue = statusQueue;
    return m;
}

// Incoming and outgoing requests differ only in their type. The level is stored as given.
AvrcpSetSecurityReq *avrcpBuildSetIncomingSecurityReq(uint16_t queue, uint8_t level)
{
    AvrcpSetSecurityReq *m = make<AvrcpSetSecurityReq>(AVRCP_SET_INCOMING_SECURITY_REQ);
    m->queueId = queue;
    m->level = level;
    return m;
}

AvrcpSetSecurityReq *avrcpBuildSetOutgoingSecurityReq(uint16_t queue, uint8_t level)
{
    AvrcpSetSecurityReq *m = make<AvrcpSetSecurityReq>(AVRCP_SET_OUTGOING_SECURITY_REQ);
    m->queueId = queue;
    m->level = level;
    return m;
}

AvrcpFrameReq *avrcpBuildAvcCommandReq(uint16_t queue, uint8_t label, uint16_t pid, uint8_t ctype,
                                       uint8_t subunitType, uint8_t subunitId, uint16_t operandLength,
                                       const uint8_t *operands, uint8_t connectionId)
{
    // The low four bits of byte 0 are zero: a command in a single packet. Label 5 gives 0x50; the
    // cast keeps only the label's low four bits, so 0x12 gives 0x20.
    return frameReq(AVRCP_AVC_COMMAND_REQ, queue, (uint8_t)(label << 4), pid, ctype, subunitType, subunitId,
                    operandLength, operands, connectionId);
}

AvrcpFrameReq *avrcpBuildVendorDependCommandReq(uint16_t queue, uint8_t label, uint16_t pid, uint8_t ctype,
                                                uint8_t subunitType, uint8_t subunitId, uint16_t operandLength,
                                                const uint8_t *operands, uint8_t connectionId)
{
    return frameReq(AVRCP_VENDOR_DEPEND_COMMAND_REQ, queue, (uint8_t)(label << 4), pid, ctype, subunitType,
                    subunitId, operandLength, operands, connectionId);
}

AvrcpFrameReq *avrcpBuildAvcResponseRes(uint16_t queue, uint8_t label, uint16_t pid, uint8_t response,
                                        uint8_t subunitType, uint8_t subunitId, uint16_t operandLength,
                                        const uint8_t *operands, uint8_t connectionId)
{
    return responseReq(AVRCP_AVC_RESPONSE_RES, queue, label, pid, response, subunitType, subunitId, operandLength,
                       operands, connectionId);
}

AvrcpFrameReq *avrcpBuildVendorDependResponseRes(uint16_t queue, uint8_t label, uint16_t pid, uint8_t response,
                                                 uint8_t subunitType, uint8_t subunitId, uint16_t operandLength,
                                                 const uint8_t *operands, uint8_t connectionId)
{
    // This type lies in the range that avrcpFreeDownPrim treats as AvrcpFrameReq, which is how the
    // frame gets released.
    return responseReq(AVRCP_VENDOR_DEPEND_RESPONSE_RES, queue, label, pid, response, subunitType, subunitId,
                       operandLength, operands, connectionId);
}

void avrcpSendPassThrough(uint16_t queue, uint8_t connectionId, uint8_t label, uint8_t operationId, uint8_t mode)
{
    // Operation 0x44 is pressed as 44 and released as C4. Masking with 0x7F keeps a press from
    // reading as a release if the id comes with its top bit set. The arrays can live on the stack
    // because the builder copies them.
    const uint8_t press[] = {AVC_OP_PASS_THROUGH, (uint8_t)(operationId & 0x7F), 0x00};
    const uint8_t release[] = {AVC_OP_PASS_THROUGH, (uint8_t)(operationId | AVC_OP_RELEASED), 0x00};
    if (mode == AVRCP_PASS_PRESS || mode == AVRCP_PASS_PRESS_RELEASE)
        sched_post_message(avrcpQueue, AVRCP_PRIM,
                           avrcpBuildAvcCommandReq(queue, label, AVRCP_PID, AVC_CTYPE_CONTROL, AVC_SUBUNIT_PANEL, 0,
                                                   sizeof press, press, connectionId));
    // Tested on its own rather than as an else, so press-and-release posts both, press first, with
    // the same label. An unlisted mode posts nothing.
    if (mode == AVRCP_PASS_RELEASE || mode == AVRCP_PASS_PRESS_RELEASE)
        sched_post_message(avrcpQueue, AVRCP_PRIM,
                           avrcpBuildAvcCommandReq(queue, label, AVRCP_PID, AVC_CTYPE_CONTROL, AVC_SUBUNIT_PANEL, 0,
                                                   sizeof release, release, connectionId));
}

void avrcpFreeUpstreamPrim(void *payload)
{
    if (!payload)
        return;
    PrimType t = *(const PrimType *)payload;
    if (t == AVRCP_REMOTE_SERVICE_IND) {
        AvrcpRemoteServiceInd *m = (AvrcpRemoteServiceInd *)payload;
        AvrcpRemoteService *services[] = {&m->controller, &m->target};
        for (AvrcpRemoteService *s : services) {
            pfree(s->providerName);
            pfree(s->serviceName);
            // Nulling keeps a second call from freeing the same names again, as the message itself
            // lives on.
            s->providerName = s->serviceName = nullptr;
        }
    } else if ((t >= AVRCP_UNIT_INFO_IND && t <= AVRCP_GROUP_NAVIGATION_IND) ||
               (t >= AVRCP_UNIT_INFO_CFM && t <= AVRCP_GROUP_NAVIGATION_CFM)) {
        // The two ranges lean on the enum's numbering: 0x8004 to 0x8009 and 0x800E to 0x8013 all
        // use AvrcpAvcInd. A new type placed inside either range must have that layout too.
        AvrcpAvcInd *m = (AvrcpAvcInd *)payload;
        pfree(m->frame);
        m->frame = nullptr;
    }
}

void avrcpFreeDownPrim(void *payload)
{
    if (!payload)
        return;
    PrimType t = *(const PrimType *)payload;
    if (t == AVRCP_REGISTER_SDP_RECORD_REQ) {
        AvrcpRegisterSdpRecordReq *m = (AvrcpRegisterSdpRecordReq *)payload;
        pfree(m->providerName);
        pfree(m->serviceName);
    } else if (t >= AVRCP_AVC_COMMAND_REQ && t <= AVRCP_VENDOR_DEPEND_RESPONSE_RES) {
        pfree(((AvrcpFrameReq *)payload)->frame);
    }
    // The message goes last, because the branches above read the owned pointers out of it.
    pfree(payload);
}
