// Senders of phone-book, SPP, projection-link, version and music lines, and
// the factory test address file.
#include <cstdio>
#include <cstring>
#include <string>

#include "apps/app_addr_words.h"
#include "core/command_channel_deps.h"
#include "core/config_store.h"
#include "core/dovra_log.h"
#include "core/indications_out.h"
#include "core/service_globals.h"
#include "core/text_utils.h"
#include "transport/bringup.h"

namespace {

// Turns events into text lines in three steps: update the shared globals, fill a template or join
// the text by hand, then pass the result to a channel writer. Phone-book entries raise a counter
// that the done line logs and clears, and SPP connects and disconnects keep the flags that the
// status sender reports. The link mode decides how SPP data is encoded, which carplay version line
// goes out and whether the IS…IE line is sent. The version lines share one parsed build stamp. The
// test-file reader stands apart: it takes a peer address from the file and starts a connection to
// it.
constexpr size_t PB_NUMBER_SCAN = 64;        // characters of a number looked at
constexpr int SPP_STATUS_REPORTED = 3;       // indexes 0-2 for "all"
constexpr size_t SPP_LINE_MAX = 256 * 1024;  // one SPP data line, hex included
constexpr size_t PLAY_POSITION_MAX = 254;
constexpr size_t TEST_LINE_MAX = 254;
constexpr const char *BRIDGE_VERSION = "VU0329ZI11";

// As a char this may be negative, but "%c" converts its argument to unsigned char, so the byte
// written is still 0xFF. That byte does not occur in valid UTF-8, so it cannot collide with UTF-8
// song text.
const char s_sep = (char)0xFF;

std::string s_buildDate = __DATE__;
std::string s_buildTime = __TIME__;

// Guards the accesses to g_sppConnected, which has slots 0-9. The special values 11 and 12 are
// refused here too, so a caller that gives them a meaning must test for them first.
bool spp_index_ok(int index, const char *who)
{
    if (index >= 0 && index < SPP_INDEX_SLOTS)
        return true;
    DLOGE("%s error: spp index %d out of range", who, index);
    return false;
}

// Null gives an empty string. Line ends are swapped one for one, so the length stays the same and
// a song text cannot break its line in two.
std::string blank_ends(const char *v)
{
    std::string s(v ? v : "");
    for (char &c : s) {
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    return s;
}

std::string zero_pad(const char *s, size_t width)
{
    std::string v(s);
    // The size test must come before the subtraction, which is unsigned and would wrap for a
    // longer text. "5" at width 2 gives "05"; "2024" at width 4 is returned as it is.
    return v.size() < width ? std::string(width - v.size(), '0') + v : v;
}

// The build date "Mmm dd yyyy" split at its blanks.
struct BuildStamp {
    std::string year, day, time;
    int month;
};

BuildStamp build_stamp()
{
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    BuildStamp st{};
    char mon[8] = {0}, day[8] = {0}, year[8] = {0};
    // "%7s" leaves room for the NUL in the 8-byte buffers and skips runs of blanks. This matters
    // because __DATE__ pads a one-digit day with a blank: "Mar  7 2024" still gives "Mar", "7" and
    // "2024".
    sscanf(s_buildDate.c_str(), "%7s %7s %7s", mon, day, year);
    // Stays 0 when the month name is not in the table, so the version lines then show month 00.
    st.month = 0;
    for (int i = 0; i < 12; i++) {
        if (strncmp(mon, months[i], 3) == 0) {
            st.month = i + 1;
            break;
        }
    }
    // The device's printf pads "%04s" / "%02s" with zeros; done here by hand.
    st.year = zero_pad(year, 4);
    st.day = zero_pad(day, 2);
    st.time = s_buildTime;
    return st;
}

} // namespace

void ind_set_build_stamp(const char *date, const char *time)
{
    // Null puts back the compile-time stamp of this source file, so the caller can undo an earlier
    // override.
    s_buildDate = date ? date : __DATE__;
    s_buildTime = time ? time : __TIME__;
}

// ---------------------------------------------------------------------------
// Phone book and call logs.

void send_phone_book_state()
{
    ind_send_cmd(IND_PB_STATE, {ind_num("pb_state", 1)});
}

void send_sim_phone_book_entry(const char *name, int type, const char *number)
{
    (void)type;
    // A null name or number is passed on as a missing value, so its field stays visible in the
    // line.
    ind_send_cmd(IND_SIM_PB_ENTRY, {ind_text("name", name), ind_text("number", number)});
}

void send_phone_book_entry(const char *name, int type, const char *number)
{
    // Entries that arrive while the hands-free state is below connected (3) are dropped before the
    // counter is touched, so the logged count covers accepted entries.
    if (hf_state < HF_ST_CONNECTED)
        return;
    g_pbEntryCount += 1;
    std::string clean;
    if (number) {
        // The limit counts characters read, not kept, so removed blanks and hyphens use it up too.
        // "138-12 34" becomes "1381234".
        for (size_t i = 0; i < PB_NUMBER_SCAN && number[i]; i++) {
            if (number[i] != ' ' && number[i] != '-')
                clean += number[i];
        }
    }
    // Keeps the difference between a null number (field left unfilled) and an empty one (field
    // filled with nothing).
    const char *num = number ? clean.c_str() : nullptr;
    // Comes after the counting and cleaning, so SIM entries are included in the total and get the
    // stripped number.
    if (g_pbStorage == 2) {
        send_sim_phone_book_entry(name, type, num);
        return;
    }
    const char *t = ind_template(IND_PB_ENTRY);
    if (!t)
        return;
    if (name) {
        char buf[IND_BUF_SIZE];
        ind_copy(buf, sizeof buf - 4, t);
        // Returns -1 when the template has no "[unicode_name]" field; buf is then dropped and the
        // plain text form below is used, as it is for a null name.
        int n = replace_unicode_name(buf, "unicode_name", name);
        if (n >= 0) {
            // The UCS-2 name can contain zero bytes, so this line is carried with an explicit
            // length and goes out through send_bin instead of the string sender. The two bytes in
            // front are the CR LF written here by hand.
            uint8_t bin[IND_BUF_SIZE + 4];
            memcpy(bin, "\r\n", 2);
            if (n > IND_BUF_SIZE - 2)
                n = IND_BUF_SIZE - 2;
            memcpy(bin + 2, buf, (size_t)n);
            send_bin(bin, n + 2);
            return;
        }
    }
    ind_send_cmd(IND_PB_ENTRY, {ind_text("name", name), ind_text("number", num)});
}

void send_phone_book_done()
{
    DLOGD("%s  count %d", __func__, g_pbEntryCount);
    // Cleared after the log line, so the next download starts counting from zero.
    g_pbEntryCount = 0;
    g_phonebookStatus = 2;
    ind_send_cmd(IND_PB_DONE, {});
}

void send_calllog_entry(int type, const char *name, const char *number, const char *date)
{
    // A caller without a name is shown by number. If the number is null as well, both fields count
    // as missing.
    if (!name || !name[0])
        name = number;
    ind_send_cmd(IND_CALLLOG_ENTRY,
                 {ind_num("type", type), ind_text("name", name), ind_text("number", number), ind_text("date", date)});
}

void send_calllog_done()
{
    g_phonebookStatus = 2;
    ind_send_cmd(IND_CALLLOG_DONE, {});
}

// ---------------------------------------------------------------------------
// SPP.

void send_spp_connect(int index)
{
    if (!spp_index_ok(index, __func__))
        return;
    g_sppLastIndex = index;
    // A waiting index (12) is taken over by the first connection. With 12 stored, a connect on 2
    // makes it 2; a later connect on 4 leaves it at 2, while g_sppLastIndex moves to 4.
    if (g_sppIndex == SPP_INDEX_WAITING)
        g_sppIndex = index;
    g_sppConnected[index] = 1;
    std::string line;
    if (ind_build(&line, IND_SPP_CONNECT, {}))
        ind_out_both(__func__, line);
}

void send_spp_disconnect(int index)
{
    if (!spp_index_ok(index, __func__))
        return;
    // Clears the selection when the selected link drops and also ends a pending wait. A drop on
    // another index leaves the selected one alone. g_sppLastIndex keeps its value.
    if (g_sppIndex == index || g_sppIndex == SPP_INDEX_WAITING)
        g_sppIndex = SPP_INDEX_NONE;
    g_sppConnected[index] = 0;
    std::string line;
    if (ind_build(&line, IND_SPP_DISCONNECT, {}))
        ind_out_both(__func__, line);
}

void send_spp_status(int index)
{
    // Must be tested before the range check, because 11 is outside the slots and would be refused
    // as an index. This path sends three separate lines.
    if (index == SPP_INDEX_ALL) {
        for (int i = 0; i < SPP_STATUS_REPORTED; i++)
            ind_send_cmd(IND_SPP_STATUS, {ind_num("index", i), ind_num("status", g_sppConnected[i])});
        return;
    }
    if (!spp_index_ok(index, __func__))
        return;
    ind_send_cmd(IND_SPP_STATUS, {ind_num("index", index), ind_num("status", g_sppConnected[index])});
}

void send_spp_ind_data(int index, const uint8_t *data, int len)
{
    (void)index;
    if (!data || len <= 0)
        return;
    // In bridge mode the bytes go out raw, without hex or a template.
    if (cmd_link_mode() == LINK_MODE_BRIDGE) {
        send_zj50carplay_data(data, len);
        return;
    }
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve((size_t)len * 2);
    for (int i = 0; i < len; i++) {
        // High half first, so the byte 0x3A becomes "3A". Hex also keeps zero bytes from ending
        // the C strings used below.
        hex += digits[data[i] >> 4];
        hex += digits[data[i] & 0x0F];
    }
    std::string line;
    if (g_sppUser.load(std::memory_order_relaxed) == 2) {
        DLOGD("%s Android auto SPP_IND_DATA", __func__);
        if (cmd_link_mode() == LINK_MODE_SCRAMBLED) {
            // The hex digits are themselves turned into hex, so twice their number plus one byte
            // is reserved: 3 data bytes give 6 digits and a buffer of 13.
            std::string enc(hex.size() * 2 + 1, '\0');
            int n = spp_scramble_to_hex((const uint8_t *)hex.data(), enc.data(), (int)hex.size());
            // A negative result drops the data without sending a line.
            if (n < 0)
                return;
            enc.resize((size_t)n);
            const IndField f[] = {ind_num("len", n), ind_text("encryptdata", enc.c_str())};
            ind_fill(&line, "ZB[len:4][encryptdata]", f, 2, SPP_LINE_MAX);
        } else {
            IndField f = ind_text("sprintfdata", hex.c_str());
            ind_fill(&line, "ZB[sprintfdata]", &f, 1, SPP_LINE_MAX);
        }
    } else {
        const char *t = ind_template(IND_SPP_DATA);
        if (!t)
            return;
        IndField f = ind_text("sprintfdata", hex.c_str());
        ind_fill(&line, t, &f, 1, SPP_LINE_MAX);
    }
    // Sent by pointer and length, without the string's NUL.
    send_carplay_bytes(line.data(), line.size());
}

// ---------------------------------------------------------------------------
// Projection link.

void send_uuid_start()
{
    std::string line;
    if (ind_build(&line, IND_UUID_START, {}))
        ind_out_2nd(__func__, line);
}

void send_uuid(const char *uuid)
{
    DLOGD("%s : %s", __func__, uuid ? uuid : "");
    std::string line;
    if (ind_build(&line, IND_UUID, {ind_text("uuid", uuid)}))
        ind_out_2nd(__func__, line);
}

void send_uuid_end()
{
    std::string line;
    if (ind_build(&line, IND_UUID_END, {}))
        ind_out_2nd(__func__, line);
}

void send_carplay_pairmode(int pairState, const char *addrText)
{
    DLOGD("%s state(%d) addr(%s)", __func__, pairState, addrText ? addrText : "");
    std::string line;
    if (ind_build(&line, IND_CARPLAY_PAIRMODE, {ind_num("pairState", pairState), ind_text("addr", addrText)}))
        ind_out_2nd(__func__, line);
}

void send_androidauto_connect()
{
    ind_out_2nd(__func__, "AA");
}

void send_zj50_carplay_connected()
{
    if (cmd_link_mode() != LINK_MODE_BRIDGE) {
        DLOGD("%s  not zj 5.0", __func__);
        return;
    }
    char addr[CUR_DEV_ADDR_SIZE + 8] = {0};
    const BdAddr *local = get_local_addr();
    // Without a local address the buffer stays empty and the line is still sent. With an Apple
    // phone type and the paired flag '0' it reads "IS10IE".
    if (local)
        addr_to_str(addr, local);
    std::string line = "IS";
    line += g_phonetype == PHONE_TYPE_APPLE ? '1' : '0';
    line += g_pairedFlag;
    line += addr;
    line += "IE";
    send_carplay_ind(line.c_str());
}

// ---------------------------------------------------------------------------
// Versions.

void send_version_date()
{
    BuildStamp st = build_stamp();
    const bool chipB = g_chipVersion.load(std::memory_order_relaxed) == CHIP_VERSION_B;
    const bool debug = get_btdebug() == 1;
    const char *fmt = chipB ? (debug ? "RE2161_DEBUG_%s/%02d/%s:%s(%04X:%02X:%06lX)"
                                     : "RE2161_V5.0_%s/%02d/%s:%s(%04X:%02X:%06lX)")
                            : (debug ? "DO1161_DEBUG_%s/%02d/%s:%s(%04X:%02X:%06lX)"
                                     : "DO1161_V4.2_%s/%02d/%s:%s(%04X:%02X:%06lX)");
    const BdAddr *a = get_local_addr();
    BdAddr zero{};
    // An unknown local address is printed as zeros, "(0000:00:000000)", so the version line keeps
    // its shape. With a stamp of 7 March 2024, 10:20:30, the date part reads
    // "2024/03/07:10:20:30".
    if (!a)
        a = &zero;
    char text[256];
    snprintf(text, sizeof text, fmt, st.year.c_str(), st.month, st.day.c_str(), st.time.c_str(), (unsigned)a->nap,
             (unsigned)a->uap, (unsigned long)a->lap);
    DLOGD("%s %s", __func__, text);
    std::string line;
    if (ind_build(&line, IND_VERSION, {ind_text("version", text)}))
        ind_out_both(__func__, line);
}

void send_carplay_version_date_old()
{
    BuildStamp st = build_stamp();
    int debug = get_btdebug();
    char text[256];
    // The value 1 selects the debug text; other values are printed right after RELEASE, so 0 gives
    // "RELEASE0".
    if (debug == 1)
        snprintf(text, sizeof text, "DOVRA_8761ATV_DEBUG/%s:%02d:%s:%s", st.year.c_str(), st.month,
                 st.day.c_str(), st.time.c_str());
    else
        snprintf(text, sizeof text, "DOVRA_8761ATV_RELEASE%d/%s:%02d:%s:%s", debug, st.year.c_str(), st.month,
                 st.day.c_str(), st.time.c_str());
    std::string line;
    if (ind_build(&line, IND_VERSION, {ind_text("version", text)}))
        ind_out_2nd(__func__, line);
}

void send_carplay_version_date()
{
    std::string line = cmd_link_mode() == LINK_MODE_BRIDGE ? std::string("VS") + BRIDGE_VERSION
                                                          : std::string("BV") + cmd_carplay_bv_id();
    send_carplay_ind(line.c_str());
}

// ---------------------------------------------------------------------------
// Music.

void send_music_info(SongInfo info)
{
    // The record came by value, so ending the texts here changes the local copy and not the
    // caller's. It must precede blank_ends, which reads up to a NUL.
    info.title[SONG_TEXT_SIZE - 1] = 0;
    info.artist[SONG_TEXT_SIZE - 1] = 0;
    info.album[SONG_TEXT_SIZE - 1] = 0;
    std::string line = "MI";
    line += blank_ends(info.title);
    line += s_sep;
    line += blank_ends(info.artist);
    // An empty album leaves out its "-#" mark too. Title "A", artist "B", album "C", 1000 ms,
    // track 2 of 9 gives "MIA", FF, "B-#C", FF, "1000", FF, "2", FF, "9".
    if (info.album[0]) {
        line += "-#";
        line += blank_ends(info.album);
    }
    char nums[64];
    // Three separators and three 32-bit numbers of up to ten digits take 33 characters, so the
    // 64-byte buffer does not cut them.
    snprintf(nums, sizeof nums, "%c%u%c%u%c%u", s_sep, (unsigned)info.playingTimeMs, s_sep, (unsigned)info.trackNumber,
             s_sep, (unsigned)info.totalTracks);
    line += nums;
    send_ind(line.c_str());
}

void send_play_position(PlayStatusInfo info)
{
    char text[PLAY_POSITION_MAX + 1];
    snprintf(text, sizeof text, "MP%u%c%u%c%u", (unsigned)info.songLength, s_sep, (unsigned)info.songPosition, s_sep,
             (unsigned)info.playStatus);
    send_ind(text);
}

// ---------------------------------------------------------------------------
// Factory test address file.

int TestMode_file(const char *path)
{
    FILE *f = path ? fopen(path, "r") : nullptr;
    if (!f)
        return 0;
    char line[TEST_LINE_MAX + 1];
    line[0] = 0;
    if (!fgets(line, sizeof line, f))
        line[0] = 0;
    fclose(f);
    // Ends the line at the first CR or LF, so files with either line ending give the same length
    // for the checks below.
    size_t len = strcspn(line, "\r\n");
    line[len] = 0;
    if (g_bBtInitFlag.load(std::memory_order_acquire) != 1) {
        DLOGE("%s error: cur init failed, so return", __func__);
        return 1;
    }
    if (len == 0) {
        DLOGE("%s error: not find File data\n", __func__);
        return 1;
    }
    if (len < BD_ADDR_TEXT_LEN) {
        DLOGE("%s error: Read test fail data error, [%d]%s", __func__, (int)len, line);
        return 1;
    }
    char addrText[BD_ADDR_TEXT_LEN + 1];
    memcpy(addrText, line, BD_ADDR_TEXT_LEN);
    addrText[BD_ADDR_TEXT_LEN] = 0;
    if (len == BD_ADDR_TEXT_LEN) {
        DLOGD("Addr(%s)", addrText);
    } else {
        // One character after the address is skipped whatever it is, so the address followed by
        // ",12345" stores "12345". A separator with nothing after it stores an empty number, while
        // an address alone leaves the earlier number in place.
        const char *number = len > BD_ADDR_TEXT_LEN + 1 ? line + BD_ADDR_TEXT_LEN + 1 : "";
        ind_copy(g_testNumber, sizeof g_testNumber, number);
        DLOGD("Addr(%s), Number(%s)", addrText, g_testNumber);
    }
    // Set before the address is parsed, so test mode is on even if str_to_addr then refuses the
    // text.
    g_testMode = 1;
    BdAddr a{};
    if (str_to_addr(&a, addrText) != 1)
        return 1;
    hfp_connect(a.lap, addr_uapnap_word(&a), 1);
    return 1;
}
