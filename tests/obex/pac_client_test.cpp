// The phone-book client manager in its task row, every other task a
// recorder: what it asks of the connection manager, byte by byte on the
// wire, and what the application gets. Timers run on the test clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "apps/pbap_app.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_data_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "profiles/obex_auth.h"
#include "profiles/pac_prim.h"
#include "profiles/pac_task.h"
#include "stack/common/msg_block.h"
#include "tests/obex/obex_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using obexbytes::cat;
using obexbytes::header;
using obexbytes::packet;
using obexbytes::ucs2;

// The queue is kept with the payload because it decides how dispose() frees it.
struct Held {
    QueueId queue;
    void *payload;
};
// Messages from all recorded queues in order of arrival, not yet looked at by the test. to() moves
// them on to held_.
std::vector<Held> g_got;
uint32_t g_now = 1000;

uint32_t testClock()
{
    return g_now;
}

// Takes the messages without freeing them: from here on g_got owns the payloads, and the fixture
// has to dispose of them.
void recorder(void **)
{
    QueueId self = sched_running_task();
    MsgClass cls;
    void *payload;
    while (sched_take_message(self, &cls, &payload))
        g_got.push_back({self, payload});
}

void registerAll(uint16_t inst)
{
    for (const DovraTask &t : dovra_task_table) {
        if (t.queue == &pbapClientQueue)
            sched_register_task(t.queue, pacTaskDeinit, pacTaskInit, pacTaskHandler, inst);
        else
            sched_register_task(t.queue, nullptr, nullptr, recorder, inst);
    }
}

// Used in both directions: the client must send these 16 bytes as its Target, and the server must
// return them in Who or the connect is refused.
const Bytes kTarget = {0x79, 0x61, 0x35, 0xF0, 0xF0, 0xC5, 0x11, 0xD8, 0x09, 0x66, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
// The Connection Id header accept() hands out. The client has to repeat it in the requests it
// sends on the open connection, so the expected packets contain these same bytes.
const Bytes kConnId = {0xCB, 0x00, 0x00, 0x00, 0x01};
const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};
// Deliberately unequal to CHANNEL in effect: a test that checks both, such as the port negotiation
// one, would show them swapped.
constexpr uint8_t LINK = 3;
constexpr uint8_t CHANNEL = 5;

// Builds the server's success answer to CONNECT. The maximum packet length goes in high byte
// first, so 0x4000 becomes 40 00. Clearing who or connId leaves that header out, which the refusal
// cases need; extra is appended last, for a digest response.
Bytes accept(uint16_t max, bool who = true, bool connId = true, const Bytes &extra = {})
{
    Bytes rest = {0x10, 0x00, (uint8_t)(max >> 8), (uint8_t)max};
    if (connId)
        rest = cat({rest, kConnId});
    if (who)
        rest = cat({rest, header(0x4A, kTarget)});
    return packet(0xA0, cat({rest, extra}));
}

// The digest both sides compute: MD5 over the nonce, a colon and the PIN without its terminator.
// It uses the same obexMd5 as the product code, so it checks what is fed to the digest rather than
// MD5 itself.
Bytes md5Of(const Bytes &nonce, const std::string &pin)
{
    Bytes in = nonce;
    in.push_back(':');
    in.insert(in.end(), pin.begin(), pin.end());
    uint8_t d[16];
    obexMd5(in.data(), (uint32_t)in.size(), d);
    return Bytes(d, d + 16);
}

