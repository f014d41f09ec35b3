// Hands-free connection control: connect and disconnect requests, the
// automatic reconnect with its growing delay, the watchdogs that end the
// service when the stack never answers, the connection reports and the
// manager's connect, disconnect and link-status indications.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "apps/a2dp_app.h"
#include "apps/app_addr_words.h"
#include "apps/hfp_handlers.h"
#include "apps/hfp_inst.h"
#include "apps/hfp_charset.h"
#include "apps/hfp_voice.h"
#include "apps/pair_app.h"
#include "apps/pbap_app.h"
#include "apps/pbap_download.h"
#include "apps/pbap_search.h"
#include "apps/spp_app.h"
#include "core/command_channel.h"
#include "core/command_handlers.h"
#include "core/config_store.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "core/text_utils.h"
#include "platform/hu_root.h"
#include "profiles/hf_prim.h"
#include "stack/dm/dm_acl.h"
#include "stack/dm/dm_lib.h"
#include "stack/hci/hci_adapter.h"

// Target of the connect attempt in progress, zero when there is none. If the attempt is never
// answered, the connect watchdog decides by it which last address to store.
BdAddr autoConnectAddr = {};
// Delay before the next automatic reconnect; hfp_connect_auto raises it, and a successful
// connection sets it back to 3.
int autoConnectDelaySec = 3;
// Set when the link was lost and cleared by the next successful connection. While set,
// hfp_connect_auto works even with automatic connection turned off.
int LostFlag = 0;
// A connect was asked for during a disconnect; handle_hfp_disconnectInd takes the flag and
// schedules hfp_connect_last.
int connectLastPending = 0;
// Another address was chosen during a running attempt. When that attempt fails, autoConnectAddr is
// tried next.
int autoAddrSwitched = 0;
// 1 after a started connect, 0 after a disconnect request. The disconnect watchdog derives the run
// mode from it before the process exits.
int restartWithReconnect = 0;
char g_hfpCurDevName[HFP_REMOTE_NAME_MAX + 1];
BdAddr g_hfpCurDevAddr = {};
BdAddr g_hfpTestAddr = {};

namespace {

constexpr uint32_t SEC_US = 1000000;
constexpr int CONNECT_WATCHDOG_S = 30;
constexpr int DISCONNECT_WATCHDOG_S = 16;
constexpr int DELAY_FIRST_S = 3;
// Also serves as a marker: growth from 3 goes 12, 48, 120 and does not pass through 6, so
// hfp_connect_auto can recognise a lost link by this value.
constexpr int DELAY_AFTER_LOSS_S = 6;
constexpr int DELAY_MAX_S = 120;
constexpr uint8_t RESULT_PAIRING_REFUSED = 0x31;
constexpr uint8_t REASON_LINK_LOSS = 0x17;
constexpr uint8_t REASON_USER_ENDED = 0x13;
// In baseband slots of 0.625 ms: scanning starts every 256 slots (160 ms) and lasts 18 slots
// (11.25 ms).
constexpr uint16_t PAGE_SCAN_INTERVAL = 0x100;
constexpr uint16_t PAGE_SCAN_WINDOW = 0x12;

const char *const kUuidsOther[] = {
    "0000110E00001000800000805F9B34FB", "0000110F00001000800000805F9B34FB", "0000110D00001000800000805F9B34FB",
    "0000110B00001000800000805F9B34FB", "0000112F00001000800000805F9B34FB", "0000111F00001000800000805F9B34FB",
    "0000120300001000800000805F9B34FB",
};
const char *const kUuidsApple[] = {
    "0000113200001000800000805F9B34FB", "0000111600001000800000805F9B34FB", "020303021D19415F86F222A2106A0A77",
    "00000000DECAFADEDECADEAFDECACAFE", "0000110E00001000800000805F9B34FB", "0000110F00001000800000805F9B34FB",
    "0000110C00001000800000805F9B34FB", "0000110A00001000800000805F9B34FB", "0000112F00001000800000805F9B34FB",
    "0000111F00001000800000805F9B34FB", "0000120300001000800000805F9B34FB", "0000100000001000800000805F9B34FB",
};

// The A2DP connect that follows a hands-free connection.
TimerId s_a2dpTimer = TIMER_ID_NONE;

bool addr_zero(const BdAddr &a)
{
    return a.lap == 0 && a.uap == 0 && a.nap == 0;
}

bool addr_same(const BdAddr &a, const BdAddr &b)
{
    return a.lap == b.lap && a.uap == b.uap && a.nap == b.nap;
}

// Either sign is enough. The callers evaluate it without holding the application lock.
bool bt_switched_off()
{
    return g_btClosed.load() != 0 || bluetooth_isActive() == 0;
}

BdAddr cur_addr()
{
    BdAddr a{};
    get_cur_addr(&a);
    return a;
}

void make_current(const BdAddr &a)
{
    set_cur_addr(a.lap, addr_uapnap_word(&a));
}

// Run just before the process exits; the off and test modes must not be overwritten by a restart
// mode.
void set_run_mode_unless_off(int mode)
{
    int m = get_reboot();
    if (m != RUN_MODE_BT_OFF && m != RUN_MODE_TEST)
        set_reboot(mode);
}

void connect_last_cb(uint16_t slot, void *)
{
    hfp_slot_fired(slot);
    hfp_connect_last();
}

void disconnect_cb(uint16_t, void *)
{
    hfp_disconnect();
}

void a2dp_follow_up(uint16_t, void *)
{
    {
        HfpGuard g(hfp_lock());
        // Cleared under the lock, so send_hfp_connected and the disconnect handling do not cancel
        // a timer that has already fired.
        s_a2dpTimer = TIMER_ID_NONE;
    }
    a2dp_Connect_Last();
}

// For plain timers: unlike connect_last_cb it has no slot to report as fired.
void connect_last_later(uint16_t, void *)
{
    hfp_connect_last();
}

void send_uuid_list(const char *const *list, size_t n)
{
    for (size_t i = 0; i < n; i++)
        send_uuid(list[i]);
    send_uuid_end();
}

} // namespace

