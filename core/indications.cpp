// Presentation state and the senders of call, connection and device events.
#include <cstring>

#include "apps/app_addr_words.h"
#include "core/command_channel_deps.h"
#include "core/config_store.h"
#include "core/dovra_log.h"
#include "core/indications_out.h"
#include "core/service_globals.h"
#include "core/text_utils.h"
#include "stack/common/bd_addr.h"

// Shared state that the senders below update before they build their line, so it changes even when
// no template exists and nothing goes out. hf_state and av_state are compared with < and > as well
// as ==, so the order of their values matters.
int hf_state = HF_ST_DISCONNECTED;
int av_state = AV_ST_DISCONNECTED;
int avrcp_state = 1;
int g_ringing = 0;
// 0 until the first report, then 1 after play was announced and 2 after pause; it is what
// suppresses repeats.
int g_musicIndState = 0;
int g_musicPlaying = 0;
int g_voiceInCar = 0;
// Stays 0 until one of the two voice senders has run; until then the 0 in g_voiceInCar is only the
// initial value.
int g_voiceKnown = 0;
char g_curDevName[CUR_DEV_NAME_SIZE];
char g_curDevAddrText[CUR_DEV_ADDR_SIZE];
char g_callNumber[CALL_NUMBER_SIZE];
int g_pbEntryCount = 0;
int g_pbStorage = 0;
int g_phonebookStatus = 0;
uint8_t g_sppConnected[SPP_INDEX_SLOTS];
int g_sppIndex = SPP_INDEX_NONE;
int g_sppLastIndex = SPP_INDEX_NONE;
char g_pairedFlag = '0';
int g_hidStatus = 0;
int g_panStatus = 0;
int g_signalLevel = 0;
int g_batteryLevel = 0;
int g_testMode = 0;
char g_testNumber[TEST_NUMBER_SIZE];

namespace {

constexpr size_t OTHER_NUMBER_MAX = 255;
constexpr int CONNECTED_MIN = HF_ST_CONNECTED;
constexpr int AVRCP_CONNECTED = 2;

} // namespace

// Mirrors the initial values above, so a new state variable has to be added in both places. Texts
// are emptied by their first byte alone; g_sppConnected holds one flag byte per slot and must be
// cleared whole.
void ind_state_reset()
{
    hf_state = HF_ST_DISCONNECTED;
    av_state = AV_ST_DISCONNECTED;
    avrcp_state = 1;
    g_ringing = g_musicIndState = g_musicPlaying = g_voiceInCar = g_voiceKnown = 0;
    g_curDevName[0] = g_curDevAddrText[0] = g_callNumber[0] = 0;
    g_pbEntryCount = g_pbStorage = g_phonebookStatus = 0;
    memset(g_sppConnected, 0, sizeof g_sppConnected);
    g_sppIndex = g_sppLastIndex = SPP_INDEX_NONE;
    g_pairedFlag = '0';
    g_hidStatus = g_panStatus = g_signalLevel = g_batteryLevel = 0;
    g_testMode = 0;
    g_testNumber[0] = 0;
}

// ---------------------------------------------------------------------------
// Output helpers.

const char *ind_template(int index)
{
    if (index < 0 || index >= IND_COUNT)
        return nullptr;
    // Before init_at_tables (fuzzers, unit tests) the static table serves.
    const char *t = g_indTemplates[index] ? g_indTemplates[index] : ind_table[index];
    // An empty template counts as missing. The null makes ind_build fail, and the sender then
    // stays silent instead of sending an empty line.
    return t && t[0] ? t : nullptr;
}

// On false *out is left untouched, so callers must test the result before sending.
bool ind_build(std::string *out, int index, std::initializer_list<IndField> fields)
{
    const char *t = ind_template(index);
    if (!t)
        return false;
    ind_fill(out, t, fields.begin(), (int)fields.size(), IND_TEXT_MAX);
    return true;
}

void ind_out_cmd(const std::string &line)
{
    send_ind(line.c_str());
}

// `who` is used only in the log. In bridge mode the line is dropped here, so a sender that must
// still reach this output in that mode calls send_carplay_ind itself.
void ind_out_2nd(const char *who, const std::string &line)
{
    if (cmd_link_mode() == LINK_MODE_BRIDGE) {
        DLOGD("%s cur zj 5.0. so skip send(%s)", who, line.c_str());
        return;
    }
    send_carplay_ind(line.c_str());
}

