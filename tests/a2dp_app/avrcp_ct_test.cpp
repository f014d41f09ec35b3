// The AVRCP controller: the delayed connect by phone type, commands held
// until AVRCP opens, the phone's playback state, track information and play
// position, and the phone's own pass-through commands.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "a2dp_app/a2dp_rig.h"
#include "apps/hfp_app.h"
#include "core/config_store.h"
#include "core/indications.h"
#include "profiles/avrcp_metadata.h"

namespace a2dpapp {
namespace {

using Strings = std::vector<std::string>;

// Checks how the AVRCP controller follows the A2DP connection, what it asks the phone, and how the
// phone's answers become command lines. These strings are the requests as the rig logs them, with
// frames in hex. Tests bring up activation and A2DP first and AVRCP after them, then call a
// command, post a frame or move the clock. Reading a log empties it, so bare reads discard what
// the set-up sent. Opening AVRCP sets off requests of its own over the next 200 ms, which is why
// many tests advance 300 ms and discard before their real step. The last test adds a second
// thread.
const std::string kConnect = "connect 0011:22:33AABB";
// This and the next string differ only in the event byte, 02 for a track change and 01 for the
// playback status. The phone's interim answers carry the same number as their first byte.
const std::string kNotifyTrack = "vendor_cmd id=0 code=3 00001958310000050200000000";
const std::string kNotifyPlay = "vendor_cmd id=0 code=3 00001958310000050100000000";
// The length 0009 is followed by nine zero bytes, the last of them in the second literal, which
// the compiler joins to the first.
const std::string kElements = "vendor_cmd id=0 code=1 00001958200000090000000000000000" "00";
const std::string kPlayStatus = "vendor_cmd id=0 code=1 0000195830000000";

// Milliseconds from the A2DP connection to AVRCP_CONNECT_REQ, by phone type.
TEST(AvrcpCt, ConnectRequestFollowsA2dpByPhoneType)
{
    const struct {
        int phoneType;
        uint32_t ms;
    } rows[] = {{0, 2000}, {3, 3500}, {101, 4800}, {103, 4800}, {801, 4800}, {201, 4400}, {1101, 6000}, {16, 2000}};
    for (const auto &r : rows) {
        Rig rig;
        rig.hfConnected();
        rig.activated();
        // Has to be set before the A2DP connection, the moment from which the delay is counted.
        g_phonetype = r.phoneType;
        rig.avConnected();
        // One millisecond short of the delay nothing may have gone out, so each row fixes the
        // exact time. Types 0 and 16 share 2000 ms.
        rig.advanceMs(r.ms - 1);
        EXPECT_EQ(rig.avrcp(), Strings{}) << r.phoneType;
        rig.advanceMs(1);
        EXPECT_EQ(rig.avrcp(), Strings{kConnect}) << r.phoneType;
        EXPECT_EQ(rig.inst()->avrcp[0].state.load(), AVRCP_ST_CONNECTING);
    }
}

TEST(AvrcpCt, OpenSendsML2RegistersBothNotificationsAndAPlayHeldBeforeGoesOut300msLater)
{
    Rig rig;
    rig.hfConnected();
    rig.activated();
    rig.avConnected();
    // The command is held, as there is no AVRCP connection to carry it, and the connect comes
    // after 1 s where this phone type would otherwise wait 2 s.
    a2dp_Play();   // "AT#MA" before AVRCP is open
    EXPECT_EQ(avrcp_pending_command(), 1);
    rig.advanceMs(1000);   // the command's 1 s connect
    EXPECT_EQ(rig.avrcp(), Strings{kConnect});
    rig.avrcpOpen();
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"ML2"}));
    EXPECT_EQ(rig.avrcp(), Strings{kNotifyTrack});
    // After the open the requests are spaced out: track notification at once, playback
    // notification at 200 ms, and the held command at 200 + 99 + 1 = 300 ms.
    rig.advanceMs(200);
    EXPECT_EQ(rig.avrcp(), Strings{kNotifyPlay});
    rig.advanceMs(99);
    EXPECT_EQ(rig.avrcp(), Strings{});
    rig.advanceMs(1);
    // One command is a press and a release, and the release is the same code with the top bit set:
    // 0x44 | 0x80 = 0xC4.
    EXPECT_EQ(rig.avrcp(), (Strings{"avc_cmd id=0 code=0 7c4400", "avc_cmd id=0 code=0 7cc400"}));
    EXPECT_EQ(avrcp_pending_command(), 0);
    // The 2 s connect after A2DP finds AVRCP open.
    rig.advanceMs(2000);
    EXPECT_EQ(rig.avrcp(), Strings{});
}

