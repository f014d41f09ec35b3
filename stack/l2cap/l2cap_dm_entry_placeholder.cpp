// L2CAP's entries from the device manager until L2CAP exists: what arrives
// is logged and freed.
#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "stack/l2cap/l2cap_dm_entry.h"

void l2capAclPacketIn(HciAclDataInd *ind)
{
    DLOGD("%s handle 0x%04x: %u bytes, no L2CAP yet\n", __func__, ind->handleWord,
          (unsigned)msgBlockChainLength(ind->block));
    msgBlockFreeChain(ind->block);
    pfree(ind);
}

void l2capDmAclOpenedHandler(DmL2capAclOpenedInd *prim)
{
    DLOGD("%s handle 0x%04x " BDADDR_FMT ", no L2CAP yet\n", __func__, prim->handle, BDADDR_ARGS(prim->addr));
    pfree(prim);
}