// Plays the connection manager and the application around the real client task. Helpers such as
// data() and request() only post a message; cm(), app() and sent() run the scheduler and return
// what came out since the last look. connectReq(), searched() and rfcommUp() must be called in
// that order, each asserting the client's step before supplying the answer to it; connected() does
// all of them and accepts the CONNECT.
class PacClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 1000;
        // Clock and table are set before init_sched, so that the client's start-up already runs on
        // test time and inside the recorded task set.
        sched_set_clock(testClock);
        sched_set_task_table(registerAll);
        inst_ = init_sched(0);
        ASSERT_NE(inst_, nullptr);
        auto c = cm();
        ASSERT_EQ(c.size(), 1u);
        auto *reg = (CmSdsRegisterReq *)c[0];
        ASSERT_EQ(reg->type, CM_SDS_REGISTER_REQ);
        const Bytes record = {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x2E, 0x09, 0x01, 0x00, 0x25, 0x14,
                              'P',  'h',  'o',  'n',  'e',  'b',  'o',  'o',  'k',  ' ',  'A',  'c',  'c',
                              'e',  's',  's',  ' ',  'P',  'C',  'E',  0x09, 0x00, 0x09, 0x35, 0x08, 0x35,
                              0x06, 0x19, 0x11, 0x30, 0x09, 0x01, 0x00};
        EXPECT_EQ(Bytes(reg->record, reg->record + reg->length), record);
        auto *cfm = up<CmSdsRegisterCfm>(CM_SDS_REGISTER_CFM);
        cfm->handle = 0x10000;
        // The client asks for its channel only after the service record is confirmed, so this
        // message has to go in before the next look at cm().
        give(cfm);
        c = cm();
        ASSERT_EQ(c.size(), 1u);
        auto *rr = (CmRegisterReq *)c[0];
        ASSERT_EQ(rr->type, CM_REGISTER_REQ);
        ASSERT_EQ(rr->count, 1);
        EXPECT_EQ(rr->uuids[0], 0x112Fu);
        // Stops with the channel request unanswered, leaving the client without a channel until
        // the test confirms it.
        if (holdRegistration_)
            return;
        registered();
    }
    void registered()
    {
        auto *rc = up<CmRegisterCfm>(CM_REGISTER_CFM);
        rc->serverChannel = CHANNEL;
        give(rc);
        EXPECT_TRUE(cm().empty());
    }
    void TearDown() override
    {
        // A last run lets messages still queued reach the recorder, so that they are disposed of
        // with the rest. Payloads the test has already looked at are in held_ and are freed by the
        // destructor.
        run();
        for (Held &h : g_got)
            dispose(h);
        g_got.clear();
        sched_deinit_tasks(inst_);
        sched_free(inst_);
        sched_set_clock(nullptr);
    }
    static void dispose(Held &h)
    {
        if (h.queue == cmQueue) {
            cmFreeDownPrim(h.payload);
        } else {
            pacFreeUpstreamContents(h.payload);
            pfree(h.payload);
        }
    }
    void run() { sched_run_until_idle(1000); }
    void advance(uint32_t us)
    {
        // Time in microseconds. The clock moves first, then the scheduler is poked and run, so
        // timers that have come due fire before this returns.
        g_now += us;
        sched_poke();
        run();
    }
    // What went to one queue since the last look; kept for the tear-down.
    std::vector<void *> to(QueueId q)
    {
        // Runs the client first, so a look at a queue is also what makes posted messages take
        // effect. Messages for other queues stay in g_got in their order; the returned pointers
        // remain valid until the fixture is destroyed.
        run();
        std::vector<void *> v;
        for (auto it = g_got.begin(); it != g_got.end();) {
            if (it->queue == q) {
                v.push_back(it->payload);
                held_.push_back(*it);
                it = g_got.erase(it);
            } else {
                ++it;
            }
        }
        return v;
    }
    std::vector<void *> cm() { return to(cmQueue); }
    std::vector<void *> app() { return to(pbapAppQueue); }
    // Reads the type without knowing the struct, which works because the primitives start with
    // their PrimType.
    static PrimType type(void *p) { return *(PrimType *)p; }
    static std::vector<PrimType> types(const std::vector<void *> &v)
    {
        std::vector<PrimType> t;
        for (void *p : v)
            t.push_back(type(p));
        return t;
    }
    // The OBEX bytes of the CM_DATA_REQs among the requests.
    static std::vector<Bytes> wire(const std::vector<void *> &v)
    {
        std::vector<Bytes> out;
        for (void *p : v)
            if (type(p) == CM_DATA_REQ) {
                auto *r = (CmDataReq *)p;
                out.emplace_back(r->data, r->data + r->length);
            }
        return out;
    }
    // Zeroed memory, so a field a test leaves alone reads 0; for the confirmations used here a
    // result of 0 means success.
    template <typename T> static T *up(PrimType t)
    {
        T *m = (T *)sched_zalloc(sizeof(T));
        m->type = t;
        return m;
    }
    // Only posts. Several messages given in a row are all queued before the client sees the first,
    // until something calls run().
    void give(void *m, MsgClass cls = CM_PRIM) { sched_post_message(pbapClientQueue, cls, m); }
    void request(void *m) { give(m, PAC_PRIM); }
    // A received RFCOMM block, then the confirmation of whatever was sent.
    void data(const Bytes &b)
    {
        auto *ind = up<CmDataInd>(CM_DATA_IND);
        ind->linkId = LINK;
        ind->serverChannel = CHANNEL;
        // The block is a separate allocation that travels with the indication. Its length must fit
        // 16 bits, as both casts cut it.
        ind->data = msgBlockNew((uint16_t)b.size());
        memcpy(msgBlockData(ind->data), b.data(), b.size());
        ind->length = (uint16_t)b.size();
        give(ind);
    }
    void dataCfm()
    {
        auto *c = up<CmDataCfm>(CM_DATA_CFM);
        c->linkId = LINK;
        c->serverChannel = CHANNEL;
        give(c);
    }
    // The OBEX packets sent since the last look, each confirmed.
    std::vector<Bytes> sent()
    {
        // Takes everything off the connection manager's queue but returns just the data packets. A
        // CM_RELEASE_REQ or CM_DATA_RES in between is dropped from view, so tests that care about
        // those call cm() instead.
        auto w = wire(cm());
        for (size_t i = 0; i < w.size(); i++)
            dataCfm();
        run();
        return w;
    }
    void disconnectInd(uint8_t result = 0)
    {
        auto *d = up<CmDisconnectInd>(CM_DISCONNECT_IND);
        d->linkId = LINK;
        d->serverChannel = CHANNEL;
        d->result = result;
        give(d);
    }
    void connectReq(uint8_t authenticate = 0, const char *pin = nullptr)
    {
        request(pacBuildConnectReq(pbapAppQueue, 0x1F00, kPhone, authenticate, pin));
        auto c = cm();
        // Requires the search to be the sole message, so a test must have taken earlier connection
        // manager traffic off the queue before connecting again.
        ASSERT_EQ(c.size(), 1u);
        auto *s = (CmSdcRfcSearchReq *)c[0];
        ASSERT_EQ(s->type, CM_SDC_RFC_SEARCH_REQ);
        EXPECT_EQ(((uint32_t *)s->uuids)[0], 0x112Fu);
        // The search is tagged with the channel the client was given at registration.
        EXPECT_EQ(s->tag, CHANNEL);
    }
    void searched()
    {
        auto *ind = up<CmSdcSearchInd>(CM_SDC_SEARCH_IND);
        // Allocated from the scheduler's heap because the handle array goes to the client with the
        // indication; 4 bytes hold the single handle.
        ind->handles = (uint32_t *)sched_alloc(4);
        ind->handles[0] = 0x10005;
        ind->count = 1;
        give(ind);
        give(up<CmSdcSearchCfm>(CM_SDC_SEARCH_CFM));
        // A confirmed search does not start the connect yet: the client first asks for the search
        // link to be closed, and goes on when the close is indicated.
        EXPECT_EQ(types(cm()), (std::vector<PrimType>{CM_SDC_CLOSE_REQ}));
        give(up<CmSdcCloseInd>(CM_SDC_CLOSE_IND));
        auto c = cm();
        ASSERT_EQ(types(c), (std::vector<PrimType>{CM_CONNECT_REQ, CM_SDC_RELEASE_REQ}));
        // The handle found by the search must be the one connected to.
        EXPECT_EQ(((CmConnectReq *)c[0])->serviceHandle, 0x10005u);
        EXPECT_EQ(((CmConnectReq *)c[0])->maxFrameSize, 1012);
    }
    // The CONNECT the head unit sent once RFCOMM is up.
    Bytes rfcommUp()
    {
        auto *cfm = up<CmConnectCfm>(CM_CONNECT_CFM);
        cfm->linkId = LINK;
        cfm->serverChannel = CHANNEL;
        cfm->maxFrameSize = 1012;
        give(cfm);
        auto c = cm();
        EXPECT_EQ(types(c), (std::vector<PrimType>{CM_CONTROL_REQ, CM_DATA_REQ}));
        // Without both messages there is no packet to return; the empty result avoids indexing
        // into a list that is too short.
        if (c.size() != 2)
            return {};
        EXPECT_EQ(((CmControlReq *)c[0])->modemStatus, rfcModemStatusToSignals(10, 0));
        auto w = wire(c);
        // The CONNECT is confirmed as sent, so that the client is waiting for nothing but the
        // server's answer.
        dataCfm();
        run();
        return w[0];
    }
    void connected()
    {
        connectReq();
        searched();
        rfcommUp();
        // The largest maximum a server can state. The client limits it to 16384 and reports 62
        // less to the application, 16322; a server stating 0x2000 gives 8130.
        data(accept(0xFFFF));
        EXPECT_EQ(types(cm()), (std::vector<PrimType>{CM_DATA_RES}));
        auto a = app();
        ASSERT_EQ(a.size(), 1u);
        auto *cfm = (PacConnectCfm *)a[0];
        ASSERT_EQ(cfm->type, PAC_CONNECT_CFM);
        EXPECT_EQ(cfm->result, 0x20);
        EXPECT_EQ(cfm->maxPacket, 16384 - 62);
    }
    // The single PAC_CONNECT_CFM result the application got.
    uint16_t connectResult()
    {
        // Anything other than exactly one connect confirmation yields 0xFFFF, which none of the
        // expected results equals, so the caller's comparison fails as well.
        auto a = app();
        EXPECT_EQ(a.size(), 1u);
        if (a.size() != 1 || type(a[0]) != PAC_CONNECT_CFM)
            return 0xFFFF;
        return ((PacConnectCfm *)a[0])->result;
    }
    SchedInstance *inst_ = nullptr;
    // Messages the test has looked at, kept alive because tests go on reading them through the
    // returned pointers.
    std::vector<Held> held_;
    // SetUp reads this before the test body runs, so a derived fixture has to set it in its
    // constructor.
    bool holdRegistration_ = false;

