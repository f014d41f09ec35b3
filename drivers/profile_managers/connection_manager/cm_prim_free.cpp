// Ownership of CM_PRIM messages: the buffers requests and upstream messages
// point to, freed with them when a message is dropped unhandled.
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"
#include "drivers/profile_managers/connection_manager/cm_subrating.h"
#include "stack/common/msg_block.h"

// Sends the service UUID indication and releases CM_PRIM messages together with the buffers they
// point to. cmFreeUpstreamPrim frees only the inner buffers and leaves the message itself to its
// caller, while cmFreeDownPrim frees the message too. The second falls back on the first for types
// it does not list, so it can take messages of either direction. Both choose the struct from the
// PrimType at the start of the payload, so a new message type that owns a buffer needs a case in
// one of them.
void cmServiceUuidsIndSend(uint32_t *uuids, uint8_t count)
{
    CmServiceUuidsInd *ind = (CmServiceUuidsInd *)sched_zalloc(sizeof(CmServiceUuidsInd));
    ind->type = CM_SERVICE_UUIDS_IND;
    // The array is handed over, not copied. It is freed by the CM_SERVICE_UUIDS_IND case below if
    // nobody handles the message, so the caller must not free it.
    ind->uuids = uuids;
    ind->count = count;
    // Posting gives the message away, so ind must not be used after this line.
    sched_post_message(sdQueue, CM_PRIM, ind);
}

// The caller still owns payload and has to free it afterwards. Inner pointers are set to null once
// freed, because the message outlives this call and must not keep stale pointers.
void cmFreeUpstreamPrim(MsgClass cls, void *payload)
{
    // Type values are only read as CM_PRIM types for that class. Messages of other classes are
    // left untouched.
    if (cls != CM_PRIM || !payload)
        return;
    switch (*(const PrimType *)payload) {
    case CM_DATA_IND:
        // Received RFCOMM data is a chain of message blocks, so the whole chain is released; the
        // other cases hold a single buffer.
        msgBlockFreeChain(((CmDataInd *)payload)->data);
        ((CmDataInd *)payload)->data = nullptr;
        break;
    case CM_SDC_SEARCH_IND:
        pfree(((CmSdcSearchInd *)payload)->handles);
        ((CmSdcSearchInd *)payload)->handles = nullptr;
        break;
    case CM_L2CA_DATA_IND:
        pfree(((CmL2caDataInd *)payload)->data);
        ((CmL2caDataInd *)payload)->data = nullptr;
        break;
    case CM_L2CA_CONNECTIONLESS_DATA_IND:
        pfree(((CmL2caConnectionlessDataInd *)payload)->data);
        ((CmL2caConnectionlessDataInd *)payload)->data = nullptr;
        break;
    case CM_SDC_ATTR_CFM:
        pfree(((CmSdcAttrCfm *)payload)->handles);
        ((CmSdcAttrCfm *)payload)->handles = nullptr;
        break;
    case CM_SDC_RFC_SEARCH_IND:
        pfree(((CmSdcRfcSearchInd *)payload)->data);
        ((CmSdcRfcSearchInd *)payload)->data = nullptr;
        break;
    // Both vendor confirmations use the same struct, so one case frees either.
    case CM_VENDOR_COMMAND_CFM:
    case CM_VENDOR_COMMAND_CH2_CFM:
        pfree(((CmVendorCommandCfm *)payload)->data);
        ((CmVendorCommandCfm *)payload)->data = nullptr;
        break;
    case CM_SERVICE_UUIDS_IND:
        pfree(((CmServiceUuidsInd *)payload)->uuids);
        ((CmServiceUuidsInd *)payload)->uuids = nullptr;
        break;
    case CM_BNEP_DATA_IND:
        pfree(((CmBnepDataInd *)payload)->data);
        ((CmBnepDataInd *)payload)->data = nullptr;
        break;
    case CM_INQUIRY_RESULT_IND:
        pfree(((CmInquiryResultInd *)payload)->eir);
        ((CmInquiryResultInd *)payload)->eir = nullptr;
        break;
    case CM_SDC_SEARCH_RESULT_IND:
        pfree(((CmSdcSearchResultInd *)payload)->handles);
        ((CmSdcSearchResultInd *)payload)->handles = nullptr;
        break;
    // Types not listed have no buffer released here, and their payload is left unchanged.
    default:
        break;
    }
}