// Starts a connection if none exists and none is being set up or taken down; otherwise it may just
// note the wish for later. It can sleep for a second, so the caller must not hold the application
// lock. newConnection marks a freshly chosen address and resets the reconnect delay, while
// hfp_connect_last passes 0 and so keeps the grown delay.
int hfp_connect(uint32_t lap, uint32_t uapNap, int newConnection)
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst) {
        DLOGD("%s g_instData_hfp == NULL\n", __func__);
        return HFP_CONNECT_REFUSED;
    }
    // An inquiry beside the page would slow the connect down.
    if (searchGetState() != SEARCH_STATE_IDLE) {
        DLOGD("%s current searching , so stop", __func__);
        searchStop();
        hfp_sleep_ms(1000);
    }
    if (bt_switched_off()) {
        DLOGE("%s error: bt_closed", __func__);
        return HFP_CONNECT_REFUSED;
    }
    BdAddr addr = addr_from_words(lap, uapNap);
    DLOGD("%s " BDADDR_FMT " new(%d)", __func__, BDADDR_ARGS(addr), newConnection);
    char found[SEARCH_NAME_SIZE] = {};
    get_search_name(lap, uapNap, found);
    // A device with such a name is paired only; no hands-free connection is tried.
    if (found[0] && is_obd_device_name(found)) {
        sc_obd_pair_flag = 1;
        pairBt(addr, nullptr);
        DLOGE("%s error: Cur find obd, so return", __func__);
        return HFP_CONNECT_REFUSED;
    }
    HfpGuard g(hfp_lock());
    uint8_t cc = inst->currentConnection.load();
    uint8_t bc = inst->b_connect.load();
    if (cc == HFP_NO_CONNECTION && !addr_zero(addr) && bc == disconnected_s) {
        // The connect happens now, so a delayed one must not follow it.
        hfp_slot_cancel_locked(HFP_SLOT_CONNECT_DELAY);
        // A watchdog already running keeps its earlier deadline.
        if (!hfp_slot_armed_locked(HFP_SLOT_CONNECT_WD))
            hfp_slot_arm_locked(HFP_SLOT_CONNECT_WD, CONNECT_WATCHDOG_S * SEC_US, hfp_query_connect_delay_handle);
        inst->b_connect.store(connecting_s);
        if (newConnection) {
            autoConnectDelaySec = DELAY_FIRST_S;
            DLOGD("because cur connect new addr, so set 3s auto connecttime");
        }
        if (g_testMode)
            g_hfpTestAddr = addr;
        restartWithReconnect = 1;
        hfpConnectPending.store(1);
        // An explicit connect lifts the ban on automatic connection that an earlier disconnect
        // left in the run mode.
        if (get_reboot() == RUN_MODE_NO_AUTOCONNECT)
            set_reboot(RUN_MODE_RESTART);
        autoConnectAddr = addr;
        // State, address and watchdog are complete before the lock is released, so an answer to
        // the request posted below finds them in place.
        g.unlock();
        send_hfp_connect_status(&addr, nullptr, HFP_REPORT_CONNECTING);
        hfp_post(hfBuildServiceConnectReq(lap, uapNap));
        return HFP_CONNECT_STARTED;
    }
    DLOGE("%s error: b_connect(%d) || theAddr=0 || currentConnection(%d)", __func__, bc, cc);
    // The running disconnect has to finish first; handle_hfp_disconnectInd sees the flag and calls
    // hfp_connect_last a second later.
    if (bc == disconnecting_s && !addr_zero(addr)) {
        make_current(addr);
        connectLastPending = 1;
        DLOGD("%s Because Cur Disconnecting, so wait disconnected and connectlast", __func__);
    }
    // The running attempt is not aborted. If it fails, handle_hfp_ServiceConnectInd turns to this
    // address.
    if (newConnection && bc == connecting_s && !addr_same(addr, cur_addr())) {
        autoConnectAddr = addr;
        autoAddrSwitched = 1;
        autoConnectDelaySec = DELAY_FIRST_S;
    }
    return HFP_CONNECT_REFUSED;
}

