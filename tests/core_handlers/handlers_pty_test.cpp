// Command lines written on the real command pseudo-terminal, checked by the
// exact indication bytes that come back on both terminals and by the calls
// the handlers make into the applications.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "app_double.h"
#include "apps/hfp_app.h"
#include "apps/pair_app.h"
#include "apps/pbap_app.h"
#include "core/command_channel.h"
#include "core/command_handlers.h"
#include "core/config_store.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "core/task_table.h"
#include "pty_harness.h"

namespace {

// Sync after each case: "QD" answers OK and the signal/battery line, which
// no case under test sends.
const char SYNC_LINE[] = "AT#QD\r";
// The answer to SYNC_LINE as raw bytes. Lines on one terminal are handled in order, so once these
// bytes arrive the case before them has been handled completely.
const std::string SYNC_BYTES = framed("OK|PS0000");

// One row of the table. AnswersAndCalls runs setup, writes the line, compares both terminals and
// the call log, and runs check last. An empty text is a real expectation: nothing may be written
// or called.
struct Case {
    const char *line;        // without the CR
    // Called without a null check, so a case that needs no preparation names none.
    void (*setup)();
    const char *cmd;         // '|'-separated indication texts on the command pty
    const char *carplay;     // the same on the second pty
    const char *calls;       // ';'-separated calls into the applications
    // May be null. It runs after the answers were read, when the handler has finished with the
    // globals.
    void (*check)();
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.line;
}

void none() {}
// Two entries, which the cases know as device 1, 001122334455, and device 2, 00AABBCCDDEE.
void paired() { write_pair_list(2); }
// Entry 0 holds an address text of 14 characters, entry 1 one of 5.
void paired_bad_addr()
{
    // The total stays at 2, so the index is accepted and only the length of the address can cause
    // the ER.
    write_pair_list(2);
    dovra_config_write(CONFIG_SECTION_PAIRLIST, "addr0", "00112233445566");
    dovra_config_write(CONFIG_SECTION_PAIRLIST, "addr1", "12345");
}
// Provides what the inquiries report: the address behind JH and the name behind SA.
void connected()
{
    hf_state = HF_ST_CONNECTED;
    snprintf(g_curDevAddrText, sizeof g_curDevAddrText, "%s", "001122334455");
    snprintf(g_curDevName, sizeof g_curDevName, "%s", "Phone A");
}
// The three parts print as one text in the order nap, uap, lap: 001122AABBCC, as AT#VE expects on
// both terminals.
void local_addr()
{
    g_localAddr.nap = 0x0011;
    g_localAddr.uap = 0x22;
    g_localAddr.lap = 0xAABBCC;
}
// Turns AT#MA from play into pause and keeps AT#MR from calling a2dp_Play.
void streaming() { g_appRet.streaming = 1; }
void a2dp_disc_started() { g_appRet.a2dpDisconnect = 1; }
// The pair list is needed as well: without it the ER would come from the missing entry and not
// from the refusal of the application.
void a2dp_refused()
{
    paired();
    g_appRet.a2dpConnect = 0;
}
// All three settings together lead AT#DD through its long path, with two waits and then
// hfp_disconnect. With the defaults it only calls a2dp_Disconnect.
void hfp_busy_streaming()
{
    hf_state = HF_ST_CONNECTED;
    g_appRet.a2dpDisconnect = 1;
    g_appRet.streaming = 1;
}
// With a request already pending, AT#DI answers OK but must not send the command to the phone
// again.
void voice_requested() { g_voiceDialRequested = 1; }
void voice_active() { g_voiceDialActive = 1; }
// Both flags count for AT#DO: known and in the car calls hfp_TransferBack, known alone calls
// hfp_Transfer, and unknown makes no transfer at all.
void voice_in_car()
{
    g_voiceKnown = 1;
    g_voiceInCar = 1;
}
void voice_on_phone() { g_voiceKnown = 1; }
// During a call AT#MZ19 also sets the mixer; AT#MZ22 runs without a call and leaves the mixer
// untouched.
void talking() { g_appRet.hfpTalking = 1; }
void stopped() { g_musicStopped = 1; }
// The refusals differ by operation: the setters answer -1, while deleting all pairs answers 0.
void refuse_settings()
{
    g_appRet.setAutoConnect = -1;
    g_appRet.setAutoAnswer = -1;
    g_appRet.setPincode = -1;
    g_appRet.deletePairAll = 0;
}
// With a stored number AT#DH dials it, passing its length of 7, instead of asking the phone to
// redial through hfp_ReDail.
void last_number() { snprintf(g_callNumber, CALL_NUMBER_SIZE, "%s", "5551234"); }
// Fills only the first slot. AT#PT1 finds it as index 0, and AT#PT2 meets an all-zero address and
// is answered with ER.
void search_results()
{
    g_appRet.searchAddr[0] = BdAddr{0x334455, 0x22, 0x0011};
}
// With this name for the found device, AT#PD starts pairing instead of a hands-free connect.
void obd_found() { g_appRet.searchName = "OBDII Scan"; }
// A download under way, so AT#PX first reports the end with PE and then answers OK; with nothing
// running it answers only OK.
void pb_pending_calllog()
{
    g_phonebookStatus = 1;
    g_phonebook_flag = 3;
}
void bt_closed() { g_btClosed = 1; }
// Adds the phone type to the connected state, which makes AT#QI send the list of UU lines on the
// second terminal.
void apple_connected()
{
    connected();
    g_phonetype = PHONE_TYPE_APPLE;
}

void check_spk3() { EXPECT_EQ(g_spkGainLevel, 3); }
// The level 1 is the one in force after the reset. It shows that AT#MS9 and AT#MS without a value
// change nothing.
void check_spk_kept() { EXPECT_EQ(g_spkGainLevel, 1); }
// The level is paired with a factor: AT#MZ22 gives level 3 and 2.2, AT#MZ19 gives level 2 and 1.0.
void check_mic3()
{
    EXPECT_EQ(g_micGainLevel, 3);
    EXPECT_FLOAT_EQ(g_micGainFactor, 2.2f);
}
void check_mic2()
{
    EXPECT_EQ(g_micGainLevel, 2);
    EXPECT_FLOAT_EQ(g_micGainFactor, 1.0f);
}
void check_mute_on() { EXPECT_EQ(g_micMute, 1); }
void check_aecdelay() { EXPECT_EQ(g_dovra_aecdelay, 120); }
void check_callnumber() { EXPECT_STREQ(g_callNumber, "0123456789"); }
void check_music_stopped() { EXPECT_EQ(g_musicStopped, 1); }
void check_music_playing() { EXPECT_EQ(g_musicStopped, 0); }
void check_music_muted() { EXPECT_EQ(g_musicMute, 1); }
void check_volume() { EXPECT_EQ(g_a2dpVolume, 50); }
// The state after AT#PA1: download running, SIM storage, and the trailing 1 stored as the photo
// flag.
void check_sim_photo()
{
    EXPECT_EQ(g_phonebookStatus, 1);
    EXPECT_EQ(g_phonebook_flag, 2);
    EXPECT_EQ(g_pbStorage, 2);
    EXPECT_EQ(photoFlag, 1);
}
// The counterpart for AT#PN0: phone storage, and the trailing 0 switches the photos off.
void check_phone_nophoto()
{
    EXPECT_EQ(g_phonebook_flag, 1);
    EXPECT_EQ(g_pbStorage, 1);
    EXPECT_EQ(photoFlag, 0);
}
void check_pb_cleared()
{
    EXPECT_EQ(g_phonebookStatus, 2);
    EXPECT_EQ(g_phonebook_flag, 0);
}
// The run mode is checked with the flag, because the mode decides how the service comes up after a
// restart.
void check_bt_open()
{
    EXPECT_EQ(g_btClosed, 0);
    EXPECT_EQ(get_reboot(), RUN_MODE_CLEAN);
}
void check_bt_closed()
{
    EXPECT_EQ(g_btClosed, 1);
    EXPECT_EQ(get_reboot(), RUN_MODE_BT_OFF);
}
void check_obd_flag() { EXPECT_EQ(sc_obd_pair_flag, 1); }
void check_voice_requested() { EXPECT_EQ(g_voiceDialRequested, 1); }
void check_voice_cancelled() { EXPECT_EQ(g_voiceDialRequested, 0); }

// Extends a 16-bit service id to the full 128-bit form with the Bluetooth base UUID. UU("1132")
// gives UU0000113200001000800000805F9B34FB. The parts are joined as adjacent literals, so x has to
// be a string literal.
#define UU(x) "UU0000" x "00001000800000805F9B34FB"

// The same line appears several times with different set-ups, so that each branch of a handler has
// its own row. Numbers in commands count from 1 and the applications are called with an index from
// 0: AT#DV2 must reach pbap_deletePairIndex(1). A row expecting ER and a row expecting no answer
// are different results: AT#SC00112233 answers ER, while AT#DV12345 stays silent. Rows do not
// depend on their order, since the harness is reset before each one.
const Case CASES[] = {
    // Pairing and pair mode.
    {"AT#DB001122334455", none, "OK", "", "pairBt(001122334455,-)", nullptr},
    {"AT#DB0011223344557305", none, "", "", "pairBt(001122334455,7305)", nullptr},
    {"AT#DB0011", none, "ER", "", "", nullptr},
    {"AT#DA", none, "OK", "", "", nullptr},
    // Hands-free connect ("SC" shadows the SPP entry of the same code).
    {"AT#SC", none, "OK", "", "hfp_connect_last", nullptr},
    {"AT#SC2", paired, "OK", "", "hfp_connect(00AABBCCDDEE,1)", nullptr},
    {"AT#SC3", paired, "ER", "", "", nullptr},
    {"AT#SC0", paired, "ER", "", "", nullptr},
    {"AT#SC1", paired_bad_addr, "ER", "", "", nullptr},
    {"AT#SC2", paired_bad_addr, "ER", "", "", nullptr},
    {"AT#DC1", paired_bad_addr, "ER", "", "", nullptr},
    {"AT#SC001122334455", none, "OK", "", "hfp_connect(001122334455,1)", nullptr},
    {"AT#SC00112233", none, "ER", "", "", nullptr},
    {"AT#SH", none, "ER", "", "hfp_disconnect", nullptr},
    {"AT#DC1", paired, "OK", "", "hfp_connect(001122334455,1)", nullptr},
    {"AT#DC", none, "OK", "", "hfp_connect_last", nullptr},
    {"AT#DD", none, "OK", "", "a2dp_Disconnect", nullptr},
    {"AT#DD", hfp_busy_streaming, "OK", "", "a2dp_Disconnect;sleep(1);sleep(2);hfp_disconnect", nullptr},
    // Calls.
    {"AT#DE", none, "OK", "", "hfp_AcceptIncoming", nullptr},
    {"AT#DF", none, "OK", "", "hfp_HangUp", nullptr},
    {"AT#DG", none, "OK", "", "hfp_HangUp", nullptr},
    {"AT#DH", none, "OK", "", "hfp_ReDail", nullptr},
    {"AT#DH", last_number, "OK", "", "hfp_Dail(5551234,7)", nullptr},
    {"AT#DI", none, "OK", "", "at_send_cmd(AT+BVRA=1\\r)", check_voice_requested},
    {"AT#DI", voice_requested, "OK", "", "", check_voice_requested},
    {"AT#DJ", voice_requested, "OK", "", "at_send_cmd(AT+BVRA=0\\r)", check_voice_cancelled},
    {"AT#DJ", none, "OK", "", "", nullptr},
    {"AT#MS22", none, "", "", "", check_spk3},
    {"AT#MS9", none, "", "", "", check_spk_kept},
    {"AT#MS", none, "", "", "", check_spk_kept},
    {"AT#MZ22", none, "", "", "", check_mic3},
    {"AT#MZ19", talking, "", "", "mixerSetValue(191,7);mixerSetValue(192,7)", check_mic2},
    {"AT#DM", none, "OK", "", "", check_mute_on},
    {"AT#DM", voice_active, "", "", "at_send_cmd(AT+BVRA=0\\r)", nullptr},
    {"AT#TF", none, "OK", "", "hfp_TransferBack", nullptr},
    {"AT#CP", none, "OK", "", "hfp_Transfer", nullptr},
    {"AT#DO", voice_in_car, "OK", "", "hfp_TransferBack;sleep(1)", nullptr},
    {"AT#DO", voice_on_phone, "OK", "", "hfp_Transfer;sleep(1)", nullptr},
    {"AT#DO", none, "OK", "", "sleep(1)", nullptr},
    {"AT#DO", voice_active, "", "", "at_send_cmd(AT+BVRA=0\\r)", nullptr},
    {"AT#CQ", none, "OK", "", "hfp_HangUpWait", nullptr},
    {"AT#CF", none, "OK", "", "hfp_HangUpCurAcceptWait", nullptr},
    {"AT#CS", none, "OK", "", "hfp_HoldCurAcceptWait", nullptr},
    {"AT#CT", none, "OK", "", "hfp_Meeting", nullptr},
    // Pair list deletion.
    {"AT#DV", paired, "OK", "", "pbap_deletePairAll", nullptr},
    {"AT#DV0", refuse_settings, "ER", "", "pbap_deletePairAll", nullptr},
    {"AT#DV2", paired, "OK", "", "pbap_deletePairIndex(1)", nullptr},
    {"AT#DV00AABBCCDDEE", paired, "OK", "", "pbap_deletePairIndex(1)", nullptr},
    {"AT#DV0A0B0C0D0E0F", paired, "ER", "", "", nullptr},
    {"AT#DV12345", paired, "", "", "", nullptr},
    // Dial and DTMF.
    {"AT#DW0123456789", none, "OK", "", "hfp_Dail(0123456789,10)", check_callnumber},
    {"AT#DW+4930,W12P#*", none, "OK", "", "hfp_Dail(+4930,W12P#*,12)", nullptr},
    {"AT#DW*##*120", none, "OK", "", "", check_aecdelay},
    {"AT#DW12;\rATH", none, "ER", "", "", nullptr},
    {"AT#DW12;H", none, "ER", "", "", nullptr},
    {"AT#DW", none, "ER", "", "", nullptr},
    {"AT#DX5", none, "OK", "", "hfp_TransmitDTMFCode(5)", nullptr},
    {"AT#DXD", none, "OK", "", "hfp_TransmitDTMFCode(D)", nullptr},
    {"AT#DX#", none, "OK", "", "hfp_TransmitDTMFCode(#)", nullptr},
    {"AT#DX*", none, "OK", "", "hfp_TransmitDTMFCode(*)", nullptr},
    {"AT#DXA", none, "OK", "", "hfp_TransmitDTMFCode(A)", nullptr},
    {"AT#DXE", none, "ER", "", "", nullptr},
    {"AT#DXa", none, "ER", "", "", nullptr},
    {"AT#DX", none, "ER", "", "", nullptr},
    {"AT#DY", none, "MF10|MG1|MMHeadUnit|MN1234|MF10|OK", "", "", nullptr},
    {"AT#DZ2", none, "", "", "a2dp_Disconnect", nullptr},
    // Music.
    {"AT#MI2", paired, "OK", "", "a2dp_Connect(00AABBCCDDEE)", nullptr},
    {"AT#MI1", paired, "OK", "", "a2dp_Connect(001122334455)", nullptr},
    {"AT#MI1", a2dp_refused, "ER", "", "a2dp_Connect(001122334455)", nullptr},
    {"AT#MI3", paired, "ER", "", "", nullptr},
    {"AT#MI1", paired_bad_addr, "ER", "", "", nullptr},
    {"AT#MI", paired, "ER", "", "", nullptr},
    {"AT#MJ", none, "ER", "", "a2dp_Disconnect", nullptr},
    {"AT#MJ", a2dp_disc_started, "OK", "", "a2dp_Disconnect", nullptr},
    {"AT#MA", none, "OK", "", "a2dp_Play", check_music_playing},
    {"AT#MA", streaming, "OK", "", "a2dp_Pause", check_music_stopped},
    {"AT#MC", none, "OK", "", "a2dp_Pause", check_music_stopped},
    {"AT#MC", stopped, "OK", "", "", check_music_stopped},
    {"AT#MB", none, "OK", "", "a2dp_Pause", check_music_stopped},
    {"AT#MD", none, "OK", "", "a2dp_Next", nullptr},
    {"AT#ME", none, "OK", "", "a2dp_Last", nullptr},
    {"AT#MF", none, "MF10|OK", "", "", nullptr},
    {"AT#MG", none, "MF10|OK", "", "pbap_setAutoConnect(1)", nullptr},
    {"AT#MH", refuse_settings, "ER|MF10", "", "pbap_setAutoConnect(0)", nullptr},
    {"AT#MMNew Name", none, "MMHeadUnit|OK", "", "pbap_setLocalName(New Name)", nullptr},
    {"AT#MM", none, "MMHeadUnit|OK", "", "", nullptr},
    {"AT#MN", none, "MN1234", "", "", nullptr},
    {"AT#MN5678", none, "MN1234|OK", "", "pbap_setPincode(5678,4)", nullptr},
    {"AT#MN5678", refuse_settings, "ER", "", "pbap_setPincode(5678,4)", nullptr},
    {"AT#MP", none, "MF10|OK", "", "hfp_SetAutoAnswer(9)", nullptr},
    {"AT#MQ", refuse_settings, "ER|MF10", "", "hfp_SetAutoAnswer(0)", nullptr},
    {"AT#MU0", none, "ER", "", "", nullptr},
    {"AT#MU1", none, "ER", "", "", nullptr},
    {"AT#MV", none, "MU1|ME100|OK", "", "", nullptr},
    {"AT#MX0", none, "", "", "", nullptr},
    {"AT#MX", none, "OK", "", "pbap_getPairList", nullptr},
    // Phone book.
    {"AT#PA1", none, "PA1", "", "sleep(1);pbap_start(2)", check_sim_photo},
    {"AT#PN0", none, "PA1", "", "pbap_start(1)", check_phone_nophoto},
    {"AT#PH", none, "PA1", "", "pbap_start(3)", nullptr},
    {"AT#PI", none, "PA1", "", "pbap_start(5)", nullptr},
    {"AT#PJ", none, "PA1", "", "pbap_start(4)", nullptr},
    {"AT#PX", none, "OK", "", "", nullptr},
    {"AT#PX", pb_pending_calllog, "PE|OK", "", "", check_pb_cleared},
    {"AT#PC", none, "ER", "", "", nullptr},
    {"AT#PQ0", none, "ER", "", "", nullptr},
    {"AT#PQ1", none, "ER", "", "", nullptr},
    // Search.
    {"AT#PR", none, "OK", "", "searchStart", nullptr},
    {"AT#PS", none, "OK", "", "searchStop", nullptr},
    {"AT#PT1", search_results, "OK", "", "hfp_connect(001122334455,1)", nullptr},
    {"AT#PT2", search_results, "ER", "", "", nullptr},
    {"AT#PT", none, "OK", "", "hfp_connect_last", nullptr},
    {"AT#PT12", search_results, "", "", "", nullptr},
    {"AT#PD001122334455", none, "OK", "", "hfp_connect(001122334455,1)", nullptr},
    {"AT#PD001122334455", obd_found, "OK", "", "pairBt(001122334455,-)", check_obd_flag},
    {"AT#PDxyz", none, "", "", "", nullptr},
    // Music volume and mute.
    {"AT#VA", none, "OK", "", "", check_music_muted},
    {"AT#VB", none, "OK", "", "", nullptr},
    {"AT#VC", none, "OK", "", "a2dp_MusicBackground", nullptr},
    {"AT#VD", none, "OK", "", "a2dp_MusicNormal", nullptr},
    {"AT#VE", local_addr, "IZ001122AABBCC|OK", "DB001122AABBCC", "", nullptr},
    {"AT#VE", none, "OK", "", "", nullptr},
    {"AT#OS", none, "", "", "", nullptr},
    // SPP.
    {"AT#VG0102FF", none, "", "", "send_lastspp_data(3,0102FF)", nullptr},
    {"AT#VG010", none, "", "", "", nullptr},
    {"AT#VG01G2", none, "ER", "", "", nullptr},
    {"AT#SD1", none, "OK", "", "disconnect_spp(1);sleep(1)", nullptr},
    {"AT#SD", none, "OK", "", "disconnect_spp(0);disconnect_spp(1);disconnect_spp(2);sleep(1)", nullptr},
    {"AT#SD3", none, "ER", "", "", nullptr},
    {"AT#SDZ", none, "ER", "", "", nullptr},
    {"AT#SY", none, "OK|SR00|SR10|SR20", "", "", nullptr},
    {"AT#SY1", none, "OK|SR10", "", "", nullptr},
    {"AT#SYx", none, "ER", "", "", nullptr},
    {"AT#VI", none, "MA|OK", "", "", nullptr},
    // HID, PAN and the codes without action.
    {"AT#HC", none, "", "", "", nullptr},
    {"AT#HE", none, "", "", "", nullptr},
    {"AT#HD", none, "", "", "", nullptr},
    {"AT#HK", none, "", "", "", nullptr},
    {"AT#HKD", none, "", "", "", nullptr},
    {"AT#HKU", none, "", "", "", nullptr},
    {"AT#HQ", none, "", "", "", nullptr},
    {"AT#HR", none, "", "", "", nullptr},
    {"AT#HS", none, "", "", "", nullptr},
    {"AT#HF", none, "", "", "", nullptr},
    {"AT#HH", none, "", "", "", nullptr},
    {"AT#HI", none, "", "", "", nullptr},
    {"AT#HG", none, "", "", "", nullptr},
    {"AT#HY", none, "OK|HS0", "", "", nullptr},
    {"AT#HJ", none, "", "", "", nullptr},
    {"AT#HP", none, "", "", "", nullptr},
    {"AT#NC", none, "OK", "", "", nullptr},
    {"AT#ND", none, "OK", "", "", nullptr},
    {"AT#NY", none, "OK|NS0", "", "", nullptr},
    {"AT#MO", none, "OK|ML1", "", "", nullptr},
    {"AT#MK", none, "OK", "", "a2dp_GetInfo", nullptr},
    // Bluetooth on and off.
    {"AT#PO0", bt_closed, "IS|MF10|MG1|OK", "", "sleep(2);bluetooth_active", check_bt_open},
    {"AT#PO1", none, "IS|MF10|MG1|OK", "", "bluetooth_deactive", check_bt_closed},
    {"AT#FC", none, "OK", "", "bluetooth_deactive", check_bt_closed},
    {"AT#FC", bt_closed, "OK", "", "", nullptr},
    {"AT#FD", bt_closed, "IS|MF10|MG1|MF10|MG1|OK", "", "sleep(1);bluetooth_active", nullptr},
    {"AT#FD", none, "OK", "", "", nullptr},
    // Inquiries.
    {"AT#QA", none, "OK", "", "", nullptr},
    {"AT#QA", connected, "OK|JH001122334455", "JH001122334455", "", nullptr},
    {"AT#QB", connected, "OK|SAPhone A", "SAPhone A", "", nullptr},
    {"AT#QC", none, "ER", "", "", nullptr},
    {"AT#SW50", none, "OK", "", "a2dp_SetMusicVol(50)", check_volume},
    {"AT#UP", none, "", "", "", nullptr},
    {"AT#MR", none, "OK", "", "a2dp_Play", check_music_playing},
    {"AT#MR", streaming, "OK", "", "", nullptr},
    {"AT#OP", none, "", "", "", nullptr},
    {"AT#TE", none, "", "", "", nullptr},
    {"AT#SZ", none, "SX1110000000", "", "", nullptr},
    {"AT#SZ110100000", none, "", "", "", nullptr},
    {"AT#YI", none, "", "", "", nullptr},
    {"AT#YS", none, "", "", "", nullptr},
    {"AT#YD", none, "", "", "", nullptr},
    {"AT#YG", none, "", "", "", nullptr},
    {"AT#LS", none, "", "", "", nullptr},
    {"AT#LC", none, "", "", "", nullptr},
    {"AT#LD", none, "", "", "", nullptr},
    {"AT#DT", none, "OK", "", "", nullptr},
    {"AT#ZTM", none, "", "", "", nullptr},
    {"AT#LET", none, "", "", "", nullptr},
    // Connection report for the projection applications.
    {"AT#QI", none, "ER|IA", "IA", "", nullptr},
    {"AT#QI", connected, "JH001122334455|SAPhone A|OK", "IB|JH001122334455|SAPhone A|US|UE", "", nullptr},
    {"AT#QI", apple_connected, "JH001122334455|SAPhone A|OK",
     "IB|JH001122334455|SAPhone A|US|" UU("1132") "|" UU("1116") "|UU020303021D19415F86F222A2106A0A77|"
     "UU00000000DECAFADEDECADEAFDECACAFE|" UU("110E") "|" UU("110F") "|" UU("110C") "|" UU("110A") "|" UU("112F")
     "|" UU("111F") "|" UU("1203") "|" UU("1000") "|UE",
     "", nullptr},
};

// The harness is one object shared by all the cases. It is started first and then reset, so that
// state and output of the previous case are gone before the next set-up function runs.
class HandlersPty : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        PtyHarness::get().start();
        PtyHarness::get().reset();
    }
};