void ind_out_both(const char *who, const std::string &line)
{
    ind_out_cmd(line);
    ind_out_2nd(who, line);
}

void ind_send_cmd(int index, std::initializer_list<IndField> fields)
{
    std::string line;
    if (ind_build(&line, index, fields))
        ind_out_cmd(line);
}

// Copies at most size - 1 bytes and always terminates: with size 10, a 12-character text keeps its
// first 9. strnlen bounds the read as well, and memmove allows src to lie inside dst. A null src
// empties dst.
void ind_copy(char *dst, size_t size, const char *src)
{
    if (!dst || size == 0)
        return;
    if (!src)
        src = "";
    size_t n = strnlen(src, size - 1);
    memmove(dst, src, n);
    dst[n] = 0;
}

int noop_int(int value)
{
    return value;
}

// ---------------------------------------------------------------------------
// Ring, music flags, audio location.

void send_ring()
{
    g_ringing = 1;
    ind_send_cmd(IND_RING, {});
}

void send_ringstop()
{
    // Goes out only if send_ring ran since the last stop, so a second stop in a row is silent.
    if (g_ringing == 1)
        ind_send_cmd(IND_RINGSTOP, {});
    g_ringing = 0;
}

void send_play_status()
{
    ind_send_cmd(g_musicPlaying ? IND_MUSIC_PLAY : IND_MUSIC_PAUSE, {});
}

void send_music_play()
{
    // A call refused here changes nothing: playback reported before hands-free is connected is not
    // remembered and has to be reported again afterwards.
    if (g_musicIndState == 1 || hf_state < CONNECTED_MIN)
        return;
    g_musicIndState = 1;
    // Must be set before send_play_status, which picks its template from this flag. That call
    // sends the play line a second time, after the one sent directly.
    g_musicPlaying = 1;
    av_state = AV_ST_STREAMING;
    ind_send_cmd(IND_MUSIC_PLAY, {});
    send_play_status();
}

void send_music_pause()
{
    // The initial state 0 passes this test, so a first pause is announced even if no play came
    // before it.
    if (g_musicIndState == 2 || hf_state < CONNECTED_MIN)
        return;
    g_musicIndState = 2;
    g_musicPlaying = 0;
    av_state = AV_ST_CONNECTED;
    ind_send_cmd(IND_MUSIC_PAUSE, {});
    send_play_status();
}

void send_auto_connect_answer()
{
    ind_send_cmd(IND_AUTO_CONNECT_ANSWER,
                 {ind_num("auto_connect", pbap_getAutoConnect()), ind_num("auto_answer", hfp_IsAutoAnswer())});
}

void send_voice_to_phone()
{
    g_voiceInCar = 0;
    g_voiceKnown = 1;
    ind_send_cmd(IND_VOICE_TO_PHONE, {});
}

void send_voice_to_blue()
{
    g_voiceInCar = 1;
    g_voiceKnown = 1;
    ind_send_cmd(IND_VOICE_TO_BLUE, {});
}

// Three lines go out in a fixed order: the service state, then the auto-connect and auto-answer
// settings, then hf_state, the last two through send_hf_state.
void send_service_state()
{
    ind_send_cmd(IND_SERVICE_STATE, {});
    send_hf_state();
}

void send_hf_state()
{
    send_auto_connect_answer();
    ind_send_cmd(IND_HF_STATE, {ind_num("hf_state", hf_state)});
}

void send_av_state()
{
    ind_send_cmd(IND_AV_STATE, {ind_num("av_state", av_state)});
}

// ---------------------------------------------------------------------------
// Hands-free connection and calls.

void send_hf_connected()
{
    hf_state = HF_ST_CONNECTED;
    std::string line;
    if (ind_build(&line, IND_HF_CONNECTED, {}))
        ind_out_both(__func__, line);
}

void send_hf_connected_tocarplay()
{
    std::string line;
    if (ind_build(&line, IND_HF_CONNECTED, {}))
        ind_out_2nd(__func__, line);
}