// Connects to the remembered phone: the test address in test mode, otherwise the current address,
// and if that is zero the one stored in the configuration, which then becomes current.
void hfp_connect_last()
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst) {
        DLOGD("%s g_instData_hfp == NULL\n", __func__);
        return;
    }
    BdAddr addr{};
    {
        HfpGuard g(hfp_lock());
        hfp_slot_cancel_locked(HFP_SLOT_CONNECT_DELAY);
        addr = g_testMode ? g_hfpTestAddr : cur_addr();
    }
    if (addr_zero(addr) && dovra_read_configure(CONFIG_ITEM_LAST_ADDR, &addr, sizeof addr) == CONFIG_OK)
        make_current(addr);
    uint8_t cc = inst->currentConnection.load();
    if (cc == HFP_NO_CONNECTION && !addr_zero(addr)) {
        hfp_connect(addr.lap, addr_uapnap_word(&addr), 0);
        return;
    }
    DLOGE("%s error: currentConnection(%d) || addr(" BDADDR_FMT ")", __func__, cc, BDADDR_ARGS(addr));
    HfpGuard g(hfp_lock());
    // During a disconnect the wish is kept and carried out when the disconnect is complete.
    if (inst->b_connect.load() == disconnecting_s)
        connectLastPending = 1;
}

// Schedules hfp_connect_last and replaces a reconnect already scheduled. With Bluetooth switched
// off the old one is cancelled and no new one armed.
void hfp_connect_delay(int seconds)
{
    bool off = bt_switched_off();
    HfpGuard g(hfp_lock());
    hfp_slot_cancel_locked(HFP_SLOT_CONNECT_DELAY);
    if (off) {
        DLOGE("%s error: bt_closed", __func__);
        return;
    }
    hfp_slot_arm_locked(HFP_SLOT_CONNECT_DELAY, (uint32_t)seconds * SEC_US, connect_last_cb);
}

// Schedules the next automatic reconnect and computes the delay for the one after it. It returns
// HFP_CONNECT_REFUSED when automatic connection is off and the link was not lost.
int hfp_connect_auto()
{
    if (!g_instData_hfp.load())
        return HFP_CONNECT_REFUSED;
    int autoOn = pbap_getAutoConnect();
    int a2dp = a2dp_IsConnected();
    int delay;
    {
        HfpGuard g(hfp_lock());
        if (!autoOn && !LostFlag) {
            DLOGE("%s error: auto(%d) LostFlag(%d)", __func__, autoOn, LostFlag);
            return HFP_CONNECT_REFUSED;
        }
        // With music already connected, or in test mode, the delay does not grow: 6 after a lost
        // link is kept, anything else returns to 3.
        if (a2dp == 1 || g_testMode) {
            if (autoConnectDelaySec != DELAY_AFTER_LOSS_S)
                autoConnectDelaySec = DELAY_FIRST_S;
            DLOGD("%s because cur a2dp(%d) || test_mode(%d), so delay %d s connect hfp", __func__, a2dp, g_testMode,
                  autoConnectDelaySec);
            delay = autoConnectDelaySec;
        } else {
            delay = autoConnectDelaySec;
            // Successive delays are 3, 12, 48 and then 120, since 192 is capped; after a lost link
            // they are 6, 12, 48 and 120. The value in use was taken before this step, so the
            // growth applies to the next attempt.
            int next = delay == DELAY_AFTER_LOSS_S ? 12 : (delay < DELAY_MAX_S ? delay * 4 : delay);
            autoConnectDelaySec = next > DELAY_MAX_S ? DELAY_MAX_S : next;
        }
    }
    hfp_connect_delay(delay);
    return 1;
}

