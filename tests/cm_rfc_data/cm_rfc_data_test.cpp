// The RFCOMM data path of the connection manager on the CM rig: the owner's
// requests go through the real CM, RFCOMM's reports are posted to it as the
// router delivers them, and what the CM sends down (rfcQueue) and up (the
// owner's queue) is read back.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/profile_managers/connection_manager/cm_rfc_data.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_data_prim.h"
#include "platform/android_log.h"
#include "stack/common/msg_block.h"
#include "stack/rfcomm/rfc_prim.h"
#include "tests/cm_core/cm_rig.h"

namespace {

constexpr uint8_t MUX = 3;
constexpr uint8_t CH = 5;
constexpr uint8_t CH2 = 6;

std::mutex g_logMutex;
std::vector<std::string> g_log;

void keepLine(int, const char *, const char *text)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.emplace_back(text);
}

// What went down to RFCOMM: type, the credits given, the first data byte
// (-1 without data) and, for the control and port answers, the link bytes.
struct Down {
    PrimType type;
    uint16_t credits;
    int tag;
    uint8_t mux;
    uint8_t channel;
};

// What went up to the owner: type, channel, first data byte (-1 without).
struct Up {
    PrimType type;
    uint8_t channel;
    int tag;
};

class RfcData : public CmRig {
protected:
    void SetUp() override
    {
        CmRig::SetUp();
        g_log.clear();
        plat_log_set_hook(keepLine);
    }
    void TearDown() override
    {
        plat_log_set_hook(nullptr);
        CmRig::TearDown();
    }

    theLogicalLink &slot(uint32_t state, uint8_t creditFlow, uint16_t sendCredits, uint8_t channel = CH)
    {
        theLogicalLink &l = cm()->rfcVar.connectionVar[channel == CH ? 0 : 1];
        l.state = state;
        l.linkId = MUX;
        l.serverChannel = channel;
        l.owner = sppQueue;
        l.creditFlow = creditFlow;
        l.peerCredits = sendCredits;
        return l;
    }

    // A received frame as the router hands it over: one flat buffer named
    // by both data pointers; length 0 carries credits only.
    void frame(uint8_t tag, uint16_t credits = 0, uint8_t channel = CH, uint16_t length = 4)
    {
        auto *ind = (RfcDataReadInd *)sched_zalloc(sizeof(RfcDataReadInd));
        ind->type = RFC_DATAREAD_IND;
        ind->queue = cmQueue;
        ind->mux = MUX;
        ind->channel = channel;
        ind->credits = credits;
        ind->length = length;
        if (length) {
            auto *d = (uint8_t *)sched_alloc(length);
            memset(d, tag, length);
            ind->data = ind->data2 = d;
        }
        post(CLASS_RFCOMM, ind);
    }
    void flow(PrimType type)
    {
        auto *p = (RfcFlowInd *)sched_zalloc(sizeof(RfcFlowInd));
        p->type = type;
        p->queue = cmQueue;
        p->mux = MUX;
        post(CLASS_RFCOMM, p);
    }
    void writeCfm(uint8_t channel = CH)
    {
        auto *p = (RfcDataWriteCfm *)sched_zalloc(sizeof(RfcDataWriteCfm));
        p->type = RFC_DATAWRITE_CFM;
        p->queue = cmQueue;
        p->mux = MUX;
        p->channel = channel;
        post(CLASS_RFCOMM, p);
    }
    void controlInd(uint8_t signals, uint8_t breakValue, uint8_t channel = CH)
    {
        auto *p = (RfcControlInd *)sched_zalloc(sizeof(RfcControlInd));
        p->type = RFC_CONTROL_IND;
        p->queue = cmQueue;
        p->mux = MUX;
        p->channel = channel;
        p->signals = signals;
        p->breakValue = breakValue;
        post(CLASS_RFCOMM, p);
    }
    void dataReq(uint8_t tag, uint8_t channel = CH)
    {
        auto *d = (uint8_t *)sched_alloc(3);
        memset(d, tag, 3);
        request(cmBuildDataReq(MUX, channel, 3, d));
    }
    void dataRes(uint8_t channel = CH) { request(cmBuildDataRes(MUX, channel)); }

