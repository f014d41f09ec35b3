// Device search on the test clock: the device-management row is a small
// stand-in that hands its SD_PRIM messages to the search (as the task's own
// handler does), beside the real hands-free application; the search
// manager's queue is recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "apps/app_addr_words.h"
#include "apps/pbap_search.h"
#include "core/task_table.h"
#include "hfp_app/hfp_app_rig.h"
#include "profiles/sd_prim.h"

using hfpapp::PHONE;
using hfpapp::Rig;

namespace {

constexpr uint32_t COD_PHONE = 0x5A020C;      // major class 2
constexpr uint32_t COD_CAR_KIT = 0x240404;    // major class 4, audio and video
const std::string NAME_40(40, 'n');
const std::string NAME_41 = NAME_40 + "X";

// Allocated once and not deleted, so no static destructor ends its life at program exit.
std::vector<std::string> &g_sd = *new std::vector<std::string>;

// What the search asked of the search manager: "search <ms>" for a request
// with the fixed settings, "stop".
void tap(QueueId queue, MsgClass cls, void *payload)
{
    if (queue != sdQueue || cls != SD_PRIM)
        return;
    PrimType type = *static_cast<const PrimType *>(payload);
    if (type == SD_SEARCH_REQ) {
        const SdSearchReq *r = static_cast<const SdSearchReq *>(payload);
        // A wrong setting changes the recorded text, so the exact comparisons in the tests fail
        // without a check of their own.
        bool fixed = r->queue == pbapAppQueue && r->flags == 0 && r->inquiryMs == 0 && r->minRssi == -128 &&
                     r->cod == 0 && r->codMask == 0 && r->iac == 0x9E8B33 && r->unused[0] == 0 && r->unused[1] == 0;
        g_sd.push_back(fixed ? "search " + std::to_string(r->durationMs) : "search with other settings");
    } else if (type == SD_STOP_SEARCH_REQ) {
        g_sd.push_back(static_cast<const SdStopSearchReq *>(payload)->queue == pbapAppQueue ? "stop"
                                                                                             : "stop from elsewhere");
    } else {
        g_sd.push_back("type " + std::to_string(type));
    }
}

void pbap_init(void **out)
{
    PbapInst *inst = new PbapInst{};
    inst->queue = pbapAppQueue;
    inst->active = 1;   // Bluetooth on, as the task starts
    g_PbapInst.store(inst);
    *out = inst;
}

void pbap_deinit(void **out)
{
    MsgClass cls;
    void *payload;
    // Messages not yet handled still own their payloads, so the queue is emptied first. The
    // exchange then clears the shared pointer before the instance is deleted.
    while (sched_take_message(pbapAppQueue, &cls, &payload))
        sdFreePrim(payload);
    delete g_PbapInst.exchange(nullptr);
    *out = nullptr;
}

void pbap_handler(void **)
{
    MsgClass cls;
    void *payload;
    if (!sched_take_message(pbapAppQueue, &cls, &payload) || !payload)
        return;
    if (cls == SD_PRIM)
        pbap_sd_handler(g_PbapInst.load(), payload);
    // Freed here whatever its class, so pbap_sd_handler() only borrows the payload and must not
    // keep a pointer to it.
    pfree(payload);
}

const hfpapp::RigExtras kExtras = {&pbapAppQueue, pbap_init, pbap_deinit, pbap_handler, tap};

struct SearchRig : Rig {
    // Clearing after the base is built drops what its set-up recorded. What the base's teardown
    // records later is dropped by the next rig's clear.
    SearchRig() : Rig("", &kExtras) { g_sd.clear(); }
    ~SearchRig() { g_sd.clear(); }

    std::vector<std::string> sd()
    {
        // Running first lets requests still queued reach tap(). The swap empties the record, so
        // the next call returns just what came since.
        run();
        std::vector<std::string> v;
        v.swap(g_sd);
        return v;
    }

