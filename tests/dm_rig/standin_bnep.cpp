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
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "core/task_table.h"
#include "stack/bnep/bnep_lib.h"
#include "tests/dm_rig/standin.h"

namespace {

struct Bad {
    std::string why;
};

std::map<std::string, std::string> words(std::istringstream &in, const std::vector<std::string> &known)
{
    std::map<std::string, std::string> out;
    std::string w;
    while (in >> w) {
        size_t eq = w.find('=');
        if (eq == std::string::npos || eq == 0)
            throw Bad{"argument " + w + " is not name=value"};
        std::string name = w.substr(0, eq);
        bool ok = false;
        for (const std::string &k : known)
            ok = ok || k == name;
        if (!ok)
            throw Bad{"unknown argument " + name};
        out[name] = w.substr(eq + 1);
    }
    return out;
}

const std::string &need(const std::map<std::string, std::string> &a, const char *name)
{
    auto it = a.find(name);
    if (it == a.end())
        throw Bad{std::string("missing ") + name};
    return it->second;
}

uint32_t num(const std::map<std::string, std::string> &a, const char *name, uint32_t max = 0xFFFF)
{
    const std::string &t = need(a, name);
    char *end = nullptr;
    unsigned long v = strtoul(t.c_str(), &end, 0);
    if (t.empty() || *end || v > max)
        throw Bad{std::string("bad number for ") + name};
    return (uint32_t)v;
}

EtherAddr ether(const std::map<std::string, std::string> &a, const char *name)
{
    BdAddr bd;
    if (!standinAddrParse(need(a, name), &bd))
        throw Bad{std::string("bad address for ") + name};
    return bnepEtherFromBdAddr(&bd);
}

// A flat buffer (null when empty) the builders take over.
uint8_t *hex_data(const std::map<std::string, std::string> &a, uint16_t *length)
{
    auto it = a.find("data");
    std::string t = it == a.end() ? "" : it->second;
    if (t.size() % 2 || t.size() / 2 > 0xFFFF)
        throw Bad{"bad hex for data"};
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < t.size(); i += 2) {
        char *end = nullptr;
        std::string two = t.substr(i, 2);
        unsigned long v = strtoul(two.c_str(), &end, 16);
        if (*end)
            throw Bad{"bad hex for data"};
        bytes.push_back((uint8_t)v);
    }
    *length = (uint16_t)bytes.size();
    if (bytes.empty())
        return nullptr;
    auto *buf = static_cast<uint8_t *>(sched_alloc(bytes.size()));
    memcpy(buf, bytes.data(), bytes.size());
    return buf;
}

void post(void *prim) { sched_post_message(bnepQueue, CLASS_BNEP, prim); }

void data_req(std::istringstream &in, bool multicast)
{
    auto a = words(in, {"id", "protocol", "dst", "src", "data"});
    uint16_t id = (uint16_t)num(a, "id"), protocol = (uint16_t)num(a, "protocol");
    EtherAddr dst = ether(a, "dst"), src = ether(a, "src");
    uint16_t length = 0;
    uint8_t *data = hex_data(a, &length);
    post(multicast ? bnepNewMulticastDataReq(id, protocol, &dst, &src, length, data)
                   : bnepNewDataReq(id, protocol, &dst, &src, length, data));
}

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

bool standinBnepRequest(const std::string &line, std::string *why)
{
    std::istringstream in(line);
    std::string name;
    in >> name;
    try {
        if (name == "bnepNewRegisterReq") {
            auto a = words(in, {"addr", "flags"});
            EtherAddr local = ether(a, "addr");
            post(bnepNewRegisterReq(&local, (uint16_t)num(a, "flags"), cmQueue));
        } else if (name == "bnepNewConnectReq") {
            auto a = words(in, {"flags", "addr"});
            uint32_t flags = num(a, "flags", 0xFFFFFFFFu);
            EtherAddr to{{BNEP_LISTEN_WORD, 0, 0}};
            if (need(a, "addr") != "listen")
                to = ether(a, "addr");
            post(bnepNewConnectReq(flags, &to));
        } else if (name == "bnepNewDataReq" || name == "bnepNewMulticastDataReq") {
            data_req(in, name == "bnepNewMulticastDataReq");
        } else if (name == "bnepNewDisconnectReq") {
            auto a = words(in, {"flags", "id"});
            post(bnepNewDisconnectReq((uint16_t)num(a, "flags"), (uint16_t)num(a, "id")));
        } else {
            return false;
        }
        *why = "";
    } catch (const Bad &e) {
        *why = e.why;
    }
    return true;
}

void standinBnepPrim(void *prim)
{
    std::string line = "cm ";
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
    default:
        line += "Bnep" + h16(*static_cast<PrimType *>(prim)) + " class=0x0111";
        break;
    }
    standinRecordLine(line);
    bnepFreePrim(prim);
}
