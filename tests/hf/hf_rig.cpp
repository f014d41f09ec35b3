/*
 * Plays the connection manager and the phone by posting the confirmations and indications the
 * hands-free manager waits for. Activation has to come first; an incoming link and its record
 * reading then lead to the first AT command, and the AT exchange continues by posting phone text
 * and confirming what was sent. The helpers read from the same queue of requests as the tests, so
 * requests they drain are no longer there for a later check.
 */
#include "tests/hf/hf_rig.h"

#include <cstring>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_data_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "profiles/hf_task.h"
#include "stack/common/msg_block.h"

namespace hfrig {

const BdAddr PHONE = {0x334455, 0x22, 0x0011};

namespace {

// Members go first, because their pointers are read from the payload.
void free_up(void *payload)
{
    hfFreePrimMembers(payload);
    pfree(payload);
}

const taskrig::TaskUnderTest kHf = {&hfQueue, hfTaskDeinit, hfTaskInit, hfTaskHandler, &hfpAppQueue, free_up};

} // namespace

Rig::Rig() : TaskRig(kHf) {}

// Confirmations are posted hands-free first and headset second, the order in which the manager
// asks for channels and for records. What it requested and reported meanwhile is thrown away at
// the end, so a test sees just what it causes itself.
void Rig::activate(uint32_t features, uint32_t headsetVolume)
{
    auto *reg = make<CmRegisterCfm>(CM_REGISTER_CFM);
    reg->serverChannel = HF_CHANNEL;
    post(reg);
    reg = make<CmRegisterCfm>(CM_REGISTER_CFM);
    reg->serverChannel = HS_CHANNEL;
    post(reg);
    post(hfBuildActivateExtReq(hfpAppQueue, features, headsetVolume), HF_PRIM);
    auto *sds = make<CmSdsRegisterCfm>(CM_SDS_REGISTER_CFM);
    sds->handle = HF_RECORD;
    post(sds);
    sds = make<CmSdsRegisterCfm>(CM_SDS_REGISTER_CFM);
    sds->handle = HS_RECORD;
    post(sds);
    cm();
    app();
}

void Rig::connectIn(uint8_t channel, uint16_t maxFrame)
{
    auto *c = make<CmConnectAbleCfm>(CM_CONNECT_ABLE_CFM);
    c->addr = PHONE;
    // Link 1 for hands-free, 2 for headset; phone() and linkLost() derive the same id from the
    // channel.
    c->linkId = channel == HF_CHANNEL ? LINK : (uint8_t)(LINK + 1);
    c->serverChannel = channel;
    c->maxFrameSize = maxFrame;
    post(c);
}

void Rig::readRecord(const std::vector<std::pair<uint16_t, Bytes>> &attrs, uint8_t tag)
{
    auto *ind = make<CmSdcSearchInd>(CM_SDC_SEARCH_IND);
    ind->uuid = 0x111F;
    ind->count = 1;
    ind->handles = static_cast<uint32_t *>(sched_alloc(4));
    ind->handles[0] = AG_RECORD;
    ind->tag = tag;
    ind->addr = PHONE;
    post(ind);
    auto *cfm = make<CmSdcSearchCfm>(CM_SDC_SEARCH_CFM);
    cfm->tag = tag;
    cfm->addr = PHONE;
    post(cfm);
    for (;;) {
        const CmSdcAttrReq *ask = nullptr;
        for (const Msg &m : cm())
            if (m.type() == CM_SDC_ATTR_REQ)
                ask = m.as<CmSdcAttrReq>();
        // No further attribute request means the manager has finished asking, so the search can be
        // closed.
        if (!ask)
            break;
        auto *v = make<CmSdcRfcSearchInd>(CM_SDC_RFC_SEARCH_IND);
        v->tag = tag;
        v->addr = PHONE;
        // Stays an error unless one of the given attributes matches the one asked for.
        v->result = 1;
        for (const auto &a : attrs) {
            if (a.first != ask->attribute)
                continue;
            // Wraps id and value in a sequence; the 3 counts the id element. Attribute 0x0311 with
            // value 09 00 1F becomes 35 06 09 03 11 09 00 1F. The sequence length is a single
            // byte, so a value can have at most 252 bytes.
            Bytes b = {0x35, (uint8_t)(3 + a.second.size()), 0x09, (uint8_t)(a.first >> 8), (uint8_t)a.first};
            b.insert(b.end(), a.second.begin(), a.second.end());
            v->data = static_cast<uint8_t *>(sched_alloc(b.size()));
            std::memcpy(v->data, b.data(), b.size());
            v->length = (uint16_t)b.size();
            v->result = 0;
        }
        post(v);
    }
    auto *close = make<CmSdcCloseInd>(CM_SDC_CLOSE_IND);
    close->tag = tag;
    close->addr = PHONE;
    close->result = 0;
    post(close);
}

void Rig::readRecordRaw(const std::vector<Bytes> &answers)
{
    auto *ind = make<CmSdcSearchInd>(CM_SDC_SEARCH_IND);
    ind->uuid = 0x111F;
    ind->count = 1;
    ind->handles = static_cast<uint32_t *>(sched_alloc(4));
    ind->handles[0] = AG_RECORD;
    ind->tag = 255;
    ind->addr = PHONE;
    post(ind);
    auto *cfm = make<CmSdcSearchCfm>(CM_SDC_SEARCH_CFM);
    cfm->tag = 255;
    cfm->addr = PHONE;
    post(cfm);
    for (const Bytes &b : answers) {
        bool asked = false;
        for (const Msg &m : cm())
            asked = asked || m.type() == CM_SDC_ATTR_REQ;
        // Answers left over when the manager stops asking are not used; if they run out first, the
        // close below ends the reading.
        if (!asked)
            break;
        auto *v = make<CmSdcRfcSearchInd>(CM_SDC_RFC_SEARCH_IND);
        v->tag = 255;
        v->addr = PHONE;
        if (!b.empty()) {
            v->data = static_cast<uint8_t *>(sched_alloc(b.size()));
            std::memcpy(v->data, b.data(), b.size());
            v->length = (uint16_t)b.size();
        }
        post(v);
    }
    auto *close = make<CmSdcCloseInd>(CM_SDC_CLOSE_IND);
    close->tag = 255;
    close->addr = PHONE;
    post(close);
}

void Rig::phone(const std::string &text, uint8_t channel)
{
    auto *d = make<CmDataInd>(CM_DATA_IND);
    d->linkId = channel == HF_CHANNEL ? LINK : (uint8_t)(LINK + 1);
    d->serverChannel = channel;
    // The length has 16 bits, so a longer text must be split by the caller.
    d->length = (uint16_t)text.size();
    d->data = msgBlockNew((uint16_t)text.size());
    std::memcpy(msgBlockData(d->data), text.data(), text.size());
    post(d);
}

std::vector<std::string> Rig::sent()
{
    std::vector<std::string> out;
    // Confirming a piece can release the next one, so reading goes on until a round brings no
    // request.
    for (;;) {
        std::vector<Msg> reqs = cmDataReqs();
        if (reqs.empty())
            return out;
        for (const Msg &m : reqs) {
            const CmDataReq *r = m.as<CmDataReq>();
            out.push_back(std::string(reinterpret_cast<const char *>(r->data), r->length));
            confirmData(m);
        }
    }
}

void Rig::serviceLevel(uint32_t agFeatures)
{
    connectIn(HF_CHANNEL);
    // The last two bytes give version 0x0105, which decides the SCO list offered later.
    readRecord({{0x0311, {0x09, 0x00, 0x1F}}, {0x0009, {0x35, 0x06, 0x19, 0x11, 0x1E, 0x09, 0x01, 0x05}}});
    sent();
    phone("\r\n+BRSF: " + std::to_string(agFeatures) + "\r\n\r\nOK\r\n");
    sent();
    // The order of the names fixes the numbers later used in +CIEV: 1 is service, 2 is call, 3 is
    // callsetup.
    phone("\r\n+CIND: (\"service\",(0,1)),(\"call\",(0,1)),(\"callsetup\",(0-3))\r\n\r\nOK\r\n");
    sent();
    phone("\r\n+CIND: 1,0,0\r\n\r\nOK\r\n");
    sent();
    phone("\r\nOK\r\n");
    sent();
    phone("\r\n+CHLD: (0,1,1x,2,2x,3,4)\r\n\r\nOK\r\n");
    sent();
    cm();
    app();
    pendingCm.clear();
}

void Rig::linkLost(uint8_t channel, uint8_t status)
{
    auto *d = make<CmDisconnectInd>(CM_DISCONNECT_IND);
    d->linkId = channel == HF_CHANNEL ? LINK : (uint8_t)(LINK + 1);
    d->serverChannel = channel;
    d->result = status;
    post(d);
}

} // namespace hfrig
