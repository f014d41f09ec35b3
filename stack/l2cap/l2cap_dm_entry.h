// What the device manager hands to L2CAP by direct call: every reassembled
// ACL packet, and the opened indication of a link that L2CAP did not open
// itself (so that it knows the link before its first data).
#pragma once

#include "stack/dm/dm_prim.h"
#include "stack/hci/hci_adapter.h"

// Owns the indication and its block.
void l2capAclPacketIn(HciAclDataInd *ind);
// Owns the primitive.
void l2capDmAclOpenedHandler(DmL2capAclOpenedInd *prim);