public:
    ~PacClientTest() override
    {
        for (Held &h : held_)
            dispose(h);
    }
};

// The channel not registered yet: requests wait for it.
class PacClientStartTest : public PacClientTest {
protected:
    PacClientStartTest() { holdRegistration_ = true; }
};

// The two requests come from different application queues, which shows whose connect a cancel
// ends: the one that arrived first is answered, the second requester hears nothing. A held connect
// ends with PAC_RESULT_LINK_LOST, not with the cancelled code, as no search was under way.
TEST_F(PacClientStartTest, ConnectsHeldUntilRegisteredAndTheFirstCancelled)
{
    request(pacBuildConnectReq(pbapAppQueue, 0x1F00, kPhone, 0, nullptr));
    request(pacBuildConnectReq(hfpAppQueue, 0x1F00, kPhone, 0, nullptr));
    EXPECT_TRUE(cm().empty());
    request(pacBuildTypeOnly(PAC_CONNECT_CANCEL_REQ));
    EXPECT_EQ(connectResult(), PAC_RESULT_LINK_LOST);
    EXPECT_TRUE(to(hfpAppQueue).empty());
    // Registered: the one still held is carried out.
    auto *rc = up<CmRegisterCfm>(CM_REGISTER_CFM);
    rc->serverChannel = CHANNEL;
    give(rc);
    EXPECT_EQ(types(cm()), (std::vector<PrimType>{CM_SDC_RFC_SEARCH_REQ}));
}

