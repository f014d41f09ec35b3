// The download driven as the device-management task drives it: PAC_PRIM
// confirms and indications handed to pbap_pac_handler on the scheduler's
// test clock, the requests read back from the phone-book client's queue, the
// real phone-book worker decoding the parts, and the lines read from the
// command terminal.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "apps/hfp_inst.h"
#include "apps/pbap_download.h"
#include "apps/vcard_decode.h"
#include "core/command_handlers.h"
#include "core/task_table.h"
#include "core/worker_queue.h"
#include "log_capture.h"
#include "pbap_test_env.h"
#include "profiles/pac_prim.h"
#include "task_rig/recording_rig.h"

namespace {

// Drives a download from start to its closing line: a test calls pbap_start, reads the request
// that reached the client queue, answers it with a confirm or indication, and compares the lines
// at the terminal. The module keeps its state in globals, so SetUp gives them known values and
// TearDown runs the clock on before it clears the pointers. Delivering a message or moving the
// clock also settles the scheduler and the worker thread, so a check may follow at once. Reading
// requests or lines empties them, which is why tests often call those readers only to discard
// earlier results. Times are in microseconds.
const uint32_t kSecond = 1000000;
const BdAddr kPhone = {0x33AABB, 0x22, 0x0011};

// Both queues get the recorder as their handler, so a request to the phone-book client is only
// kept; no answer comes unless the test delivers one.
void table(uint16_t instance)
{
    sched_register_task(&pbapClientQueue, nullptr, nullptr, taskrig::recorder, instance);
    sched_register_task(&pbapAppQueue, nullptr, nullptr, taskrig::recorder, instance);
}

void free_recorded(const taskrig::Recorded &m)
{
    // The contents hang off the payload, so they go first; freeing the payload before them would
    // leave their pointers unreadable.
    if (m.cls == PAC_PRIM)
        pacFreeRequestContents(m.payload);
    pfree(m.payload);
}

// A marker through the worker queue: once it is handled, every message put
// before it has been.
std::mutex s_syncLock;
std::condition_variable s_syncCv;
// Guarded by s_syncLock: the handler raises it on the worker, workerSync compares it on the test
// thread.
int s_syncSeen;
// Static, so it outlives each fixture: -1 makes SetUp register the marker handler, and later tests
// reuse the id.
int s_syncId = -1;
void sync_handler(void *)
{
    // Counting under the lock means the waiter cannot miss the change between testing its
    // condition and going to sleep.
    std::lock_guard<std::mutex> g(s_syncLock);
    s_syncSeen++;
    s_syncCv.notify_all();
}

std::string ucs2_name(const uint8_t *name)
{
    std::string s;
    // Takes two bytes per character, high byte first, up to a zero pair, and keeps the low byte,
    // which is enough for the ASCII object names: 00 70 00 62 gives "pb". A null name gives an
    // empty string.
    for (const uint8_t *p = name; p && (p[0] || p[1]); p += 2)
        s += (char)p[1];
    return s;
}

// The fields of a pull request as one value, so that a single EXPECT_EQ compares them all and
// operator<< prints both sides when they differ.
struct Pull {
    std::string name;
    uint16_t repository;
    uint64_t filter;
    uint8_t format;
    uint16_t maxCount;
    bool operator==(const Pull &o) const
    {
        return name == o.name && repository == o.repository && filter == o.filter && format == o.format &&
               maxCount == o.maxCount;
    }
};
std::ostream &operator<<(std::ostream &os, const Pull &p)
{
    // std::hex sticks to the stream, so std::dec must follow the filter or the format and count
    // would print in hex.
    return os << "{" << p.name << " repo " << p.repository << " filter 0x" << std::hex << p.filter << std::dec
              << " format " << (int)p.format << " max " << p.maxCount << "}";
}

class PbapDownload : public ::testing::Test {
protected:
    PbapTestEnv env;
    LogCapture log;
    SchedInstance *sched = nullptr;
    // g_PbapInst and g_instData_hfp point at these members during a test, so neither pointer may
    // outlive the fixture.
    PbapInst inst{};
    HfpAppInst hf{};

