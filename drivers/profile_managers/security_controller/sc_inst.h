// The security controller's instance, its states and the functions its
// procedure files share. Everything runs on the scheduler thread.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/security_controller/sc_prim.h"
#include "drivers/scheduler/sched.h"
#include "profiles/msg_save_queue.h"
#include "stack/common/bd_addr.h"
#include "stack/common/sc_db_file.h"

// Main states.
enum : uint8_t {
    // Describes a state machine whose handlers are chosen by message type and main state and share
    // one ScInst. The main state names the running procedure; within it msgType, uiState, dmState,
    // appState and activity follow the user's question and the controller's progress separately,
    // since either may be ahead. A handler reads its message from curMsg and changes these fields
    // through SC_SET. Events that come too early go to saveQueue and are handed back when the
    // procedure ends. The state values are also column numbers of the handler tables, so their
    // order must match the tables.
    SC_ST_NULL = 0,
    SC_ST_READY = 1,
    SC_ST_LOCAL_POST_LISBON_BONDING = 2,
    SC_ST_LOCAL_PRE_LISBON_BONDING = 3,
    SC_ST_REMOTE_BONDING = 4,
    SC_ST_AUTHORISATION = 5,
    SC_ST_AUTHENTICATE = 6,
    SC_ST_ENCRYPT = 7,
    SC_ST_PENDING = 8,
    SC_ST_REBOND = 9,
    // Sizes the handler rows; a new state goes before it and needs a column in both tables.
    SC_ST_COUNT = 10,
};

// Kinds of the pending user interaction.
enum : uint8_t {
    MSG_TYPE_NONE = 0,
    MSG_TYPE_AUTHORISE = 1,
    // During bonding this question is put after the pairing has completed, so its answer needs no
    // reply to the controller.
    MSG_TYPE_JUSTWORKS = 2,
    MSG_TYPE_COMPARE = 3,
    MSG_TYPE_PASSKEY = 4,
    // The passkey is shown here and typed on the phone. The user's answer may therefore come
    // before or after the pairing completes.
    MSG_TYPE_NOTIFICATION = 5,
    MSG_TYPE_LEGACY = 6,
    MSG_TYPE_REBOND = 7,
    // Asks whether to pair at all, before our capabilities are sent; another question may follow
    // for the same peer.
    MSG_TYPE_IO_CAPS = 8,
    // No question belongs to this kind, so the completion event ends the bonding directly.
    MSG_TYPE_OOB = 9,
};

// SC_CANCELLED does not end a procedure. The main state stays until an outstanding confirmation
// arrives, and the handlers answer with refusals until then.
enum : uint8_t { SC_ACTIVITY_IDLE = 0, SC_ACTIVE = 1, SC_CANCELLED = 2 };
enum : uint8_t { UI_IDLE = 0, UI_READ_DEV = 1, UI_RNR = 2, UI_COMPLETE = 3, UI_CANCELLED = 4 };
enum : uint8_t {
    DM_IDLE = 0,
    DM_PENDING = 1,
    // Used by legacy local bonding while its link is being opened, the one phase in which a cancel
    // has to abort a connection.
    DM_CONNECTING = 2,
    DM_IO_CAPS_RECV = 3,
    // A request for the user's confirmation, passkey or PIN is in and not yet answered.
    // DM_AUTHEN_RESP follows if the answer comes first, DM_BOND_COMPLETE if the pairing finishes
    // first.
    DM_AUTHEN_RECV = 4,
    DM_AUTHEN_RESP = 5,
    // Pairing has succeeded but the user's answer is missing. Nothing is stored yet, and a refusal
    // now still fails the bonding.
    DM_BOND_COMPLETE = 6,
};
// User answers are taken in APP_RESPOND alone, which filters out late and repeated ones.
enum : uint8_t { APP_IDLE = 0, APP_RESPOND = 1, APP_RESPONDED = 2 };

// Procedure kinds.
enum : uint8_t {
    SC_PROC_NONE = 0,
    SC_PROC_LOCAL_BOND = 1,
    SC_PROC_REMOTE_BOND = 2,
    SC_PROC_AUTHENTICATE = 3,
    SC_PROC_ENCRYPT = 4,
    SC_PROC_REPAIR = 5,
};

