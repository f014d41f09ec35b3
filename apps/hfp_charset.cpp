// AT+CSCS negotiation: the phone's list is asked for at connect, a set is
// picked by a fixed preference and selected, and the next "OK" or "ERROR"
// decides it. The answers are not matched to the command that caused them,
// so the first one after a selection was queued (often the query's own
// "OK") is taken as its outcome.
#include "apps/hfp_charset.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "apps/hfp_app.h"
#include "apps/hfp_inst.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/text_utils.h"
#include "drivers/scheduler/sched.h"

PbDataInfo pb_dataInfo{};
std::atomic<uint8_t> cmd_type{CMD_IDLE};

namespace {

constexpr uint32_t CSCS_COMMAND_WAIT_US = 10000000;
constexpr unsigned MOTOROLA_PAUSE_MS = 1000;
constexpr size_t AT_COMMAND_MAX = 126;
constexpr int AT_TOO_LONG = 255;
constexpr int AT_NOT_CONNECTED = 254;
constexpr int PHONE_ME525 = 803;

// Indexed by PB_CHARSET_*. Entry 0 is null, so an index must be range-checked first, as
// PhoneBook_CscsSetting does.
const char *const PhoneBook_CscsTable[PB_CHARSET_COUNT] = {
    nullptr,
    "AT+CSCS=\"PCCP437\"",
    "AT+CSCS=\"ASCII\"",
    "AT+CSCS=\"IRA\"",
    "AT+CSCS=\"GSM\"",
    "AT+CSCS=\"UTF-8\"",
    "AT+CSCS=\"UCS2\"",
    "AT+CSCS=\"UTF-16\"",
};

// "UCS2" and "UTF-8" written in UCS2 hex, as a phone already talking UCS2
// lists and expects them.
const char UCS2_NAME_IN_UCS2[] = "\"0055004300530032\"";
const char UTF8_IN_UCS2_COMMAND[] = "AT+CSCS=\"005500540046002D0038\"";

struct ListedRow {
    const char *name;
    uint8_t set;
};
// Used for the fallback set only. Names without a row here, such as "PCCP437" or "ASCII", give
// PB_CHARSET_NONE.
const ListedRow kListed[] = {
    {"IRA", PB_CHARSET_IRA},
    {"GSM", PB_CHARSET_GSM},
    {"UTF-8", PB_CHARSET_UTF8},
    {"UCS2", PB_CHARSET_UCS2},
};

// Preference among the listed sets, first match wins.
const ListedRow kPreference[] = {
    {"UTF-8", PB_CHARSET_UTF8},
    {"UCS2", PB_CHARSET_UCS2},
    {"GSM", PB_CHARSET_GSM},
    {"PCCP437", PB_CHARSET_PCCP437},
    {"ASCII", PB_CHARSET_ASCII},
};

TimerId s_commandTimer = TIMER_ID_NONE;   // scheduler thread only
uint8_t s_listedSet = PB_CHARSET_NONE;    // fallback when a selection is refused

std::mutex s_senderLock;

void cancel_command_timer()
{
    if (s_commandTimer != TIMER_ID_NONE)
        sched_cancel_timer(s_commandTimer, nullptr, nullptr);
    s_commandTimer = TIMER_ID_NONE;
}

// No answer came within 10 s of a selection: the set is forgotten and the state returns to idle,
// so that a later PhoneBook_Query_Setting starts afresh.
void phonebook_overtime_handle(uint16_t, void *)
{
    s_commandTimer = TIMER_ID_NONE;
    uint8_t c = cmd_type.load();
    DLOGD("%s cmd_type = %d!\n", __func__, c);
    if (c >= CMD_PHONEBOOK_CSCS_SET_QUERY && c <= CMD_PHONEBOOK_CSCS_SET_LAST)
        pb_dataInfo.decodeTyp.store(PB_CHARSET_NONE);
    cmd_type.store(CMD_IDLE);
}

// The first quoted set name of the answer as a set number.
uint8_t listed_set(const std::string &text)
{
    // Only the first name counts: a list of "GSM","UCS2" gives PB_CHARSET_GSM. A missing quote
    // gives PB_CHARSET_NONE.
    size_t open = text.find('"');
    if (open == std::string::npos)
        return PB_CHARSET_NONE;
    size_t close = text.find('"', open + 1);
    if (close == std::string::npos)
        return PB_CHARSET_NONE;
    std::string name = text.substr(open + 1, close - open - 1);
    for (const ListedRow &r : kListed)
        if (name == r.name)
            return r.set;
    return PB_CHARSET_NONE;
}

} // namespace