TEST(AvrcpCt, CommandsOnAnOpenConnectionPressAndRelease)
{
    const struct {
        void (*command)();
        const char *op;
    } rows[] = {{a2dp_Play, "44"}, {a2dp_Pause, "46"}, {a2dp_Next, "4b"}, {a2dp_Last, "4c"}};
    for (const auto &r : rows) {
        Rig rig;
        rig.hfConnected();
        rig.activated();
        rig.avConnected();
        // Id 3 is not the slot's index, so the id=3 in the frames must come from the connection.
        rig.avrcpOpen(3);
        rig.advanceMs(300);
        rig.avrcp();
        r.command();
        uint8_t op = (uint8_t)strtoul(r.op, nullptr, 16);
        char press[40], release[40];
        snprintf(press, sizeof press, "avc_cmd id=3 code=0 7c%02x00", op);
        snprintf(release, sizeof release, "avc_cmd id=3 code=0 7c%02x00", op | 0x80);
        EXPECT_EQ(rig.avrcp(), (Strings{press, release})) << r.op;
    }
}

TEST(AvrcpCt, PlayStatusIsAskedOnlyWhileStreamingAndAnsweredWithMP)
{
    Rig rig;
    rig.hfConnected();
    rig.activated();
    rig.avConnected();
    rig.avrcpOpen();
    rig.advanceMs(300);
    rig.avrcp();
    // Nothing is streaming yet, so the call has to return without sending a request.
    avrcp_GetPlayStatus();
    EXPECT_EQ(rig.avrcp(), Strings{});
    rig.streaming();
    rig.avrcp();
    for (int second = 0; second < 3; second++) {
        avrcp_GetPlayStatus();   // the watchdog's call each second
        EXPECT_EQ(rig.avrcp(), Strings{kPlayStatus});
    }
    // Two 32-bit big-endian numbers and a status byte: 00 03 0D 40 is 200000, 00 00 27 10 is
    // 10000, and the status is 1.
    rig.metadataCfm(AVC_RSP_STABLE, AVRCP_PDU_GET_PLAY_STATUS, {0, 3, 0x0D, 0x40, 0, 0, 0x27, 0x10, 1});
    // The literals are split after \xFF because a hex escape takes in all the hex digits that
    // follow; joined to 10000 it would read as one oversized character.
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MP200000\xFF" "10000\xFF" "1"}));
}

// GetElementAttributes answer: {count, then id u32, charset u16, length u16, text}.
std::vector<uint8_t> attributes(const std::vector<std::pair<uint32_t, std::string>> &items)
{
    // The count has one byte and each text length two, so this suits up to 255 items with texts
    // below 65536 bytes. A 200-byte title gets the length bytes 00 C8.
    std::vector<uint8_t> p{(uint8_t)items.size()};
    for (const auto &it : items) {
        const uint8_t head[8] = {(uint8_t)(it.first >> 24), (uint8_t)(it.first >> 16), (uint8_t)(it.first >> 8),
                                 (uint8_t)it.first,         0x00,
                                 0x6A,                      (uint8_t)(it.second.size() >> 8),
                                 (uint8_t)it.second.size()};
        p.insert(p.end(), head, head + 8);
        p.insert(p.end(), it.second.begin(), it.second.end());
    }
    return p;
}