    // A device found, with its complete name when one is given.
    void device(const BdAddr &a, uint32_t cod, const char *name)
    {
        auto *ind = primNew<SdSearchDeviceInd>(SD_SEARCH_DEVICE_IND);
        ind->addr = a;
        ind->cod = cod;
        ind->rssi = -60;
        if (name) {
            size_t n = strlen(name);
            // The record is a 16-bit little-endian length, a two-byte tag and the name without its
            // final zero. The length leaves itself out: "OBDII" has n = 5, so 7 is stored and 9
            // bytes are allocated. An empty name still gives a 4-byte record, a null one gives
            // none.
            ind->infoLength = (uint32_t)(n + 4);
            ind->info = static_cast<uint8_t *>(sched_alloc(n + 4));
            ind->info[0] = (uint8_t)((n + 2) & 0xFF);
            ind->info[1] = (uint8_t)((n + 2) >> 8);
            ind->info[2] = SD_INFO_TAG_LOCAL_NAME;
            ind->info[3] = 0;
            memcpy(ind->info + 4, name, n);
        }
        sched_post_message(pbapAppQueue, SD_PRIM, ind);
        run();
    }

    void closed()
    {
        // A running search ends when this report arrives, not when the stop is asked, so tests
        // call closed() after searchStop() too.
        auto *ind = primNew<SdCloseSearchInd>(SD_CLOSE_SEARCH_IND);
        ind->reason = SD_CLOSE_DURATION_OVER;
        sched_post_message(pbapAppQueue, SD_PRIM, ind);
        run();
    }
};

BdAddr dev(int i)
{
    return BdAddr{(uint32_t)(0x100000 + i), 0x42, 0x00AA};
}

std::string text(const BdAddr &a)
{
    // Four, two and six hex digits: dev(1) becomes "00AA42100001", 12 characters and the zero.
    char t[16];
    snprintf(t, sizeof t, "%04X%02X%06X", a.nap, a.uap, a.lap);
    return t;
}

std::string qa(int index, const BdAddr &a, const std::string &name)
{
    // The index counts from 1 and nothing separates the parts: "QA100AA42100001One" for dev(1)
    // named "One".
    return "QA" + std::to_string(index) + text(a) + name;
}

int count(const std::string &lines, const std::string &line)
{
    // The line is framed as the rig frames its output, since a bare "QC" could also occur inside
    // another line.
    std::string framed = Rig::lines({line});
    int n = 0;
    for (size_t at = lines.find(framed); at != std::string::npos; at = lines.find(framed, at + 1))
        n++;
    return n;
}

BdAddr slot_addr(int slot)
{
    // Starts non-zero, so a zero result must have been written by get_search_addr() and is not the
    // variable's start value.
    BdAddr a{1, 1, 1};
    get_search_addr(&a, slot);
    return a;
}

TEST(Search, FirstPassReportsEachNewDeviceOnceThenOneQC)
{
    SearchRig rig;
    ASSERT_EQ(searchStart(), 1);
    EXPECT_EQ(rig.sd(), (std::vector<std::string>{"search 30000"}));
    EXPECT_EQ(searchGetState(), SEARCH_STATE_FIRST);

    // The seven finds give five lines. The 41-character name is cut to 40; a missing and an empty
    // name are both replaced by the address text; the repeat of dev(1) is dropped even with a new
    // name. The car kit is passed over, but the same class named "OBDII" is reported, and takes
    // index 4 because skipped devices use no number.
    rig.device(dev(1), COD_PHONE, NAME_41.c_str());
    rig.device(dev(2), COD_PHONE, nullptr);
    rig.device(dev(3), COD_PHONE, "");
    rig.device(dev(1), COD_PHONE, "Renamed");
    rig.device(dev(4), COD_CAR_KIT, "Car Audio");
    rig.device(dev(5), COD_CAR_KIT, "OBDII");
    rig.device(dev(6), COD_PHONE, NAME_40.c_str());
    EXPECT_EQ(rig.cmdLines(), Rig::lines({qa(1, dev(1), NAME_40), qa(2, dev(2), text(dev(2))),
                                          qa(3, dev(3), text(dev(3))), qa(4, dev(5), "OBDII"),
                                          qa(5, dev(6), NAME_40)}));

    // A second start while one runs changes nothing.
    EXPECT_EQ(searchStart(), 1);
    EXPECT_TRUE(rig.sd().empty());

    rig.closed();
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"QC"}));
    EXPECT_EQ(searchGetState(), SEARCH_STATE_IDLE);
    // Two seconds is past the pause before a second pass; none follows because this one found
    // devices.
    rig.advanceMs(2000);
    EXPECT_TRUE(rig.sd().empty());
    EXPECT_EQ(rig.cmdLines(), "");

    // The results stay readable after the search.
    EXPECT_EQ(text(slot_addr(0)), text(dev(1)));
    // Slots count from 0 and lines from 1, so the device of line QA5 is in slot 4.
    EXPECT_EQ(text(slot_addr(4)), text(dev(6)));
    char name[SEARCH_NAME_SIZE] = "unchanged";
    BdAddr d2 = dev(2);
    get_search_name(d2.lap, addr_uapnap_word(&d2), name);
    EXPECT_EQ(std::string(name), text(dev(2)));
    BdAddr d5 = dev(5);
    get_search_name(d5.lap, addr_uapnap_word(&d5), name);
    EXPECT_STREQ(name, "OBDII");
    // Refilled because the buffer now holds "OBDII". A device that was not reported is in no slot,
    // and its lookup must leave the buffer untouched.
    strcpy(name, "unchanged");
    BdAddr hidden = dev(4);
    get_search_name(hidden.lap, addr_uapnap_word(&hidden), name);
    EXPECT_STREQ(name, "unchanged");
}

