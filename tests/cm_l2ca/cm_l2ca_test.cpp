// L2CAP channels through the connection manager on its fake lower layer:
// the configuration answers, the continued options, accepts and connects
// with the answers the profile gets, the early data queue, releases and the
// re-pairing of a connect refused for security.
#include "tests/cm_core/cm_rig.h"

#include <cstring>
#include <vector>

#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_rfc.h"
#include "drivers/profile_managers/connection_manager/cm_security.h"
#include "drivers/profile_managers/security_controller/sc_prim.h"
#include "stack/dm/dm_prim.h"
#include "stack/l2cap/l2cap_prim.h"

namespace {

const BdAddr kPeer{0x123456, 0x5E, 0x1A2B};
constexpr uint16_t kPsm = 25;
constexpr uint16_t kCid = 0x0041;
constexpr PrimType OP_WRITE_LINK_POLICY = 0x080D;
constexpr PrimType OP_READ_CLOCK_OFFSET = 0x041F;

using Bytes = std::vector<uint8_t>;

Bytes mtuOpt(uint16_t mtu) { return {1, 2, (uint8_t)mtu, (uint8_t)(mtu >> 8)}; }

Bytes flowOpt(uint8_t serviceType)
{
    Bytes b{3, 22, 0, serviceType};
    b.resize(24, 0x11);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class CmL2caTest : public CmRig {
protected:
    void SetUp() override
    {
        CmRig::SetUp();
        startUp();
        for (QueueId q : {dmQueue, scQueue, l2capRouterQueue, avQueue, sdQueue})
            take(q);
    }

    template <typename T> T *up(PrimType type)
    {
        T *p = primNew<T>(type);
        p->queue = cmQueue;
        return p;
    }

    // What the CM sent down to L2CAP since the last look.
    std::vector<RigMsg> sent() { return take(l2capRouterQueue); }
    std::vector<PrimType> sentTypes()
    {
        std::vector<PrimType> t;
        for (const RigMsg &m : sent())
            t.push_back(m.type());
        return t;
    }

    // Every scan-enable, class or link-policy write the CM has sent is
    // answered with success. The clock-offset read of a connect's end fails
    // (the cache clear after it succeeds), so nothing is cached and a later
    // connect to the device goes straight out.
    // Returns the types of every DM request it saw.
    std::vector<PrimType> answerScans()
    {
        std::vector<PrimType> seen;
        for (RigMsg m = nextDm(); m.payload; m = nextDm()) {
            seen.push_back(m.type());
            if (m.type() == OP_READ_CLOCK_OFFSET) {
                auto *c = (DmReadClockOffsetCfm *)sched_zalloc(sizeof(DmReadClockOffsetCfm));
                c->type = DM_READ_CLOCK_OFFSET_CFM;
                c->user = cmQueue;
                c->status = 0x0C;
                c->addr = m.as<DmHciLinkReq>()->link.addr;
                dmRaw(c);
            } else if (m.type() == DM_CLEAR_PARAM_CACHE_REQ) {
                auto *c = (DmAddrCfm *)sched_zalloc(256);
                c->type = DM_CLEAR_PARAM_CACHE_CFM;
                c->user = cmQueue;
                dmRaw(c);
            } else if (m.type() == OP_WRITE_SCAN_ENABLE) {
                dmStatus(DM_WRITE_SCAN_ENABLE_CFM, 0);
            } else if (m.type() == OP_WRITE_CLASS_OF_DEVICE) {
                dmStatus(DM_WRITE_CLASS_OF_DEVICE_CFM, 0);
            } else if (m.type() == OP_WRITE_LINK_POLICY) {
                auto *c = (DmAddrCfm *)sched_zalloc(256);
                c->type = DM_WRITE_LINK_POLICY_CFM;
                c->user = cmQueue;
                c->addr = m.as<DmWriteLinkPolicyReq>()->link.addr;
                dmRaw(c);
            }
        }
        return seen;
    }

    void configInd(uint16_t cid, const Bytes &opts, uint8_t more = 0)
    {
        auto *p = up<L2caConfigInd>(L2CA_CONFIG_IND);
        p->cid = cid;
        p->identifier = 7;
        p->more = more;
        p->optionsLength = (uint16_t)opts.size();
        if (!opts.empty()) {
            p->options = (uint8_t *)sched_alloc(opts.size());
            memcpy(p->options, opts.data(), opts.size());
        }
        post(CLASS_L2CAP, p);
    }

    void configCfm(uint16_t cid, uint16_t result)
    {
        auto *p = up<L2caConfigCfm>(L2CA_CONFIG_CFM);
        p->cid = cid;
        p->result = result;
        post(CLASS_L2CAP, p);
    }

    void dataRead(uint16_t cid, uint8_t tag)
    {
        auto *p = up<L2caDataReadInd>(L2CA_DATAREAD_IND);
        p->cid = cid;
        p->psm = kPsm;
        p->length = 3;
        uint8_t *d = (uint8_t *)sched_alloc(3);
        d[0] = d[1] = d[2] = tag;
        p->data = d;
        post(CLASS_L2CAP, p);
    }

    // The one configuration answer sent since the last look.
    const L2caConfigRes *configRes()
    {
        const L2caConfigRes *res = nullptr;
        for (const RigMsg &m : sent())
            if (m.type() == L2CA_CONFIG_RES)
                res = m.as<L2caConfigRes>();
        return res;
    }

    // Bumble's channel to a connect-able PSM, up to the peer's configuration.
    void acceptUntilConfigured()
    {
        request(cmBuildL2caConnectAbleReq(avQueue, kPsm, 0, 0x0107, 0x110D));
        answerScans();
        auto *ind = up<L2caConnectInd>(L2CA_CONNECT_IND);
        ind->identifier = 3;
        ind->addr = kPeer;
        ind->cid = kCid;
        ind->psm = kPsm;
        post(CLASS_L2CAP, ind);
        EXPECT_EQ(sentTypes(), (std::vector<PrimType>{L2CA_CONNECT_RES, L2CA_CONFIG_REQ}));
    }

    void finishAccept(uint16_t peerMtu)
    {
        configInd(kCid, mtuOpt(peerMtu));
        sent();
        configCfm(kCid, 0);
        answerScans();
    }

    // An outgoing channel to Bumble's PSM until the connect confirm.
    void connectOut(uint16_t result)
    {
        request(cmBuildL2caConnectReq(avQueue, kPeer, kPsm, kPsm, 0x0830));
        std::vector<RigMsg> down = sent();
        ASSERT_EQ(down.size(), 1u);
        ASSERT_EQ(down[0].type(), L2CA_CONNECT_REQ);
        auto *c = up<L2caConnectCfm>(L2CA_CONNECT_CFM);
        c->addr = kPeer;
        c->cid = kCid;
        c->psm = kPsm;
        c->result = result;
        post(CLASS_L2CAP, c);
    }

    std::vector<RigMsg> toAv() { return take(avQueue); }
};

// The answer to a peer's options by themselves: the first unknown type is
// named, a guaranteed flow gets the best-effort counter-proposal, and the
// MTU is taken or refused by the state of the channel.
TEST(CmL2caConfigAnswerTest, AnswersByOptions)
{
    const Bytes counter = {3, 22, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        const char *what;
        Bytes opts;
        bool connecting;
        uint16_t channelMtu;
        uint16_t result;
        Bytes answer;
    } cases[] = {
        {"type 4 unknown", cat({mtuOpt(700), {4, 2, 0, 0}}), true, 0, 3, {4}},
        {"hinted type unknown too", {0x81, 1, 0}, true, 0, 3, {0x81}},
        {"first unknown named", {9, 0, 4, 0}, true, 0, 3, {9}},
        {"guaranteed flow", cat({mtuOpt(700), flowOpt(2)}), true, 0, 1, counter},
        {"best-effort flow", flowOpt(1), true, 0, 0, mtuOpt(672)},
        {"MTU taken while connecting", mtuOpt(1000), true, 0, 0, mtuOpt(1000)},
        {"no MTU, channel's echoed", {2, 2, 0x10, 0}, true, 895, 0, mtuOpt(895)},
        {"no MTU, none yet", {}, true, 0, 0, mtuOpt(672)},
        {"smaller MTU later refused", mtuOpt(500), false, 800, 1, mtuOpt(800)},
        {"larger MTU later echoed", mtuOpt(900), false, 800, 0, mtuOpt(900)},
        {"no MTU later", {}, false, 800, 0, mtuOpt(672)},
        {"option longer than the data", {1, 4, 0, 1}, true, 0, 2, {}},
        {"truncated header", cat({mtuOpt(700), {2}}), true, 0, 2, {}},
        {"short MTU", {1, 1, 5}, true, 0, 2, {}},
        {"short flow", {3, 4, 0, 2, 0, 0}, true, 0, 2, {}},
    };
    for (const Case &c : cases) {
        CmL2caConfigAnswer a;
        cmL2caConfigAnswer(c.opts.data(), (uint16_t)c.opts.size(), c.connecting, c.channelMtu, &a);
        EXPECT_EQ(a.result, c.result) << c.what;
        EXPECT_EQ(Bytes(a.options, a.options + a.length), c.answer) << c.what;
    }
}

TEST(CmL2caConfigAnswerTest, FlushTimeoutInSlots)
{
    struct Case {
        uint16_t ms;
        uint16_t slots;
    } cases[] = {{0xFFFF, 0}, {0, 0}, {100, 160}, {1279, 2046}, {1280, 0x07FF}, {50000, 0x07FF}, {0xFFFE, 0x07FF}};
    for (const Case &c : cases)
        EXPECT_EQ(cmL2caFlushSlots(c.ms), c.slots) << c.ms;
}

// Bumble's channel is accepted: the peer's MTU is taken, the configuration
// of both sides brings it up, and the profile gets the accept with that MTU.
TEST_F(CmL2caTest, AcceptedChannelReportsThePeersMtu)
{
    acceptUntilConfigured();
    std::vector<RigMsg> sc = take(scQueue);
    ASSERT_EQ(sc.size(), 1u);
    EXPECT_EQ(sc[0].type(), SC_REGISTER_REQ);
    EXPECT_EQ(sc[0].as<ScRegisterReq>()->channel, kPsm);
    EXPECT_EQ(sc[0].as<ScRegisterReq>()->protocolId, 0u);
    EXPECT_EQ(sc[0].as<ScRegisterReq>()->security, 0x0107);

    configInd(kCid, mtuOpt(1000));
    const L2caConfigRes *res = configRes();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->result, 0);
    EXPECT_EQ(Bytes(res->options, res->options + res->optionsLength), mtuOpt(1000));
    EXPECT_TRUE(toAv().empty());
    configCfm(kCid, 0);
    answerScans();
    std::vector<RigMsg> av = toAv();
    ASSERT_EQ(av.size(), 1u);
    ASSERT_EQ(av[0].type(), CM_L2CA_CONNECT_ABLE_CFM);
    const auto *cfm = av[0].as<CmL2caConnectCfm>();
    EXPECT_EQ(cfm->result, 0);
    EXPECT_EQ(cfm->cid, kCid);
    EXPECT_EQ(cfm->localPsm, kPsm);
    EXPECT_EQ(cfm->mtu, 1000);
    EXPECT_TRUE(deviceAddrEqual(&cfm->addr, &kPeer));
    EXPECT_FALSE(cm()->serviceLockHeld);
}

// An accept on an ACL that another link already uses: the channel takes the
// ACL's mode at the end of the accept (also one the ACL entered while the
// channel was configured) and, when it is sniff or park, asks for active,
// which takes the ACL out of it.
TEST_F(CmL2caTest, AcceptOnABusyAclInLowPowerAsksForActive)
{
    constexpr PrimType OP_EXIT_SNIFF = 0x0804;
    constexpr PrimType OP_EXIT_PARK = 0x0806;
    const struct {
        const char *name;
        uint8_t modeAtConnect;
        uint8_t modeAtEnd;
        std::vector<PrimType> exit;
    } cases[] = {
        {"active", 0, 0, {}},
        {"sniff", 2, 2, {OP_EXIT_SNIFF}},
        {"park", 3, 3, {OP_EXIT_PARK}},
        {"sniff_entered_while_configured", 0, 2, {OP_EXIT_SNIFF}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        aclUp(kPeer);
        CmAclRecord *rec = cmAclRecordOf(cm(), &kPeer);
        ASSERT_NE(rec, nullptr);
        rec->mode = c.modeAtConnect;
        theLogicalLink &other = cm()->rfcVar.connectionVar[0];
        other.state = rfcConnected_s;
        other.addr = kPeer;
        other.linkId = 3;
        other.serverChannel = 5;
        other.owner = sppQueue;
        other.lp.currentMode = c.modeAtEnd;
        acceptUntilConfigured();
        rec->mode = c.modeAtEnd;
        configInd(kCid, mtuOpt(672));
        sent();
        configCfm(kCid, 0);
        std::vector<PrimType> dm = answerScans();
        std::vector<PrimType> exits;
        for (PrimType t : dm)
            if (t == OP_EXIT_SNIFF || t == OP_EXIT_PARK)
                exits.push_back(t);
        EXPECT_EQ(exits, c.exit);
        std::vector<RigMsg> av = toAv();
        ASSERT_FALSE(av.empty());
        ASSERT_EQ(av[0].type(), CM_L2CA_CONNECT_ABLE_CFM);
        EXPECT_EQ(av[0].as<CmL2caConnectCfm>()->result, 0);
        l2CaConnection *ch = cmL2caSlotByCid(cm(), kCid);
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(ch->state, l2capConnected_s);
        EXPECT_EQ(ch->lp.currentMode, c.modeAtEnd);
        if (!c.exit.empty()) {
            auto *ind = (DmModeChangeInd *)sched_zalloc(sizeof(DmModeChangeInd));
            ind->type = DM_MODE_CHANGE_IND;
            ind->addr = kPeer;
            dmRaw(ind);
            av = toAv();
            ASSERT_EQ(av.size(), 1u);
            ASSERT_EQ(av[0].type(), CM_L2CA_MODE_CHANGE_IND);
            EXPECT_EQ(av[0].as<CmL2caModeChangeInd>()->mode, 0);
            EXPECT_EQ(av[0].as<CmL2caModeChangeInd>()->result, 0);
        }
        EXPECT_FALSE(cm()->serviceLockHeld);
        EXPECT_FALSE(cm()->dmLockHeld);
        cmL2caSlotFree(cm(), ch);
        other.state = idle_s;
        other.serverChannel = 0xFF;
        deviceAddrZero(&other.addr);
        rec->addr = BdAddr{0, 0, 0};
        for (QueueId q : {dmQueue, scQueue, l2capRouterQueue, avQueue, sppQueue})
            take(q);
    }
}

// Data that arrives while the channel is configured waits: the first 20
// reach the profile in order once it is up, the 21st is dropped.
TEST_F(CmL2caTest, TwentyFirstEarlyDatumDropped)
{
    acceptUntilConfigured();
    for (uint8_t i = 1; i <= 21; ++i)
        dataRead(kCid, i);
    EXPECT_TRUE(toAv().empty());
    finishAccept(672);
    std::vector<RigMsg> av = toAv();
    ASSERT_EQ(av.size(), 21u);
    EXPECT_EQ(av[0].type(), CM_L2CA_CONNECT_ABLE_CFM);
    for (uint8_t i = 1; i <= 20; ++i) {
        ASSERT_EQ(av[i].type(), CM_L2CA_DATA_IND);
        const auto *d = av[i].as<CmL2caDataInd>();
        EXPECT_EQ(d->cid, kCid);
        ASSERT_EQ(d->length, 3);
        EXPECT_EQ(d->data[0], i);
    }
    // From now on data goes straight up.
    dataRead(kCid, 42);
    av = toAv();
    ASSERT_EQ(av.size(), 1u);
    EXPECT_EQ(av[0].as<CmL2caDataInd>()->data[0], 42);
}

// Options over continued requests are parsed together; each part is
// answered so that the peer sends the next; more than one signalling
// packet of them is refused.
TEST_F(CmL2caTest, ContinuedOptionsCollectedAndBounded)
{
    acceptUntilConfigured();
    Bytes whole = cat({mtuOpt(900), {4, 2, 0, 0}});
    configInd(kCid, Bytes(whole.begin(), whole.begin() + 3), 1);
    const L2caConfigRes *part = configRes();
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->result, 0);
    EXPECT_EQ(part->more, 1);
    EXPECT_EQ(part->optionsLength, 0);
    configInd(kCid, Bytes(whole.begin() + 3, whole.end()));
    const L2caConfigRes *res = configRes();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->result, 3);
    EXPECT_EQ(Bytes(res->options, res->options + res->optionsLength), Bytes{4});

