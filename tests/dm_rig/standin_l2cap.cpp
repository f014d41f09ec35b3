// The stand-in's L2CAP side: request lines for the builders of L2CAP's
// request library, and the record's description of every upstream
// CLASS_L2CAP primitive. Data to write is given as hex (data=) or as a
// length (size=) of the counting pattern 00 01 02 ... ff 00 ..., since a
// request line holds at most 1 KiB.
#include <cstring>

#include "core/task_table.h"
#include "stack/l2cap/l2cap_lib.h"
#include "tests/dm_rig/standin_l2cap_sdp.h"

namespace {

// The payload of a write: data=hex, or size=N bytes of the counting pattern.
std::vector<uint8_t> payload(const StandinArgs &a)
{
    // The two are equal when both or neither are given, so this one test refuses both mistakes.
    if (a.has("data") == a.has("size"))
        throw StandinBadArg{"give data= or size="};
    if (a.has("data"))
        return a.bytes("data");
    // u16() refuses sizes above 65535, so the length later fits the builder's 16-bit argument. A
    // size of 0 passes here and gives an empty vector.
    std::vector<uint8_t> out(a.u16("size"));
    // The cast keeps the low eight bits: offset 255 holds ff, offset 256 starts again at 00, and
    // offset 300 holds 2c.
    for (size_t i = 0; i < out.size(); i++)
        out[i] = (uint8_t)i;
    return out;
}

// Each row pairs a builder's name with a lambda and the argument names the line may carry. The
// names are checked before the lambda runs, so an argument read in the lambda must also stand in
// the row's list. Arguments with a default, or tested with has(), may be left out; the others
// throw when missing.
const StandinRequestTable kRequests = {
    {"l2caSendRegisterReq",
     standinRow([](const StandinArgs &a) {
         l2caSendRegisterReq(a.u16("psm"), a.u16("queue", cmQueue));
     },
     {"psm", "queue"})},
    {"l2caSendConnectReq", standinRow([](const StandinArgs &a) {
          BdAddr x = a.addr();
          l2caSendConnectReq(&x, a.u16("psm"), a.u16("remote"));
      },
      {"addr", "psm", "remote"})},
    {"l2caSendConnectRes", standinRow([](const StandinArgs &a) {
         l2caSendConnectRes(a.u16("cid"), a.u16("identifier"), a.u16("response"));
     },
      {"cid", "identifier", "response"})},
    {"l2caSendConfigReq", standinRow([](const StandinArgs &a) {
          uint16_t options = a.u16("options", 0);
          // A flow option would need a flow specification, but the call below passes null for it,
          // so the bit is refused.
          if (options & L2CA_OPT_FLOW)
              throw StandinBadArg{"flow specifications are not taken here"};
          // Values left out go as mtu 0, flush 0xFFFF, which in L2CAP means no flush timeout, and
          // more 0.
          l2caSendConfigReq(a.u16("cid"), options, a.u16("mtu", 0), nullptr, a.u16("flush", 0xFFFF),
                            a.u8("more", 0));
      },
      {"cid", "options", "mtu", "flush", "more"})},
    {"l2caSendConfigRes", standinRow([](const StandinArgs &a) {
          // Here options is a hex string of raw option bytes, unlike the config request, where the
          // same name is a bit mask.
          std::vector<uint8_t> opts = a.has("options") ? a.bytes("options") : std::vector<uint8_t>();
          // Read into locals rather than inside the call: C++ leaves the order of evaluating
          // arguments open, so the owned copy could be made before a bad argument throws, and
          // would then leak.
          uint16_t cid = a.u16("cid"), id = a.u16("identifier"), result = a.u16("result", 0);
          uint8_t more = a.u8("more", 0);
          l2caSendConfigRes(cid, id, (uint16_t)opts.size(), standinOwnedCopy(opts), result, more);
      },
      {"cid", "identifier", "options", "result", "more"})},
    {"l2caSendDataWriteReq", standinRow([](const StandinArgs &a) {
          // The channel and the payload are both read before the copy is made, so a refused line
          // allocates no buffer for the builder.
          uint16_t cid = a.u16("cid");
          std::vector<uint8_t> data = payload(a);
          // Both data= with nothing after it and size=0 end up here.
          if (data.empty())
              throw StandinBadArg{"a flat write needs at least one byte"};
          l2caSendDataWriteReq(cid, (uint16_t)data.size(), standinOwnedCopy(data));
      },
      {"cid", "data", "size"})},
    {"l2caSendDisconnectReq", standinRow([](const StandinArgs &a) { l2caSendDisconnectReq(a.u16("cid")); }, {"cid"})},
    {"l2caSendDisconnectRes", standinRow([](const StandinArgs &a) {
         // The builder takes the identifier first and the channel second, the reverse of the
         // connect response above; both are 16-bit, so a swap would compile.
         l2caSendDisconnectRes(a.u16("identifier"), a.u16("cid"));
     },
      {"identifier", "cid"})},
    {"l2caSendPsmFlagSetReq",
     standinRow([](const StandinArgs &a) {
         l2caSendPsmFlagSetReq(a.u16("psm"), a.u16("queue", cmQueue));
     },
     {"psm", "queue"})},
    {"l2caSendPsmFlagClearReq", standinRow([](const StandinArgs &a) {
         // Uses the same default queue as the set request, so a set and a clear that both leave
         // queue out name the same one.
         l2caSendPsmFlagClearReq(a.u16("psm"), a.u16("queue", cmQueue));
     },
      {"psm", "queue"})},
};

// Short names for the shared description macros, undefined again after the table so that single
// letters do not reach later code.
#define F STANDIN_F
#define B STANDIN_B
#define D STANDIN_D

// Each row ties a primitive type to its name in the record, its struct and the fields to print. A
// field's kind must match the member's width: identifier is U16 in L2caConnectInd but U8 in
// L2caConfigInd. A B entry names a pointer member and the member holding its byte count. A row has
// room for STANDIN_FIELDS_MAX fields.
const StandinPrimDesc kPrims[] = {
    D(L2CA_REGISTER_CFM, "L2caRegisterCfm", L2caRegisterCfm, F(L2caRegisterCfm, psm, U16)),
    D(L2CA_CONNECT_IND, "L2caConnectInd", L2caConnectInd, F(L2caConnectInd, identifier, U16),
      F(L2caConnectInd, addr, ADDR), F(L2caConnectInd, cid, U16), F(L2caConnectInd, psm, U16)),
    D(L2CA_CONNECT_CFM, "L2caConnectCfm", L2caConnectCfm, F(L2caConnectCfm, addr, ADDR), F(L2caConnectCfm, cid, U16),
      F(L2caConnectCfm, psm, U16), F(L2caConnectCfm, result, U16)),
    D(L2CA_CONFIG_IND, "L2caConfigInd", L2caConfigInd, F(L2caConfigInd, cid, U16),
      F(L2caConfigInd, identifier, U8), F(L2caConfigInd, more, U8), B(L2caConfigInd, options, optionsLength)),
    D(L2CA_CONFIG_CFM, "L2caConfigCfm", L2caConfigCfm, F(L2caConfigCfm, cid, U16), F(L2caConfigCfm, result, U16),
      F(L2caConfigCfm, options, U16), F(L2caConfigCfm, inMtu, U16), F(L2caConfigCfm, flushTimeout, U16),
      F(L2caConfigCfm, more, U8)),
    D(L2CA_DATAWRITE_CFM, "L2caDataWriteCfm", L2caDataWriteCfm, F(L2caDataWriteCfm, cid, U16),
      F(L2caDataWriteCfm, length, U16), F(L2caDataWriteCfm, result, U16)),
    D(L2CA_DATAREAD_IND, "L2caDataReadInd", L2caDataReadInd, F(L2caDataReadInd, cid, U16),
      F(L2caDataReadInd, psm, U16), F(L2caDataReadInd, length, U16), F(L2caDataReadInd, dropped, U16),
      B(L2caDataReadInd, data, length)),
    D(L2CA_DISCONNECT_IND, "L2caDisconnectInd", L2caDisconnectInd, F(L2caDisconnectInd, identifier, U16),
      F(L2caDisconnectInd, cid, U16)),
    D(L2CA_DISCONNECT_CFM, "L2caDisconnectCfm", L2caDisconnectCfm, F(L2caDisconnectCfm, cid, U16),
      F(L2caDisconnectCfm, result, U16)),
    D(L2CA_TIMEOUT_IND, "L2caTimeoutInd", L2caTimeoutInd, F(L2caTimeoutInd, cid, U16)),
    D(L2CA_PING_CFM, "L2caPingCfm", L2caPingCfm, F(L2caPingCfm, result, U16), B(L2caPingCfm, data, length)),
    D(L2CA_GETINFO_CFM, "L2caGetInfoCfm", L2caGetInfoCfm, F(L2caGetInfoCfm, result, U16),
      B(L2caGetInfoCfm, data, length)),
    D(L2CA_GROUP_OPEN_CFM, "L2caGroupOpenCfm", L2caGroupOpenCfm, F(L2caGroupOpenCfm, cid, U16),
      F(L2caGroupOpenCfm, psm, U16), F(L2caGroupOpenCfm, result, U16)),
    D(L2CA_GROUP_CLOSE_CFM, "L2caGroupCloseCfm", L2caGroupCloseCfm, F(L2caGroupCloseCfm, psm, U16),
      F(L2caGroupCloseCfm, result, U16)),
    D(L2CA_PSM_FLAG_CFM, "L2caPsmFlagCfm", L2caPsmFlagCfm, F(L2caPsmFlagCfm, result, U16)),
    D(L2CA_ROUTE_DATA_CFM, "L2caRouteDataCfm", L2caRouteDataCfm, F(L2caRouteDataCfm, cid, U16),
      F(L2caRouteDataCfm, mtu, U16), F(L2caRouteDataCfm, result, U16)),
    D(L2CA_RESTORE_DATA_CFM, "L2caRestoreDataCfm", L2caRestoreDataCfm, F(L2caRestoreDataCfm, cid, U16),
      F(L2caRestoreDataCfm, result, U16)),
    D(L2CA_CHANNEL_GONE_IND, "L2caChannelGoneInd", L2caChannelGoneInd, F(L2caChannelGoneInd, cid, U16)),
};

#undef F
#undef B
#undef D

} // namespace

// kRequests is local to this file, so the request lookup reaches it through this reference.
const StandinRequestTable &standinL2capRequests()
{
    return kRequests;
}

const StandinPrimTable &standinL2capPrimTable()
{
    // The row count comes from the array itself, so a new row in kPrims needs no change here. The
    // static keeps the returned reference valid after the call.
    static const StandinPrimTable table = {CLASS_L2CAP, kPrims, sizeof kPrims / sizeof kPrims[0]};
    return table;
}
