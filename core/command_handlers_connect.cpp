// Hands-free connect and disconnect commands.
#include <cstring>

#include "apps/app_addr_words.h"
#include "apps/a2dp_app.h"
#include "apps/hfp_app.h"
#include "apps/pair_app.h"
#include "apps/pbap_app.h"
#include "core/command_handlers_int.h"
#include "core/config_store.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/text_utils.h"

static void connect_hfp_to(const BdAddr *addr)
{
    hfp_connect(addr->lap, addr_uapnap_word(addr), 1);
}

static void log_convert_error(const char *who, const char *text, bool deviceForm)
{
    if (deviceForm)
        DLOGE("%s error: convert %s to addr", who, text);
    else
        DLOGE("%s error: convert %s to addr error\n", who, text);
}

// Shared by "SC" and "DC" ("DC" logs in its own words): empty = the last
// device, one character = paired device N, anything else = an address.
static void connect_hfp_command(const char *who, const char *arg, bool deviceForm)
{
    size_t len = strlen(arg);
    BdAddr addr{};
    if (len == 0) {
        hfp_connect_last();
        answer_ok();
        return;
    }
    if (len == 1) {
        char addrText[CONFIG_PAIR_ADDR_READ];
        int why = 0;
        int index = parse_index_digit(arg);
        if (!paired_addr_by_index(index, addrText, &addr, &why)) {
            if (why == 1)
                DLOGE("%s error: get addr by index:%d", who, index);
            else if (why == 2)
                DLOGE("%s error: addr:%s\n", who, addrText);
            else
                log_convert_error(who, addrText, deviceForm);
            answer_er();
            return;
        }
        if (deviceForm)
            DLOGD("%s addr:%s", who, addrText);
    } else if (!str_to_addr(&addr, arg)) {
        log_convert_error(who, arg, deviceForm);
        answer_er();
        return;
    }
    connect_hfp_to(&addr);
    answer_ok();
}

void ON_CONNECT_HFP(const char *arg)
{
    connect_hfp_command(__func__, arg, false);
}

void ON_CONNECT_DEVICE(const char *arg)
{
    connect_hfp_command(__func__, arg, true);
}

void ON_DISCONNECT_HFP(const char *arg)
{
    hfp_disconnect();
    DLOGE("%s error: ", __func__);
    answer_er();
}

void ON_DISCONNECT_DEVICE(const char *arg)
{
    disconnect_a2dp_and_hfp();
    answer_ok();
}

// "PT": connect to a device of the last search (result N, counted from 1).
void ON_CONNECT_SEARCH_RESULT(const char *arg)
{
    size_t len = strlen(arg);
    if (len == 0) {
        hfp_connect_last();
        answer_ok();
        return;
    }
    if (len != 1)
        return;
    int slot = parse_index_digit(arg);
    BdAddr addr{};
    if (slot >= 0)
        get_search_addr(&addr, slot);
    if (slot < 0 || deviceAddrIsZero(&addr)) {
        DLOGE("%s error: no search result %s\n", __func__, arg);
        answer_er();
        return;
    }
    connect_hfp_to(&addr);
    answer_ok();
}

// "PD": pair an OBD dongle found by the search, connect anything else.
void ON_PAIR_DEVICE(const char *arg)
{
    BdAddr addr{};
    if (!str_to_addr(&addr, arg))
        return;
    DLOGD("%s %s", __func__, arg);
    char name[SEARCH_NAME_SIZE] = {};
    get_search_name(addr.lap, addr_uapnap_word(&addr), name);
    name[SEARCH_NAME_SIZE - 1] = 0;
    DLOGE("%s error: find name(%s)", __func__, name);
    if (is_obd_device_name(name)) {
        sc_obd_pair_flag = 1;
        pairBt(addr, nullptr);
    } else {
        connect_hfp_to(&addr);
    }
    answer_ok();
}

// "DB": pair with an address; 13 characters or more carry a PIN of up to 4.
void ON_START_PAIR(const char *arg)
{
    enum { PAIR_PIN_MAX = 4 };
    size_t len = strlen(arg);
    BdAddr addr{};
    if (len > BD_ADDR_TEXT_LEN) {
        char addrText[BD_ADDR_TEXT_LEN + 1];
        memcpy(addrText, arg, BD_ADDR_TEXT_LEN);
        addrText[BD_ADDR_TEXT_LEN] = 0;
        char pin[PAIR_PIN_MAX + 1] = {};
        strncpy(pin, arg + BD_ADDR_TEXT_LEN, PAIR_PIN_MAX);
        if (!str_to_addr(&addr, addrText)) {
            DLOGE("%s error: START_PAIR addr:%s error\n", __func__, addrText);
            return;
        }
        pairBt(addr, pin);
        return;
    }
    if (!str_to_addr(&addr, arg)) {
        DLOGE("%s error: START_PAIR addr:%s error\n", __func__, arg);
        answer_er();
        return;
    }
    pairBt(addr, nullptr);
    answer_ok();
}

// "DA": discoverable and connectable.
void ON_PAIR_MODE(const char *arg)
{
    post_set_scan_mode(0, 0);
    answer_ok();
}

// Shadowed by "DB" (pairing); stays for its index.
void ON_CANCEL_PAIR_MOD(const char *arg)
{
    post_set_scan_mode(1, 0);
    answer_ok();
}
