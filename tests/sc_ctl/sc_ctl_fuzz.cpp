// The security controller on arbitrary input: first the contents of
// sc_db.db (u16 little-endian length, then that many bytes written as the
// file) read through every record reader, then a stream of operations
// (request, device-manager event, connection-manager or search-manager
// answer, clock step, record readers), each taken from the next bytes.
// Every message the controller sends up is checked for names of at most
// 40 characters and freed; requests to the connection manager are
// recorded and dropped.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/hfp_app.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim_types.h"
#include "drivers/profile_managers/security_controller/sc_cm_link.h"
#include "drivers/profile_managers/security_controller/sc_inst.h"
#include "fuzz_root.h"
#include "platform/android_log.h"
#include "platform/hu_root.h"
#include "sc_cm_stand_in.h"
#include "stack/common/sc_db_file.h"
#include "stack/dm/dm_prim.h"

namespace {

// One cursor is passed by reference through all the operations. Past the end it yields 0 instead
// of failing, so an operation begun on the last byte still builds a complete message.
struct Reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (n--, *p++) : 0; }
};

// Time stands still unless the input moves it, which keeps a run repeatable.
uint32_t s_now = 1000;
uint32_t test_clock() { return s_now; }

void check_name(const char *name)
{
    // The search is bounded by the array size, so an unterminated name is caught without reading
    // past it: strnlen then returns SC_NAME_SIZE and the process aborts.
    if (strnlen(name, SC_NAME_SIZE) > SC_NAME_SIZE - 1)
        abort();
}

void check_up(void *prim)
{
    // The type is the first field of each message, so it can be read before the layout is known.
    // Types grouped under one case are read through the same struct; those not listed are not
    // checked.
    switch (*static_cast<PrimType *>(prim)) {
    case SC_PASSKEY_IND:
        check_name(static_cast<ScPasskeyInd *>(prim)->name);
        break;
    case SC_AUTHORISE_IND:
        check_name(static_cast<ScAuthoriseInd *>(prim)->name);
        break;
    case SC_SSP_PASSKEY_IND:
    case SC_SSP_JUSTWORKS_IND:
        check_name(static_cast<ScSspPasskeyInd *>(prim)->name);
        break;
    case SC_SSP_NOTIFICATION_IND:
    case SC_SSP_COMPARE_IND:
        check_name(static_cast<ScSspValueInd *>(prim)->name);
        break;
    case SC_SSP_PAIRING_IND:
        check_name(static_cast<ScSspPairingInd *>(prim)->name);
        break;
    case SC_REBOND_IND:
        check_name(static_cast<ScRebondInd *>(prim)->name);
        break;
    case SC_READ_DEVICE_LIST_IND: {
        auto *ind = static_cast<ScReadDeviceListInd *>(prim);
        for (uint32_t i = 0; i < ind->count; i++)
            check_name(ind->records[i].name);
        break;
    }
    case SC_READ_DEVICE_LIST_CFM: {
        auto *cfm = static_cast<ScReadDeviceListCfm *>(prim);
        // A confirmation may carry a null list, and the test on records then ends the loop
        // whatever count says.
        for (uint32_t i = 0; cfm->records && i < cfm->count; i++)
            check_name(cfm->records[i].name);
        break;
    }
    default:
        break;
    }
}

// Stands in for every task except the controller, taking at most one message per call. Names must
// be checked before scFreePrim releases the message that holds them.
void sink(void **)
{
    uint16_t t = sched_running_task();
    MsgClass cls = 0;
    void *p = nullptr;
    if (!sched_take_message(t, &cls, &p))
        return;
    if (cls == SC_PRIM) {
        check_up(p);
        scFreePrim(p);
    } else {
        pfree(p);
    }
}

// Only scQueue gets real init, deinit and message handlers. The other queues share sink, so
// whatever the controller sends to them is consumed and freed.
void table(uint16_t instance)
{
    sched_register_task(&cmQueue, nullptr, nullptr, sink, instance);
    sched_register_task(&scQueue, scDeinit, scInit, scHandler, instance);
    sched_register_task(&sdQueue, nullptr, nullptr, sink, instance);
    sched_register_task(&scAppQueue, nullptr, nullptr, sink, instance);
    sched_register_task(&hfpAppQueue, nullptr, nullptr, sink, instance);
}

void run() { sched_run_until_idle(20000); }