    Bytes big(40, 0);
    big[0] = 2;
    big[1] = 38;
    configInd(kCid, big, 1);
    EXPECT_EQ(configRes()->result, 0);
    configInd(kCid, Bytes(10, 0), 1);
    res = configRes();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->result, 2);
    // The collection is gone: a plain request is answered by itself.
    configInd(kCid, mtuOpt(700));
    res = configRes();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->result, 0);
    EXPECT_EQ(Bytes(res->options, res->options + res->optionsLength), mtuOpt(700));

    configInd(0x0077, mtuOpt(700));
    res = configRes();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->result, 3);
    EXPECT_EQ(res->optionsLength, 0);
}

// An outgoing channel: connect, configure, data both ways, own release 16;
// a second one released by the peer gets 15.
TEST_F(CmL2caTest, OutgoingChannelDataAndReleases)
{
    connectOut(0);
    std::vector<RigMsg> down = sent();
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].type(), L2CA_CONFIG_REQ);
    EXPECT_EQ(down[0].as<L2caConfigReq>()->mtu, 672);
    EXPECT_EQ(down[0].as<L2caConfigReq>()->options, L2CA_OPT_MTU);
    configCfm(kCid, 0);
    configInd(kCid, mtuOpt(800));
    answerScans();
    sent();
    std::vector<RigMsg> av = toAv();
    ASSERT_EQ(av.size(), 1u);
    ASSERT_EQ(av[0].type(), CM_L2CA_CONNECT_CFM);
    EXPECT_EQ(av[0].as<CmL2caConnectCfm>()->result, 0);
    EXPECT_EQ(av[0].as<CmL2caConnectCfm>()->mtu, 800);

    uint8_t *payload = (uint8_t *)sched_alloc(4);
    memcpy(payload, "abcd", 4);
    request(cmBuildL2caDataReq(kCid, 4, payload));
    down = sent();
    ASSERT_EQ(down.size(), 1u);
    ASSERT_EQ(down[0].type(), L2CA_DATAWRITE_REQ);
    EXPECT_EQ(memcmp(down[0].as<L2caDataWriteReq>()->data, "abcd", 4), 0);
    for (uint16_t result : {0, 1}) {
        auto *w = up<L2caDataWriteCfm>(L2CA_DATAWRITE_CFM);
        w->cid = kCid;
        w->result = result;
        post(CLASS_L2CAP, w);
    }
    dataRead(kCid, 9);
    av = toAv();
    ASSERT_EQ(av.size(), 3u);
    EXPECT_EQ(av[0].as<CmL2caDataCfm>()->result, 0);
    EXPECT_EQ(av[1].as<CmL2caDataCfm>()->result, 29);
    EXPECT_EQ(av[2].type(), CM_L2CA_DATA_IND);

    request(cmBuildL2caReleaseReq(kCid));
    answerScans();
    EXPECT_EQ(sentTypes(), (std::vector<PrimType>{L2CA_DISCONNECT_REQ}));
    auto *dc = up<L2caDisconnectCfm>(L2CA_DISCONNECT_CFM);
    dc->cid = kCid;
    post(CLASS_L2CAP, dc);
    av = toAv();
    ASSERT_EQ(av.size(), 1u);
    ASSERT_EQ(av[0].type(), CM_L2CA_DISCONNECT_IND);
    EXPECT_EQ(av[0].as<CmL2caDisconnectInd>()->result, 16);
    EXPECT_FALSE(cm()->serviceLockHeld);

    connectOut(0);
    configCfm(kCid, 0);
    configInd(kCid, {});
    answerScans();
    toAv();
    sent();
    auto *di = up<L2caDisconnectInd>(L2CA_DISCONNECT_IND);
    di->cid = kCid;
    di->identifier = 5;
    post(CLASS_L2CAP, di);
    EXPECT_EQ(sentTypes(), (std::vector<PrimType>{L2CA_DISCONNECT_RES}));
    av = toAv();
    ASSERT_EQ(av.size(), 1u);
    EXPECT_EQ(av[0].as<CmL2caDisconnectInd>()->result, 15);
}