void send_hf_disconnected()
{
    // State and call number are cleared before the template is looked up, so they are reset even
    // if no line can be built.
    hf_state = HF_ST_DISCONNECTED;
    g_callNumber[0] = 0;
    std::string line;
    if (!ind_build(&line, IND_HF_DISCONNECTED, {}))
        return;
    ind_out_cmd(line);
    // Bypasses ind_out_2nd, which would drop the line in bridge mode; there the second output gets
    // the short "DT" instead.
    send_carplay_ind(cmd_link_mode() == LINK_MODE_BRIDGE ? "DT" : line.c_str());
}

void send_hf_connecting(const char *addr)
{
    (void)addr;
    ind_send_cmd(IND_HF_CONNECTING, {});
}

// A call event while hands-free still counts as disconnected announces the
// connection first.
static void implicit_connect()
{
    // Later call events of the same connection return here, because send_hf_connected below has
    // raised hf_state by then. The address and name lines follow the connection line, and each is
    // left out when its lookup fails.
    if (hf_state > 2)
        return;
    BdAddr cur{};
    get_cur_addr(&cur);
    send_hf_connected();
    char addrText[CUR_DEV_ADDR_SIZE + 8];
    if (addr_to_str(addrText, &cur))
        send_pair_addr(addrText);
    char name[CONFIG_PAIR_NAME_READ];
    name[0] = 0;
    if (get_name_by_addr(&cur, name) == 1)
        send_pair_name(name);
    hfp_connect_reported[0] = 1;
    hfp_connect_reported[1] = 1;
}

void send_talking(const char *number)
{
    DLOGD("%s %s", __func__, number ? number : "");
    // Has to come before the new state is stored: it tests the old hf_state, and send_hf_connected
    // inside it would overwrite a call state set earlier. The outgoing and incoming senders keep
    // the same order.
    implicit_connect();
    hf_state = HF_ST_ACTIVE;
    send_hf_state();
    ind_send_cmd(IND_TALKING, {});
}

void send_outgoing_call(const char *number)
{
    implicit_connect();
    hf_state = HF_ST_OUTGOING;
    send_hf_state();
    // A null number keeps the one stored before.
    if (number)
        ind_copy(g_callNumber, sizeof g_callNumber, number);
    ind_send_cmd(IND_OUTGOING_CALL, {});
}

void send_incoming(const char *number)
{
    implicit_connect();
    hf_state = HF_ST_INCOMING;
    send_hf_state();
    // The number travels only in this line; g_callNumber is left as it was.
    ind_send_cmd(IND_INCOMING, {ind_text("number", number)});
}

void send_hangup(const char *number)
{
    (void)number;
    // A hangup while not connected announces the connection first, but without the address and
    // name lines that implicit_connect adds.
    if (hf_state < CONNECTED_MIN)
        send_hf_connected();
    hf_state = HF_ST_CONNECTED;
    send_hf_state();
    ind_send_cmd(IND_HANGUP, {});
}

void send_outgoing_number(const char *number)
{
    ind_send_cmd(IND_OUTGOING_NUMBER, {ind_text("number", number)});
}

void send_other_incoming(const char *talkNumber, const char *otherNumber)
{
    DLOGD("%s talknumber(%s) othernumber(%s)", __func__, talkNumber ? talkNumber : "",
          otherNumber ? otherNumber : "");
    // The number is cut to 255 characters. A null stays null for ind_text instead of turning into
    // an empty text.
    std::string other = otherNumber ? std::string(otherNumber).substr(0, OTHER_NUMBER_MAX) : std::string();
    ind_send_cmd(IND_OTHER_INCOMING, {ind_text("number", otherNumber ? other.c_str() : nullptr)});
}

void send_waiting(const char *talkNumber, const char *otherNumber)
{
    DLOGD("%s talknumber(%s) othernumber(%s)", __func__, talkNumber ? talkNumber : "",
          otherNumber ? otherNumber : "");
    // The line carries talkNumber; otherNumber appears only in the log.
    ind_send_cmd(IND_WAITING, {ind_text("number", talkNumber)});
}

void send_three_way_talk(const char *number)
{
    (void)number;
    ind_send_cmd(IND_THREE_WAY_TALK, {});
}

void send_three_way_other(const char *number)
{
    (void)number;
    ind_send_cmd(IND_THREE_WAY_OTHER, {});
}

// ---------------------------------------------------------------------------
// Current device, pair list, discovery.