// Frees a message completely, so the caller must drop its pointer. The inner pointers are not
// cleared, because the struct holding them goes away at the end.
void cmFreeDownPrim(void *payload)
{
    if (!payload)
        return;
    switch (*(const PrimType *)payload) {
    case CM_RFC_SCO_CONNECT_REQ:
        // This is the list cmBuildRfcScoConnectReq took over from its caller.
        pfree(((CmRfcScoConnectReq *)payload)->params);
        break;
    case CM_L2CA_SCO_CONNECT_REQ:
        pfree(((CmL2caScoConnectReq *)payload)->params);
        break;
    // The three link kinds share one struct with three separate buffers, and each has to be
    // released.
    case CM_RFC_SNIFF_SUBRATING_REQ:
    case CM_L2CA_SNIFF_SUBRATING_REQ:
    case CM_BNEP_SNIFF_SUBRATING_REQ:
        pfree(((CmSniffSubratingLinkReq *)payload)->sniff);
        pfree(((CmSniffSubratingLinkReq *)payload)->park);
        pfree(((CmSniffSubratingLinkReq *)payload)->subrating);
        break;
    case CM_WRITE_EIR_REQ:
        pfree(((CmWriteEirReq *)payload)->data);
        break;
    case CM_REGISTER_REQ:
        // This is the duplicate made by the builder; the caller's own list is not affected. For an
        // empty list the pointer is null.
        pfree(((CmRegisterReq *)payload)->uuids);
        break;
    case CM_L2CA_REGISTER_REQ:
        pfree(((CmL2caRegisterReq *)payload)->uuids);
        break;
    case CM_L2CA_CONNECT_REQ:
        pfree(((CmL2caConnectReq *)payload)->extra);
        break;
    case CM_L2CA_CONNECT_ABLE_REQ:
        pfree(((CmL2caConnectAbleReq *)payload)->extra);
        break;
    case CM_BNEP_REGISTER_REQ:
        pfree(((CmBnepRegisterReq *)payload)->uuids);
        break;
    // The two searches differ in UUID width, but the list is one allocation either way, so the
    // width does not matter for freeing.
    case CM_SDC_SEARCH_REQ:
    case CM_SDC_UUID128_SEARCH_REQ:
        pfree(((CmSdcSearchReq *)payload)->uuids);
        break;
    case CM_SDC_SEARCH_WITH_ATTRS_REQ:
        pfree(((CmSdcSearchWithAttrsReq *)payload)->list);
        break;
    case CM_SDC_RFC_SEARCH_REQ:
    case CM_SDC_UUID128_RFC_SEARCH_REQ:
    case CM_SDC_RFC_SEARCH_ALT_REQ:
        pfree(((CmSdcRfcSearchReq *)payload)->uuids);
        break;
    case CM_SDS_REGISTER_REQ:
        // The record was handed over uncopied in cmBuildSdsRegisterReq, so this frees the buffer
        // the caller allocated.
        pfree(((CmSdsRegisterReq *)payload)->record);
        break;
    case CM_WRITE_LINK_POLICY_SETTINGS_REQ:
        pfree(((CmWriteLinkPolicySettingsReq *)payload)->settings);
        pfree(((CmWriteLinkPolicySettingsReq *)payload)->extra);
        break;
    case CM_VENDOR_COMMAND_REQ:
    case CM_VENDOR_COMMAND_CH2_REQ:
        pfree(((CmVendorCommandReq *)payload)->data);
        break;
    case CM_L2CA_DATA_REQ:
        pfree(((CmL2caDataReq *)payload)->data);
        break;
    case CM_SM_LINK_KEY_REQUEST_RES:
        pfree(((CmSmLinkKeyRequestRes *)payload)->key);
        break;
    case CM_DATA_REQ:
        pfree(((CmDataReq *)payload)->data);
        break;
    case CM_BNEP_DATA_REQ:
    case CM_BNEP_DATA_ALT_REQ:
        pfree(((CmBnepDataReq *)payload)->data);
        break;
    // An upstream message given to this function gets its inner buffer freed here. A request that
    // owns nothing passes through without effect, and in both cases only the message itself is
    // left to free.
    default:
        cmFreeUpstreamPrim(CM_PRIM, payload);
        break;
    }
    // Must come last, as the cases above read the inner pointers out of this memory.
    pfree(payload);
}
