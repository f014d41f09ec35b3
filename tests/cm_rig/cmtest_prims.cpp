// Field-by-field rows of the connection manager's upstream primitives the
// scenarios read; the record writes the others by type and class.
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_dm_side.h"
#include "drivers/profile_managers/connection_manager/cm_events.h"
#include "drivers/profile_managers/connection_manager/cm_identity.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_data_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_prim.h"
#include "drivers/profile_managers/connection_manager/cm_settings.h"
#include "tests/cm_rig/cmtest_sc_app.h"
#include "tests/dm_rig/standin_prim_table.h"

namespace {

#define F STANDIN_F
#define D STANDIN_D

// One result byte.
#define RESULT(t, n) D(t, n, CmResultCfm, F(CmResultCfm, result, U8))

const StandinPrimDesc kCmPrims[] = {
    D(CM_EV_READY_IND, "CM_EV_READY_IND", CmTypeOnly),
    D(CM_SUBSCRIBE_EVENTS_CFM, "CM_SUBSCRIBE_EVENTS_CFM", CmSubscribeEventsCfm, F(CmSubscribeEventsCfm, mask, U32)),
    D(CM_EV_ACL_CONNECT_IND, "CM_EV_ACL_CONNECT_IND", CmEvAclConnectInd, F(CmEvAclConnectInd, addr, ADDR),
      F(CmEvAclConnectInd, outcome, U8), F(CmEvAclConnectInd, incoming, U8),
      F(CmEvAclConnectInd, classOfDevice, U32)),
    D(CM_EV_ACL_DISCONNECT_IND, "CM_EV_ACL_DISCONNECT_IND", CmEvAclDisconnectInd,
      F(CmEvAclDisconnectInd, addr, ADDR), F(CmEvAclDisconnectInd, reason, U8)),
    D(CM_INQUIRY_RESULT_IND, "CM_INQUIRY_RESULT_IND", CmInquiryResultInd, F(CmInquiryResultInd, addr, ADDR),
      F(CmInquiryResultInd, classOfDevice, U32), F(CmInquiryResultInd, rssi, I8),
      F(CmInquiryResultInd, eirLength, U8), STANDIN_B8(CmInquiryResultInd, eir, eirLength)),
    RESULT(CM_INQUIRY_CFM, "CM_INQUIRY_CFM"),
    D(CM_READ_REMOTE_NAME_CFM, "CM_READ_REMOTE_NAME_CFM", CmReadRemoteNameCfm, F(CmReadRemoteNameCfm, result, U8),
      F(CmReadRemoteNameCfm, addr, ADDR), F(CmReadRemoteNameCfm, name, TEXT41)),
    D(CM_READ_LOCAL_NAME_CFM, "CM_READ_LOCAL_NAME_CFM", CmReadLocalNameCfm, F(CmReadLocalNameCfm, name, TEXT41)),
    D(CM_READ_LOCAL_BD_ADDR_CFM, "CM_READ_LOCAL_BD_ADDR_CFM", CmReadLocalBdAddrCfm,
      F(CmReadLocalBdAddrCfm, addr, ADDR)),
    D(CM_READ_LOCAL_VERSION_CFM, "CM_READ_LOCAL_VERSION_CFM", CmReadLocalVersionCfm,
      F(CmReadLocalVersionCfm, version, U8)),
    D(CM_READ_REMOTE_VERSION_CFM, "CM_READ_REMOTE_VERSION_CFM", CmReadRemoteVersionCfm,
      F(CmReadRemoteVersionCfm, result, U8), F(CmReadRemoteVersionCfm, addr, ADDR),
      F(CmReadRemoteVersionCfm, version, U8), F(CmReadRemoteVersionCfm, manufacturer, U16),
      F(CmReadRemoteVersionCfm, subversion, U16)),
    RESULT(CM_WRITE_PAGE_TIMEOUT_CFM, "CM_WRITE_PAGE_TIMEOUT_CFM"),
    RESULT(CM_CHANGE_LOCAL_NAME_CFM, "CM_CHANGE_LOCAL_NAME_CFM"),
    RESULT(CM_WRITE_CLASS_OF_DEVICE_CFM, "CM_WRITE_CLASS_OF_DEVICE_CFM"),
    RESULT(CM_WRITE_SCAN_ENABLE_CFM, "CM_WRITE_SCAN_ENABLE_CFM"),
    RESULT(CM_WRITE_EIR_CFM, "CM_WRITE_EIR_CFM"),
    RESULT(CM_ACL_DETACH_CFM, "CM_ACL_DETACH_CFM"),
    D(CM_DATA_IND, "CM_DATA_IND", CmDataInd, F(CmDataInd, linkId, U8), F(CmDataInd, serverChannel, U8),
      F(CmDataInd, length, U16), F(CmDataInd, data, BLOCKS)),
    D(CM_DATA_CFM, "CM_DATA_CFM", CmDataCfm, F(CmDataCfm, linkId, U8), F(CmDataCfm, serverChannel, U8)),
    D(CM_CONTROL_IND, "CM_CONTROL_IND", CmControlInd, F(CmControlInd, linkId, U8),
      F(CmControlInd, serverChannel, U8), F(CmControlInd, modemStatus, U8), F(CmControlInd, breakValue, U8)),
    D(CM_PORTNEG_IND, "CM_PORTNEG_IND", CmPortnegInd, F(CmPortnegInd, serverChannel, U8),
      F(CmPortnegInd, linkId, U8), F(CmPortnegInd, portParams, HEX8),
      {"mask", (uint16_t)offsetof(CmPortnegInd, portParams.mask), U16}, F(CmPortnegInd, request, U8)),
    D(CM_REGISTER_CFM, "CM_REGISTER_CFM", CmRegisterCfm, F(CmRegisterCfm, serverChannel, U8), F(CmRegisterCfm, result, U8)),
    D(CM_CONNECT_CFM, "CM_CONNECT_CFM", CmConnectCfm, F(CmConnectCfm, addr, ADDR), F(CmConnectCfm, result, U8),
      F(CmConnectCfm, linkId, U8), F(CmConnectCfm, serverChannel, U8), F(CmConnectCfm, maxFrameSize, U16),
      F(CmConnectCfm, cause, U16), F(CmConnectCfm, causeKind, U8)),
    D(CM_CONNECT_ABLE_CFM, "CM_CONNECT_ABLE_CFM", CmConnectAbleCfm, F(CmConnectAbleCfm, addr, ADDR),
      F(CmConnectAbleCfm, result, U8), F(CmConnectAbleCfm, linkId, U8), F(CmConnectAbleCfm, serverChannel, U8),
      F(CmConnectAbleCfm, maxFrameSize, U16), F(CmConnectAbleCfm, cause, U16), F(CmConnectAbleCfm, causeKind, U8)),
    D(CM_DISCONNECT_IND, "CM_DISCONNECT_IND", CmDisconnectInd, F(CmDisconnectInd, linkId, U8),
      F(CmDisconnectInd, serverChannel, U8), F(CmDisconnectInd, result, U8), F(CmDisconnectInd, cause, U16),
      F(CmDisconnectInd, causeKind, U8)),
    RESULT(CM_CANCEL_CONNECT_ABLE_CFM, "CM_CANCEL_CONNECT_ABLE_CFM"),
};

#undef RESULT
#undef D
#undef F

const StandinPrimTable kCmTable = {CM_PRIM, kCmPrims, sizeof kCmPrims / sizeof kCmPrims[0]};

} // namespace

std::vector<const StandinPrimTable *> standinLayerPrimTables()
{
    return {&kCmTable, &cmtestScPrimTable()};
}
