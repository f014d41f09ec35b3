// Service-level commands: reset, Bluetooth on and off, profile switches and
// the device search (with its factory-test entry).
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "apps/a2dp_app.h"
#include "apps/hfp_app.h"
#include "apps/pbap_app.h"
#include "core/command_handlers_int.h"
#include "core/config_store.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "platform/hu_root.h"

// Marker in the local name that puts the head unit into factory test mode.
static const char TEST_MODE_NAME_MARKER[] = "rozivi";

static void remove_data_file(const char *fixed)
{
    std::string path = hu_path(fixed);
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        DLOGE("%s error: remove %s: %s\n", __func__, path.c_str(), strerror(errno));
}

void ON_RESET_BLUE(const char *arg)
{
    if (strcmp(arg, "1") == 0) {
        DLOGD("Entry reset bluetooth");
        set_reboot(RUN_MODE_CLEAN);
        handlers_exit_process(__func__);
    }
    disconnect_a2dp_and_hfp();
    if (arg[0])
        return;
    // Factory reset: forget every device and every setting.
    pbap_deletePairAll();
    int mode = get_reboot();
    if (mode != RUN_MODE_BT_OFF && mode != RUN_MODE_TEST)
        set_reboot(RUN_MODE_NO_AUTOCONNECT);
    remove_data_file("/data/hux/bt_conf.ini");
    remove_data_file("/data/hux/sc_db.db");
    handlers_exit_process(__func__);
}

// The wait lets the stack finish what the previous switch-off started.
void ON_OPEN_BT(const char *arg)
{
    handler_sleep(2);
    g_btClosed.store(0, std::memory_order_relaxed);
    set_reboot(RUN_MODE_CLEAN);
    bluetooth_active();
    send_service_state();
    answer_ok();
}

void ON_CLOSE_BT(const char *arg)
{
    g_btClosed.store(1, std::memory_order_relaxed);
    set_reboot(RUN_MODE_BT_OFF);
    bluetooth_deactive();
    send_service_state();
    answer_ok();
}

void ON_CARPLAY_CONNECT(const char *arg)
{
    // Test and set in one step: a second connect finds it closed.
    if (g_btClosed.exchange(1, std::memory_order_relaxed) == 1) {
        DLOGD("%s Already Close BT, so return", __func__);
    } else {
        set_reboot(RUN_MODE_BT_OFF);
        bluetooth_deactive();
    }
    answer_ok();
}

void ON_CARPLAY_DISCONNECT(const char *arg)
{
    if (g_btClosed.load(std::memory_order_relaxed) != 1 && bluetooth_isActive() == 1) {
        DLOGD("%s Already Open BT, so return", __func__);
    } else {
        handler_sleep(1);
        g_btClosed.store(0, std::memory_order_relaxed);
        bluetooth_active();
        send_service_state();
        send_hf_state();
    }
    answer_ok();
}

// "SZ": ten characters, the first seven the switches hf, a2dp, spp, hid,
// opp, pan, map; the next service starts with them.
void ON_SET_PROFILE_ENABLED(const char *arg)
{
    enum { PROFILE_TEXT_LEN = 10 };
    size_t len = strlen(arg);
    if (len == 0) {
        send_profile_enabled();
        return;
    }
    if (len != PROFILE_TEXT_LEN) {
        DLOGE("%s error: %s", __func__, arg);
        return;
    }
    for (int i = 0; i < PROFILE_COUNT; i++) {
        if (arg[i] < '0' || arg[i] > '9') {
            DLOGE("%s error: %s", __func__, arg);
            return;
        }
    }
    for (int i = 0; i < PROFILE_COUNT; i++)
        set_profile_enabled(i, arg[i] - '0');
    send_profile_enabled();
    handlers_exit_process(__func__);
}

void ON_START_DISCOVERY(const char *arg)
{
    const char *name = pbap_getLocalName();
    if (name && strstr(name, TEST_MODE_NAME_MARKER) && entry_test() == 1) {
        send_discovery_done();
        set_reboot(RUN_MODE_TEST);
        handlers_exit_process(__func__);
    }
    if (!g_bBtInitFlag.load(std::memory_order_acquire)) {
        send_discovery_done();
        return;
    }
    searchStart();
    answer_ok();
}

void ON_STOP_DISCOVERY(const char *arg)
{
    searchStop();
    answer_ok();
}
