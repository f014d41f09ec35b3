// Request lines of the security application played by the stand-in: the
// security controller's requests and the answers to its indications, e.g.
//   scBuildBondReq queue=hfpApp addr=00:AA:01:00:00:42
//   scBuildPasskeyRes queue=hfpApp accept=1 addr=... pin=configured bond=1 trusted=0
//   scBuildSspCompareRes queue=hfpApp accept=0 addr=... bond=1 trusted=0
// Each is posted to the security controller; `pin=configured` answers with
// the PIN "AT#MN" set, any other value is the PIN's bytes in hex.
#include <cstring>

#include "apps/pbap_app.h"
#include "core/task_table.h"
#include "drivers/profile_managers/security_controller/sc_prim.h"
#include "tests/cm_rig/cmtest_request_rows.h"

namespace {

using Args = StandinArgs;

void to_sc(void *req)
{
    sched_post_message(scQueue, SC_PRIM, req);
}

std::vector<uint8_t> pin_bytes(const Args &a)
{
    if (a.text("pin") == "configured") {
        const char *pin = pbap_getPinCode();
        return std::vector<uint8_t>(pin, pin + strlen(pin));
    }
    return a.bytes("pin");
}

// The four simple-pairing answers share one layout.
using UserResBuilder = ScUserRes *(*)(uint8_t, BdAddr, uint8_t, uint8_t);

CmtestRequestRow user_res(UserResBuilder build)
{
    return {{"accept", "addr", "bond", "trusted"}, [build](const Args &a, QueueId) {
                to_sc(build(a.u8("accept"), a.addr(), a.u8("bond", 1), a.u8("trusted", 0)));
            }};
}

const CmtestRequestRows kScRequests({
    {"scBuildBondReq", {{"addr"}, [](const Args &a, QueueId q) { to_sc(scBuildBondReq(q, a.addr())); }}},
    {"scBuildDebondReq", {{"addr"}, [](const Args &a, QueueId q) { to_sc(scBuildDebondReq(q, a.addr())); }}},
    {"scBuildCancelBondReq", {{"addr"}, [](const Args &a, QueueId q) { to_sc(scBuildCancelBondReq(q, a.addr())); }}},
    {"scBuildActivateReq", {{}, [](const Args &, QueueId q) { to_sc(scBuildActivateReq(q)); }}},
    {"scBuildAuthoriseRes",
     {{"accept", "addr"}, [](const Args &a, QueueId) { to_sc(scBuildAuthoriseRes(a.u8("accept"), a.addr())); }}},
    {"scBuildPasskeyRes",
     {{"accept", "addr", "pin", "bond", "trusted"},
      [](const Args &a, QueueId) {
          std::vector<uint8_t> pin = pin_bytes(a);
          if (pin.size() > 0xFF)
              throw StandinBadArg{"pin longer than 255 bytes"};
          to_sc(scBuildPasskeyRes(a.u8("accept"), a.addr(), (uint8_t)pin.size(), pin.data(), a.u8("bond", 1),
                                  a.u8("trusted", 0)));
      }}},
    {"scBuildSspCompareRes", user_res(scBuildSspCompareRes)},
    {"scBuildSspJustWorksRes", user_res(scBuildSspJustWorksRes)},
    {"scBuildSspNotificationRes", user_res(scBuildSspNotificationRes)},
    {"scBuildSspPairingRes", user_res(scBuildSspPairingRes)},
    // Without a builder: filled as its handler reads it.
    {"SC_ENCRYPTION_REQ",
     {{"addr", "on"},
      [](const Args &a, QueueId q) {
          BdAddr x = a.addr();
          uint8_t on = a.u8("on", 1);
          auto *p = primNew<ScEncryptionReq>(SC_ENCRYPTION_REQ);
          p->queue = q;
          p->on = on;
          p->addr = x;
          to_sc(p);
      }}},
});

} // namespace
