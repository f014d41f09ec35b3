// SPP commands of the projection applications and their connection report.
#include <cstdlib>
#include <cstring>

#include "apps/hfp_app.h"
#include "apps/spp_app.h"
#include "core/command_channel.h"
#include "core/command_handlers_int.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "core/text_utils.h"

// Handles the text commands that open, feed, close and query SPP links, with the argument passed
// as a C string. The handlers check that argument before they call the SPP layer, so a refused
// command leaves the links as they were. Replies go out through answer_ok and answer_er, yet some
// paths stay silent, and the order of reply and report differs between handlers. Except for the
// status inquiry, a command is dropped without a reply until g_bBtInitFlag is set.
enum {
    SPP_UUID_HEX_MAX = 2 * SPP_UUID_SIZE,
    SPP_DATA_MAX = IND_BUF_SIZE / 2,     // bytes of one data command
};

// The argument length picks the form: empty means the current address and gets no answer here, up
// to BD_ADDR_TEXT_LEN characters is an address alone, and a longer text is an address followed
// directly by UUID digits.
void ON_CONNECT_SPP_ADDRESS(const char *arg)
{
    if (!g_bBtInitFlag.load(std::memory_order_acquire)) {
        DLOGE("%s FALSE == g_bBtInitFlag", __func__);
        return;
    }
    size_t len = strlen(arg);
    BdAddr addr{};
    if (len == 0) {
        // Set before connect_spp, so that code run by that call already sees the waiting value.
        g_sppIndex = SPP_INDEX_WAITING;
        get_cur_addr(&addr);
        connect_spp(addr);
        return;
    }
    if (len <= BD_ADDR_TEXT_LEN) {
        if (!str_to_addr(&addr, arg)) {
            DLOGE("%s error: connect to spp addr error\n", __func__);
            answer_er();
            return;
        }
        DLOGD("%s %s", __func__, arg);
        connect_spp(addr);
        answer_ok();
        return;
    }
    // With UUID digits behind it the address has no terminator of its own, so it is copied out
    // before it is parsed.
    char addrText[BD_ADDR_TEXT_LEN + 1];
    memcpy(addrText, arg, BD_ADDR_TEXT_LEN);
    addrText[BD_ADDR_TEXT_LEN] = 0;
    const char *uuidText = arg + BD_ADDR_TEXT_LEN;
    size_t uuidLen = len - BD_ADDR_TEXT_LEN;
    uint8_t uuid[SPP_UUID_SIZE] = {};
    // The length test has to precede hex_to_bytes: two digits make one byte, and more than
    // SPP_UUID_HEX_MAX of them would overrun uuid. Bytes that a shorter text does not fill stay
    // zero.
    if (!str_to_addr(&addr, addrText) || uuidLen > SPP_UUID_HEX_MAX ||
        !hex_to_bytes(uuid, uuidText, (int)uuidLen)) {
        DLOGE("%s error: connect to spp uuid(%s) error\n", __func__, uuidText);
        answer_er();
        return;
    }
    connect_spp_uuid(addr, uuid);
    answer_ok();
}

void ON_SPP_SEND_DATA(const char *arg)
{
    if (!g_bBtInitFlag.load(std::memory_order_acquire)) {
        DLOGE("%s FALSE == g_bBtInitFlag", __func__);
        return;
    }
    size_t len = strlen(arg);
    // An odd digit count cannot form whole bytes. It is dropped without a reply, while too much
    // data or bad digits get answer_er.
    if (len % 2) {
        DLOGE("%s error: cur strlen(%d), so return", __func__, (int)len);
        return;
    }
    if (len == 0)
        return;
    // Keeps the decoded bytes inside data: "0A0B" has length 4 and needs 2 bytes.
    if (len / 2 > SPP_DATA_MAX) {
        DLOGE("%s error: spp data :invalid data %d\n", __func__, (int)len);
        answer_er();
        return;
    }
    uint8_t data[SPP_DATA_MAX];
    if (!hex_to_bytes(data, arg, (int)len)) {
        DLOGE("%s error: spp data :invalid data %d\n", __func__, (int)len);
        answer_er();
        return;
    }
    send_lastspp_data((int)(len / 2), data);
}

