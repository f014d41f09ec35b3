// Request lines of the device-management application's search side, e.g.
//   sdBuildSearchReq queue=pbapApp flags=0 inquiry=0 duration=30000 rssi=128 iac=0x9E8B33
//   sdBuildStopSearchReq queue=pbapApp
//   sdBuildRemoteNameReq queue=pbapApp addr=00:AA:01:00:00:42
//   sdBuildReadDeviceListReq queue=pbapApp size=760 flags=0
//   sdBuildPeriodicSearchReq queue=pbapApp cycle=30000 window=10000 flags=0 rssi=128
//   sdBuildPeriodicSearchStopReq queue=pbapApp
//   sdBuildServiceQueryReq queue=pbapApp addr=00:AA:01:00:00:42 options=0
//   sdBuildServiceQueryStopReq queue=pbapApp
//   sdBuildAttributeSearchReq queue=pbapApp addr=00:AA:01:00:00:42 pattern=1400000100...
//   sdBuildAttributeSearchStopReq queue=pbapApp
//   sdBuildAddServiceRecordReq queue=pbapApp record=3503090001
//   sdBuildRemoveServiceRecordReq queue=pbapApp handle=0x10001
// each posted to the search manager, and the record's rows of its answers.
#include "core/task_table.h"
#include "profiles/sd_prim.h"
#include "tests/cm_rig/cmtest_request_rows.h"
#include "tests/dm_rig/standin_prim_table.h"