TEST(Search, SlotIndexOutsideTheNineGivesTheZeroAddress)
{
    SearchRig rig;
    searchStart();
    // With the nine slots full, a zero address below comes from the index and not from an unused
    // slot.
    for (int i = 1; i <= 9; i++)
        rig.device(dev(i), COD_PHONE, "P");
    for (int slot : {-1, 9, 10, 255, 1 << 20}) {
        BdAddr a = slot_addr(slot);
        EXPECT_TRUE(deviceAddrIsZero(&a)) << slot;
    }
    EXPECT_EQ(text(slot_addr(8)), text(dev(9)));
}

TEST(Search, EmptyFirstPassIsFollowedASecondLaterByTheTenSecondPass)
{
    for (bool secondFinds : {false, true}) {
        SCOPED_TRACE(secondFinds ? "second pass finds one" : "second pass finds none");
        SearchRig rig;
        searchStart();
        EXPECT_EQ(rig.sd(), (std::vector<std::string>{"search 30000"}));
        rig.closed();
        EXPECT_EQ(rig.cmdLines(), "");
        // One millisecond short of the pause: no request yet and still the first state. The next
        // millisecond brings both changes.
        rig.advanceMs(999);
        EXPECT_TRUE(rig.sd().empty());
        EXPECT_EQ(searchGetState(), SEARCH_STATE_FIRST);
        rig.advanceMs(1);
        EXPECT_EQ(rig.sd(), (std::vector<std::string>{"search 10000"}));
        EXPECT_EQ(searchGetState(), SEARCH_STATE_SECOND);
        if (secondFinds)
            rig.device(dev(1), COD_PHONE, "Late");
        rig.closed();
        std::vector<std::string> want;
        if (secondFinds)
            want.push_back(qa(1, dev(1), "Late"));
        want.push_back("QC");
        EXPECT_EQ(rig.cmdLines(), Rig::lines(want));
        EXPECT_EQ(searchGetState(), SEARCH_STATE_IDLE);
        rig.advanceMs(2000);
        EXPECT_TRUE(rig.sd().empty());
    }
}

