// SDP answers to the connection manager, by type.
#include "drivers/profile_managers/connection_manager/cm_pending.h"
#include "drivers/profile_managers/connection_manager/cm_sdc.h"

#include "stack/sdp/sdp_prim.h"

void cmSdcEventDispatch(CmData *cm)
{
    switch (*static_cast<const PrimType *>(cm->recvMsgP)) {
    case SDC_SERVICE_SEARCH_CFM:
        cmSdcServiceSearchCfmHandler(cm);
        break;
    case SDC_SERVICE_ATTRIBUTE_CFM:
        cmSdcServiceAttributeCfmHandler(cm);
        break;
    case SDC_OPEN_SEARCH_CFM:
        cmSdcOpenSearchCfmHandler(cm);
        break;
    case SDC_CLOSE_SEARCH_IND:
        cmSdcCloseSearchIndHandler(cm);
        break;
    case SDS_REGISTER_CFM:
        cmSdsRegisterCfmHandler(cm);
        break;
    case SDS_UNREGISTER_CFM:
        cmSdsUnregisterCfmHandler(cm);
        break;
    case SDC_SERVICE_SEARCH_ATTRIBUTE_CFM: {
        // Never asked for by the CM: only its data goes with it.
        SdcServiceSearchAttributeCfm *c = static_cast<SdcServiceSearchAttributeCfm *>(cm->recvMsgP);
        pfree(c->attrData);
        c->attrData = nullptr;
        break;
    }
    default:
        break;
    }
    // The handlers took what they keep; the rest goes with the message.
    cmFreeMessage(CLASS_SDP, cm->recvMsgP);
    cm->recvMsgP = nullptr;
}