TEST_F(PacClientTest, ConnectSendsThePbapTarget)
{
    connectReq();
    searched();
    Bytes c = rfcommUp();
    // The packet length 0x1A is 26: 3 bytes of opcode and length, 4 of version, flags and maximum,
    // and a 19-byte Target header (0x13, its own 3 bytes plus the 16 of the UUID).
    EXPECT_EQ(c, cat({Bytes{0x80, 0x00, 0x1A, 0x10, 0x00, 0x1F, 0x00, 0x46, 0x00, 0x13}, kTarget}));
    data(accept(0x2000));
    auto a = app();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(((PacConnectCfm *)a[0])->result, 0x20);
    EXPECT_EQ(((PacConnectCfm *)a[0])->maxPacket, 0x2000 - 62);
}

// Follows one pull through all its turns. The client does not ask the server for more until the
// application has answered the indication, which is what keeps a slow application from being
// overrun.
TEST_F(PacClientTest, PhoneBookInPartsWithSizeAndMissedCalls)
{
    connected();
    request(pacBuildPullPhonebookReq("pb.vcf", 0, 0x0000000000000085ull, 1, 0xFFFF, 0));
    auto w = sent();
    ASSERT_EQ(w.size(), 1u);
    // The parameters in sending order: the 8-byte filter, the format and the count of 0xFFFF, high
    // byte first. The offset of 0 is left out here, whereas a listing request sends it even when
    // 0.
    const Bytes ap = {0x06, 0x08, 0, 0, 0, 0, 0, 0, 0, 0x85, 0x07, 0x01, 0x01, 0x04, 0x02, 0xFF, 0xFF};
    EXPECT_EQ(w[0], packet(0x83, cat({kConnId, header(0x01, ucs2("telecom/pb.vcf")),
                                      header(0x42, Bytes{'x', '-', 'b', 't', '/', 'p', 'h', 'o', 'n', 'e', 'b',
                                                         'o', 'o', 'k', 0}),
                                      header(0x4C, ap)})));
    const Bytes part1 = {'B', 'E', 'G', 'I', 'N', ':', 'V', 'C', 'A', 'R', 'D'};
    const Bytes part2 = {'E', 'N', 'D'};
    Bytes served;
    std::vector<Bytes> bodies;
    // An ASSERT that fails in here leaves just the lambda; the test goes on and fails again at the
    // comparison of bodies.
    auto takeInd = [&]() {
        auto a = app();
        ASSERT_EQ(a.size(), 1u);
        auto *ind = (PacPullInd *)a[0];
        ASSERT_EQ(ind->type, PAC_PULL_PHONEBOOK_IND);
        // The body is given as a range inside the whole received packet, so it must end within
        // that packet before it is copied out.
        ASSERT_LE(ind->bodyOffset + ind->bodyLength, ind->packetLength);
        bodies.emplace_back(ind->packet + ind->bodyOffset, ind->packet + ind->bodyOffset + ind->bodyLength);
    };
    // A Continue with a body goes up; the next GET holds the Connection Id alone.
    data(packet(0x90, header(0x48, part1)));
    takeInd();
    request(pacBuildTypeOnly(PAC_PULL_PHONEBOOK_RES));
    EXPECT_EQ(sent(), (std::vector<Bytes>{packet(0x83, kConnId)}));
    // A Continue with parameters and no body: the next GET at once, without parameters.
    data(packet(0x90, header(0x4C, Bytes{0x08, 0x02, 0x01, 0x2C})));
    EXPECT_TRUE(app().empty());
    EXPECT_EQ(sent(), (std::vector<Bytes>{packet(0x83, kConnId)}));
    // The last part, then the confirmation at the next-part request.
    data(packet(0xA0, cat({header(0x4C, Bytes{0x09, 0x01, 0x03}), header(0x49, part2)})));
    takeInd();
    // The server is done, yet the confirmation waits until the application has answered the last
    // indication, so it cannot overtake the data.
    EXPECT_TRUE(sent().empty());
    request(pacBuildTypeOnly(PAC_PULL_PHONEBOOK_RES));
    auto a = app();
    ASSERT_EQ(a.size(), 1u);
    auto *cfm = (PacPullCfm *)a[0];
    ASSERT_EQ(cfm->type, PAC_PULL_PHONEBOOK_CFM);
    EXPECT_EQ(cfm->result, 0x20);
    // The size came in an earlier Continue and the missed calls in the final answer: values are
    // collected over the whole pull, not taken from the last packet alone.
    EXPECT_EQ(cfm->phonebookSize, 300);
    EXPECT_EQ(cfm->newMissedCalls, 3);
    EXPECT_EQ(bodies, (std::vector<Bytes>{part1, part2}));
    EXPECT_TRUE(sent().empty());
}

