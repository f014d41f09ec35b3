// The device-management application without an instance: settings go
// straight to the configuration store, nothing is paired or downloaded, and
// the start-up sequence only announces the service. The device search is in
// pbap_search.cpp.
#include "apps/pbap_app.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "apps/hfp_app.h"
#include "core/config_store.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "core/text_utils.h"
#include "platform/hu_root.h"

uint16_t pbapAppQueue = 0xFFFF;

static const char DEFAULT_PIN[] = "7305";
static const int AUTO_CONNECT_DEFAULT = 1;

static char s_localName[LOCAL_NAME_MAX + 1];
static char s_pinCode[PIN_CODE_MAX + 1];

const char *pbap_getLocalName()
{
    if (!g_bBtInitFlag.load(std::memory_order_acquire))
        return nullptr;
    char name[CONFIG_VALUE_MAX + 1] = {};
    if (dovra_read_configure(CONFIG_ITEM_LOCAL_NAME, name, sizeof(name)) != CONFIG_OK || name[0] == 0)
        snprintf(name, sizeof(name), "%s", ind_table[IND_DEFAULT_NAME]);
    snprintf(s_localName, sizeof(s_localName), "%s", name);
    return s_localName;
}

// Names beginning "ERR(" are error texts, never a device name.
int pbap_setLocalName(const char *name)
{
    if (!name) {
        DLOGE("%s error: name == NULL\n", __func__);
        return -1;
    }
    size_t len = strlen(name);
    if (len == 0 || len > LOCAL_NAME_MAX || strncmp(name, "ERR(", 4) == 0) {
        DLOGE("%s error: bad name(%s)\n", __func__, name);
        return -1;
    }
    if (dovra_write_configure(CONFIG_ITEM_LOCAL_NAME, name, (int)len) != CONFIG_OK)
        return -1;
    return 1;
}

const char *pbap_getPinCode()
{
    char pin[PIN_CODE_MAX + 1] = {};
    if (dovra_read_configure(CONFIG_ITEM_PIN, pin, sizeof(pin)) != CONFIG_OK || pin[0] == 0)
        snprintf(pin, sizeof(pin), "%s", DEFAULT_PIN);
    memcpy(s_pinCode, pin, sizeof(s_pinCode));
    return s_pinCode;
}

// The PIN is never logged.
int pbap_setPincode(const char *pin, int length)
{
    if (!pin || length < 1 || length > PIN_CODE_MAX) {
        DLOGE("%s error: bad pin length %d\n", __func__, length);
        return -1;
    }
    char buf[PIN_CODE_MAX + 1] = {};
    memcpy(buf, pin, (size_t)length);
    if (dovra_write_configure(CONFIG_ITEM_PIN, buf, length) != CONFIG_OK)
        return -1;
    return 1;
}

int pbap_getAutoConnect()
{
    int on = AUTO_CONNECT_DEFAULT;
    if (dovra_read_configure(CONFIG_ITEM_AUTOCONNECT, &on, sizeof(on)) != CONFIG_OK)
        on = AUTO_CONNECT_DEFAULT;
    return on;
}

int pbap_setAutoConnect(int on)
{
    if (dovra_write_configure(CONFIG_ITEM_AUTOCONNECT, &on, sizeof(on)) != CONFIG_OK)
        return -1;
    return 1;
}

void pbap_getPairList()
{
    if (g_testMode)
        return;
    int count = pbap_getPairListCount();
    for (int i = 0; i < count; i++) {
        char addrText[CONFIG_PAIR_ADDR_READ] = {};
        char name[CONFIG_PAIR_NAME_READ] = {};
        BdAddr addr{};
        if (!get_name_addr_by_index(i, addrText, name) || !str_to_addr(&addr, addrText))
            continue;
        int cod = get_remote_device_cod_fromfile(&addr);
        int major = cod < 0 ? 0 : get_major_device_class((uint32_t)cod);
        send_pair_list_entry(i + 1, major, name, addrText);
    }
}

int pbap_getPairListCount()
{
    int count = 0;
    if (dovra_read_configure(CONFIG_ITEM_PAIR_COUNT, &count, sizeof(count)) != CONFIG_OK || count < 0)
        count = 0;
    return count;
}

int pbap_deletePairIndex(int index)
{
    DLOGE("%s error: g_PbapInst == NULL\n", __func__);
    return 0;
}

// Without an instance no bond can be removed from the security side, so the
// list and the bond file are cleared but success is not reported.
int pbap_deletePairAll()
{
    int zero = 0;
    BdAddr none{};
    dovra_write_configure(CONFIG_ITEM_PAIR_COUNT, &zero, sizeof(zero));
    dovra_write_configure(CONFIG_ITEM_LAST_ADDR, &none, sizeof(none));
    std::string db = hu_path("/data/hux/sc_db.db");
    unlink(db.c_str());
    DLOGE("%s error: g_PbapInst == NULL\n", __func__);
    return 0;
}

int pbap_readRemoteName(uint32_t lap, uint32_t uapNap)
{
    return -1;
}

void pbap_readLocalAddr()
{
}

int bluetooth_active()
{
    return -1;
}

int bluetooth_deactive()
{
    return -1;
}

int bluetooth_isActive()
{
    return -1;
}

void send_init_state()
{
    // Set once: a second start-up indication finds it set and sends nothing.
    if (g_bBtInitFlag.exchange(1, std::memory_order_acq_rel))
        return;
    send_service_state();
    send_cur_device_name();
    send_cur_device_addr();
    send_local_name();
    send_local_addr();
    send_pin_code();
    send_auto_connect_answer();
    send_hf_disconnected();
    send_av_disconnected();
    send_discovery_done();
    if (get_reboot() == RUN_MODE_TEST) {
        send_version_date();
        entry_test();
    }
}

// Removable-storage places of the factory-test address file, in search order.
static const char *const TEST_FILE_PATHS[] = {
    "/storage/usbdisk0/BTAddr.txt", "/storage/usbdisk1/BTAddr.txt",
    "/storage/usbdisk2/BTAddr.txt", "/storage/usbdisk3/BTAddr.txt",
    "/storage/emulated/0/BTAddr.txt", "/storage/extsd0/BTAddr.txt",
    "/storage/extsd1/BTAddr.txt", "/mnt/usbhost/Storage00/BTAddr.txt",
    "/mnt/usbhost/Storage01/BTAddr.txt", "/mnt/usbhost/Storage02/BTAddr.txt",
    "/storage/usb0/BTAddr.txt", "/storage/usb1/BTAddr.txt",
    "/storage/usb2/BTAddr.txt",
};

int entry_test()
{
    if (hf_state != HF_ST_DISCONNECTED) {
        DLOGD("%s hf_state(%d), no test entry\n", __func__, hf_state);
        return 0;
    }
    for (const char *fixed : TEST_FILE_PATHS) {
        std::string path = hu_path(fixed);
        if (TestMode_file(path.c_str()) == 1)
            return 1;
    }
    DLOGD("%s no test file found\n", __func__);
    return 0;
}
