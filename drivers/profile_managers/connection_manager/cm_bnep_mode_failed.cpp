// The ACL of a starting or ending BNEP link would not leave sniff or park:
// the connect or release ends with the mode engine's result instead of
// waiting for a link-policy write that never comes.
#include "drivers/profile_managers/connection_manager/cm_bnep.h"

bool cmBnepModeChangeFailed(CmData *cm, uint8_t result)
{
    bnepConnection *s = cm->bnepVar.connectPtr;
    if (!s)
        return false;
    BdAddr addr = s->addr;
    switch (s->state) {
    case bnepConnectInit_s:
        cm->bnepVar.result = cm->bnepVar.cancel ? (uint8_t)CM_BNEP_RESULT_CANCELLED : result;
        cmDmLockRelease();
        cmBnepConnectEnd(cm, &addr, s, CM_BNEP_LINK_FREE, 0, 0);
        return true;
    case bnepDisconnectInit_s:
        if (cm->bnepVar.peerDisconnected) {
            // The peer ended the link meanwhile and its owner was told.
            cm->bnepVar.peerDisconnected = 0;
            cmBnepSlotFree(cm, s);
        } else {
            // Nothing was sent to BNEP yet: the link stays up and its owner
            // hears that the release did not happen.
            CM_STATE_SET(s->state, bnepConnected_s);
            cmBnepDisconnectIndSend(s->linkId, result, cm->bnepVar.requester);
        }
        cm->bnepVar.connectPtr = nullptr;
        cmDmLockRelease();
        cmServiceLockRelease();
        return true;
    default:
        return false;
    }
}