    void SetUp() override
    {
        env.open();
        dovra_phonebook_init_msg();
        if (s_syncId < 0)
            s_syncId = dovra_phonebook_queue_init(sync_handler);
        sched = taskrig::startRecording(table);
        ASSERT_NE(sched, nullptr);
        sched_run_until_idle(100);
        inst.queue = pbapAppQueue;
        inst.pinLength = 4;
        // Five bytes are four digits and the terminating zero, while the length fields count the
        // digits only. PIN and OBEX password share one text, so a single log search covers both.
        memcpy(inst.pin, "7305", 5);
        inst.obexPasswordLength = 4;
        memcpy(inst.obexPassword, "7305", 5);
        g_PbapInst = &inst;
        hf.currentConnection = HFP_ROLE_HF;
        g_instData_hfp = &hf;
        // The second argument packs NAP above UAP: NAP 0x0011 and UAP 0x22 give 0x00110022.
        // startConnected expects the same address back in the connect request.
        set_cur_addr(kPhone.lap, (uint32_t)kPhone.nap << 16 | kPhone.uap);
        PbapDownLoadType = DOWN_IDLE;
        g_nDownloadPlace = 0;
        photoFlag = 0;
        g_phonetype = 0;
        settle();
    }

    void TearDown() override
    {
        // Every timer of the module runs out, so none is left armed for the next test.
        for (int i = 0; i < 4; i++)
            advance(20 * kSecond);
        settle();
        // Cleared only after the clock has run out, since a timer that still fires may use the
        // instance.
        g_PbapInst = nullptr;
        g_instData_hfp = nullptr;
        // Messages the test never read still own memory, so the routine that frees payload and
        // contents goes along.
        taskrig::stopRecording(sched, free_recorded);
        photoFlag = 0;
        env.close();
    }

    void workerSync()
    {
        std::unique_lock<std::mutex> g(s_syncLock);
        // The target is fixed before the marker is posted: with 6 seen the wait is for 7, so a
        // marker handled before the wait begins still satisfies it.
        int want = s_syncSeen + 1;
        g.unlock();
        ASSERT_EQ(dovra_phonebook_put_message(s_syncId, nullptr), 0);
        g.lock();
        // The 20 seconds are real time, not the test clock, and only bound a worker that hangs.
        ASSERT_TRUE(s_syncCv.wait_for(g, std::chrono::seconds(20), [&] { return s_syncSeen >= want; }));
    }
    // The scheduler and the worker until neither has anything left.
    void settle()
    {
        // One pass is not enough, because work on either side may hand more to the other. The
        // rounds are a fixed bound, so a longer chain of hand-overs would need more of them.
        for (int i = 0; i < 3; i++) {
            sched_run_until_idle(10000);
            workerSync();
        }
        sched_run_until_idle(10000);
    }
    void advance(uint32_t us)
    {
        // The clock moves in one jump and the work due by then runs in settle. Tests that check a
        // deadline therefore split the time, with one call just short of it and one that reaches
        // it.
        taskrig::advanceClock(us);
        settle();
    }

    void deliver(void *msg)
    {
        // The message itself stays with the caller and is freed here once the handler returns;
        // what it points to, such as a part's packet, passes to the handler and must not be freed
        // here.
        pbap_pac_handler(&inst, msg);
        pfree(msg);
        settle();
    }
    void connectCfm(uint16_t result = PAC_RESULT_SUCCESS)
    {
        auto *m = primNew<PacConnectCfm>(PAC_CONNECT_CFM);
        m->result = result;
        deliver(m);
    }
    void challenge()
    {
        auto *m = primNew<PacAuthChallengeInd>(PAC_AUTH_CHALLENGE_IND);
        m->unused = sched_alloc(8);   // the handler must free it
        deliver(m);
    }
    void part(const std::string &body, PrimType type = PAC_PULL_PHONEBOOK_IND)
    {
        auto *m = primNew<PacPullInd>(type);
        // Three header bytes go before the body, so "<more/>" with its 7 characters makes a packet
        // of 10 with the body at offset 3. The lengths are 16 bits wide, which limits a body to
        // 65532 bytes.
        m->packetLength = (uint16_t)(body.size() + 3);
        m->packet = (uint8_t *)sched_alloc(m->packetLength);
        // Copied by length because the header contains zero bytes, at which a string copy would
        // stop.
        memcpy(m->packet, "\x90\x00\x00", 3);
        memcpy(m->packet + 3, body.data(), body.size());
        m->bodyOffset = 3;
        m->bodyLength = (uint16_t)body.size();
        deliver(m);
    }
    void pullCfm(uint8_t result = PAC_RESULT_SUCCESS, PrimType type = PAC_PULL_PHONEBOOK_CFM)
    {
        auto *m = primNew<PacPullCfm>(type);
        m->result = result;
        deliver(m);
    }
    void disconnectInd() { deliver(primNew<PacTypeOnly>(PAC_DISCONNECT_IND)); }

