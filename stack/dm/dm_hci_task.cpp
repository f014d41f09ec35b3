// Task 1 of the device manager: decoded HCI events and reassembled ACL
// packets from the HCI adapter. Each event first settles the command that
// was awaiting it, then runs its handler in the event table.
#include "drivers/scheduler/sched.h"
#include "core/task_table.h"
#include "stack/dm/dm_acl.h"
#include "stack/dm/dm_cmd_list.h"
#include "stack/dm/dm_cmd_tables.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_hci_events.h"
#include "stack/dm/dm_lib.h"
#include "stack/hci/hci_adapter.h"
#include "stack/l2cap/l2cap_dm_entry.h"

namespace {

// This event is matched by address and not by handle, so awaiting_matches treats it apart from the
// rest.
constexpr uint8_t EV_REMOTE_NAME = 0x07;
constexpr uint16_t OP_REMOTE_NAME = 0x0419;
// A record with this code lies outside the handler table, so dmHciEvent frees it without running a
// handler.
constexpr uint8_t EV_CODE_NONE = 0xFF;

// Lists the event codes that can complete an awaited command. Apart from EV_REMOTE_NAME, a code
// added here must have its handle right after the status byte, because event_handle reads it
// there.
bool settles_awaiting(uint8_t code)
{
    switch (code) {
    case 0x06: case 0x07: case 0x08: case 0x09: case 0x0B: case 0x0C: case 0x0D: case 0x14: case 0x1C:
    case 0x21: case 0x23:
        return true;
    default:
        return false;
    }
}

// Handle of the events matched by handle: it follows the status byte.
uint16_t event_handle(const void *rec)
{
    return static_cast<const HciEvStatusHandle *>(rec)->handle;
}

bool awaiting_matches(uint8_t code, const void *rec, const void *prim)
{
    uint16_t op = static_cast<const HciCmdHeader *>(prim)->opcode;
    if (code == EV_REMOTE_NAME) {
        const DmRemoteNameReq *p = static_cast<const DmRemoteNameReq *>(prim);
        return op == OP_REMOTE_NAME &&
               deviceAddrEqual(&p->addr, &static_cast<const HciEvRemoteNameComplete *>(rec)->addr);
    }
    if (!dmEventAnswers(code, op))
        return false;
    // The no-handle marker is tested before masking, since the mask could turn it into a value
    // that looks like a real handle.
    uint16_t h = dmCmdHandle(prim);
    return h != DM_HANDLE_NONE && (h & HCI_HANDLE_MASK) == (event_handle(rec) & HCI_HANDLE_MASK);
}

void settle_awaiting(uint8_t code, const void *rec)
{
    // l points at the link that leads to the current node, so the head and a middle node are
    // unlinked by the same assignment. Only the first match is removed; a second identical command
    // waits for its own event.
    for (DmCmdNode **l = &dmAwaitingCmds; *l; l = &(*l)->next) {
        if (awaiting_matches(code, rec, (*l)->prim)) {
            DmCmdNode *n = *l;
            *l = n->next;
            dmFreeDownPrim(n->prim);
            pfree(n);
            return;
        }
    }
}

// The message class tells which layout the payload has, and so how it must be released.
void free_queued(MsgClass cls, void *payload)
{
    if (cls == CLASS_L2CAP) {
        HciAclDataInd *ind = static_cast<HciAclDataInd *>(payload);
        msgBlockFreeChain(ind->block);
        pfree(ind);
    } else {
        hciFreeEvent(payload);
    }
}

} // namespace

// The record is freed last because both the settling and the handler read it.
void dmHciEvent(void *record)
{
    uint8_t code = static_cast<HciEvHeader *>(record)->code;
    if (settles_awaiting(code))
        settle_awaiting(code, record);
    if (code != EV_CODE_NONE)
        dmHciEventHandler(code, record);
    hciFreeEvent(record);
}

// Takes at most one message per call.
void dmHciTaskHandler(void **)
{
    MsgClass cls = 0;
    void *payload = nullptr;
    if (!sched_take_message(dmHciQueue, &cls, &payload) || !payload)
        return;
    if (cls == CLASS_L2CAP) {
        HciAclDataInd *ind = static_cast<HciAclDataInd *>(payload);
        // Only point-to-point data (broadcast flags 0) is link activity.
        if ((ind->handleWord >> 14) == 0)
            dmAclActivity(ind->handleWord & HCI_HANDLE_MASK);
        l2capAclPacketIn(ind);
        return;
    }
    dmHciEvent(payload);
}

void dmHciTaskDeinit(void **)
{
    MsgClass cls = 0;
    void *payload = nullptr;
    // Messages without a payload are taken off too, so a null one does not stop the draining.
    while (sched_take_message(dmHciQueue, &cls, &payload))
        if (payload)
            free_queued(cls, payload);
    hciReleaseAll();
    dmCmdListFree(&dmPendingCmds);
    dmCmdListFree(&dmWaitingCmds);
    dmCmdListFree(&dmAwaitingCmds);
}