// A release asked while the channel is configured waits for the accept's
// lock and is carried out once the channel is up.
TEST_F(CmL2caTest, ReleaseWaitsForTheAccept)
{
    acceptUntilConfigured();
    request(cmBuildL2caReleaseReq(kCid));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(toAv().empty());
    configInd(kCid, mtuOpt(672));
    configCfm(kCid, 0);
    answerScans();
    std::vector<RigMsg> down = sent();
    ASSERT_FALSE(down.empty());
    EXPECT_EQ(down.back().type(), L2CA_DISCONNECT_REQ);
    std::vector<RigMsg> av = toAv();
    ASSERT_EQ(av.size(), 1u);
    EXPECT_EQ(av[0].as<CmL2caConnectCfm>()->result, 0);
}

TEST_F(CmL2caTest, ConnectFailuresEndOnce)
{
    struct Case {
        uint16_t l2capResult;
        uint8_t result;
    } cases[] = {{0x0002, 7}, {0xEEEE, 7}, {0x0003, 49}, {0xDDDF, 49}};
    for (const Case &c : cases) {
        connectOut(c.l2capResult);
        std::vector<RigMsg> av = toAv();
        ASSERT_EQ(av.size(), 1u) << c.l2capResult;
        EXPECT_EQ(av[0].as<CmL2caConnectCfm>()->result, c.result) << c.l2capResult;
        EXPECT_FALSE(cm()->serviceLockHeld);
        bool repairInd = false;
        for (const RigMsg &m : take(scQueue))
            repairInd |= m.type() == CM_SM_REPAIR_IND;
        EXPECT_EQ(repairInd, c.result == 49) << c.l2capResult;
        bool unregistered = false;
        for (const RigMsg &m : take(dmQueue))
            unregistered |= m.type() == 0x2C05;
        EXPECT_TRUE(unregistered) << c.l2capResult;
    }
}