    std::vector<taskrig::Recorded> requests() { return taskrig::takeRecorded(pbapClientQueue); }
    std::vector<PrimType> requestTypes()
    {
        std::vector<PrimType> t;
        for (const auto &r : requests())
            t.push_back(r.type());
        return t;
    }
    static Pull pullOf(const taskrig::Recorded &r)
    {
        auto *p = r.as<PacPullPhonebookReq>();
        return {ucs2_name(p->name), p->repository, p->filter, p->format, p->maxListCount};
    }
    // linkState is a plain integer, so the atomic read goes through atomic_ref, which needs a
    // non-const object; hence the const_cast in this const method.
    uint32_t state() const { return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(inst.linkState)).load(); }

    // Connects for `place` and checks the connect request.
    void startConnected(int place)
    {
        pbap_start(place);
        settle();
        auto r = requests();
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(r[0].type(), PAC_CONNECT_REQ);
        auto *c = r[0].as<PacConnectReq>();
        EXPECT_EQ(c->appQueue, pbapAppQueue);
        EXPECT_EQ(c->maxPacket, PBAP_MAX_PACKET);
        EXPECT_TRUE(deviceAddrEqual(&c->addr, &kPhone));
        EXPECT_EQ(c->authenticate, 0);
        // Despite the method's name the link is only connecting at this point. The test decides
        // what follows: a confirm, a challenge or silence.
        EXPECT_EQ(state(), (uint32_t)PBAP_LINK_CONNECTING);
    }
    int count(const std::vector<std::string> &lines, const std::string &line)
    {
        int n = 0;
        for (const auto &l : lines)
            n += l == line;
        return n;
    }
};

TEST_F(PbapDownload, PhoneThenSimBookEndsWithOnePc)
{
    // The second round finds the link still up from the first, so it also shows that a finished
    // download does not disconnect.
    for (int photo : {0, 1}) {
        SCOPED_TRACE(photo);
        photoFlag = (uint8_t)photo;
        // The two filters differ in the lowest hex digit only: 7 without photos, 8 with them.
        const uint64_t filter = photo ? 0x0000000000800088ull : 0x0000000000800087ull;
        if (state() == PBAP_LINK_IDLE) {
            startConnected(PB_PLACE_PHONE);
            connectCfm();
        } else {
            pbap_start(PB_PLACE_PHONE);   // connected: no second connect
            settle();
        }
        auto r = requests();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(pullOf(r[0]), (Pull{"pb.vcf", 0, filter, 0, 65535}));
        EXPECT_EQ(state(), (uint32_t)PBAP_LINK_CONNECTED);

        // The part ends inside "TEL", so the number 2 appears only if the decoder keeps the
        // unfinished line until the next part brings "L:2".
        part(vcard("N:Doe;Ann\r\nTEL:1\r\n") + "BEGIN:VCARD\r\nN:Bo\r\nTE");
        EXPECT_EQ(requestTypes(), std::vector<PrimType>{PAC_PULL_PHONEBOOK_RES});
        part("L:2\r\nEND:VCARD\r\n");
        EXPECT_EQ(requestTypes(), std::vector<PrimType>{PAC_PULL_PHONEBOOK_RES});
        pullCfm();
        // The confirm of the phone's own book does not end the download; it sends the second pull,
        // for the SIM repository, over the same link.
        r = requests();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(pullOf(r[0]), (Pull{"pb.vcf", PAC_REPOSITORY_SIM, filter, 0, 65535}));
        EXPECT_EQ(PbapDownLoadType.load(), DOWN_SIM);
        part(vcard("N:Sim\r\nTEL:3\r\n"));
        EXPECT_EQ(requestTypes(), std::vector<PrimType>{PAC_PULL_PHONEBOOK_RES});
        pullCfm(0x44);   // an OBEX error ends the download as usual
        // The lines are read for the first time here, so the single PC at the end proves that none
        // was written between the two books.
        EXPECT_EQ(env.lines(), (std::vector<std::string>{"PBAnn Doe|1", "PBBo|2", "PBSim|3", "PC"}));
        EXPECT_EQ(PbapDownLoadType.load(), DOWN_IDLE);
        EXPECT_TRUE(requests().empty());
    }
}

