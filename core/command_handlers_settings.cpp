// Pair list, local identity and auto-connect/answer settings, and the status
// inquiries.
#include <cstring>

#include "apps/hfp_app.h"
#include "apps/pbap_app.h"
#include "core/command_handlers_int.h"
#include "core/config_store.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/text_utils.h"

// Handles deletion from the pair list, the auto-connect, auto-answer, name and PIN settings, and
// the status inquiries. A setting goes to its pbap or hfp setter, the resulting value is sent as
// an indication, and the setter's result decides between OK and ER where it is checked. For the
// name and the PIN an empty argument only asks for the current value. Whether OK comes before or
// after the data differs between handlers. Commands for features the head unit lacks mostly just
// log.
static void answer_deleted(int result)
{
    if (result)
        answer_ok();
    else
        answer_er();
}

void ON_DELETE_PAIR_LIST(const char *arg)
{
    size_t len = strlen(arg);
    // Tested before the one-digit form, because parse_index_digit refuses "0". Here "0" means the
    // whole list, while "3" further down means index 2.
    if (len == 0 || (len == 1 && arg[0] == '0')) {
        // No single index applies when the whole list goes, so -1 is passed in its place.
        disconnect_if_current(-1);
        answer_deleted(pbap_deletePairAll());
        return;
    }
    if (len == 1) {
        int index = parse_index_digit(arg);
        if (index < 0) {
            DLOGE("%s error: index(%s)\n", __func__, arg);
            answer_er();
            return;
        }
        // Comes before the deletion, while the index still names the same entry of the list.
        disconnect_if_current(index);
        answer_deleted(pbap_deletePairIndex(index));
        return;
    }
    if (len == BD_ADDR_TEXT_LEN) {
        BdAddr addr{};
        if (!str_to_addr(&addr, arg)) {
            DLOGE("%s error: convert str:%s to tmpAddr", __func__, arg);
            answer_er();
            return;
        }
        // Deletion works by list position, so the address is first turned into its index; a
        // negative one means that the device is not in the list.
        int index = get_index_by_addr(&addr);
        if (index < 0) {
            DLOGE("%s error: addr:%s not paired\n", __func__, arg);
            answer_er();
            return;
        }
        answer_deleted(pbap_deletePairIndex(index));
        return;
    }
}

void ON_INQUIRY_AUTO_CONNECT_ACCETP(const char *arg)
{
    send_auto_connect_answer();
    answer_ok();
}

// The indication goes out in both cases, with exactly one answer: ER before it on failure, OK
// after it on success. The receiver thus gets the setting even when the change was refused.
static void set_auto_connect(int on)
{
    int result = pbap_setAutoConnect(on);
    if (result < 0)
        answer_er();
    send_auto_connect_answer();
    if (result >= 0)
        answer_ok();
}

void ON_SET_AUTO_CONNECT_ON_POWER(const char *arg)
{
    set_auto_connect(1);
}

void ON_UNSET_AUTO_CONNECT_ON_POWER(const char *arg)
{
    set_auto_connect(0);
}

// Seconds before an incoming call is answered when auto-answer is on.
static const int AUTO_ANSWER_SECONDS = 9;

// Keeps the same order of answer and indication as set_auto_connect. Zero seconds is the value
// that turns auto-answer off.
static void set_auto_answer(int seconds)
{
    int result = hfp_SetAutoAnswer(seconds);
    if (result < 0)
        answer_er();
    send_auto_connect_answer();
    if (result >= 0)
        answer_ok();
}

void ON_SET_AUTO_ANSWER(const char *arg)
{
    set_auto_answer(AUTO_ANSWER_SECONDS);
}

void ON_UNSET_AUTO_ANSWER(const char *arg)
{
    set_auto_answer(0);
}

void ON_MODIFY_LOCAL_NAME(const char *arg)
{
    // An empty argument skips the setter and just reports the name. A new name is reported only
    // when the setter returned 1.
    if (!arg[0] || pbap_setLocalName(arg) == 1)
        send_local_name();
    answer_ok();
}

// The PIN itself is never logged.
void ON_MODIFY_PIN_CODE(const char *arg)
{
    // As an inquiry this sends the PIN alone, without an OK after it.
    if (!arg[0]) {
        send_pin_code();
        return;
    }
    // A negative result ends with ER and no PIN indication, so a PIN sent after a change always
    // follows an accepted one.
    if (pbap_setPincode(arg, (int)strlen(arg)) < 0) {
        answer_er();
        return;
    }
    send_pin_code();
    answer_ok();
}

void ON_INQUIRY_PAIR_RECORD(const char *arg)
{
    // Only the exact text "0" takes this path, which sends one indication and no OK; an empty
    // argument gets the whole pair list.
    if (strcmp(arg, "0") == 0) {
        send_current_addr_name(0, nullptr, nullptr);
        return;
    }
    pbap_getPairList();
    answer_ok();
}

void ON_INQUIRY_VERSION_DATE(const char *arg)
{
    send_version_date();
    answer_ok();
}

void ON_LOCAL_ADDRESS(const char *arg)
{
    send_local_addr();
    answer_ok();
}

void ON_INQUIRY_CUR_BT_ADDR(const char *arg)
{
    // OK goes out before the address, the reverse of ON_LOCAL_ADDRESS.
    answer_ok();
    send_cur_device_addr();
}

void ON_INQUIRY_CUR_BT_NAME(const char *arg)
{
    answer_ok();
    send_cur_device_name();
}

void ON_INQUIRY_SPK_MIC_VAL(const char *arg)
{
    DLOGD("%s ", __func__);
    answer_er();
}

void ON_INQUIRY_SIGNEL_BATTERY_VAL(const char *arg)
{
    answer_ok();
    send_signal_battery();
}

// HID, PAN and OPP are not part of this head unit: the commands are kept so
// that the applications get the answers they expect.
void ON_CONNECT_HID(const char *arg)
{
    DLOGD("%s ", __func__);
}

void ON_CONNECT_HID_LAST(const char *arg)
{
    DLOGD("%s ", __func__);
}

void ON_DISCONNECT_HID(const char *arg)
{
    DLOGD("%s ", __func__);
}

void ON_SEND_KEY(const char *arg)
{
    DLOGD("%s ", __func__);
}

// Unlike the other HID commands, the status inquiry is answered, with OK and then the status.
void ON_INQUIRY_HID_STATUS(const char *arg)
{
    answer_ok();
    send_hid_status();
}

void ON_SET_TOUCH_RESOLUTION(const char *arg)
{
    DLOGD("%s ", __func__);
}

void ON_HID_ADJUST(const char *arg)
{
    DLOGD("%s ", __func__);
}

// Answers OK although nothing is connected; the HID connect commands send no answer at all.
void ON_PAN_CONNECT(const char *arg)
{
    DLOGD("%s ", __func__);
    answer_ok();
}

void ON_PAN_DISCONNECT(const char *arg)
{
    DLOGD("%s ", __func__);
    answer_ok();
}

void ON_INQUIRY_PAN_STATUS(const char *arg)
{
    answer_ok();
    send_pan_status();
}

void ON_OPP_SEND_FILE(const char *arg)
{
    DLOGD("%s ", __func__);
}

void ON_UPDATE_PSKEY(const char *arg)
{
    DLOGD("%s ", __func__);
}

void ON_MSG_GET(const char *arg)
{
    if (!arg[0])
        DLOGE("%s error: strlen(data)==0", __func__);
}
