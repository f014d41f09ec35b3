// Result lines of the phone that the hands-free manager hands over as text:
// the final results move the AT command sender on, +CLIP and +CCWA carry
// numbers, +CGMI and +CGMM name the phone model whose workarounds the other
// handlers apply, and the phone's C2C requests are answered. Each unit is
// read up to its NUL or its length, whichever comes first.
#include <cstdio>
#include <cstring>
#include <string>

#include "apps/hfp_charset.h"
#include "apps/hfp_handlers.h"
#include "apps/hfp_inst.h"
#include "apps/spp_app.h"
#include "core/command_channel.h"
#include "core/config_store.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "core/text_utils.h"

namespace {

// Turns one text unit from the phone into a token and acts on it. handleHfAtCmdInd makes a bounded
// copy, HfGetAtToken walks kTokens for the first row that fits, and a switch runs the handler for
// the code found. Final results go to the command sender and the phonebook; the other handlers
// update the instance, report calls or answer through at_send_cmd. g_phonetype links separate
// units: the maker reply sets it, the model reply refines it, and the OK handler depends on it.
// Handlers store under hfp_lock and call the reporters with it released.
enum AtToken : uint8_t {
    TOK_BINP = 2,
    TOK_BRSF = 4,
    TOK_BVRA = 9,
    TOK_CHLD = 10,
    TOK_CCWA = 11,
    TOK_CIEV = 16,
    TOK_CIND_TEST = 17,
    TOK_CIND = 18,
    TOK_CLIP = 21,
    TOK_OK = 50,
    TOK_ERROR = 51,
    TOK_RING = 52,
    TOK_CPBR = 53,
    TOK_CSCS = 54,
    TOK_CGMI = 55,
    TOK_CGMM = 57,
    TOK_CSR = 81,
    TOK_CSRSMS = 90,
    TOK_CSRGETSMS = 91,
    TOK_CSRTXT = 92,
    TOK_CSRSF = 93,
    TOK_CSRBATT = 94,
    TOK_CSRFN = 95,
    TOK_NONE = 255,
};

// What follows the token's text: nothing, or two numbers "n,m".
enum Tail : uint8_t { TAIL_NONE, TAIL_TWO_NUMBERS };

struct TokenRow {
    // Must be in upper case: HfMatchAtChar raises the phone's letter and compares it with this one
    // as it stands.
    const char *text;
    uint8_t code;
    Tail tail;
};

// First match wins: "+CIND:(" is tried before "+CIND:" with its numbers.
const TokenRow kTokens[] = {
    {"OK", TOK_OK, TAIL_NONE},
    {"ERROR", TOK_ERROR, TAIL_NONE},
    {"RING", TOK_RING, TAIL_NONE},
    {"+CPBR", TOK_CPBR, TAIL_NONE},
    {"+CSCS", TOK_CSCS, TAIL_NONE},
    {"+CGMI", TOK_CGMI, TAIL_NONE},
    {"+CGMM", TOK_CGMM, TAIL_NONE},
    {"+BINP", TOK_BINP, TAIL_NONE},
    {"+BRSF", TOK_BRSF, TAIL_NONE},
    {"+BVRA", TOK_BVRA, TAIL_NONE},
    {"+CHLD", TOK_CHLD, TAIL_NONE},
    {"+CCWA", TOK_CCWA, TAIL_NONE},
    {"+CIEV:", TOK_CIEV, TAIL_TWO_NUMBERS},
    {"+CIND:(", TOK_CIND_TEST, TAIL_NONE},
    {"+CIND:", TOK_CIND, TAIL_TWO_NUMBERS},
    {"+CLIP:", TOK_CLIP, TAIL_NONE},
    {"+CSR:", TOK_CSR, TAIL_NONE},
    {"+CSRSMS:", TOK_CSRSMS, TAIL_NONE},
    {"+CSRGETSMS:", TOK_CSRGETSMS, TAIL_NONE},
    {"+CSRTXT:", TOK_CSRTXT, TAIL_NONE},
    {"+CSRSF:", TOK_CSRSF, TAIL_NONE},
    {"+CSRBATT?", TOK_CSRBATT, TAIL_NONE},
    {"+CSRFN:", TOK_CSRFN, TAIL_NONE},
};

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void skip_blanks(const char **cursor, int *count)
{
    while (blank(**cursor)) {
        (*cursor)++;
        (*count)++;
    }
}

// ---- phone models ------------------------------------------------------------

constexpr int PHONE_SAMSUNG = 1;
constexpr int PHONE_XIAOMI = 9;
constexpr int PHONE_MOTOROLA = 8;

struct ModelRow {
    const char *name;
    int code;
    int onlyAfter; // the code must already be this; 0 for any
};

const ModelRow kMakers[] = {
    {"Samsung", 1, 0}, {"SAMSUNG", 1, 0}, {"samsung", 1, 0}, {"lenovo", 2, 0}, {"HTC", 3, 0},
    {"htc", 3, 0},     {"MTK1", 5, 0},    {"Xiaomi", 9, 0},  {"GiONEE", 10, 0}, {"Meizu", 11, 0},
};

// Rows with a third value need the maker reply to have come first: GT-I9000 turns type 1 into 101
// and leaves any other type alone.
const ModelRow kModelsFirst[] = {
    {"GT-I5508", 1, 0},        {"GT-I9000", 101, PHONE_SAMSUNG}, {"vivo X1", 1501, 0},
    {"HUAWEI T8951", 1303, 0}, {"GT-I9100G", 103, PHONE_SAMSUNG}, {"SCH-i589", 104, PHONE_SAMSUNG},
    {"GT-S5830i", 105, 0},     {"SM-G9350", 106, 0},             {"2013022", 901, PHONE_XIAOMI},
    {"2013023", 901, PHONE_XIAOMI}, {"M9", 1101, 0},             {"ThL T3", 1201, 0},
    {"G520-5000", 1301, 0},    {"V976", 1401, 0},                {"CO688C", 9901, 0},
    {"E15i", 401, 0},          {"C5-00", 1802, 0},
};

const ModelRow kModelsMotorola[] = {
    {"XT910", 801, 0},
    {"ME501", 802, 0},
    {"ME525+", 803, 0},
};

const ModelRow kModelsSecond[] = {
    {"DOOV S1", 1702, 0},      {"vivo S7", 1502, 0},     {"vivo S7i(t)", 1502, 0},
    {"DOOV_D3", 1701, 0},      {"Lenovo A789", 201, 0},  {"Lenovo A530", 202, 0},
    {"Lenovo A628t", 203, 0},  {"C8500", 1304, 0},       {"G9", 9902, 0},
};

template <size_t N> const ModelRow *find_model(const ModelRow (&rows)[N], const std::string &unit)
{
    for (const ModelRow &r : rows)
        if (has_at_token(unit.c_str(), r.name, (int)unit.size()))
            return &r;
    return nullptr;
}

int maker_code(const std::string &unit)
{
    // "Apple" stands first among the later entries and may stand anywhere.
    for (const ModelRow &r : kMakers)
        if (has_at_token(unit.c_str(), r.name, (int)unit.size()))
            return r.code;
    if (unit.find("Apple") != std::string::npos)
        return PHONE_TYPE_APPLE;
    if (has_at_token(unit.c_str(), "HUAWEI", (int)unit.size()))
        return 13;
    return 0;
}

// Refines the type in code and returns it unchanged if nothing fits. From 1, GT-I9000 gives 101;
// from 0 it stays 0. From 8, XT910 gives 801.
int model_code(int code, const std::string &unit)
{
    bool firstSet = false;
    if (const ModelRow *r = find_model(kModelsFirst, unit)) {
        if (r->onlyAfter == 0 || r->onlyAfter == code) {
            code = r->code;
            firstSet = true;
            if (code == 106)
                DLOGD("%s Find SM-G9350", "HfCgmmHandler");
        }
    }
    if (!firstSet && code == PHONE_MOTOROLA) {
        if (const ModelRow *r = find_model(kModelsMotorola, unit))
            code = r->code;
        // An unlisted Motorola model keeps 8, and the second table is not consulted.
        return code;
    }
    // Reached after a hit in the first table as well, and a match here replaces that code.
    if (const ModelRow *r = find_model(kModelsSecond, unit)) {
        code = r->code;
        if (code == 203)
            DLOGD("%s find Lenovo A628t", "HfCgmmHandler");
    }
    return code;
}

// ---- handlers -------------------------------------------------------------------

void on_ok()
{
    HfpAppInst *inst = g_instData_hfp.load();
    // Decided under the lock and acted on after it, because send_hfp_call_status takes the lock
    // itself.
    bool ends = false;
    if (inst) {
        HfpGuard g(hfp_lock());
        // An Apple phone answers the call-list query for a second call that
        // is gone with a bare "OK": the call has ended.
        if (clcc_process && inst->b_call_another == 3 && g_phonetype == PHONE_TYPE_APPLE) {
            DLOGE("%s error: because cur clcc error, so set hungup", "handleHfAtCmdInd");
            hfp_other_call_cancel_locked();
            ends = true;
        }
    }
    if (ends) {
        // Runs ahead of the hang-up report, which clears b_call_another and the other number.
        OtherCallFunc(0, nullptr);
        send_hfp_call_status(DOVRA_HANGUP, nullptr);
    }
    at_send_ok();
    phonebook_OK_handle();
}

void on_brsf(HfpAppInst *inst, const char *rest)
{
    uint32_t v = 0;
    // Everything but digits is passed over, so the colon and blanks need no parsing of their own:
    // ": 871" up to the carriage return builds 8, 87, 871.
    for (const char *p = rest; *p && *p != '\r'; p++)
        if (*p >= '0' && *p <= '9')
            v = v * 10 + (uint32_t)(*p - '0');
    HfpGuard g(hfp_lock());
    inst->agFeatures = v;
}

// Reports an incoming call with its number. A phone repeats +CLIP while it rings, so a number
// already kept in callNumber ends the handling early; the hang-up report empties that field for
// the next call.
void on_clip(HfpAppInst *inst, const std::string &unit)
{
    {
        HfpGuard g(hfp_lock());
        hfp_slot_cancel_locked(HFP_SLOT_CLIP);
        if (inst->callNumber[0]) {
            DLOGD("%s Already Send Incomming Number, so return", "handleHfAtCmdInd");
            return;
        }
    }
    int pos = 0;
    int len = get_at_value(unit.c_str(), "+CLIP:", (int)unit.size(), &pos);
    if (getHfpAudio_state() == HFP_AUDIO_ON)
        send_hfp_audio_status(HFP_AUDIO_STATUS_CAR);
    char num[HFP_CALL_NUMBER_SIZE] = {};
    // The value's position counts from the key.
    size_t key = unit.find("+CLIP:");
    // The key may stand after leading characters, so its offset is added: with the key at 2 and
    // pos at 8, the value starts at 10. The length, the key and the position are checked before
    // the pointer is formed.
    if (len != 255 && len > 0 && key != std::string::npos && pos >= 0 && key + (size_t)pos < unit.size()) {
        const char *v = unit.c_str() + key + pos;
        char c = v[0];
        if ((c >= '0' && c <= '9') || c == '#' || c == '*' || c == '+') {
            size_t n = (size_t)len < sizeof num - 1 ? (size_t)len : sizeof num - 1;
            n = strnlen(v, n);
            memcpy(num, v, n);
        }
    }
    if (num[0]) {
        {
            HfpGuard g(hfp_lock());
            memcpy(inst->callNumber, num, sizeof num);
        }
        send_hfp_call_status(DOVRA_INCOMING, num);
    } else {
        // This text is not kept in callNumber, so a later +CLIP with a real number is still
        // reported.
        send_hfp_call_status(DOVRA_INCOMING, "unknown");
    }
    HfpGuard g(hfp_lock());
    // send_hfp_call_status returns early while a hang-up is pending and leaves b_talking as it
    // was. The state is made up for here, unless a second call is in play.
    if (inst->b_call_another == 0 && inst->b_talking.load() != HF_CALLSTATUS_INCOMMING)
        inst->b_talking.store(HF_CALLSTATUS_INCOMMING);
}

// Takes the unit by value because it shortens its copy. The lock is held to the end, through both
// early returns, so the calls in between are the _locked ones.
void on_ccwa(HfpAppInst *inst, std::string unit)
{
    DLOGD("%s BEEP - call waiting...\n", "handleHfAtCmdInd");
    if (!unit.empty())
        unit.pop_back();
    HfpGuard g(hfp_lock());
    inst->b_call_another = 3;
    // A hang-up of the first call still pending is abandoned.
    hfp_slot_cancel_locked(HFP_SLOT_HANGUP);
    hfp_slot_cancel_locked(HFP_SLOT_HANGUP_QUARTER);
    hfp_other_call_cancel_locked();
    SendOtherCallNumber = 1;
    // Scheduled before the number is looked for, so OtherCallFunc is due one second later (1000000
    // us) even if the unit has no quoted number.
    sched_add_timer(1000000, OtherCallFunc, 0, nullptr);
    size_t open = unit.find('"');
    if (open == std::string::npos) {
        DLOGD("%s ccwa \" not found\n", "handleHfAtCmdInd");
        return;
    }
    size_t close = unit.find('"', open + 1);
    if (close == std::string::npos) {
        DLOGD("%s ccwa second \" not found\n", "handleHfAtCmdInd");
        return;
    }
    // For +CCWA: "5551234",129 the quotes are at 7 and 15, so n is 15 - 7 - 1 = 7. Longer numbers
    // are cut to the limit below.
    size_t n = close - open - 1;
    if (n > HFP_OTHER_NUMBER_MAX)
        n = HFP_OTHER_NUMBER_MAX;
    memcpy(inst->otherNumber, unit.data() + open + 1, n);
    inst->otherNumber[n] = 0;
    inst->otherNumberLen = (uint8_t)strlen(inst->otherNumber);
}

const uint8_t kProjectionUuid[SPP_UUID_SIZE] = {0x00, 0x00, 0x00, 0x00, 0xDE, 0xCA, 0xFA, 0xDE,
                                                0xDE, 0xCA, 0xDE, 0xAF, 0xDE, 0xCA, 0xCA, 0xFE};

void on_cgmi(const std::string &unit)
{
    DLOGD("%s CGMI(%s)", "handleHfAtCmdInd", unit.c_str());
    int code = maker_code(unit);
    {
        HfpGuard g(hfp_lock());
        g_phonetype = code;
    }
    if (code == PHONE_TYPE_APPLE) {
        // In bridge mode the SPP channel is opened. Otherwise the UUIDs go out if the reported
        // flag is set: the exchange takes the flag, so a repeated maker reply finds it 0 until it
        // is set again.
        if (get_link_mode() == LINK_MODE_BRIDGE) {
            // The projection channel's own connected flag belongs to the SPP
            // application; its connect refuses a second channel itself.
            BdAddr a{};
            get_cur_addr(&a);
            connect_spp_uuid(a, kProjectionUuid);
        } else if (hfp_connect_reported[1].exchange(0)) {
            DLOGD("%s becasue cur talking linker so send UUID", "handleHfAtCmdInd");
            send_hfp_apple_uuids();
        }
    }
    // Not in kMakers, so it is looked for after the lookup's result has been stored and replaces
    // it. The phonebook's character set changes with it.
    if (has_at_token(unit.c_str(), "motorola", (int)unit.size())) {
        HfpGuard g(hfp_lock());
        g_phonetype = PHONE_MOTOROLA;
        pb_dataInfo.decodeTyp.store(PB_CHARSET_UCS2);
    }
    DLOGD("%s phonetype(%d)", "handleHfAtCmdInd", g_phonetype);
}

void on_cgmm(const std::string &unit)
{
    HfpGuard g(hfp_lock());
    g_phonetype = model_code(g_phonetype, unit);
    DLOGD("%s  g_phonetype=%d", "handleHfAtCmdInd", g_phonetype);
}

void on_csrfn(HfpAppInst *inst, const std::string &unit)
{
    for (char c : unit) {
        if (c == '\r')
            break;
        DLOGD("%s %c", "handleHfAtCmdInd", c);
    }
    size_t at = unit.find("(6,");
    // "(6," is three characters, so the digit stands at at + 3: in +CSRFN:(6,2) the bracket is at
    // 7 and the digit 2 at 10. A unit that ends before it is ignored.
    if (at == std::string::npos || at + 3 >= unit.size())
        return;
    char d = unit[at + 3];
    if (d < '0' || d > '9')
        return;
    int codec = d - '0';
    bool free;
    {
        HfpGuard g(hfp_lock());
        HfpConnRecord *r = hfp_active_record(inst);
        // The codec can be stored while no audio link is open. With one open it is left as it is,
        // and the phone gets 0 as the answer.
        free = !r || r->scoHandle == HFP_SCO_NONE;
        if (free)
            inst->c2cAudioCodec = (uint8_t)codec;
    }
    if (free) {
        hfp_post(hfBuildSetC2CAudioCodecReq(0, (uint8_t)codec));
        sendAudioCodec(codec);
    } else {
        sendAudioCodec(0);
    }
}

} // namespace

