// The mode noted for an accepted link that comes up.
#include "drivers/profile_managers/connection_manager/cm_accept_mode.h"

#include "drivers/profile_managers/connection_manager/cm_data.h"
#include "drivers/profile_managers/connection_manager/cm_link_mode.h"

uint8_t cmAcceptModeNote(CmData *cm, const BdAddr *addr, CmLinkLowPower *lp)
{
    // The mode engine only tells connected links of mode changes: the
    // accepting link has heard nothing since it was set up.
    const CmAclRecord *r = cmAclRecordOf(cm, addr);
    lp->currentMode = r ? r->mode : (uint8_t)CM_LINK_MODE_ACTIVE;
    return lp->currentMode;
}
