// The ACL of a starting or ending RFCOMM connection would not leave sniff
// or park: the connect or release ends with the mode engine's result
// instead of waiting for a link-policy write that never comes.
#include "drivers/profile_managers/connection_manager/cm_rfc_internal.h"

bool cmRfcModeChangeFailed(CmData *cm, uint8_t result)
{
    theLogicalLink *slot = cm->rfcVar.connectionPtr;
    if (!slot)
        return false;
    if (slot->state == connectInit_s && cmRfcConnectRunning(cm)) {
        cmRfcCause(cm) = CM_RFC_CAUSE_NONE;
        cmRfcCauseKind(cm) = 0;
        cmRfcResult(cm) = cm->rfcVar.cancelled ? (uint8_t)CM_RFC_RES_CANCELLED : result;
        cmDmLockRelease();
        cmRfcConnectFinish(cm);
        return true;
    }
    if (slot->state == releaseInit_s) {
        // Nothing was sent to RFCOMM yet: the connection stays up and its
        // owner hears that the release did not happen.
        CM_STATE_SET(slot->state, connected_s);
        cm->rfcVar.connectionPtr = nullptr;
        cmRfcDisconnectIndSend(slot, result, CM_RFC_CAUSE_NONE, 0);
        cmDmLockRelease();
        cmServiceLockRelease();
        return true;
    }
    return false;
}