TEST(Search, StopInThePauseEndsWithOneQCAndNoSecondPass)
{
    SearchRig rig;
    searchStart();
    rig.sd();
    rig.closed();
    rig.advanceMs(500);
    // The stop is passed on although the first pass has already closed, but "QC" waits for the
    // pause to run out: 500 ms before the stop and 500 ms after it.
    EXPECT_EQ(searchStop(), 1);
    EXPECT_EQ(rig.sd(), (std::vector<std::string>{"stop"}));
    EXPECT_EQ(rig.cmdLines(), "");
    rig.advanceMs(500);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"QC"}));
    EXPECT_EQ(searchGetState(), SEARCH_STATE_IDLE);
    rig.advanceMs(12000);
    EXPECT_TRUE(rig.sd().empty());
    EXPECT_EQ(rig.cmdLines(), "");
    // A stop with nothing running asks for nothing.
    EXPECT_EQ(searchStop(), 1);
    EXPECT_TRUE(rig.sd().empty());
}

TEST(Search, TenthDeviceStopsTheSearchInsteadOfBeingStored)
{
    SearchRig rig;
    searchStart();
    rig.sd();
    std::vector<std::string> want;
    for (int i = 1; i <= 9; i++) {
        rig.device(dev(i), COD_PHONE, ("Phone " + std::to_string(i)).c_str());
        want.push_back(qa(i, dev(i), "Phone " + std::to_string(i)));
    }
    EXPECT_EQ(rig.cmdLines(), Rig::lines(want));
    // Nine devices fit, so the ninth alone does not stop the search.
    EXPECT_TRUE(rig.sd().empty());
    rig.device(dev(10), COD_PHONE, "Phone 10");
    EXPECT_EQ(rig.sd(), (std::vector<std::string>{"stop"}));
    EXPECT_EQ(rig.cmdLines(), "");
    rig.closed();
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"QC"}));
}

TEST(Search, StopWhileSearchingEndsAtTheCloseWithoutMoreResults)
{
    SearchRig rig;
    searchStart();
    rig.sd();
    rig.device(dev(1), COD_PHONE, "One");
    EXPECT_EQ(searchStop(), 1);
    EXPECT_EQ(rig.sd(), (std::vector<std::string>{"stop"}));
    // Already on its way when the stop left: not reported, the stop asked again.
    rig.device(dev(2), COD_PHONE, "Two");
    EXPECT_EQ(rig.sd(), (std::vector<std::string>{"stop"}));
    rig.closed();
    // The lines are read once, here, so this also shows that the late second device left none.
    EXPECT_EQ(rig.cmdLines(), Rig::lines({qa(1, dev(1), "One"), "QC"}));
    rig.advanceMs(2000);
    EXPECT_TRUE(rig.sd().empty());
}

struct WaitCase {
    const char *name;
    void (*during)(SearchRig &);
    std::vector<std::string> sdAfter;   // what reaches the manager after the wait ends
    bool qcAtOnce;                      // "QC" with the next step, no search
};

// A failed connect lets the search go ahead, for 20 seconds in place of 30. After a successful one
// or a stop there is no search: the manager gets "stop" and "QC" follows at the next step.
const WaitCase kWaitCases[] = {
    {"the connect fails", [](SearchRig &r) { r.connectInd(0x04); }, {"search 20000"}, false},
    {"the connect succeeds", [](SearchRig &r) { r.connectInd(HF_CONNECT_OK); }, {"stop"}, true},
    {"the search is stopped", [](SearchRig &) { searchStop(); }, {"stop"}, true},
};