TEST(AvrcpCt, TrackInformationGivesMIWithLongTextsCut)
{
    Rig rig;
    rig.hfConnected();
    rig.activated();
    rig.avConnected();
    rig.avrcpOpen();
    rig.cmdLines();
    std::string title(200, 'T');
    // One byte over the limit of 128, to catch a cut that is off by one; the 200-byte title is
    // well over it.
    std::string album(129, 'A');
    rig.metadataCfm(AVC_RSP_STABLE, AVRCP_PDU_GET_ELEMENT_ATTRIBUTES,
                    attributes({{1, title}, {2, "Artist"}, {3, album}, {4, "7"}, {5, "12x"}, {7, "245000"}, {6, "Pop"}}));
    // The order is fixed by the line and not by the answer: title, artist and album joined by -#,
    // playing time, track number, total. Attribute 6 does not appear, and "12x" gives 12 because
    // reading stops at the first character that is no digit.
    std::string want = "MI" + std::string(128, 'T') + "\xFF" + "Artist-#" + std::string(128, 'A') + "\xFF" +
                       "245000\xFF" + "7\xFF" + "12";
    EXPECT_EQ(rig.cmdLines(), Rig::lines({want}));
    EXPECT_EQ(song_info.trackNumber, 7u);
    EXPECT_EQ(song_info.totalTracks, 12u);
    EXPECT_EQ(song_info.playingTimeMs, 245000u);
}

TEST(AvrcpCt, TwoInterimPlayingReportsGiveTheMBLinesOnce)
{
    Rig rig;
    rig.hfConnected();
    rig.activated();
    rig.avConnected();
    rig.avrcpOpen();
    rig.cmdLines();
    rig.metadataCfm(AVC_RSP_INTERIM, AVRCP_PDU_REGISTER_NOTIFICATION, {1, 1});
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MB", "MB", "MU3"}));
    // The same status again must stay silent; lines are given only when the status changes, as the
    // {1, 2} report then shows.
    rig.metadataCfm(AVC_RSP_INTERIM, AVRCP_PDU_REGISTER_NOTIFICATION, {1, 1});
    EXPECT_EQ(rig.cmdLines(), "");
    EXPECT_EQ(avrcp_play_status_notified(), 1);
    rig.metadataCfm(AVC_RSP_INTERIM, AVRCP_PDU_REGISTER_NOTIFICATION, {1, 2});
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MA", "MA", "MU2"}));
    // A change registers the notification again.
    rig.avrcp();
    // AVRCP ends a registration once it has been answered with CHANGED, so without a new request
    // the next change would go unreported.
    rig.metadataCfm(AVC_RSP_CHANGED, AVRCP_PDU_REGISTER_NOTIFICATION, {1, 1});
    EXPECT_EQ(rig.avrcp(), Strings{kNotifyPlay});
}

