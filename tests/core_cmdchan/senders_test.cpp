// The senders: for a presentation state before, the exact bytes on each
// channel in each link mode, and the state after. Both pseudo-terminals are
// real; the test reads their slaves as the applications do.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "apps/hfp_app.h"
#include "core/command_channel.h"
#include "core/config_store.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "log_capture.h"
#include "pty_peer.h"
#include "transport/bringup.h"

namespace {

// Runs the senders from a known state and compares the exact bytes on two pseudo-terminals, then
// the state they leave. The fixture writes a configuration, opens both links and hands their
// masters to the channel code. Rows in cases() pair a setup with a call, the texts expected on
// both channels and a check of the globals; the Table test resets the shared state before each run
// and repeats many rows in other link modes. Separate tests cover serial data in its different
// forms, disconnecting by list index, and the test-mode file.
const BdAddr kPhone = {0x33AABB, 0x22, 0x0011};   // "00112233AABB", pair-list entry 0
// The initialiser starts with the low part and the text with the high part: 0xABCD, 0x12, 0x654321
// are written as ABCD12654321.
const BdAddr kLocal = {0x654321, 0x12, 0xABCD};   // "ABCD12654321"

int s_zjFd = -1;
// cmd_set_zj_fd_source() takes a function, so the descriptor is kept in a static that this
// function can reach.
int zj_fd() { return s_zjFd; }

// Every text gets its own CR LF in front and behind, so two neighbours are parted by two line
// ends. The comparison therefore also fixes the order and number of the texts.
std::string lines(const std::vector<std::string> &texts)
{
    std::string all;
    for (const std::string &t : texts)
        all += framed(t);
    return all;
}

// Lets the rows show the 0xFF separator as '|', so a '|' cannot be used in them as itself.
std::string ff(std::string s)
{
    for (char &c : s) {
        if (c == '|')
            c = (char)0xFF;
    }
    return s;
}

// gtest builds a new fixture object for each test, but the globals of the service live on through
// the whole program. SetUp() therefore has to bring them to a known state itself.
class IndSenders : public ::testing::Test {
protected:
    TestRoot root;
    // cmd is the peer of /dev/hux and second the peer of /dev/rf_serial; a text on the wrong one
    // makes a row fail.
    PtyPeer cmd, second;

