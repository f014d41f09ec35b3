// The stand-in's BNEP side: request lines for BNEP's builders, posted to
// bnepQueue with the stand-in as the user, and one record line per BNEP
// primitive the stand-in receives. Addresses are written and read as
// NN:NN:UU:LL:LL:LL (an Ethernet address in its byte order), data as hex:
//   bnepNewRegisterReq addr=00:AA:01:00:00:42 flags=0x8000
//   bnepNewConnectReq flags=0x82 addr=00:AA:01:01:00:42     (addr=listen: listen)
//   bnepNewDataReq id=1 protocol=0x0800 dst=... src=... data=4500
//   bnepNewMulticastDataReq id=1 protocol=0x0800 dst=... src=... data=4500
//   bnepNewDisconnectReq flags=0 id=0x0040
#include <cstdio>
#include <vector>

#include "core/task_table.h"
#include "stack/bnep/bnep_lib.h"
#include "tests/dm_rig/standin.h"
#include "tests/dm_rig/standin_args.h"
#include "tests/dm_rig/standin_l2cap_sdp.h"

namespace {

// Turns BNEP request lines into primitives on bnepQueue and turns the primitives that come back
// into record lines. A row's lambda reads its arguments from StandinArgs, calls a builder and
// hands the result to post(); a bad argument throws StandinBadArg before anything is posted. In
// the other direction standinBnepPrim picks the struct by the primitive's type, formats its
// fields, writes the line and then frees the primitive.
EtherAddr ether(const StandinArgs &a, const char *name)
{
    BdAddr bd = a.addr(name);
    return bnepEtherFromBdAddr(&bd);
}

void post(void *prim) { sched_post_message(bnepQueue, CLASS_BNEP, prim); }

// Every argument is read and checked before the payload is copied, because a StandinBadArg thrown
// after the copy would leave the buffer without an owner.
void data_req(const StandinArgs &a, bool multicast)
{
    uint16_t id = a.u16("id"), protocol = a.u16("protocol");
    EtherAddr dst = ether(a, "dst"), src = ether(a, "src");
    // The data argument may be left out, which sends a frame with no payload, the same as an empty
    // data=.
    std::vector<uint8_t> bytes = a.has("data") ? a.bytes("data") : std::vector<uint8_t>();
    // The builders take a 16-bit length; 65536 bytes would otherwise be passed on as length 0.
    if (bytes.size() > 0xFFFF)
        throw StandinBadArg{"bad hex for data"};
    // A flat buffer (null when empty) the builders take over.
    uint8_t *data = bytes.empty() ? nullptr : standinOwnedCopy(bytes);
    uint16_t length = (uint16_t)bytes.size();
    post(multicast ? bnepNewMulticastDataReq(id, protocol, &dst, &src, length, data)
                   : bnepNewDataReq(id, protocol, &dst, &src, length, data));
}

const StandinRequestTable kRequests = {
    {"bnepNewRegisterReq", standinRow([](const StandinArgs &a) {
         EtherAddr local = ether(a, "addr");
         post(bnepNewRegisterReq(&local, a.u16("flags"), cmQueue));
     },
     {"addr", "flags"})},
    {"bnepNewConnectReq", standinRow([](const StandinArgs &a) {
         // Starts out as the listen address, the marker in the first word and zeros after it, and
         // is replaced unless the line says addr=listen. Leaving addr out is still an error, since
         // text() throws on a missing name.
         EtherAddr to{{BNEP_LISTEN_WORD, 0, 0}};
         if (a.text("addr") != "listen")
             to = ether(a, "addr");
         // The connect flags are read as 32 bits, while the register and disconnect requests limit
         // theirs to 16.
         post(bnepNewConnectReq(a.num("flags"), &to));
     },
     {"flags", "addr"})},
    {"bnepNewDataReq", standinRow([](const StandinArgs &a) { data_req(a, false); },
                                  {"id", "protocol", "dst", "src", "data"})},
    {"bnepNewMulticastDataReq", standinRow([](const StandinArgs &a) { data_req(a, true); },
                                           {"id", "protocol", "dst", "src", "data"})},
    {"bnepNewDisconnectReq", standinRow([](const StandinArgs &a) {
         post(bnepNewDisconnectReq(a.u16("flags"), a.u16("id")));
     },
     {"flags", "id"})},
};

// Each 16-bit word holds two address bytes, the high one first: a word of 0x00AA prints as 00:AA.
// The text is 17 characters plus the terminator.
std::string ether_text(const EtherAddr &e)
{
    char buf[24];
    snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", e.w[0] >> 8, e.w[0] & 0xFF, e.w[1] >> 8,
             e.w[1] & 0xFF, e.w[2] >> 8, e.w[2] & 0xFF);
    return buf;
}

std::string h16(uint16_t v)
{
    char buf[8];
    snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}

// Copies the whole chain into one flat buffer before formatting, so block boundaries do not show
// in the hex. An empty chain skips the peek and gives an empty string.
std::string chain_hex(MsgBlock *chain)
{
    std::vector<uint8_t> b(msgBlockChainLength(chain));
    if (!b.empty())
        msgBlockChainPeek(chain, 0, b.data(), (uint16_t)b.size());
    std::string out;
    char two[3];
    for (uint8_t x : b) {
        snprintf(two, sizeof two, "%02x", x);
        out += two;
    }
    return out;
}

} // namespace

const StandinRequestTable &standinBnepRequests() { return kRequests; }

// Takes over the primitive. The cases only build text, so the single free at the end serves all of
// them.
void standinBnepPrim(void *prim)
{
    std::string line = "cm ";
    // The type is the first field of each primitive, and it decides which struct the pointer may
    // be cast to.
    switch (*static_cast<PrimType *>(prim)) {
    case BNEP_CONNECT_CFM:
        line += "BnepConnectCfm result=" + h16(static_cast<BnepConnectCfm *>(prim)->result);
        break;
    case BNEP_CONNECT_IND: {
        auto *p = static_cast<BnepConnectInd *>(prim);
        line += "BnepConnectInd status=" + h16(p->status) + " id=" + h16(p->id) + " addr=" + ether_text(p->addr) +
                " remoteRole=" + h16(p->remoteRole) + " localRole=" + h16(p->localRole);
        break;
    }
    case BNEP_DATA_IND: {
        auto *p = static_cast<BnepDataInd *>(prim);
        line += "BnepDataInd id=" + h16(p->id) + " protocol=" + h16(p->protocol) + " dst=" + ether_text(p->dst) +
                " src=" + ether_text(p->src) + " data=" + chain_hex(p->data);
        break;
    }
    case BNEP_DISCONNECT_IND: {
        auto *p = static_cast<BnepDisconnectInd *>(prim);
        line += "BnepDisconnectInd id=" + h16(p->id) + " reason=" + h16(p->reason);
        break;
    }
    case BNEP_ROLE_CHANGE_IND: {
        auto *p = static_cast<BnepRoleChangeInd *>(prim);
        line += "BnepRoleChangeInd remoteRole=" + h16(p->remoteRole) + " localRole=" + h16(p->localRole);
        break;
    }
    // A type without a case is still recorded, by its number, so its arrival shows in the record.
    default:
        line += "Bnep" + h16(*static_cast<PrimType *>(prim)) + " class=0x0111";
        break;
    }
    standinRecordLine(line);
    // Must stay last: the cases read the fields, and for data the block chain, through this
    // pointer.
    bnepFreePrim(prim);
}