// One digit naming an SPP instance; -1 for anything else.
static int parse_spp_index(const char *arg, int count)
{
    // An empty argument fails at its terminator, so arg[1] is read only after a digit was found.
    // "12" fails because its second character is not the end.
    if (arg[0] < '0' || arg[0] > '9' || arg[1] != 0)
        return -1;
    int index = arg[0] - '0';
    return index < count ? index : -1;
}

void ON_SPP_DISCONNECT(const char *arg)
{
    if (!g_bBtInitFlag.load(std::memory_order_acquire)) {
        DLOGE("%s FALSE == g_bBtInitFlag", __func__);
        return;
    }
    // One digit closes that instance and is answered after the pause; an empty argument closes all
    // instances and is answered before it.
    if (arg[0]) {
        int index = parse_spp_index(arg, SPP_APP_INSTANCES);
        if (index < 0) {
            DLOGE("%s error: spp data :invalid index %d\n", __func__, atoi(arg));
            answer_er();
            return;
        }
        disconnect_spp(index);
        handler_sleep(1);
        answer_ok();
        return;
    }
    for (int i = 0; i < SPP_APP_INSTANCES; i++)
        disconnect_spp(i);
    answer_ok();
    handler_sleep(1);
}

void ON_INQUIRY_SPP_STATUS(const char *arg)
{
    // Without an argument the report covers SPP_INDEX_ALL. A digit is checked against
    // SPP_INDEX_SLOTS here, not against SPP_APP_INSTANCES as in ON_SPP_DISCONNECT.
    int index = SPP_INDEX_ALL;
    if (arg[0]) {
        index = parse_spp_index(arg, SPP_INDEX_SLOTS);
        if (index < 0) {
            DLOGE("%s error: invalid index(%s)\n", __func__, arg);
            answer_er();
            return;
        }
    }
    answer_ok();
    send_spp_status(index);
}

// Services an Apple phone is reported with, in this order.
static const char *const APPLE_UUIDS[] = {
    "0000113200001000800000805F9B34FB",
    "0000111600001000800000805F9B34FB",
    "020303021D19415F86F222A2106A0A77",
    "00000000DECAFADEDECADEAFDECACAFE",   // iAP2
    "0000110E00001000800000805F9B34FB",
    "0000110F00001000800000805F9B34FB",
    "0000110C00001000800000805F9B34FB",
    "0000110A00001000800000805F9B34FB",
    "0000112F00001000800000805F9B34FB",
    "0000111F00001000800000805F9B34FB",
    "0000120300001000800000805F9B34FB",
    "0000100000001000800000805F9B34FB",
};

void ON_INQUIRY_CUR_BT_INFO(const char *arg)
{
    if (!g_bBtInitFlag.load(std::memory_order_acquire)) {
        DLOGE("%s FALSE == g_bBtInitFlag", __func__);
        return;
    }
    bool hfConnected = hf_state > 2;
    // In bridge mode an SPP link with a user counts as connected even when hf_state is 2 or lower,
    // and the detailed device report is skipped.
    if (cmd_link_mode() == LINK_MODE_BRIDGE) {
        uint8_t user = g_sppUser.load(std::memory_order_relaxed);
        DLOGD("%s zj50: spp(%d) user(%d)", __func__, spp_is_connected(), user);
        if (spp_is_connected() == 1 && user != 0) {
            send_zj50_carplay_connected();
            answer_ok();
        } else if (!hfConnected) {
            answer_er();
            send_hf_disconnected();
        } else {
            answer_ok();
        }
        return;
    }
    if (!hfConnected) {
        answer_er();
        send_hf_disconnected();
        return;
    }
    // The report runs in a fixed order: connection, address, name, UUID list, then the optional
    // Android Auto message, with the answer last.
    send_hf_connected_tocarplay();
    send_cur_device_addr();
    send_cur_device_name();
    send_uuid_start();
    // Other phone types still get the start and end messages, with no UUID between them.
    if (g_phonetype == PHONE_TYPE_APPLE)
        for (const char *uuid : APPLE_UUIDS)
            send_uuid(uuid);
    send_uuid_end();
    if (g_sppUser.load(std::memory_order_relaxed) == 2 && spp_is_connected() == 1)
        send_androidauto_connect();
    answer_ok();
}