    std::vector<Down> down()
    {
        std::vector<Down> out;
        for (const RigMsg &m : take(rfcQueue)) {
            Down d{m.type(), 0, -1, 0, 0};
            switch (m.type()) {
            case RFC_DATAWRITE_REQ:
            case RFC_DATAREAD_RES: {
                const auto *r = m.as<RfcDataReq>();
                d.credits = r->credits;
                d.mux = r->mux;
                d.channel = r->channel;
                if (r->data)
                    d.tag = ((const MsgBlock *)r->data)->data[0];
                break;
            }
            case RFC_FCON_REQ:
            case RFC_FCOFF_REQ:
                d.mux = m.as<RfcFlowReq>()->mux;
                break;
            case RFC_CONTROL_REQ:
                d.mux = m.as<RfcControlReq>()->mux;
                d.channel = m.as<RfcControlReq>()->channel;
                break;
            case RFC_PORTNEG_RES:
                d.mux = m.as<RfcPortnegRes>()->mux;
                d.channel = m.as<RfcPortnegRes>()->channel;
                break;
            default:
                break;
            }
            out.push_back(d);
        }
        return out;
    }
    std::vector<Up> up()
    {
        std::vector<Up> out;
        for (const RigMsg &m : take(sppQueue)) {
            Up u{m.type(), 0, -1};
            if (m.type() == CM_DATA_IND) {
                const auto *ind = m.as<CmDataInd>();
                EXPECT_EQ(ind->linkId, MUX);
                EXPECT_EQ(ind->length, 4);
                u.channel = ind->serverChannel;
                u.tag = ind->data ? ind->data->data[0] : -1;
            } else if (m.type() == CM_DATA_CFM) {
                EXPECT_EQ(m.as<CmDataCfm>()->linkId, MUX);
                u.channel = m.as<CmDataCfm>()->serverChannel;
            }
            out.push_back(u);
        }
        return out;
    }
    static std::vector<int> tags(const std::vector<Down> &d, PrimType type)
    {
        std::vector<int> out;
        for (const Down &x : d)
            if (x.type == type)
                out.push_back(x.tag);
        return out;
    }
    static std::vector<int> tags(const std::vector<Up> &u, PrimType type)
    {
        std::vector<int> out;
        for (const Up &x : u)
            if (x.type == type)
                out.push_back(x.tag);
        return out;
    }
    static std::vector<int> range(int first, int last)
    {
        std::vector<int> out;
        for (int i = first; i <= last; ++i)
            out.push_back(i);
        return out;
    }
};

// The peer's FCoff holds the writes of every connection on its multiplexer,
// up to 25 each and in order; beyond that a write is dropped with a log
// line. FCon writes them all, and each confirm answers the owner once.
TEST_F(RfcData, WritesWaitForThePeersFconInOrder)
{
    slot(rfcConnected_s, 0, 0);
    slot(rfcConnected_s, 0, 0, CH2);
    flow(RFC_FCOFF_IND);
    for (int i = 1; i <= 26; ++i)
        dataReq((uint8_t)i);
    dataReq(0x77, CH2);
    EXPECT_TRUE(down().empty());
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        int dropped = 0;
        for (const std::string &line : g_log)
            dropped += line.find("dropped") != std::string::npos;
        EXPECT_EQ(dropped, 1);
    }

    flow(RFC_FCON_IND);
    std::vector<Down> d = down();
    ASSERT_EQ(d.size(), 26u);
    for (const Down &x : d) {
        EXPECT_EQ(x.type, RFC_DATAWRITE_REQ);
        EXPECT_EQ(x.credits, 0);
    }
    std::vector<int> want = range(1, 25);
    std::vector<int> got;
    for (const Down &x : d)
        if (x.channel == CH)
            got.push_back(x.tag);
    EXPECT_EQ(got, want);
    EXPECT_EQ(d.back().channel, CH2);
    EXPECT_EQ(d.back().tag, 0x77);

    EXPECT_TRUE(up().empty());
    for (int i = 0; i < 25; ++i)
        writeCfm();
    writeCfm(CH2);
    std::vector<Up> u = up();
    ASSERT_EQ(u.size(), 26u);
    for (const Up &x : u)
        EXPECT_EQ(x.type, CM_DATA_CFM);
    EXPECT_EQ(u.back().channel, CH2);
}

// Credits exhausted: the write waits and goes with the first credit a
// received frame brings, carrying the credits owed to the peer by then.
TEST_F(RfcData, HeldWriteGoesWithTheCreditAFrameBrings)
{
    slot(rfcConnected_s, 1, 1);
    dataReq(1);
    dataReq(2);
    std::vector<Down> d = down();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].tag, 1);

    frame(0xA0, 1);
    d = down();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].type, RFC_DATAWRITE_REQ);
    EXPECT_EQ(d[0].tag, 2);
    EXPECT_EQ(d[0].credits, 0);
    EXPECT_EQ(tags(up(), CM_DATA_IND), std::vector<int>{0xA0});

    dataRes(); // one credit owed now
    dataReq(3);
    EXPECT_TRUE(down().empty());
    frame(0, 2, CH, 0); // credits only
    d = down();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].tag, 3);
    EXPECT_EQ(d[0].credits, 1);
    EXPECT_TRUE(up().empty());

    // With credits every confirm answers at once.
    for (int i = 0; i < 3; ++i)
        writeCfm();
    EXPECT_EQ(up().size(), 3u);
    EXPECT_EQ(cm()->rfcVar.connectionVar[0].peerCredits, 1);
}