TEST_F(PacClientTest, SimBookWithOffsetAndAnEmptyFinalAnswer)
{
    connected();
    request(pacBuildPullPhonebookReq("ich.vcf", PAC_REPOSITORY_SIM, 0, 0, 10, 20));
    auto w = sent();
    ASSERT_EQ(w.size(), 1u);
    Bytes name = header(0x01, ucs2("SIM1/telecom/ich.vcf"));
    // The name begins at byte 8, after 3 bytes of opcode and length and the 5 of the Connection
    // Id. The repository puts SIM1/ in front of the path.
    EXPECT_EQ(Bytes(w[0].begin() + 8, w[0].begin() + 8 + name.size()), name);
    // The last two parameters: a count of 10 (00 0A) and an offset of 20 (00 14).
    const Bytes tail = {0x04, 0x02, 0x00, 0x0A, 0x05, 0x02, 0x00, 0x14};
    EXPECT_EQ(Bytes(w[0].end() - 8, w[0].end()), tail);
    // A final answer without a body brings the confirmation directly, with no indication for the
    // application to answer first.
    data(packet(0xA0, {}));
    auto a = app();
    ASSERT_EQ(types(a), (std::vector<PrimType>{PAC_PULL_PHONEBOOK_CFM}));
    EXPECT_EQ(((PacPullCfm *)a[0])->result, 0x20);
    // A pull without a name is refused before anything is sent.
    request(pacBuildPullPhonebookReq(nullptr, 0, 0, 0, 0, 0));
    a = app();
    ASSERT_EQ(a.size(), 1u);
    // The same code a server's own 0xC4 answer gives, though here nothing has gone to the server.
    EXPECT_EQ(((PacPullCfm *)a[0])->result, 0x44);
    EXPECT_TRUE(sent().empty());
}

TEST_F(PacClientTest, ListingEntryAndFolders)
{
    connected();
    request(pacBuildPullVcardListingReq("pb", 0, "Ann", 1, 5, 0));
    auto w = sent();
    ASSERT_EQ(w.size(), 1u);
    // The search value counts its terminator, so "Ann" has length 4. In this request the type
    // header comes before the name, the reverse of the phone book pull.
    const Bytes ap = {0x01, 0x01, 0x00, 0x02, 0x04, 'A', 'n', 'n', 0, 0x03, 0x01, 0x01,
                      0x04, 0x02, 0x00, 0x05, 0x05, 0x02, 0x00, 0x00};
    Bytes type = {'x', '-', 'b', 't', '/', 'v', 'c', 'a', 'r', 'd', '-', 'l', 'i', 's', 't', 'i', 'n', 'g', 0};
    EXPECT_EQ(w[0], packet(0x83, cat({kConnId, header(0x42, type), header(0x01, ucs2("pb")), header(0x4C, ap)})));
    data(packet(0xC4, {}));
    auto a = app();
    ASSERT_EQ(types(a), (std::vector<PrimType>{PAC_PULL_VCARD_LISTING_CFM}));
    // The result is the response code with the top bit removed: 0xC4 becomes 0x44, as 0xA0 becomes
    // 0x20.
    EXPECT_EQ(((PacPullCfm *)a[0])->result, 0x44);

    // A search value that would take the parameters past 255 bytes is refused.
    std::string big(250, 'a');
    // The search takes 253 bytes (250 letters, the terminator, tag and length) and the other four
    // parameters 14, so 267 in all. The refusal arrives as an ordinary confirmation and leaves the
    // connection usable, as the entry pull next shows.
    request(pacBuildPullVcardListingReq("pb", 0, big.c_str(), 1, 5, 0));
    a = app();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(((PacPullCfm *)a[0])->result, 0x4D);
    EXPECT_TRUE(sent().empty());

    request(pacBuildPullVcardEntryReq("1.vcf", 0x1, 0));
    w = sent();
    ASSERT_EQ(w.size(), 1u);
    data(packet(0xA0, header(0x49, Bytes{'V'})));
    a = app();
    ASSERT_EQ(types(a), (std::vector<PrimType>{PAC_PULL_VCARD_ENTRY_IND}));
    request(pacBuildTypeOnly(PAC_PULL_VCARD_ENTRY_RES));
    a = app();
    ASSERT_EQ(types(a), (std::vector<PrimType>{PAC_PULL_VCARD_ENTRY_CFM}));
    EXPECT_EQ(((PacResultCfm *)a[0])->result, 0x20);

    // The flags byte tells the three moves apart together with the name: 02 with a name goes down,
    // 03 without one goes up, 02 with an empty name goes to the root. The requests are built with
    // the table, and each is handed over when its row is played.
    struct {
        void *req;
        Bytes want;
        PrimType cfm;
    } folders[] = {
        {pacBuildSetPhonebookDownReq("pb"), packet(0x85, cat({Bytes{0x02, 0x00}, kConnId, header(0x01, ucs2("pb"))})),
         PAC_SET_PHONEBOOK_DOWN_CFM},
        {pacBuildTypeOnly(PAC_SET_PHONEBOOK_UP_REQ), packet(0x85, cat({Bytes{0x03, 0x00}, kConnId})),
         PAC_SET_PHONEBOOK_UP_CFM},
        {pacBuildTypeOnly(PAC_SET_PHONEBOOK_ROOT_REQ),
         packet(0x85, cat({Bytes{0x02, 0x00}, kConnId, header(0x01, {})})),
         PAC_SET_PHONEBOOK_ROOT_CFM},
    };
    for (auto &f : folders) {
        request(f.req);
        EXPECT_EQ(sent(), (std::vector<Bytes>{f.want}));
        data(packet(0xA0, {}));
        a = app();
        ASSERT_EQ(types(a), (std::vector<PrimType>{f.cfm}));
        EXPECT_EQ(((PacResultCfm *)a[0])->result, 0x20);
    }
}