// Does not restart a running watchdog, so repeated calls cannot push the deadline back.
void hfp_connect_watchdog(int seconds)
{
    HfpGuard g(hfp_lock());
    if (!hfp_slot_armed_locked(HFP_SLOT_CONNECT_WD))
        hfp_slot_arm_locked(HFP_SLOT_CONNECT_WD, (uint32_t)seconds * SEC_US, hfp_query_connect_delay_handle);
}

void hfp_disconnect_watchdog(int seconds)
{
    HfpGuard g(hfp_lock());
    if (!hfp_slot_armed_locked(HFP_SLOT_DISCONNECT_WD))
        hfp_slot_arm_locked(HFP_SLOT_DISCONNECT_WD, (uint32_t)seconds * SEC_US, hfp_query_disconnect_delay_handle);
}

// The stack gave no answer to a connect: the run mode and the last address are saved, then the
// process is ended. Both must be written before the exit, because the next start depends on them.
void hfp_query_connect_delay_handle(uint16_t slot, void *)
{
    hfp_slot_fired(slot);
    watchdog_connecting_count.store(0);
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst)
        return;
    BdAddr addr{};
    {
        HfpGuard g(hfp_lock());
        if (inst->b_connect.load() != connecting_s) {
            inst->b_connect.store(disconnected_s);
            return;
        }
        addr = autoConnectAddr;
    }
    set_run_mode_unless_off(RUN_MODE_RESTART);
    if (!addr_zero(addr)) {
        // A paired phone becomes the last address and can be reconnected after the restart. An
        // unpaired one is replaced by zeros, so it is not tried again.
        if (get_index_by_addr(&addr) >= 0) {
            DLOGD("%s Because Cur Addr pair success link timeout, so set lastaddr", __func__);
            dovra_write_configure(CONFIG_ITEM_LAST_ADDR, &addr, sizeof addr);
        } else {
            DLOGD("%s Because Cur Addr pair error link timeout, so clear lastaddr", __func__);
            BdAddr zero{};
            dovra_write_configure(CONFIG_ITEM_LAST_ADDR, &zero, sizeof zero);
        }
        hfp_sleep_ms(1000);
    }
    hfp_exit_process(__func__);
}

// The stack gave no answer to a disconnect: the disconnected report is sent from here, the run
// mode is saved and the process is ended.
void hfp_query_disconnect_delay_handle(uint16_t slot, void *)
{
    hfp_slot_fired(slot);
    watchdog_connecting_count.store(0);
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst)
        return;
    int reconnect;
    {
        HfpGuard g(hfp_lock());
        if (inst->b_connect.load() != disconnecting_s) {
            inst->b_connect.store(disconnected_s);
            return;
        }
        reconnect = restartWithReconnect;
    }
    send_hfp_connect_status(nullptr, nullptr, HFP_REPORT_DISCONNECTED);
    set_run_mode_unless_off(reconnect == 1 ? RUN_MODE_RESTART : RUN_MODE_NO_AUTOCONNECT);
    hfp_exit_process(__func__);
}

// Returns 1 when the request was posted, and 0 without a connection or while one is already being
// taken down.
int hfp_disconnect_request()
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst) {
        DLOGD("%s g_instData_hfp == NULL\n", "hfp_disconnect");
        return 0;
    }
    HfpGuard g(hfp_lock());
    uint8_t cc = inst->currentConnection.load();
    uint8_t bc = inst->b_connect.load();
    if (cc == HFP_NO_CONNECTION || bc == disconnecting_s) {
        DLOGE("%s error: currentConnection(%d) b_connect(%d)", "hfp_disconnect", cc, bc);
        return 0;
    }
    // Neither a delayed reconnect nor the delayed connected report may run once the disconnect has
    // begun.
    hfp_slot_cancel_locked(HFP_SLOT_CONNECT_DELAY);
    hfp_slot_cancel_locked(HFP_SLOT_CONNECTED);
    if (!hfp_slot_armed_locked(HFP_SLOT_DISCONNECT_WD))
        hfp_slot_arm_locked(HFP_SLOT_DISCONNECT_WD, DISCONNECT_WATCHDOG_S * SEC_US, hfp_query_disconnect_delay_handle);
    restartWithReconnect = 0;
    // Set before the request is posted: hfp_connect then defers new wishes, and a second
    // disconnect is refused.
    inst->b_connect.store(disconnecting_s);
    g.unlock();
    hfp_post(hfBuildDisconnectReq(cc));
    return 1;
}