TEST_F(PbapDownload, CallLogsAskForTwentyAndEndWithOnePe)
{
    struct Case {
        int place;
        const char *object;
        const char *line;
    } cases[] = {
        {PB_PLACE_OUTGOING, "och.vcf", "PG4Ann|555|20240102T030405"},
        {PB_PLACE_MISSED, "mch.vcf", "PG6Ann|555|20240102T030405"},
        {PB_PLACE_INCOMING, "ich.vcf", "PG5Ann|555|20240102T030405"},
        {PB_PLACE_COMBINED, "cch.vcf", "PG6Ann|555|20240102T030405"},
    };
    // Runs parallel to cases. The combined log has no type of its own, so its card says MISSED and
    // the expected line starts with PG6, like the missed log's.
    const char *dates[] = {"DIALED", "MISSED", "RECEIVED", "MISSED"};
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.object);
        pbap_start(c.place);
        settle();
        // Only the first log has to connect; the others start on the open link and go straight to
        // the pull.
        if (i == 0) {
            ASSERT_EQ(requestTypes(), std::vector<PrimType>{PAC_CONNECT_REQ});
            connectCfm();
        }
        auto r = requests();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(pullOf(r[0]), (Pull{c.object, 0, 0x0000000000800087ull, 0, 20}));
        // The closing Z of the date does not reach the terminal: 20240102T030405Z is expected as
        // 20240102T030405.
        part(vcard(std::string("N:Ann\r\nTEL:555\r\nX-IRMC-CALL-DATETIME;") + dates[i] + ":20240102T030405Z\r\n"));
        pullCfm();
        EXPECT_EQ(env.lines(), (std::vector<std::string>{c.line, "PE"}));
        // Discards the response to the part, so that the next round reads nothing but its own
        // pull.
        requests();
        i++;
    }
}

TEST_F(PbapDownload, HandsFreeNotConnectedOrPhoneWithoutPbapEndsAtOnce)
{
    hf.currentConnection = HFP_NO_CONNECTION;
    pbap_start(PB_PLACE_PHONE);
    pbap_start(PB_PLACE_MISSED);
    hf.currentConnection = HFP_ROLE_HF;
    g_phonetype = 104;
    pbap_start(PB_PLACE_SIM);
    pbap_start(PB_PLACE_INCOMING);
    settle();
    // Each refused request still gets its closing line, PC for a book and PE for a call log, so
    // whoever waits for the end is not left waiting.
    EXPECT_EQ(env.lines(), (std::vector<std::string>{"PC", "PE", "PC", "PE"}));
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(g_nDownloadPlace.load(), 0);
}