// Compares everything a line causes. The sync answer marks the end, so a silent case needs no
// timeout, and an unexpected extra indication lands in front of the sync bytes and fails the
// comparison.
TEST_P(HandlersPty, AnswersAndCalls)
{
    PtyHarness &h = PtyHarness::get();
    const Case &c = GetParam();
    // Has to come before the write: the line is handled by a reader thread as soon as it arrives,
    // and the handler reads these globals.
    c.setup();
    h.writeCmd(std::string(c.line) + "\r" + SYNC_LINE);
    std::string got = h.readCmdUntil(SYNC_BYTES);
    // The expected bytes include the sync answer, so the comparison covers all that was read. For
    // an empty cmd only the sync bytes remain.
    std::string want = framed(c.cmd) + SYNC_BYTES;
    EXPECT_EQ(visible(got), visible(want)) << c.line;
    // Read after the sync answer, when the handler has already written its lines to the second
    // terminal.
    EXPECT_EQ(visible(h.drainCarplay()), visible(framed(c.carplay))) << c.line;
    EXPECT_EQ(app_calls_joined(), c.calls) << c.line;
    if (c.check)
        c.check();
}

// Test names must be unique and may hold only letters, digits and underscores. The index makes
// them unique, since lines such as AT#DJ appear twice; the leading "AT#" is skipped, other
// characters become underscores, and the length is held at 24. The first case is called
// 0_DB001122334455.
std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
    std::string n = std::to_string(info.index) + "_";
    for (const char *p = info.param.line + 3; *p && n.size() < 24; p++)
        n += isalnum((unsigned char)*p) ? *p : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Table, HandlersPty, ::testing::ValuesIn(CASES), case_name);

