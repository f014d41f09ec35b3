// The ACL of a starting or ending L2CAP channel would not leave sniff or
// park: the connect ends with the mode engine's result and the release goes
// on in the mode the ACL is in, instead of waiting for a link-policy write
// that never comes.
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"

bool cmL2caModeChangeFailed(CmData *cm, uint8_t result)
{
    l2CaConnection *s = cm->l2caVar.connectPtr;
    if (!s)
        return false;
    switch (s->state) {
    case l2capConnectInit_s:
        cmDmLockRelease();
        cmL2caConnectEnd(cm, s, cm->l2caVar.cancel ? (uint8_t)CM_L2CA_RESULT_CANCELLED : result);
        return true;
    case l2capReleaseInit_s:
    case l2capReleaseInitXover_s:
        // A channel can be closed in sniff or park as well (or the peer
        // closed it meanwhile): the release goes on as after the change.
        cmL2caLinkPolicyWritten(cm);
        return true;
    default:
        return false;
    }
}

bool cmL2caModeAclLost(CmData *cm, const BdAddr *addr, uint8_t result)
{
    l2CaConnection *s = cm->l2caVar.connectPtr;
    if (!s || !deviceAddrEqual(&s->addr, addr))
        return false;
    switch (s->state) {
    case l2capConnectInit_s:
        return cmL2caModeChangeFailed(cm, result);
    case l2capReleaseInit_s:
    case l2capReleaseInitXover_s:
        // The channel went with the ACL; one the peer had closed meanwhile
        // ends as the peer's release. No policy is written back: the ACL
        // the other channels were on is gone as well.
        cmL2caReleaseDropped(cm, s, s->state == l2capReleaseInitXover_s ? (uint8_t)CM_L2CA_RESULT_RELEASED : result);
        cmDmLockRelease();
        cmServiceLockRelease();
        return true;
    default:
        return false;
    }
}
