// Pair-list operations on [PAIRSTLIST] of the configuration store.
#include <cstdio>
#include <cstring>

#include "apps/app_addr_words.h"
#include "apps/pbap_app.h"
#include "core/config_store.h"
#include "core/config_table.h"
#include "core/dovra_log.h"
#include "core/text_utils.h"
#include "stack/common/sc_db_file.h"

// Keeps the list of paired devices as numbered pairs of keys, such as addr0 and name0, in the
// pair-list section. The number of valid entries is a separate value in the configure section,
// which these functions read afresh on each use and do not change. Lookups go from index to entry
// or from address to index, and moving an entry to the front swaps it with the first one. Most
// functions return 1 for success and 0 for failure; a few small device helpers follow at the end.
enum { PAIR_KEY_SIZE = 16 };

// A missing or empty total counts as 0, which makes the lookups below fail even if numbered keys
// exist.
static int pair_count()
{
    return dovra_config_read_int(CONFIG_SECTION_CONFIGURE, "pairlisttotal", 0);
}

static void pair_key(char *buf, const char *prefix, int index)
{
    snprintf(buf, PAIR_KEY_SIZE, "%s%d", prefix, index);
}

// Fails for an index outside the stored total and for a slot whose address was emptied, since an
// empty value reads as length 0.
int get_addr_by_index(int index, BdAddr *out)
{
    if (index < 0 || !out) {
        DLOGE("%s error: error,index=%d\n", __func__, index);
        return 0;
    }
    int cnt = pair_count();
    if (index >= cnt) {
        DLOGE("%s error: error,cnt=%d,index=%d", __func__, cnt, index);
        return 0;
    }
    char key[PAIR_KEY_SIZE], text[CONFIG_VALUE_MAX + 1];
    pair_key(key, "addr", index);
    if (dovra_config_read(CONFIG_SECTION_PAIRLIST, key, text, sizeof text) <= 0) {
        DLOGE("%s error: get:%s error\n", __func__, key);
        return 0;
    }
    if (!str_to_addr(out, text)) {
        DLOGE("%s error: convert str:%s to addr error\n", __func__, text);
        return 0;
    }
    return 1;
}

// The index is not compared with the total, so a slot can be filled before the total is raised.
// Until then the lookups do not reach it.
int write_name_addr_to_index(int index, const char *addrText, const char *name)
{
    if (!addrText) {
        DLOGE("%s error: addr==NULL\n", __func__);
        return 0;
    }
    if (!name) {
        DLOGE("%s error: name==NULL\n", __func__);
        return 0;
    }
    if (index < 0) {
        DLOGE("%s error: index=%d\n", __func__, index);
        return 0;
    }
    char nkey[PAIR_KEY_SIZE], akey[PAIR_KEY_SIZE];
    pair_key(nkey, "name", index);
    pair_key(akey, "addr", index);
    const char *keys[2] = {nkey, akey};
    const char *values[2] = {name, addrText};
    return config_write_many(CONFIG_SECTION_PAIRLIST, 2, keys, values);
}

// Either output may be null to skip it; otherwise it must hold CONFIG_PAIR_ADDR_READ or
// CONFIG_PAIR_NAME_READ bytes. An empty name is a failure, and addrText is already filled by then.
int get_name_addr_by_index(int index, char *addrText, char *name)
{
    int cnt = pair_count();
    if (index < 0 || index >= cnt) {
        DLOGE("%s error: cnt=%d,index=%d", __func__, cnt, index);
        return 0;
    }
    char key[PAIR_KEY_SIZE];
    if (addrText) {
        pair_key(key, "addr", index);
        if (dovra_config_read(CONFIG_SECTION_PAIRLIST, key, addrText, CONFIG_PAIR_ADDR_READ) <= 0) {
            DLOGE("%s error: get:%s", __func__, key);
            return 0;
        }
    }
    if (name) {
        pair_key(key, "name", index);
        if (dovra_config_read(CONFIG_SECTION_PAIRLIST, key, name, CONFIG_PAIR_NAME_READ) <= 0) {
            DLOGE("%s error: get:%s", __func__, key);
            return 0;
        }
    }
    return 1;
}