    void SetUp() override
    {
        // An ofstream does not create directories, so without this one the configuration file
        // would not be written.
        hu_mkdirs(root.at("/data/hux"));
        // Rows depend on these values: localname comes back in "MMHeadUnit", passkey in "MN4321",
        // and entry 0 gives the name in "SAPhone A". A change here has to be followed there.
        std::ofstream(root.at("/data/hux/bt_conf.ini"))
            << "[CONFIGURE]\nautoconnect=1\nlocalname=HeadUnit\npasskey=4321\npairlisttotal=1\n"
               "[PAIRSTLIST]\naddr0=00112233AABB\nname0=Phone A\n";
        dovra_config_init();
        // A failed ASSERT leaves SetUp() and gtest skips the test body, but TearDown() still runs;
        // close_all() copes with peers that were never opened.
        ASSERT_TRUE(cmd.open_link(root, "/dev/hux"));
        ASSERT_TRUE(second.open_link(root, "/dev/rf_serial"));
        set_ptmfs_fd(cmd.master);
        set_carplay_ptmfs_fd(second.master);
        init_at_tables();
        cmd_settings_reload();
        ind_state_reset();
        // A fixed stamp keeps the version texts the same in every build. It has the form of
        // __DATE__, with a blank before a one-digit day, and the version row turns "Dec  1 2026"
        // into 2026/12/01.
        ind_set_build_stamp("Dec  1 2026", "10:20:30");
        // With 2 serial data goes out as "ZB" texts and with 1 as "SI" texts; the rows and tests
        // for the latter set 1 themselves.
        g_sppUser = 2;
        g_bBtInitFlag = 1;
        g_curAddr = kPhone;
        g_localAddr = kLocal;
        g_chipVersion = CHIP_VERSION_A;
        g_phonetype = 0;
        hfp_connect_reported[0] = hfp_connect_reported[1] = 0;
        cmd_set_link_mode(LINK_MODE_DEFAULT);
    }
    void TearDown() override
    {
        cmd_set_zj_fd_source(nullptr);
        // The channel code lets go of the masters before they are closed. Otherwise it would hold
        // descriptor numbers that the system may give to the next file opened.
        set_ptmfs_fd(-1);
        set_carplay_ptmfs_fd(-1);
        cmd.close_all();
        second.close_all();
    }
};

// One row of the table. The state is global, so the steps before and after the call are functions
// rather than values, and they run in the order before, call, comparison of both channels, after.
struct SenderCase {
    const char *what;
    // The mode in which both text lists hold as written. Only rows with mode 0 are repeated in
    // other modes.
    int linkMode;
    std::function<void()> before;
    std::function<void()> call;
    // Texts without their CR LF, in the order of sending. An empty list is a check too: the
    // channel must then stay silent.
    std::vector<std::string> cmd;      // texts on the command pseudo-terminal
    std::vector<std::string> second;   // texts on the second one
    std::function<void()> after;       // expectations on the state
    // A link-mode-0 case also runs in link mode 1 with the same bytes, and in
    // link mode 2 with the same command lines and nothing on the second
    // pseudo-terminal; cases that differ there say so and list their own.
    bool derive = true;
};

// Rows without a setup or a check name this function, since calling an empty std::function would
// throw.
void none() {}

// The table is static and built on the first call, so pointers to its rows stay valid while the
// test runs.
const std::vector<SenderCase> &cases()
{
    // Rows that start with none begin from the reset state, with hf_state and av_state at 1. The
    // digit after "MG" follows hf_state, so "MG5" also shows that the state was changed before the
    // text was sent. Rows that need a connection set hf_state to 3 first; without it, play, phone
    // book entries and the current name send nothing.
    static const std::vector<SenderCase> k = {
        {"ring", 0, none, [] { send_ring(); }, {"VR1"}, {}, [] { EXPECT_EQ(g_ringing, 1); }},
        {"ring stop while ringing", 0, [] { g_ringing = 1; }, [] { send_ringstop(); }, {"VR0"}, {},
         [] { EXPECT_EQ(g_ringing, 0); }},
        {"ring stop without ring", 0, none, [] { send_ringstop(); }, {}, {}, [] { EXPECT_EQ(g_ringing, 0); }},
        {"music play, connected", 0, [] { hf_state = 3; }, [] { send_music_play(); }, {"MB", "MB"}, {},
         [] {
             // One call sends "MB" twice and moves three states. The row below starts with the two
             // music flags already set and expects no text at all, so repeated calls do not repeat
             // the indication.
             EXPECT_EQ(g_musicIndState, 1);
             EXPECT_EQ(g_musicPlaying, 1);
             EXPECT_EQ(av_state, 3);
         }},
        {"music play again", 0, [] { hf_state = 3; g_musicIndState = 1; g_musicPlaying = 1; },
         [] { send_music_play(); }, {}, {}, [] { EXPECT_EQ(g_musicIndState, 1); }},
        {"music play while disconnected", 0, none, [] { send_music_play(); }, {}, {},
         [] { EXPECT_EQ(g_musicIndState, 0); EXPECT_EQ(av_state, 1); }},
        {"music pause", 0, [] { hf_state = 3; g_musicIndState = 1; g_musicPlaying = 1; av_state = 3; },
         [] { send_music_pause(); }, {"MA", "MA"}, {},
         [] { EXPECT_EQ(g_musicIndState, 2); EXPECT_EQ(g_musicPlaying, 0); EXPECT_EQ(av_state, 2); }},
        {"play status", 0, [] { g_musicPlaying = 1; }, [] { send_play_status(); }, {"MB"}, {}, none},
        {"voice to car", 0, none, [] { send_voice_to_blue(); }, {"T0"}, {},
         [] { EXPECT_EQ(g_voiceInCar, 1); EXPECT_EQ(g_voiceKnown, 1); }},
        {"voice to phone", 0, [] { g_voiceInCar = 1; }, [] { send_voice_to_phone(); }, {"T1"}, {},
         [] { EXPECT_EQ(g_voiceInCar, 0); EXPECT_EQ(g_voiceKnown, 1); }},
        {"hf state", 0, [] { hf_state = 3; }, [] { send_hf_state(); }, {"MF10", "MG3"}, {}, none},
        {"service state", 0, none, [] { send_service_state(); }, {"IS", "MF10", "MG1"}, {}, none},
        {"hf connected", 0, none, [] { send_hf_connected(); }, {"IB"}, {"IB"}, [] { EXPECT_EQ(hf_state, 3); }},
        {"hf connected, link mode 2 skips the second", 2, none, [] { send_hf_connected(); }, {"IB"}, {},
         [] { EXPECT_EQ(hf_state, 3); }},
        {"hf connected to projection only", 0, none, [] { send_hf_connected_tocarplay(); }, {}, {"IB"},
         [] { EXPECT_EQ(hf_state, 1); }},
        {"hf disconnected", 0, [] { hf_state = 6; strcpy(g_callNumber, "123"); }, [] { send_hf_disconnected(); },
         {"IA"}, {"IA"}, [] { EXPECT_EQ(hf_state, 1); EXPECT_STREQ(g_callNumber, ""); }, false},
        {"hf disconnected, link mode 2", 2, [] { hf_state = 3; }, [] { send_hf_disconnected(); }, {"IA"}, {"DT"},
         [] { EXPECT_EQ(hf_state, 1); }},
        {"hf connecting", 0, none, [] { send_hf_connecting("001122334455"); }, {"IV"}, {}, none},
        {"incoming while disconnected: implicit connect", 0, none, [] { send_incoming("5551234"); },
         {"IB", "JH00112233AABB", "SAPhone A", "MF10", "MG5", "ID5551234"}, {"IB", "JH00112233AABB", "SAPhone A"},
         [] {
             // A call that comes in at hf_state 1 first makes up for the missing connection: "IB",
             // address and name go to both channels, and only then come the call texts, on the
             // command channel alone. Address and name belong to kPhone, which is g_curAddr and
             // entry 0 of the pair list. The next row starts at hf_state 3, gets the call texts
             // only and leaves hfp_connect_reported at 0.
             EXPECT_EQ(hf_state, 5);
             EXPECT_EQ(hfp_connect_reported[0], 1);
             EXPECT_EQ(hfp_connect_reported[1], 1);
             EXPECT_STREQ(g_curDevAddrText, "00112233AABB");
             EXPECT_STREQ(g_curDevName, "Phone A");
         }},
        {"incoming, connected", 0, [] { hf_state = 3; }, [] { send_incoming("555"); }, {"MF10", "MG5", "ID555"}, {},
         [] { EXPECT_EQ(hf_state, 5); EXPECT_EQ(hfp_connect_reported[0], 0); }},
        {"talking", 0, [] { hf_state = 5; }, [] { send_talking("555"); }, {"MF10", "MG6", "IG"}, {},
         [] { EXPECT_EQ(hf_state, 6); }},
        {"outgoing call", 0, [] { hf_state = 3; }, [] { send_outgoing_call("0123"); }, {"MF10", "MG4", "IC"}, {},
         [] { EXPECT_EQ(hf_state, 4); EXPECT_STREQ(g_callNumber, "0123"); }},
        {"hang up", 0, [] { hf_state = 6; }, [] { send_hangup("555"); }, {"MF10", "MG3", "IF"}, {},
         [] { EXPECT_EQ(hf_state, 3); }},
        {"hang up while disconnected", 0, none, [] { send_hangup("555"); }, {"IB", "MF10", "MG3", "IF"}, {"IB"},
         [] { EXPECT_EQ(hf_state, 3); }},
        {"outgoing number", 0, none, [] { send_outgoing_number("777"); }, {"IR777"}, {}, none},
        {"other incoming", 0, none, [] { send_other_incoming("111", "222"); }, {"IE222"}, {}, none},
        {"waiting", 0, none, [] { send_waiting("111", "222"); }, {"IM111"}, {}, none},
        {"three-way", 0, none, [] { send_three_way_talk("1"); send_three_way_other("2"); }, {"IL", "IN"}, {}, none},
        {"pair addr", 0, none, [] { send_pair_addr("AABBCCDDEEFF"); }, {"JHAABBCCDDEEFF"}, {"JHAABBCCDDEEFF"},
         [] { EXPECT_STREQ(g_curDevAddrText, "AABBCCDDEEFF"); }},
        {"pair name with line ends", 0, none, [] { send_pair_name("Car\r\nX"); }, {"SACar  X"}, {"SACar  X"},
         [] { EXPECT_STREQ(g_curDevName, "Car\r\nX"); }},
        {"current name while disconnected", 0, [] { strcpy(g_curDevName, "N"); }, [] { send_cur_device_name(); },
         {}, {}, none},
        {"current name and addr", 0, [] { hf_state = 3; strcpy(g_curDevName, "N"); strcpy(g_curDevAddrText, "00112233AABB"); },
         [] { send_cur_device_name(); send_cur_device_addr(); }, {"SAN", "JH00112233AABB"}, {"SAN", "JH00112233AABB"},
         none},
        {"current addr and name of the connection", 0,
         [] { hf_state = 3; strcpy(g_curDevName, "N"); strcpy(g_curDevAddrText, "00112233AABB"); },
         [] { send_current_addr_name(0, nullptr, nullptr); }, {"MX000112233AABBN"}, {}, none},
        {"current addr and name while disconnected", 0, none, [] { send_current_addr_name(0, nullptr, nullptr); },
         {}, {}, none},
        {"pair list entry", 0, none, [] { send_pair_list_entry(1, 0, "Ph", "001122334455"); },
         {"MX1001122334455Ph"}, {}, none},
        {"discovery result and done", 0, none,
         [] { send_discovery_result(2, "Nm", "001122334455", 0); send_discovery_done(); },
         {"QA2001122334455Nm", "QC"}, {}, none},
        {"avrcp", 0, none, [] { send_avrcp_state(); send_avrcp_connected(); }, {"ML1", "ML2"}, {},
         [] { EXPECT_EQ(avrcp_state, 2); }},
        {"av connected", 0, none, [] { send_av_connected(); }, {"MA", "MU2"}, {}, [] { EXPECT_EQ(av_state, 2); }},
        {"av disconnected", 0, [] { av_state = 3; }, [] { send_av_disconnected(); }, {"MY", "MU1"}, {},
         [] { EXPECT_EQ(av_state, 1); }},
        {"a2dp volume", 0, none, [] { send_a2dp_vol("80"); }, {"ME80"}, {}, none},
        {"local addr", 0, none, [] { send_local_addr(); }, {"IZABCD12654321"}, {"DBABCD12654321"}, none, false},
        {"local addr, link mode 2", 2, none, [] { send_local_addr(); }, {"IZABCD12654321"}, {"DBABCD12654321"}, none},
        {"local addr unknown", 0, [] { g_localAddr = BdAddr{0, 0, 0}; }, [] { send_local_addr(); }, {}, {}, none},
        {"local name", 0, none, [] { send_local_name(); }, {"MMHeadUnit"}, {}, none},
        {"local name before the stack", 0, [] { g_bBtInitFlag = 0; }, [] { send_local_name(); }, {"ER"}, {}, none},
        {"pin code", 0, none, [] { send_pin_code(); }, {"MN4321"}, {}, none},
        {"profile switches", 0, none, [] { send_profile_enabled(); }, {"SX1110000000"}, {}, none},
        {"phone book state", 0, none, [] { send_phone_book_state(); }, {"PA1"}, {}, none},
        {"phone book entry", 0, [] { hf_state = 3; }, [] { send_phone_book_entry("Ann", 0, "+49 555-12 34"); },
         {ff("PBAnn|+495551234")}, {}, [] { EXPECT_EQ(g_pbEntryCount, 1); }},
        {"phone book entry, SIM form", 0, [] { hf_state = 3; g_pbStorage = 2; },
         [] { send_phone_book_entry("Ann", 0, "12-3"); }, {ff("PBAnn|123")}, {}, [] { EXPECT_EQ(g_pbEntryCount, 1); }},
        {"phone book entry while disconnected", 0, none, [] { send_phone_book_entry("Ann", 0, "1"); }, {}, {},
         [] { EXPECT_EQ(g_pbEntryCount, 0); }},
        {"phone book name holding fields", 0, [] { hf_state = 3; },
         [] { send_phone_book_entry("[number][FF]", 0, "9"); }, {ff("PB[number][FF]|9")}, {}, none},
        {"phone book done", 0, [] { g_pbEntryCount = 5; }, [] { send_phone_book_done(); }, {"PC"}, {},
         [] { EXPECT_EQ(g_pbEntryCount, 0); EXPECT_EQ(g_phonebookStatus, 2); }},
        {"call log entry without name", 0, none, [] { send_calllog_entry(2, "", "555", "20240101T1010"); },
         {ff("PG2555|555|20240101T1010")}, {}, none},
        {"call log done", 0, none, [] { send_calllog_done(); }, {"PE"}, {}, [] { EXPECT_EQ(g_phonebookStatus, 2); }},
        {"spp connect while waiting", 0, [] { g_sppIndex = 12; }, [] { send_spp_connect(1); }, {"SV"}, {"SV"},
         [] { EXPECT_EQ(g_sppIndex, 1); EXPECT_EQ(g_sppLastIndex, 1); EXPECT_EQ(g_sppConnected[1], 1); }},
        {"spp connect, bad index", 0, none, [] { send_spp_connect(42); send_spp_disconnect(-1); }, {}, {},
         [] { EXPECT_EQ(g_sppLastIndex, 11); }},
        {"spp disconnect", 0, [] { g_sppIndex = 1; g_sppConnected[1] = 1; }, [] { send_spp_disconnect(1); }, {"SS"},
         {"SS"}, [] { EXPECT_EQ(g_sppIndex, 11); EXPECT_EQ(g_sppConnected[1], 0); }},
        {"spp status of all", 0, [] { g_sppConnected[1] = 1; }, [] { send_spp_status(11); }, {"SR00", "SR11", "SR20"},
         {}, none},
        {"spp status of one", 0, [] { g_sppConnected[2] = 1; }, [] { send_spp_status(2); }, {"SR21"}, {}, none},
        {"hid, pan", 0, none, [] { send_hid_status(); send_pan_status(); }, {"HS0", "NS0"}, {}, none},
        {"signal and battery", 0, [] { g_signalLevel = 3; g_batteryLevel = 5; }, [] { send_signal_battery(); },
         {"PS0305"}, {}, none},
        {"pair state", 0, none, [] { send_pair_state(1); }, {"PD1"}, {}, none},
        {"uuid list", 0, none, [] { send_uuid_start(); send_uuid("0000110B00001000800000805F9B34FB"); send_uuid_end(); },
         {}, {"US", "UU0000110B00001000800000805F9B34FB", "UE"}, none},
        {"uuid list, link mode 2", 2, none, [] { send_uuid_start(); send_uuid("X"); send_uuid_end(); }, {}, {}, none},
        {"projection pair mode", 0, none, [] { send_carplay_pairmode(1, "00112233AABB"); }, {}, {"P100112233AABB"},
         none},
        {"android auto connect", 0, none, [] { send_androidauto_connect(); }, {}, {"AA"}, none},
        {"bridge connected frame", 2, [] { g_phonetype = 16; g_pairedFlag = '1'; },
         [] { send_zj50_carplay_connected(); }, {}, {"IS11ABCD12654321IE"}, none},
        {"bridge connected frame outside link mode 2", 0, none, [] { send_zj50_carplay_connected(); }, {}, {}, none, false},
        {"projection version", 0, none, [] { send_carplay_version_date(); }, {}, {"BVPLACEHOLDER-VERSION"}, none, false},
        {"projection version, link mode 2", 2, none, [] { send_carplay_version_date(); }, {}, {"VSVU0329ZI11"},
         none},
        {"version", 0, [] { g_chipVersion = CHIP_VERSION_B; }, [] { send_version_date(); },
         {"MWRE2161_V5.0_2026/12/01:10:20:30(ABCD:12:654321)"}, {"MWRE2161_V5.0_2026/12/01:10:20:30(ABCD:12:654321)"},
         none},
        {"version, 4.2 controller", 0, none, [] { send_version_date(); },
         {"MWDO1161_V4.2_2026/12/01:10:20:30(ABCD:12:654321)"}, {"MWDO1161_V4.2_2026/12/01:10:20:30(ABCD:12:654321)"},
         none},
        {"old projection version", 0, none, [] { send_carplay_version_date_old(); }, {},
         {"MWDOVRA_8761ATV_RELEASE0/2026:12:01:10:20:30"}, none},
        {"music info", 0, none,
         [] {
             // The braces zero the whole struct. The line end in the title has to come out as a
             // blank, and the album joins the artist's field behind "-#", giving "Band-#LP" and no
             // separator of its own.
             SongInfo s{};
             strcpy(s.title, "Song\n");
             strcpy(s.artist, "Band");
             strcpy(s.album, "LP");
             s.trackNumber = 3;
             s.totalTracks = 9;
             s.playingTimeMs = 1000;
             send_music_info(s);
         },
         {ff("MISong |Band-#LP|1000|3|9")}, {}, none},
        {"music info without album", 0, none,
         [] {
             // With an empty album the artist stands alone, without "-#", and the numbers that
             // were not set appear as 0.
             SongInfo s{};
             strcpy(s.title, "T");
             strcpy(s.artist, "A");
             send_music_info(s);
         },
         {ff("MIT|A|0|0|0")}, {}, none},
        {"play position", 0, none, [] { send_play_position(PlayStatusInfo{100, 50, 1}); }, {ff("MP100|50|1")}, {},
         none},
        {"spp data to CarPlay", 0, [] { g_sppUser = 1; },
         [] { const uint8_t d[] = {0x0A, 0x1B}; send_spp_ind_data(0, d, 2); }, {}, {"SI0A1B"}, none, false},
        {"spp data to Android Auto", 0, none, [] { const uint8_t d[] = {0x0A, 0x1B}; send_spp_ind_data(0, d, 2); },
         {}, {"ZB0A1B"}, none, false},
    };
    return k;
}

TEST_F(IndSenders, Table)
{
    // Pairs a row with the mode to run it in, which for derived runs differs from the row's own
    // linkMode.
    std::vector<std::pair<const SenderCase *, int>> runs;
    for (const SenderCase &c : cases()) {
        runs.push_back({&c, c.linkMode});
        // A mode 0 row with derive left on makes three runs, in modes 0, 1 and 2. Rows with
        // another mode, or with derive off, make one.
        if (c.linkMode == LINK_MODE_DEFAULT && c.derive) {
            runs.push_back({&c, LINK_MODE_SCRAMBLED});
            runs.push_back({&c, LINK_MODE_BRIDGE});
        }
    }
    for (const auto &run : runs) {
        const SenderCase &c = *run.first;
        const int mode = run.second;
        SCOPED_TRACE(std::string(c.what) + ", link mode " + std::to_string(mode));
        ind_state_reset();
        // Earlier rows change these globals: one clears g_localAddr, one sets g_phonetype to 16,
        // one sets g_bBtInitFlag to 0. Putting them back for every run keeps the rows independent
        // of their order.
        g_sppUser = 2;
        g_bBtInitFlag = 1;
        g_localAddr = kLocal;
        g_chipVersion = CHIP_VERSION_A;
        g_phonetype = 0;
        hfp_connect_reported[0] = hfp_connect_reported[1] = 0;
        cmd_set_link_mode(mode);
        // The row's setup comes after the defaults, because it has to be able to override them.
        c.before();
        c.call();
        // Reading a channel also empties it. As EXPECT_EQ does not stop the loop, a failed row
        // leaves none of its texts behind for the next one.
        EXPECT_EQ(cmd.drain(), lines(c.cmd));
        // The second list holds in the row's own mode and in derived runs outside bridge mode; a
        // derived bridge run expects silence. "hf connected" thus wants "IB" here in modes 0 and 1
        // and nothing in mode 2, while "hf disconnected, link mode 2" has mode 2 as its own and
        // gets its "DT" checked.
        EXPECT_EQ(second.drain(), mode == c.linkMode || mode != LINK_MODE_BRIDGE ? lines(c.second) : "");
        c.after();
    }
}

TEST_F(IndSenders, SppDataScrambledInLinkModeOne)
{
    cmd_set_link_mode(LINK_MODE_SCRAMBLED);
    const uint8_t d[] = {0x0A, 0x1B};
    send_spp_ind_data(0, d, 2);
    char enc[16];
    // The scrambler works on the hex text, not on the raw bytes: 0x0A 0x1B becomes "0A1B", and
    // those 4 characters become 8 digits.
    ASSERT_EQ(spp_scramble_to_hex((const uint8_t *)"0A1B", enc, 4), 8);
    // The "0008" before the data is the number of scrambled digits that follow, padded to four
    // places.
    EXPECT_EQ(second.drain(), framed(std::string("ZB0008") + enc));
    EXPECT_EQ(cmd.drain(), "");
}

TEST_F(IndSenders, SppDataRawToTheBridgeInLinkModeTwo)
{
    int sv[2];
    // The socket pair stands in for the bridge connection: the sender writes to sv[0] and the test
    // reads at sv[1].
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    s_zjFd = sv[0];
    cmd_set_zj_fd_source(zj_fd);
    cmd_set_link_mode(LINK_MODE_BRIDGE);
    // A zero, 0xFF, CR and LF would be the first to suffer from string handling, blanking of line
    // ends or framing, so their arrival unchanged shows that the data goes out raw.
    const uint8_t d[] = {0x00, 0xFF, 0x0D, 0x0A};
    send_spp_ind_data(0, d, 4);
    char buf[16];
    // MSG_DONTWAIT turns missing data into a failed check instead of a test that hangs. A count of
    // exactly 4 also rules out added framing.
    ASSERT_EQ(recv(sv[1], buf, sizeof buf, MSG_DONTWAIT), 4);
    EXPECT_EQ(0, memcmp(buf, d, 4));
    EXPECT_EQ(second.drain(), "");
    close(sv[0]);
    close(sv[1]);
    s_zjFd = -1;
}

TEST_F(IndSenders, LongSppDataGoesOutWhole)
{
    g_sppUser = 1;
    // 3000 bytes become 6000 hex digits, more than the 4096-byte buffer of the readers takes in
    // one read.
    std::vector<uint8_t> d(3000);
    for (size_t i = 0; i < d.size(); i++)
        d[i] = (uint8_t)i;
    send_spp_ind_data(0, d.data(), (int)d.size());
    // The sum is CR LF, "SI", the digits and CR LF, 6006 in all. read_n() waits for the full
    // count, whereas drain() would stop at the first moment with nothing waiting.
    std::string got = second.read_n(2 + 2 + 6000 + 2);
    ASSERT_EQ(got.size(), 6006u);
    EXPECT_EQ(got.substr(0, 6), "\r\nSI00");
    // The last byte has index 2999 = 11 * 256 + 183, and 183 is 0xB7. Finding it right before the
    // line end shows that the tail was not cut.
    EXPECT_EQ(got.substr(got.size() - 4), "B7\r\n");
}

TEST_F(IndSenders, DisconnectIfCurrent)
{
    // name0 is the name stored in pair-list entry 0, whose address stays 00112233AABB, and cur is
    // the address taken as connected. A disconnect needs the indexed entry to match cur and a
    // connection to exist. Index -1 goes without the match: its row has a different cur and still
    // disconnects. A stored name of "OBDII-X" leads to the OBD log line in place of
    // hfp_disconnect.
    struct {
        const char *what;
        const char *name0;
        int index;
        int hf, av;
        const char *cur;
        bool hfDisconnect, obd;
    } cases[] = {
        {"current device", "Phone A", 0, 3, 1, "00112233AABB", true, false},
        {"another device", "Phone A", 0, 3, 2, "AABBCCDDEEFF", false, false},
        {"nothing connected", "Phone A", 0, 1, 1, "00112233AABB", false, false},
        {"no such entry", "Phone A", 5, 3, 2, "00112233AABB", false, false},
        {"the current device by -1", "Phone A", -1, 4, 1, "AABBCCDDEEFF", true, false},
        {"OBD dongle: SPP only", "OBDII-X", 0, 3, 2, "00112233AABB", false, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture logs;
        // Entry 0 is written again for each row, because the name decides which way the call goes.
        ASSERT_EQ(write_name_addr_to_index(0, "00112233AABB", c.name0), 1);
        hf_state = c.hf;
        av_state = c.av;
        strcpy(g_curDevAddrText, c.cur);
        disconnect_if_current(c.index);
        // The disconnect sends no text of its own, so the log is where the chosen way can be seen;
        // the empty command channel is checked as well.
        EXPECT_EQ(LogCapture::has("hfp_disconnect"), c.hfDisconnect);
        EXPECT_EQ(LogCapture::has("Disconnect current Devices is OBDII"), c.obd);
        EXPECT_EQ(cmd.drain(), "");
    }
}

TEST_F(IndSenders, TestModeFile)
{
    std::string path = root.at("/BTAddr.txt");
    // The file does not exist yet, and the result is 0. Once it does, the result is 1, even for
    // contents that do not switch test mode on.
    EXPECT_EQ(TestMode_file(path.c_str()), 0);
    // The unnamed stream is destroyed at the end of the statement, which writes out and closes the
    // file before it is read. Opening it this way again later replaces the old contents.
    std::ofstream(path) << "00112233AABB,5551234\n";
    EXPECT_EQ(TestMode_file(path.c_str()), 1);
    EXPECT_EQ(g_testMode, 1);
    EXPECT_STREQ(g_testNumber, "5551234");

    // Only the first 254 characters of the line count.
    ind_state_reset();
    // The state was reset just before, so a g_testMode of 1 has to come from this file and not
    // from the one above.
    std::ofstream(path) << "00112233AABB," << std::string(300, '7') << "\n";
    EXPECT_EQ(TestMode_file(path.c_str()), 1);
    EXPECT_EQ(g_testMode, 1);
    // The address and the comma use 13 of the 254 characters, which leaves 241 digits of the 300
    // for the number.
    EXPECT_EQ(std::string(g_testNumber), std::string(254 - 13, '7'));

    ind_state_reset();
    std::ofstream(path) << "0011\n";
    // A line without a comma and number still gives 1, while g_testMode stays 0. The result alone
    // does not tell whether test mode is on.
    EXPECT_EQ(TestMode_file(path.c_str()), 1);
    EXPECT_EQ(g_testMode, 0);
}

} // namespace