// Bytes 3 and 7 both give 0x103 in the first field. read_records passes 0 to 3 and so covers every
// address this can produce.
BdAddr addr_of(uint8_t b)
{
    // Few addresses, so that events meet the running procedure.
    return BdAddr{0x100u + (b % 4u), 0x5E, 0x1A2B};
}

// The address offset of a request's layout, or -1.
int sc_addr_offset(PrimType type)
{
    // Offsets come from the structs themselves, so they follow a change of layout. A new request
    // with an address needs a case here, or its address stays arbitrary input that seldom matches
    // a running procedure.
    switch (type) {
    case SC_BOND_REQ:
    case SC_DEBOND_REQ:
    case SC_CANCEL_BOND_REQ:
    case SC_AUTHENTICATE_REQ:
        return offsetof(ScAddrReq, addr);
    case SC_PASSKEY_RES:
        return offsetof(ScPasskeyRes, addr);
    case SC_ENCRYPTION_REQ:
        return offsetof(ScEncryptionReq, addr);
    case SC_AUTHORISE_RES:
        return offsetof(ScAuthoriseRes, addr);
    case SC_SET_TRUST_LEVEL_REQ:
        return offsetof(ScSetTrustLevelReq, addr);
    case SC_UPDATE_DEVICE_REQ:
        return offsetof(ScUpdateDeviceReq, addr);
    case SC_SSP_PASSKEY_RES:
        return offsetof(ScSspPasskeyRes, addr);
    case SC_SSP_NOTIFICATION_RES:
    case SC_SSP_COMPARE_RES:
    case SC_SSP_JUSTWORKS_RES:
    case SC_SSP_PAIRING_RES:
        return offsetof(ScUserRes, addr);
    case SC_SSP_KEYPRESS_NOTIFICATION_REQ:
        return offsetof(ScKeypressNotificationReq, addr);
    case SC_ADD_REMOTE_OOB_DATA_REQ:
        return offsetof(ScAddRemoteOobDataReq, addr);
    case SC_REBOND_RES:
        return offsetof(ScRebondRes, addr);
    default:
        return -1;
    }
}

// An input byte picks an entry modulo the table size, so adding or reordering entries changes what
// saved inputs do.
const PrimType kDmTypes[] = {
    DM_DELETE_STORED_LINK_KEY_CFM, DM_ACL_OPEN_CFM, DM_ACL_OPENED_IND, DM_ACL_CLOSED_IND, DM_SM_SET_SECURITY_MODE_CFM,
    DM_SM_REMOVE_DEVICE_CFM, DM_SM_LINK_KEY_REQUEST_IND, DM_SM_PIN_REQUEST_IND, DM_SM_LINK_KEY_IND,
    DM_SM_AUTHORISE_IND, DM_SM_AUTHENTICATE_CFM, DM_SM_ENCRYPT_CFM, DM_SM_READ_LOCAL_OOB_DATA_CFM,
    DM_SM_IO_CAPABILITY_RESPONSE_IND, DM_SM_IO_CAPABILITY_REQUEST_IND, DM_SM_SIMPLE_PAIRING_COMPLETE_IND,
    DM_SM_USER_CONFIRM_REQUEST_IND, DM_SM_USER_PASSKEY_REQUEST_IND, DM_SM_SSP_LINK_KEY_REQUEST_IND,
    DM_SM_USER_PASSKEY_NOTIFICATION_IND, DM_SM_KEYPRESS_NOTIFICATION_IND, DM_SM_BONDING_CFM, DM_SM_ACCESS_IND,
    DM_ACL_CONNECTED_IND, DM_ACL_DISCONNECTED_IND, DM_CREATE_CONNECTION_CANCEL_CFM, DM_SM_ADD_DEVICE_CFM,
    DM_SM_ENCRYPTION_CHANGE_IND,
};

const PrimType kCmTypes[] = {CM_READ_LOCAL_VERSION_CFM, CM_READ_LOCAL_BD_ADDR_CFM, CM_READ_REMOTE_NAME_CFM,
                             CM_SM_REPAIR_IND, CM_SM_REPAIR_TIMER_IND};

// Every message made by fill has this size whatever its type, so it must be at least as large as
// the largest layout laid over it.
constexpr size_t kMsgSize = 128;