#define SC_ACL_ENTRIES 10
#define SC_IO_CAP_NONE 4
#define SC_AUTH_REQ_NONE 6
// Result of scMapLinkKeyType for a type it does not know; it lies outside the types 0 to 6 that it
// accepts.
#define SC_KEY_TYPE_NONE 254
#define SC_KEY_TYPE_AUTHENTICATED 5
// In microseconds, so 28 seconds.
#define SC_UI_TIMEOUT_US 28000000u
#define SC_PIN_TIMEOUT_US 30000000u
#define SC_KEY_MISSING_RECONNECT_US 3000000u
// Sent when the bondable mode forbids a new pairing from ready. SC_REASON_HOST_REJECTED is for a
// refusal by the user, a cancelled bonding or a phone that is not the peer.
#define SC_REASON_PAIRING_REFUSED 0x18
#define SC_REASON_HOST_REJECTED 0x38
#define SC_SERVICE_BLOCK_ENTRIES 20

// One channel of the security register.
struct ScServiceEntry {
    uint8_t inUse;
    uint16_t queue;
    uint32_t channel;
};

// One link of a chained list that holds up to SC_SERVICE_BLOCK_ENTRIES channels; next leads to the
// following block.
struct ScServiceBlock {
    uint16_t count;
    ScServiceBlock *next;
    ScServiceEntry entries[SC_SERVICE_BLOCK_ENTRIES];
};

// Carries a single procedure at a time: peer, the answer fields and the sub-states belong to the
// one that is running, and further requests wait in saveQueue.
struct ScInst {
    // Queue that gets the result: the asking queue for a local bonding, appQueue for a remote one.
    // A cancel must come from this queue to reach the running bonding.
    uint16_t requester;
    uint16_t appQueue;
    uint8_t state;
    uint32_t options;
    BdAddr localAddr;
    // Untyped message being handled. The handler casts it to the structure its table row stands
    // for, so a handler in the wrong row would misread it.
    void *curMsg;
    MsgClass curClass;
    MsgSaveQueue saveQueue;
    // Confirmations that nobody waits for any more, such as that of the security mode restored at
    // the end of a legacy bonding.
    MsgSaveQueue staleList;
    uint8_t restoreFlag;
    uint8_t msgType;
    uint8_t mode3Encryption;
    // The configured mode. Legacy bonding switches the controller to mode 3 for a while and sends
    // this value and mode3Encryption to restore it.
    uint8_t securityMode;
    uint8_t encryptionWanted;
    ScServiceBlock *rfcServices;
    ScServiceBlock *l2capServices;
    uint32_t authChannel;
    uint32_t authProtocolId;
    uint8_t authIncoming;
    uint32_t cod;
    // Phone of the running procedure, set when it starts. Events are compared with it before they
    // may change the bonding.
    BdAddr peer;
    char peerName[SC_NAME_SIZE];
    // Whether the user wants the pairing kept. Accepted with bond 0 means that pairing succeeds
    // but the record is removed.
    uint8_t bond;
    uint8_t trusted;
    // The user's decision, 1 or 0, read when the completion event comes after the answer. A cancel
    // clears it.
    uint8_t accepted;
    uint8_t keyLevel;
    BdAddr acl[SC_ACL_ENTRIES];
    // 2 selects simple pairing and 1 the legacy PIN path; a local bonding fails at once with other
    // values.
    uint8_t controllerCapability;
    uint8_t localIoCapability;
    uint8_t peerIoCapability;
    uint8_t localAuthRequirements;
    // Taken from the peer's capability response and used to judge its capability request against
    // the bondable mode.
    uint32_t peerAuthRequirements;
    // The number to compare, or the passkey to show, depending on msgType.
    uint32_t numericValue;
    uint8_t procedure;
    // Key of the running pairing, held here until the user's answer and the pairing result are
    // both in; newKeyType belongs to it.
    uint8_t newLinkKey[SC_DB_LINK_KEY_SIZE];
    uint8_t newKeyType;
    // Mode to fall back to when a timed bondable mode runs out. A request without a delay changes
    // both this and bondableMode.
    uint8_t persistentBondableMode;
    // TIMER_ID_NONE when no timed mode is running; reset both on expiry and when a new mode
    // replaces the old one.
    TimerId bondableTimer;
    TimerId interactionTimer;
    uint8_t bondableMode;
    uint8_t activity;
    uint8_t uiState;
    uint8_t dmState;
    uint8_t appState;
    uint16_t sspDefaultSecurity;
    uint16_t sspFlags;
    BdAddr oobPeer;
    uint8_t oobHashC[SC_OOB_SIZE];
    uint8_t oobRandR[SC_OOB_SIZE];
    uint8_t oobPresent;
    uint16_t repairId;
    // A remote simple pairing whose key came while the peer had no ACL:
    // it ends on the peer's ACL indication, its close, or the 28 s timer.
    uint8_t awaitingAcl;
};

