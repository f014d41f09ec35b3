// Request lines of the scripted stand-in: a connection-manager builder's
// name (or, for a request without one, the request's type name), the queue
// it comes from and its fields, e.g.
//   cmBuildSetScanModeReq queue=pbapApp inquiryScanOff=1 pageScanOff=0
//   CM_SET_SCAN_PARAMETER_REQ queue=hfpApp hold=1
//   post queue=scApp to=sc cls=0x0102 hex=0500...   (any fixed-size request, by its bytes)
// The request is posted to the connection manager (or to `to`) with that
// queue as its requester.
#include <cstring>
#include <map>
#include <sstream>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_events.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_scan.h"
#include "drivers/profile_managers/connection_manager/cm_settings.h"
#include "tests/cm_rig/cmtest_request_rows.h"
#include "tests/cm_rig/cmtest_standin.h"

// Turns one script line into a posted message and reports a bad line as text. Row objects add
// their entries to one shared map before main runs; cmtestRequest then finds the row by the line's
// first word, checks the fields and the queue, and runs the row's function, which builds the
// message and posts it. A bad field travels as a StandinBadArg exception up to cmtestRequest. The
// map is a function-local static because row objects in different files are constructed in no
// fixed order, so whichever registers first has to bring it into being.
static CmtestRequestTable &table()
{
    static CmtestRequestTable t;
    return t;
}

CmtestRequestRows::CmtestRequestRows(const CmtestRequestTable &rows)
{
    // insert leaves an existing key alone, so if two areas add the same name, the one constructed
    // first keeps it.
    for (const auto &r : rows)
        table().insert(r);
}

const CmtestRequestTable &cmtestRequestTable()
{
    return table();
}

void cmtestToCm(void *req)
{
    sched_post_message(cmQueue, CM_PRIM, req);
}

