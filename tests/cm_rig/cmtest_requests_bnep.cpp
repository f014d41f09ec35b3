// Request lines of a PAN profile played by the stand-in: the connection
// manager's BNEP requests, e.g.
//   CM_BNEP_REGISTER_REQ queue=sppApp addr=00:AA:01:00:00:42 role=0 extension=0
//   CM_BNEP_CONNECT_REQ queue=sppApp flags=0x82 addr=...
//   CM_BNEP_CONNECT_ACCEPT_REQ queue=sppApp flags=0x80AA addr=listen cod=0x020000
//   CM_BNEP_DATA_REQ queue=sppApp id=1 protocol=0x88B5 dst=... src=... data=4500
//   CM_BNEP_DISCONNECT_REQ queue=sppApp id=0x0041
// Addresses are NN:NN:UU:LL:LL:LL; the requester of the first line gets
// every BNEP answer. Also the rows of the BNEP answers the record reads.
#include <cstring>

#include "drivers/profile_managers/connection_manager/cm_bnep.h"
#include "tests/cm_rig/cmtest_request_rows.h"
#include "tests/dm_rig/standin_prim_table.h"

namespace {

using Args = StandinArgs;

// T must be the struct that belongs to type; nothing here checks the pair. The callers read all
// their arguments into locals before calling this, so an argument that throws leaves no half-built
// message behind.
template <typename T> T *fill(PrimType type)
{
    return primNew<T>(type);
}

// Accepts a real address or the word "listen". The connect, accept and cancel-connect rows all use
// it, so an address is packed the same way when a connection is asked for and when it is
// cancelled.
CmBnepPackedAddr packed(const Args &a)
{
    // Zeroed first because the listen form sets only nap; the other address parts must not hold
    // stray values.
    BdAddr x{};
    if (a.text("addr") == "listen")
        x.nap = BNEP_LISTEN_WORD;
    else
        x = a.addr();
    return cmBnepAddrPack(&x);
}

// Six address bytes in wire order.
void wire(const Args &a, const char *name, uint8_t out[6])
{
    BdAddr x = a.addr(name);
    // Yields the address as three 16-bit words, which the loop splits into bytes.
    EtherAddr e = bnepEtherFromBdAddr(&x);
    for (int i = 0; i < 3; i++) {
        // High byte first: a word of 0x00AA puts 00 at 2 * i and AA after it. Word i fills bytes
        // 2i and 2i + 1, so three words fill exactly the six bytes of out.
        out[2 * i] = (uint8_t)(e.w[i] >> 8);
        out[2 * i + 1] = (uint8_t)e.w[i];
    }
}

// Serves both data requests, which differ only in the type passed in. Arguments are read and
// checked before the message is allocated.
void data_req(const Args &a, PrimType type)
{
    // A line without data= sends an empty payload: length is 0 and the data pointer is left as
    // primNew made it.
    std::vector<uint8_t> bytes = a.has("data") ? a.bytes("data") : std::vector<uint8_t>();
    // The length field has 16 bits, so 65536 bytes would be stored as 0.
    if (bytes.size() > 0xFFFF)
        throw StandinBadArg{"data longer than 65535 bytes"};
    uint16_t id = a.u16("id"), protocol = a.u16("protocol");
    uint8_t dst[6], src[6];
    wire(a, "dst", dst);
    wire(a, "src", src);
    auto *p = fill<CmBnepDataReq>(type);
    p->connId = id;
    p->protocol = protocol;
    memcpy(p->dest, dst, 6);
    memcpy(p->src, src, 6);
    p->length = (uint16_t)bytes.size();
    if (!bytes.empty()) {
        // The payload needs its own scheduler block, since the vector is gone when this function
        // returns and the message travels on. The block leaves together with the message.
        p->data = static_cast<uint8_t *>(sched_alloc((uint32_t)bytes.size()));
        memcpy(p->data, bytes.data(), bytes.size());
    }
    cmtestToCm(p);
}

// Only the register row uses the line's queue; the others ignore it.
const CmtestRequestRows kRows({
    {"CM_BNEP_REGISTER_REQ",
     {{"addr", "role", "extension"},
      [](const Args &a, QueueId q) {
          BdAddr local = a.addr();
          // Both may be left out and then count as 0.
          uint8_t role = a.u8("role", 0), extension = a.u8("extension", 0);
          auto *p = fill<CmBnepRegisterReq>(CM_BNEP_REGISTER_REQ);
          p->queueId = q;
          p->localAddr = local;
          p->role = role;
          p->extension = extension;
          cmtestToCm(p);
      }}},
    {"CM_BNEP_CONNECT_REQ",
     {{"flags", "addr"},
      [](const Args &a, QueueId) {
          // Passed on as one 32-bit value, without splitting or checking: flags=0x82 arrives in
          // roleFlags as 0x82.
          uint32_t flags = a.num("flags");
          CmBnepPackedAddr addr = packed(a);
          auto *p = fill<CmBnepConnectReq>(CM_BNEP_CONNECT_REQ);
          p->roleFlags = flags;
          p->addr = addr;
          cmtestToCm(p);
      }}},
    {"CM_BNEP_CONNECT_ACCEPT_REQ",
     {{"flags", "addr", "cod"},
      [](const Args &a, QueueId) {
          // A line without cod= asks for class bits 0.
          uint32_t flags = a.num("flags"), cod = a.num("cod", 0);
          CmBnepPackedAddr addr = packed(a);
          auto *p = fill<CmBnepConnectAcceptReq>(CM_BNEP_CONNECT_ACCEPT_REQ);
          p->roleFlags = flags;
          p->addr = addr;
          p->classBits = cod;
          cmtestToCm(p);
      }}},
    {"CM_BNEP_CANCEL_CONNECT_ACCEPT_REQ",
     {{}, [](const Args &, QueueId) { cmtestToCm(fill<CmTypeOnly>(CM_BNEP_CANCEL_CONNECT_ACCEPT_REQ)); }}},
    {"CM_BNEP_CANCEL_CONNECT_REQ",
     {{"addr"},
      [](const Args &a, QueueId) {
          CmBnepPackedAddr addr = packed(a);
          auto *p = fill<CmBnepCancelConnectReq>(CM_BNEP_CANCEL_CONNECT_REQ);
          p->addr = addr;
          cmtestToCm(p);
      }}},
    {"CM_BNEP_DISCONNECT_REQ",
     {{"id"},
      [](const Args &a, QueueId) {
          // The same argument name lands in linkId here but in connId for the data requests.
          uint16_t id = a.u16("id");
          auto *p = fill<CmBnepDisconnectReq>(CM_BNEP_DISCONNECT_REQ);
          p->linkId = id;
          cmtestToCm(p);
      }}},
    {"CM_BNEP_DATA_REQ",
     {{"id", "protocol", "dst", "src", "data"}, [](const Args &a, QueueId) { data_req(a, CM_BNEP_DATA_REQ); }}},
    {"CM_BNEP_DATA_ALT_REQ",
     {{"id", "protocol", "dst", "src", "data"}, [](const Args &a, QueueId) { data_req(a, CM_BNEP_DATA_ALT_REQ); }}},
});

#define F STANDIN_F
#define D STANDIN_D

// Addresses are recorded in their packed form, as the two numbers lapUap and nap, not as one
// address. The two accept confirmations share CmResultCfm, so only their type tells them apart in
// the record.
const StandinPrimDesc kBnepPrims[] = {
    D(CM_BNEP_CONNECT_IND, "CM_BNEP_CONNECT_IND", CmBnepConnectInd, F(CmBnepConnectInd, result, U8),
      F(CmBnepConnectInd, linkId, U16), F(CmBnepConnectInd, addr.lapUap, U32), F(CmBnepConnectInd, addr.nap, U16),
      F(CmBnepConnectInd, remoteRole, U16), F(CmBnepConnectInd, localRole, U16),
      F(CmBnepConnectInd, frameSize, U16)),
    D(CM_BNEP_DISCONNECT_IND, "CM_BNEP_DISCONNECT_IND", CmBnepDisconnectInd, F(CmBnepDisconnectInd, linkId, U16),
      F(CmBnepDisconnectInd, result, U8)),
    D(CM_BNEP_DATA_IND, "CM_BNEP_DATA_IND", CmBnepDataInd, F(CmBnepDataInd, connId, U16),
      F(CmBnepDataInd, protocol, U16), F(CmBnepDataInd, length, U16), STANDIN_B(CmBnepDataInd, data, length)),
    D(CM_BNEP_CONNECT_ACCEPT_CFM, "CM_BNEP_CONNECT_ACCEPT_CFM", CmResultCfm, F(CmResultCfm, result, U8)),
    D(CM_BNEP_CANCEL_CONNECT_ACCEPT_CFM, "CM_BNEP_CANCEL_CONNECT_ACCEPT_CFM", CmResultCfm,
      F(CmResultCfm, result, U8)),
};

#undef D
#undef F

// The rows are looked up under CM_PRIM, the class of the connection manager's messages, and cover
// only the BNEP ones.
const StandinPrimTable kBnepTable = {CM_PRIM, kBnepPrims, sizeof kBnepPrims / sizeof kBnepPrims[0]};

} // namespace

const StandinPrimTable &cmtestBnepPrimTable()
{
    return kBnepTable;
}