TEST_F(PacClientTest, RefusalsEachWithTheirOwnCode)
{
    struct {
        const char *what;
        Bytes answer;
        uint16_t result;
    } cases[] = {
        {"server maximum 254", accept(254), PAC_REFUSED_MAX_PACKET},
        {"no Who", accept(0x4000, false), PAC_REFUSED_WHO},
        {"Who not the target", packet(0xA0, cat({Bytes{0x10, 0, 0x40, 0}, kConnId, header(0x4A, Bytes(16, 1))})),
         PAC_REFUSED_WHO},
        {"no Connection Id", accept(0x4000, true, false), PAC_REFUSED_NO_CONNECTION_ID},
        {"forbidden", packet(0xC3, Bytes{0x10, 0, 0x40, 0}), 0x43},
    };
    // The cases share one client, so each must bring it back to idle. A refusal first releases the
    // link and is reported when the disconnect comes in, which means the client has to remember
    // the reason until then.
    for (auto &c : cases) {
        connectReq();
        searched();
        rfcommUp();
        data(c.answer);
        EXPECT_EQ(types(cm()), (std::vector<PrimType>{CM_DATA_RES, CM_RELEASE_REQ})) << c.what;
        EXPECT_TRUE(app().empty()) << c.what;
        disconnectInd();
        EXPECT_EQ(connectResult(), c.result) << c.what;
    }
    // After a refusal, a connect stopped before any answer reports no old code.
    connectReq();
    searched();
    rfcommUp();
    // With 0 as argument the link is released without an OBEX DISCONNECT. The result must be the
    // plain link-lost code and not the 0x43 left from the last case.
    request(pacBuildDisconnectReq(0));
    EXPECT_EQ(types(cm()), (std::vector<PrimType>{CM_RELEASE_REQ}));
    disconnectInd();
    EXPECT_EQ(connectResult(), PAC_RESULT_LINK_LOST);
}

// A cancel undoes whatever step is in progress, and the application is told when that step reports
// its end. The phases run one after another on the same client, so each also shows that the one
// before left it ready to connect.
TEST_F(PacClientTest, LinkLossAndCancelInEachPhase)
{
    connectReq();
    searched();
    rfcommUp();
    disconnectInd();
    EXPECT_EQ(connectResult(), PAC_RESULT_LINK_LOST);

    // Searching: the search is cancelled; its close ends the connect.
    connectReq();
    request(pacBuildTypeOnly(PAC_CONNECT_CANCEL_REQ));
    EXPECT_EQ(types(cm()), (std::vector<PrimType>{CM_SDC_CANCEL_SEARCH_REQ}));
    auto *close = up<CmSdcCloseInd>(CM_SDC_CLOSE_IND);
    // The close carries the cancelled result, and the client must not go on to the RFCOMM connect
    // as it does after a normal close.
    close->result = CM_SDC_CLOSE_CANCELLED;
    give(close);
    EXPECT_EQ(connectResult(), PAC_RESULT_CANCELLED);
    // RFCOMM connecting: the connect is cancelled; its failed confirmation ends it.
    connectReq();
    searched();
    request(pacBuildTypeOnly(PAC_CONNECT_CANCEL_REQ));
    EXPECT_EQ(types(cm()), (std::vector<PrimType>{CM_CANCEL_CONNECT_REQ}));
    auto *cfm = up<CmConnectCfm>(CM_CONNECT_CFM);
    // A non-zero result is the connection manager's way of saying the cancelled connect did not
    // come up.
    cfm->result = 1;
    give(cfm);
    EXPECT_EQ(connectResult(), PAC_RESULT_CANCELLED);
    // CONNECT sent: the link is released.
    connectReq();
    searched();
    rfcommUp();
    request(pacBuildTypeOnly(PAC_CONNECT_CANCEL_REQ));
    EXPECT_EQ(types(cm()), (std::vector<PrimType>{CM_RELEASE_REQ}));
    disconnectInd();
    EXPECT_EQ(connectResult(), PAC_RESULT_CANCELLED);

    // Once open, a lost link is an indication.
    connected();
    // The connect was already confirmed as successful, so the loss cannot be reported as its
    // result any more.
    disconnectInd();
    EXPECT_EQ(types(app()), (std::vector<PrimType>{PAC_DISCONNECT_IND}));
}

