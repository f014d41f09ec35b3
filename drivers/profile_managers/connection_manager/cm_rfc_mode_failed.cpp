// The ACL of a starting or ending RFCOMM connection would not leave sniff
// or park: the connect ends with the mode engine's result and the release
// goes on in the mode the ACL is in, instead of waiting for a link-policy
// write that never comes.
#include "drivers/profile_managers/connection_manager/cm_rfc_internal.h"

bool cmRfcModeChangeFailed(CmData *cm, uint8_t result)
{
    theLogicalLink *slot = cm->rfcVar.connectionPtr;
    if (!slot)
        return false;
    if (slot->state == rfcConnectInit_s && cmRfcConnectRunning(cm)) {
        cmRfcCause(cm) = CM_RFC_CAUSE_NONE;
        cmRfcCauseKind(cm) = 0;
        cmRfcResult(cm) = cm->rfcVar.cancelled ? (uint8_t)CM_RFC_RES_CANCELLED : result;
        cmDmLockRelease();
        cmRfcConnectFinish(cm);
        return true;
    }
    if (slot->state == rfcReleaseInit_s) {
        // A DLC can be released in sniff or park as well: the release goes
        // on as after the change (its SCO link first, when it has one).
        cmRfcModeChangeDone(cm, cmRfcSlotIndex(cm, slot));
        return true;
    }
    return false;
}
