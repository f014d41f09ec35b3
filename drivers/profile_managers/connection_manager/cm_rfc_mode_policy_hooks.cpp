// The two lower steps an RFCOMM connect or release goes through before it
// goes on: the ACL out of low-power mode (the mode engine answers through
// the link-policy write it ends with), and the device's link policy written.
#include "drivers/profile_managers/connection_manager/cm_link_mode.h"
#include "drivers/profile_managers/connection_manager/cm_link_policy.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_internal.h"

void cmRfcModeChangeFirst(CmData *cm, theLogicalLink *slot)
{
    cmDmModeChangeReqSend(CM_MODE_KIND_RFC, cmRfcSlotIndex(cm, slot), CM_LINK_MODE_ACTIVE);
}

void cmRfcLinkPolicyWrite(CmData *cm, const BdAddr *addr, uint8_t next)
{
    cm->rfcVar.policyNext = next;
    // Written under the DM lock; the confirm's continuation gives it back.
    cmWriteLinkPolicyReqSend(addr, CM_POLICY_KIND_RFC);
}
