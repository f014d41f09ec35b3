// RFCOMM's upstream primitives to the connection manager, by type.
#include "drivers/profile_managers/connection_manager/cm_pending.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_internal.h"
#include "stack/rfcomm/rfc_lib.h"

// Routes by the type at the start of the message, so recvMsgP must not be null on entry. A handler
// that keeps or frees the message has to clear recvMsgP; whatever is still there at the end is
// freed.
void cmRfcEventDispatch(CmData *cm)
{
    switch (*static_cast<const PrimType *>(cm->recvMsgP)) {
    case RFC_INIT_CFM:
        cmStartupRfcInitCfm(cm);
        break;
    case RFC_REGISTER_CFM:
        cmRfcRegisterCfm(cm);
        break;
    case RFC_START_IND:
        cmRfcStartInd(cm);
        break;
    case RFC_START_CFM:
        cmRfcStartCfm(cm);
        break;
    case RFC_START_COMPLETE_IND:
        cmRfcStartCompleteInd(cm);
        break;
    case RFC_CLOSE_IND:
        cmRfcCloseInd(cm);
        break;
    case RFC_ESTABLISH_IND:
        cmRfcEstablishInd(cm);
        break;
    case RFC_ESTABLISH_CFM:
        cmRfcEstablishCfm(cm);
        break;
    case RFC_RELEASE_IND:
        cmRfcReleaseInd(cm);
        break;
    case RFC_PARNEG_IND:
        cmRfcParnegInd(cm);
        break;
    case RFC_PARNEG_CFM:
        cmRfcParnegCfm(cm);
        break;
    case RFC_PORTNEG_CFM:
        // A false result means the confirm was not taken as part of connection handling, so the
        // data side is offered it.
        if (!cmRfcPortnegCfm(cm))
            cmRfcDataEventDispatch(cm);
        break;
    case RFC_FCON_IND:
    case RFC_FCON_CFM:
    case RFC_FCOFF_IND:
    case RFC_FCOFF_CFM:
    case RFC_DATAREAD_IND:
    case RFC_DATAWRITE_CFM:
    case RFC_CONTROL_IND:
    case RFC_PORTNEG_IND:
        cmRfcDataEventDispatch(cm);
        break;
    // Unknown types need no handler, as the release below covers them too.
    default:
        break;
    }
    // What no handler kept goes with what it owns.
    if (cm->recvMsgP) {
        // Skipped for a frame now waiting in a ring, for example, because the data side has
        // already set recvMsgP to null.
        rfcFreePrim(cm->recvMsgP);
        cm->recvMsgP = nullptr;
    }
}
