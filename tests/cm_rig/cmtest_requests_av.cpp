// Request lines of the A2DP application played by the stand-in: the AV
// manager's requests and responses, posted to avQueue with the line's queue
// as the application, e.g.
//   avBuildSetSecurityReq queue=a2dpApp type=22 level=4
//   avBuildActivateReq queue=a2dpApp role=1
//   avBuildConnectReq queue=a2dpApp addr=... role=1
//   avBuildDiscoverReq queue=a2dpApp connection=0 label=1
//   avBuildSetConfigurationReq queue=a2dpApp connection=0 label=3 remote=1 local=1 caps=07060000ff0202fa
//   avBuildDiscoverRes queue=a2dpApp connection=0 label=1 error=0 entries=01000001
//   AV_START_REQ queue=a2dpApp label=5 streams=00
//   avBuildMediaPacketReq queue=a2dpApp stream=0 type=96 timestamp=0 data=9c...
// Hex fields (caps, data, entries: four bytes per stream endpoint, streams:
// one index each) may be left out for none. Also the rows of the AV answers
// the record reads.
#include <cstring>

#include "core/task_table.h"
#include "profiles/av_inst.h"
#include "tests/cm_rig/cmtest_request_rows.h"
#include "tests/dm_rig/standin_prim_table.h"