TEST(AvrcpCt, APhoneRejectingTrackChangedHasItsTrackInformationPolled)
{
    Rig rig;
    rig.hfConnected();
    rig.activated();
    rig.avConnected();
    rig.avrcpOpen();
    rig.advanceMs(300);
    rig.avrcp();
    // Event 2 followed by an eight-byte track id. Accepting the registration also makes the
    // controller ask for the track information at once.
    rig.metadataCfm(AVC_RSP_INTERIM, AVRCP_PDU_REGISTER_NOTIFICATION, {2, 0, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_EQ(avrcp_track_notified(), 1);
    EXPECT_EQ(rig.avrcp(), Strings{kElements});
    // In a rejected AVRCP answer this byte is an error code and not an event number, although it
    // looks like event 1.
    rig.metadataCfm(AVC_RSP_REJECTED, AVRCP_PDU_REGISTER_NOTIFICATION, {1});
    EXPECT_EQ(avrcp_track_notified(), 0);
    EXPECT_EQ(avrcp_play_status_notified(), 0);
    // Streaming starts: the track information is asked 1 s later, and each
    // time the SBC path finds track changes not notified.
    rig.streaming();
    rig.avrcp();
    rig.advanceMs(999);
    EXPECT_EQ(rig.avrcp(), Strings{});
    rig.advanceMs(1);
    EXPECT_EQ(rig.avrcp(), Strings{kElements});
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(avrcp_track_notified(), 0);
        // No time passes between the two calls, so each call sends its own request and none is
        // held back.
        GetElementAttributescommand();
        EXPECT_EQ(rig.avrcp(), Strings{kElements});
    }
}

TEST(AvrcpCt, ThePhonesPlayAndStopStartAndStopTheFilters)
{
    // Only the press of 0x44 and of 0x45 moves the filters. The release 0xC4 and 0x46 are accepted
    // without a filter call, 0x41 and a STATUS command get neither call nor answer, and a foreign
    // pid gets the short answer.
    const struct {
        uint8_t op;
        uint16_t pid;
        uint8_t ctype;
        Strings calls;
        Strings answer;
    } rows[] = {
        {0x44, AVRCP_PID, AVC_CTYPE_CONTROL, {"run 4"}, {"avc_rsp id=0 code=9 7c4400"}},
        {0xC4, AVRCP_PID, AVC_CTYPE_CONTROL, {}, {"avc_rsp id=0 code=9 7cc400"}},
        {0x45, AVRCP_PID, AVC_CTYPE_CONTROL, {"run 5"}, {"avc_rsp id=0 code=9 7c4500"}},
        {0x46, AVRCP_PID, AVC_CTYPE_CONTROL, {}, {"avc_rsp id=0 code=9 7c4600"}},
        {0x41, AVRCP_PID, AVC_CTYPE_CONTROL, {}, {}},
        {0x44, AVRCP_PID, AVC_CTYPE_STATUS, {}, {}},
        {0x44, 0x1234, AVC_CTYPE_CONTROL, {}, {"avc_rsp short"}},
    };
    for (const auto &r : rows) {
        Rig rig;
        rig.activated();
        rig.avConnected();
        rig.avrcpOpen();
        rig.advanceMs(300);
        rig.avrcp();
        filters().take();
        auto *m = primNew<AvrcpAvcInd>(AVRCP_PASS_THROUGH_IND);
        m->ctype = r.ctype;
        m->pid = r.pid;
        m->subunitType = AVC_SUBUNIT_PANEL;
        // Opcode, operation and a zero data length make up the whole frame.
        m->length = 3;
        m->frame = static_cast<uint8_t *>(sched_alloc(3));
        m->frame[0] = AVC_OP_PASS_THROUGH;
        m->frame[1] = r.op;
        m->frame[2] = 0;
        rig.postAvrcp(m);
        EXPECT_EQ(filters().take(), r.calls) << std::hex << (int)r.op;
        EXPECT_EQ(rig.avrcp(), r.answer) << std::hex << (int)r.op;
    }
}

TEST(AvrcpCt, AThirdConnectionIndicationChangesNoSlot)
{
    Rig rig;
    rig.activated();
    rig.avConnected();
    // Ids 5 and 6 take the two slots and 7 finds none; the values differ from the slot indexes so
    // that the two can't be confused.
    for (uint8_t id = 5; id < 8; id++) {
        auto *m = primNew<AvrcpConnectInd>(AVRCP_CONNECT_IND);
        m->connectionId = id;
        m->addr = PHONE;
        rig.postAvrcp(m);
    }
    EXPECT_EQ(rig.inst()->avrcp[0].connectionId.load(), 5);
    EXPECT_EQ(rig.inst()->avrcp[1].connectionId.load(), 6);
    EXPECT_EQ(avrcp_is_open(), 1);
    // The disconnect of one clears its slot and the flags.
    auto *d = primNew<AvrcpDisconnectInd>(AVRCP_DISCONNECT_IND);
    d->connectionId = 5;
    rig.postAvrcp(d);
    EXPECT_EQ(rig.inst()->avrcp[0].inUse, 0);
    EXPECT_EQ(avrcp_is_open(), 0);
}

TEST(AvrcpCt, MetadataForASlotNotOpenIsDropped)
{
    Rig rig;
    rig.hfConnected();
    rig.activated();
    rig.avConnected();
    rig.cmdLines();
    // AVRCP was never opened and id 9 belongs to no slot, so an answer of the kind that otherwise
    // gives an MP line must leave no trace.
    rig.metadataCfm(AVC_RSP_STABLE, AVRCP_PDU_GET_PLAY_STATUS, {0, 0, 0, 1, 0, 0, 0, 1, 1}, 9);
    EXPECT_EQ(rig.cmdLines(), "");
}

TEST(AvrcpCt, A2dpDisconnectReleasesAvrcpASecondLater)
{
    Rig rig;
    rig.hfConnected();
    rig.activated();
    rig.avConnected();
    rig.avrcpOpen(2);
    rig.advanceMs(300);
    rig.avrcp();
    auto *d = primNew<AvDisconnectInd>(AV_DISCONNECT_IND);
    d->connection = 0;
    rig.postAv(d);
    // The release is delayed by exactly 1000 ms and carries the connection id 2, not the slot's
    // index.
    rig.advanceMs(999);
    EXPECT_EQ(rig.avrcp(), Strings{});
    rig.advanceMs(1);
    EXPECT_EQ(rig.avrcp(), Strings{"disconnect 2"});
}

} // namespace
} // namespace a2dpapp

