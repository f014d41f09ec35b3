// SPP application. Two of the SPP manager's instances are registered as
// "iphone" and "android"; each connection ends with the record's service
// registered anew (deactivate, then activate). The API runs on the command,
// second-channel and bridge threads and may sleep there; the handler and
// the resend timer run on the scheduler thread, which never sleeps here.
#include "apps/spp_app.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "core/command_channel.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/local_sockets.h"
#include "core/task_table.h"
#include "drivers/scheduler/sched.h"
#include "profiles/common_lib.h"
#include "profiles/spp_prim.h"

// The reply address for the SPP manager and the queue spp_app_handler drains. It has to hold the
// real queue before spp_app_init runs, because init copies it into the instance and posts it with
// the first request.
uint16_t sppAppQueue = 0xFFFF;
BdAddr sppConnectAddr = {};
// Nonzero lets the next write go at once. send_on clears it after each posted request and
// connect_ind sets it for a new link.
std::atomic<uint32_t> sppAckFlag{0};
// Index of the record that connected last, or SPP_CUR_INDEX_NONE after a disconnect or failed
// connect; the "last" calls use it to pick their record.
std::atomic<uint8_t> g_spp_CurIndex{SPP_CUR_INDEX_NONE};

namespace {

// Size of the queue table; a larger count reported by the manager is cut to this before anything
// is copied.
constexpr int kManagerInstancesMax = 4;
constexpr uint8_t kModemStatusInitiator = 0x0A;
constexpr uint8_t kModemStatusResponder = 0x05;
constexpr uint16_t kConnectSecurity = 2359;
constexpr uint8_t kConnectRole = 2;
constexpr uint8_t kActivateRole = 1;

// Serial Port (0x1101) on the Bluetooth Base UUID.
constexpr uint8_t kSerialPortUuid[SPP_UUID_SIZE] = {0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x10, 0x00,
                                                     0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

// One service slot. The state is atomic because API threads read it without s_lock. Outgoing
// connection: IDLE, CONNECTING, CONNECTED. After a disconnect or a failed connect: ACTIVATING,
// DEACTIVATING, IDLE, ACTIVATING, and IDLE again once the service is registered. An incoming
// connection goes straight to CONNECTED.
struct SppRecord {
    std::atomic<uint32_t> state{SPP_REC_IDLE};
    // Under s_lock:
    QueueId dataQueue = QUEUE_ID_NONE;
    // Taken from the server channel of the connect indication and sent back in the `unused` field
    // of requests and responses on this link.
    uint8_t connId = 0xFF;
    uint8_t initiator = 0;
    // The manager instance behind this record; record_index matches the queue of an indication
    // against it.
    QueueId instQueue = QUEUE_ID_NONE;
    char name[SPP_SERVICE_NAME_MAX + 1] = {};
    uint8_t channel = 0;
    // All zero while there is no peer; any other value makes connect_common refuse a second
    // connection to that address.
    BdAddr peer = {};
};

// The position in `rec` is the SPP index that the public functions take and that the sockets and
// the bridge are given.
struct SppAppInst {
    uint8_t count = 0;
    SppRecord rec[SPP_APP_INSTANCES];
    QueueId queues[kManagerInstancesMax] = {QUEUE_ID_NONE, QUEUE_ID_NONE, QUEUE_ID_NONE, QUEUE_ID_NONE};
    uint16_t nameCount = 0;
    QueueId nameQueue = QUEUE_ID_NONE;
    QueueId queue = QUEUE_ID_NONE;
    BdAddr lastAddr = {};
};

// The instance lives in static storage: a command thread sleeping in a wait
// may still hold it when the task ends, so "freed" means reset and unpublished.
SppAppInst s_store;
// Null before init and after deinit; the API functions test it first and return without touching a
// record.
std::atomic<SppAppInst *> s_inst{nullptr};

// Record fields, the hold buffer and the timer; never held across a sleep or post.
std::mutex s_lock;
using Guard = std::lock_guard<std::mutex>;

std::atomic<uint8_t> s_connected{0};
// Remaining 10 ms polls, one budget for send_lastspp_data and one for send_spp_data, refilled
// after each wait.
std::atomic<int> s_lastAckCount{SPP_ACK_WAIT_TRIES};
std::atomic<int> s_dataAckCount{SPP_ACK_WAIT_TRIES};

// What the hold buffer contains after init, so the first bridge connection sends these 7 bytes
// even if no write was held back.
const char kHoldInitial[] = "ATST19\r";
uint8_t s_hold[SPP_HOLD_SIZE];
int s_holdLength = 0;
TimerId s_resendTimer = TIMER_ID_NONE;
int s_resendIndex = SPP_CUR_INDEX_NONE;

void hold_reset_locked()
{
    memset(s_hold, 0, sizeof(s_hold));
    memcpy(s_hold, kHoldInitial, sizeof(kHoldInitial) - 1);
    s_holdLength = (int)sizeof(kHoldInitial) - 1;
}

void post(QueueId queue, void *msg)
{
    sched_post_message(queue, SPP_PRIM, msg);
}

// QUEUE_ID_NONE is refused up front because records without a manager instance carry that value
// and would match. Takes s_lock, which is not recursive, so the caller must not hold it.
int record_index(const SppAppInst *inst, QueueId queue)
{
    if (queue == QUEUE_ID_NONE)
        return -1;
    Guard g(s_lock);
    for (int i = 0; i < SPP_APP_INSTANCES; i++)
        if (inst->rec[i].instQueue == queue)
            return i;
    return -1;
}

bool projection_bridge()
{
    return g_sppUser.load(std::memory_order_relaxed) == 0;
}

// Keeps one payload for the resend after the next connection. A new payload replaces the old one
// and is not appended, and whatever exceeds SPP_HOLD_SIZE is cut off. With g_sppUser other than 0
// nothing is kept. Callers have already ruled out null data and lengths below 1.
void hold_data(const uint8_t *data, int length)
{
    if (!projection_bridge())
        return;
    Guard g(s_lock);
    memset(s_hold, 0, sizeof(s_hold));
    if (length > SPP_HOLD_SIZE) {
        DLOGE("%s error: %d bytes held, %d dropped", "send_spp_data", SPP_HOLD_SIZE, length - SPP_HOLD_SIZE);
        length = SPP_HOLD_SIZE;
    }
    memcpy(s_hold, data, (size_t)length);
    s_holdLength = length;
}

// The acknowledgement of the last write, waited for at most 100 x 10 ms; on
// the scheduler thread nothing could set it meanwhile, so it is not waited for.
void wait_ack(std::atomic<int> &counter)
{
    if (!sched_on_scheduler_thread()) {
        while (sppAckFlag.load() == 0 && counter.load() > 0) {
            DLOGD("#####WAITING ACK(%d)#####", counter.load());
            usleep(SPP_ACK_WAIT_US);
            counter.fetch_sub(1);
        }
    }
    // Refilled whether the acknowledgement came or the tries ran out; in both cases the caller
    // goes on to send.
    counter.store(SPP_ACK_WAIT_TRIES);
}

// Sends on a connected record; 1 when the request went out.
int send_on(SppAppInst *inst, int index, int length, const uint8_t *data, std::atomic<int> &counter, bool holdIfDown)
{
    SppRecord &r = inst->rec[index];
    if (r.state.load() != SPP_REC_CONNECTED) {
        DLOGE("spp %d not connected", index);
        if (holdIfDown)
            hold_data(data, length);
        return 0;
    }
    // The request takes a 16-bit length: 65536 would be cast to 0, so anything above 65535 is
    // refused rather than shortened.
    if (length > 0xFFFF) {
        DLOGE("%s error: %d bytes do not fit one request", __func__, length);
        return 0;
    }
    // Comes before the queue is read and outside s_lock, since it may sleep for about a second
    // while the scheduler thread needs the lock to handle indications.
    wait_ack(counter);
    QueueId queue;
    {
        Guard g(s_lock);
        queue = r.dataQueue;
    }
    // The request is handled later on another queue, so it gets its own copy and the caller may
    // reuse its buffer as soon as this returns.
    auto *copy = (uint8_t *)sched_alloc((size_t)length);
    memcpy(copy, data, (size_t)length);
    SppDataReq *req = sppBuildDataReq((uint16_t)length, copy);
    req->unused = r.connId;
    post(queue, req);
    sppAckFlag.store(0);
    return 1;
}

// Registers the record's service under its name. Only an IDLE record qualifies; one already
// ACTIVATING is left alone silently because its request is under way. Queue and name are copied
// out first so that the post happens without s_lock.
void spp_activate(SppAppInst *inst, int index)
{
    SppRecord &r = inst->rec[index];
    uint32_t st = r.state.load();
    if (st == SPP_REC_ACTIVATING)
        return;
    if (st != SPP_REC_IDLE) {
        DLOGE("%s error: record %d (state %u) could not be activate", __func__, index, st);
        return;
    }
    QueueId queue;
    char name[SPP_SERVICE_NAME_MAX + 1];
    {
        Guard g(s_lock);
        r.initiator = 0;
        queue = r.instQueue;
        memcpy(name, r.name, sizeof(name));
    }
    r.state.store(SPP_REC_ACTIVATING);
    post(queue, sppBuildActivateReq(inst->queue, 0, kActivateRole, name));
}

// Acts only on a record in ACTIVATING. That is why connect_ind and disconnect_ind store that state
// just before calling it; from CONNECTED or CONNECTING it would return without a request and the
// service would not be registered anew.
void spp_start_deactivate(SppAppInst *inst, int index)
{
    SppRecord &r = inst->rec[index];
    if (r.state.load() != SPP_REC_ACTIVATING)
        return;
    QueueId queue;
    {
        Guard g(s_lock);
        queue = r.instQueue;
    }
    r.state.store(SPP_REC_DEACTIVATING);
    post(queue, sppBuildDeactivateReq(inst->queue));
}

// Shared by a lost link and a failed connection attempt: both tell the bridge and the sockets, and
// clear the address and the current index. Takes s_lock itself, so it must be called without it.
void on_spp_disconnected(int index)
{
    send_spp_disconnect(index);
    socket_on_spp_disconnected(index);
    {
        Guard g(s_lock);
        deviceAddrZero(&sppConnectAddr);
    }
    s_connected.store(0);
    g_spp_CurIndex.store(SPP_CUR_INDEX_NONE);
}

void spp_resend_lost(uint16_t, void *)
{
    int index;
    int length;
    uint8_t data[SPP_HOLD_SIZE];
    {
        Guard g(s_lock);
        // The timer has fired, so its id is dropped before anything else; otherwise arm_resend or
        // spp_app_deinit would cancel a timer that no longer exists.
        s_resendTimer = TIMER_ID_NONE;
        index = s_resendIndex;
        length = s_holdLength;
        // Copied out because send_spp_data may end in hold_data, which takes s_lock again and
        // overwrites s_hold.
        memcpy(data, s_hold, sizeof(data));
    }
    if (length == 0)
        return;
    DLOGD("lost sppdata [%d] %.*s", length, length, (const char *)data);
    send_spp_data(index, length, data);
}

// Keeps at most one resend pending. If a second record connects before the delay is over, the
// first timer is cancelled and the held bytes go to the newer record.
void arm_resend(int index)
{
    Guard g(s_lock);
    if (s_resendTimer != TIMER_ID_NONE)
        sched_cancel_timer(s_resendTimer, nullptr, nullptr);
    s_resendIndex = index;
    s_resendTimer = sched_add_timer(SPP_RESEND_DELAY_US, spp_resend_lost, 0, nullptr);
}

// ---- indications --------------------------------------------------------------

void get_instances_cfm(SppAppInst *inst, const SppGetInstancesQidCfm *m)
{
    // Turns the reported queues into records. A count of 4 gives 3 records; a count of 6 is cut to
    // 4 queues and also gives 3; a count of 1 gives none. Without a queue list `records` is -1 and
    // neither the setup loop nor the activation loop runs.
    inst->count = m->count;
    int known = m->queues ? (m->count < kManagerInstancesMax ? m->count : kManagerInstancesMax) : 0;
    for (int i = 0; i < known; i++)
        inst->queues[i] = m->queues[i];
    // One manager instance fewer than reported becomes a record, three at most.
    int records = known - 1;
    if (records > SPP_APP_INSTANCES)
        records = SPP_APP_INSTANCES;
    {
        Guard g(s_lock);
        for (int i = 0; i < records; i++) {
            SppRecord &r = inst->rec[i];
            r.instQueue = inst->queues[i];
            r.dataQueue = QUEUE_ID_NONE;
            r.connId = 0xFF;
            r.initiator = 0;
            r.channel = 0;
            deviceAddrZero(&r.peer);
            r.state.store(SPP_REC_IDLE);
        }
        // Replaces the "COM0" and "COM1" of init; spp_activate sends these as the service names
        // and startDeactivateandroidauto searches for the second. Record 2 keeps "COM2" and is not
        // activated here.
        snprintf(inst->rec[0].name, sizeof(inst->rec[0].name), "iphone");
        snprintf(inst->rec[1].name, sizeof(inst->rec[1].name), "android");
    }
    // Has to follow the locked block, since spp_activate takes s_lock.
    for (int i = 0; i < 2 && i < records; i++)
        spp_activate(inst, i);
}

void activate_cfm(SppAppInst *inst, const SppActivateCfm *m)
{
    int i = record_index(inst, m->queue);
    if (i < 0)
        return;
    char name[SPP_SERVICE_NAME_MAX + 1];
    {
        Guard g(s_lock);
        inst->rec[i].channel = m->serverChannel;
        memcpy(name, inst->rec[i].name, sizeof(name));
    }
    // IDLE now means registered and free, so start_connect may claim the record.
    inst->rec[i].state.store(SPP_REC_IDLE);
    DLOGD("%s %s registered on channel %u", __func__, name, m->serverChannel);
}

// Second half of registering anew. The state must be IDLE before spp_activate, which refuses a
// record still in DEACTIVATING.
void deactivate_cfm(SppAppInst *inst, const SppDeactivateCfm *m)
{
    int i = record_index(inst, m->queue);
    if (i < 0)
        return;
    inst->rec[i].state.store(SPP_REC_IDLE);
    spp_activate(inst, i);
}

void connect_ind(SppAppInst *inst, const SppConnectInd *m)
{
    int i = record_index(inst, m->queue);
    if (i < 0) {
        DLOGE("%s error: no record for queue %u", __func__, m->queue);
        return;
    }
    SppRecord &r = inst->rec[i];
    if (m->result != SPP_RESULT_SUCCESS) {
        DLOGE("%s error: record %d connect result %u", __func__, i, m->result);
        // spp_start_deactivate accepts no other state, so the failed record is put into ACTIVATING
        // to get its service registered again.
        r.state.store(SPP_REC_ACTIVATING);
        spp_start_deactivate(inst, i);
        on_spp_disconnected(i);
        {
            Guard g(s_lock);
            // Leaves no address behind that would make a retry to the same device count as already
            // connected.
            deviceAddrZero(&r.peer);
        }
        if (g_sppUser.load() == 1) {
            DLOGD("carplay connect failed, so reset default vol");
            g_sppUser.store(2);
        }
        return;
    }
    uint8_t modem;
    {
        Guard g(s_lock);
        r.dataQueue = m->queue;
        r.connId = m->serverChannel;
        r.peer = m->addr;
        inst->lastAddr = m->addr;
        // start_connect sets `initiator`, spp_activate clears it. A connection opened from here
        // thus sends 0x0A, and one accepted after a fresh registration sends 0x05.
        modem = r.initiator ? kModemStatusInitiator : kModemStatusResponder;
    }
    // Stored only after queue and connection id are in place: send_on checks for CONNECTED first
    // and then reads them.
    r.state.store(SPP_REC_CONNECTED);
    SppControlReq *c = sppBuildControlReq(modem, 0);
    c->unused = m->serverChannel;
    post(m->queue, c);
    switch (g_sppUser.load()) {
    case 1:
        send_zj50_carplay_connected();
        send_spp_connect(i);
        break;
    case 2:
        send_androidauto_connect();
        send_zj50_carplay_connected();
        break;
    // Only this path arms the resend, matching hold_data, which stores nothing while g_sppUser is
    // 1 or 2.
    default:
        send_spp_connect(i);
        sokcet_on_spp_connected(i, &m->addr);
        arm_resend(i);
        break;
    }
    s_connected.store(1);
    {
        Guard g(s_lock);
        sppConnectAddr = m->addr;
    }
    g_spp_CurIndex.store((uint8_t)i);
    // A new link has no write outstanding, so its first send must not wait for an acknowledgement
    // of the previous link.
    sppAckFlag.store(1);
}

void data_ind(SppAppInst *inst, SppDataInd *m)
{
    int i = record_index(inst, m->queue);
    if (i < 0) {
        DLOGE("%s error: data for no record (queue %u)", "dataIndHandler", m->queue);
        return;
    }
    // An empty indication is not passed on, but it is still answered below.
    if (m->data && m->length) {
        if (!projection_bridge())
            send_spp_ind_data(i, m->data, m->length);
        else
            socket_on_spp_data(i, m->data, m->length);
    }
    QueueId queue;
    uint8_t conn;
    {
        Guard g(s_lock);
        queue = inst->rec[i].dataQueue;
        conn = inst->rec[i].connId;
    }
    SppLinkReq *res = sppBuildDataRes();
    res->unused = conn;
    // Falls back to the indication's own queue while the record has no data queue, as before its
    // first connection.
    post(queue != QUEUE_ID_NONE ? queue : m->queue, res);
}

void disconnect_ind(SppAppInst *inst, const SppDisconnectInd *m)
{
    int i = record_index(inst, m->queue);
    if (i < 0)
        return;
    on_spp_disconnected(i);
    {
        Guard g(s_lock);
        // Lets connect_common accept this device again; a remaining address would count as
        // connected.
        deviceAddrZero(&inst->rec[i].peer);
    }
    if (g_sppUser.load() == 1)
        g_sppUser.store(2);
    // Same step as after a failed connect: ACTIVATING is the state spp_start_deactivate requires.
    inst->rec[i].state.store(SPP_REC_ACTIVATING);
    spp_start_deactivate(inst, i);
}

const char *data_path_status_name(uint8_t s)
{
    static const char *const kNames[] = {"Opened", "Closed", "Lost"};
    return s < 3 ? kNames[s] : "Undefined";
}

void service_name_ind(SppAppInst *inst, const SppServiceNameInd *m)
{
    inst->nameCount = m->count;
    inst->nameQueue = m->queue;
    if (!m->entries || m->count == 0) {
        DLOGE("%s error: no service names", __func__);
        return;
    }
    // The precision limits each name to its field, so an entry that fills it without a terminating
    // zero is not read past its end.
    for (uint16_t k = 0; k < m->count; k++)
        DLOGD("Entry: %d, Service name: %.*s\n", k, (int)sizeof(m->entries[k].name), m->entries[k].name);
    post(m->queue, sppBuildServiceNameRes(m->entries[0].handle, 1));
}

// Each primitive starts with its type, which decides the cast. The handlers only borrow the
// payload; spp_app_handler frees it after they return, so nothing here may keep a pointer into it.
void handle_spp_prim(SppAppInst *inst, void *payload)
{
    PrimType type = *(const PrimType *)payload;
    switch (type) {
    case SPP_GET_INSTANCES_QID_CFM:
        get_instances_cfm(inst, (const SppGetInstancesQidCfm *)payload);
        break;
    case SPP_ACTIVATE_CFM:
        activate_cfm(inst, (const SppActivateCfm *)payload);
        break;
    case SPP_DEACTIVATE_CFM:
        deactivate_cfm(inst, (const SppDeactivateCfm *)payload);
        break;
    case SPP_CONNECT_IND:
        connect_ind(inst, (const SppConnectInd *)payload);
        break;
    case SPP_DATA_IND:
        data_ind(inst, (SppDataInd *)payload);
        break;
    case SPP_DISCONNECT_IND:
        disconnect_ind(inst, (const SppDisconnectInd *)payload);
        break;
    case SPP_DATA_CFM:
        break;
    case SPP_CONTROL_IND:
    case SPP_MODE_CHANGE_IND:
    case SPP_STATUS_IND:
    case SPP_REGISTER_DATA_PATH_HANDLE_CFM:
        DLOGD("%s type 0x%04x", __func__, type);
        break;
    case SPP_DATA_PATH_STATUS_IND:
        DLOGD("%s data path %s", __func__,
              data_path_status_name(((const SppDataPathStatusInd *)payload)->status));
        break;
    case SPP_PORTNEG_IND: {
        const auto *m = (const SppPortnegInd *)payload;
        RfcPortParams p;
        // Answers with the default port parameters, whatever the indication proposes.
        SppPortnegRes *res = sppBuildPortNegRes(rfcPortParamsDefault(&p));
        res->unused = m->serverChannel;
        post(m->queue, res);
        break;
    }
    case SPP_SERVICE_NAME_IND:
        service_name_ind(inst, (const SppServiceNameInd *)payload);
        break;
    default:
        DLOGE("%s error: type 0x%04x not handled", __func__, type);
        break;
    }
}

// sppFreePrim still needs the payload, so it runs before pfree releases the message itself.
void free_message(MsgClass cls, void *payload)
{
    if (!payload)
        return;
    if (cls == SPP_PRIM)
        sppFreePrim(payload);
    pfree(payload);
}

// Unused records hold the zero address, so a zero `addr` would match one of them; connect_common
// rejects it beforehand.
bool address_is_a_peer(SppAppInst *inst, const BdAddr *addr)
{
    Guard g(s_lock);
    for (const SppRecord &r : inst->rec)
        if (deviceAddrEqual(&r.peer, addr))
            return true;
    return false;
}

// Takes the first idle record (waiting on a connecting one off the
// scheduler thread when asked to) and asks its instance to connect.
int start_connect(SppAppInst *inst, BdAddr addr, const uint8_t uuid[SPP_UUID_SIZE], bool waitBusy)
{
    bool mayWait = waitBusy && !sched_on_scheduler_thread();
    for (int i = 0; i < SPP_APP_INSTANCES; i++) {
        SppRecord &r = inst->rec[i];
        // Waits on each record in turn, one second per try. If record 0 is CONNECTING, record 1 is
        // not looked at until record 0 changes state or its tries are used up.
        for (int tries = 0; mayWait && r.state.load() == SPP_REC_CONNECTING && tries < SPP_CONNECT_WAIT_TRIES; tries++)
            sleep(1);
        uint32_t idle = SPP_REC_IDLE;
        // Test and claim in one step, so two threads connecting at once cannot take the same
        // record; the loser moves on to the next.
        if (!r.state.compare_exchange_strong(idle, SPP_REC_CONNECTING))
            continue;
        QueueId queue;
        {
            Guard g(s_lock);
            r.initiator = 1;
            queue = r.instQueue;
            sppConnectAddr = addr;
        }
        post(queue, sppBuildConnectReq(inst->queue, addr, kConnectRole, 0, nullptr, uuid, kConnectSecurity));
        return 1;
    }
    DLOGE("SPP instance could not start connecting");
    return 0;
}

int connect_common(BdAddr addr, const uint8_t uuid[SPP_UUID_SIZE], bool waitBusy)
{
    SppAppInst *inst = s_inst.load();
    if (!inst) {
        DLOGE("%s error: :sppAppInst == NULL", "connect_spp_uuid");
        return 0;
    }
    if (deviceAddrIsZero(&addr))
        return 0;
    // Returns 0 for a device that is already a peer, but announces the existing connection to the
    // bridge again if one is up.
    if (address_is_a_peer(inst, &addr)) {
        DLOGD("%s already connected", __func__);
        if (s_connected.load() == 1)
            send_spp_connect(g_spp_CurIndex.load());
        return 0;
    }
    return start_connect(inst, addr, uuid, waitBusy);
}

} // namespace

// Resets the static instance, publishes it and asks the manager for its queues. Nothing can
// connect yet in a useful way: the records get their queues, and the first two their services,
// when the answer reaches get_instances_cfm.
void spp_app_init(void **instOut)
{
    SppAppInst *inst = &s_store;
    {
        Guard g(s_lock);
        inst->count = 0;
        for (int i = 0; i < SPP_APP_INSTANCES; i++) {
            SppRecord &r = inst->rec[i];
            r.state.store(SPP_REC_IDLE);
            r.dataQueue = QUEUE_ID_NONE;
            r.instQueue = QUEUE_ID_NONE;
            r.connId = 0xFF;
            r.initiator = 0;
            r.channel = 0;
            deviceAddrZero(&r.peer);
            snprintf(r.name, sizeof(r.name), "COM%d", i);
        }
        for (QueueId &q : inst->queues)
            q = QUEUE_ID_NONE;
        inst->nameCount = 0;
        inst->nameQueue = QUEUE_ID_NONE;
        inst->queue = sppAppQueue;
        deviceAddrZero(&inst->lastAddr);
        deviceAddrZero(&sppConnectAddr);
        hold_reset_locked();
        s_resendTimer = TIMER_ID_NONE;
        s_resendIndex = SPP_CUR_INDEX_NONE;
    }
    s_connected.store(0);
    g_spp_CurIndex.store(SPP_CUR_INDEX_NONE);
    s_lastAckCount.store(SPP_ACK_WAIT_TRIES);
    s_dataAckCount.store(SPP_ACK_WAIT_TRIES);
    // Published after the reset, so no API thread finds a half-initialised record through s_inst.
    s_inst.store(inst);
    if (instOut)
        *instOut = inst;
    post(sppQueue, sppBuildGetInstancesQidReq(sppAppQueue));
}

// Frees the queued messages unhandled, cancels the resend so it cannot fire into a stopped
// application, then unpublishes the instance. The storage itself stays valid for a thread that
// loaded the pointer earlier.
void spp_app_deinit(void **instOut)
{
    MsgClass cls = 0;
    void *payload = nullptr;
    while (sched_take_message(sppAppQueue, &cls, &payload))
        free_message(cls, payload);
    {
        Guard g(s_lock);
        if (s_resendTimer != TIMER_ID_NONE)
            sched_cancel_timer(s_resendTimer, nullptr, nullptr);
        s_resendTimer = TIMER_ID_NONE;
    }
    s_inst.store(nullptr);
    s_connected.store(0);
    if (instOut)
        *instOut = nullptr;
}

// Takes one message per call and owns its payload: it is freed here also when the class is unknown
// or the instance is gone.
void spp_app_handler(void **)
{
    MsgClass cls = 0;
    void *payload = nullptr;
    if (!sched_take_message(sppAppQueue, &cls, &payload))
        return;
    SppAppInst *inst = s_inst.load();
    if (!payload) {
        DLOGE("%s error: class 0x%x without payload", __func__, cls);
        return;
    }
    if (cls == SPP_PRIM && inst)
        handle_spp_prim(inst, payload);
    else
        DLOGE("%s error: class 0x%x not handled", __func__, cls);
    free_message(cls, payload);
}

// Does not wait for a record that is still connecting; it takes the next idle one or fails.
int connect_spp(BdAddr addr)
{
    return connect_common(addr, kSerialPortUuid, false);
}

int connect_spp_uuid(BdAddr addr, const uint8_t uuid[SPP_UUID_SIZE])
{
    return connect_common(addr, uuid, true);
}

// Only posts the request; the record stays CONNECTED until the disconnect indication arrives. With
// an instance the result is 1 even if the record was not connected and nothing was sent.
int disconnect_spp(int index)
{
    SppAppInst *inst = s_inst.load();
    if (!inst) {
        DLOGE("%s error: :sppAppInst == NULL", __func__);
        return 0;
    }
    if (index < 0 || index >= SPP_APP_INSTANCES) {
        DLOGE("%s error: invalid SPP index %d\n", __func__, index);
        return 1;
    }
    SppRecord &r = inst->rec[index];
    if (r.state.load() == SPP_REC_CONNECTED) {
        QueueId queue;
        uint8_t conn;
        {
            Guard g(s_lock);
            queue = r.dataQueue;
            conn = r.connId;
        }
        SppLinkReq *req = sppBuildDisconnectReq();
        req->unused = conn;
        post(queue, req);
    }
    return 1;
}

int disconnect_lastspp()
{
    SppAppInst *inst = s_inst.load();
    uint8_t index = g_spp_CurIndex.load();
    // The index test must precede the state test, as it keeps SPP_CUR_INDEX_NONE from being used
    // to index `rec`.
    if (!inst || index >= SPP_APP_INSTANCES || inst->rec[index].state.load() != SPP_REC_CONNECTED)
        return 0;
    return disconnect_spp(index);
}

// Returns 1 only when a request was posted. Without an instance, a current index or a connection
// the bytes go to hold_data and the result is 0, so 0 can also mean kept for the resend.
int send_spp_data(int index, int length, const uint8_t *data)
{
    if (!data || length <= 0)
        return 0;
    SppAppInst *inst = s_inst.load();
    if (!inst || index == SPP_CUR_INDEX_NONE) {
        if (!inst)
            DLOGE("%s error: :sppAppInst == NULL", __func__);
        hold_data(data, length);
        s_dataAckCount.store(SPP_ACK_WAIT_TRIES);
        return 0;
    }
    if (index < 0 || index >= SPP_APP_INSTANCES) {
        DLOGE("%s error: invalid SPP index %d\n", __func__, index);
        return 0;
    }
    return send_on(inst, index, length, data, s_dataAckCount, true);
}

int send_lastspp_data(int length, const uint8_t *data)
{
    if (!data || length <= 0)
        return 0;
    SppAppInst *inst = s_inst.load();
    if (!inst) {
        DLOGE("%s error: :sppAppInst == NULL", __func__);
        hold_data(data, length);
        s_lastAckCount.store(SPP_ACK_WAIT_TRIES);
        return 0;
    }
    uint8_t index = g_spp_CurIndex.load();
    if (index >= SPP_APP_INSTANCES) {
        DLOGE("%s error: no current SPP instance", __func__);
        return 0;
    }
    // Unlike send_spp_data, a payload for a record that is not connected is dropped, not held.
    return send_on(inst, index, length, data, s_lastAckCount, false);
}

int spp_is_connected()
{
    return s_connected.load();
}

// Has an effect only while the "android" record is ACTIVATING; in any other state
// spp_start_deactivate returns at once.
void startDeactivateandroidauto()
{
    SppAppInst *inst = s_inst.load();
    if (!inst)
        return;
    for (int i = 0; i < SPP_APP_INSTANCES; i++) {
        bool android;
        {
            Guard g(s_lock);
            android = strstr(inst->rec[i].name, "android") != nullptr;
        }
        if (android) {
            spp_start_deactivate(inst, i);
            return;
        }
    }
}

uint32_t spp_record_state(int index)
{
    SppAppInst *inst = s_inst.load();
    if (!inst || index < 0 || index >= SPP_APP_INSTANCES)
        return 0;
    return inst->rec[index].state.load();
}