TEST_F(PbapDownload, NoConnectAnswerEndsAtSixteenSeconds)
{
    for (int place : {PB_PLACE_SIM, PB_PLACE_MISSED}) {
        startConnected(place);
        // Nothing may happen at 15 seconds; the one second added next reaches the limit of 16.
        advance(15 * kSecond);
        EXPECT_TRUE(requests().empty());
        advance(kSecond);
        auto r = requests();
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(r[0].type(), PAC_DISCONNECT_REQ);
        // The connect was never confirmed, so there is no OBEX session to end; the downloads that
        // time out or stop after a confirm expect 1 here.
        EXPECT_EQ(r[0].as<PacDisconnectReq>()->obexDisconnect, 0);
        EXPECT_EQ(env.lines(), std::vector<std::string>{place == PB_PLACE_SIM ? "PC" : "PE"});
        // Brings the link back to idle; without that the next round's startConnected would not see
        // a connect request.
        disconnectInd();
        advance(20 * kSecond);
        EXPECT_TRUE(env.lines().empty());
    }
}

// The manager confirms the connect the timeout cancelled (with a failure, or
// not at all): neither leaves a link that the next download would take as
// connected.
TEST_F(PbapDownload, CancelledConnectLeavesNoLink)
{
    for (bool confirmed : {true, false}) {
        SCOPED_TRACE(confirmed ? "confirmed" : "no answer");
        startConnected(PB_PLACE_MISSED);
        advance(16 * kSecond);
        EXPECT_EQ(requestTypes(), std::vector<PrimType>{PAC_DISCONNECT_REQ});
        EXPECT_EQ(env.lines(), std::vector<std::string>{"PE"});
        if (confirmed)
            connectCfm(PAC_RESULT_CANCELLED);
        // One more second is enough for the link to go idle by itself, even in the round where no
        // confirm arrives.
        advance(kSecond);
        EXPECT_EQ(state(), (uint32_t)PBAP_LINK_IDLE);
        EXPECT_TRUE(env.lines().empty());
        // Checks the link once more: had it been taken as connected, a pull would come instead of
        // the connect request that startConnected asks for.
        startConnected(PB_PLACE_OUTGOING);
        connectCfm();
        auto r = requests();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(pullOf(r[0]).name, "och.vcf");
        pullCfm();
        EXPECT_EQ(env.lines(), std::vector<std::string>{"PE"});
        disconnectInd();
    }
}

// A server that challenges and then stays silent ends the same way.
TEST_F(PbapDownload, ChallengeThenSilenceEndsAtSixteenSeconds)
{
    startConnected(PB_PLACE_OUTGOING);
    challenge();
    auto r = requests();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].type(), PAC_AUTH_RESPONSE_RES);
    auto *a = r[0].as<PacAuthResponseRes>();
    EXPECT_EQ(a->passwordLength, 4);
    // Compared by length, so the check does not rely on a zero after the password.
    EXPECT_EQ(std::string((const char *)a->password, 4), "7305");
    EXPECT_EQ(state(), (uint32_t)PBAP_LINK_AUTHENTICATING);
    advance(16 * kSecond);
    EXPECT_EQ(requestTypes(), std::vector<PrimType>{PAC_DISCONNECT_REQ});
    EXPECT_EQ(env.lines(), std::vector<std::string>{"PE"});
}

// The second challenge gives up on OBEX: no password, PIN length 0, but the
// pairing PIN text stays.
TEST_F(PbapDownload, SecondChallengeClearsTheObexPasswordOnly)
{
    startConnected(PB_PLACE_PHONE);
    challenge();
    requests();
    challenge();
    auto r = requests();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].type(), PAC_AUTH_RESPONSE_RES);
    EXPECT_EQ(r[0].as<PacAuthResponseRes>()->passwordLength, 0);
    EXPECT_EQ(inst.obexPasswordLength, 0);
    EXPECT_EQ(state(), (uint32_t)PBAP_LINK_IDLE);
    EXPECT_EQ(inst.pinLength, 4) << "the pairing PIN is left alone";
    EXPECT_STREQ(inst.pin, "7305");
    // The refusal that follows the empty answer ends the download with its PC, without waiting for
    // the timeout.
    connectCfm(PAC_RESULT_UNAUTHORIZED);
    EXPECT_EQ(env.lines(), std::vector<std::string>{"PC"});
    challenge();   // no OBEX password: not answered, the PIN kept
    EXPECT_TRUE(requests().empty());
    EXPECT_STREQ(inst.pin, "7305");
    EXPECT_EQ(inst.pinLength, 4);
    EXPECT_FALSE(LogCapture::contains("7305"));
    // Runs past the connect limit to show that the timer of the finished attempt adds no second
    // PC.
    advance(20 * kSecond);
    EXPECT_TRUE(env.lines().empty());
}

