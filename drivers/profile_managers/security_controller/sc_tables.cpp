// The security controller's two state tables: SC_PRIM requests and
// device-manager events, each row one type and its handler per main state
// (columns SC_ST_NULL .. SC_ST_REBOND). A null device-manager entry ignores
// the event.
#include "drivers/profile_managers/security_controller/sc_inst.h"
#include "stack/dm/dm_prim.h"

// Selects the handler for a security request or a device-manager event from the message's type and
// the controller's main state. Requests index scStateEventTable directly, while scDmEventHandler
// searches scDmEventTable by type and then picks the column. Both tables use the same column
// order, so a new state needs a column in each row of both. A message that cannot be handled yet
// goes to the instance's save queue and is looked up again with the state at replay time.
#define SAVE scSaveRequest
// Ignoring a request needs a real handler here, because dispatch calls the request table's entry
// without a null check. The message itself is still freed by scHandler afterwards.
#define IGN scIgnore
// Ten copies, one for each main state. With more states than initialisers the language would fill
// the remaining columns with null, and a request arriving in such a state would be a call through
// a null pointer.
#define ALL(f) {f, f, f, f, f, f, f, f, f, f}

// The request type is the row index, so rows must stay in the numeric order of the types and none
// may be left out; dispatch drops types from SC_REQ_COUNT upwards. For example, type 1 in column 1
// starts a bond, while in column 4 it is saved. The ready column must not contain SAVE: replay
// takes saved messages in exactly that state, so the message would be saved and taken again
// without end. Row 27 does nothing because its message only wakes the task; restoreFlag drives the
// replay.
const ScHandlerFn scStateEventTable[SC_REQ_COUNT][SC_ST_COUNT] = {
    /*  0 SC_REGISTER_REQ */ ALL(scRegisterReqHandler),
    /*  1 SC_BOND_REQ */ {SAVE, scBondReqReadyS, SAVE, SAVE, SAVE, SAVE, SAVE, SAVE, SAVE, SAVE},
    /*  2 SC_DEBOND_REQ */ {SAVE, scDebondReqReadyS, SAVE, SAVE, SAVE, SAVE, SAVE, SAVE, SAVE, SAVE},
    /*  3 SC_PASSKEY_RES */
    {IGN, IGN, scPasskeyResBondingS, scPasskeyResBondingS, scPasskeyResRemoteS, IGN, scPasskeyResBondingS,
     scPasskeyResBondingS, IGN, scPasskeyResBondingS},
    /*  4 SC_SET_SECURITY_MODE_REQ */
    {SAVE, scSetSecurityModeReqReadyS, SAVE, SAVE, SAVE, SAVE, SAVE, SAVE, SAVE, SAVE},
    /*  5 SC_ENCRYPTION_REQ */ {SAVE, scEncryptionReqReadyS, SAVE, SAVE, SAVE, SAVE, SAVE, SAVE, SAVE, SAVE},
    /*  6 SC_AUTHORISE_RES */ {IGN, IGN, IGN, IGN, IGN, scAuthoriseResAuthorisationS, IGN, IGN, IGN, IGN},
    /*  7 SC_DEREGISTER_REQ */
    {SAVE, scDeregisterReqHandler, scDeregisterReqHandler, scDeregisterReqHandler, scDeregisterReqHandler,
     scDeregisterReqHandler, scDeregisterReqHandler, scDeregisterReqHandler, scDeregisterReqHandler,
     scDeregisterReqHandler},
    /*  8 SC_ACTIVATE_REQ */ ALL(scActivateReqHandler),
    /*  9 SC_SET_TRUST_LEVEL_REQ */ ALL(scSetTrustLevelReqHandler),
    /* 10 SC_READ_DEVICE_LIST_REQ */ ALL(scReadDeviceListReqHandler),
    /* 11 SC_UPDATE_DEVICE_REQ */ ALL(scUpdateDeviceReqHandler),
    /* 12 SC_CANCEL_BOND_REQ */
    {SAVE, scCancelSavedBond, scCancelBondLocalS, scCancelBondLegacyS, scCancelSavedBond, scCancelSavedBond,
     scCancelSavedBond, scCancelSavedBond, scCancelSavedBond, IGN},
    /* 13 SC_AUTHENTICATE_REQ */ {SAVE, scAuthenticateReqReadyS, SAVE, SAVE, SAVE, SAVE, SAVE, SAVE, SAVE, SAVE},
    /* 14 SC_SET_IO_CAPABILITY_REQ */
    {scSetIoCapabilityReqHandler, scSetIoCapabilityReqHandler, scSetIoCapabilityReqHandler, IGN,
     scSetIoCapabilityReqHandler, scSetIoCapabilityReqHandler, scSetIoCapabilityReqHandler,
     scSetIoCapabilityReqHandler, scSetIoCapabilityReqHandler, scSetIoCapabilityReqHandler},
    /* 15 SC_SSP_PASSKEY_RES */
    {IGN, IGN, scSspPasskeyResBondingS, IGN, scSspPasskeyRes, IGN, scSspPasskeyRes, scSspPasskeyRes, IGN,
     scSspPasskeyResBondingS},
    /* 16 SC_SSP_NOTIFICATION_RES */
    {IGN, IGN, scSspNotificationResLocalS, IGN, scSspNotificationResRemoteS, IGN, scSspNotificationRes,
     scSspNotificationRes, IGN, scSspNotificationResRebondS},
    /* 17 SC_SSP_COMPARE_RES */
    {IGN, IGN, scSspCompareResBondingS, IGN, scSspCompareRes, IGN, scSspCompareRes, scSspCompareRes, IGN,
     scSspCompareResBondingS},
    /* 18 SC_SSP_JUSTWORKS_RES */
    {IGN, IGN, scSspJustWorksResLocalS, IGN, scSspJustWorksResRemote, IGN, scSspCompareRes,
     scSspJustWorksResEncryptS, IGN, scSspJustWorksResRebondS},
    /* 19 SC_SSP_KEYPRESS_NOTIFICATION_REQ */
    {IGN, IGN, scKeypressNotificationReqHandler, IGN, scKeypressNotificationReqHandler, IGN,
     scKeypressNotificationReqHandler, scKeypressNotificationReqHandler, IGN, scKeypressNotificationReqHandler},
    /* 20 SC_SET_BONDABLE_MODE_REQ */
    {scSetBondableModeReqHandler, scSetBondableModeReqHandler, SAVE, SAVE, SAVE, SAVE, SAVE, SAVE, SAVE, SAVE},
    /* 21 SC_READ_LOCAL_OOB_DATA_REQ */
    {SAVE, scReadLocalOobDataReqReadyS, SAVE, SAVE, SAVE, SAVE, SAVE, SAVE, SAVE, SAVE},
    /* 22 SC_ADD_REMOTE_OOB_DATA_REQ */ ALL(scAddRemoteOobDataReqHandler),
    /* 23 SC_SET_AUTH_REQUIREMENTS_REQ */
    {scSetAuthRequirementsReqHandler, scSetAuthRequirementsReqHandler, scSetAuthRequirementsReqHandler, IGN,
     scSetAuthRequirementsReqHandler, scSetAuthRequirementsReqHandler, scSetAuthRequirementsReqHandler,
     scSetAuthRequirementsReqHandler, scSetAuthRequirementsReqHandler, scSetAuthRequirementsReqHandler},
    /* 24 SC_REBOND_RES */ {IGN, IGN, IGN, IGN, IGN, IGN, IGN, IGN, IGN, scRebondResRebondS},
    /* 25 SC_SET_OPTIONS_REQ */ ALL(scSetOptionsReqHandler),
    /* 26 SC_SSP_PAIRING_RES */
    {IGN, IGN, scSspPairingRes, IGN, scSspPairingRes, IGN, scSspPairingRes, scSspPairingRes, IGN, scSspPairingRes},
    /* 27 SC_REPLAY_SAVED_REQ */ ALL(IGN),
};

