// Answers to the device manager's commands: Command Status and Command
// Complete from the controller, and the answers the device manager gives
// itself when a link is missing or goes down.
#include <cstring>

#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "stack/dm/dm_acl.h"
#include "stack/dm/dm_cmd_list.h"
#include "stack/dm/dm_cmd_tables.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_sm.h"
#include "stack/dm/dm_sync.h"
#include "stack/hci/hci_adapter.h"
#include "transport/bringup.h"

namespace {

// Matches each controller answer to the command that caused it and turns the outcome into a
// confirmation or a call into the ACL, synchronous-link or security code. dmCommandStatus and
// dmCommandComplete both go through take_answered, which updates the credits and unlinks the
// command from the pending list. A failed status goes to dmCommandFailed, an accepted command that
// needs an event moves to the awaiting list, and a completion goes to complete, whose default case
// uses the answer table. The helpers only read the command; the entry points free it afterwards.
// dmCommandsLinkGone clears a lost link's commands out of all three lists.
uint16_t opcode_of(const void *prim) { return static_cast<const HciCmdHeader *>(prim)->opcode; }

// The place is laid directly behind the command header. The result means something only for
// opcodes that has_link_place accepts.
const HciLinkPlace *link_of(const void *prim)
{
    return reinterpret_cast<const HciLinkPlace *>(static_cast<const uint8_t *>(prim) + sizeof(HciCmdHeader));
}

// 1 when the command begins with a handle place: a command for one link.
bool has_link_place(uint16_t opcode)
{
    const DmAnswerDef *a = dmAnswerLookup(opcode);
    // The answer table decides first; opcodes missing from it, such as 0x0406, can qualify only
    // through the leading 'H' of their format.
    if (a && (a->flags & DM_ANSWER_BY_ADDR))
        return true;
    const HciCmdDesc *d = hciCmdLookup(opcode);
    return d && d->format[0] == 'H';
}

// Address a pending command names: its link place, or its leading BD_ADDR.
BdAddr addr_of(const void *prim)
{
    // The address stays zero for a command that names neither a link nor a leading address.
    BdAddr a = {0, 0, 0};
    const HciCmdDesc *d = hciCmdLookup(opcode_of(prim));
    if (has_link_place(opcode_of(prim)))
        a = link_of(prim)->addr;
    else if (d && d->format[0] == 'a')
        memcpy(&a, static_cast<const uint8_t *>(prim) + sizeof(HciCmdHeader), sizeof(a));
    return a;
}

// Reads the value back from the request itself, for completions where the handler needs to know
// what had been asked for.
uint8_t byte_param(const void *prim) { return static_cast<const DmHciU8Req *>(prim)->value; }

// The oldest pending command with that opcode, unlinked; stale Host Number
// Of Completed Packets entries met on the way are dropped.
void *take_pending(uint16_t opcode)
{
    // l always points at the link to the current node. After an unlink it stays put, because *l is
    // already the next node; commands with other opcodes keep their place, so answers may come out
    // of order.
    for (DmCmdNode **l = &dmPendingCmds; *l;) {
        uint16_t op = opcode_of((*l)->prim);
        if (op == opcode) {
            void *prim = (*l)->prim;
            DmCmdNode *n = *l;
            *l = n->next;
            pfree(n);
            return prim;
        }
        if (op == DM_HOST_NUM_COMPLETED_PACKETS_REQ) {
            DmCmdNode *n = *l;
            *l = n->next;
            dmFreeDownPrim(n->prim);
            pfree(n);
            continue;
        }
        l = &(*l)->next;
    }
    return nullptr;
}

// The steps every Command Status and Command Complete share: the credits
// follow the controller, a waiting command may go, opcode 0 (the controller
// taking commands) starts the initialisation once the bring-up is done.
// Returns the pending command answered, null when none.
void *take_answered(uint8_t numPackets, uint16_t opcode)
{
    // The controller's number replaces the count and is not added to it. With numPackets 2 and one
    // command waiting, the count becomes 2 and then 1 as that command is sent.
    dmCmdCredits = numPackets;
    // A command sent here joins the pending list at its tail, so an older one with the same opcode
    // is still found first below.
    dmSendNextWaiting();
    if (opcode == 0) {
        if (bringup_done())
            dmControllerInit(1);
        return nullptr;
    }
    return take_pending(opcode);
}

// Completion with its numbering: status, the address of a by-address
// command, then the return record (whose blocks move into the answer).
void answer_completion(const void *prim, uint8_t status, void *ret)
{
    const DmAnswerDef *a = dmAnswerLookup(opcode_of(prim));
    // Commands whose result comes as an event are not confirmed on completion.
    if (!a || (a->flags & DM_ANSWER_EVENT))
        return;
    uint8_t *up = static_cast<uint8_t *>(dmNewUp(a->type, a->size));
    reinterpret_cast<DmStatusHead *>(up)->status = status;
    if (a->flags & DM_ANSWER_BY_ADDR)
        reinterpret_cast<DmAddrCfm *>(up)->addr = addr_of(prim);
    // ret is null when dmCommandFailed brings the command here; the confirmation then carries the
    // status and, if by address, the address.
    if (ret && a->retSize) {
        memcpy(up + a->retOffset, ret, a->retSize);
        // Pointers of the record now belong to the answer.
        memset(ret, 0, a->retSize);
    }
    dmSendUp(up);
}

void complete(void *prim, uint8_t status, void *ret)
{
    uint16_t op = opcode_of(prim);
    switch (op) {
    case 0x040C: case 0x040D: case 0x040E:
    case 0x042B: case 0x042C: case 0x042D: case 0x042E: case 0x042F: case 0x0430: case 0x0433: case 0x0434:
    // These completions are not reported to anyone; the caller still frees the command.
    case 0x0C33: case 0x0C35: case 0x0C60:
        return;
    case 0x0408: {
        BdAddr a = addr_of(prim);
        dm_acl_create_connection_cancel_done(status, &a);
        return;
    }
    case 0x040B: {
        BdAddr a = addr_of(prim);
        dm_sm_link_key_reply_done(status, &a);
        return;
    }
    case 0x0C01:
        // A nonzero return means the completion has been dealt with there, so no confirmation goes
        // up.
        if (!dmSetEventMaskDone(status)) {
            DmStatusHead *up = static_cast<DmStatusHead *>(dmNewUp(DM_SET_EVENT_MASK_CFM, sizeof(DmStatusHead)));
            up->status = status;
            dmSendUp(up);
        }
        return;
    case 0x0C03: {
        DmStatusHead *up = static_cast<DmStatusHead *>(dmNewUp(DM_RESET_CFM, sizeof(DmStatusHead)));
        up->status = status;
        dmSendUp(up);
        // Only a successful reset clears the synchronous and ACL state; a failed one is just
        // confirmed.
        if (status == 0) {
            dmSyncReset();
            dmAclReset();
        }
        return;
    }
    case 0x0C12: {
        // With no return record the count of deleted keys is reported as 0.
        uint16_t deleted = ret ? static_cast<HciRetU16 *>(ret)->value : 0;
        if (!dm_sm_delete_stored_key_done(status, deleted)) {
            DmDeleteStoredLinkKeyCfm *up =
                static_cast<DmDeleteStoredLinkKeyCfm *>(dmNewUp(DM_DELETE_STORED_LINK_KEY_CFM, sizeof(DmDeleteStoredLinkKeyCfm)));
            up->status = status;
            up->ret.value = deleted;
            dmSendUp(up);
        }
        return;
    }
    case 0x0C20:
        dm_sm_auth_enable_done(status, byte_param(prim));
        return;
    case 0x0C22:
        dm_sm_encryption_mode_done(status, byte_param(prim));
        return;
    case 0x0C56:
        dm_sm_ssp_mode_done(status);
        return;
    case 0x1804:
        dm_sm_ssp_debug_mode_done(status);
        return;
    case 0x0C57:
        dm_sm_read_local_oob_done(status, static_cast<const HciRetLocalOob *>(ret));
        return;
    case 0x0C31: {
        DmStatusHead *up = static_cast<DmStatusHead *>(dmNewUp(DM_SET_HOST_FLOW_CONTROL_CFM, sizeof(DmStatusHead)));
        up->status = status;
        dmSendUp(up);
        // L2CAP hears of the new host flow setting only once the controller has accepted it.
        if (status == 0)
            dmSendL2capHostFlowInd(byte_param(prim));
        return;
    }
    case 0x1003: {
        DmReadLocalFeaturesCfm *up =
            static_cast<DmReadLocalFeaturesCfm *>(dmNewUp(DM_READ_LOCAL_FEATURES_CFM, sizeof(DmReadLocalFeaturesCfm)));
        up->status = status;
        if (status == 0 && ret) {
            memcpy(up->features, static_cast<HciRetFeatures *>(ret)->features, 8);
            // Must come before dmSendUp, since it reads the features inside the confirmation that
            // is about to be handed away.
            dmLocalFeaturesDone(up->features);
        }
        dmSendUp(up);
        return;
    }
    case 0x1005:
        if (status == 0 && ret)
            dmReadBufferSizeDone(static_cast<const HciRetBufferSize *>(ret));
        return;
    default:
        answer_completion(prim, status, ret);
        return;
    }
}

} // namespace