// A server that challenges whatever the answer: the third challenge finds no
// password and is not answered; the connect timeout still ends the attempt.
TEST_F(PbapDownload, ServerChallengingAgainEndsAtSixteenSeconds)
{
    startConnected(PB_PLACE_PHONE);
    for (int i = 0; i < 3; i++)
        challenge();
    // Three challenges, two answers: the first carries the password, the second is empty, the
    // third gets none.
    EXPECT_EQ(requestTypes(), (std::vector<PrimType>{PAC_AUTH_RESPONSE_RES, PAC_AUTH_RESPONSE_RES}));
    advance(15 * kSecond);
    EXPECT_TRUE(env.lines().empty());
    advance(kSecond);
    auto r = requests();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].type(), PAC_DISCONNECT_REQ);
    EXPECT_EQ(r[0].as<PacDisconnectReq>()->obexDisconnect, 0);
    EXPECT_EQ(env.lines(), std::vector<std::string>{"PC"});
    // A confirm that comes after the timeout has already reported the end must not report it
    // again.
    connectCfm(PAC_RESULT_CANCELLED);
    advance(20 * kSecond);
    EXPECT_TRUE(env.lines().empty());
    EXPECT_EQ(state(), (uint32_t)PBAP_LINK_IDLE);
}

// More call-log vCards than asked for: the parts after the twentieth entry
// are dropped without asking for more; the inactivity timeout ends it.
TEST_F(PbapDownload, OverTwentyCallLogEntriesEndByTheInactivityTimeout)
{
    startConnected(PB_PLACE_INCOMING);
    connectCfm();
    requests();
    std::string many;
    for (int i = 0; i < 21; i++)
        many += vcard("TEL:" + std::to_string(100 + i) + "\r\nX-IRMC-CALL-DATETIME;RECEIVED:2024Z\r\n");
    // All 21 cards sit in one part, so all are decoded and the part is still answered; the limit
    // of 20 takes effect from the next part on.
    part(many);
    EXPECT_EQ(requestTypes(), std::vector<PrimType>{PAC_PULL_PHONEBOOK_RES});
    EXPECT_EQ(env.lines().size(), 21u);
    part(vcard("TEL:999\r\nX-IRMC-CALL-DATETIME;RECEIVED:2024Z\r\n"));
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(env.lines().empty());
    // The limit here is 15 seconds, one less than for an unanswered connect: still quiet at 14,
    // disconnected one second later.
    advance(14 * kSecond);
    EXPECT_TRUE(requests().empty());
    advance(kSecond);
    auto r = requests();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].type(), PAC_DISCONNECT_REQ);
    EXPECT_EQ(r[0].as<PacDisconnectReq>()->obexDisconnect, 1);
    EXPECT_EQ(env.lines(), std::vector<std::string>{"PE"});
    advance(2 * kSecond);
    EXPECT_TRUE(env.lines().empty());
    EXPECT_EQ(state(), (uint32_t)PBAP_LINK_IDLE);
}

TEST_F(PbapDownload, StopDisconnectsAndTheCheckResetsTheLink)
{
    startConnected(PB_PLACE_PHONE);
    connectCfm();
    requests();
    part(vcard("N:Ann\r\nTEL:1\r\n"));
    requests();
    // While a download runs both calls report 255 and, as the empty request queue below confirms,
    // send nothing.
    EXPECT_EQ(pbap_UpdatePhoneContacts(), 255);
    EXPECT_EQ(pbap_UpdateCallog(DOWN_MISSED), 255);
    pbap_start(PB_PLACE_SIM);   // a second request while one runs starts nothing
    settle();
    EXPECT_TRUE(requests().empty());
    pbap_download_stop();
    settle();
    auto r = requests();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].type(), PAC_DISCONNECT_REQ);
    EXPECT_EQ(r[0].as<PacDisconnectReq>()->obexDisconnect, 1);
    // The entry decoded before the stop is kept, and a stopped download still closes with PC.
    EXPECT_EQ(env.lines(), (std::vector<std::string>{"PBAnn|1", "PC"}));
    EXPECT_EQ(state(), (uint32_t)PBAP_LINK_DISCONNECTING);
    // No disconnect indication is delivered, so it is the check one second later that brings the
    // link to idle.
    advance(kSecond);
    EXPECT_EQ(state(), (uint32_t)PBAP_LINK_IDLE);
    pbap_download_stop();   // nothing runs: only logged
    settle();
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(LogCapture::contains("error: DOWN_IDLE == PbapDownLoadType"));
    advance(20 * kSecond);
    EXPECT_TRUE(env.lines().empty());
}