class HandlersPtyMisc : public ::testing::Test {
protected:
    void SetUp() override
    {
        PtyHarness::get().start();
        PtyHarness::get().reset();
    }
    PtyHarness &h = PtyHarness::get();
};

TEST_F(HandlersPtyMisc, PairModeAsksForDiscoverableOnBehalfOfTheDeviceApplication)
{
    h.writeCmd(std::string("AT#DA\r") + SYNC_LINE);
    ASSERT_EQ(visible(h.readCmdUntil(SYNC_BYTES)), visible(framed("OK") + SYNC_BYTES));
    // The request only waits in the queue after the OK; the harness has to deliver it before it
    // can be inspected. Exactly one is expected.
    std::vector<CmRecord> got = h.deliverCm();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 27);
    // The request names the queue of the device application as its sender, although the command
    // handler posted it.
    EXPECT_EQ(got[0].queueId, pbapAppQueue);
    EXPECT_NE(pbapAppQueue, 0xFFFF);
    EXPECT_EQ(got[0].b0, 0);
    EXPECT_EQ(got[0].b1, 0);
}

TEST_F(HandlersPtyMisc, VersionLineOnBothTerminals)
{
    h.writeCmd(std::string("AT#MY\r") + SYNC_LINE);
    std::string got = h.readCmdUntil(SYNC_BYTES);
    // Stops the test if the answer is too short, because the position computed for substr below
    // would otherwise wrap around.
    ASSERT_GE(got.size(), 4 + SYNC_BYTES.size() + 6);
    EXPECT_EQ(got.substr(0, 4), "\r\nMW");
    // The version text itself is not compared, only its frame. The last 8 bytes before the sync
    // answer are the line end of the MW line, 2 bytes, and the framed OK, 6 bytes.
    EXPECT_EQ(got.substr(got.size() - SYNC_BYTES.size() - 8), "\r\n" + std::string("\r\nOK\r\n") + SYNC_BYTES);
    std::string cp = h.drainCarplay();
    EXPECT_EQ(cp.substr(0, 4), "\r\nMW");
}