int get_index_by_addr(const BdAddr *addr)
{
    if (!addr)
        return -1;
    int cnt = pair_count();
    if (cnt <= 0)
        return -1;
    char want[BD_ADDR_TEXT_LEN + 1];
    // Searching by text spares parsing each entry, but the stored address must use the same letter
    // case that addr_to_str writes.
    addr_to_str(want, addr);
    for (int i = 0; i < cnt; i++) {
        char key[PAIR_KEY_SIZE], text[CONFIG_VALUE_MAX + 1];
        pair_key(key, "addr", i);
        // An empty slot is passed over, so a gap does not hide the entries behind it.
        if (dovra_config_read(CONFIG_SECTION_PAIRLIST, key, text, sizeof text) <= 0)
            continue;
        // Only the address part is compared; text stored behind it makes no difference.
        if (strncmp(text, want, BD_ADDR_TEXT_LEN) == 0)
            return i;
    }
    return -1;
}

int get_name_by_addr(const BdAddr *addr, char *name)
{
    if (!name)
        return 0;
    // A null address also ends here, because get_index_by_addr returns -1 for it.
    int index = get_index_by_addr(addr);
    if (index < 0)
        return 0;
    char key[PAIR_KEY_SIZE];
    pair_key(key, "name", index);
    return dovra_config_read(CONFIG_SECTION_PAIRLIST, key, name, CONFIG_PAIR_NAME_READ) > 0 ? 1 : 0;
}

// Swaps two entries instead of shifting the list: moving C to the front of A, B, C, D gives C, B,
// A, D.
int move_addr_to_first(const BdAddr *addr)
{
    if (!addr || deviceAddrIsZero(addr))
        return 0;
    int index = get_index_by_addr(addr);
    // Covers both 0, already first, and -1, not in the list; neither needs a change, so both count
    // as success.
    if (index <= 0)
        return 1;
    char addr0[CONFIG_VALUE_MAX + 1], name0[CONFIG_VALUE_MAX + 1];
    char addrN[CONFIG_VALUE_MAX + 1], nameN[CONFIG_VALUE_MAX + 1];
    // Both entries are copied out before anything is written, as each overwrites the other. If one
    // of them lacks a name or an address, the list stays as it was.
    if (!get_name_addr_by_index(0, addr0, name0) || !get_name_addr_by_index(index, addrN, nameN))
        return 0;
    char k[4][PAIR_KEY_SIZE];
    pair_key(k[0], "name", 0);
    pair_key(k[1], "addr", 0);
    pair_key(k[2], "name", index);
    pair_key(k[3], "addr", index);
    // One rewrite for the whole swap: the file never holds a half-moved entry.
    const char *keys[4] = {k[0], k[1], k[2], k[3]};
    const char *values[4] = {nameN, addrN, name0, addr0};
    return config_write_many(CONFIG_SECTION_PAIRLIST, 4, keys, values);
}

int write_last_obd_addr_to_config(const char *addrText)
{
    if (!addrText)
        return 0;
    return dovra_config_write(CONFIG_SECTION_CONFIGURE, "obdaddr", addrText);
}

// Returns -1 when no record can be read, which keeps that case apart from a stored class of 0.
int get_remote_device_cod_fromfile(const BdAddr *addr)
{
    ScDbRecord rec;
    if (!addr || !scDbRead(addr, &rec)) {
        DLOGE("%s error: read record from file error\n", __func__);
        return -1;
    }
    return (int)rec.cod;
}

int request_remote_name(const BdAddr *addr)
{
    // The name is not delivered by this function; the return value is 0 whether or not a request
    // was made.
    if (addr)
        pbap_readRemoteName(addr->lap, addr_uapnap_word(addr));
    return 0;
}

int get_major_device_class(uint32_t cod)
{
    // The major class sits in bits 8 to 12 of the class of device: 0x5A020C shifted by 8 is
    // 0x5A02, and its low five bits give 2. Classes 1 to 8 pass unchanged, 31 becomes 9, and the
    // remaining values become 0.
    uint32_t major = (cod >> 8) & 0x1F;
    if (major >= 1 && major <= 8)
        return (int)major;
    if (major == 31)
        return 9;
    return 0;
}