// A connect refused for a missing key of an SSP bond waits 0.3 s for the
// re-pairing; the repair result decides between a second connect and 49.
TEST_F(CmL2caTest, RepairDecidesTheSecondConnect)
{
    for (uint8_t repaired : {1, 0}) {
        cm()->sec.lastKeyType = 4;
        cm()->sec.accessFailure = 1;
        request(cmBuildL2caConnectReq(avQueue, kPeer, kPsm, kPsm, 0x0830));
        sent();
        // The record of the failed access comes with the refusal.
        cm()->sec.accessFailure = 1;
        cm()->sec.lastKeyType = 4;
        auto *c = up<L2caConnectCfm>(L2CA_CONNECT_CFM);
        c->addr = kPeer;
        c->psm = kPsm;
        c->result = 0xDDDF;
        post(CLASS_L2CAP, c);
        EXPECT_EQ(cm()->l2caVar.connectState, CM_L2CA_SSP_REPAIR);
        EXPECT_TRUE(take(scQueue).empty());
        advance(300000);
        std::vector<RigMsg> sc = take(scQueue);
        ASSERT_EQ(sc.size(), 1u);
        EXPECT_EQ(sc[0].type(), CM_SM_REPAIR_TIMER_IND);

        auto *r = (CmSmRepairRes *)sched_zalloc(sizeof(CmSmRepairRes));
        r->type = CM_SM_REPAIR_RES;
        r->addr = kPeer;
        r->repaired = repaired;
        r->repairId = cm()->sec.repairId;
        request(r);
        std::vector<PrimType> down = sentTypes();
        std::vector<RigMsg> av = toAv();
        if (repaired) {
            EXPECT_EQ(down, (std::vector<PrimType>{L2CA_CONNECT_REQ}));
            EXPECT_TRUE(av.empty());
            auto *ok = up<L2caConnectCfm>(L2CA_CONNECT_CFM);
            ok->addr = kPeer;
            ok->cid = kCid;
            ok->result = 0xEEEE;
            post(CLASS_L2CAP, ok);
            av = toAv();
            ASSERT_EQ(av.size(), 1u);
            EXPECT_EQ(av[0].as<CmL2caConnectCfm>()->result, 7);
        } else {
            EXPECT_TRUE(down.empty());
            ASSERT_EQ(av.size(), 1u);
            EXPECT_EQ(av[0].as<CmL2caConnectCfm>()->result, 49);
        }
        EXPECT_FALSE(cm()->serviceLockHeld);
        take(dmQueue);
        take(scQueue);
    }
}

