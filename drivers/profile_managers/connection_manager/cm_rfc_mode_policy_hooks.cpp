// The two lower steps an RFCOMM connect or release goes through before it
// goes on: the ACL out of low-power mode, and the device's link policy
// written. Without a low-power mode engine the ACL is never parked or
// sniffing, and without a link-policy side the controller keeps its own,
// so both steps go on at once.
#include "drivers/profile_managers/connection_manager/cm_rfc_internal.h"

void cmRfcModeChangeFirst(CmData *cm, theLogicalLink *slot)
{
    cmRfcModeChangeDone(cm, cmRfcSlotIndex(cm, slot));
}

void cmRfcLinkPolicyWrite(CmData *cm, const BdAddr *, uint8_t next)
{
    cm->rfcVar.policyNext = next;
    cmRfcLinkPolicyWritten(cm);
}
