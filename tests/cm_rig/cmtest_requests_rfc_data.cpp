// Request lines of the RFCOMM data path: data, its acknowledgement, modem
// status and the answer to a port negotiation, e.g.
//   cmBuildDataReq queue=spp linkId=0 serverChannel=1 data=41540D
//   cmBuildDataRes queue=spp linkId=0 serverChannel=1
//   cmBuildPortnegRes queue=spp serverChannel=1 linkId=0 port=0703000000001113FF3F
#include <cstring>

#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "tests/cm_rig/cmtest_request_rows.h"

namespace {

using Args = StandinArgs;

static const CmtestRequestRows kRfcDataRows({
    {"cmBuildDataReq",
     {{"linkId", "serverChannel", "data"},
      [](const Args &a, QueueId) {
          uint8_t linkId = a.u8("linkId"), channel = a.u8("serverChannel");
          std::vector<uint8_t> d = a.bytes("data");
          if (d.empty() || d.size() > 0xFFFF)
              throw StandinBadArg{"data needs 1 to 65535 bytes"};
          auto *buf = static_cast<uint8_t *>(sched_alloc(d.size()));
          memcpy(buf, d.data(), d.size());
          cmtestToCm(cmBuildDataReq(linkId, channel, (uint16_t)d.size(), buf));
      }}},
    {"cmBuildDataRes",
     {{"linkId", "serverChannel"},
      [](const Args &a, QueueId) { cmtestToCm(cmBuildDataRes(a.u8("linkId"), a.u8("serverChannel"))); }}},
    {"cmBuildControlReq",
     {{"linkId", "serverChannel", "modemStatus", "breakValue"},
      [](const Args &a, QueueId) {
          cmtestToCm(cmBuildControlReq(a.u8("linkId"), a.u8("serverChannel"), a.u8("modemStatus"),
                                       a.u8("breakValue", 0)));
      }}},
    {"cmBuildPortnegRes",
     {{"serverChannel", "linkId", "port"},
      [](const Args &a, QueueId) {
          // The parameters as they lie in memory: eight bytes, then the mask low byte first.
          std::vector<uint8_t> b = a.bytes("port", sizeof(RfcPortParams));
          RfcPortParams port;
          memcpy(&port, b.data(), sizeof port);
          cmtestToCm(cmBuildPortnegRes(a.u8("serverChannel"), a.u8("linkId"), &port));
      }}},
});

} // namespace
