/*
 * Turns byte lists into OBEX packets and plays both neighbours of the server task by posting
 * primitives to it. Client bytes go in as data indications through client(); what the server sends
 * comes back through sent(), which joins the pieces in partial_ and cuts whole packets out by
 * their length field. activate() has to run before connectIn() or open(), and client() speaks for
 * the link that connectIn() brings up.
 */
#include "tests/pse/pse_rig.h"

#include <nettle/md5.h>

#include <cstring>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_data_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "profiles/pse_task.h"
#include "stack/common/msg_block.h"

namespace pserig {

const BdAddr CLIENT = {0x665544, 0x33, 0x2211};
const Bytes TARGET = {0x79, 0x61, 0x35, 0xF0, 0xF0, 0xC5, 0x11, 0xD8,
                      0x09, 0x66, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

Bytes connectionIdHeader(uint32_t id)
{
    return {0xCB, (uint8_t)(id >> 24), (uint8_t)(id >> 16), (uint8_t)(id >> 8), (uint8_t)id};
}

Bytes typeHeader(const std::string &type)
{
    Bytes v(type.begin(), type.end());
    v.push_back(0);
    return header(0x42, v);
}

Bytes appParams(const std::vector<std::pair<uint8_t, Bytes>> &triples)
{
    Bytes v;
    for (const auto &t : triples) {
        v.push_back(t.first);
        // The length is a single byte, so a value may have at most 255 bytes.
        v.push_back((uint8_t)t.second.size());
        v.insert(v.end(), t.second.begin(), t.second.end());
    }
    return header(0x4C, v);
}

Bytes connectPacket(uint16_t maxPacket, const Bytes &headers)
{
    return packet(0x80, cat({{0x10, 0x00}, u16(maxPacket), headers}));
}

Bytes md5Digest(const Bytes &nonce, const std::string &password)
{
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, nonce.size(), nonce.data());
    md5_update(&ctx, 1, (const uint8_t *)":");
    md5_update(&ctx, password.size(), (const uint8_t *)password.data());
    Bytes out(MD5_DIGEST_SIZE);
    md5_digest(&ctx, MD5_DIGEST_SIZE, out.data());
    return out;
}

std::string ascii(const uint8_t *ucs2, uint32_t n)
{
    std::string s;
    // n counts bytes, and testing i + 1 keeps an odd last byte from being read as half a pair. 00
    // 70 00 62 00 00 gives "pb".
    for (uint32_t i = 0; i + 1 < n; i += 2) {
        if (ucs2[i] == 0 && ucs2[i + 1] == 0)
            break;
        s.push_back((char)ucs2[i + 1]);
    }
    return s;
}

namespace {

void free_up(void *payload)
{
    // The contents go first, because they are reached through the payload that pfree then gives
    // back.
    pseFreeContents(payload);
    pfree(payload);
}

const taskrig::TaskUnderTest kPse = {&pbapServerQueue, pseTaskDeinit, pseTaskInit, pseTaskHandler, &pbapAppQueue,
                                     free_up};

} // namespace

Rig::Rig() : TaskRig(kPse) {}

void Rig::activate(uint8_t option0311, uint8_t repositories)
{
    auto *reg = make<CmRegisterCfm>(CM_REGISTER_CFM);
    reg->serverChannel = CHANNEL;
    post(reg);
    user(pseBuildActivateReq(pbapAppQueue, option0311, repositories));
    auto *sds = make<CmSdsRegisterCfm>(CM_SDS_REGISTER_CFM);
    sds->handle = RECORD;
    post(sds);
}

void Rig::connectIn(uint16_t frameSize)
{
    auto *c = make<CmConnectAbleCfm>(CM_CONNECT_ABLE_CFM);
    c->addr = CLIENT;
    c->linkId = LINK;
    c->serverChannel = CHANNEL;
    c->maxFrameSize = frameSize;
    post(c);
}

void Rig::client(const Bytes &bytes)
{
    auto *d = make<CmDataInd>(CM_DATA_IND);
    d->linkId = LINK;
    d->serverChannel = CHANNEL;
    d->length = (uint16_t)bytes.size();
    if (!bytes.empty()) {
        d->data = msgBlockNew((uint16_t)bytes.size());
        std::memcpy(msgBlockData(d->data), bytes.data(), bytes.size());
    }
    post(d);
}

std::vector<Bytes> Rig::sent(bool confirm)
{
    std::vector<Bytes> out;
    for (;;) {
        // Confirming a piece can make the server send the next one, so the queue is read again
        // until a round brings nothing.
        std::vector<Msg> reqs = cmDataReqs();
        if (reqs.empty())
            return out;
        for (const Msg &m : reqs) {
            const CmDataReq *r = m.as<CmDataReq>();
            partial_.insert(partial_.end(), r->data, r->data + r->length);
            // Bytes 1 and 2 hold the packet length, high byte first, with the three header bytes
            // counted: 90 00 08 cuts eight bytes. A length under 3 stops the loop, since 0 would
            // erase nothing and spin forever. An unfinished packet waits in partial_ for the next
            // call.
            while (partial_.size() >= 3) {
                size_t n = (size_t)(partial_[1] << 8 | partial_[2]);
                if (n < 3 || partial_.size() < n)
                    break;
                out.emplace_back(partial_.begin(), partial_.begin() + (long)n);
                partial_.erase(partial_.begin(), partial_.begin() + (long)n);
            }
            if (confirm)
                confirmData(m);
        }
        if (!confirm)
            return out;
    }
}

void Rig::open(uint16_t userMax)
{
    connectIn();
    client(connectPacket(0x1000, header(0x46, TARGET)));
    user(pseBuildConnectRes(CONNECTION_ID, userMax, PSE_RESPONSE_SUCCESS));
    // Draining all three outputs here leaves a test with only what its own steps cause.
    sent();
    app();
    pendingCm.clear();
}

void Rig::linkLost()
{
    auto *d = make<CmDisconnectInd>(CM_DISCONNECT_IND);
    d->linkId = LINK;
    d->serverChannel = CHANNEL;
    post(d);
}

} // namespace pserig