void hfp_disconnect()
{
    hfp_disconnect_request();
}

void send_hfp_apple_uuids()
{
    send_uuid_start();
    send_uuid_list(kUuidsApple, sizeof kUuidsApple / sizeof kUuidsApple[0]);
}

// ---- reports ---------------------------------------------------------------

void send_hfp_connect_status(const BdAddr *addr, const char *name, int kind)
{
    // A null address is reported as all zeros, as the disconnect watchdog and test_reset_bt do.
    BdAddr a = addr ? *addr : BdAddr{};
    char addrText[CUR_DEV_ADDR_SIZE + 8] = {};
    addr_to_str(addrText, &a);
    char nameBuf[CONFIG_PAIR_NAME_READ] = {};
    if (name)
        snprintf(nameBuf, sizeof nameBuf, "%s", name);
    // An empty name asks for a lookup by address, while a null name means none is wanted; the
    // connected case below looks one up in both cases.
    if (name && !name[0])
        get_name_by_addr(&a, nameBuf);

    if (kind == HFP_REPORT_CONNECTING) {
        send_hf_connecting(addrText);
    } else if (kind == HFP_REPORT_CONNECTED) {
        // One report per connection: the flag stays set until the disconnected report clears it. A
        // repeat returns before send_hf_state as well.
        if (hfp_connect_reported[0].load()) {
            DLOGD("%s Already Send Connected", __func__);
            return;
        }
        if (!nameBuf[0]) {
            if (get_name_by_addr(&a, nameBuf) == 1)
                DLOGD("%s Get name succeed:%s\n", __func__, nameBuf);
            else
                DLOGE("%s error: Get name error\n", __func__);
        }
        {
            HfpGuard g(hfp_lock());
            size_t n = strnlen(nameBuf, HFP_REMOTE_NAME_MAX);
            memcpy(g_hfpCurDevName, nameBuf, n);
            g_hfpCurDevName[n] = 0;
            g_hfpCurDevAddr = a;
        }
        move_addr_to_first(&a);
        send_hf_connected();
        send_pair_addr(addrText);
        send_pair_name(nameBuf);
        // Set after the reports have gone out; cind_sender waits for this flag before it queries
        // the phone.
        hfp_connect_reported[0].store(1);
        bool apple = g_phonetype == PHONE_TYPE_APPLE;
        // The projection channel and the Android Auto instance belong to the
        // SPP application; until it runs there is none to open or close.
        if (get_link_mode() != LINK_MODE_BRIDGE) {
            send_uuid_start();
            if (apple)
                send_uuid_list(kUuidsApple, sizeof kUuidsApple / sizeof kUuidsApple[0]);
            else
                send_uuid_list(kUuidsOther, sizeof kUuidsOther / sizeof kUuidsOther[0]);
        }
    } else {
        // A call still open is reported as ended before the disconnect.
        if (getHfpTalking_state() != HF_CALLSTATUS_IDLE)
            send_hfp_call_status(DOVRA_HANGUP, nullptr);
        send_hf_disconnected();
        hfp_connect_reported[1].store(0);
        hfp_connect_reported[0].store(0);
    }
    send_hf_state();
}

// Runs 200 ms after the service connection and reports it, with the remote name as far as it is
// known by then. It then schedules the follow-up: the test call, or the A2DP connection.
void send_hfp_connected(uint16_t slot, void *)
{
    hfp_slot_fired(slot);
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst)
        return;
    char name[HFP_REMOTE_NAME_MAX + 1];
    {
        HfpGuard g(hfp_lock());
        memcpy(name, inst->remoteName, sizeof name);
    }
    int talking = inst->b_talking.load();
    // The link may have gone during the delay, or a call may have come up; in both cases nothing
    // is reported from here.
    if (hfp_IsConnected() != 1 || talking != HF_CALLSTATUS_IDLE) {
        DLOGD("connect(%d) call(%d)", hfp_IsConnected(), talking);
        return;
    }
    DLOGD("%s g_phonetype(%d)", __func__, g_phonetype);
    BdAddr a = cur_addr();
    send_hfp_connect_status(&a, name, HFP_REPORT_CONNECTED);
    HfpGuard g(hfp_lock());
    if (g_testMode && g_testNumber[0]) {
        sched_add_timer(2 * SEC_US, hfp_test_dial, 0, nullptr);
    } else {
        // Replaces an earlier follow-up, so at most one A2DP connect is pending.
        if (s_a2dpTimer != TIMER_ID_NONE)
            sched_cancel_timer(s_a2dpTimer, nullptr, nullptr);
        s_a2dpTimer = sched_add_timer(2 * SEC_US, a2dp_follow_up, 0, nullptr);
    }
}