void send_pair_addr(const char *addrText)
{
    // A null address keeps the cached one, though the line is still built with the null field.
    if (addrText)
        ind_copy(g_curDevAddrText, sizeof g_curDevAddrText, addrText);
    std::string line;
    if (ind_build(&line, IND_PAIR_ADDR, {ind_text("addr", addrText)}))
        ind_out_both(__func__, line);
}

// Name lines try the UCS-2 form first (a template with "[unicode_name]"
// goes out as bytes); the table has none, so they go out as text.
static bool send_unicode_form(int index, const char *name)
{
    const char *t = ind_template(index);
    if (!t || !name)
        return false;
    char buf[IND_BUF_SIZE];
    // Leaves 4 bytes of buf unused by the template. A negative result from the replacement below
    // sends the caller back to the text form.
    ind_copy(buf, sizeof buf - 4, t);
    int n = replace_unicode_name(buf, "unicode_name", name);
    if (n < 0)
        return false;
    uint8_t bin[IND_BUF_SIZE + 4];
    memcpy(bin, "\r\n", 2);
    // Caps the frame at IND_BUF_SIZE bytes including the leading CR LF, which keeps it inside bin.
    if (n > IND_BUF_SIZE - 2)
        n = IND_BUF_SIZE - 2;
    memcpy(bin + 2, buf, (size_t)n);
    send_bin(bin, n + 2);
    return true;
}

void send_pair_name(const char *name)
{
    if (name && name != g_curDevName)
        ind_copy(g_curDevName, sizeof g_curDevName, name);
    // True means the name has already gone out as bytes through send_bin, so the text line must
    // not follow.
    if (send_unicode_form(IND_PAIR_NAME, name))
        return;
    std::string line;
    if (ind_build(&line, IND_PAIR_NAME, {ind_text("name", name)}))
        ind_out_both(__func__, line);
}

void send_cur_device_name()
{
    if (hf_state > 2 && g_curDevName[0]) {
        // Passes a copy because send_pair_name writes to g_curDevName; the source then never is
        // the buffer being refreshed.
        char copy[CUR_DEV_NAME_SIZE];
        ind_copy(copy, sizeof copy, g_curDevName);
        send_pair_name(copy);
    }
}

void send_cur_device_addr()
{
    if (hf_state > 2 && g_curDevAddrText[0]) {
        char copy[CUR_DEV_ADDR_SIZE];
        ind_copy(copy, sizeof copy, g_curDevAddrText);
        send_pair_addr(copy);
    }
}

void send_current_addr_name(int type, const char *name, const char *addrText)
{
    (void)type;
    // Only when both are null does the current device stand in, and then nothing is sent while
    // disconnected. With one of them null, the other is sent as given and the null goes on to
    // ind_text.
    if (!name && !addrText) {
        if (hf_state == HF_ST_DISCONNECTED)
            return;
        name = g_curDevName;
        addrText = g_curDevAddrText;
    }
    ind_send_cmd(IND_CURRENT_ADDR_NAME, {ind_text("addr", addrText), ind_text("name", name)});
}

void send_pair_list_entry(int index, int type, const char *name, const char *addrText)
{
    (void)type;
    ind_send_cmd(IND_PAIR_LIST_ENTRY, {ind_num("index", index), ind_text("addr", addrText), ind_text("name", name)});
}

void send_discovery_result(int index, const char *name, const char *addrText, int type)
{
    (void)type;
    ind_send_cmd(IND_DISCOVERY_RESULT, {ind_num("index", index), ind_text("addr", addrText), ind_text("name", name)});
}

void send_discovery_done()
{
    ind_send_cmd(IND_DISCOVERY_DONE, {});
}

// ---------------------------------------------------------------------------
// A2DP and AVRCP.

void send_avrcp_state()
{
    ind_send_cmd(IND_AVRCP_STATE, {ind_num("state", avrcp_state)});
}

void send_avrcp_connected()
{
    avrcp_state = AVRCP_CONNECTED;
    ind_send_cmd(IND_AVRCP_STATE, {ind_num("state", AVRCP_CONNECTED)});
}

void send_av_connected()
{
    // Set before send_av_state, which reports the variable itself: the event line comes first,
    // then the new number.
    av_state = AV_ST_CONNECTED;
    ind_send_cmd(IND_AV_CONNECTED, {});
    send_av_state();
}

void send_av_disconnected()
{
    av_state = AV_ST_DISCONNECTED;
    ind_send_cmd(IND_AV_DISCONNECTED, {});
    send_av_state();
}