// The peer closing an accepted channel while the accept finishes: its
// indication waits for the lock and is answered and reported then; a
// release waiting before it is answered 20.
TEST_F(CmL2caTest, PeerDisconnectWhileAcceptFinishes)
{
    acceptUntilConfigured();
    configInd(kCid, mtuOpt(672));
    configCfm(kCid, 0);
    sent();
    // The scan-enable write of the finishing accept is still outstanding:
    // a release and the peer's disconnect wait for its lock.
    request(cmBuildL2caReleaseReq(kCid));
    auto *di = up<L2caDisconnectInd>(L2CA_DISCONNECT_IND);
    di->cid = kCid;
    di->identifier = 9;
    post(CLASS_L2CAP, di);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(toAv().empty());
    answerScans();
    EXPECT_EQ(sentTypes(), (std::vector<PrimType>{L2CA_DISCONNECT_RES}));
    std::vector<RigMsg> av = toAv();
    ASSERT_EQ(av.size(), 3u);
    EXPECT_EQ(av[0].type(), CM_L2CA_CONNECT_ABLE_CFM);
    EXPECT_EQ(av[0].as<CmL2caConnectCfm>()->result, 0);
    // The release finds a channel the peer is closing: not connected.
    ASSERT_EQ(av[1].type(), CM_L2CA_DISCONNECT_IND);
    EXPECT_EQ(av[1].as<CmL2caDisconnectInd>()->result, 20);
    ASSERT_EQ(av[2].type(), CM_L2CA_DISCONNECT_IND);
    EXPECT_EQ(av[2].as<CmL2caDisconnectInd>()->result, 15);
    EXPECT_FALSE(cm()->serviceLockHeld);
}