// A zeroed message of the type with the next bytes of the input after it.
uint8_t *fill(Reader &r, PrimType type)
{
    uint8_t *m = static_cast<uint8_t *>(sched_zalloc(kMsgSize));
    std::memcpy(m, &type, sizeof type);
    // At most 63 bytes are copied, to offsets 2 through 64, which stays inside the block. A length
    // byte of 130 gives 130 % 64 = 2, so only offsets 2 and 3 are filled and the rest stays zero.
    size_t k = r.byte() % 64;
    for (size_t i = 0; i < k; i++)
        m[2 + i] = r.byte();
    return m;
}

void put_addr(uint8_t *m, int offset, const BdAddr &a)
{
    // memcpy is used because the offset need not be aligned for a BdAddr; a negative offset leaves
    // the message as it was.
    if (offset >= 0)
        std::memcpy(m + offset, &a, sizeof a);
}

// Requests whose second field names a queue: answers go there, so it is
// one of the recording queues (a message to no task ends the service).
bool has_queue(PrimType type)
{
    switch (type) {
    case SC_REGISTER_REQ:
    case SC_BOND_REQ:
    case SC_DEBOND_REQ:
    case SC_SET_SECURITY_MODE_REQ:
    case SC_ENCRYPTION_REQ:
    case SC_ACTIVATE_REQ:
    case SC_READ_DEVICE_LIST_REQ:
    case SC_UPDATE_DEVICE_REQ:
    case SC_CANCEL_BOND_REQ:
    case SC_AUTHENTICATE_REQ:
    case SC_READ_LOCAL_OOB_DATA_REQ:
        return true;
    default:
        return false;
    }
}

void post_sc(Reader &r)
{
    PrimType type = (PrimType)(r.byte() % SC_REQ_COUNT);
    uint8_t *m = fill(r, type);
    // One byte makes two choices: its low two bits select the address and the bits above them the
    // queue. A pick of 9 gives address 0x101 and (9 >> 2) % 3 = 2, which is sdQueue. Both are
    // written after fill so that they replace the random bytes there.
    uint8_t pick = r.byte();
    put_addr(m, sc_addr_offset(type), addr_of(pick));
    if (has_queue(type)) {
        const QueueId queues[] = {scAppQueue, hfpAppQueue, sdQueue};
        std::memcpy(m + 2, &queues[(pick >> 2) % 3], sizeof(QueueId));
    }
    sched_post_message(scQueue, SC_PRIM, m);
}

void post_dm(Reader &r)
{
    PrimType type = kDmTypes[r.byte() % (sizeof kDmTypes / sizeof kDmTypes[0])];
    uint8_t *m = fill(r, type);
    BdAddr a = addr_of(r.byte());
    // The cancel confirmation takes its address offset from its struct and the other addressed
    // events have it at offset 4. The three types excluded below get no address and keep their
    // input bytes.
    if (type == DM_CREATE_CONNECTION_CANCEL_CFM)
        put_addr(m, offsetof(DmAddrCfm, addr), a);
    else if (type != DM_DELETE_STORED_LINK_KEY_CFM && type != DM_SM_SET_SECURITY_MODE_CFM &&
             type != DM_SM_READ_LOCAL_OOB_DATA_CFM)
        put_addr(m, 4, a);
    // fill may have put input bytes where these pointers lie, so both are replaced by real 16-byte
    // blocks before the controller can follow them.
    if (type == DM_SM_READ_LOCAL_OOB_DATA_CFM) {
        auto *c = reinterpret_cast<DmSmReadLocalOobDataCfm *>(m);
        c->hashC = static_cast<uint8_t *>(sched_zalloc(16));
        c->randR = static_cast<uint8_t *>(sched_zalloc(16));
    }
    sched_post_message(scQueue, CLASS_DM, m);
}

void post_cm(Reader &r)
{
    PrimType type = kCmTypes[r.byte() % (sizeof kCmTypes / sizeof kCmTypes[0])];
    uint8_t *m = fill(r, type);
    BdAddr a = addr_of(r.byte());
    // Of these types, the name confirmation has its own address offset, the version confirmation
    // gets no address, and the rest use offset 4.
    if (type == CM_READ_REMOTE_NAME_CFM)
        put_addr(m, offsetof(ScCmReadRemoteNameCfm, addr), a);
    else if (type != CM_READ_LOCAL_VERSION_CFM)
        put_addr(m, 4, a);
    sched_post_message(scQueue, CM_PRIM, m);
}