void send_a2dp_vol(const char *vol)
{
    DLOGD("%s %s\n", __func__, vol ? vol : "");
    ind_send_cmd(IND_A2DP_VOL, {ind_text("vol", vol)});
}

// ---------------------------------------------------------------------------
// Local device.

void send_local_addr()
{
    const BdAddr *a = get_local_addr();
    // No address, or one of all zeros, sends nothing on either output.
    if (!a || deviceAddrIsZero(a))
        return;
    char text[CUR_DEV_ADDR_SIZE + 8];
    if (!addr_to_str(text, a))
        return;
    ind_send_cmd(IND_LOCAL_ADDR, {ind_text("addr", text)});
    // The second output gets "DB" followed directly by the address text, in every link mode and
    // whether or not the template exists.
    std::string db = std::string("DB") + text;
    send_carplay_ind(db.c_str());
}

void send_local_name()
{
    const char *name = pbap_getLocalName();
    // A missing or empty name is answered with "ER", so the requester still gets a reply.
    if (!name || !name[0]) {
        send_ind("ER");
        return;
    }
    ind_send_cmd(IND_LOCAL_NAME, {ind_text("name", name)});
}

void send_pin_code()
{
    const char *pin = pbap_getPinCode();
    // Unlike the local name, an empty code is not an error here: only null gives "ER". The
    // finished line goes through send_ind_secret rather than the common ind_out_cmd, so
    // ind_send_cmd cannot replace these steps.
    if (!pin) {
        send_ind("ER");
        return;
    }
    std::string line;
    if (ind_build(&line, IND_PIN_CODE, {ind_text("code", pin)}))
        send_ind_secret(line.c_str(), 2);
}

void send_profile_enabled()
{
    ind_send_cmd(IND_PROFILE_ENABLED,
                 {ind_num("hf", get_profile_enabled(PROFILE_HF)), ind_num("a2dp", get_profile_enabled(PROFILE_A2DP)),
                  ind_num("spp", get_profile_enabled(PROFILE_SPP)), ind_num("hid", get_profile_enabled(PROFILE_HID)),
                  ind_num("opp", get_profile_enabled(PROFILE_OPP)), ind_num("pan", get_profile_enabled(PROFILE_PAN)),
                  ind_num("map", get_profile_enabled(PROFILE_MAP))});
}

void send_hid_status()
{
    ind_send_cmd(IND_HID_STATUS, {ind_num("status", g_hidStatus)});
}

void send_pan_status()
{
    ind_send_cmd(IND_PAN_STATUS, {ind_num("status", g_panStatus)});
}

void send_signal_battery()
{
    ind_send_cmd(IND_SIGNAL_BATTERY, {ind_num("signal", g_signalLevel), ind_num("battery", g_batteryLevel)});
}

void send_pair_state(int pairState)
{
    ind_send_cmd(IND_PAIR_STATE, {ind_num("pairState", pairState)});
}

// ---------------------------------------------------------------------------
// Deleting a paired entry that is the connected device.

void disconnect_if_current(int index)
{
    char addrText[32] = {0};
    char name[CONFIG_PAIR_NAME_READ] = {0};
    if (index == -1) {
        ind_copy(addrText, sizeof addrText, g_curDevAddrText);
        ind_copy(name, sizeof name, g_curDevName);
    } else {
        get_name_addr_by_index(index, addrText, name);
    }
    // Decided by name alone, ahead of the state and address tests: such a device has SPP links 0,
    // 1 and 2 closed, and the hands-free and A2DP links are not touched.
    if (is_obd_device_name(name)) {
        DLOGD("%s Disconnect current Devices is OBDII\r\n", __func__);
        disconnect_spp(0);
        disconnect_spp(1);
        disconnect_spp(2);
        return;
    }
    if (av_state < AV_ST_CONNECTED && hf_state < CONNECTED_MIN)
        return;
    // A plain text comparison, so both addresses must be spelled alike, letter case included. With
    // -1 the address came from this same cache and needs no test.
    if (index != -1 && strcmp(addrText, g_curDevAddrText) != 0)
        return;
    // The two links are tested separately, since one may be up without the other.
    if (av_state > AV_ST_DISCONNECTED)
        a2dp_Disconnect();
    if (hf_state > 2)
        hfp_disconnect();
}