// Connect-able slots: withdrawn with 0 (and the security registration
// with it), none left answers 13; a channel without a waiting slot is refused.
TEST_F(CmL2caTest, ConnectAbleWithdrawnAndRefusals)
{
    request(cmBuildL2caConnectAbleReq(avQueue, kPsm, 0, 0x0107, 0x110D));
    answerScans();
    take(scQueue);
    request(cmBuildL2caCancelConnectAbleReq(avQueue, kPsm));
    answerScans();
    std::vector<RigMsg> av = toAv();
    ASSERT_EQ(av.size(), 1u);
    EXPECT_EQ(av[0].as<CmL2caCancelConnectAbleCfm>()->result, 0);
    std::vector<RigMsg> sc = take(scQueue);
    ASSERT_EQ(sc.size(), 1u);
    EXPECT_EQ(sc[0].type(), SC_DEREGISTER_REQ);
    request(cmBuildL2caCancelConnectAbleReq(avQueue, kPsm));
    av = toAv();
    ASSERT_EQ(av.size(), 1u);
    EXPECT_EQ(av[0].as<CmL2caCancelConnectAbleCfm>()->result, 13);

    auto *ind = up<L2caConnectInd>(L2CA_CONNECT_IND);
    ind->addr = kPeer;
    ind->cid = kCid;
    ind->psm = kPsm;
    post(CLASS_L2CAP, ind);
    std::vector<RigMsg> down = sent();
    ASSERT_EQ(down.size(), 1u);
    ASSERT_EQ(down[0].type(), L2CA_CONNECT_RES);
    EXPECT_EQ(down[0].as<L2caConnectRes>()->response, 4);
    EXPECT_FALSE(cm()->serviceLockHeld);
}