TEST(Search, StartDuringAHandsFreeConnectWaitsInSecondSteps)
{
    for (const WaitCase &c : kWaitCases) {
        SCOPED_TRACE(c.name);
        SearchRig rig;
        ASSERT_EQ(hfp_connect(PHONE.lap, addr_uapnap_word(&PHONE), 1), HFP_CONNECT_STARTED);
        rig.cmdLines();
        ASSERT_EQ(searchStart(), 1);
        // 3500 ms falls between two steps, so the event comes mid-step and the 1000 ms after it
        // take in just the step at 4000 ms.
        rig.advanceMs(3500);
        EXPECT_TRUE(rig.sd().empty());
        EXPECT_EQ(searchGetState(), SEARCH_STATE_FIRST);
        c.during(rig);
        rig.advanceMs(1000);
        EXPECT_EQ(rig.sd(), c.sdAfter);
        std::string lines = rig.cmdLines();
        // Counted and not compared whole, because the hands-free application writes its own lines
        // into the same text.
        EXPECT_EQ(count(lines, "QC"), c.qcAtOnce ? 1 : 0) << lines;
        if (!c.qcAtOnce) {
            rig.device(dev(1), COD_PHONE, "One");
            rig.closed();
            EXPECT_EQ(count(rig.cmdLines(), "QC"), 1);
        }
        EXPECT_EQ(searchGetState(), SEARCH_STATE_IDLE);
        rig.advanceMs(25000);
        EXPECT_TRUE(rig.sd().empty());
        EXPECT_EQ(count(rig.cmdLines(), "QC"), 0);
    }
}

TEST(Search, HandsFreeConnectStopsARunningSearchAndWaitsASecond)
{
    SearchRig rig;
    searchStart();
    rig.sd();
    ASSERT_EQ(hfp_connect(PHONE.lap, addr_uapnap_word(&PHONE), 1), HFP_CONNECT_STARTED);
    EXPECT_EQ(rig.sd(), (std::vector<std::string>{"stop"}));
    // The connect path makes one sleep of 1000 ms, which the rig records so the test can check it.
    EXPECT_EQ(Rig::sleeps(), (std::vector<unsigned>{1000}));
    rig.closed();
    EXPECT_EQ(count(rig.cmdLines(), "QC"), 1);
}

// The command threads read the slots while the scheduler clears and fills
// them: each name read is empty or one whole name, never a mix of two.
TEST(Search, ReadersOnAnotherThreadSeeWholeEntries)
{
    SearchRig rig;
    searchStart();
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> named{0};
    std::thread reader([&] {
        while (!done.load()) {
            for (int i = 0; i < SEARCH_RESULTS_MAX; i++) {
                BdAddr a = slot_addr(i);
                // Address and name come from two calls, and the slot may be refilled in between.
                // The old address is then not found and the zeroed buffer stays empty, which is a
                // valid outcome.
                char name[SEARCH_NAME_SIZE] = {};
                get_search_name(a.lap, addr_uapnap_word(&a), name);
                std::string n = name;
                // A name is one letter 40 times, so a mix of two names or a shortened one differs
                // from its first letter repeated.
                if (!n.empty() && n != std::string(40, n[0]))
                    torn++;
                named += !n.empty();
                searchGetState();
            }
        }
    });
    // Until the reader has seen names a good many times, whatever the threads' pace.
    for (int round = 0; round < 20000 && (round < 20 || named.load() < 2000); round++) {
        // The letter moves on by one each round: the first device is named with 'b' in round 0 and
        // 'c' in round 1, so a refill changes the slot's name.
        for (int i = 1; i <= 9; i++)
            rig.device(dev(i), COD_PHONE, std::string(40, (char)('a' + (i + round) % 26)).c_str());
        // The close must come between stop and start: a start while a search still runs changes
        // nothing, and the slots would not be refilled.
        searchStop();
        rig.closed();
        searchStart();
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    // If no name had been read, a torn count of zero would prove nothing.
    EXPECT_GT(named.load(), 0);
}

} // namespace
