// The pair list: at most nine paired devices, oldest first, kept in the
// configuration store; the instance caches the count. Each operation runs
// whole under one lock of its own, so a bond recorded on the scheduler and
// a deletion from a command thread never interleave their entry moves.
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

#include "apps/pair_app.h"
#include "apps/pbap_app.h"
#include "apps/pbap_inst.h"
#include "apps/pbap_pairlist.h"
#include "core/config_store.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/text_utils.h"
#include "platform/hu_root.h"

namespace {

// pbap_addPairList applies the limit: a tenth device first pushes out entry 0, so valid indexes
// run from 0 to 8.
constexpr int PAIR_LIST_MAX = 9;
constexpr const char *OBD_ENTRY_NAME = "OBDII";
constexpr const char *BOND_DB_PATH = "/data/hux/sc_db.db";

// Taken before the configuration store's own lock; the instance lock is
// only ever taken inside it, briefly.
std::recursive_mutex s_listLock;
using ListGuard = std::lock_guard<std::recursive_mutex>;

int s_pairCountDefault = 0;

bool has_instance()
{
    return g_PbapInst.load() != nullptr;
}

// The inner braces end the instance lock before the store is written, since that lock must not be
// held across a call into another module. The cached count and the stored count are therefore
// updated one after the other, and it is the list lock held by the callers that keeps them in
// step.
void set_count(int count)
{
    {
        PbapGuard g(pbap_inst_lock());
        if (PbapInst *inst = g_PbapInst.load())
            inst->pairCount = (uint32_t)count;
        else
            s_pairCountDefault = count;
    }
    dovra_write_configure(CONFIG_ITEM_PAIR_COUNT, &count, sizeof count);
}

void set_last_addr(const BdAddr &addr)
{
    dovra_write_configure(CONFIG_ITEM_LAST_ADDR, &addr, sizeof addr);
}

// The store fills the caller's buffer through e.name, so `name` must have room for
// CONFIG_PAIR_NAME_READ bytes. `addr` may be null when just the name is wanted, and is left
// untouched when the read fails.
bool read_entry(int index, BdAddr *addr, char *name)
{
    ConfigPairEntry e{};
    e.index = (uint8_t)index;
    e.name = name;
    if (dovra_read_configure(CONFIG_ITEM_PAIR_ENTRY, &e, sizeof e) != CONFIG_OK)
        return false;
    if (addr)
        *addr = e.addr;
    return true;
}

// The cast is needed because ConfigPairEntry has one non-const name pointer for both reading and
// writing.
bool write_entry(int index, const BdAddr &addr, const char *name)
{
    ConfigPairEntry e{};
    e.index = (uint8_t)index;
    e.name = const_cast<char *>(name);
    e.addr = addr;
    return dovra_write_configure(CONFIG_ITEM_PAIR_ENTRY, &e, sizeof e) == CONFIG_OK;
}

} // namespace

// The instance's cached count wins. Without an instance the count comes from the store, and a
// failed read or a negative value counts as an empty list. The instance lock is released before
// the store is read and taken again afterwards, which keeps the lock order.
int pbap_getPairListCount()
{
    {
        PbapGuard g(pbap_inst_lock());
        if (PbapInst *inst = g_PbapInst.load())
            return (int)inst->pairCount;
    }
    int count = 0;
    if (dovra_read_configure(CONFIG_ITEM_PAIR_COUNT, &count, sizeof count) != CONFIG_OK || count < 0)
        count = 0;
    PbapGuard g(pbap_inst_lock());
    s_pairCountDefault = count;
    return count;
}

void pbap_addPairList(const BdAddr *addr, const char *name, int obd)
{
    // An all-zero address would be stored as an empty entry no read gets back.
    if (!addr || deviceAddrIsZero(addr) || !has_instance()) {
        DLOGE("%s error: NULL == g_PbapInst or no entry\n", __func__);
        return;
    }
    ListGuard lock(s_listLock);
    char entryName[CONFIG_PAIR_NAME_READ] = {};
    // An entry needs a name to be read back: a nameless device is listed by its address.
    if (name && name[0])
        snprintf(entryName, sizeof entryName, "%s", name);
    else
        addr_to_str(entryName, addr);
    // An OBD adapter takes over the first entry whose name contains OBDII: the address changes,
    // the position and the count stay. Without such an entry it is added like any other device,
    // under the fixed name so that the next adapter finds it.
    int count = pbap_getPairListCount();
    if (obd) {
        for (int i = 0; i < count; i++) {
            char stored[CONFIG_PAIR_NAME_READ] = {};
            if (read_entry(i, nullptr, stored) && strstr(stored, OBD_ENTRY_NAME)) {
                write_entry(i, *addr, OBD_ENTRY_NAME);
                DLOGD("%s OBD entry %d replaced\n", __func__, i);
                return;
            }
        }
        snprintf(entryName, sizeof entryName, "%s", OBD_ENTRY_NAME);
    }
    // A listed address is left as it is, with its stored name and position; changing a name is the
    // job of pbap_pairListRename.
    for (int i = 0; i < count; i++) {
        BdAddr listed{};
        if (get_addr_by_index(i, &listed) && deviceAddrEqual(&listed, addr)) {
            DLOGD("%s the same addr in List\n", __func__);
            return;
        }
    }
    // With nine entries the oldest goes: the others move down to 0-7, the count becomes 8 and the
    // new device is written at index 8. The count is read again because a deletion that fails
    // halfway sets it to 0. The nested call takes s_listLock a second time, which is why that lock
    // is recursive.
    if (count >= PAIR_LIST_MAX) {
        pbap_deletePairIndex(0);
        count = pbap_getPairListCount();
    }
    // The entry is written before the count grows, so a failed write leaves the count covering the
    // earlier entries alone.
    if (!write_entry(count, *addr, entryName)) {
        DLOGE("%s error: entry %d not written\n", __func__, count);
        return;
    }
    set_count(count + 1);
}