void post_sd(Reader &r)
{
    // Built field by field rather than with fill, because info is a pointer and must match
    // infoLength.
    auto *c = static_cast<ScSdRemoteNameCfm *>(sched_zalloc(sizeof(ScSdRemoteNameCfm)));
    c->type = SC_SD_REMOTE_NAME_CFM;
    // An odd byte reports 0 and an even one 55, so both outcomes are easy to reach.
    c->result = r.byte() % 2 ? 0 : 55;
    c->addr = addr_of(r.byte());
    c->cod = r.byte();
    // The length is 0 to 79; a byte of 200 gives 40. At 0 no block is allocated and info stays
    // null from the zeroed allocation.
    c->infoLength = r.byte() % 80;
    if (c->infoLength) {
        c->info = static_cast<uint8_t *>(sched_alloc(c->infoLength));
        for (uint32_t i = 0; i < c->infoLength; i++)
            c->info[i] = r.byte();
    }
    sched_post_message(scQueue, SD_PRIM, c);
}

void read_records()
{
    ScDbRecord rec;
    ScDeviceRecord dev;
    for (uint8_t i = 0; i < 4; i++) {
        BdAddr a = addr_of(i);
        // The record is converted only after a successful read, since rec is otherwise not known
        // to be filled.
        if (scDbRead(&a, &rec)) {
            scDeviceRecordFromDb(&rec, &dev);
            check_name(dev.name);
        }
        (void)scKeyLevel(&a);
    }
    // The walk follows whatever the arbitrary file holds, so the guard ends it even if the reader
    // keeps returning records.
    int guard = 0;
    for (int ok = scDbReadFirst(&rec); ok && guard < 100000; ok = scDbReadNext(&rec), guard++) {
        scDeviceRecordFromDb(&rec, &dev);
        check_name(dev.name);
        (void)scKeyLevel(&rec.addr);
    }
    // The same records are also requested by message. The request names sdQueue, so the answer
    // reaches sink, and its names are checked there during the next run.
    sched_post_message(scQueue, SC_PRIM, scBuildReadDeviceListReq(sdQueue, 152));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Logging and the directory need setting up once per process; everything else is rebuilt for
    // each input.
    static bool once = [] {
        plat_log_set_min_stderr_prio(PLAT_LOG_FATAL);
        hu_mkdirs(fuzz_root() + "/data/hux");
        return true;
    }();
    (void)once;
    Reader r{data, size};
    size_t dbLength = r.byte();
    dbLength |= (size_t)r.byte() << 8;
    // The length is cut to what is left: bytes 0x05 0x01 ask for 261, but with 100 bytes remaining
    // all 100 become the file and no operations follow.
    if (dbLength > r.n)
        dbLength = r.n;
    std::string db = fuzz_root() + "/data/hux/sc_db.db";
    if (FILE *f = std::fopen(db.c_str(), "wb")) {
        std::fwrite(r.p, 1, dbLength, f);
        std::fclose(f);
    }
    r.p += dbLength;
    r.n -= dbLength;

    // The clock returns to its start value so that an input does not depend on those run before
    // it. Clock and task table are installed before init_sched creates the instance.
    s_now = 1000;
    sched_set_clock(test_clock);
    sched_set_task_table(table);
    SchedInstance *inst = init_sched(0);
    if (!inst)
        abort();
    // Start-up messages are worked off before the record readers and the first operation.
    run();
    read_records();
    run();
    while (r.n) {
        // Every pass consumes at least this byte, so the loop ends. Requests and device-manager
        // events have two of the eight values each and so come up twice as often as the others.
        switch (r.byte() % 8) {
        case 0:
        case 1:
            post_sc(r);
            break;
        case 2:
        case 3:
            post_dm(r);
            break;
        case 4:
            post_cm(r);
            break;
        case 5:
            post_sd(r);
            break;
        case 6:
            // A step is between 0 and 255 * 200000 = 51000000, and the unsigned clock wraps if
            // enough steps add up. The run after the switch lets the controller act on the new
            // time.
            s_now += (uint32_t)r.byte() * 200000u;
            break;
        case 7:
            read_records();
            break;
        }
        // Each operation is worked off before the next is read, so its effects come in a fixed
        // order. The recorded requests are then dropped, which keeps the record from growing with
        // the input.
        run();
        sctest::cmClear();
    }
    // Tasks are shut down while the instance, clock and table still exist, and only then are those
    // released. Removing the file keeps one input's records from reaching the next.
    sched_deinit_tasks(inst);
    sched_free(inst);
    sched_set_clock(nullptr);
    sched_set_task_table(nullptr);
    sctest::cmClear();
    std::remove(db.c_str());
    return 0;
}
