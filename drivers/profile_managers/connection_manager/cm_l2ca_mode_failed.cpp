// The ACL of a starting or ending L2CAP channel would not leave sniff or
// park: the connect or release ends with the mode engine's result instead of
// waiting for a link-policy write that never comes.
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
        // Nothing was sent to L2CAP yet: the channel stays up and its owner
        // hears that the release did not happen.
        s->state = l2capConnected_s;
        cm->l2caVar.connectPtr = nullptr;
        cmL2caDisconnectIndSend(s, result);
        cmDmLockRelease();
        cmServiceLockRelease();
        return true;
    case l2capReleaseInitXover_s:
        // The peer closed the channel meanwhile: it ends as released by it.
        cmDmLockRelease();
        cmL2caReleased(cm, s, CM_L2CA_RESULT_RELEASED);
        return true;
    default:
        return false;
    }
}
