// DM primitives L2CAP sends down, and the seam of the ACL data output.
#include "core/task_table.h"
#include "stack/dm/dm_prim.h"
#include "stack/hci/hci_adapter.h"
#include "stack/l2cap/l2cap_core.h"

namespace {

// HCI opcode, with the group in the top six bits and the command in the low ten: (0x01 << 10) |
// 0x00F = 0x040F.
constexpr uint16_t OP_CHANGE_CONN_PACKET_TYPE = 0x040F;

L2capAclSender aclSender = hciSendAclData;

void to_acl(void *prim) { sched_post_message(dmAclQueue, CLASS_DM, prim); }

} // namespace

// Null puts hciSendAclData back, so aclSender is never null and l2capAclSend can call it
// unchecked.
void l2capSetAclSender(L2capAclSender sender) { aclSender = sender ? sender : hciSendAclData; }

int l2capAclSend(uint16_t handleWord, uint16_t length, MsgBlock *chain) { return aclSender(handleWord, length, chain); }

void l2capSendAclRegister()
{
    auto *p = primNew<DmL2capRegisterReq>(DM_L2CAP_REGISTER_REQ);
    p->queue = l2capDmQueue;
    to_acl(p);
}

void l2capSendSmListener()
{
    auto *p = primNew<DmSmRegisterListenerReq>(DM_SM_REGISTER_LISTENER_REQ);
    p->listener = l2capDmQueue;
    sched_post_message(dmQueue, CLASS_DM, p);
}

// Names the peer by address, not by handle; the close and packet type requests below take a handle
// instead.
void l2capSendAclOpenReq(const L2capLink *link, uint16_t psm)
{
    auto *p = primNew<DmL2capAclOpenReq>(DM_L2CAP_ACL_OPEN_REQ);
    p->queue = l2capDmQueue;
    deviceAddrCopy(&p->addr, &link->addr);
    p->packetTypes = link->packetTypes;
    // Protocol 0 with the PSM as channel is the same pair that l2capSendAccessReq puts in its
    // request.
    p->security.protocolId = 0;
    p->security.channel = psm;
    p->security.localPsm = psm;
    to_acl(p);
}

void l2capSendAclCloseReq(uint16_t handle, uint8_t reason)
{
    auto *p = primNew<DmL2capAclCloseReq>(DM_L2CAP_ACL_CLOSE_REQ);
    p->queue = l2capDmQueue;
    p->handle = handle;
    p->reason = reason;
    to_acl(p);
}

void l2capSendPacketTypeReq(uint16_t handle, uint16_t packetTypes)
{
    // Built by hand, not with primNew: the zeroed allocation leaves unset fields at 0, and the
    // opcode must be stored explicitly.
    auto *p = static_cast<DmChangeConnPacketTypeReq *>(sched_zalloc(sizeof(DmChangeConnPacketTypeReq)));
    p->hdr.opcode = OP_CHANGE_CONN_PACKET_TYPE;
    p->link.handle = handle;
    p->packetTypes = packetTypes;
    to_acl(p);
}

// Reads the peer address through ch->link, so the channel must still be attached to a link.
void l2capSendAccessReq(const L2capChannel *ch, uint8_t incoming)
{
    auto *p = primNew<DmSmAccessReq>(DM_SM_ACCESS_REQ);
    p->requester = l2capDmQueue;
    deviceAddrCopy(&p->addr, &ch->link->addr);
    p->protocolId = 0;
    p->channel = ch->psm;
    p->incoming = incoming;
    p->context[0] = 0;
    // The local CID tells apart two channels with the same peer, PSM and direction, whose requests
    // would otherwise be identical.
    p->context[1] = ch->localCid;
    sched_post_message(dmQueue, CLASS_DM, p);
}