int HfMatchAtChar(char ch, const char **cursor, int *count)
{
    char c = **cursor;
    if (c >= 'a' && c <= 'z')
        c = (char)(c - 'a' + 'A');
    if (c != ch)
        return 0;
    (*cursor)++;
    (*count)++;
    return 1;
}

// Up to three digits into a byte; as a byte the value wraps (a phone's
// indicator values are single digits).
int HfGetAtNumber(const char **cursor, uint8_t *value, int *count)
{
    const char *p = *cursor;
    if (*p < '0' || *p > '9')
        return 0;
    uint8_t v = 0;
    int digits = 0;
    // Stops after three digits and leaves a fourth unread: 1234 gives 123 with the cursor on the
    // 4.
    while (digits < 3 && *p >= '0' && *p <= '9') {
        // Cut to a byte at each step: 300 runs 3, 30, 44.
        v = (uint8_t)(v * 10 + (*p - '0'));
        p++;
        digits++;
    }
    *value = v;
    *count += digits;
    *cursor = p;
    return digits;
}

// Returns the code of the first row that fits the start of the text, or TOK_NONE. The outputs may
// be null and are written on a full match; first and second belong to rows with two numbers, so
// +CIEV: 2,1 gives 2 and 1. pos points past what was matched, and count includes the leading
// blanks.
int HfGetAtToken(const char *text, const char **pos, uint8_t *first, uint8_t *second, int *count)
{
    if (!text)
        return TOK_NONE;
    int lead = 0;
    const char *start = text;
    skip_blanks(&start, &lead);
    for (const TokenRow &row : kTokens) {
        const char *p = start;
        int n = lead;
        bool plus = row.text[0] == '+';
        bool ok = true;
        for (const char *t = row.text; *t; t++) {
            // Blanks are let through inside tokens that start with a plus; words such as OK must
            // stand unbroken.
            if (plus && t != row.text)
                skip_blanks(&p, &n);
            if (!HfMatchAtChar(*t, &p, &n)) {
                ok = false;
                break;
            }
        }
        if (!ok)
            continue;
        // A missing number or comma rejects the row, not just the numbers: +CIEV:5 ends as
        // TOK_NONE.
        if (row.tail == TAIL_TWO_NUMBERS) {
            uint8_t a = 0, b = 0;
            skip_blanks(&p, &n);
            if (!HfGetAtNumber(&p, &a, &n))
                continue;
            skip_blanks(&p, &n);
            if (!HfMatchAtChar(',', &p, &n))
                continue;
            skip_blanks(&p, &n);
            if (!HfGetAtNumber(&p, &b, &n))
                continue;
            if (first)
                *first = a;
            if (second)
                *second = b;
        }
        if (row.code == TOK_CSRSF)
            DLOGD("%s Received following CSRSF Reply:", __func__);
        if (pos)
            *pos = p;
        if (count)
            *count = n;
        return row.code;
    }
    return TOK_NONE;
}