int pbap_deletePairIndex(int index)
{
    if (!has_instance()) {
        DLOGE("%s error: NULL == g_PbapInst\n", __func__);
        return 0;
    }
    ListGuard lock(s_listLock);
    int count = pbap_getPairListCount();
    BdAddr addr{};
    if (index < 0 || index >= count || !get_addr_by_index(index, &addr)) {
        DLOGE("%s error: index %d of %d\n", __func__, index, count);
        return 0;
    }
    // The bond is removed while the address is still at hand; the loop below overwrites this
    // entry.
    unpairBt(addr);
    // Closes the gap by moving each later entry down one place: deleting index 2 of 5 copies 3 to
    // 2 and 4 to 3, then the count becomes 4. Going upwards matters, as each source is read before
    // it is overwritten. A failed move could leave a device listed twice, so the count is set to 0
    // instead.
    for (int i = index + 1; i < count; i++) {
        char addrText[CONFIG_PAIR_ADDR_READ] = {};
        char name[CONFIG_PAIR_NAME_READ] = {};
        if (!get_name_addr_by_index(i, addrText, name) || !write_name_addr_to_index(i - 1, addrText, name)) {
            DLOGE("%s error: entry %d not moved, list cleared\n", __func__, i);
            set_count(0);
            set_last_addr(BdAddr{});
            return 0;
        }
    }
    set_count(count - 1);
    BdAddr first{};
    if (count - 1 > 0)
        get_addr_by_index(0, &first);
    set_last_addr(first);
    return 1;
}

// Without an instance no device is unpaired and the result is 0, yet the count, the last address
// and the bond database are still cleared.
int pbap_deletePairAll()
{
    ListGuard lock(s_listLock);
    bool inst = has_instance();
    if (inst) {
        int count = pbap_getPairListCount();
        for (int i = 0; i < count; i++) {
            BdAddr addr{};
            if (get_addr_by_index(i, &addr))
                unpairBt(addr);
        }
    } else {
        DLOGE("%s error: NULL == g_PbapInst\n", __func__);
    }
    set_count(0);
    set_last_addr(BdAddr{});
    std::string db = hu_path(BOND_DB_PATH);
    unlink(db.c_str());
    return inst ? 1 : 0;
}

void pbap_getPairList()
{
    if (g_testMode)
        return;
    ListGuard lock(s_listLock);
    int count = pbap_getPairListCount();
    for (int i = 0; i < count; i++) {
        char name[CONFIG_PAIR_NAME_READ] = {};
        BdAddr addr{};
        if (!read_entry(i, &addr, name))
            continue;
        char addrText[BD_ADDR_TEXT_LEN + 1] = {};
        addr_to_str(addrText, &addr);
        int cod = get_remote_device_cod_fromfile(&addr);
        // A device whose class is not on file (negative) is reported with major class 0. Numbers
        // sent are index plus one, and an unreadable entry leaves a gap in them.
        int major = cod < 0 ? 0 : get_major_device_class((uint32_t)cod);
        send_pair_list_entry(i + 1, major, name, addrText);
    }
}

int curAddrIsPair(const BdAddr *addr)
{
    if (!addr || !has_instance())
        return 0;
    ListGuard lock(s_listLock);
    int count = pbap_getPairListCount();
    for (int i = 0; i < count; i++) {
        BdAddr listed{};
        if (get_addr_by_index(i, &listed) && deviceAddrEqual(&listed, addr))
            return 1;
    }
    return 0;
}

void pbap_pairListRename(const BdAddr *addr, const char *name)
{
    if (!addr || !name || !name[0])
        return;
    ListGuard lock(s_listLock);
    int index = get_index_by_addr(addr);
    if (index < 0)
        return;
    // A stored name that already contains the new one is kept: "My Phone" stays when "Phone" is
    // read back, but becomes "Tablet" when "Tablet" is.
    char stored[CONFIG_PAIR_NAME_READ] = {};
    if (get_name_by_addr(addr, stored) && strstr(stored, name))
        return;
    char addrText[CONFIG_PAIR_ADDR_READ] = {};
    if (get_name_addr_by_index(index, addrText, nullptr))
        write_name_addr_to_index(index, addrText, name);
}