// The server refuses the CONNECT with a challenge. The client passes it to the application and,
// once it has the password, repeats the CONNECT with a digest response on the same link.
TEST_F(PacClientTest, AnswersTheServersChallenge)
{
    connectReq();
    searched();
    rfcommUp();
    Bytes nonce(16);
    for (int i = 0; i < 16; i++)
        nonce[i] = (uint8_t)(0xA0 + i);
    Bytes challenge = header(0x4D, cat({Bytes{0x00, 0x10}, nonce, Bytes{0x01, 0x01, 0x01}}));
    data(packet(0xC1, cat({Bytes{0x10, 0x00, 0x40, 0x00}, challenge})));
    auto a = app();
    ASSERT_EQ(types(a), (std::vector<PrimType>{PAC_AUTH_CHALLENGE_IND}));
    EXPECT_TRUE(bdAddrSame(&((PacAuthChallengeInd *)a[0])->addr, &kPhone));
    request(pacBuildAuthResponseRes((const uint8_t *)"1234", 4, "car"));
    auto w = sent();
    ASSERT_EQ(w.size(), 1u);
    Bytes response = header(0x4E, cat({Bytes{0x00, 0x10}, md5Of(nonce, "1234"), Bytes{0x01, 0x03, 'c', 'a', 'r'}}));
    // The response header is 26 bytes: 3 for the header, 18 for the digest with tag and length, 5
    // for the user name with its own. The whole packet is therefore 52, which fits the single low
    // length byte written here.
    EXPECT_EQ(w[0], cat({Bytes{0x80, 0x00, (uint8_t)(26 + response.size()), 0x10, 0x00, 0x1F, 0x00, 0x46, 0x00, 0x13},
                         kTarget, response}));
    // A length past the 16 bytes of the message is taken as 16.
    data(packet(0xC1, cat({Bytes{0x10, 0x00, 0x40, 0x00}, challenge})));
    // Takes the second challenge's indication off the queue, so that connectResult() finds a
    // single message at the end.
    app();
    auto *res = pacBuildAuthResponseRes((const uint8_t *)"0123456789abcdef", 16, "car");
    // The message claims 40 bytes but holds 16. The digest must equal the one over exactly those
    // 16, which shows nothing beyond the array was read into it.
    res->passwordLength = 40;
    request(res);
    w = sent();
    ASSERT_EQ(w.size(), 1u);
    // In the packet the digest sits at bytes 31 to 46: 26 bytes of plain CONNECT, 3 of header, 2
    // of tag and length.
    Bytes digest16 = md5Of(nonce, "0123456789abcdef");
    EXPECT_EQ(Bytes(w[0].begin() + 31, w[0].begin() + 47), digest16);
    data(accept(0x4000));
    EXPECT_EQ(connectResult(), 0x20);
}

// Here the client issues the challenge, and a server that answers it wrongly or not at all must be
// refused even though its answer says success.
TEST_F(PacClientTest, ChallengesTheServerWhenAsked)
{
    struct {
        const char *what;
        int answer; // 0 none, 1 right, 2 wrong
        uint16_t result;
    } cases[] = {
        {"right digest", 1, 0x20},
        {"wrong digest", 2, PAC_REFUSED_DIGEST},
        {"no digest", 0, PAC_REFUSED_DIGEST},
    };
    for (auto &c : cases) {
        connectReq(1, "0000");
        searched();
        Bytes conn = rfcommUp();
        // The plain CONNECT is 26 bytes; the challenge header adds 21 (0x15): 3 of header, 2 of
        // tag and length and the 16-byte nonce.
        ASSERT_EQ(conn.size(), 26u + 21u) << c.what;
        EXPECT_EQ(Bytes(conn.begin() + 26, conn.begin() + 31), (Bytes{0x4D, 0x00, 0x15, 0x00, 0x10})) << c.what;
        // The nonce is read back from the packet, since the digest has to be computed over
        // whatever value the client chose.
        Bytes nonce(conn.begin() + 31, conn.end());
        Bytes extra;
        if (c.answer)
            extra = header(0x4E, cat({Bytes{0x00, 0x10}, md5Of(nonce, c.answer == 1 ? "0000" : "0001")}));
        data(accept(0x4000, true, true, extra));
        // The right digest leaves an open connection, which has to be taken down before the next
        // case can connect.
        if (c.result == 0x20) {
            EXPECT_EQ(connectResult(), 0x20) << c.what;
            request(pacBuildDisconnectReq(0));
            // Empties the queue of the release and the earlier data response; otherwise
            // connectReq() would find more than its one search request.
            cm();
            disconnectInd();
            EXPECT_EQ(types(app()), (std::vector<PrimType>{PAC_DISCONNECT_IND}));
            continue;
        }
        EXPECT_EQ(types(cm()), (std::vector<PrimType>{CM_DATA_RES, CM_RELEASE_REQ})) << c.what;
        disconnectInd();
        EXPECT_EQ(connectResult(), c.result) << c.what;
    }
}