// A photo that the object's end cuts off is dropped on the worker; the next
// download's first vCard counts and gives its entry.
TEST_F(PbapDownload, PhotoCutByTheObjectsEndLeavesNothingForTheNextDownload)
{
    photoFlag = 1;
    // Taken before the photo is opened, as the baseline for finding a file left open.
    const int fds = open_fd_count();
    startConnected(PB_PLACE_SIM);
    connectCfm();
    requests();
    part("BEGIN:VCARD\r\nN:Ann\r\nTEL:123\r\nPHOTO;ENCODING=BASE64;JPEG:/9j/4AAQSkZJRgABAQ\r\n AAAQABAAD");
    pullCfm();
    EXPECT_EQ(env.lines(), (std::vector<std::string>{"PBAnn|123", "PC"}));
    EXPECT_EQ(open_fd_count(), fds);
    pbap_start(PB_PLACE_SIM);
    settle();
    requests();
    part(vcard("N:Bo\r\nTEL:7\r\n"));
    // A count of 1 shows both that counting started anew and that BEGIN:VCARD was read as a card,
    // not swallowed as more photo data.
    EXPECT_EQ(g_pbapEntryCount.load(), 1);
    EXPECT_EQ(env.lines(), std::vector<std::string>{"PBBo|7"});
    pullCfm();
    EXPECT_EQ(env.lines(), std::vector<std::string>{"PC"});
    std::vector<std::string> stray;
    for (const std::string &f : env.strayFiles())
        if (f != "/data/hux/bt_conf.ini")
            stray.push_back(f);
    EXPECT_EQ(stray, std::vector<std::string>{});
}

// A stop while a photo and a long line are open: the next download starts
// from a clean decoder.
TEST_F(PbapDownload, NextDownloadStartsFromACleanDecoder)
{
    photoFlag = 1;
    startConnected(PB_PLACE_PHONE);
    connectCfm();
    requests();
    // Leaves two things open at once: a photo without its end, and a name line of 3002 characters,
    // longer than the decoder's 2048.
    part("BEGIN:VCARD\r\nTEL:123\r\nPHOTO;ENCODING=BASE64;JPEG:/9j/4AAQ\r\n AAAA\r\nN:" + std::string(3000, 'x'));
    pbap_download_stop();
    settle();
    disconnectInd();
    // The number came before any name, so the name in the entry is empty.
    EXPECT_EQ(env.lines(), (std::vector<std::string>{"PB|123", "PC"}));
    requests();
    startConnected(PB_PLACE_PHONE);
    connectCfm();
    requests();
    part(vcard("N:Bo\r\nTEL:7\r\n"));
    EXPECT_EQ(g_pbapEntryCount.load(), 1);
    EXPECT_EQ(env.lines(), std::vector<std::string>{"PBBo|7"});
}

TEST_F(PbapDownload, ConnectWhileDisconnectingWaitsForTheLinkToEnd)
{
    startConnected(PB_PLACE_PHONE);
    connectCfm();
    requests();
    pbap_download_stop();
    settle();
    // Throws away the disconnect request and the PC of the stopped download, so that only what the
    // new start causes is seen below.
    requests();
    env.lines();
    pbap_start(PB_PLACE_MISSED);
    settle();
    EXPECT_TRUE(requests().empty());
    // Two steps, not one of two seconds, because a timer armed while the first step settles counts
    // from the clock as it then stands.
    advance(kSecond);
    advance(kSecond);
    EXPECT_EQ(requestTypes(), std::vector<PrimType>{PAC_CONNECT_REQ});
}