namespace {

using Args = StandinArgs;

// Every row below ends here, so the queue and the message class are named in one place.
void to_sd(void *req)
{
    sched_post_message(sdQueue, SD_PRIM, req);
}

// Each row gives a request's name, its argument names and the function that builds and posts it.
// All of them pass the requester's queue on. The periodic-search, service-query and
// attribute-search stops carry nothing else, so they share sdBuildQueueReq and differ only in the
// type code; the plain search stop has its own builder.
const CmtestRequestRows rows({
    {"sdBuildSearchReq",
     {{"flags", "inquiry", "duration", "rssi", "cod", "mask", "iac"},
      [](const Args &a, QueueId q) {
          // Every argument has a default, so a bare line is valid. With duration=30000 alone, the
          // request carries flags 0, inquiry 0, duration 30000, rssi 128, class and mask 0 and the
          // access code 0x9E8B33. The last two builder arguments are fixed at 0 and cannot be set
          // from a line.
          to_sd(sdBuildSearchReq(q, a.num("flags", 0), a.num("inquiry", 0), a.num("duration", 0), a.u8("rssi", 128),
                                 a.num("cod", 0), a.num("mask", 0), a.num("iac", 0x9E8B33), 0, 0));
      }}},
    {"sdBuildStopSearchReq", {{}, [](const Args &, QueueId q) { to_sd(sdBuildStopSearchReq(q)); }}},
    {"sdBuildRemoteNameReq", {{"addr"}, [](const Args &a, QueueId q) { to_sd(sdBuildRemoteNameReq(q, a.addr())); }}},
    {"sdBuildReadDeviceListReq",
     {{"size", "flags"},
      [](const Args &a, QueueId q) { to_sd(sdBuildReadDeviceListReq(q, a.num("size", 760), a.num("flags", 0))); }}},
    {"sdBuildPeriodicSearchReq",
     {{"cycle", "window", "flags", "rssi", "cod", "mask"},
      [](const Args &a, QueueId q) {
          // Cycle and window come before the flags here, unlike in the single search, where the
          // flags are first. All of these are plain numbers, so the compiler would not notice a
          // swap.
          to_sd(sdBuildPeriodicSearchReq(q, a.num("cycle", 0), a.num("window", 0), a.num("flags", 0), a.u8("rssi", 128),
                                         a.num("cod", 0), a.num("mask", 0)));
      }}},
    {"sdBuildPeriodicSearchStopReq",
     {{}, [](const Args &, QueueId q) { to_sd(sdBuildQueueReq(SD_PERIODIC_SEARCH_STOP_REQ, q)); }}},
    {"sdBuildServiceQueryReq",
     {{"addr", "options"},
      [](const Args &a, QueueId q) { to_sd(sdBuildServiceQueryReq(q, a.addr(), a.num("options", 0))); }}},
    {"sdBuildServiceQueryStopReq",
     {{}, [](const Args &, QueueId q) { to_sd(sdBuildQueueReq(SD_SERVICE_QUERY_STOP_REQ, q)); }}},
    {"sdBuildAttributeSearchReq",
     {{"addr", "pattern"},
      [](const Args &a, QueueId q) {
          // A missing pattern is sent as zero bytes, so a line can ask for a search without one.
          // The bytes stay in a local while the builder reads them through the pointer; 14000001
          // would be four bytes.
          std::vector<uint8_t> p = a.has("pattern") ? a.bytes("pattern") : std::vector<uint8_t>{};
          to_sd(sdBuildAttributeSearchReq(q, a.addr(), p.data(), static_cast<uint16_t>(p.size())));
      }}},
    {"sdBuildAttributeSearchStopReq",
     {{}, [](const Args &, QueueId q) { to_sd(sdBuildQueueReq(SD_ATTRIBUTE_SEARCH_STOP_REQ, q)); }}},
    {"sdBuildAddServiceRecordReq",
     {{"record"},
      [](const Args &a, QueueId q) {
          // Treated like the pattern above: no record means length 0, and record=3503090001 gives
          // five bytes.
          std::vector<uint8_t> r = a.has("record") ? a.bytes("record") : std::vector<uint8_t>{};
          to_sd(sdBuildAddServiceRecordReq(q, r.data(), static_cast<uint16_t>(r.size())));
      }}},
    {"sdBuildRemoveServiceRecordReq",
     {{"handle"}, [](const Args &a, QueueId q) { to_sd(sdBuildRemoveServiceRecordReq(q, a.num("handle"))); }}},
});

// Three short names for the table that follows, undefined again after it so that they do not reach
// any later code.
#define F STANDIN_F
// Names a byte member together with the member that holds its length. In this table the length has
// no field of its own, unlike the packet rows of the phone-book tables, which record packetLength
// as well.
#define B STANDIN_B
#define D STANDIN_D

// The information's length is a u32; its low half is what the record reads.
const StandinPrimDesc kSdPrims[] = {
    D(SD_REMOTE_NAME_CFM, "SD_REMOTE_NAME_CFM", SdRemoteNameCfm, F(SdRemoteNameCfm, result, U8),
      F(SdRemoteNameCfm, addr, ADDR), F(SdRemoteNameCfm, cod, U32), B(SdRemoteNameCfm, info, infoLength),
      F(SdRemoteNameCfm, status, U32)),
    D(SD_SEARCH_DEVICE_IND, "SD_SEARCH_DEVICE_IND", SdSearchDeviceInd, F(SdSearchDeviceInd, addr, ADDR),
      F(SdSearchDeviceInd, cod, U32), F(SdSearchDeviceInd, rssi, I8), B(SdSearchDeviceInd, info, infoLength),
      F(SdSearchDeviceInd, status, U32)),
    D(SD_CLOSE_SEARCH_IND, "SD_CLOSE_SEARCH_IND", SdCloseSearchInd, F(SdCloseSearchInd, reason, U8)),
    D(SD_PERIODIC_SEARCH_CFM, "SD_PERIODIC_SEARCH_CFM", SdResultCfm, F(SdResultCfm, result, U8)),
    D(SD_PERIODIC_SEARCH_STOP_CFM, "SD_PERIODIC_SEARCH_STOP_CFM", SdResultCfm, F(SdResultCfm, result, U8)),
    D(SD_SERVICE_QUERY_CFM, "SD_SERVICE_QUERY_CFM", SdServiceQueryCfm, F(SdServiceQueryCfm, result, U8),
      F(SdServiceQueryCfm, addr, ADDR), F(SdServiceQueryCfm, cod, U32), B(SdServiceQueryCfm, info, infoLength),
      F(SdServiceQueryCfm, status, U32)),
    D(SD_SERVICE_QUERY_STOP_CFM, "SD_SERVICE_QUERY_STOP_CFM", SdTypeOnly),
    D(SD_ATTRIBUTE_IND, "SD_ATTRIBUTE_IND", SdAttributeInd, B(SdAttributeInd, data, length)),
    D(SD_ATTRIBUTE_SEARCH_CFM, "SD_ATTRIBUTE_SEARCH_CFM", SdResultCfm, F(SdResultCfm, result, U8)),
    // The handle is pointer-sized; its low half is the record handle.
    D(SD_ADD_SERVICE_RECORD_CFM, "SD_ADD_SERVICE_RECORD_CFM", SdAddServiceRecordCfm,
      F(SdAddServiceRecordCfm, handle, U32), F(SdAddServiceRecordCfm, result, U8)),
    D(SD_REMOVE_SERVICE_RECORD_CFM, "SD_REMOVE_SERVICE_RECORD_CFM", SdRemoveServiceRecordCfm,
      F(SdRemoveServiceRecordCfm, result, U8), F(SdRemoveServiceRecordCfm, handle, U32)),
    D(SD_READ_DEVICE_LIST_CFM, "SD_READ_DEVICE_LIST_CFM", SdReadDeviceListCfm, F(SdReadDeviceListCfm, total, U32),
      F(SdReadDeviceListCfm, count, U32)),
};

#undef D
#undef B
#undef F

// Ties the rows to the SD_PRIM message class. The count comes from the array's size, so it follows
// when rows are added or removed.
const StandinPrimTable kSdTable = {SD_PRIM, kSdPrims, sizeof kSdPrims / sizeof kSdPrims[0]};

} // namespace

// Gives other files access to the table, which is local to this one. The reference is to a static
// object and can be kept.
const StandinPrimTable &cmtestSdPrimTable()
{
    return kSdTable;
}