// Consumed frames go back as credits twelve at a time, in one read
// response each; a credit-based link never stops the multiplexer.
TEST_F(RfcData, TwelfthAnswerReturnsTwelveCredits)
{
    slot(rfcConnected_s, 1, 7);
    std::vector<Down> readRes;
    for (int i = 1; i <= 24; ++i) {
        frame((uint8_t)i);
        dataRes();
        for (const Down &x : down())
            readRes.push_back(x);
        EXPECT_EQ(readRes.size(), (size_t)(i / 12)) << "after answer " << i;
    }
    for (const Down &x : readRes) {
        EXPECT_EQ(x.type, RFC_DATAREAD_RES);
        EXPECT_EQ(x.credits, 12);
        EXPECT_EQ(x.tag, -1);
    }
    EXPECT_EQ(tags(up(), CM_DATA_IND), range(1, 24));

    for (int i = 25; i <= 40; ++i)
        frame((uint8_t)i);
    EXPECT_TRUE(down().empty());
}

// Without credits: once twelve frames wait, the next one stops the peer's
// multiplexer (until RFCOMM confirms, each frame asks again); a frame
// beyond the 25 waiting ones is dropped; answering until the ring is empty
// lets the peer send again, once.
TEST_F(RfcData, FullRingStopsThePeerAndEmptyingItResumes)
{
    slot(rfcConnected_s, 0, 0);
    for (int i = 1; i <= 13; ++i)
        frame((uint8_t)i);
    EXPECT_TRUE(down().empty());
    frame(14);
    frame(15);
    std::vector<Down> d = down();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].type, RFC_FCOFF_REQ);
    EXPECT_EQ(d[0].mux, MUX);
    flow(RFC_FCOFF_CFM);
    for (int i = 16; i <= 27; ++i)
        frame((uint8_t)i);
    EXPECT_TRUE(down().empty());
    EXPECT_EQ(tags(up(), CM_DATA_IND), std::vector<int>{1});

    for (int i = 2; i <= 26; ++i) {
        dataRes();
        d = down();
        if (i < 26) {
            EXPECT_TRUE(d.empty()) << "answer " << i - 1;
        }
    }
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].type, RFC_FCON_REQ);
    flow(RFC_FCON_CFM);
    dataRes();
    EXPECT_TRUE(down().empty());
    EXPECT_EQ(tags(up(), CM_DATA_IND), range(2, 26));
}

// A modem-status report during the set-up (the newest of them) and the
// frames that came with it reach the owner once the connection is up,
// followed by the 18 credits noted at the negotiation.
TEST_F(RfcData, ReportsOfASettingUpConnectionWaitForIt)
{
    for (uint32_t state : {rfcConnect_s, rfcConnectAccept_s, rfcConnectAcceptFinal_s}) {
        SCOPED_TRACE(state);
        theLogicalLink &l = slot(state, 1, 7);
        l.creditsToGive = 18;
        controlInd(0x8D, 0);
        controlInd(0x8C, 3);
        frame(1);
        frame(2);
        EXPECT_TRUE(up().empty());
        EXPECT_TRUE(down().empty());

        l.state = rfcConnected_s;
        cmRfcDataConnected(cm(), &l);
        run();
        std::vector<RigMsg> u = take(sppQueue);
        ASSERT_EQ(u.size(), 2u);
        ASSERT_EQ(u[0].type(), CM_CONTROL_IND);
        EXPECT_EQ(u[0].as<CmControlInd>()->modemStatus, 0x8C);
        EXPECT_EQ(u[0].as<CmControlInd>()->breakValue, 3);
        ASSERT_EQ(u[1].type(), CM_DATA_IND);
        EXPECT_EQ(u[1].as<CmDataInd>()->data->data[0], 1);
        std::vector<Down> d = down();
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].type, RFC_DATAREAD_RES);
        EXPECT_EQ(d[0].credits, 18);

        dataRes();
        EXPECT_EQ(tags(up(), CM_DATA_IND), std::vector<int>{2});
        cmRfcFlowReset(&l.flow);
    }
}