std::mutex &pb_sender_lock()
{
    return s_senderLock;
}

// Also ends the outstanding state that a UCS2 selection leaves behind, so it has to run before
// PhoneBook_Query_Setting on a new connection.
void phonebook_reset()
{
    cancel_command_timer();
    cmd_type.store(CMD_IDLE);
    pb_dataInfo.decodeTyp.store(PB_CHARSET_NONE);
    s_listedSet = PB_CHARSET_NONE;
    pbap_SetDownplace(DOWN_IDLE);
}

void phonebook_deinit()
{
    cancel_command_timer();
    cmd_type.store(CMD_IDLE);
}

void PhoneBook_Query_Setting()
{
    // Idle means no negotiation is open, so the old set is dropped and a new query begins. Outside
    // idle, a set already agreed is kept and the query state is not entered.
    if (cmd_type.load() == CMD_IDLE)
        pb_dataInfo.decodeTyp.store(PB_CHARSET_NONE);
    if (pb_dataInfo.decodeTyp.load() != PB_CHARSET_NONE)
        return;
    DLOGD("%s ", __func__);
    cmd_type.store(CMD_PHONEBOOK_CSCS_SET_QUERY);
}

// Takes the phone's list while the query is open, remembers its first set as fallback, and selects
// the preferred one. cmd_type then carries the chosen set until phonebook_OK_handle or
// phonebook_ATError_handle settles it.
void phonebook_AtCscs_handle(const char *text, int length)
{
    uint8_t c = cmd_type.load();
    if (c != CMD_PHONEBOOK_CSCS_SET_QUERY) {
        DLOGE("%s error: cmd_type(%d)", __func__, c);
        return;
    }
    std::string unit = text && length > 0 ? std::string(text, strnlen(text, (size_t)length)) : std::string();
    s_listedSet = listed_set(unit);
    uint8_t decode = pb_dataInfo.decodeTyp.load();
    DLOGD("%s pcDataInfo(%s) decodeTyp(%d)", __func__, unit.c_str(), decode);
    // A set can already be present here because an "ERROR" during the query stores the fallback
    // and leaves the query open. Only a UCS2 phone that lists its names in UCS2 hex then gets a
    // new selection, for UTF-8.
    if (decode != PB_CHARSET_NONE) {
        if (decode == PB_CHARSET_UCS2 && unit.find(UCS2_NAME_IN_UCS2) != std::string::npos) {
            // Motorola phones want a pause before the selection.
            hfp_sleep_ms(MOTOROLA_PAUSE_MS);
            cmd_type.store(PB_CHARSET_UTF8 + 1);
            AT_sendATCmd(UTF8_IN_UCS2_COMMAND);
        }
        return;
    }
    if (unit.empty()) {
        DLOGE("%s error: decode idle erro!\n", __func__);
        return;
    }
    int set = PB_CHARSET_NONE;
    // This phone type gets UTF-8 whatever it lists.
    if (g_phonetype == PHONE_ME525) {
        set = PB_CHARSET_UTF8;
    } else {
        // The order of kPreference decides, not the phone's: with "GSM" and "UCS2" listed, UCS2 is
        // chosen and cmd_type becomes 7.
        for (const ListedRow &r : kPreference) {
            if (has_at_token(unit.c_str(), r.name, (int)unit.size())) {
                set = r.set;
                break;
            }
        }
    }
    if (set == PB_CHARSET_NONE)
        return;
    // Set before the command is queued, so the answer finds the selection it belongs to.
    cmd_type.store((uint8_t)(set + 1));
    PhoneBook_CscsSetting(set);
}