// The one instance, null outside scInit..scDeinit.
extern ScInst *scInst;

// The message is not a parameter; a handler finds it in sc->curMsg.
typedef void (*ScHandlerFn)(ScInst *sc);

// The two state tables (const data), each row one primitive type and its
// handler in every main state.
extern const ScHandlerFn scStateEventTable[SC_REQ_COUNT][SC_ST_COUNT];
struct ScDmEventRow {
    PrimType type;
    ScHandlerFn byState[SC_ST_COUNT];
};
extern const ScDmEventRow scDmEventTable[];
extern const uint32_t scDmEventTableSize;
// The handler of a device-manager event in a state; null when ignored.
ScHandlerFn scDmEventHandler(PrimType type, uint8_t state);

// Task entry points.
void scInit(void **inst);
void scDeinit(void **inst);
void scHandler(void **inst);

// ---- task frame ----------------------------------------------------------------

void scStateSet(const char *file, int line, uint8_t *var, uint8_t value, const char *name);
// Takes the field's address as a uint8_t pointer, so it works for the 8-bit fields alone. The
// value is cut to 8 bits, and its source text is passed along as the name.
#define SC_SET(var, value) scStateSet(__FILE__, __LINE__, &(var), (uint8_t)(value), #value)
void scSaveRequest(ScInst *sc);
void scSaveDmEvent(ScInst *sc);
void scReturnToReady(ScInst *sc);
void scReplayTrigger(ScInst *sc);
void scRepostSaved(ScInst *sc);
void scStaleAdd(ScInst *sc, MsgClass cls, PrimType type);
void scStalePop(ScInst *sc);
void scStalePopAdd(ScInst *sc, MsgClass cls, PrimType type);
void scStaleMarkAll(ScInst *sc);
bool scStaleFilter(ScInst *sc, MsgClass cls, PrimType type);
void scTimerStart(ScInst *sc);
void scPinTimerStart(ScInst *sc);
void scTimerStop(ScInst *sc);
void scTimerExpired(uint16_t arg, void *ptr);
void scAssociationModel(ScInst *sc);
uint8_t scAssociationTable(uint8_t localIo, uint8_t peerIo);
void scIgnore(ScInst *sc);
bool scNameKnown(const ScInst *sc);
void scNameClear(ScInst *sc);
void scNameCopy(ScInst *sc, const char *name);
bool scOptionSet(const ScInst *sc, uint32_t bit);
bool scRemoteOobDataHeld(const ScInst *sc, const BdAddr *addr);
void scSendNegativeReply(ScInst *sc);
void scNullStateEnter(ScInst *sc);
void scLocalVersionCfmNullS(ScInst *sc);
void scLocalBdAddrCfmNullS(ScInst *sc);
void scSecurityModeCfmNullS(ScInst *sc);
// The address of the current device-manager event (every one carries it
// after its type and user words), null for events without one.
const BdAddr *scEventAddr(const ScInst *sc);
bool scIsPeer(const ScInst *sc, const BdAddr *addr);

// ---- handlers shared by every state ----------------------------------------------