TEST_F(RfcData, ModemStatusAndPortNegotiation)
{
    slot(rfcConnected_s, 1, 7);
    controlInd(0x8D, 0x02);
    std::vector<RigMsg> u = take(sppQueue);
    ASSERT_EQ(u.size(), 1u);
    ASSERT_EQ(u[0].type(), CM_CONTROL_IND);
    const CmControlInd *c = u[0].as<CmControlInd>();
    EXPECT_EQ(c->linkId, MUX);
    EXPECT_EQ(c->serverChannel, CH);
    EXPECT_EQ(c->modemStatus, 0x8D);
    EXPECT_EQ(c->breakValue, 0x02);

    request(cmBuildControlReq(MUX, CH, 0x0C, 1));
    std::vector<RigMsg> d = take(rfcQueue);
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(d[0].type(), RFC_CONTROL_REQ);
    EXPECT_EQ(d[0].as<RfcControlReq>()->mux, MUX);
    EXPECT_EQ(d[0].as<RfcControlReq>()->channel, CH);
    EXPECT_EQ(d[0].as<RfcControlReq>()->signals, 0x0C);
    EXPECT_EQ(d[0].as<RfcControlReq>()->breakValue, 1);

    const RfcPortParams port = {7, 3, 0, 0, 0, 0, 0x11, 0x13, 0x3F7F};
    for (uint8_t channel : {CH, (uint8_t)9}) {
        auto *p = (RfcPortnegInd *)sched_zalloc(sizeof(RfcPortnegInd));
        p->type = RFC_PORTNEG_IND;
        p->queue = cmQueue;
        p->mux = MUX;
        p->channel = channel;
        p->query = 1;
        p->port = port;
        post(CLASS_RFCOMM, p);
    }
    u = take(sppQueue);
    ASSERT_EQ(u.size(), 1u);
    ASSERT_EQ(u[0].type(), CM_PORTNEG_IND);
    const CmPortnegInd *pn = u[0].as<CmPortnegInd>();
    EXPECT_EQ(pn->serverChannel, CH);
    EXPECT_EQ(pn->linkId, MUX);
    EXPECT_EQ(memcmp(&pn->portParams, &port, sizeof port), 0);
    EXPECT_EQ(pn->request, 1);
    // The channel without a connection is answered by the CM itself.
    d = take(rfcQueue);
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(d[0].type(), RFC_PORTNEG_RES);
    EXPECT_EQ(d[0].as<RfcPortnegRes>()->channel, 9);
    EXPECT_EQ(memcmp(&d[0].as<RfcPortnegRes>()->port, &port, sizeof port), 0);

    RfcPortParams answer = port;
    answer.baud = 3;
    request(cmBuildPortnegRes(CH, MUX, &answer));
    d = take(rfcQueue);
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(d[0].type(), RFC_PORTNEG_RES);
    EXPECT_EQ(d[0].as<RfcPortnegRes>()->mux, MUX);
    EXPECT_EQ(d[0].as<RfcPortnegRes>()->channel, CH);
    EXPECT_EQ(d[0].as<RfcPortnegRes>()->port.baud, 3);
}

// Nothing moves for a connection that is not up or does not exist; what
// the messages carried is freed (the sanitizer build checks).
TEST_F(RfcData, WithoutAConnectionNothingMoves)
{
    slot(rfcRelease_s, 0, 0);
    dataReq(1);
    dataReq(2, 9);
    frame(3);
    frame(4, 0, 9);
    dataRes();
    dataRes(9);
    controlInd(1, 0, 9);
    request(cmBuildControlReq(MUX, 9, 1, 0));
    request(cmBuildPortnegRes(9, MUX, nullptr));
    writeCfm(9);
    flow(RFC_FCON_IND);
    EXPECT_TRUE(down().empty());
    EXPECT_TRUE(up().empty());
}

// Held writes, waiting frames and a held modem-status report go with the
// service's stop (the sanitizer build reports a leak otherwise).
TEST_F(RfcData, StopFreesWhatTheConnectionsHold)
{
    slot(rfcConnected_s, 0, 0);
    slot(rfcConnect_s, 0, 0, CH2);
    flow(RFC_FCOFF_IND);
    dataReq(1);
    dataReq(2);
    frame(3);
    frame(4);
    frame(5);
    controlInd(0x8D, 0, CH2);
    frame(6, 0, CH2);
    EXPECT_EQ(cm()->rfcVar.connectionVar[0].flow.heldCount, 2);
    EXPECT_EQ(cm()->rfcVar.connectionVar[0].flow.ringCount, 2);
    EXPECT_NE(cm()->rfcVar.connectionVar[1].flow.heldControl, nullptr);
}

} // namespace