TEST_F(HandlersPtyMisc, OnlyResetAndSearchBeforeTheStackIsReady)
{
    g_bBtInitFlag = 0;
    g_cmdReadyWait = CMD_READY_WAIT_MAX;
    // "PR" before the stack is ready only reports the search as done.
    h.writeCmd("AT#DW123\rAT#DT\rAT#DZ2\rAT#PR\r");
    // Waits for QC and not for the sync answer, as the inquiry behind that answer is an ordinary
    // command. The comparison also shows that the three lines before it wrote nothing, while the
    // call log shows that AT#DZ2 did run.
    std::string got = h.readCmdUntil(framed("QC"));
    // Set back before the checks, so that the shared service is ready again whatever they find.
    g_bBtInitFlag = 1;
    EXPECT_EQ(visible(got), visible(framed("QC")));
    EXPECT_EQ(app_calls_joined(), "a2dp_Disconnect");
    EXPECT_TRUE(h.logged("g_bBtInitFlag == FALSE"));
}

TEST_F(HandlersPtyMisc, UnsupportedAndUnknownLinesGetNoAnswer)
{
    // Covers a line without the prefix, an unknown code, the prefix alone and empty lines. The
    // sync answer that follows shows that none of them blocks the reader.
    h.writeCmd(std::string("XYZ\rAT#QQ1\rAT#\r\n\r\n") + SYNC_LINE);
    EXPECT_EQ(visible(h.readCmdUntil(SYNC_BYTES)), visible(SYNC_BYTES));
    EXPECT_TRUE(h.logged("Unsupported Command"));
    EXPECT_TRUE(h.logged("The CMD Is Not Find"));
    EXPECT_EQ(app_calls_joined(), "");
}