void scRegisterReqHandler(ScInst *sc);
void scActivateReqHandler(ScInst *sc);
void scSetTrustLevelReqHandler(ScInst *sc);
void scReadDeviceListReqHandler(ScInst *sc);
void scUpdateDeviceReqHandler(ScInst *sc);
void scAddRemoteOobDataReqHandler(ScInst *sc);
void scSetOptionsReqHandler(ScInst *sc);
void scSetIoCapabilityReqHandler(ScInst *sc);
void scSetAuthRequirementsReqHandler(ScInst *sc);
void scDeregisterReqHandler(ScInst *sc);

// ---- link table, debond, security mode, bond records --------------------------------

bool scAclKnown(const ScInst *sc, const BdAddr *addr);
void scAclAdd(ScInst *sc, const BdAddr *addr);
void scAclRemove(ScInst *sc, const BdAddr *addr);
void scAclOpenedInd(ScInst *sc);
void scAclClosedInd(ScInst *sc);
void ScDmEnAclOpenedIndAnyS(ScInst *sc);
void scKeyMissingReconnect(uint16_t arg, void *ptr);
void scAclOpenedRemoteS(ScInst *sc);
void scAclConnectedRemoteS(ScInst *sc);
void scAclClosedRemoteS(ScInst *sc);
void scRepairIndRemoteS(ScInst *sc);
void scCreateConnectionCancelCfmRemoteS(ScInst *sc);
void scAccessIndRemoteS(ScInst *sc);
void scRemoteLegacyFailed(ScInst *sc);
void scDebondReqReadyS(ScInst *sc);
void scDeleteStoredLinkKeyCfmPendingS(ScInst *sc);
void scRemoveDeviceCfmPendingS(ScInst *sc);
void scSetSecurityModeReqReadyS(ScInst *sc);
void scSecurityModeCfmPendingS(ScInst *sc);
uint16_t scServiceOwner(const ScInst *sc, uint32_t protocolId, uint32_t channel);
void scStoreBondRecord(ScInst *sc);
void scDeviceRecordFromDb(const ScDbRecord *rec, ScDeviceRecord *out);
void scServiceListFree(ScServiceBlock **list);

// ---- bonding ------------------------------------------------------------------------