namespace a2dpapp {
namespace {

// The command threads, the watchdog and the SBC worker read the state while
// the scheduler changes it (the ThreadSanitizer build sees any plain access).
TEST(AvrcpCtThreads, OtherThreadsReadTheStateWhileTheSchedulerChangesIt)
{
    Rig rig;
    rig.hfConnected();
    rig.activated();
    get_profile_enabled(PROFILE_HF);
    get_profile_enabled(PROFILE_A2DP);
    std::atomic<bool> done{false};
    std::atomic<long> seen{0};
    // This thread only calls the public functions and never touches the rig. Adding the values to
    // seen gives the reads a use; their actual sum depends on timing and is not checked closely.
    std::thread other([&] {
        for (int i = 0; i < 2000; i++) {
            std::this_thread::yield();
            long v = a2dp_IsConnected() + get_streaming() + a2dp_is_disconnecting() + avrcp_is_open() +
                     avrcp_track_notified() + avrcp_play_status_notified() + avrcp_pending_command();
            seen.fetch_add(v);
            avrcp_GetPlayStatus();
            GetElementAttributescommand();
            a2dp_Play();
            a2dp_Disconnect();
        }
        done.store(true);
    });
    // Runs at least five rounds and then goes on until the other thread has finished, so the state
    // keeps changing for as long as it is being read.
    for (int round = 0; round < 5 || !done.load(); round++) {
        rig.avConnected(0);
        rig.avrcpOpen(0);
        rig.streaming();
        rig.metadataCfm(AVC_RSP_INTERIM, AVRCP_PDU_REGISTER_NOTIFICATION, {2, 0, 0, 0, 0, 0, 0, 0, 1});
        rig.postAv(streamList(AV_SUSPEND_IND, 5, {1}));
        // The connection id is not set here or in the disconnect below, so both count on primNew
        // leaving it 0, the id opened at the top of the round.
        auto *a = primNew<AvrcpDisconnectInd>(AVRCP_DISCONNECT_IND);
        rig.postAvrcp(a);
        auto *d = primNew<AvDisconnectInd>(AV_DISCONNECT_IND);
        rig.postAv(d);
        // The logs are only emptied: commands from the other thread land at random points, so
        // their contents can't be predicted.
        rig.av();
        rig.avrcp();
    }
    // The join comes first so that no new command can arrive; run() then handles those still
    // queued. Only after both is the final state fixed, and each round ended with a disconnect.
    other.join();
    rig.run();
    EXPECT_EQ(a2dp_IsConnected(), 0);
    EXPECT_GE(seen.load(), 0);
}

} // namespace
} // namespace a2dpapp
