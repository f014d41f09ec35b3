// Request lines of the SPP application's side, posted from the line's queue
// to an SPP instance (to=spp0..spp3), e.g.
//   sppBuildActivateReq queue=sppApp to=spp0 name=iphone role=0
//   sppBuildConnectReq queue=sppApp to=spp1 addr=... uuid=EC884348CD4140A29727575D50BF1FD3
//   sppBuildConnectReq queue=sppApp to=spp1 addr=...          (a plain serial connect)
//   sppBuildServiceNameRes queue=sppApp to=spp1 handle=0x00010002 accept=1
//   sppBuildDataReq queue=sppApp to=spp0 data=41540D
//   sppBuildDataRes queue=sppApp to=spp0
//   sppBuildDisconnectReq queue=sppApp to=spp0
//   sppCancelConnectReq queue=sppApp to=spp1
//   sppBuildDeactivateReq queue=sppApp to=spp0
//   sppSetSecurityReq queue=sppApp to=spp0 which=in level=4
#include <cstring>

#include "core/task_table.h"
#include "profiles/spp_prim.h"
#include "tests/cm_rig/cmtest_request_rows.h"
#include "tests/cm_rig/cmtest_standin.h"

namespace {

using Args = StandinArgs;

QueueId instance(const Args &a)
{
    // The target comes from to, which is separate from the line's queue; that one reaches a
    // request only through the builders that take q.
    const std::string &name = a.text("to");
    QueueId q = cmtestQueueByName(name);
    // The SPP instances occupy four consecutive queue ids starting at sppQueue, so spp3 is
    // sppQueue + 3. This range check depends on those rows staying adjacent and in order in the
    // task table. A name that matches no row is refused by its own test, whatever number
    // QUEUE_ID_NONE has.
    if (q == QUEUE_ID_NONE || q < sppQueue || q > sppQueue + 3)
        throw StandinBadArg{"to names no SPP instance: " + name};
    return q;
}

void toSpp(const Args &a, void *req)
{
    // The message class must be SPP_PRIM, since a receiver picks its decoding by class before it
    // looks at the type inside the request.
    sched_post_message(instance(a), SPP_PRIM, req);
}

const CmtestRequestRows rows({
    {"sppBuildActivateReq",
     {{"to", "name", "role", "accept"},
      [](const Args &a, QueueId q) {
          const std::string &name = a.text("name");
          toSpp(a, sppBuildActivateReq(q, a.u16("accept", 0), a.u8("role", 0), name.c_str()));
      }}},
    {"sppBuildDeactivateReq",
     {{"to"}, [](const Args &a, QueueId q) { toSpp(a, sppBuildDeactivateReq(q)); }}},
    {"sppBuildConnectReq",
     {{"to", "addr", "uuid", "role", "security"},
      [](const Args &a, QueueId q) {
          // The vector stays empty when the line has no uuid, and the builder is then handed
          // nullptr, which makes the plain serial connect. It is declared outside the if because
          // its data pointer must still be valid during the builder call.
          std::vector<uint8_t> uuid;
          if (a.has("uuid"))
              uuid = a.bytes("uuid", 16);
          toSpp(a, sppBuildConnectReq(q, a.addr(), a.u8("role", 0), 0, nullptr, uuid.empty() ? nullptr : uuid.data(),
                                      a.u16("security", 0x0830)));
      }}},
    {"sppBuildServiceNameRes",
     {{"to", "handle", "accept"},
      [](const Args &a, QueueId) { toSpp(a, sppBuildServiceNameRes(a.num("handle"), a.u8("accept", 1))); }}},
    {"sppBuildDataReq",
     {{"to", "data"},
      [](const Args &a, QueueId) {
          // Hex text becomes raw bytes: data=41540D gives the three bytes 41 54 0D and a length of
          // 3. More than 65535 bytes would not fit the uint16_t length, and the check comes before
          // the allocation so that a refused line allocates nothing.
          std::vector<uint8_t> d = a.bytes("data");
          if (d.empty() || d.size() > 0xFFFF)
              throw StandinBadArg{"data needs 1 to 65535 bytes"};
          // The size is at least 1 here, so no minimum is needed for the allocation. The block
          // goes into the request together with its length and is not freed here.
          auto *buf = static_cast<uint8_t *>(sched_alloc(d.size()));
          memcpy(buf, d.data(), d.size());
          toSpp(a, sppBuildDataReq((uint16_t)d.size(), buf));
      }}},
    {"sppBuildDataRes", {{"to"}, [](const Args &a, QueueId) { toSpp(a, sppBuildDataRes()); }}},
    {"sppBuildDisconnectReq", {{"to"}, [](const Args &a, QueueId) { toSpp(a, sppBuildDisconnectReq()); }}},
    {"sppCancelConnectReq",
     {{"to"},
      [](const Args &a, QueueId) {
          // This request carries nothing but its type, so the bare type struct is enough.
          auto *m = primNew<SppTypeOnly>(SPP_CANCEL_CONNECT_REQ);
          toSpp(a, m);
      }}},
    {"sppSetSecurityReq",
     {{"to", "which", "level"},
      [](const Args &a, QueueId q) {
          const std::string &which = a.text("which");
          // Checked before primNew, because the choice of type below treats anything other than
          // "in" as outgoing.
          if (which != "in" && which != "out")
              throw StandinBadArg{"which is in or out"};
          // Both directions share one struct and differ only in the message type.
          auto *m = primNew<SppSetSecurityReq>(which == "in" ? SPP_SET_INCOMING_SECURITY_REQ
                                                                : SPP_SET_OUTGOING_SECURITY_REQ);
          // The message is filled in by hand here, so the line's queue has to be stored
          // explicitly; elsewhere a builder is given it.
          m->queue = q;
          m->level = a.u8("level");
          toSpp(a, m);
      }}},
    {"sppBuildGetInstancesQidReq",
     {{"to"}, [](const Args &a, QueueId q) { toSpp(a, sppBuildGetInstancesQidReq(q)); }}},
});

} // namespace