void sendAudioCodec(int codec)
{
    char text[24];
    snprintf(text, sizeof text, "AT+CSRFN=(6,%d)\r", codec % 10);
    at_send_cmd(text);
    DLOGD("%s C2C AudioCodec (%d) returned\n", __func__, codec);
}

void handleHfAtCmdInd(void *prim)
{
    const HfAtCmdInd *ind = static_cast<const HfAtCmdInd *>(prim);
    if (!ind->text)
        return;
    // The copy gives the parsers the terminator they rely on, even when the text fills its whole
    // length.
    std::string unit(ind->text, strnlen(ind->text, ind->length));
    const char *rest = nullptr;
    int count = 0;
    int token = HfGetAtToken(unit.c_str(), &rest, nullptr, nullptr, &count);
    DLOGD("%s result[%d] Data[%d][%s]", __func__, token, (int)unit.size(), unit.c_str());
    HfpAppInst *inst = g_instData_hfp.load();
    switch (token) {
    case TOK_OK:
        on_ok();
        break;
    case TOK_ERROR:
        at_send_error();
        phonebook_ATError_handle();
        break;
    case TOK_CPBR:
        phonebook_msg_handle(unit.c_str(), (int)unit.size());
        break;
    case TOK_CSCS:
        DLOGD("%s CSCS(%s)", __func__, unit.c_str());
        phonebook_AtCscs_handle(unit.c_str(), (int)unit.size());
        break;
    case TOK_BRSF:
        if (inst)
            on_brsf(inst, rest);
        break;
    case TOK_BINP:
    case TOK_CSR:
    case TOK_CSRSMS:
    case TOK_CSRGETSMS:
    case TOK_CSRTXT:
        DLOGD("%s result %d", __func__, token);
        break;
    case TOK_BVRA: {
        const char *p = rest;
        while (*p == ':' || blank(*p))
            p++;
        if (*p == '1')
            DLOGD("%s HFG Voice Regognition enabled\n", __func__);
        else if (*p == '0')
            DLOGD("%s HFG Voice Recognition disabled\n", __func__);
        else
            DLOGD("%s BVRA command not supported", __func__);
        break;
    }
    case TOK_CLIP:
        if (inst)
            on_clip(inst, unit);
        break;
    case TOK_CCWA:
        if (inst)
            on_ccwa(inst, unit);
        break;
    case TOK_CGMI:
        on_cgmi(unit);
        break;
    case TOK_CGMM:
        on_cgmm(unit);
        break;
    case TOK_CSRBATT:
        if (inst) {
            uint8_t level;
            {
                HfpGuard g(hfp_lock());
                level = inst->c2cBatteryLevel;
            }
            char text[24];
            // The level is sent as one digit; the reset value 5 gives AT+CSRBATT=5.
            snprintf(text, sizeof text, "AT+CSRBATT=%d\r", level % 10);
            at_send_cmd(text);
            DLOGD("%s C2C battery level (%d) sent\n", __func__, level);
        }
        break;
    case TOK_CSRFN:
        if (inst)
            on_csrfn(inst, unit);
        break;
    // RING, +CIEV, +CIND and +CHLD are recognised but end here without action, like unknown text.
    default:
        break;
    }
}