uint8_t scMapLinkKeyType(uint8_t keyType);
bool scBondableAllows(const ScInst *sc, uint32_t authRequirements);
uint8_t scLocalAuthRequirements(const ScInst *sc);
void scIoCapabilityReply(ScInst *sc, const BdAddr *addr);
void scBondReqReadyS(ScInst *sc);
void scStartSspBonding(ScInst *sc);
void scStartLegacyBonding(ScInst *sc);
void scLinkKeyRequestBondingS(ScInst *sc);
void scSspLinkKeyRequestBondingS(ScInst *sc);
void scIoCapabilityRequestLocalS(ScInst *sc);
// Pending here means dmState DM_PENDING, not the main state SC_ST_PENDING; local and remote
// bonding share it.
void scIoCapabilityRequestPending(ScInst *sc);
void scIoCapabilityResponseBondingS(ScInst *sc);
void scIoCapabilityResponse(ScInst *sc);
void scSspPairingRes(ScInst *sc);
void scUserConfirmRequestBondingS(ScInst *sc);
void scUserConfirmRequest(ScInst *sc);
void scUserPasskeyRequestBondingS(ScInst *sc);
void scUserPasskeyRequest(ScInst *sc);
void scPasskeyNotificationBondingS(ScInst *sc);
void scPasskeyNotification(ScInst *sc);
void scPinRequestLocalS(ScInst *sc);
void scPinRequest(ScInst *sc);
void scLinkKeyBondingS(ScInst *sc);
void scSspCompareResBondingS(ScInst *sc);
void scSspPasskeyResBondingS(ScInst *sc);
void scSspCompareRes(ScInst *sc);
void scSspPasskeyRes(ScInst *sc);
void scSspNotificationResLocalS(ScInst *sc);
void scSspNotificationRes(ScInst *sc);
void scSspJustWorksResLocalS(ScInst *sc);
void scPasskeyResBondingS(ScInst *sc);
void scBondingCfmLocalS(ScInst *sc);
void scCancelBondLocalS(ScInst *sc);
void scCancelBondLegacyS(ScInst *sc);
void scCancelSavedBond(ScInst *sc);
void scPinRequestReadyS(ScInst *sc);
void scIoCapabilityRequestReadyS(ScInst *sc);
void scIoCapabilityResponseReadyS(ScInst *sc);
void scIoCapabilityRequestRemoteS(ScInst *sc);
void scIoCapabilityResponseRemoteS(ScInst *sc);
void scSspNotificationResRemoteS(ScInst *sc);
// Takes a Just Works answer and also a notification answer that comes after the pairing has
// completed.
void scSspJustWorksResRemote(ScInst *sc);
void scPasskeyResRemoteS(ScInst *sc);
void scPinRequestRemoteS(ScInst *sc);
void scLinkKeyRemoteS(ScInst *sc);
void scRemoteBondComplete(ScInst *sc);
// Must run with the peer's link known; scRemoteBondComplete checks this before the call and
// otherwise sets awaitingAcl.
void scRemoteBondFinishOnAcl(ScInst *sc);
void scSimplePairingCompleteRemoteS(ScInst *sc);
void scSspLinkKeyRequestRemoteS(ScInst *sc);
void scPinTimerExpired(uint16_t arg, void *ptr);
void scDeleteStoredLinkKeyCfmLegacyS(ScInst *sc);
void scSecurityModeCfmLegacyS(ScInst *sc);
void scAclOpenCfmLegacyS(ScInst *sc);
void scAuthenticateCfmLegacyS(ScInst *sc);
void scSetBondableModeReqHandler(ScInst *sc);
void scBondableTimerExpired(uint16_t arg, void *ptr);
void scFinishBond(ScInst *sc);
void scFinishBondAndReady(ScInst *sc);
void scBondFailed(ScInst *sc);
// Sends the requester's confirmation as well, which scBondFailed leaves to its caller.
void scLocalBondFailed(ScInst *sc);
void scRefuseSavedAuthorise(ScInst *sc);

// ---- authentication, encryption, authorisation, user interaction, re-pairing ---------

void scAnswerLinkKeyRequest(ScInst *sc);
void scAnswerSspLinkKeyRequest(ScInst *sc);
void scUpdateStoredLinkKey(ScInst *sc);
uint8_t scKeyLevel(const BdAddr *addr);
void scAuthenticateReqReadyS(ScInst *sc);
void scAuthenticateCfmAuthS(ScInst *sc);
void scIoCapabilityRequestAuth(ScInst *sc);
void scLinkKeyAuthS(ScInst *sc);
void scEncryptionReqReadyS(ScInst *sc);
void scAuthenticateCfmEncryptS(ScInst *sc);
void scSspJustWorksResEncryptS(ScInst *sc);
void scEncryptCfmEncryptS(ScInst *sc);
void scAuthoriseIndReadyS(ScInst *sc);
void scAuthoriseResAuthorisationS(ScInst *sc);
void scRefuseAuthorise(ScInst *sc);
void scRefusePinRequest(ScInst *sc);
void scRefuseIoCapabilityRequest(ScInst *sc);
void scUiStart(ScInst *sc);
void scUiSearchNameCfm(ScInst *sc);
void scUiRemoteNameCfm(ScInst *sc);
void scUiSendIndication(ScInst *sc);
void scUiCancel(ScInst *sc);
void scKeypressNotificationReqHandler(ScInst *sc);
void scKeypressNotificationInd(ScInst *sc);
void scRepairTimerInd(ScInst *sc);
void scRebondStart(ScInst *sc);
void scRebondResRebondS(ScInst *sc);
void scIoCapabilityRequestRebondS(ScInst *sc);
void scSspNotificationResRebondS(ScInst *sc);
void scSspJustWorksResRebondS(ScInst *sc);
void scBondingCfmRebondS(ScInst *sc);
void scReadLocalOobDataReqReadyS(ScInst *sc);
void scReadLocalOobDataCfmPendingS(ScInst *sc);
