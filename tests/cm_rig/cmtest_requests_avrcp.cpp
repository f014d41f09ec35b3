// Request lines of the AVRCP controller application towards the AVRCP
// manager, the rows its answers are recorded by, and the decoding of the
// metadata answers as the application will do it, e.g.
//   avrcpBuildRegisterSdpRecordReq queue=a2dpApp class=0x110E version=0x0103 features=2 provider=dovra
//   avrcpBuildActivateReq queue=a2dpApp
//   avrcpBuildConnectReq queue=a2dpApp addr=...
//   avrcpSendPassThrough queue=a2dpApp id=0 label=1 op=0x44 mode=2
//   avrcpBuildVendorDependCommandReq queue=a2dpApp id=0 label=2 ctype=1 hex=0000195830000000
//   avrcpBuildAvcResponseRes queue=a2dpApp id=0 label=3 code=9 hex=7C4400
#include <cstring>
#include <sstream>

#include "core/task_table.h"
#include "profiles/avrcp_metadata.h"
#include "profiles/avrcp_prim.h"
#include "tests/cm_rig/cmtest_request_rows.h"
#include "tests/cm_rig/cmtest_standin.h"
#include "tests/dm_rig/standin.h"
#include "tests/dm_rig/standin_prim_table.h"

namespace {

using Args = StandinArgs;

// Every row below ends in this call except avrcpSendPassThrough, which is given the queue and the
// values directly and returns nothing that is posted here. Nothing on this side touches req after
// the post.
void toAvrcp(void *req)
{
    sched_post_message(avrcpQueue, AVRCP_PRIM, req);
}

// A missing argument becomes a null pointer, not an empty string, so the constructor can tell "not
// given" from "given". No copy is made here: the pointer refers to the argument's own characters.
const char *textOrNull(const Args &a, const char *name)
{
    return a.has(name) ? a.text(name).c_str() : nullptr;
}

// Each row pairs a request name with the arguments its lambda reads and the lambda that builds and
// posts the request. A new a.u8("x") in a lambda therefore needs "x" in the list beside it. The
// disconnect and set-queue constructors take no queue, so those lambdas leave the queue unnamed.
const CmtestRequestRows rows({
    {"avrcpBuildRegisterSdpRecordReq",
     {{"class", "version", "features", "provider", "service"},
      [](const Args &a, QueueId q) {
          // Only provider and service may be left out and then go in as null. The three numbers
          // are read without a fallback value.
          toAvrcp(avrcpBuildRegisterSdpRecordReq(q, a.u16("class"), a.u16("version"), a.u16("features"),
                                                 textOrNull(a, "provider"), textOrNull(a, "service")));
      }}},
    {"avrcpBuildActivateReq", {{}, [](const Args &, QueueId q) { toAvrcp(avrcpBuildActivateReq(q)); }}},
    {"avrcpBuildDeactivateReq", {{}, [](const Args &, QueueId q) { toAvrcp(avrcpBuildDeactivateReq(q)); }}},
    {"avrcpBuildConnectReq",
     {{"addr"}, [](const Args &a, QueueId q) { toAvrcp(avrcpBuildConnectReq(q, a.addr())); }}},
    {"avrcpBuildConnectCancelReq",
     {{"addr"}, [](const Args &a, QueueId q) { toAvrcp(avrcpBuildConnectCancelReq(q, a.addr())); }}},
    {"avrcpBuildDisconnectReq",
     {{"id"}, [](const Args &a, QueueId) { toAvrcp(avrcpBuildDisconnectReq(a.u8("id"))); }}},
    {"avrcpBuildSetQueueReq",
     {{"status"}, [](const Args &a, QueueId) { toAvrcp(avrcpBuildSetQueueReq(a.u16("status"))); }}},
    {"avrcpBuildSetIncomingSecurityReq",
     {{"level"}, [](const Args &a, QueueId q) { toAvrcp(avrcpBuildSetIncomingSecurityReq(q, a.u8("level"))); }}},
    {"avrcpBuildSetOutgoingSecurityReq",
     {{"level"}, [](const Args &a, QueueId q) { toAvrcp(avrcpBuildSetOutgoingSecurityReq(q, a.u8("level"))); }}},
    {"avrcpSendPassThrough",
     {{"id", "label", "op", "mode"},
      [](const Args &a, QueueId q) { avrcpSendPassThrough(q, a.u8("id"), a.u8("label"), a.u8("op"), a.u8("mode")); }}},
    {"avrcpBuildVendorDependCommandReq",
     {{"id", "label", "ctype", "hex"},
      [](const Args &a, QueueId q) {
          // The bytes live in b until the lambda returns, so b.data() is valid for the constructor
          // call and the post, but no longer. hex=0000195830000000 gives 8 bytes and so a length
          // of 8.
          std::vector<uint8_t> b = a.bytes("hex");
          // The order differs from the request line: label goes second and the connection id last.
          // The PID, the panel subunit type and subunit id 0 are fixed, so a line can't vary them.
          toAvrcp(avrcpBuildVendorDependCommandReq(q, a.u8("label"), AVRCP_PID, a.u8("ctype"), AVC_SUBUNIT_PANEL, 0,
                                                   (uint16_t)b.size(), b.data(), a.u8("id")));
      }}},
    {"avrcpBuildAvcResponseRes",
     {{"id", "label", "code", "hex"},
      [](const Args &a, QueueId q) {
          // Same lifetime as in the command row above; hex=7C4400 gives a length of 3.
          std::vector<uint8_t> b = a.bytes("hex");
          // The response code stands where the command row passes its ctype; the other positions
          // are the same.
          toAvrcp(avrcpBuildAvcResponseRes(q, a.u8("label"), AVRCP_PID, a.u8("code"), AVC_SUBUNIT_PANEL, 0,
                                           (uint16_t)b.size(), b.data(), a.u8("id")));
      }}},
});

// Short names for the table below only. They are undefined right after it, so that single letters
// don't leak into later code.
#define F STANDIN_F
#define D STANDIN_D
// #t takes the name as written, before any macro expansion, so the recorded name stays the
// constant's name and can't drift from the value beside it.
#define RESULT(t) D(t, #t, AvrcpResultCfm, F(AvrcpResultCfm, result, U8))
// Indications and confirmations that carry an AV/C frame share AvrcpAvcInd, so one field list
// serves them all. The frame bytes are bounded by the message's own length field, which is why
// length is named again in the STANDIN_B entry.
#define AVC(t)                                                                                                   \
    D(t, #t, AvrcpAvcInd, F(AvrcpAvcInd, label, U8), F(AvrcpAvcInd, ipid, U8), F(AvrcpAvcInd, pid, U16),         \
      F(AvrcpAvcInd, ctype, U8), F(AvrcpAvcInd, subunitType, U8), F(AvrcpAvcInd, subunitId, U8),                 \
      F(AvrcpAvcInd, length, U16), STANDIN_B(AvrcpAvcInd, frame, length), F(AvrcpAvcInd, connectionId, U8))
// Expands to four fields of one nested member. AVRCP_REMOTE_SERVICE_IND uses it twice, for
// controller and for target, so both halves are recorded with the same fields in the same order.
#define SERVICE(s)                                                                                               \
    F(AvrcpRemoteServiceInd, s.serviceClass, U16), F(AvrcpRemoteServiceInd, s.avrcpVersion, U16),                \
        F(AvrcpRemoteServiceInd, s.avctpVersion, U16), F(AvrcpRemoteServiceInd, s.features, U16)

// Each row ties a message type to the struct its fields are read through. If a struct changes or a
// type moves to another struct, the row must follow, or the record reads the wrong members.
const StandinPrimDesc kAvrcpPrims[] = {
    D(AVRCP_REGISTER_SDP_RECORD_CFM, "AVRCP_REGISTER_SDP_RECORD_CFM", AvrcpRegisterSdpRecordCfm,
      F(AvrcpRegisterSdpRecordCfm, result, U8), F(AvrcpRegisterSdpRecordCfm, serviceClass, U16)),
    D(AVRCP_REMOTE_SERVICE_IND, "AVRCP_REMOTE_SERVICE_IND", AvrcpRemoteServiceInd,
      F(AvrcpRemoteServiceInd, addr, ADDR), SERVICE(controller), SERVICE(target),
      F(AvrcpRemoteServiceInd, connectionId, U8)),
    D(AVRCP_CONNECT_IND, "AVRCP_CONNECT_IND", AvrcpConnectInd, F(AvrcpConnectInd, addr, ADDR),
      F(AvrcpConnectInd, mtu, U16), F(AvrcpConnectInd, connectionId, U8)),
    D(AVRCP_DISCONNECT_IND, "AVRCP_DISCONNECT_IND", AvrcpDisconnectInd, F(AvrcpDisconnectInd, reason, U8),
      F(AvrcpDisconnectInd, connectionId, U8)),
    AVC(AVRCP_UNIT_INFO_IND),
    AVC(AVRCP_SUBUNIT_INFO_IND),
    AVC(AVRCP_VENDOR_DEPEND_COMMAND_IND),
    AVC(AVRCP_PASS_THROUGH_IND),
    AVC(AVRCP_METADATA_IND),
    AVC(AVRCP_GROUP_NAVIGATION_IND),
    D(AVRCP_STATUS_IND, "AVRCP_STATUS_IND", AvrcpStatusInd, F(AvrcpStatusInd, connected, U8),
      F(AvrcpStatusInd, connectionId, U8)),
    RESULT(AVRCP_ACTIVATE_CFM),
    RESULT(AVRCP_DEACTIVATE_CFM),
    D(AVRCP_CONNECT_CFM, "AVRCP_CONNECT_CFM", AvrcpConnectCfm, F(AvrcpConnectCfm, result, U8),
      F(AvrcpConnectCfm, addr, ADDR), F(AvrcpConnectCfm, mtu, U16), F(AvrcpConnectCfm, connectionId, U8)),
    AVC(AVRCP_UNIT_INFO_CFM),
    AVC(AVRCP_SUBUNIT_INFO_CFM),
    AVC(AVRCP_VENDOR_DEPEND_CFM),
    AVC(AVRCP_PASS_THROUGH_CFM),
    AVC(AVRCP_METADATA_CFM),
    AVC(AVRCP_GROUP_NAVIGATION_CFM),
    D(AVRCP_SET_QUEUE_CFM, "AVRCP_SET_QUEUE_CFM", AvrcpTypeOnly),
    RESULT(AVRCP_SET_INCOMING_SECURITY_CFM),
    RESULT(AVRCP_SET_OUTGOING_SECURITY_CFM),
};

#undef SERVICE
#undef AVC
#undef RESULT
#undef D
#undef F

// The count is taken from the array itself, so a new row is picked up without another edit.
const StandinPrimTable kAvrcpTable = {AVRCP_PRIM, kAvrcpPrims, sizeof kAvrcpPrims / sizeof kAvrcpPrims[0]};

// Writes two digits per byte, high half first: 0x4A gives digits[4] and digits[10], so "4A". With
// n of 0 the loop never reads p and the result is empty.
std::string hexOf(const void *p, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        uint8_t b = ((const uint8_t *)p)[i];
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// One line per decoded metadata record: its PDU and what the scenarios read.
void recordDecoded(const char *queue, const AvrcpAvcInd *m)
{
    // Filled by the decoder as a separate output; the line below prints the record's own pduId
    // instead.
    uint8_t pduId = 0;
    // The fourth argument tells the decoder the direction: 1 for an indication, 0 for a
    // confirmation. The caller lets no other message type through.
    AvrcpMetadataRecord *r =
        avrcpMetadataDecode(m->frame, m->length, m->ctype, m->type == AVRCP_METADATA_IND ? 1 : 0, &pduId, nullptr);
    // A frame that gives no record leaves no "decoded" line and there is nothing to free.
    if (!r)
        return;
    std::ostringstream line;
    // The int casts make byte-sized values print as numbers. A uint8_t of 0x31 would otherwise
    // appear as the character 1 instead of 49.
    line << queue << " decoded pdu=" << (int)r->pduId << " id=" << (int)r->id << " count=" << r->count
         << " songLength=" << r->songLength << " songPosition=" << r->songPosition
         << " playStatus=" << (int)r->playStatus << " event=" << (int)r->event.eventId
         << " value8=" << (int)r->event.value8 << " value32=" << r->event.value32;
    // The list pointer is tested apart from count, so a record with a count but no texts still
    // prints its count. Texts are written as hex, which keeps spaces and control characters out of
    // the line: bytes 41 42 appear as 4142.
    if (r->texts)
        for (uint16_t i = 0; i < r->count; i++)
            line << " text" << r->texts[i].id << "=" << hexOf(r->texts[i].text, r->texts[i].length);
    standinRecordText(line.str());
    // Comes after the line is complete, because the texts are read out of r.
    avrcpMetadataRecordFree(r);
}

} // namespace

const StandinPrimTable &cmtestAvrcpPrimTable()
{
    return kAvrcpTable;
}

// Takes over the payload: it is freed on return, whatever its type, so the caller must not use it
// again.
void cmtestAvrcpAnswer(const char *queue, void *payload)
{
    // The type is read from the very start of the payload, before it is known which struct the
    // rest follows.
    PrimType t = *(const PrimType *)payload;
    if (t == AVRCP_METADATA_CFM || t == AVRCP_METADATA_IND)
        recordDecoded(queue, (const AvrcpAvcInd *)payload);
    // The decoding above reads the frame through the payload, so it has to come first. This call
    // still needs the whole message, so it must run before pfree gives the block back.
    avrcpFreeUpstreamPrim(payload);
    pfree(payload);
}