namespace {

using Args = StandinArgs;

// Plays the A2DP application towards the AV manager: script lines become AV requests and
// responses, and a table describes the messages that come back. The rows register themselves in
// the shared request map before main, so cmtestRequest finds them by name and calls them with the
// parsed fields and the line's queue. Each row reads its fields, calls an avBuild function and
// passes the result here to be posted to avQueue. Optional hex fields go through hex and ptr,
// which turn a missing field into length zero and a null pointer. The answer rows leave through
// cmtestAvPrimTable.
void to_av(void *msg)
{
    sched_post_message(avQueue, AV_PRIM, msg);
}

// Reads an optional hex field, where a missing one gives an empty vector. max is the largest
// length the caller can pass on, so each caller picks it from the width of the count or length it
// fills; the casts after these calls depend on it.
std::vector<uint8_t> hex(const Args &a, const char *name, size_t max)
{
    std::vector<uint8_t> b = a.has(name) ? a.bytes(name) : std::vector<uint8_t>();
    if (b.size() > max)
        throw StandinBadArg{std::string(name) + " too long"};
    return b;
}

// Gives the builders a definite null pointer for an empty list, since data() of an empty vector
// may or may not be null. The result points into b, so b has to stay alive and unchanged until the
// builder has returned.
const uint8_t *ptr(const std::vector<uint8_t> &b)
{
    return b.empty() ? nullptr : b.data();
}

void stream_req(PrimType type, const Args &a)
{
    // The declarators are evaluated from left to right, so when both fields are bad it is stream
    // that gets reported. As arguments of one call their order would be unspecified. The other
    // rows that read several fields into locals first gain the same.
    uint8_t stream = a.u8("stream"), label = a.u8("label");
    to_av(avBuildStreamReq(type, stream, label));
}

void list_req(PrimType type, const Args &a)
{
    uint8_t label = a.u8("label");
    // One byte per stream index, so the byte count is also the stream count and must fit in 8
    // bits. streams=00 means one stream with index 0; leaving the field out means no streams.
    std::vector<uint8_t> streams = hex(a, "streams", 255);
    to_av(avBuildStreamListReq(type, label, (uint8_t)streams.size(), ptr(streams)));
}

void list_res(PrimType type, const Args &a)
{
    // Only label is required. Without error and failing, both are 0 and the answer still goes
    // through the reject builders below.
    uint8_t label = a.u8("label"), error = a.u8("error", 0), failing = a.u8("failing", 0);
    std::vector<uint8_t> streams = hex(a, "streams", 255);
    // Any type other than AV_START_RES is treated as a suspend answer. That holds for the two
    // callers, which pass AV_START_RES and AV_SUSPEND_RES; a third type would need its own branch.
    if (type == AV_START_RES)
        to_av(avBuildStartRejectRes(label, error, failing, (uint8_t)streams.size(), ptr(streams)));
    else
        to_av(avBuildSuspendRejectRes(label, error, failing, (uint8_t)streams.size(), ptr(streams)));
}

// Functions that leave the QueueId unnamed build messages that take no application queue, because
// they go by connection, stream or label, or apply to the manager as a whole. The line must still
// carry a known queue, as cmtestRequest checks that before any row runs.
const CmtestRequestRows kRows({
    {"avBuildActivateReq", {{"role"}, [](const Args &a, QueueId q) { to_av(avBuildActivateReq(q, a.u16("role"))); }}},
    {"avBuildDeactivateReq", {{"role"}, [](const Args &a, QueueId) { to_av(avBuildDeactivateReq(a.u16("role"))); }}},
    {"avBuildConnectReq",
     {{"addr", "role"},
      [](const Args &a, QueueId q) {
          BdAddr addr = a.addr();
          // A line without role connects with AV_ROLE_A2DP_SINK, whereas the activate and
          // deactivate rows give role no default.
          to_av(avBuildConnectReq(q, addr, a.u16("role", AV_ROLE_A2DP_SINK)));
      }}},
    {"avBuildConnectCancelReq",
     {{"addr"}, [](const Args &a, QueueId q) { to_av(avBuildConnectCancelReq(q, a.addr())); }}},
    {"avBuildDisconnectReq",
     {{"connection"}, [](const Args &a, QueueId) { to_av(avBuildDisconnectReq(a.u8("connection"))); }}},
    {"avBuildSetSecurityReq",
     {{"type", "level"},
      [](const Args &a, QueueId q) {
          PrimType type = a.u16("type");
          // One builder serves both directions and takes the type as a plain number from the line,
          // so this check keeps a line from producing some other AV message under this name. The
          // text repeats the two values as digits and has to follow if the constants change.
          if (type != AV_SET_INCOMING_SECURITY_REQ && type != AV_SET_OUTGOING_SECURITY_REQ)
              throw StandinBadArg{"type is 22 or 23"};
          to_av(avBuildSetSecurityReq(type, q, a.u8("level")));
      }}},
    {"avBuildSetMediaQueueReq", {{}, [](const Args &, QueueId q) { to_av(avBuildSetMediaQueueReq(q)); }}},
    {"avBuildSetMediaConfirmIntervalReq",
     {{"interval"}, [](const Args &a, QueueId) { to_av(avBuildSetMediaConfirmIntervalReq(a.u16("interval"))); }}},
    {"avBuildDiscoverReq",
     {{"connection", "label"},
      [](const Args &a, QueueId) {
          uint8_t connection = a.u8("connection"), label = a.u8("label");
          to_av(avBuildDiscoverReq(connection, label));
      }}},
    {"avBuildGetCapabilitiesReq",
     {{"connection", "label", "seid"},
      [](const Args &a, QueueId) {
          uint8_t connection = a.u8("connection"), label = a.u8("label"), seid = a.u8("seid");
          to_av(avBuildGetCapabilitiesReq(connection, label, seid));
      }}},
    {"avBuildSetConfigurationReq",
     {{"connection", "label", "remote", "local", "caps"},
      [](const Args &a, QueueId) {
          uint8_t connection = a.u8("connection"), label = a.u8("label"), remote = a.u8("remote"),
                  local = a.u8("local");
          // The length is cast to 16 bits in the call below. The limit of 65535 keeps that exact;
          // 65536 bytes would be announced as 0.
          std::vector<uint8_t> caps = hex(a, "caps", 0xFFFF);
          to_av(avBuildSetConfigurationReq(connection, label, remote, local, (uint16_t)caps.size(), ptr(caps)));
      }}},
    {"AV_GET_CONFIGURATION_REQ", {{"stream", "label"}, [](const Args &a, QueueId) { stream_req(AV_GET_CONFIGURATION_REQ, a); }}},
    {"AV_OPEN_REQ", {{"stream", "label"}, [](const Args &a, QueueId) { stream_req(AV_OPEN_REQ, a); }}},
    {"AV_CLOSE_REQ", {{"stream", "label"}, [](const Args &a, QueueId) { stream_req(AV_CLOSE_REQ, a); }}},
    {"AV_ABORT_REQ", {{"stream", "label"}, [](const Args &a, QueueId) { stream_req(AV_ABORT_REQ, a); }}},
    {"AV_START_REQ", {{"label", "streams"}, [](const Args &a, QueueId) { list_req(AV_START_REQ, a); }}},
    {"AV_SUSPEND_REQ", {{"label", "streams"}, [](const Args &a, QueueId) { list_req(AV_SUSPEND_REQ, a); }}},
    {"avBuildDiscoverRes",
     {{"connection", "label", "error", "entries"},
      [](const Args &a, QueueId) {
          uint8_t connection = a.u8("connection"), label = a.u8("label"), error = a.u8("error", 0);
          // The entry count is sent as one byte, so the limit is 255 whole entries: 1020 bytes at
          // four bytes each.
          std::vector<uint8_t> entries = hex(a, "entries", 255 * sizeof(AvSepEntry));
          // A partial entry would be dropped by the division below. Eight bytes pass as two
          // entries, while six leave a remainder of 2 and are refused.
          if (entries.size() % sizeof(AvSepEntry))
              throw StandinBadArg{"entries are four bytes each"};
          // The builder takes a number of entries, not of bytes: entries=01000001 gives 4 / 4 = 1.
          // The raw bytes are viewed as AvSepEntry, so the script has to write them in that
          // struct's memory layout.
          to_av(avBuildDiscoverRes(connection, label, error, (uint8_t)(entries.size() / sizeof(AvSepEntry)),
                                   (const AvSepEntry *)ptr(entries)));
      }}},
    {"avBuildGetCapabilitiesRes",
     {{"connection", "label", "error", "caps"},
      [](const Args &a, QueueId) {
          uint8_t connection = a.u8("connection"), label = a.u8("label"), error = a.u8("error", 0);
          std::vector<uint8_t> caps = hex(a, "caps", 0xFFFF);
          // A non-zero error selects the reject message, which has no room for capabilities. caps
          // is still read and checked before this, so a malformed value fails the line even when
          // it would not be sent.
          if (error)
              to_av(avBuildGetCapabilitiesRejectRes(connection, label, error));
          else
              to_av(avBuildGetCapabilitiesAcceptRes(connection, label, (uint16_t)caps.size(), ptr(caps)));
      }}},
    {"avBuildSetConfigurationRes",
     {{"stream", "label", "error", "category"},
      [](const Args &a, QueueId) {
          // Unlike the capabilities answer, there is no separate accept branch: with error and
          // category left out, the same builder is called with 0 for both.
          uint8_t stream = a.u8("stream"), label = a.u8("label"), error = a.u8("error", 0),
                  category = a.u8("category", 0);
          to_av(avBuildSetConfigurationRejectRes(stream, label, error, category));
      }}},
    {"avBuildOpenRes",
     {{"stream", "label", "error"},
      [](const Args &a, QueueId) {
          uint8_t stream = a.u8("stream"), label = a.u8("label"), error = a.u8("error", 0);
          to_av(avBuildOpenRejectRes(stream, label, error));
      }}},
    {"avBuildCloseRes",
     {{"stream", "label", "error"},
      [](const Args &a, QueueId) {
          uint8_t stream = a.u8("stream"), label = a.u8("label"), error = a.u8("error", 0);
          to_av(avBuildCloseRejectRes(stream, label, error));
      }}},
    {"avBuildStartRes", {{"label", "error", "failing", "streams"}, [](const Args &a, QueueId) { list_res(AV_START_RES, a); }}},
    {"avBuildSuspendRes",
     {{"label", "error", "failing", "streams"}, [](const Args &a, QueueId) { list_res(AV_SUSPEND_RES, a); }}},
    {"avBuildAbortRes",
     {{"stream", "label"},
      [](const Args &a, QueueId) {
          uint8_t stream = a.u8("stream"), label = a.u8("label");
          to_av(avBuildAbortRes(stream, label));
      }}},
    {"avBuildMediaPacketReq",
     {{"stream", "type", "marker", "timestamp", "data"},
      [](const Args &a, QueueId) {
          uint8_t stream = a.u8("stream"), type = a.u8("type", 96), marker = a.u8("marker", 0);
          uint32_t timestamp = a.num("timestamp", 0);
          // The 16-bit packet length also covers the 12 bytes in front of the payload, so the
          // payload may have at most 65523 bytes: 65523 + 12 = 65535.
          std::vector<uint8_t> data = hex(a, "data", 0xFFFF - 12);
          // The payload starts at offset 12, so three data bytes make a 15-byte packet with the
          // payload at 12 to 14. The first 12 bytes are not written here; marker, type and
          // timestamp go to the builder as arguments.
          uint8_t *packet = (uint8_t *)sched_alloc(12 + data.size());
          // Copying from an empty vector could hand memcpy a null pointer, which is not allowed
          // even for a size of 0.
          if (!data.empty())
              memcpy(packet + 12, data.data(), data.size());
          to_av(avBuildMediaPacketReq(stream, 0, marker, type, timestamp, (uint16_t)(12 + data.size()), packet));
      }}},
});

// Short aliases for the table below only. They are undefined right after it so that such brief
// names cannot replace identifiers in later code.
#define F STANDIN_F
#define D STANDIN_D
// B and B8 take the struct, the member with the bytes and the member with their length. In the
// rows below, B goes with length and B8 with count.
#define B STANDIN_B
#define B8 STANDIN_B8

// Some structs serve several types, so a change to one touches more than one row: AvStreamInd
// carries four indications and also AV_ABORT_CFM, AvStartCfm carries the start and suspend
// confirmations, and AvResultCfm those of activate, deactivate and both security requests.
// AV_DISCOVER_CFM records only how many endpoints were reported, not the entries themselves.
const StandinPrimDesc kAvPrims[] = {
    D(AV_CONNECT_IND, "AV_CONNECT_IND", AvConnectInd, F(AvConnectInd, connection, U8), F(AvConnectInd, addr, ADDR)),
    D(AV_DISCONNECT_IND, "AV_DISCONNECT_IND", AvDisconnectInd, F(AvDisconnectInd, connection, U8),
      F(AvDisconnectInd, reason, U8)),
    D(AV_DISCOVER_IND, "AV_DISCOVER_IND", AvDiscoverInd, F(AvDiscoverInd, connection, U8), F(AvDiscoverInd, label, U8)),
    D(AV_GET_CAPABILITIES_IND, "AV_GET_CAPABILITIES_IND", AvGetCapabilitiesInd,
      F(AvGetCapabilitiesInd, connection, U8), F(AvGetCapabilitiesInd, label, U8),
      F(AvGetCapabilitiesInd, localSeid, U8)),
    D(AV_SET_CONFIGURATION_IND, "AV_SET_CONFIGURATION_IND", AvSetConfigurationInd,
      F(AvSetConfigurationInd, connection, U8), F(AvSetConfigurationInd, label, U8),
      F(AvSetConfigurationInd, stream, U8), F(AvSetConfigurationInd, localSeid, U8),
      F(AvSetConfigurationInd, remoteSeid, U8), B(AvSetConfigurationInd, capabilities, length)),
    D(AV_GET_CONFIGURATION_IND, "AV_GET_CONFIGURATION_IND", AvStreamInd, F(AvStreamInd, stream, U8),
      F(AvStreamInd, label, U8)),
    D(AV_RECONFIGURE_IND, "AV_RECONFIGURE_IND", AvStreamDataInd, F(AvStreamDataInd, stream, U8),
      F(AvStreamDataInd, label, U8), B(AvStreamDataInd, data, length)),
    D(AV_OPEN_IND, "AV_OPEN_IND", AvStreamInd, F(AvStreamInd, stream, U8), F(AvStreamInd, label, U8)),
    D(AV_START_IND, "AV_START_IND", AvStreamListInd, F(AvStreamListInd, label, U8), B8(AvStreamListInd, streams, count)),
    D(AV_CLOSE_IND, "AV_CLOSE_IND", AvStreamInd, F(AvStreamInd, stream, U8), F(AvStreamInd, label, U8)),
    D(AV_SUSPEND_IND, "AV_SUSPEND_IND", AvStreamListInd, F(AvStreamListInd, label, U8),
      B8(AvStreamListInd, streams, count)),
    D(AV_ABORT_IND, "AV_ABORT_IND", AvStreamInd, F(AvStreamInd, stream, U8), F(AvStreamInd, label, U8)),
    D(AV_SECURITY_CONTROL_IND, "AV_SECURITY_CONTROL_IND", AvStreamDataInd, F(AvStreamDataInd, stream, U8),
      F(AvStreamDataInd, label, U8), B(AvStreamDataInd, data, length)),
    D(AV_MEDIA_PACKET_IND, "AV_MEDIA_PACKET_IND", AvMediaPacketInd, F(AvMediaPacketInd, stream, U8),
      F(AvMediaPacketInd, length, U16), B(AvMediaPacketInd, packet, length)),
    D(AV_MEDIA_PACKET_CFM, "AV_MEDIA_PACKET_CFM", AvMediaPacketCfm, F(AvMediaPacketCfm, stream, U8),
      F(AvMediaPacketCfm, level, U16)),
    D(AV_MEDIA_MTU_IND, "AV_MEDIA_MTU_IND", AvMediaMtuInd, F(AvMediaMtuInd, stream, U8), F(AvMediaMtuInd, mtu, U16)),
    D(AV_STREAM_STATE_IND, "AV_STREAM_STATE_IND", AvStreamStateInd, F(AvStreamStateInd, index, U8),
      F(AvStreamStateInd, event, U16), F(AvStreamStateInd, value, U16), F(AvStreamStateInd, appQueue, U16)),
    D(AV_ACTIVATE_CFM, "AV_ACTIVATE_CFM", AvResultCfm, F(AvResultCfm, result, U8)),
    D(AV_DEACTIVATE_CFM, "AV_DEACTIVATE_CFM", AvResultCfm, F(AvResultCfm, result, U8)),
    D(AV_CONNECT_CFM, "AV_CONNECT_CFM", AvConnectCfm, F(AvConnectCfm, result, U8), F(AvConnectCfm, connection, U8),
      F(AvConnectCfm, addr, ADDR), F(AvConnectCfm, mtu, U16)),
    D(AV_DISCOVER_CFM, "AV_DISCOVER_CFM", AvDiscoverCfm, F(AvDiscoverCfm, connection, U8),
      F(AvDiscoverCfm, label, U8), F(AvDiscoverCfm, result, U8), F(AvDiscoverCfm, count, U8)),
    D(AV_GET_CAPABILITIES_CFM, "AV_GET_CAPABILITIES_CFM", AvGetCapabilitiesCfm,
      F(AvGetCapabilitiesCfm, connection, U8), F(AvGetCapabilitiesCfm, label, U8),
      F(AvGetCapabilitiesCfm, result, U8), B(AvGetCapabilitiesCfm, capabilities, length)),
    D(AV_SET_CONFIGURATION_CFM, "AV_SET_CONFIGURATION_CFM", AvSetConfigurationCfm,
      F(AvSetConfigurationCfm, connection, U8), F(AvSetConfigurationCfm, label, U8),
      F(AvSetConfigurationCfm, result, U8), F(AvSetConfigurationCfm, stream, U8),
      F(AvSetConfigurationCfm, category, U8)),
    D(AV_GET_CONFIGURATION_CFM, "AV_GET_CONFIGURATION_CFM", AvGetConfigurationCfm,
      F(AvGetConfigurationCfm, label, U8), F(AvGetConfigurationCfm, result, U8), B(AvGetConfigurationCfm, data, length)),
    D(AV_RECONFIGURE_CFM, "AV_RECONFIGURE_CFM", AvReconfigureCfm, F(AvReconfigureCfm, label, U8),
      F(AvReconfigureCfm, result, U8), F(AvReconfigureCfm, category, U8)),
    D(AV_OPEN_CFM, "AV_OPEN_CFM", AvOpenCfm, F(AvOpenCfm, stream, U8), F(AvOpenCfm, label, U8),
      F(AvOpenCfm, result, U8)),
    D(AV_START_CFM, "AV_START_CFM", AvStartCfm, F(AvStartCfm, connection, U8), F(AvStartCfm, label, U8),
      F(AvStartCfm, result, U8), F(AvStartCfm, stream, U8)),
    D(AV_CLOSE_CFM, "AV_CLOSE_CFM", AvCloseCfm, F(AvCloseCfm, label, U8), F(AvCloseCfm, result, U8),
      F(AvCloseCfm, stream, U8)),
    D(AV_SUSPEND_CFM, "AV_SUSPEND_CFM", AvStartCfm, F(AvStartCfm, connection, U8), F(AvStartCfm, label, U8),
      F(AvStartCfm, result, U8), F(AvStartCfm, stream, U8)),
    D(AV_ABORT_CFM, "AV_ABORT_CFM", AvStreamInd, F(AvStreamInd, stream, U8), F(AvStreamInd, label, U8)),
    D(AV_SECURITY_CONTROL_CFM, "AV_SECURITY_CONTROL_CFM", AvSecurityControlCfm, F(AvSecurityControlCfm, stream, U8),
      F(AvSecurityControlCfm, label, U8), F(AvSecurityControlCfm, result, U8), B(AvSecurityControlCfm, data, length)),
    D(AV_SET_MEDIA_QUEUE_CFM, "AV_SET_MEDIA_QUEUE_CFM", AvTypeOnly),
    D(AV_SET_INCOMING_SECURITY_CFM, "AV_SET_INCOMING_SECURITY_CFM", AvResultCfm, F(AvResultCfm, result, U8)),
    D(AV_SET_OUTGOING_SECURITY_CFM, "AV_SET_OUTGOING_SECURITY_CFM", AvResultCfm, F(AvResultCfm, result, U8)),
};

#undef B8
#undef B
#undef D
#undef F

// AV_PRIM is the class to_av posts with, so the table covers the answers in that same class. The
// row count follows from the array size and needs no upkeep.
const StandinPrimTable kAvTable = {AV_PRIM, kAvPrims, sizeof kAvPrims / sizeof kAvPrims[0]};

} // namespace

// kAvTable sits in an unnamed namespace and cannot be named from other files, so this function is
// the way to it. cmtest_prims.cpp keeps the address of the returned table, which therefore has to
// remain a static object.
const StandinPrimTable &cmtestAvPrimTable()
{
    return kAvTable;
}