namespace {

using Args = StandinArgs;

void to_cm(void *req)
{
    cmtestToCm(req);
}

// T and type are matched by the caller; nothing here checks that they belong together.
template <typename T> T *fill(PrimType type)
{
    return primNew<T>(type);
}

std::string name_text(const Args &a)
{
    std::vector<uint8_t> b = a.bytes("name");
    // The caller passes the result on as c_str() without a length, so a zero byte inside the name
    // would end it early.
    if (b.size() > CM_LOCAL_NAME_MAX)
        throw StandinBadArg{"name longer than 40 bytes"};
    return std::string(b.begin(), b.end());
}

void post_bytes(const Args &a, QueueId queue)
{
    QueueId to = cmtestQueueByName(a.text("to"));
    if (to == QUEUE_ID_NONE)
        throw StandinBadArg{"unknown queue " + a.text("to")};
    MsgClass cls = a.u16("cls");
    std::vector<uint8_t> b = a.bytes("hex");
    // Bytes 0 and 1 hold the type, 2 and 3 the queue; the two writes below rely on this check.
    if (b.size() < 4)
        throw StandinBadArg{"hex needs the type and the queue"};
    // The second 16-bit word is the requester's queue, as in every request with one.
    b[2] = (uint8_t)(queue & 0xFF);
    // Low byte first: queue 0x0123 is stored as 23 01, replacing whatever the line gave there.
    b[3] = (uint8_t)(queue >> 8);
    // The message outlives this call while the vector does not, so the bytes move to scheduler
    // memory.
    void *p = sched_zalloc(b.size());
    memcpy(p, b.data(), b.size());
    sched_post_message(to, cls, p);
}

// The object exists for its constructor, which copies the rows into the shared map. A field its
// function reads must also be listed in the row, or lines giving it are refused.
const CmtestRequestRows kRequests({
    {"cmBuildChangeLocalNameReq",
     {{"name"}, [](const Args &a, QueueId q) { to_cm(cmBuildChangeLocalNameReq(q, name_text(a).c_str())); }}},
    {"cmBuildReadRemoteNameReq", {{"addr"}, [](const Args &a, QueueId q) { to_cm(cmBuildReadRemoteNameReq(q, a.addr())); }}},
    {"cmBuildCancelReadRemoteNameReq",
     {{"addr"}, [](const Args &a, QueueId q) { to_cm(cmBuildCancelReadRemoteNameReq(q, a.addr())); }}},
    {"cmBuildReadRemoteFeaturesReq",
     {{"addr"}, [](const Args &a, QueueId q) { to_cm(cmBuildReadRemoteFeaturesReq(q, a.addr())); }}},
    {"cmBuildSetScanModeReq",
     {{"inquiryScanOff", "pageScanOff"},
      [](const Args &a, QueueId q) { to_cm(cmBuildSetScanModeReq(q, a.u8("inquiryScanOff"), a.u8("pageScanOff"))); }}},
    {"cmBuildWriteIacLapReq", {{"lap"}, [](const Args &a, QueueId q) { to_cm(cmBuildWriteIacLapReq(q, a.num("lap"))); }}},
    {"cmBuildWriteEirReq",
     {{"options", "data"},
      [](const Args &a, QueueId q) {
          std::vector<uint8_t> d = a.has("data") ? a.bytes("data") : std::vector<uint8_t>();
          // The length is passed on as one byte, where 256 would wrap to 0.
          if (d.size() > 0xFF)
              throw StandinBadArg{"data longer than 255 bytes"};
          to_cm(cmBuildWriteEirReq(q, a.u16("options"), (uint8_t)d.size(), d.empty() ? nullptr : d.data()));
      }}},
    {"cmBuildInquiryStartReq",
     {{"lap"}, [](const Args &a, QueueId q) { to_cm(cmBuildInquiryStartReq(q, a.num("lap", CM_IAC_LAP_GENERAL))); }}},
    {"cmBuildInquiryCancelReq", {{}, [](const Args &, QueueId q) { to_cm(cmBuildInquiryCancelReq(q)); }}},
    {"cmBuildReadLocalBdAddrReq", {{}, [](const Args &, QueueId q) { to_cm(cmBuildReadLocalBdAddrReq(q)); }}},
    {"cmBuildReadLocalVersionReq", {{}, [](const Args &, QueueId q) { to_cm(cmBuildReadLocalVersionReq(q)); }}},
    {"cmBuildRoleDiscoveryReq", {{"addr"}, [](const Args &a, QueueId q) { to_cm(cmBuildRoleDiscoveryReq(q, a.addr())); }}},
    {"cmBuildAclDetachExtReq",
     {{"addr", "flags"},
      [](const Args &a, QueueId q) { to_cm(cmBuildAclDetachExtReq(q, a.addr(), a.num("flags", 0))); }}},
    // Requests without a builder, filled as their handlers read them.
    {"CM_SUBSCRIBE_EVENTS_REQ",
     {{"mask", "flags"},
      [](const Args &a, QueueId q) {
          // Fields are read before the message is allocated, so a bad one cannot leave an
          // allocated message behind. The rows below keep the same order.
          uint32_t mask = a.num("mask", CM_EV_MASK_ALL), flags = a.num("flags", 0);
          auto *p = fill<CmSubscribeEventsReq>(CM_SUBSCRIBE_EVENTS_REQ);
          p->queueId = q;
          p->mask = mask;
          p->flags = flags;
          to_cm(p);
      }}},
    {"CM_SET_SCAN_PARAMETER_REQ",
     {{"hold"},
      [](const Args &a, QueueId q) {
          uint8_t hold = a.u8("hold");
          auto *p = fill<CmSetScanParameterReq>(CM_SET_SCAN_PARAMETER_REQ);
          p->queueId = q;
          p->hold = hold;
          to_cm(p);
      }}},
    {"CM_WRITE_PAGE_TIMEOUT_REQ",
     {{"timeout"},
      [](const Args &a, QueueId q) {
          uint16_t timeout = a.u16("timeout");
          auto *p = fill<CmWritePageTimeoutReq>(CM_WRITE_PAGE_TIMEOUT_REQ);
          p->queueId = q;
          p->timeout = timeout;
          to_cm(p);
      }}},
    {"CM_WRITE_CLASS_OF_DEVICE_REQ",
     {{"cod"},
      [](const Args &a, QueueId q) {
          uint32_t cod = a.num("cod");
          auto *p = fill<CmWriteClassOfDeviceReq>(CM_WRITE_CLASS_OF_DEVICE_REQ);
          p->queueId = q;
          p->classOfDevice = cod;
          to_cm(p);
      }}},
    {"CM_READ_LOCAL_NAME_REQ",
     {{},
      [](const Args &, QueueId q) {
          auto *p = fill<CmQueueReq>(CM_READ_LOCAL_NAME_REQ);
          p->queueId = q;
          to_cm(p);
      }}},
    {"CM_READ_REMOTE_VERSION_REQ",
     {{"addr"},
      [](const Args &a, QueueId q) {
          BdAddr x = a.addr();
          auto *p = fill<CmAddrReq>(CM_READ_REMOTE_VERSION_REQ);
          p->queueId = q;
          p->addr = x;
          to_cm(p);
      }}},
    {"CM_ACL_DETACH_REQ",
     {{"addr"},
      [](const Args &a, QueueId q) {
          // addr is optional here: without it the request goes out with the zero address instead
          // of being refused.
          BdAddr x;
          deviceAddrZero(&x);
          if (a.has("addr"))
              x = a.addr();
          auto *p = fill<CmAclDetachReq>(CM_ACL_DETACH_REQ);
          p->queueId = q;
          p->addr = x;
          to_cm(p);
      }}},
    {"post", {{"to", "cls", "hex"}, post_bytes}},
});

} // namespace

std::string cmtestRequest(const std::string &line)
{
    std::istringstream in(line);
    std::string name;
    in >> name;
    const CmtestRequestTable &rows = cmtestRequestTable();
    auto it = rows.find(name);
    if (it == rows.end())
        return "unknown request " + name;
    try {
        Args args(in);
        // Copied because "queue" is added for this check only; the shared row stays unchanged.
        std::vector<std::string> known = it->second.args;
        known.push_back("queue");
        // Checked before running, so a misspelt optional field is reported instead of its default
        // being used quietly.
        args.check_known(known);
        QueueId q = cmtestQueueByName(args.text("queue"));
        if (q == QUEUE_ID_NONE)
            throw StandinBadArg{"unknown queue " + args.text("queue")};
        it->second.run(args, q);
    } catch (const StandinBadArg &e) {
        return e.why;
    }
    // Empty means the row ran without a bad argument; it says nothing about how the receiver
    // answers.
    return "";
}