uint16_t dmCmdHandle(const void *prim)
{
    if (!has_link_place(opcode_of(prim)))
        return DM_HANDLE_NONE;
    return link_of(prim)->handle;
}

int dmAnswerStatus(const void *prim, uint8_t status)
{
    // Entries answered by an event count here too, unlike in answer_completion: on failure or a
    // lost link this is their confirmation.
    const DmAnswerDef *a = dmAnswerLookup(opcode_of(prim));
    if (!a || !(a->flags & DM_ANSWER_BY_ADDR))
        return 0;
    DmAddrCfm *up = static_cast<DmAddrCfm *>(dmNewUp(a->type, a->size));
    up->status = status;
    up->addr = addr_of(prim);
    dmSendUp(up);
    return 1;
}

void dmAnswerNoAcl(void *prim)
{
    // A command with no by-address entry is freed without an answer. This function takes the
    // primitive over, whereas dmAnswerStatus leaves it to the caller.
    dmAnswerStatus(prim, DM_STATUS_NO_CONNECTION);
    dmFreeDownPrim(prim);
}

void dmCommandFailed(void *prim, uint8_t status)
{
    uint16_t op = opcode_of(prim);
    BdAddr addr = addr_of(prim);
    uint16_t handle = dmCmdHandle(prim);
    switch (op) {
    case 0x0401: {
        DmStatusHead *up = static_cast<DmStatusHead *>(dmNewUp(DM_INQUIRY_CFM, sizeof(DmStatusHead)));
        up->status = status;
        dmSendUp(up);
        return;
    }
    case 0x0405:
        dm_acl_hci_connect_failure(status, &addr);
        return;
    case 0x0406:
        // The handle may belong to either kind of link, so synchronous links are tried first; if
        // neither knows it, the failure is dropped.
        if (dmSyncFindByHandle(handle))
            dm_sync_hci_disconnect_failure(handle, status);
        else if (dmAclFindByHandle(handle))
            dm_acl_hci_disconnect_failure(handle, status);
        return;
    case 0x0411:
        dm_sm_hci_auth_failure(handle, status);
        return;
    case 0x0413:
        dm_sm_hci_encryption_change(handle, status, 0);
        return;
    case 0x0C53:
        // Two parties are told: the security code through the encryption change, and the requester
        // through the by-address confirmation.
        dm_sm_hci_encryption_change(handle, status, 0);
        dmAnswerStatus(prim, status);
        return;
    case 0x0419:
        Send_DM_Remote_Name_Complete(status, &addr, nullptr);
        return;
    case 0x0801: case 0x0803: case 0x0804: case 0x0805: case 0x0806:
        dm_acl_hci_mode_change(handle, status, 0, 0);
        return;
    case 0x080B:
        dm_acl_hci_role_change(status, &addr, 0);
        return;
    case 0x0415: case 0x041B: case 0x041C: case 0x041D: case 0x041F: case 0x0807: case 0x0810:
        dmAnswerStatus(prim, status);
        return;
    case 0x0428:
        dm_sync_hci_connect_failed(status, &addr);
        return;
    case 0x040F:
        dm_sync_renegotiate_failed(handle, status);
        return;
    case 0x0409: case 0x040A:
        return;
    default:
        // Also the path of commands the encoder refuses. For 0x0C14, complete finds the table
        // entry and DM_READ_LOCAL_NAME_CFM goes up with this status and no name.
        if (status == DM_STATUS_UNKNOWN_COMMAND)
            complete(prim, status, nullptr);
        return;
    }
}