// ---- indications -----------------------------------------------------------

void handle_hfp_ServiceConnectInd(void *prim)
{
    const HfServiceConnectInd *ind = static_cast<const HfServiceConnectInd *>(prim);
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst)
        return;
    BdAddr addr = ind->addr;
    // The role is used as an index into inst->conn further down, so it must be in range.
    if (ind->result == HF_CONNECT_OK && ind->role > HFP_ROLE_HS) {
        DLOGE("%s error: connection index %u dropped", __func__, ind->role);
        return;
    }
    HfpGuard g(hfp_lock());
    // An answer has arrived, good or bad, so neither the watchdogs nor the delayed reconnect may
    // fire any more.
    for (int s : {HFP_SLOT_DISCONNECT_WD, HFP_SLOT_CONNECT_WD, HFP_SLOT_CONNECT_DELAY})
        hfp_slot_cancel_locked(s);
    if (get_reboot() == RUN_MODE_NO_AUTOCONNECT)
        set_reboot(RUN_MODE_RESTART);

    if (ind->result != HF_CONNECT_OK) {
        DLOGE("%s error: failed result code: 0x%x(%d) switch(%d) ack_flag(%d)", __func__, ind->result, ind->result,
              autoAddrSwitched, hfpConnectPending.load());
        watchdog_connecting_count.store(0);
        inst->b_connect.store(disconnected_s);
        bool switched = autoAddrSwitched && !addr_zero(autoConnectAddr);
        // Copied before the lock is released; the switched branch works with it afterwards.
        BdAddr next = autoConnectAddr;
        if (switched)
            autoAddrSwitched = 0;
        else
            autoConnectAddr = BdAddr{};
        g.unlock();
        dmSendWritePageScanActivityReq(PAGE_SCAN_INTERVAL, PAGE_SCAN_WINDOW);
        if (switched) {
            make_current(next);
            hfp_connect_last();
            return;
        }
        make_current(addr);
        send_hfp_connect_status(&addr, nullptr, HFP_REPORT_DISCONNECTED);
        // Trying again would be refused again, so the pairing is removed and no reconnect is
        // scheduled. The timer closes what is left of the link 200 ms later.
        if (ind->result == RESULT_PAIRING_REFUSED) {
            DLOGD("%s because the phone reject paired, so delete pair and cancel auto connect hfp", __func__);
            unpairBt(addr);
            sched_add_timer(200000, disconnect_lastaddr_handle, 0, nullptr);
            return;
        }
        // A reconnect would disturb the running search, so none is scheduled.
        if (searchGetState() != SEARCH_STATE_IDLE) {
            DLOGD("%s because cur searching, so cancel connect auto", __func__);
            return;
        }
        hfpConnectPending.store(0);
        hfp_connect_auto();
        return;
    }

    // Released for the search stop and the device-class lookup; the state is then set in a single
    // second section.
    g.unlock();
    if (searchGetState() != SEARCH_STATE_IDLE)
        searchStop();
    int cod = get_remote_device_cod_fromfile(&addr);
    DLOGD("%s connected role(%d) " BDADDR_FMT " cod(0x%x)", __func__, ind->role, BDADDR_ARGS(addr), cod);
    g.lock();
    inst->remoteCod = cod;
    // A new connection settles older wishes: pending connect, switched address, lost-link flag and
    // grown delay are all reset, and so is what the previous connection left of its calls.
    connectLastPending = 0;
    inst->conn[ind->role].state = 1;
    inst->conn[ind->role].addr = addr;
    watchdog_connecting_count.store(0);
    autoConnectDelaySec = DELAY_FIRST_S;
    LostFlag = 0;
    autoAddrSwitched = 0;
    hfpConnectPending.store(0);
    clcc_process = 0;
    inst->b_connect.store(connected_hf_s);
    inst->b_call_another = 0;
    inst->currentConnection.store(ind->role);
    inst->remoteName[0] = 0;
    inst->callNumber[0] = 0;
    g_cOtherCallFlag = 0;
    hfp_threeway_cancel_timers_locked();
    g.unlock();
    OtherCallFunc(0, nullptr);

    char addrText[CUR_DEV_ADDR_SIZE + 8] = {};
    addr_to_str(addrText, &addr);
    // With Bluetooth off, or for an address matched by is_switch_whitelist, the phone is not set
    // up; the connection is ended after 100 ms instead.
    if (!bt_switched_off() && is_switch_whitelist(addrText) != 1) {
        {
            HfpGuard g2(hfp_lock());
            hfp_slot_cancel_locked(HFP_SLOT_CONNECTED);
            autoConnectAddr = BdAddr{};
        }
        request_remote_name(&addr);
        // The reset must precede PhoneBook_Query_Setting, and that must precede the queued
        // "AT+CSCS=?": reset last would close the query, and the phone's list would then be
        // refused.
        phonebook_reset();
        make_current(addr);
        dovra_write_configure(CONFIG_ITEM_LAST_ADDR, &addr, sizeof addr);
        at_send_cmd("AT+CGMI\r");
        at_send_cmd("AT+CGMM\r");
        PhoneBook_Query_Setting();
        at_send_cmd("AT+NREC=0\r");
        at_send_cmd("AT+CSCS=?\r");
        at_send_cmd("AT+CLIP=1\r");
        hfp_chld_support_connected();
        HfpGuard g2(hfp_lock());
        // The delay gives the name requested above time to arrive before send_hfp_connected copies
        // it.
        hfp_slot_arm_locked(HFP_SLOT_CONNECTED, 200000, send_hfp_connected);
        return;
    }
    DLOGD("%s Because BT is Close(%d) || whitelist, SO hfp Must Disconnect", __func__, bt_switched_off() ? 1 : 0);
    sched_add_timer(100000, disconnect_cb, 0, nullptr);
}