TEST_F(PbapDownload, ListingAndEntryFilesAreNamedByTheLastNamePart)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    mkdir(env.root.at("/work").c_str(), 0755);
    // The object files are opened relative to the working directory, so the test moves into a
    // folder under its root and goes back at the end.
    ASSERT_EQ(chdir(env.root.at("/work").c_str()), 0);
    startConnected(PB_PLACE_SIM);
    connectCfm();
    // Ends the SIM download with an empty book; the link stays up for the listing and entry parts
    // that follow.
    pullCfm();
    requests();
    env.lines();

    // Only "cch" may be used: the folders before it are dropped and the file becomes cch.vcf in
    // the working directory.
    snprintf(inst.objectName, sizeof inst.objectName, "%s", "../telecom/cch");
    part("<vcard-listing/>", PAC_PULL_VCARD_LISTING_IND);
    EXPECT_EQ(requestTypes(), std::vector<PrimType>{PAC_PULL_VCARD_LISTING_RES});
    part("<more/>", PAC_PULL_VCARD_LISTING_IND);
    EXPECT_EQ(requestTypes(), std::vector<PrimType>{PAC_PULL_VCARD_LISTING_RES});
    pullCfm(PAC_RESULT_SUCCESS, PAC_PULL_VCARD_LISTING_CFM);
    EXPECT_EQ(read_file(env.root.at("/work/cch.vcf")), "<vcard-listing/><more/>");
    // The size adds up both parts: 16 characters of "<vcard-listing/>" and 7 of "<more/>".
    EXPECT_TRUE(LogCapture::contains("23 bytes"));

    // The last part is a lone dot, which cannot name a file, so the name folder.vcf is used.
    snprintf(inst.objectName, sizeof inst.objectName, "%s", "telecom/.");
    part("x", PAC_PULL_VCARD_LISTING_IND);
    pullCfm(PAC_RESULT_SUCCESS, PAC_PULL_VCARD_LISTING_CFM);
    EXPECT_EQ(read_file(env.root.at("/work/folder.vcf")), "x");
    requests();

    // An entry file that cannot be opened: logged, nothing written, the next part still asked for.
    snprintf(inst.objectName, sizeof inst.objectName, "%s", "telecom/pb/");
    part("BEGIN:VCARD", PAC_PULL_VCARD_ENTRY_IND);
    EXPECT_EQ(requestTypes(), std::vector<PrimType>{PAC_PULL_VCARD_ENTRY_RES});
    part("END:VCARD", PAC_PULL_VCARD_ENTRY_IND);
    EXPECT_EQ(requestTypes(), std::vector<PrimType>{PAC_PULL_VCARD_ENTRY_RES});
    // Two parts arrived but the failure is logged once, so the second part does not report it
    // again.
    EXPECT_EQ(LogCapture::count("error: open  failed"), 1);
    pullCfm(PAC_RESULT_SUCCESS, PAC_PULL_VCARD_ENTRY_CFM);
    EXPECT_EQ(inst.objectFile, nullptr);
    ASSERT_EQ(chdir(cwd), 0);
    // The "../" of the first object name must not have placed the file above the working
    // directory.
    EXPECT_NE(access(env.root.at("/cch.vcf").c_str(), F_OK), 0);
}

TEST_F(PbapDownload, PartOutsideItsPacketIsDropped)
{
    startConnected(PB_PLACE_PHONE);
    connectCfm();
    requests();
    auto *m = primNew<PacPullInd>(PAC_PULL_PHONEBOOK_IND);
    m->packetLength = 10;
    m->packet = (uint8_t *)sched_zalloc(10);
    // Offset 3 and length 8 end at 11, one byte past the packet of 10. The part is dropped whole
    // and no further part is asked for.
    m->bodyOffset = 3;
    m->bodyLength = 8;
    deliver(m);
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(LogCapture::contains("outside packet"));
}

} // namespace
