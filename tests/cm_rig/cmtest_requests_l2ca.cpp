// Request lines of the L2CAP channel requests, e.g.
//   cmBuildL2caConnectAbleReq queue=pbapApp psm=0x19 security=0x0107 uuid=0x110D
//   cmBuildL2caConnectReq queue=pbapApp addr=... psm=0x19 remotePsm=0x19 security=0x0830
//   cmBuildL2caDataReq queue=pbapApp cid=0x40 hex=0102...
#include <cstring>

#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "tests/cm_rig/cmtest_request_rows.h"

namespace {

using Args = StandinArgs;

// Moves the bytes into a scheduler block that can outlive the vector. No bytes means no block: the
// result is null, which goes with a length of 0.
uint8_t *copy(const std::vector<uint8_t> &b)
{
    if (b.empty())
        return nullptr;
    auto *p = static_cast<uint8_t *>(sched_alloc(b.size()));
    memcpy(p, b.data(), b.size());
    return p;
}

const CmtestRequestRows rows({
    {"cmBuildL2caRegisterReq",
     {{"psm", "uuid"},
      [](const Args &a, QueueId q) {
          // 0 stands for "no UUID", whether it was given or left out.
          uint32_t uuid = a.num("uuid", 0);
          // With a UUID the constructor gets a list of one, otherwise null and a count of 0. The
          // list is the local variable itself, so it is valid only until the lambda returns.
          cmtestToCm(cmBuildL2caRegisterReq(q, a.u16("psm"), uuid ? &uuid : nullptr, uuid ? 1 : 0));
      }}},
    {"cmBuildL2caConnectAbleReq",
     {{"psm", "security", "uuid", "mtu"},
      [](const Args &a, QueueId q) {
          CmL2caConnectAbleReq *r = cmBuildL2caConnectAbleReq(q, a.u16("psm"), 0, a.u16("security", 0),
                                                              a.u16("uuid", 0));
          // The value already in the request serves as the fallback, so a line without mtu= keeps
          // what the constructor chose.
          r->mtu = a.u16("mtu", r->mtu);
          cmtestToCm(r);
      }}},
    {"cmBuildL2caCancelConnectAbleReq",
     {{"psm"}, [](const Args &a, QueueId q) { cmtestToCm(cmBuildL2caCancelConnectAbleReq(q, a.u16("psm"))); }}},
    {"cmBuildL2caConnectReq",
     {{"addr", "psm", "remotePsm", "security", "mtu"},
      [](const Args &a, QueueId q) {
          // Read first because it is also the fallback for remotePsm: psm=0x19 alone gives 0x19 on
          // both sides.
          uint16_t psm = a.u16("psm");
          CmL2caConnectReq *r =
              cmBuildL2caConnectReq(q, a.addr(), psm, a.u16("remotePsm", psm), a.u16("security", 0));
          // Overrides the constructor's MTU only when the line gives one.
          r->mtu = a.u16("mtu", r->mtu);
          cmtestToCm(r);
      }}},
    {"cmBuildL2caCancelConnectReq",
     {{"addr", "psm"},
      [](const Args &a, QueueId q) { cmtestToCm(cmBuildL2caCancelConnectReq(q, a.addr(), a.u16("psm"))); }}},
    {"cmBuildL2caReleaseReq", {{"cid"}, [](const Args &a, QueueId) { cmtestToCm(cmBuildL2caReleaseReq(a.u16("cid"))); }}},
    {"cmBuildL2caDataReq",
     {{"cid", "hex"},
      [](const Args &a, QueueId) {
          // hex=0102 gives a length of 2 and a two-byte block. The request carries copy(b) and not
          // b.data(), because b ends with the lambda while the request is still on its way.
          std::vector<uint8_t> b = a.bytes("hex");
          cmtestToCm(cmBuildL2caDataReq(a.u16("cid"), (uint16_t)b.size(), copy(b)));
      }}},
});

} // namespace