// Takes a connection down: state and timers are cleared under the lock, then the audio, phone book
// and links are released. A lost link leads to an automatic reconnect; other reasons prevent one.
void handle_hfp_disconnectInd(uint8_t index, uint8_t reason)
{
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst || index > HFP_ROLE_HS)
        return;
    // Read first because clear_cur_addr runs before the final report, which still needs the
    // address.
    BdAddr remembered = cur_addr();
    DLOGD("%s result(0x%02X)(%d)", __func__, reason, reason);
    char name[HFP_REMOTE_NAME_MAX + 1];
    uint16_t sco;
    bool pending;
    {
        HfpGuard g(hfp_lock());
        inst->conn[index].state = 0;
        inst->b_rehuangup_call = 0;
        inst->b_dail_fail = 0;
        inst->b_connect.store(disconnected_s);
        inst->currentConnection.store(HFP_NO_CONNECTION);
        g_phonetype = 0;
        watchdog_connecting_count.store(0);
        g_micMute.store(0);
        autoAddrSwitched = 0;
        talkingPending = 0;
        for (int s : {HFP_SLOT_CONNECTED, HFP_SLOT_DISCONNECT_WD, HFP_SLOT_CONNECT_WD, HFP_SLOT_DIAL})
            hfp_slot_cancel_locked(s);
        if (s_a2dpTimer != TIMER_ID_NONE)
            sched_cancel_timer(s_a2dpTimer, nullptr, nullptr);
        s_a2dpTimer = TIMER_ID_NONE;
        // Handle and name are copied under the lock for use after it is released.
        sco = inst->conn[index].scoHandle;
        memcpy(name, inst->remoteName, sizeof name);
    }
    at_sender_cancel();
    hfp_ringstop();
    dmSendWritePageScanActivityReq(PAGE_SCAN_INTERVAL, PAGE_SCAN_WINDOW);
    DLOGD("%s #%d ABNORMAL_LINK_DISCONNECT", __func__, __LINE__);
    if (reason == REASON_LINK_LOSS) {
        DLOGD("%s Link lost to %s", __func__, index == HFP_ROLE_HF ? "HF" : "HS");
        {
            HfpGuard g(hfp_lock());
            // The delay and the flag must be set before hfp_connect_auto, which reads both: the
            // first retry then comes after 6 s, even with automatic connection turned off.
            autoConnectDelaySec = DELAY_AFTER_LOSS_S;
            LostFlag = 1;
        }
        set_reboot(RUN_MODE_RESTART);
        hfp_connect_auto();
    } else {
        // After an ordinary disconnect a restarted process is not to reconnect by itself; modes
        // other than these two are left alone.
        int m = get_reboot();
        if (m == RUN_MODE_CLEAN || m == RUN_MODE_RESTART)
            set_reboot(RUN_MODE_NO_AUTOCONNECT);
        DLOGD("%s Disconnect ind received from: %s reboot(%d)", __func__, index == HFP_ROLE_HF ? "HF" : "HS",
              get_reboot());
    }
    {
        HfpGuard g(hfp_lock());
        inst->callNumber[0] = 0;
        // Read and cleared together, so one deferred connect is carried out once.
        pending = connectLastPending != 0;
        connectLastPending = 0;
        autoConnectAddr = BdAddr{};
    }
    pbap_disconnect();
    if (sco != HFP_SCO_NONE) {
        hciUnregisterScoHandler(sco);
        apm_stop();
    }
    clear_cur_addr();
    // With a deferred connect the link is set up again after a second; otherwise what remains of
    // it is closed.
    if (pending) {
        DLOGD("%s Becase disconnecting recive connectedlast", __func__);
        sched_add_timer(SEC_US, connect_last_later, 0, nullptr);
    } else {
        sched_add_timer(SEC_US, disconnect_lastaddr_handle, 0, nullptr);
    }
    hciDisconnectAllConnection();
    // In test mode test_reset_bt sends the disconnected report, so it is not sent twice.
    if (g_testMode)
        sched_add_timer(SEC_US, test_reset_bt, 0, nullptr);
    else
        send_hfp_connect_status(&remembered, name, HFP_REPORT_DISCONNECTED);
}

