// Field-by-field rows of the connection manager's upstream primitives the
// scenarios read; the record writes the others by type and class.
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_dm_side.h"
#include "drivers/profile_managers/connection_manager/cm_events.h"
#include "drivers/profile_managers/connection_manager/cm_identity.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_link_policy.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_data_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_prim.h"
#include "drivers/profile_managers/connection_manager/cm_settings.h"
#include "tests/cm_rig/cmtest_sc_app.h"
#include "tests/cm_rig/cmtest_spp_prims.h"
#include "tests/cm_rig/cmtest_standin.h"
#include "tests/dm_rig/standin_prim_table.h"

namespace {

// Describes, field by field, the messages the connection manager sends upwards, so that the rig's
// record can show their contents instead of just a type and class. Each row ties a primitive's
// number and printable name to the struct that carries it and to the fields to read from it. The
// rows end up in kCmTable, which adds the message class and the row count, and
// standinLayerPrimTables hands that table out together with those of the other layers. All the
// data is constant, so nothing has to be set up before the list is asked for.
#define F STANDIN_F
// Arguments run in the order type number, printable name, struct, then the field entries. The
// entries may be left out altogether, as the CM_EV_READY_IND row does with CmTypeOnly.
#define D STANDIN_D

// One result byte.
#define RESULT(t, n) D(t, n, CmResultCfm, F(CmResultCfm, result, U8))
// The connect and the accept confirmation on an RFCOMM channel share one struct, so one field list
// serves both and an edit here changes both rows. link.linkType reaches into a nested member, so
// renaming either part breaks this macro. F and D are expanded where SCO_CFM is used, not here,
// which is why they have to stay defined until the table is closed and are undefined only after
// it.
#define SCO_CFM(t, n)                                                                                            \
    D(t, n, CmRfcScoConnectCfm, F(CmRfcScoConnectCfm, linkId, U8), F(CmRfcScoConnectCfm, serverChannel, U8),     \
      F(CmRfcScoConnectCfm, result, U8), F(CmRfcScoConnectCfm, link.linkType, U8),                               \
      F(CmRfcScoConnectCfm, handle, U16), F(CmRfcScoConnectCfm, index, U8), F(CmRfcScoConnectCfm, hciStatus, U16))
// The L2CAP counterpart of SCO_CFM: the channel is named by one 16-bit cid where the RFCOMM form
// needs linkId and serverChannel together. The remaining fields match, so a field added to one
// form probably belongs in the other as well.
#define L2CA_SCO_CFM(t, n)                                                                                       \
    D(t, n, CmL2caScoConnectCfm, F(CmL2caScoConnectCfm, cid, U16), F(CmL2caScoConnectCfm, result, U8),           \
      F(CmL2caScoConnectCfm, link.linkType, U8), F(CmL2caScoConnectCfm, handle, U16),                            \
      F(CmL2caScoConnectCfm, index, U8), F(CmL2caScoConnectCfm, hciStatus, U16))

// Type, struct and field kinds are paired by hand, so a row must be changed together with the
// struct it names. Several types share a struct: CM_SDS_UNREGISTER_CFM is read through
// CmSdsRegisterCfm, and both L2CAP connect confirmations through CmL2caConnectCfm. Byte fields
// name the member holding their length, as eir does with eirLength. The mask entry of
// CM_PORTNEG_IND is written out as name, offset and kind, which lets a member inside portParams
// appear simply as "mask". Types without a row here are still recorded, but without fields.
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
    // L2CAP channels
    D(CM_L2CA_REGISTER_CFM, "CM_L2CA_REGISTER_CFM", CmL2caRegisterCfm, F(CmL2caRegisterCfm, psm, U16)),
    D(CM_L2CA_CONNECT_CFM, "CM_L2CA_CONNECT_CFM", CmL2caConnectCfm, F(CmL2caConnectCfm, cid, U16),
      F(CmL2caConnectCfm, result, U8), F(CmL2caConnectCfm, localPsm, U16), F(CmL2caConnectCfm, mtu, U16),
      F(CmL2caConnectCfm, addr, ADDR)),
    D(CM_L2CA_CONNECT_ABLE_CFM, "CM_L2CA_CONNECT_ABLE_CFM", CmL2caConnectCfm, F(CmL2caConnectCfm, cid, U16),
      F(CmL2caConnectCfm, result, U8), F(CmL2caConnectCfm, localPsm, U16), F(CmL2caConnectCfm, mtu, U16),
      F(CmL2caConnectCfm, addr, ADDR)),
    D(CM_L2CA_CANCEL_CONNECT_ABLE_CFM, "CM_L2CA_CANCEL_CONNECT_ABLE_CFM", CmL2caCancelConnectAbleCfm,
      F(CmL2caCancelConnectAbleCfm, psm, U16), F(CmL2caCancelConnectAbleCfm, result, U8)),
    D(CM_L2CA_DATA_CFM, "CM_L2CA_DATA_CFM", CmL2caDataCfm, F(CmL2caDataCfm, cid, U16), F(CmL2caDataCfm, result, U8)),
    D(CM_L2CA_DATA_IND, "CM_L2CA_DATA_IND", CmL2caDataInd, F(CmL2caDataInd, cid, U16),
      F(CmL2caDataInd, length, U16), STANDIN_B(CmL2caDataInd, data, length)),
    D(CM_L2CA_DISCONNECT_IND, "CM_L2CA_DISCONNECT_IND", CmL2caDisconnectInd, F(CmL2caDisconnectInd, cid, U16),
      F(CmL2caDisconnectInd, result, U8)),
    SCO_CFM(CM_RFC_SCO_CONNECT_CFM, "CM_RFC_SCO_CONNECT_CFM"),
    SCO_CFM(CM_RFC_SCO_ACCEPT_CONNECT_CFM, "CM_RFC_SCO_ACCEPT_CONNECT_CFM"),
    L2CA_SCO_CFM(CM_L2CA_SCO_CONNECT_CFM, "CM_L2CA_SCO_CONNECT_CFM"),
    L2CA_SCO_CFM(CM_L2CA_SCO_ACCEPT_CONNECT_CFM, "CM_L2CA_SCO_ACCEPT_CONNECT_CFM"),
    D(CM_RFC_SCO_DISCONNECT_IND, "CM_RFC_SCO_DISCONNECT_IND", CmRfcScoDisconnectInd,
      F(CmRfcScoDisconnectInd, linkId, U8), F(CmRfcScoDisconnectInd, serverChannel, U8),
      F(CmRfcScoDisconnectInd, result, U8), F(CmRfcScoDisconnectInd, handle, U16),
      F(CmRfcScoDisconnectInd, reason, U16)),
    D(CM_L2CA_SCO_DISCONNECT_IND, "CM_L2CA_SCO_DISCONNECT_IND", CmL2caScoDisconnectInd,
      F(CmL2caScoDisconnectInd, cid, U16), F(CmL2caScoDisconnectInd, result, U8),
      F(CmL2caScoDisconnectInd, handle, U16), F(CmL2caScoDisconnectInd, reason, U16)),
    D(CM_RFC_SCO_RENEGOTIATE_IND, "CM_RFC_SCO_RENEGOTIATE_IND", CmRfcScoRenegotiateInd,
      F(CmRfcScoRenegotiateInd, linkId, U8), F(CmRfcScoRenegotiateInd, serverChannel, U8)),
    D(CM_L2CA_SCO_RENEGOTIATE_IND, "CM_L2CA_SCO_RENEGOTIATE_IND", CmL2caScoRenegotiateInd,
      F(CmL2caScoRenegotiateInd, cid, U16)),
    D(CM_EV_SYNC_CONNECT_IND, "CM_EV_SYNC_CONNECT_IND", CmEvSyncConnectInd, F(CmEvSyncConnectInd, addr, ADDR),
      F(CmEvSyncConnectInd, outcome, U8), F(CmEvSyncConnectInd, incoming, U8), F(CmEvSyncConnectInd, handle, U16),
      F(CmEvSyncConnectInd, linkType, U8)),
    D(CM_READ_LINK_POLICY_SETTINGS_CFM, "CM_READ_LINK_POLICY_SETTINGS_CFM", CmReadLinkPolicySettingsCfm,
      F(CmReadLinkPolicySettingsCfm, addr, ADDR), F(CmReadLinkPolicySettingsCfm, result, U8),
      F(CmReadLinkPolicySettingsCfm, mode, U8), F(CmReadLinkPolicySettingsCfm, settings, U16)),
    D(CM_ROLE_DISCOVERY_CFM, "CM_ROLE_DISCOVERY_CFM", CmRoleDiscoveryCfm, F(CmRoleDiscoveryCfm, addr, ADDR),
      F(CmRoleDiscoveryCfm, role, U8)),
    D(CM_SWITCH_ROLE_CFM, "CM_SWITCH_ROLE_CFM", CmSwitchRoleCfm, F(CmSwitchRoleCfm, result, U8),
      F(CmSwitchRoleCfm, addr, ADDR)),
    D(CM_SDC_SEARCH_IND, "CM_SDC_SEARCH_IND", CmSdcSearchInd, F(CmSdcSearchInd, uuid, U32),
      F(CmSdcSearchInd, count, U16), F(CmSdcSearchInd, tag, U8), F(CmSdcSearchInd, addr, ADDR)),
    D(CM_SDC_SEARCH_CFM, "CM_SDC_SEARCH_CFM", CmSdcSearchCfm, F(CmSdcSearchCfm, tag, U8),
      F(CmSdcSearchCfm, addr, ADDR)),
    D(CM_SDC_RFC_SEARCH_IND, "CM_SDC_RFC_SEARCH_IND", CmSdcRfcSearchInd, F(CmSdcRfcSearchInd, result, U8),
      F(CmSdcRfcSearchInd, tag, U8), STANDIN_B(CmSdcRfcSearchInd, data, length)),
    D(CM_SDC_CLOSE_IND, "CM_SDC_CLOSE_IND", CmSdcCloseInd, F(CmSdcCloseInd, result, U8), F(CmSdcCloseInd, tag, U8),
      F(CmSdcCloseInd, addr, ADDR), F(CmSdcCloseInd, cause, U8), F(CmSdcCloseInd, kind, U8)),
    D(CM_SDC_RELEASE_CFM, "CM_SDC_RELEASE_CFM", CmSdcReleaseCfm, F(CmSdcReleaseCfm, tag, U8),
      F(CmSdcReleaseCfm, addr, ADDR)),
    D(CM_SDS_REGISTER_CFM, "CM_SDS_REGISTER_CFM", CmSdsRegisterCfm, F(CmSdsRegisterCfm, handle, U32),
      F(CmSdsRegisterCfm, result, U16)),
    D(CM_SDS_UNREGISTER_CFM, "CM_SDS_UNREGISTER_CFM", CmSdsRegisterCfm, F(CmSdsRegisterCfm, handle, U32),
      F(CmSdsRegisterCfm, result, U16)),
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
#undef SCO_CFM
#undef L2CA_SCO_CFM
#undef D
#undef F

// The count is the size of the whole array divided by the size of one row, so three rows of N
// bytes give 3N / N = 3 and a new row needs no edit here. CM_PRIM is the same class that
// cmtestToCm posts with, so requests and answers share it.
const StandinPrimTable kCmTable = {CM_PRIM, kCmPrims, sizeof kCmPrims / sizeof kCmPrims[0]};

} // namespace

