// Connection table of the HCI adapter, the event entry with its two rules
// for new links, and ACL reassembly into whole L2CAP packets.
#include <cstring>

#include "apps/hfp_app.h"
#include "apps/spp_app.h"
#include "core/command_handlers.h"
#include "core/dovra_log.h"
#include "core/service_globals.h"
#include "drivers/scheduler/sched.h"
#include "stack/hci/hci_adapter.h"
#include "stack/hci/hci_cmd_encoder.h"
#include "stack/hci/hci_event_decoder.h"

// Tracks the open ACL links and sits between the raw HCI input and the queue of the upper layer.
// HandleHciEvent decodes an event, updates the table from connection and disconnection events,
// then posts the record to hciEventQueue. hciAclReassemble finds the link of each data packet in
// the same table, gathers fragments in that entry's block and posts the packet once it is whole.
// hciInit must run first, as it clears the entries and sets the queue; data for a handle without
// an entry is dropped.
HciConnEntry hciConnTable[MAX_NO_OF_ACL_CONNECTIONS];

namespace {

constexpr uint8_t EV_CONN_COMPLETE = 0x03;
constexpr uint8_t EV_DISCONN_COMPLETE = 0x05;
// Largest L2CAP payload whose packet (with its 4-byte header) fits one block.
constexpr uint32_t REASSEMBLY_MAX = 0xFFFF - L2CAP_HDR_LEN;

uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

// Abandons a partly received packet. Clearing block also makes later continuation fragments be
// dropped until a new first fragment arrives.
void entry_drop_packet(HciConnEntry &e)
{
    if (e.block)
        msgBlockFree(e.block);
    e.block = nullptr;
    e.received = 0;
    e.expectedLen = 0;
}

void entry_release(HciConnEntry &e)
{
    entry_drop_packet(e);
    e.inUse = 0;
}

// A new link is refused when Bluetooth is off by command, or while
// hands-free is connected to another device than the current one and the
// SPP peer.
void check_new_link(const HciEvConnComplete *ev)
{
    // A refused link gets no table entry, so its ACL data is dropped by hciAclReassemble while the
    // disconnect is under way.
    if (g_btClosed == 1) {
        DLOGE("%s error: bt closed state get connection complete,disconnect it", "HandleHciEvent");
        dmHciDisconnect(ev->handle, HCI_REASON_REMOTE_USER);
        return;
    }
    if (hfp_IsConnected() == 1) {
        BdAddr cur;
        get_cur_addr(&cur);
        if (!deviceAddrEqual(&ev->addr, &cur) && !deviceAddrEqual(&ev->addr, &sppConnectAddr)) {
            DLOGE("%s error: because cur addr(%04X:%02X:%06X) != already addr(%04X:%02X:%06X), so disconnect",
                  "HandleHciEvent", BDADDR_ARGS(ev->addr), BDADDR_ARGS(cur));
            dmHciDisconnect(ev->handle, HCI_REASON_REMOTE_USER);
            return;
        }
    }
    if (!hciConnAdd(ev->handle))
        DLOGE("%s error: createHciAclInstanceData > MAX_NO_OF_ACL_CONNECTIONS", "HandleHciEvent");
}

// Hands a complete packet to the upper layer. The entry gives up its block before the post, so a
// later entry_drop_packet cannot free memory that the message now owns.
void post_packet(HciConnEntry &e)
{
    HciAclDataInd *ind = static_cast<HciAclDataInd *>(sched_zalloc(sizeof(HciAclDataInd)));
    // The packet is whole again, so it is marked as a first fragment whatever the fragments
    // carried.
    ind->handleWord = (uint16_t)(e.handleWord | HCI_PB_FIRST);
    ind->block = e.block;
    e.block = nullptr;
    e.received = 0;
    // Without a registered queue nobody would take the message, so both the block and the
    // indication are freed here.
    if (hciEventQueue == QUEUE_ID_NONE) {
        msgBlockFree(ind->block);
        pfree(ind);
        return;
    }
    sched_post_message(hciEventQueue, CLASS_L2CAP, ind);
}

} // namespace

void HandleHciEvent(const uint8_t *evt, uint32_t len)
{
    void *rec = hciDecodeEvent(evt, len);
    if (!rec)
        return;
    // The table is updated before the post because the record must not be read once it is handed
    // over. The event is still posted when the link was refused.
    uint8_t code = static_cast<HciEvHeader *>(rec)->code;
    if (code == EV_DISCONN_COMPLETE) {
        const HciEvDisconnComplete *ev = static_cast<HciEvDisconnComplete *>(rec);
        // A failed disconnection leaves the link up, so its entry stays.
        if (ev->status == 0)
            hciConnRemove(ev->handle);
    } else if (code == EV_CONN_COMPLETE) {
        const HciEvConnComplete *ev = static_cast<HciEvConnComplete *>(rec);
        if (ev->status == 0)
            check_new_link(ev);
    }
    if (hciEventQueue == QUEUE_ID_NONE) {
        // No device manager has registered for events yet.
        hciFreeEvent(rec);
        return;
    }
    sched_post_message(hciEventQueue, CLASS_HCI_EVENT, rec);
}