// A cancel of the running connect stops the page and makes its end 60; a
// cancel of a connect still waiting for the lock answers it 60 at once.
TEST_F(CmL2caTest, CancelOfRunningAndWaitingConnects)
{
    // The registration holds the lock until L2CAP answers; the connect waits.
    uint32_t uuid = 0x110B;
    request(cmBuildL2caRegisterReq(avQueue, kPsm, &uuid, 1));
    EXPECT_EQ(sentTypes(), (std::vector<PrimType>{L2CA_REGISTER_REQ}));
    request(cmBuildL2caConnectReq(avQueue, kPeer, kPsm, kPsm, 0));
    EXPECT_TRUE(sent().empty());
    request(cmBuildL2caCancelConnectReq(avQueue, kPeer, kPsm));
    std::vector<RigMsg> av = toAv();
    ASSERT_EQ(av.size(), 1u);
    EXPECT_EQ(av[0].type(), CM_L2CA_CONNECT_CFM);
    EXPECT_EQ(av[0].as<CmL2caConnectCfm>()->result, 60);
    EXPECT_TRUE(deviceAddrEqual(&av[0].as<CmL2caConnectCfm>()->addr, &kPeer));
    auto *reg = up<L2caRegisterCfm>(L2CA_REGISTER_CFM);
    reg->psm = kPsm;
    post(CLASS_L2CAP, reg);
    av = toAv();
    ASSERT_EQ(av.size(), 1u);
    EXPECT_EQ(av[0].type(), CM_L2CA_REGISTER_CFM);
    EXPECT_EQ(take(sdQueue).size(), 1u); // the UUID list for the discovery task
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(cm()->serviceLockHeld);

    request(cmBuildL2caConnectReq(avQueue, kPeer, kPsm, kPsm, 0));
    EXPECT_EQ(sentTypes(), (std::vector<PrimType>{L2CA_CONNECT_REQ}));
    take(dmQueue);
    request(cmBuildL2caCancelConnectReq(avQueue, kPeer, kPsm));
    std::vector<RigMsg> dm = take(dmQueue);
    ASSERT_EQ(dm.size(), 1u);
    EXPECT_EQ(dm[0].type(), DM_CREATE_CONNECTION_CANCEL_REQ);
    EXPECT_TRUE(toAv().empty());
    auto *c = up<L2caConnectCfm>(L2CA_CONNECT_CFM);
    c->addr = kPeer;
    c->result = L2CA_RESULT_LINK_LOST;
    post(CLASS_L2CAP, c);
    av = toAv();
    ASSERT_EQ(av.size(), 1u);
    EXPECT_EQ(av[0].as<CmL2caConnectCfm>()->result, 60);
    EXPECT_FALSE(cm()->serviceLockHeld);
    // Nothing else waits: a later cancel finds nothing to answer.
    request(cmBuildL2caCancelConnectReq(avQueue, kPeer, kPsm));
    EXPECT_TRUE(toAv().empty());
}