TEST_F(HandlersPtyMisc, LineLimitIs2046Characters)
{
    // 2045 characters and CR: dispatched.
    std::string digits(2040, '7');
    // The five characters of "AT#DW" and 2040 digits make 2045.
    h.writeCmd("AT#DW" + digits + "\r" + SYNC_LINE);
    EXPECT_EQ(visible(h.readCmdUntil(SYNC_BYTES)), visible(framed("OK") + SYNC_BYTES));
    EXPECT_EQ(app_calls_joined(), "hfp_Dail(" + digits + ",2040)");
    // 2046 characters: dropped with the byte that follows; the rest is a new line.
    app_double_reset();
    // One digit more makes 2046. The byte dropped along with the line is its CR, so the sync line
    // starts cleanly and is still answered.
    h.writeCmd("AT#DW" + digits + "7" + "\r" + SYNC_LINE);
    EXPECT_EQ(visible(h.readCmdUntil(SYNC_BYTES)), visible(SYNC_BYTES));
    EXPECT_EQ(app_calls_joined(), "");
}

TEST_F(HandlersPtyMisc, SecondTerminalSpReachesTheSppConnect)
{
    h.writeCarplay("AT#SP001122334455\r");
    // The command came in on the second terminal, but its OK is expected on the command terminal.
    EXPECT_EQ(visible(h.readCmdUntil(framed("OK"))), visible(framed("OK")));
    EXPECT_EQ(app_calls_joined(), "connect_spp(001122334455)");
    EXPECT_EQ(g_sppUser, 2);
    app_double_reset();
    // Twelve address digits followed by 32 digits of a UUID select the connect by service id; the
    // address alone uses connect_spp.
    h.writeCarplay("AT#SP0011223344550000110100001000800000805F9B34FB\r");
    EXPECT_EQ(visible(h.readCmdUntil(framed("OK"))), visible(framed("OK")));
    EXPECT_EQ(app_calls_joined(), "connect_spp_uuid(001122334455,0000110100001000800000805F9B34FB)");
    app_double_reset();
    // Two bad endings after a good address: a UUID that is two digits too long, and a short one
    // with characters that are not hexadecimal. Each gets its own ER and no connect is started.
    h.writeCarplay("AT#SP0011223344550000110100001000800000805F9B34FB00\rAT#SP00112233445500zz\r");
    EXPECT_EQ(visible(h.readCmdUntil(framed("ER|ER"))), visible(framed("ER|ER")));
    EXPECT_EQ(app_calls_joined(), "");
}

