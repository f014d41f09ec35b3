// Request lines of the RFCOMM channels, e.g.
//   cmBuildRegisterReq queue=spp uuid=0x1101
//   cmBuildConnectAbleReq queue=spp channel=1 security=0x0107 uuid=0x1101 accept=0
//   cmBuildConnectReq queue=spp channel=1 handle=0x00010001 security=0x0830 addr=...
//   cmBuildConnectExtReq queue=spp channel=1 remote=3 security=0 addr=...
//   cmBuildReleaseReq queue=spp link=0 channel=1
//   cmBuildCancelConnectReq queue=spp channel=1 addr=...
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_prim.h"
#include "tests/cm_rig/cmtest_request_rows.h"

namespace {

using Args = StandinArgs;

constexpr uint16_t kFrame = 1012; // what every profile asks for

// Builds the list for a register request: one entry when the line has a uuid, otherwise null with
// a count of 0. The list is allocated, and the caller has to free it.
uint32_t *uuid_list(const Args &a, uint8_t *count)
{
    *count = 0;
    if (!a.has("uuid"))
        return nullptr;
    auto *l = static_cast<uint32_t *>(sched_alloc(sizeof(uint32_t)));
    l[0] = a.num("uuid");
    *count = 1;
    return l;
}

// Release and free-server-channel requests go out without the requester's queue; the other rows
// pass it on.
const CmtestRequestRows rows({
    {"cmBuildRegisterReq",
     {{"uuid"},
      [](const Args &a, QueueId q) {
          uint8_t n = 0;
          // The list and its count are filled in by a separate statement, because n must have its
          // final value before the builder call reads it.
          uint32_t *l = uuid_list(a, &n);
          cmtestToCm(cmBuildRegisterReq(q, l, n));
          pfree(l); // the builder copies the list
      }}},
    {"cmBuildFreeServerChannelReq",
     {{"channel"}, [](const Args &a, QueueId) { cmtestToCm(cmBuildFreeServerChannelReq(a.u8("channel"))); }}},
    {"cmBuildConnectAbleReq",
     {{"channel", "security", "uuid", "accept", "cod"},
      [](const Args &a, QueueId q) {
          // The builder's order differs from the line's: class of device and accept flags come
          // first, then the frame size, the channel, security and uuid. Only the channel has no
          // default.
          cmtestToCm(cmBuildConnectAbleReq(q, a.num("cod", 0), a.u16("accept", 0), kFrame, a.u8("channel"),
                                           a.u16("security", 0), a.u16("uuid", 0x1101)));
      }}},
    {"cmBuildCancelConnectAbleReq",
     {{"channel"}, [](const Args &a, QueueId q) { cmtestToCm(cmBuildCancelConnectAbleReq(q, a.u8("channel"))); }}},
    {"cmBuildConnectReq",
     {{"channel", "handle", "security", "addr"},
      [](const Args &a, QueueId q) {
          // Here the peer is described by a handle, which the line must give in full, for example
          // 0x00010001.
          cmtestToCm(cmBuildConnectReq(q, a.u8("channel"), a.num("handle"), kFrame, 0, nullptr, a.u16("security", 0),
                                       a.addr()));
      }}},
    {"cmBuildConnectExtReq",
     {{"channel", "remote", "security", "addr"},
      [](const Args &a, QueueId q) {
          // This variant takes the remote channel number itself in place of a handle, as in
          // remote=3.
          cmtestToCm(cmBuildConnectExtReq(q, a.u8("channel"), a.u8("remote"), kFrame, a.u16("security", 0), a.addr()));
      }}},
    {"cmBuildReleaseReq",
     {{"link", "channel"},
      [](const Args &a, QueueId) { cmtestToCm(cmBuildReleaseReq(a.u8("link"), a.u8("channel"))); }}},
    {"cmBuildCancelConnectReq",
     {{"channel", "addr"},
      [](const Args &a, QueueId q) { cmtestToCm(cmBuildCancelConnectReq(q, a.u8("channel"), a.addr())); }}},
});

} // namespace