void dmCommandStatus(const HciEvCommandStatus *ev)
{
    void *prim = take_answered(ev->numPackets, ev->opcode);
    if (!prim)
        return;
    if (ev->status != 0) {
        dmCommandFailed(prim, ev->status);
        dmFreeDownPrim(prim);
        return;
    }
    // An accepted 0x041B is kept until its event, so that dmCommandsLinkGone can still answer it
    // if the link drops first; an accepted 0x0405 is simply freed.
    if (dmAwaitsEvent(ev->opcode)) {
        dmCmdListAppend(&dmAwaitingCmds, prim);
        return;
    }
    dmFreeDownPrim(prim);
}

void dmCommandComplete(HciEvCommandComplete *ev)
{
    void *prim = take_answered(ev->numPackets, ev->opcode);
    if (!prim)
        return;
    complete(prim, ev->status, ev->ret);
    dmFreeDownPrim(prim);
}

void dmCommandsLinkGone(uint16_t handle)
{
    DmCmdNode **lists[3] = {&dmPendingCmds, &dmWaitingCmds, &dmAwaitingCmds};
    for (DmCmdNode **list : lists) {
        for (DmCmdNode **l = list; *l;) {
            uint16_t h = dmCmdHandle((*l)->prim);
            // The "no handle" value is tested before masking, while all its bits are still there.
            // Only the handle bits are compared, so flag bits cannot hide a match.
            if (h == DM_HANDLE_NONE || (h & HCI_HANDLE_MASK) != (handle & HCI_HANDLE_MASK)) {
                l = &(*l)->next;
                continue;
            }
            DmCmdNode *n = *l;
            *l = n->next;
            // Commands without a by-address confirmation leave silently. The credits are not
            // touched, as the next controller answer sets them anew.
            dmAnswerStatus(n->prim, DM_STATUS_NO_CONNECTION);
            dmFreeDownPrim(n->prim);
            pfree(n);
        }
    }
}
