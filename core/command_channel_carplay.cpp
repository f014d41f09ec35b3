// Dispatch of the lines of the second pseudo-terminal, where the phone
// projection applications ask for link events and exchange SPP data.
#include <cstring>

#include "core/command_channel.h"
#include "core/command_channel_deps.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "core/text_utils.h"

namespace {

// Characters that open a scrambled "ZA" payload in link mode 1.
constexpr size_t ZA_SCRAMBLED_HEADER = 4;
// Room for a decoded payload and its terminator. After "AT#ZA" and the four header characters a
// line of 2046 leaves 2037 digits, which decode to 1018 bytes and a lone last digit.
constexpr size_t ZA_PLAIN_MAX = 2048;

typedef void (*CarplayAction)(const char *arg);

// One row of a dispatch table. When `code` is set, `atIndex` is not looked at. `trace` is a log
// format whose one %s takes the dispatcher's name; null means nothing is logged before the action
// runs.
struct CarplayCode {
    const char *code;   // literal code, or null to take the code of `atIndex`
    int atIndex;
    CarplayAction action;
    const char *trace;
};

// Outside link mode 1 the argument goes on untouched. In mode 1 the first four characters are
// skipped without being looked at, and the rest is hex text that is decoded and unscrambled first.
void carplay_za(const char *arg)
{
    if (cmd_link_mode() != LINK_MODE_SCRAMBLED) {
        ON_SPP_SEND_DATA(arg);
        return;
    }
    size_t len = strlen(arg);
    if (len < ZA_SCRAMBLED_HEADER) {
        DLOGE("%s error: ZA payload of %zu characters ignored", "on_at_carplay_command", len);
        return;
    }
    const char *hex = arg + ZA_SCRAMBLED_HEADER;
    int hexLen = (int)(len - ZA_SCRAMBLED_HEADER);
    uint8_t plain[ZA_PLAIN_MAX];
    memset(plain, 0, sizeof plain);
    // The line is at most 2046 characters, so the result always fits.
    if (hexLen / 2 + 1 >= (int)sizeof plain) {
        DLOGE("%s error: ZA payload of %d characters too long", "on_at_carplay_command", hexLen);
        return;
    }
    int n = spp_unscramble_from_hex(hex, plain, hexLen);
    if (n < 0)
        return;
    // With an odd digit count the decoder has put the lone last digit at plain[n], and the
    // terminator replaces it: 7 digits give n = 3.
    plain[n] = 0;
    ON_SPP_SEND_DATA((const char *)plain);
}

void carplay_sp(const char *arg)
{
    // A phone type other than Apple counts as Android Auto (2). The user is stored before the
    // connect request, so code that the request reaches already sees the new value.
    uint8_t user = g_phonetype == PHONE_TYPE_APPLE ? 1 : 2;
    g_sppUser.store(user, std::memory_order_relaxed);
    DLOGD("%s CONNECT_SPP_ADDRESS: %d", "on_at_carplay_command", user);
    ON_CONNECT_SPP_ADDRESS(arg);
}

void carplay_version_old(const char *)
{
    send_carplay_version_date_old();
}

void carplay_version(const char *)
{
    send_carplay_version_date();
}

void carplay_handshake(const char *arg)
{
    const char *challenge = cmd_zj_challenge();
    // The challenge may stand anywhere in the argument, in the same letter case. An empty one is
    // ruled out first because strstr finds an empty string in every text.
    if (challenge[0] && strstr(arg, challenge))
        send_carplay_ind(cmd_zj_reply());
}

// Link modes 0 and 1; the first code that prefixes the rest wins.
const CarplayCode k_carplayCodes[] = {
    {"VE", -1, ON_LOCAL_ADDRESS, "%s LOCAL_ADDRESS"},
    {"ZA", -1, carplay_za, "%s Android auto SPP_SEND_DATA"},
    {"SP", -1, carplay_sp, nullptr},
    {"SH", -1, ON_SPP_DISCONNECT, "%s SPP_DISCONNECT"},
    {"SG", -1, ON_SPP_SEND_DATA, "%s SPP_SEND_DATA"},
    {"CD", -1, ON_DISCONNECT_DEVICE, "%s DISCONNECT_DEVICE"},
    {"QI", -1, ON_INQUIRY_CUR_BT_INFO, "%s INQUIRY_CUR_BT_INFO"},
    {nullptr, AT_IDX_FC, ON_CARPLAY_CONNECT, "%s CARPLAY_CONNECT"},
    {nullptr, AT_IDX_FD, ON_CARPLAY_DISCONNECT, "%s CARPLAY_DISCONNECT"},
    {nullptr, AT_IDX_MY, carplay_version_old, "%s INQUIRY_VERSION_DATE"},
    {"QV", -1, carplay_version, "%s INQUIRY_CARPALY_VERSION_DATE"},
};

// Link mode 2.
const CarplayCode k_bridgeCodes[] = {
    {"HR", -1, carplay_handshake, nullptr},
    {"DR", -1, ON_DISCONNECT_DEVICE, "%s DOVRA_DISCONNECT_DEVICE"},
    {"IR", -1, ON_INQUIRY_CUR_BT_INFO, "%s DOVRA_INQUIRY_CUR_BT_INFO"},
    {"VR", -1, carplay_version, "%s DOVRA_INQUIRY_CARPLAY_VERSION_DATE"},
};

// Codes given by index are looked up at each match, since init_at_tables fills them only at run
// time.
const char *code_of(const CarplayCode &c)
{
    if (c.code)
        return c.code;
    if (c.atIndex >= 0 && c.atIndex < AT_CMD_COUNT)
        return g_atCmdCodes[c.atIndex];
    return nullptr;
}

// The matched entry runs; false when none matches.
bool run_first_match(const CarplayCode *codes, size_t count, const char *rest)
{
    for (size_t i = 0; i < count; i++) {
        const char *arg = match_prefix(rest, code_of(codes[i]));
        if (!arg)
            continue;
        if (codes[i].trace)
            DLOGD(codes[i].trace, "on_at_carplay_command");
        codes[i].action(arg);
        return true;
    }
    return false;
}

} // namespace

void on_at_carplay_command(char *line)
{
    if (!line)
        return;
    if (!g_atCmdCodes[AT_IDX_PREFIX])
        init_at_tables();
    const char *rest = match_prefix(line, g_atCmdCodes[AT_IDX_PREFIX]);
    if (!rest) {
        DLOGE("%s error: %-6s : Unsupported Command\n", "on_at_carplay_command", line);
        return;
    }
    // Bridge mode is handled before the stack check below, so its codes run even while the stack
    // is not ready; the flag only picks the log text for a line that matched nothing.
    if (cmd_link_mode() == LINK_MODE_BRIDGE) {
        if (run_first_match(k_bridgeCodes, sizeof k_bridgeCodes / sizeof k_bridgeCodes[0], rest))
            return;
        if (g_bBtInitFlag.load(std::memory_order_acquire))
            DLOGE("%s error: The CMD Is Not Find (%-6s)", __func__, line);
        else
            DLOGE("%s error: cur bt init Failed, skip cmd(%s), so return", __func__, line);
        return;
    }
    if (!g_bBtInitFlag.load(std::memory_order_acquire)) {
        DLOGE("%s error: cur bt init Failed, so return", __func__);
        return;
    }
    // A line without a matching code is only logged; no answer is written here.
    if (!run_first_match(k_carplayCodes, sizeof k_carplayCodes / sizeof k_carplayCodes[0], rest))
        DLOGE("%s error: The CMD Is Not Find (%-6s)", __func__, line);
}