// The BNEP answers' rows (cmtest_requests_bnep.cpp), the hands-free
// manager's (cmtest_requests_hf.cpp), the AV manager's (cmtest_requests_av.cpp)
// and the phone-book client's and server's (cmtest_requests_pac.cpp, _pse.cpp).
const StandinPrimTable &cmtestBnepPrimTable();
// These accessors are declared by hand instead of through a header, so nothing compares them with
// their definitions during compilation. A changed name or namespace shows up only when linking,
// and a changed return type may not be reported at all.
const StandinPrimTable &cmtestHfPrimTable();
// Defined in cmtest_requests_av.cpp, outside the unnamed namespace there, since otherwise it could
// not be linked from here. It returns a reference to a constant table with static storage.
const StandinPrimTable &cmtestAvPrimTable();
const StandinPrimTable &cmtestPacPrimTable();
const StandinPrimTable &cmtestPsePrimTable();

// Gives the rig every layer's table in one list. The vector is built anew on each call, but it
// holds only pointers, so the rows themselves are not copied. A new layer has to be added to this
// list, or its rows are not part of what the caller gets.
std::vector<const StandinPrimTable *> standinLayerPrimTables()
{
    // kCmTable can be named directly because it lives in this file; the other nine come through
    // accessor functions. Their addresses are stored, so each accessor has to return a table that
    // outlives the list, never a local or a temporary.
    return {&kCmTable,           &cmtestBnepPrimTable(),  &cmtestScPrimTable(), &cmtestSppPrimTable(),
            &cmtestHfPrimTable(), &cmtestAvrcpPrimTable(), &cmtestAvPrimTable(), &cmtestSdPrimTable(),
            &cmtestPacPrimTable(), &cmtestPsePrimTable()};
}
