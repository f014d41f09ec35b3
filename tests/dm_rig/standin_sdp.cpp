// The stand-in's SDP side: request lines for the builders of SDP's request
// library (the search-attribute and terminate requests have no builder and
// are filled here, as the connection manager will), the record's
// description of every CLASS_SDP answer.
#include <cstring>

#include "core/task_table.h"
#include "stack/sdp/sdp_prim.h"
#include "tests/dm_rig/standin.h"
#include "tests/dm_rig/standin_l2cap_sdp.h"

namespace {

// Turns named text requests into SDP messages and describes the confirms and indications that SDP
// sends back. kRequests pairs each request name with a function that reads its typed arguments and
// with the names of those arguments. The client requests and the register and unregister requests
// carry cmQueue, so their answers go where the connection manager's would. kPrims lists, for each
// answer, the members to record, and the two functions at the end hand out the tables.
void post_search_attribute(const StandinArgs &a)
{
    BdAddr x = a.addr();
    std::vector<uint8_t> pattern = a.bytes("pattern"), attrs = a.bytes("attrs");
    // 0xFFFF is the fallback when the line gives no max, and is also the largest value a 16-bit
    // count can hold.
    uint16_t max = a.u16("max", 0xFFFF);
    auto *p = static_cast<SdcServiceSearchAttributeReq *>(sched_zalloc(sizeof(SdcServiceSearchAttributeReq)));
    p->hdr.type = SDC_SERVICE_SEARCH_ATTRIBUTE_REQ;
    p->hdr.queueId = cmQueue;
    deviceAddrCopy(&p->addr, &x);
    p->patternLength = (uint16_t)pattern.size();
    // The message keeps only a pointer and the vector dies when this function returns, so the
    // bytes need a copy of their own.
    p->pattern = standinOwnedCopy(pattern);
    p->attrListLength = (uint16_t)attrs.size();
    p->attrList = standinOwnedCopy(attrs);
    p->maxByteCount = max;
    // The message is handed over here, so every field has to be filled before this line and none
    // touched after it.
    sched_post_message(sdpQueue, CLASS_SDP, p);
}

void post_terminate()
{
    // This request carries nothing but its header: the type and the queue that asks.
    auto *p = static_cast<SdcTerminateReq *>(sched_zalloc(sizeof(SdcTerminateReq)));
    p->hdr.type = SDC_TERMINATE_REQ;
    p->hdr.queueId = cmQueue;
    sched_post_message(sdpQueue, CLASS_SDP, p);
}

const StandinRequestTable kRequests = {
    {"sdcSendServiceSearchReq", standinRow([](const StandinArgs &a) {
          BdAddr x = a.addr();
          std::vector<uint8_t> pattern = a.bytes("pattern");
          uint16_t max = a.u16("max", 0xFFFF);
          sdcSendServiceSearchReq(cmQueue, &x, (uint16_t)pattern.size(), standinOwnedCopy(pattern), max);
      },
      {"addr", "pattern", "max"})},
    {"sdcSendServiceAttributeReq", standinRow([](const StandinArgs &a) {
          BdAddr x = a.addr();
          std::vector<uint8_t> attrs = a.bytes("attrs");
          uint32_t handle = a.num("handle");
          uint16_t max = a.u16("max", 0xFFFF);
          sdcSendServiceAttributeReq(cmQueue, &x, handle, (uint16_t)attrs.size(), standinOwnedCopy(attrs), max);
      },
      {"addr", "handle", "attrs", "max"})},
    {"SdcServiceSearchAttributeReq", standinRow(post_search_attribute, {"addr", "pattern", "attrs", "max"})},
    {"SdcTerminateReq", standinRow([](const StandinArgs &) { post_terminate(); }, {})},
    {"sdcSendOpenSearchReq", standinRow([](const StandinArgs &a) {
          BdAddr x = a.addr();
          sdcSendOpenSearchReq(cmQueue, &x);
      },
      {"addr"})},
    {"sdcSendCloseSearchReq", standinRow([](const StandinArgs &) { sdcSendCloseSearchReq(cmQueue); }, {})},
    {"sdcSendConfigReq", standinRow([](const StandinArgs &a) { sdcSendConfigReq(a.u16("mtu")); }, {"mtu"})},
    {"sdsSendConfigReq", standinRow([](const StandinArgs &a) { sdsSendConfigReq(a.u16("mtu")); }, {"mtu"})},
    {"sdsSendRegisterReq", standinRow([](const StandinArgs &a) {
          std::vector<uint8_t> record = a.bytes("record");
          // The pointer comes before the length here, the reverse of the search builders above.
          sdsSendRegisterReq(cmQueue, standinOwnedCopy(record), (uint16_t)record.size());
      },
      {"record"})},
    {"sdsSendUnregisterReq",
     standinRow([](const StandinArgs &a) {
         sdsSendUnregisterReq(cmQueue, a.num("handle"));
     },
     {"handle"})},
};

// The one-letter aliases keep the table rows short and are undefined right after it, so they
// cannot clash with other names.
#define F STANDIN_F
#define B STANDIN_B
#define D STANDIN_D

using SearchCfm = SdcServiceSearchCfm;
using AttrCfm = SdcServiceAttributeCfm;
using SearchAttrCfm = SdcServiceSearchAttributeCfm;

// In the search answer the handles are sized by length, not by count; the attribute answers list
// length as a number and use it again to size their data. A data entry therefore has to name the
// member that really holds its size.
const StandinPrimDesc kPrims[] = {
    D(SDC_SERVICE_SEARCH_CFM, "SdcServiceSearchCfm", SearchCfm, F(SearchCfm, count, U16), F(SearchCfm, result, U16),
      F(SearchCfm, errorCode, U16), B(SearchCfm, handles, length)),
    D(SDC_SERVICE_ATTRIBUTE_CFM, "SdcServiceAttributeCfm", AttrCfm, F(AttrCfm, result, U16),
      F(AttrCfm, errorCode, U16), F(AttrCfm, length, U16), B(AttrCfm, attrData, length)),
    D(SDC_SERVICE_SEARCH_ATTRIBUTE_CFM, "SdcServiceSearchAttributeCfm", SearchAttrCfm, F(SearchAttrCfm, total, U16),
      F(SearchAttrCfm, length, U16), F(SearchAttrCfm, more, U8), F(SearchAttrCfm, result, U16),
      F(SearchAttrCfm, errorCode, U16), B(SearchAttrCfm, attrData, length)),
    D(SDC_OPEN_SEARCH_CFM, "SdcOpenSearchCfm", SdcOpenSearchCfm, F(SdcOpenSearchCfm, result, U16)),
    D(SDC_CLOSE_SEARCH_IND, "SdcCloseSearchInd", SdcCloseSearchInd, F(SdcCloseSearchInd, reason, U16)),
    D(SDS_REGISTER_CFM, "SdsRegisterCfm", SdsRegisterCfm, F(SdsRegisterCfm, handle, U32),
      F(SdsRegisterCfm, result, U16)),
    D(SDS_UNREGISTER_CFM, "SdsUnregisterCfm", SdsUnregisterCfm, F(SdsUnregisterCfm, handle, U32),
      F(SdsUnregisterCfm, result, U16)),
};

#undef F
#undef B
#undef D

} // namespace

const StandinRequestTable &standinSdpRequests()
{
    return kRequests;
}

const StandinPrimTable &standinSdpPrimTable()
{
    // The row count is taken from the array itself, so a new row in kPrims needs no second edit.
    static const StandinPrimTable table = {CLASS_SDP, kPrims, sizeof kPrims / sizeof kPrims[0]};
    return table;
}