void hciAclReassemble(const uint8_t *pkt, uint32_t len)
{
    if (len < HCI_ACL_HDR_LEN) {
        DLOGE("%s error: ACL packet of %u bytes, dropped\n", __func__, (unsigned)len);
        return;
    }
    uint16_t hw = get16(pkt);
    uint32_t dlen = get16(pkt + 2);
    // The subtraction cannot wrap, since len was checked against the header size above. Bytes
    // beyond dlen are ignored.
    if (dlen > len - HCI_ACL_HDR_LEN) {
        DLOGE("%s error: ACL length %u beyond the %u bytes received, dropped\n", __func__, (unsigned)dlen,
              (unsigned)(len - HCI_ACL_HDR_LEN));
        return;
    }
    const uint8_t *data = pkt + HCI_ACL_HDR_LEN;
    uint16_t idx = hciConnFind(hw & HCI_HANDLE_MASK);
    if (idx == HCI_CONN_NONE)
        return;
    HciConnEntry &e = hciConnTable[idx];
    // The four bits above the handle hold the packet-boundary and broadcast flags; 2 marks a first
    // fragment, so the word 0x2001 starts a packet on handle 1.
    if (((hw >> 12) & 0x0F) == 2) {
        // A new first fragment means the previous packet will not be completed, so its block is
        // freed before the pointer is replaced.
        entry_drop_packet(e);
        if (dlen < L2CAP_HDR_LEN) {
            DLOGE("%s error: first fragment of %u bytes has no L2CAP header, dropped\n", __func__,
                  (unsigned)dlen);
            return;
        }
        uint32_t expected = get16(data);
        if (expected > REASSEMBLY_MAX) {
            DLOGE("%s error: L2CAP length %u too large, dropped\n", __func__, (unsigned)expected);
            return;
        }
        // With an L2CAP length of 100 the block holds 104 bytes. A first fragment of 27 bytes sets
        // received to 23, because the 4 header bytes are stored but not counted.
        uint32_t total = expected + L2CAP_HDR_LEN;
        uint32_t n = dlen < total ? dlen : total;
        e.block = msgBlockNew((uint16_t)total);
        memcpy(e.block->data, data, n);
        e.expectedLen = (uint16_t)expected;
        e.received = (uint16_t)(n - L2CAP_HDR_LEN);
        e.handleWord = hw;
    } else {
        if (!e.block) {
            DLOGE("%s error: continuation without a first fragment, dropped\n", __func__);
            return;
        }
        // What is still missing, 77 bytes in that case; anything a fragment carries beyond it is
        // cut off, so the copy stays inside the block.
        uint32_t want = (uint32_t)e.expectedLen - e.received;
        uint32_t n = dlen < want ? dlen : want;
        memcpy(e.block->data + L2CAP_HDR_LEN + e.received, data, n);
        e.received = (uint16_t)(e.received + n);
    }
    // Also reached straight from a first fragment, so an unfragmented packet or one with an empty
    // payload is posted at once.
    if (e.block && e.received >= e.expectedLen)
        post_packet(e);
}

void hciInit(uint16_t eventQueue)
{
    // Pointers are cleared without being freed, so no entry may still hold a block when this runs.
    for (HciConnEntry &e : hciConnTable) {
        e.block = nullptr;
        e.inUse = 0;
        e.received = 0;
        e.expectedLen = 0;
    }
    hciEventQueue = eventQueue;
    hciScoResetHook();
}

void hciReleaseAll()
{
    for (HciConnEntry &e : hciConnTable)
        entry_release(e);
}

// Takes the first free slot and returns 1, or 0 when the table is full. The reassembly state
// starts empty.
int hciConnAdd(uint16_t handle)
{
    for (HciConnEntry &e : hciConnTable) {
        if (e.inUse != 1) {
            e.inUse = 1;
            e.handleWord = handle;
            e.block = nullptr;
            e.received = 0;
            e.expectedLen = 0;
            return 1;
        }
    }
    return 0;
}

uint16_t hciConnFind(uint16_t handle)
{
    // Both sides are masked because handleWord holds the flag bits of the last first fragment
    // besides the handle.
    for (uint16_t i = 0; i < MAX_NO_OF_ACL_CONNECTIONS; i++)
        if (hciConnTable[i].inUse == 1 && (hciConnTable[i].handleWord & HCI_HANDLE_MASK) == (handle & HCI_HANDLE_MASK))
            return i;
    return HCI_CONN_NONE;
}

int hciConnRemove(uint16_t handle)
{
    uint16_t idx = hciConnFind(handle);
    if (idx == HCI_CONN_NONE)
        return 0;
    entry_release(hciConnTable[idx]);
    return 1;
}

void hciDisconnectAllConnection()
{
    DLOGD("%s ", __func__);
    // This only asks for the disconnects; an entry leaves the table when its disconnection event
    // arrives.
    for (HciConnEntry &e : hciConnTable)
        if (e.inUse == 1)
            dmHciDisconnect((uint16_t)(e.handleWord & HCI_HANDLE_MASK), HCI_REASON_REMOTE_USER);
}
