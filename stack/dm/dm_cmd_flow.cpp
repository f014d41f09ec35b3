// HCI command flow control: the controller's command credits, the pending
// list (sent, not yet answered) and the waiting list (held back while no
// credit is left).
#include <cstring>

#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "stack/dm/dm_acl.h"
#include "stack/dm/dm_cmd_list.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_lib.h"
#include "stack/hci/hci_adapter.h"

namespace {

constexpr uint16_t OP_CREATE_CONNECTION = 0x0405;
constexpr uint16_t OP_REMOTE_NAME = 0x0419;
constexpr uint16_t OP_HOST_NUM_COMPLETED = 0x0C35;

uint16_t opcode_of(const void *prim) { return static_cast<const HciCmdHeader *>(prim)->opcode; }

bool never_held_back(uint16_t op) { return op >= 0x040B && op <= 0x040E; }

// Encodes and sends a command that has joined the pending list. A command
// the encoder refuses leaves the list, gives its credit back (which the next
// waiting command takes) and is answered as an unknown command, so that
// nothing waits behind it.
void send_pending(void *prim, bool tookCredit)
{
    if (hciEncodeAndSend(prim) == HCI_RESULT_OK)
        return;
    DLOGE("%s error: opcode 0x%04x refused by the encoder\n", "dmSendHciCommand", opcode_of(prim));
    dmCmdListRemove(&dmPendingCmds, prim);
    if (tookCredit)
        dmCmdCredits++;
    dmCommandFailed(prim, DM_STATUS_UNKNOWN_COMMAND);
    dmFreeDownPrim(prim);
    dmSendNextWaiting();
}

} // namespace

void dmSendWithCredit(void *prim)
{
    dmCmdListAppend(&dmPendingCmds, prim);
    dmCmdCredits--;
    send_pending(prim, true);
}

int dmSendHciCommand(void *prim)
{
    uint16_t op = opcode_of(prim);
    if (op == OP_HOST_NUM_COMPLETED) {
        // The controller never answers it, so it is sent outside the
        // credits and never joins the pending list.
        if (hciEncodeAndSend(prim) != HCI_RESULT_OK)
            DLOGE("%s error: Host Number Of Completed Packets refused by the encoder\n", __func__);
        dmFreeDownPrim(prim);
        return 1;
    }
    if (never_held_back(op)) {
        dmCmdListAppend(&dmPendingCmds, prim);
        bool took = dmCmdCredits > 0;
        if (took)
            dmCmdCredits--;
        send_pending(prim, took);
        return 1;
    }
    if (dmCmdCredits == 0) {
        dmCmdListAppend(&dmWaitingCmds, prim);
        return 1;
    }
    dmSendWithCredit(prim);
    return 1;
}

int dmSendHciCommandByAddr(void *prim)
{
    HciLinkPlace *place = reinterpret_cast<HciLinkPlace *>(static_cast<uint8_t *>(prim) + sizeof(HciCmdHeader));
    uint16_t handle = dmAclHandleOfAddr(&place->addr);
    if (handle == DM_HANDLE_NONE)
        return 0;
    place->handle = handle;
    return dmSendHciCommand(prim);
}

int dmSendHciCommandWithCache(void *prim)
{
    uint16_t op = opcode_of(prim);
    if (op == OP_CREATE_CONNECTION) {
        DmCreateConnectionReq *p = static_cast<DmCreateConnectionReq *>(prim);
        dmAclCacheParams(&p->addr, &p->pageScanRepMode, &p->pageScanMode, &p->clockOffset);
    } else if (op == OP_REMOTE_NAME) {
        DmRemoteNameReq *p = static_cast<DmRemoteNameReq *>(prim);
        dmAclCacheParams(&p->addr, &p->pageScanRepMode, &p->pageScanMode, &p->clockOffset);
    }
    return dmSendHciCommand(prim);
}

void dmSendNextWaiting()
{
    if (dmCmdCredits == 0 || !dmWaitingCmds)
        return;
    void *prim = dmCmdListPop(&dmWaitingCmds);
    dmSendWithCredit(prim);
}
