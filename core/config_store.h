// The service's persistent settings: /data/hux/bt_conf.ini kept as a small
// table in memory, read once at start and rewritten whole on every change.
// Typed items, the pair list, the profile switches and the few start-up
// settings that live outside the file.
#pragma once

#include <cstdint>

#include "stack/common/bd_addr.h"

enum ConfigSection {
    CONFIG_SECTION_CONFIGURE = 1,
    CONFIG_SECTION_PAIRLIST = 2,
};

enum {
    CONFIG_MAX_ENTRIES = 40,
    CONFIG_KEY_MAX = 100,      // characters, without NUL
    CONFIG_VALUE_MAX = 100,
    CONFIG_FILE_READ_MAX = 4096,
    CONFIG_SECTION_TEXT_MAX = 2048,
    CONFIG_PAIR_NAME_MAX = 40, // stored pair-list names are cut to this
    CONFIG_PAIR_NAME_READ = 128,
    CONFIG_PAIR_ADDR_READ = 20, // room to see that a stored address text is too long
};

// Results of the typed items.
enum {
    CONFIG_OK = 1,
    CONFIG_FAIL = 255,
};

// Typed items of dovra_read_configure / dovra_write_configure.
enum ConfigItem {
    CONFIG_ITEM_LAST_ADDR = 1,   // BdAddr
    CONFIG_ITEM_LAST_NAME = 2,   // text
    CONFIG_ITEM_PIN = 3,         // text
    CONFIG_ITEM_COM = 4,         // text
    CONFIG_ITEM_BAUDRATE = 5,    // int
    CONFIG_ITEM_LOCAL_NAME = 6,  // text
    CONFIG_ITEM_AUTOCONNECT = 7, // int
    CONFIG_ITEM_AUTOANSWER = 8,  // uint8_t
    CONFIG_ITEM_PAIR_ENTRY = 9,  // ConfigPairEntry
    CONFIG_ITEM_PAIR_COUNT = 10, // int
    CONFIG_ITEM_PARITY = 11,     // uint8_t
};

// Item 9. Read: `name` is a buffer of CONFIG_PAIR_NAME_READ bytes (or null
// to read only the address). Write: `name` is the name to store (required).
struct ConfigPairEntry {
    uint8_t index;
    char *name;
    BdAddr addr;
};

// Raw access.
void dovra_config_init();
int dovra_config_read(int section, const char *key, char *out, int outSize);
int dovra_config_write(int section, const char *key, const char *value);
int dovra_config_read_int(int section, const char *key, int def);
int dovra_config_write_int(int section, const char *key, int number);
int update_config_file();

// Typed items: 1 done, 255 missing/invalid/failed.
int dovra_read_configure(int item, void *out, int outSize);
int dovra_write_configure(int item, const void *value, int length);

// Pair list ([PAIRSTLIST], index counted from 0).
int get_addr_by_index(int index, BdAddr *out);
int write_name_addr_to_index(int index, const char *addrText, const char *name);
// addrText: at least CONFIG_PAIR_ADDR_READ bytes; name: at least CONFIG_PAIR_NAME_READ bytes. Either may be null.
int get_name_addr_by_index(int index, char *addrText, char *name);
int get_index_by_addr(const BdAddr *addr);
// name: at least CONFIG_PAIR_NAME_READ bytes.
int get_name_by_addr(const BdAddr *addr, char *name);
int move_addr_to_first(const BdAddr *addr);
int write_last_obd_addr_to_config(const char *addrText);
int get_remote_device_cod_fromfile(const BdAddr *addr);
int request_remote_name(const BdAddr *addr);
int get_major_device_class(uint32_t cod);

// Profile switches: 0 hf, 1 a2dp, 2 spp, 3 hid, 4 opp, 5 pan, 6 map.
enum {
    PROFILE_HF = 0,
    PROFILE_A2DP = 1,
    PROFILE_SPP = 2,
    PROFILE_HID = 3,
    PROFILE_OPP = 4,
    PROFILE_PAN = 5,
    PROFILE_MAP = 6,
    PROFILE_COUNT = 7,
};
int get_profile_enabled(int index);
void set_profile_enabled(int index, int value);

int dovra_read_micgain();
int dovra_read_spkgain();
void dovra_write_micgain(int level);
void dovra_write_spkgain(int level);

// Settings outside the file.
int get_link_mode();
int get_noaec();
int is_obd_device_name(const char *name);
int is_switch_whitelist(const char *addrText);
void dovra_debug_enable();