TEST_F(HandlersPtyMisc, SecondTerminalSpWithoutAddressConnectsTheCurrentDevice)
{
    // Packed as two words: 0x334455, and 0x22 with 0x0011 in the upper half. The connect below
    // must turn them back into 001122334455.
    set_cur_addr(0x334455, 0x22 | (0x0011u << 16));
    h.writeCarplay("AT#SP\rAT#QV\r");
    // The two terminals are read independently, so a sync on the command terminal does not prove
    // that these lines were handled. This wait gives the second terminal time to finish first.
    h.drainCarplay(1000);
    h.writeCmd(std::string(SYNC_LINE));
    // Nothing but the sync answer: without an address in the line, AT#SP sends no OK to the
    // command terminal.
    EXPECT_EQ(visible(h.readCmdUntil(SYNC_BYTES)), visible(SYNC_BYTES));
    EXPECT_EQ(app_calls_joined(), "connect_spp(001122334455)");
    EXPECT_EQ(g_sppIndex, SPP_INDEX_WAITING);
}

TEST_F(HandlersPtyMisc, BridgeLinkModeReport)
{
    cmd_set_link_mode(LINK_MODE_BRIDGE);
    connected();
    h.writeCmd(std::string("AT#QI\r") + SYNC_LINE);
    // In bridge mode a connected phone is answered with OK alone on this terminal; the table above
    // expects the address and name lines as well in the default mode.
    EXPECT_EQ(visible(h.readCmdUntil(SYNC_BYTES)), visible(framed("OK") + SYNC_BYTES));
    hf_state = HF_ST_DISCONNECTED;
    h.writeCmd(std::string("AT#QI\r") + SYNC_LINE);
    std::string got = h.readCmdUntil(SYNC_BYTES);
    // Restored before the last check, because the link mode is global and the cases that run later
    // expect the default.
    cmd_set_link_mode(LINK_MODE_DEFAULT);
    EXPECT_EQ(visible(got), visible(framed("ER|IA") + SYNC_BYTES));
}

} // namespace