#undef SAVE
#undef IGN

// From here on SAVE stores the message under CLASS_DM instead of SC_PRIM. The stored class decides
// which table the replayed message is looked up in, so using the request version here would read
// the event's type as a request number.
#define SAVE scSaveDmEvent
// Null is allowed in this table, unlike the request table, since dispatch tests the pointer before
// calling it. An ignored event is still freed.
#define NO nullptr

// Rows are found by type, so their order does not matter, but a type may have only one effective
// row. DM_SM_AUTHORISE_IND is the one event that gets saved: during the bonding states and the
// rebond state it waits for ready, in the ready state it is handled, and in the remaining states
// it is refused. The connected and disconnected events have rows of their own beside the opened
// and closed ones; the closed and disconnected rows name the same handlers and should be changed
// together.
const ScDmEventRow scDmEventTable[] = {
    {DM_DELETE_STORED_LINK_KEY_CFM, {NO, NO, NO, scDeleteStoredLinkKeyCfmLegacyS, NO, NO, NO, NO,
                                     scDeleteStoredLinkKeyCfmPendingS, NO}},
    {DM_ACL_OPEN_CFM, {NO, NO, NO, scAclOpenCfmLegacyS, NO, NO, NO, NO, NO, NO}},
    {DM_ACL_OPENED_IND, {scAclOpenedInd, scAclOpenedInd, scAclOpenedInd, scAclOpenedInd, scAclOpenedRemoteS,
                         scAclOpenedInd, scAclOpenedInd, scAclOpenedInd, scAclOpenedInd, scAclOpenedInd}},
    {DM_ACL_CLOSED_IND, {scAclClosedInd, scAclClosedInd, scAclClosedInd, scAclClosedInd, scAclClosedRemoteS,
                         scAclClosedInd, scAclClosedInd, scAclClosedInd, scAclClosedInd, scAclClosedInd}},
    {DM_SM_SET_SECURITY_MODE_CFM, {scSecurityModeCfmNullS, NO, NO, scSecurityModeCfmLegacyS, NO, NO, NO, NO,
                                   scSecurityModeCfmPendingS, NO}},
    {DM_SM_REMOVE_DEVICE_CFM, {NO, NO, NO, NO, NO, NO, NO, NO, scRemoveDeviceCfmPendingS, NO}},
    {DM_SM_LINK_KEY_REQUEST_IND,
     {scAnswerLinkKeyRequest, scAnswerLinkKeyRequest, scLinkKeyRequestBondingS, scLinkKeyRequestBondingS,
      scAnswerLinkKeyRequest, scAnswerLinkKeyRequest, scAnswerLinkKeyRequest, scAnswerLinkKeyRequest,
      scAnswerLinkKeyRequest, scLinkKeyRequestBondingS}},
    {DM_SM_PIN_REQUEST_IND,
     {scRefusePinRequest, scPinRequestReadyS, scPinRequestLocalS, scPinRequestLocalS, scPinRequestRemoteS,
      scRefusePinRequest, scPinRequest, scPinRequest, scRefusePinRequest, scRefusePinRequest}},
    {DM_SM_LINK_KEY_IND,
     {scUpdateStoredLinkKey, scUpdateStoredLinkKey, scLinkKeyBondingS, scLinkKeyBondingS, scLinkKeyRemoteS,
      scUpdateStoredLinkKey, scLinkKeyAuthS, scLinkKeyAuthS, scUpdateStoredLinkKey, scLinkKeyBondingS}},
    {DM_SM_AUTHORISE_IND,
     {scRefuseAuthorise, scAuthoriseIndReadyS, SAVE, SAVE, SAVE, scRefuseAuthorise, scRefuseAuthorise,
      scRefuseAuthorise, scRefuseAuthorise, SAVE}},
    {DM_SM_AUTHENTICATE_CFM, {NO, NO, NO, scAuthenticateCfmLegacyS, NO, NO, scAuthenticateCfmAuthS,
                              scAuthenticateCfmEncryptS, NO, NO}},
    {DM_SM_ENCRYPT_CFM, {NO, NO, NO, NO, NO, NO, NO, scEncryptCfmEncryptS, NO, NO}},
    {DM_SM_READ_LOCAL_OOB_DATA_CFM, {NO, NO, NO, NO, NO, NO, NO, NO, scReadLocalOobDataCfmPendingS, NO}},
    {DM_SM_IO_CAPABILITY_RESPONSE_IND,
     {NO, scIoCapabilityResponseReadyS, scIoCapabilityResponseBondingS, NO, scIoCapabilityResponseRemoteS, NO,
      scIoCapabilityResponse, scIoCapabilityResponse, NO, scIoCapabilityResponseBondingS}},
    {DM_SM_IO_CAPABILITY_REQUEST_IND,
     {scRefuseIoCapabilityRequest, scIoCapabilityRequestReadyS, scIoCapabilityRequestLocalS, NO,
      scIoCapabilityRequestRemoteS, scRefuseIoCapabilityRequest, scIoCapabilityRequestAuth,
      scIoCapabilityRequestAuth, scRefuseIoCapabilityRequest, scIoCapabilityRequestRebondS}},
    {DM_SM_SIMPLE_PAIRING_COMPLETE_IND, {NO, NO, NO, NO, scSimplePairingCompleteRemoteS, NO, NO, NO, NO, NO}},
    {DM_SM_USER_CONFIRM_REQUEST_IND,
     {NO, NO, scUserConfirmRequestBondingS, NO, scUserConfirmRequest, NO, scUserConfirmRequest,
      scUserConfirmRequest, NO, scUserConfirmRequestBondingS}},
    {DM_SM_USER_PASSKEY_REQUEST_IND,
     {NO, NO, scUserPasskeyRequestBondingS, NO, scUserPasskeyRequest, NO, scUserPasskeyRequest,
      scUserPasskeyRequest, NO, scUserPasskeyRequestBondingS}},
    {DM_SM_SSP_LINK_KEY_REQUEST_IND,
     {scAnswerSspLinkKeyRequest, scAnswerSspLinkKeyRequest, scSspLinkKeyRequestBondingS, NO,
      scSspLinkKeyRequestRemoteS, scAnswerSspLinkKeyRequest, scAnswerSspLinkKeyRequest, scAnswerSspLinkKeyRequest,
      NO, scSspLinkKeyRequestBondingS}},
    {DM_SM_USER_PASSKEY_NOTIFICATION_IND,
     {NO, NO, scPasskeyNotificationBondingS, NO, scPasskeyNotification, NO, scPasskeyNotification,
      scPasskeyNotification, NO, scPasskeyNotificationBondingS}},
    {DM_SM_KEYPRESS_NOTIFICATION_IND,
     {NO, NO, scKeypressNotificationInd, NO, scKeypressNotificationInd, NO, scKeypressNotificationInd,
      scKeypressNotificationInd, NO, scKeypressNotificationInd}},
    {DM_SM_BONDING_CFM, {NO, NO, scBondingCfmLocalS, NO, NO, NO, NO, NO, NO, scBondingCfmRebondS}},
    {DM_SM_ACCESS_IND, {NO, NO, NO, NO, scAccessIndRemoteS, NO, NO, NO, NO, NO}},
    {DM_ACL_CONNECTED_IND,
     {ScDmEnAclOpenedIndAnyS, ScDmEnAclOpenedIndAnyS, ScDmEnAclOpenedIndAnyS, ScDmEnAclOpenedIndAnyS,
      scAclConnectedRemoteS, ScDmEnAclOpenedIndAnyS, ScDmEnAclOpenedIndAnyS, ScDmEnAclOpenedIndAnyS,
      ScDmEnAclOpenedIndAnyS, ScDmEnAclOpenedIndAnyS}},
    {DM_ACL_DISCONNECTED_IND, {scAclClosedInd, scAclClosedInd, scAclClosedInd, scAclClosedInd, scAclClosedRemoteS,
                               scAclClosedInd, scAclClosedInd, scAclClosedInd, scAclClosedInd, scAclClosedInd}},
    {DM_CREATE_CONNECTION_CANCEL_CFM,
     {NO, NO, NO, NO, scCreateConnectionCancelCfmRemoteS, NO, NO, NO, NO, NO}},
};

// Taken from the array itself, so adding a row extends the search without a second number to
// maintain.
const uint32_t scDmEventTableSize = sizeof(scDmEventTable) / sizeof(scDmEventTable[0]);

// Returns null for a state out of range, for a type without a row and for an empty cell. The
// caller cannot tell these apart and treats each of them as an event to ignore.
ScHandlerFn scDmEventHandler(PrimType type, uint8_t state)
{
    // Guards the column index, because a state of SC_ST_COUNT or more would read past the end of
    // byState.
    if (state >= SC_ST_COUNT)
        return nullptr;
    // The first row with the type ends the search, even when its cell is null. A second row for
    // the same type would therefore never be reached.
    for (uint32_t i = 0; i < scDmEventTableSize; i++)
        if (scDmEventTable[i].type == type)
            return scDmEventTable[i].byState[state];
    return nullptr;
}