// Covers the three ways an ABORT can end. An early success may belong to the pull that was still
// under way, so a single one is not confirmed at once.
TEST_F(PacClientTest, AbortConfirmsASecondAfterSuccessOrAtTheNextAnswer)
{
    connected();
    request(pacBuildPullPhonebookReq("pb.vcf", 0, 0, 0, 0xFFFF, 0));
    sent();
    request(pacBuildTypeOnly(PAC_ABORT_REQ));
    EXPECT_EQ(sent(), (std::vector<Bytes>{packet(0xFF, kConnId)}));
    data(packet(0xA0, {}));
    EXPECT_TRUE(app().empty());
    // The two steps bracket the one-second wait: nothing at 0.999 s, the confirmation by 1.001 s.
    advance(999000);
    EXPECT_TRUE(app().empty());
    advance(2000);
    EXPECT_EQ(types(app()), (std::vector<PrimType>{PAC_ABORT_CFM}));

    // The pull's own answer first, then the ABORT's success: confirmed at once.
    request(pacBuildPullPhonebookReq("pb.vcf", 0, 0, 0, 0xFFFF, 0));
    sent();
    request(pacBuildTypeOnly(PAC_ABORT_REQ));
    sent();
    // This body belongs to the aborted pull and must not reach the application. Having seen that
    // answer, the client knows the next one is for the ABORT and needs no wait.
    data(packet(0x90, header(0x48, Bytes{'x'})));
    EXPECT_TRUE(app().empty());
    data(packet(0xA0, {}));
    EXPECT_EQ(types(app()), (std::vector<PrimType>{PAC_ABORT_CFM}));

    // Two answers without success release the link.
    request(pacBuildTypeOnly(PAC_ABORT_REQ));
    sent();
    // The first refusal could still be the answer to an earlier request; the second cannot, so the
    // client gives up on the connection and releases it.
    data(packet(0xC0, {}));
    data(packet(0xC0, {}));
    EXPECT_EQ(types(cm()), (std::vector<PrimType>{CM_DATA_RES, CM_DATA_RES, CM_RELEASE_REQ}));
    disconnectInd();
    EXPECT_EQ(types(app()), (std::vector<PrimType>{PAC_DISCONNECT_IND}));
}

TEST_F(PacClientTest, UnansweredAbortIsReleasedAfterFiveSeconds)
{
    connected();
    request(pacBuildTypeOnly(PAC_ABORT_REQ));
    sent();
    advance(4900000);
    // Other requests may appear in this time, so the loop rules out the release alone. The two
    // steps bracket the limit, at 4.9 and 5.1 seconds.
    for (PrimType t : types(cm()))
        EXPECT_NE(t, CM_RELEASE_REQ);
    advance(200000);
    auto t = types(cm());
    // Looks for the release anywhere in the list, because its place among other messages is not
    // what is tested.
    EXPECT_NE(std::find(t.begin(), t.end(), CM_RELEASE_REQ), t.end());
}

TEST_F(PacClientTest, IdleLinkSniffsAndTheNextRequestWakesIt)
{
    connected();
    advance(2000000);
    auto c = cm();
    ASSERT_EQ(types(c), (std::vector<PrimType>{CM_RFC_MODE_CHANGE_REQ}));
    EXPECT_EQ(((CmRfcModeChangeReq *)c[0])->mode, 2);
    // Tells the client that the link really is in mode 2. The later request then has to ask for
    // mode 0 first.
    auto *ind = up<CmRfcModeChangeInd>(CM_RFC_MODE_CHANGE_IND);
    ind->mode = 2;
    give(ind);
    request(pacBuildTypeOnly(PAC_SET_PHONEBOOK_UP_REQ));
    c = cm();
    // The order matters: the wake-up goes ahead of the data, and the data follows without waiting
    // for the mode change to be indicated.
    ASSERT_EQ(types(c), (std::vector<PrimType>{CM_RFC_MODE_CHANGE_REQ, CM_DATA_REQ}));
    EXPECT_EQ(((CmRfcModeChangeReq *)c[0])->mode, 0);
}

// Two requests from outside that the client must answer by itself, with no part for the
// application.
TEST_F(PacClientTest, ParkIsLeftAtOnceAndPortNegotiationAnswered)
{
    connected();
    auto *park = up<CmRfcModeChangeInd>(CM_RFC_MODE_CHANGE_IND);
    park->mode = 3;
    give(park);
    auto c = cm();
    ASSERT_EQ(types(c), (std::vector<PrimType>{CM_RFC_MODE_CHANGE_REQ}));
    EXPECT_EQ(((CmRfcModeChangeReq *)c[0])->mode, 0);

    RfcPortParams defaults;
    rfcPortParamsDefault(&defaults);
    // A query is answered with the default parameters; a request with values gets those same
    // values back, here baud 3 and mask 0x0001.
    for (uint8_t query : {1, 0}) {
        auto *ind = up<CmPortnegInd>(CM_PORTNEG_IND);
        ind->serverChannel = CHANNEL;
        ind->linkId = LINK;
        ind->portParams.baud = 3;
        ind->portParams.mask = 0x0001;
        ind->request = query;
        give(ind);
        c = cm();
        ASSERT_EQ(types(c), (std::vector<PrimType>{CM_PORTNEG_RES}));
        auto *res = (CmPortnegRes *)c[0];
        EXPECT_EQ(res->link[0], CHANNEL);
        EXPECT_EQ(res->link[1], LINK);
        EXPECT_EQ(res->portParams.baud, query ? defaults.baud : 3);
        EXPECT_EQ(res->portParams.mask, query ? defaults.mask : 0x0001);
    }
}

// With 1 as argument the client says goodbye in OBEX first and releases the link when the server
// has answered. The application hears of it once, when the link is down.
TEST_F(PacClientTest, DisconnectThenRelease)
{
    connected();
    request(pacBuildDisconnectReq(1));
    EXPECT_EQ(sent(), (std::vector<Bytes>{packet(0x81, kConnId)}));
    data(packet(0xA0, {}));
    EXPECT_EQ(types(cm()), (std::vector<PrimType>{CM_DATA_RES, CM_RELEASE_REQ}));
    disconnectInd();
    EXPECT_EQ(types(app()), (std::vector<PrimType>{PAC_DISCONNECT_IND}));
    // Idle again: a new connect is taken.
    connectReq();
}

} // namespace