void handle_hfp_DisconnectInd(void *prim)
{
    const HfDisconnectInd *ind = static_cast<const HfDisconnectInd *>(prim);
    handle_hfp_disconnectInd(ind->role, ind->reason);
}

void handle_hfp_StatusInd(void *prim)
{
    const HfStatusInd *ind = static_cast<const HfStatusInd *>(prim);
    HfpAppInst *inst = g_instData_hfp.load();
    if (!inst)
        return;
    if (ind->mode != HF_LINK_MODE_GONE) {
        DLOGD("%s HF_STATUS_IND link status %d", __func__, ind->mode);
        return;
    }
    DLOGD("%s HF_STATUS_IND %s Link status: LINK_STATUS_DISCONNECTED", __func__, ind->role == HFP_ROLE_HF ? "HF" : "HS");
    bool connected;
    {
        HfpGuard g(hfp_lock());
        inst->conn[ind->role].state = 0;
        // If the disconnect was already handled, the teardown must not run a second time.
        connected = inst->b_connect.load() != disconnected_s;
    }
    // Reason 0 is not a link loss, so this path does not start an automatic reconnect.
    if (connected)
        handle_hfp_disconnectInd(ind->role, 0);
}

// ---- follow-ups and test mode ------------------------------------------------

void disconnect_lastaddr_handle(uint16_t, void *)
{
    HfpAppInst *inst = g_instData_hfp.load();
    int bc = inst ? inst->b_connect.load() : 0;
    // A new connection may have begun since the timer was set, and the forced close would cut it.
    if (bc != disconnected_s) {
        DLOGD("%s disconnected_s != g_instData_hfp->b_connect(%d)", __func__, bc);
        return;
    }
    BdAddr a = cur_addr();
    // handle_hfp_disconnectInd has cleared the current address by the time its timer fires, so the
    // stored one is the fallback.
    if (addr_zero(a))
        dovra_read_configure(CONFIG_ITEM_LAST_ADDR, &a, sizeof a);
    dm_acl_force_close(&a, REASON_USER_ENDED);
}

void hfp_test_dial(uint16_t, void *)
{
    // Checked again because the connection or the test mode may have ended in the 2 s since the
    // timer was set.
    if (g_testMode && g_testNumber[0] && hfp_IsConnected() == 1)
        hfp_Dail(g_testNumber, (int)strlen(g_testNumber));
}

void hfp_test_disconnect(uint16_t, void *)
{
    if (!g_testMode)
        return;
    a2dp_Disconnect();
    hfp_disconnect();
}

// Ends test mode: the disconnect is reported, then the configuration and database files are
// removed and the process exits. In RUN_MODE_TEST it stops before removing them, and the process
// keeps running.
void test_reset_bt(uint16_t, void *)
{
    DLOGD("%s Test Over, unlink Data And Reset", __func__);
    send_hfp_connect_status(nullptr, nullptr, HFP_REPORT_DISCONNECTED);
    g_testMode = 0;
    if (get_reboot() == RUN_MODE_TEST)
        return;
    unlink(hu_path("/data/hux/bt_conf.ini").c_str());
    unlink(hu_path("/data/hux/sc_db.db").c_str());
    // Flushes the removals to storage before the process ends.
    sync();
    hfp_sleep_ms(50);
    hfp_exit_process(__func__);
}
