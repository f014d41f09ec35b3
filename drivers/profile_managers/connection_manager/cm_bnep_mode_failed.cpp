// The ACL of a starting or ending BNEP link would not leave sniff or park:
// the connect ends with the mode engine's result and the release goes on
// in the mode the ACL is in, instead of waiting for a link-policy write that
// never comes.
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
        // A link can be ended in sniff or park as well; its owner asked for
        // the end and hears of it as of any other.
        cmBnepReleaseProceed(cm, s);
        return true;
    default:
        return false;
    }
}

bool cmBnepModeAclLost(CmData *cm, const BdAddr *addr, uint8_t result)
{
    bnepConnection *s = cm->bnepVar.connectPtr;
    if (!s || !deviceAddrEqual(&s->addr, addr))
        return false;
    switch (s->state) {
    case bnepConnectInit_s:
        return cmBnepModeChangeFailed(cm, result);
    case bnepDisconnectInit_s:
        // The link went with the ACL. A peer that ended it meanwhile was
        // reported already.
        if (!cm->bnepVar.peerDisconnected)
            cmBnepDisconnectIndSend(s->linkId, result, cm->bnepVar.requester);
        cm->bnepVar.peerDisconnected = 0;
        cmBnepSlotFree(cm, s);
        cmDmLockRelease();
        cmServiceLockRelease();
        return true;
    default:
        return false;
    }
}