void phonebook_OK_handle()
{
    uint8_t c = cmd_type.load();
    DLOGD("%s cmd_type = %d", __func__, c);
    cancel_command_timer();
    if (c == PB_CHARSET_UCS2 + 1) {
        // A UCS2 phone keeps the selection outstanding: later lists are
        // refused until the next connect.
        pb_dataInfo.decodeTyp.store(PB_CHARSET_UCS2);
        DLOGD("%s set decodeTyp = %d, cmd_type stays %d\n", __func__, PB_CHARSET_UCS2, c);
        return;
    }
    // For UTF-8 cmd_type is 6, so "OK" stores set 5 and returns to idle. The query state, 1, is
    // below this range and stays open.
    if (c >= CMD_PHONEBOOK_CSCS_SET && c <= CMD_PHONEBOOK_CSCS_SET_LAST) {
        pb_dataInfo.decodeTyp.store((uint8_t)(c - 1));
        DLOGD("%s set decodeTyp = %d!\n", __func__, c - 1);
        cmd_type.store(CMD_IDLE);
    }
}

// A refused selection falls back to the first set the phone listed and goes idle. An error during
// the query stores the same fallback but keeps the query open, and for UCS2 both cmd_type and
// decodeTyp stay as they are.
void phonebook_ATError_handle()
{
    uint8_t c = cmd_type.load();
    if (c == CMD_IDLE)
        return;
    DLOGD("%s ERROR cmd_type: %d\n", __func__, c);
    cancel_command_timer();
    if (c == CMD_PHONEBOOK_CSCS_SET_QUERY) {
        pb_dataInfo.decodeTyp.store(s_listedSet);
        DLOGE("%s error: CMD_PHONEBOOK_CSCS_SET_QUERY", __func__);
    } else if (c == PB_CHARSET_UCS2 + 1) {
        DLOGD("%s g_phonetype:%d g_download_type:%d", __func__, g_phonetype, pbap_GetDownplace());
    } else if (c >= CMD_PHONEBOOK_CSCS_SET && c <= CMD_PHONEBOOK_CSCS_SET_LAST) {
        pb_dataInfo.decodeTyp.store(s_listedSet);
        cmd_type.store(CMD_IDLE);
        DLOGE("%s error: error phone book set download type", __func__);
    }
}

void phonebook_msg_handle(const char *text, int length)
{
    int n = text && length > 0 ? (int)strnlen(text, (size_t)length) : 0;
    DLOGD("%s not read: %.*s", __func__, n, text ? text : "");
}

void PhoneBook_CscsSetting(int set)
{
    DLOGD("%s PhoneBook_CscsSetting:%d\n", __func__, set);
    // The range check keeps the null entry 0 out. A set outside it sends nothing, yet the timer
    // below is restarted all the same.
    if (set >= PB_CHARSET_PCCP437 && set <= PB_CHARSET_UTF16)
        AT_sendATCmd(PhoneBook_CscsTable[set]);
    cancel_command_timer();
    s_commandTimer = sched_add_timer(CSCS_COMMAND_WAIT_US, phonebook_overtime_handle, 0, nullptr);
}

int AT_sendATCmd(const char *text)
{
    size_t len = text ? strlen(text) : 0;
    if (!text || len > AT_COMMAND_MAX)
        return AT_TOO_LONG;
    if (!hfp_IsConnected())
        return AT_NOT_CONNECTED;
    // 126 characters, the CR and the terminator fill these 128 bytes exactly, which is why longer
    // text is refused above.
    char line[AT_COMMAND_MAX + 2];
    memcpy(line, text, len);
    line[len] = '\r';
    line[len + 1] = 0;
    DLOGD("%s %s", __func__, text);
    at_send_cmd(line);
    return (int)len + 1;
}

// Acts on the end marker only: smaller indexes return 0 without effect, and the entry is ignored.
int send_pbdataToArm(const void *entry, uint32_t index)
{
    (void)entry;
    if (index > DOVRA_PHONEBOOK_OVER) {
        DLOGE("%s nIndex != DOVRA_PHONEBOOK_OVER", __func__);
        return 0;
    }
    std::lock_guard<std::mutex> g(s_senderLock);
    // The download type is reset along with the report, so a second end marker finds DOWN_IDLE and
    // sends nothing.
    if (index == DOVRA_PHONEBOOK_OVER && pbap_GetDownplace() != DOWN_IDLE) {
        DLOGD("%s --Clear the book type --", __func__);
        pbap_SetDownplace(DOWN_IDLE);
        send_phone_book_done();
    }
    return 0;
}
