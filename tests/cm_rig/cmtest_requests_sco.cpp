// Request lines of SCO on profile links, the link policy and role requests, e.g.
//   cmBuildRfcScoConnectReq queue=hfpApp linkId=1 serverChannel=3 index=255 packets=0x038C packets2=0x0004
//   CM_L2CA_SCO_CONNECT_REQ queue=hfpApp cid=0x0040 index=255 packets=0x038C
//   cmBuildRfcScoAcceptPrepareReq queue=hfpApp linkId=1 serverChannel=3 packetTypes=0x0388
//   cmBuildRfcScoRenegotiateReq queue=hfpApp linkId=1 serverChannel=3 index=0 allow=0
//   CM_READ_LINK_POLICY_SETTINGS_REQ queue=hfpApp addr=00:11:22:33:44:55
// A parameter entry carries the bandwidth 8000 both ways, the voice setting
// 0x0060 and the latency and retransmission effort given (12 and 2 by default).
#include "drivers/profile_managers/connection_manager/cm_link_policy.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"
#include "tests/cm_rig/cmtest_request_rows.h"

namespace {

using Args = StandinArgs;

// The values of one or two parameter entries as read from the line. Holding them here separates
// parsing, which can throw, from allocation. Only the packet types differ between the entries;
// latency and effort are shared.
struct Entries {
    uint32_t packets[2];
    uint16_t count;
    uint16_t latency;
    uint8_t retx;
};

// Read before anything is allocated: a bad line throws.
Entries entries(const Args &a)
{
    // The presence of packets2 decides the count, not its value: packets=0x038C packets2=0x0004
    // gives two entries, packets alone gives one, and packets2=0 still gives two.
    Entries e = {{a.num("packets"), a.num("packets2", 0)}, (uint16_t)(a.has("packets2") ? 2 : 1),
                 a.u16("latency", 12), a.u8("retx", 2)};
    return e;
}

// Turns the parsed values into an allocated list. The length goes out through used, which the add
// helper also needs on each call, so the caller passes the variable or message member that is to
// hold the final value.
ScoParamEntry *entry_list(const Entries &e, uint16_t *used)
{
    ScoParamEntry *list = nullptr;
    // Needed for the allocation call only; nothing reads it afterwards.
    uint16_t total = 0;
    // Room for all entries is requested up front, since the loop adds to this one list.
    cmScoParamListAlloc(&list, used, &total, e.count);
    for (uint16_t i = 0; i < e.count; ++i)
        cmScoParamListAdd(list, used, e.packets[i], 8000, 8000, e.latency, 0x0060, e.retx);
    return list;
}

// Rows named after a builder call it; rows named after a message type fill the structure by hand.
// In the latter the arguments are read into locals before primNew, because a bad argument throws
// and the new message would then be left with no owner.
static const CmtestRequestRows kScoRows({
    {"cmBuildRfcScoConnectReq",
     {{"linkId", "serverChannel", "index", "allow", "packets", "packets2", "latency", "retx"},
      [](const Args &a, QueueId q) {
          uint8_t linkId = a.u8("linkId"), channel = a.u8("serverChannel");
          uint8_t index = a.u8("index", 0), allow = a.u8("allow", 0);
          // Parsed before entry_list allocates anything, as are the four values above.
          Entries e = entries(a);
          uint16_t used = 0;
          // Kept apart from the builder call on purpose. The order in which arguments are
          // evaluated is not fixed, so with entry_list nested in the call, used could be read
          // while it is still 0.
          ScoParamEntry *list = entry_list(e, &used);
          cmtestToCm(cmBuildRfcScoConnectReq(q, linkId, channel, index, allow, used, list));
      }}},
    {"cmBuildRfcScoDisconnectReq",
     {{"linkId", "serverChannel"},
      [](const Args &a, QueueId q) {
          cmtestToCm(cmBuildRfcScoDisconnectReq(q, a.u8("linkId"), a.u8("serverChannel")));
      }}},
    {"cmBuildRfcScoAcceptPrepareReq",
     {{"linkId", "serverChannel", "packetTypes", "latency", "retx"},
      [](const Args &a, QueueId q) {
          // Only link and channel are required. The remaining values default to packet types
          // 0x0388, latency 12 and effort 2, the same as in the L2CAP variant below.
          cmtestToCm(cmBuildRfcScoAcceptPrepareReq(q, a.u8("linkId"), a.u8("serverChannel"),
                                                   a.u16("packetTypes", 0x0388), 8000, 8000, a.u16("latency", 12),
                                                   0x0060, a.u8("retx", 2)));
      }}},
    {"cmBuildRfcScoRenegotiateReq",
     {{"linkId", "serverChannel", "index", "allow"},
      [](const Args &a, QueueId) {
          // This answer carries no requester, so the queue on the line is not used.
          cmtestToCm(cmBuildRfcScoRenegotiateReq(a.u8("linkId"), a.u8("serverChannel"), a.u8("index", 0),
                                                 a.u8("allow", 0)));
      }}},
    {"cmBuildRfcScoAcceptCancelReq",
     {{"linkId", "serverChannel"},
      [](const Args &a, QueueId q) {
          cmtestToCm(cmBuildRfcScoAcceptCancelReq(q, a.u8("linkId"), a.u8("serverChannel")));
      }}},
    {"CM_L2CA_SCO_CONNECT_REQ",
     {{"cid", "index", "allow", "packets", "packets2", "latency", "retx"},
      [](const Args &a, QueueId q) {
          uint16_t cid = a.u16("cid");
          uint8_t index = a.u8("index", 0), allow = a.u8("allow", 0);
          Entries e = entries(a);
          auto *p = primNew<CmL2caScoConnectReq>(CM_L2CA_SCO_CONNECT_REQ);
          p->queueId = q;
          p->cid = cid;
          // The two audio bytes are the index and the allow value, in the order the RFCOMM builder
          // takes them.
          p->audio[0] = index;
          p->audio[1] = allow;
          // Fills two members at once: the list pointer by assignment and paramsLength through the
          // pointer passed in.
          p->params = entry_list(e, &p->paramsLength);
          cmtestToCm(p);
      }}},
    {"CM_L2CA_SCO_DISCONNECT_REQ",
     {{"cid"},
      [](const Args &a, QueueId q) {
          uint16_t cid = a.u16("cid");
          // Disconnecting needs no more than the requester and the channel, so this uses the short
          // link structure.
          auto *p = primNew<CmL2caScoLinkReq>(CM_L2CA_SCO_DISCONNECT_REQ);
          p->queueId = q;
          p->cid = cid;
          cmtestToCm(p);
      }}},
    {"CM_L2CA_SCO_ACCEPT_PREPARE_REQ",
     {{"cid", "packetTypes", "latency", "retx"},
      [](const Args &a, QueueId q) {
          uint16_t cid = a.u16("cid"), types = a.u16("packetTypes", 0x0388), latency = a.u16("latency", 12);
          uint8_t retx = a.u8("retx", 2);
          auto *p = primNew<CmL2caScoAcceptPrepareReq>(CM_L2CA_SCO_ACCEPT_PREPARE_REQ);
          p->queueId = q;
          p->cid = cid;
          p->packetTypes = types;
          // The same bandwidth is set for both directions, matching the two 8000 arguments of the
          // RFCOMM variant.
          p->txBandwidth = p->rxBandwidth = 8000;
          p->maxLatency = latency;
          p->voiceSettings = 0x0060;
          p->retxEffort = retx;
          cmtestToCm(p);
      }}},
    {"CM_READ_LINK_POLICY_SETTINGS_REQ",
     {{"addr"},
      [](const Args &a, QueueId q) {
          BdAddr addr = a.addr();
          auto *p = primNew<CmReadLinkPolicySettingsReq>(CM_READ_LINK_POLICY_SETTINGS_REQ);
          p->queueId = q;
          p->addr = addr;
          cmtestToCm(p);
      }}},
    {"CM_SET_LINK_SUPERVISION_TIMEOUT_REQ",
     {{"addr", "timeout"},
      [](const Args &a, QueueId q) {
          // Neither the address nor the timeout has a default; both are read before the message
          // exists.
          BdAddr addr = a.addr();
          uint16_t timeout = a.u16("timeout");
          auto *p = primNew<CmLinkSupervisionTimeoutReq>(CM_SET_LINK_SUPERVISION_TIMEOUT_REQ);
          p->queueId = q;
          p->timeout = timeout;
          p->addr = addr;
          cmtestToCm(p);
      }}},
    // Posted by the channel sides in the product; here a scenario asks for the write itself.
    {"CM_WRITE_LINK_POLICY_REQ",
     {{"addr", "kind"},
      [](const Args &a, QueueId) {
          // No queue is stored in this message, nor in the policy request below, so the requester
          // named on the line has no effect.
          BdAddr addr = a.addr();
          uint8_t kind = a.u8("kind");
          auto *p = primNew<CmWriteLinkPolicyReq>(CM_WRITE_LINK_POLICY_REQ);
          p->addr = addr;
          p->kind = kind;
          cmtestToCm(p);
      }}},
    {"CM_SCO_POLICY_REQ",
     {{"policy"},
      [](const Args &a, QueueId) {
          // Taken as a full 32-bit number with no default, so the line has to state the policy.
          uint32_t policy = a.num("policy");
          auto *p = primNew<CmScoPolicyReq>(CM_SCO_POLICY_REQ);
          p->policy = policy;
          cmtestToCm(p);
      }}},
});

} // namespace
