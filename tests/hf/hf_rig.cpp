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

// Never destroyed: what they hold stays reachable when a test ends the
// process on purpose.
std::vector<Msg> &g_cm = *new std::vector<Msg>;
std::vector<Msg> &g_app = *new std::vector<Msg>;
std::vector<Msg> &g_held = *new std::vector<Msg>;
uint32_t g_now;

uint32_t clock_now()
{
    return g_now;
}

void recorder(void **)
{
    QueueId self = sched_running_task();
    MsgClass cls;
    void *payload;
    while (sched_take_message(self, &cls, &payload)) {
        if (self == cmQueue)
            g_cm.push_back({cls, payload});
        else if (self == hfpAppQueue)
            g_app.push_back({cls, payload});
        else
            pfree(payload);
    }
}

void register_all(uint16_t instance)
{
    for (const DovraTask &t : dovra_task_table) {
        if (t.queue == &hfQueue)
            sched_register_task(t.queue, hfTaskDeinit, hfTaskInit, hfTaskHandler, instance);
        else
            sched_register_task(t.queue, nullptr, nullptr, recorder, instance);
    }
}

void free_msg(const Msg &m)
{
    if (m.cls == CM_PRIM) {
        cmFreeDownPrim(m.p);
    } else {
        hfFreePrimMembers(m.p);
        pfree(m.p);
    }
}

} // namespace

Rig::Rig()
{
    g_now = 1000;
    sched_set_clock(clock_now);
    sched_set_task_table(register_all);
    inst_ = init_sched(0);
    run();
}

Rig::~Rig()
{
    run();
    for (const Msg &m : g_cm)
        free_msg(m);
    for (const Msg &m : g_app)
        free_msg(m);
    for (const Msg &m : g_held)
        free_msg(m);
    g_cm.clear();
    g_app.clear();
    g_held.clear();
    sched_deinit_tasks(static_cast<SchedInstance *>(inst_));
    sched_free(static_cast<SchedInstance *>(inst_));
    sched_set_clock(nullptr);
}

void Rig::run()
{
    sched_run_until_idle(10000);
}

void Rig::advanceUs(uint32_t us)
{
    g_now += us;
    run();
}

std::vector<Msg> Rig::cm()
{
    run();
    std::vector<Msg> v;
    v.swap(g_cm);
    g_held.insert(g_held.end(), v.begin(), v.end());
    return v;
}

std::vector<Msg> Rig::app()
{
    run();
    std::vector<Msg> v;
    v.swap(g_app);
    g_held.insert(g_held.end(), v.begin(), v.end());
    return v;
}

std::vector<Msg> Rig::appOf(PrimType type)
{
    std::vector<Msg> out;
    for (const Msg &m : app())
        if (m.type() == type)
            out.push_back(m);
    return out;
}

void Rig::post(void *msg, MsgClass cls)
{
    sched_post_message(hfQueue, cls, msg);
    run();
}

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
        if (!ask)
            break;
        auto *v = make<CmSdcRfcSearchInd>(CM_SDC_RFC_SEARCH_IND);
        v->tag = tag;
        v->addr = PHONE;
        v->result = 1;
        for (const auto &a : attrs) {
            if (a.first != ask->attribute)
                continue;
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
    d->length = (uint16_t)text.size();
    d->data = msgBlockNew((uint16_t)text.size());
    std::memcpy(msgBlockData(d->data), text.data(), text.size());
    post(d);
}

std::vector<std::string> Rig::sent()
{
    std::vector<std::string> out;
    for (;;) {
        std::vector<Msg> reqs;
        for (const Msg &m : cm())
            if (m.type() == CM_DATA_REQ)
                reqs.push_back(m);
            else
                pendingCm.push_back(m);
        if (reqs.empty())
            return out;
        for (const Msg &m : reqs) {
            const CmDataReq *r = m.as<CmDataReq>();
            out.push_back(std::string(reinterpret_cast<const char *>(r->data), r->length));
            auto *c = make<CmDataCfm>(CM_DATA_CFM);
            c->linkId = r->linkId;
            c->serverChannel = r->serverChannel;
            post(c);
        }
    }
}

void Rig::serviceLevel(uint32_t agFeatures)
{
    connectIn(HF_CHANNEL);
    readRecord({{0x0311, {0x09, 0x00, 0x1F}}, {0x0009, {0x35, 0x06, 0x19, 0x11, 0x1E, 0x09, 0x01, 0x05}}});
    sent();
    phone("\r\n+BRSF: " + std::to_string(agFeatures) + "\r\n\r\nOK\r\n");
    sent();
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