// The PSM flag requests answer 0 or 4 by L2CAP's result; the setter's queue
// gets the connectionless data.
TEST_F(CmL2caTest, ChannelFlagsAndConnectionlessData)
{
    struct Case {
        PrimType type;
        uint16_t l2capResult;
        PrimType answer;
        uint8_t result;
    } cases[] = {{CM_L2CA_SET_CHANNEL_FLAG_REQ, 0, CM_L2CA_SET_CHANNEL_FLAG_CFM, 0},
                 {CM_L2CA_CLEAR_CHANNEL_FLAG_REQ, 2, CM_L2CA_CLEAR_CHANNEL_FLAG_CFM, 4},
                 {CM_L2CA_SET_CHANNEL_FLAG_REQ, 1, CM_L2CA_SET_CHANNEL_FLAG_CFM, 4}};
    for (const Case &c : cases) {
        request(cmBuildL2caChannelFlagReq(c.type, avQueue, 7, sdQueue));
        std::vector<RigMsg> down = sent();
        ASSERT_EQ(down.size(), 1u);
        EXPECT_EQ(down[0].type(), c.type == CM_L2CA_SET_CHANNEL_FLAG_REQ ? L2CA_PSM_FLAG_SET_REQ : L2CA_PSM_FLAG_CLEAR_REQ);
        EXPECT_EQ(down[0].as<L2caPsmFlagReq>()->queue, cmQueue);
        auto *cfm = up<L2caPsmFlagCfm>(L2CA_PSM_FLAG_CFM);
        cfm->result = c.l2capResult;
        post(CLASS_L2CAP, cfm);
        std::vector<RigMsg> av = toAv();
        ASSERT_EQ(av.size(), 1u);
        EXPECT_EQ(av[0].type(), c.answer);
        EXPECT_EQ(av[0].as<CmResultCfm>()->result, c.result);
        EXPECT_FALSE(cm()->serviceLockHeld);
    }
    auto *p = up<L2caDataReadInd>(L2CA_DATAREAD_IND);
    p->cid = 2;
    p->psm = 7;
    p->length = 2;
    uint8_t *d = (uint8_t *)sched_alloc(2);
    d[0] = 0xAB;
    d[1] = 0xCD;
    p->data = d;
    post(CLASS_L2CAP, p);
    std::vector<RigMsg> sd = take(sdQueue);
    ASSERT_EQ(sd.size(), 1u);
    ASSERT_EQ(sd[0].type(), CM_L2CA_CONNECTIONLESS_DATA_IND);
    EXPECT_EQ(sd[0].as<CmL2caConnectionlessDataInd>()->psmAndLength, 7u | 2u << 16);
    EXPECT_EQ(sd[0].as<CmL2caConnectionlessDataInd>()->data, d);
}

// The ACL going away reports its connected channels: 15 when the peer
// ended it, 23 otherwise.
TEST_F(CmL2caTest, AclLossReportsConnectedChannels)
{
    struct Case {
        uint8_t reason;
        uint8_t result;
    } cases[] = {{0x13, 15}, {0x08, 23}};
    for (const Case &c : cases) {
        connectOut(0);
        configCfm(kCid, 0);
        configInd(kCid, {});
        answerScans();
        ASSERT_EQ(toAv().size(), 1u);
        auto *down = (DmAclClosedInd *)sched_zalloc(sizeof(DmAclClosedInd));
        down->type = DM_ACL_CLOSED_IND;
        down->user = cmQueue;
        down->addr = kPeer;
        down->reason = c.reason;
        dmRaw(down);
        std::vector<RigMsg> av = toAv();
        ASSERT_EQ(av.size(), 1u) << (int)c.reason;
        ASSERT_EQ(av[0].type(), CM_L2CA_DISCONNECT_IND);
        EXPECT_EQ(av[0].as<CmL2caDisconnectInd>()->result, c.result) << (int)c.reason;
        EXPECT_EQ(cmL2caSlotByCid(cm(), kCid), nullptr);
        sent();
        take(dmQueue);
    }
}

} // namespace
