// Continuations of a link-policy write that belong to the channel sides and
// the mode engine still to come: until each lands, its write ends the
// exchange with both locks released.
#include "drivers/profile_managers/connection_manager/cm_link_policy.h"

namespace {

void release_both()
{
    cmDmLockRelease();
    cmServiceLockRelease();
}

} // namespace

void cmRfcLinkPolicyWritten(CmData *) { release_both(); }

