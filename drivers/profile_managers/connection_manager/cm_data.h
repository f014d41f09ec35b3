// The connection manager's one instance, cmData, and the entry points of
// its core: the task, the dispatch by class and by request type, the four
// locks with their save queues, and the purges of saved requests.
//
// All of it runs on the scheduler thread, one message at a time; the locks
// are plain flags that serialise the exchanges with the lower layers.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_dm_side.h"
#include "drivers/profile_managers/connection_manager/cm_link_mode.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_record.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_flow.h"
#include "drivers/profile_managers/connection_manager/cm_security.h"
#include "drivers/scheduler/sched.h"
#include "profiles/common_lib.h"
#include "profiles/msg_save_queue.h"
#include "stack/common/bd_addr.h"

// globalState
#define idle_s 0u
#define startup_s 12u

// dmVar.state of the CM's own ACL-open exchange
#define scNull_s 41u
#define scConnect_s 42u
#define scConnectInit_s 43u

#define CM_RFC_SLOTS 16
#define CM_L2CA_SLOTS 16
#define CM_BNEP_SLOTS 8
#define CM_SCO_HANDLE_NONE 0xFFFFu
#define CM_SCO_HANDLE_LAST_REAL 0xFFFDu

struct CmEirRecord;
struct CmEventSubscriber;
struct CmAfhEntry;

// SCO parameter set kept with a profile link.
struct CmScoParams {
    uint16_t packetTypes;
    uint32_t txBandwidth;
    uint32_t rxBandwidth;
    uint16_t maxLatency;
    uint16_t retxEffort;
    uint16_t voiceSettings;
};

// Link parameters of an accepted or opened SCO link, as the events report.
struct CmScoLink {
    uint16_t handle; // CM_SCO_HANDLE_NONE when none
    uint8_t linkType;
    uint8_t txInterval;
    uint8_t retxWindow;
    uint16_t rxPacketLength;
    uint16_t txPacketLength;
    uint8_t airMode;
    CmScoParams params;
    uint8_t index;                    // SCO table entry, 0 none
    CmScoParams accept;               // stored by the accept-prepare request
    struct CmScoVariantList *variants; // parameter sets of a running set-up
};

// RFCOMM link slot; its working fields belong to the RFCOMM channel side.
struct theLogicalLink {
    uint32_t state;
    uint8_t linkId;        // 0xFE: waits for an incoming connection
    uint8_t serverChannel;
    uint16_t owner;        // queue of the profile that owns the link
    BdAddr addr;
    CmScoLink sco;
    TimerId acceptTimer;
    CmLinkLowPower lp;

    // RFCOMM channel side (cm_rfc.h)
    uint32_t classBits;          // of the service, from CM_CONNECT_ABLE_REQ
    uint8_t remoteServerChannel; // 0xFF when accepting
    uint16_t maxFrameWanted;     // the request's value plus one
    uint16_t maxFrameMux;        // of the multiplexer
    uint8_t acceptTimerArmed;
    uint8_t linkMode;            // of the device's ACL when the connection came up
    uint8_t connectOption;
    uint8_t portParamsGiven;
    RfcPortParams portParams;
    uint16_t portParamsMask;
    uint16_t security;
    uint32_t linkPolicy[4];      // working copy of the link policy defaults
    uint16_t linkPolicyValue;    // 0xFF00
    // Flow: what the negotiation gave; the data side keeps the rest.
    uint8_t creditFlow;          // credit-based flow control in use
    uint16_t peerCredits;        // the peer's initial credits
    uint16_t creditsToGive;      // given once the link is rfcConnected_s
    CmRfcFlow flow;              // the rest of the data side (cm_rfc_flow.h)
};

// L2CAP channel slot; working fields belong to the L2CAP channel side.
struct l2CaConnection {
    uint32_t state;
    uint16_t cid;          // 0: waits for an incoming channel
    uint16_t psm;
    uint16_t owner;
    BdAddr addr;
    CmScoLink sco;
    uint8_t authorised;    // access granted (security side)
    // channel side (cm_l2ca*.cpp)
    uint16_t remotePsm;    // 0xFFFF: incoming
    uint16_t outMtu;       // the peer's, 0 until configured
    uint16_t mtu;          // own, of the request
    uint16_t flush;        // of the request, 0xFFFF none
    struct L2capFlowSpec *flow;  // owned, may be null
    uint8_t *peerOpts;     // the peer's continued configuration options
    uint16_t peerOptsLength;
    uint32_t classBits;
    uint8_t linkMode;      // of the ACL when the channel came up
    uint32_t linkPolicy[4];
    uint16_t linkPolicyValue;
    uint8_t storedResult;  // result kept for the end after a link-policy write, 0: none
    uint16_t security;
    uint16_t serviceUuid;
    CmLinkLowPower lp;
};

// BNEP link slot; working fields belong to the BNEP side.
struct bnepConnection {
    uint32_t state;
    uint16_t linkId;       // 1: free, 0: waits for an incoming connection
    BdAddr addr;
    uint8_t outgoing;      // opened by CM_BNEP_CONNECT_REQ
    uint8_t connectionUp;  // the own connection came up
    uint32_t policyCopy[4]; // link policy working copy (the low-power defaults)
    uint16_t policyTag;    // 0xFF00
    CmLinkLowPower lp;
};

// Event filter as the controller takes it and as the table keeps it.
struct CmEventFilter {
    uint8_t filterType;    // 0 free, 1 inquiry result, 2 connection setup
    uint8_t conditionType; // 0 all, 1 class of device, 2 address
    uint8_t zero[2];
    uint8_t condition[12];
};
static_assert(sizeof(CmEventFilter) == 16, "event-filter entries are 16 bytes");

struct CmDmVar {
    uint32_t state;
    uint16_t defaultLinkPolicy;
    uint16_t lowPowerParams[6];
    uint32_t linkPolicyState;
    uint8_t testMode;
    BdAddr linkPolicyAddr;     // the ACL of the running mode or link-policy exchange
    uint8_t linkPolicyTargetMode;
    uint8_t modeKind;          // link kind the exchange runs for (cm_mode.h)
    uint8_t modeRepeats;       // exit commands repeated after refusals
};

// SCO set-ups, role switches and the link policy.
struct CmScoVars {
    uint16_t table[4];       // 0xFFFF free, 0xFFFE reserved, else the handle
    uint8_t setupSlot;       // slot of the running set-up, 0xFF none
    uint8_t setupKind;       // 0 RFCOMM, 1 L2CAP
    BdAddr setupAddr;
    uint16_t ownDisconnect;  // handle of the CM's own SCO disconnect, 0xFFFF none
    uint8_t ownDisconnectLocked; // that disconnect holds the DM lock
};
struct CmPolicyVars {
    uint8_t kind;            // requester kind of the running link-policy write
    uint8_t requestedRole;   // 0 master, 1 slave, 2 either
    uint8_t switchPending;
    uint8_t switchRunning;
    BdAddr switchAddr;
    uint8_t modeBeforeSwitch;
    uint8_t modeRestore;
    uint8_t rolePolicyGiven;
    uint8_t bnepRoleLink;    // BNEP slot whose role request runs, 0xFF none
    uint16_t lstoRequester;
};

struct CmData {
    void *recvMsgP;
    uint32_t globalState;
    uint8_t dmFlags[3];
    CmDmVar dmVar;

    // DM lock
    uint8_t dmLockHeld;
    uint16_t dmLockOwner;
    uint16_t dmRequester;    // the running DM-locked request's own queue
    uint8_t dmWork8;         // initial 0xFF
    uint16_t dmWork16;       // initial 0xFFFF
    MsgSaveQueue dmSaveQueue;

    // event filters and class of device
    uint32_t serviceClass[2];
    uint32_t majorClass;
    uint32_t minorClass;
    uint8_t codRequesterKind;
    uint8_t version;         // controller version byte (LMP version, 1: too old)
    TimerId startupGuard;
    uint8_t startupGuardArmed;
    uint8_t startupRetry;
    uint8_t startupStep;     // configuration step whose answer is awaited

    // scan parameters
    uint16_t pageScanInterval;
    uint16_t pageScanWindow;
    uint8_t pageScanType;
    uint16_t inquiryScanInterval;
    uint16_t inquiryScanWindow;
    uint8_t inquiryScanType;

    // service lock
    uint8_t serviceLockHeld;
    uint8_t scanRequesterKind;
    BdAddr rfcConnectAddr;
    uint8_t rfcConnectBytes[3];
    MsgSaveQueue serviceSaveQueue;
    uint16_t serviceLockOwner;
    uint8_t replaying;

    // vendor locks
    uint8_t vendorLockHeld;
    uint16_t vendorRequester;
    MsgSaveQueue vendorSaveQueue;
    uint16_t memFixDest;
    uint16_t memFixSource;
    uint16_t memFixPoll;
    uint8_t memFixPolls;     // peeks made so far
    TimerId memFixTimer;
    uint8_t vendor2LockHeld;
    uint16_t vendor2Requester;
    MsgSaveQueue vendor2SaveQueue;

    // discovery, names, ACL records and the extended inquiry response
    CmDmSide dmSide;
    uint8_t bnepRoleSwitch;
    uint8_t dmSideByte;      // initial 0xFF

    struct {
        theLogicalLink connectionVar[CM_RFC_SLOTS];
        theLogicalLink *connectionPtr;
        uint32_t connectState;
        // The service-lock side of a connect: result, cause and its kind
        // are rfcConnectBytes[0..2] beside rfcConnectAddr.
        uint8_t cancelled;           // CM_CANCEL_CONNECT_REQ came for the running connect
        uint8_t policyNext;          // what follows the link-policy write of a connect or accept
        uint8_t acceptShared;        // the running accept is on a multiplexer already in use
        // accept side
        uint8_t acceptMux;           // multiplexer of the incoming start or DLC handled, 0xFF none
        uint8_t startCount;          // incoming starts still being handled
        uint8_t startSaved;          // a saved start waits
        uint8_t expiryPending;       // an accept timer expired while a start was handled
        uint16_t acceptMuxFrame;     // frame size of the incoming multiplexer
        uint16_t acceptTimeout;      // seconds, of the CM_CONNECT_ABLE_REQ being set up
        uint8_t ableIndex;           // its slot
        uint16_t incomingQueue;      // gets CM_RFC_INCOMING_IND, 0xFFFF none
        // server channel pool: (channel, in use) pairs
        uint8_t *channelPool;
        uint8_t poolCapacity;
        uint16_t registerRequester;
    } rfcVar;
    struct {
        uint32_t connectState;
        l2CaConnection connectVar[CM_L2CA_SLOTS];
        MsgSaveQueue cmEarlyDataQueue;
        l2CaConnection *connectPtr;
        uint8_t cancel;
        uint8_t configDone;      // configuration directions finished
        uint8_t peerUncounted;   // the peer direction is still to be counted
        uint8_t earlyLength;
        uint16_t requester;      // of the running register or flag request
        uint16_t flagType;       // the running flag request (108 or 109)
        uint16_t connectionlessQueue;
    } l2caVar;
    struct {
        bnepConnection connectVar[CM_BNEP_SLOTS];
        bnepConnection *connectPtr;
        uint32_t serviceClass;
        uint32_t connectState;
        uint16_t requester;
        uint8_t connectionUp;     // a BNEP connection came up; the link policy is still to be written
        uint8_t reqKind;          // of the outstanding BnepConnectReq
        uint8_t result;           // of the running connect
        uint8_t connectResult;    // nonzero: the link-policy write ends a failed connect
        uint32_t roleFlags;       // of the running connect
        uint8_t peerDisconnected; // arrived while the own release left low-power mode
        uint8_t cancel;           // CM_BNEP_CANCEL_CONNECT_REQ for the running connect
    } bnepVar;
    CmSdcVar sdcVar;        // cm_sdc_record.h

    uint8_t startupExchange;
    CmEventSubscriber *subscribers; // in subscription order
    CmAfhEntry *afhList;

    // controller settings
    CmEventFilter *filterTable;
    uint8_t filterCount;
    uint16_t filterRequest;  // type of the running filter request
    CmEventFilter filter;    // the filter being applied
    BdAddr featuresAddr;     // address of the running remote-features read

    CmSecVars sec;           // security side (cm_security.h)
    uint8_t localFeatures[8];
    CmScoVars scoVar;
    CmPolicyVars policyVar;
};

// The one instance (also the task's instance pointer).
extern CmData *cmData;

typedef void (*CmHandlerFn)(CmData *cm);

// The message being handled, as the primitive its type names.
template <typename T> T *msg(const CmData *cm) { return static_cast<T *>(cm->recvMsgP); }

// ---- task ------------------------------------------------------------------------
void cmInit(void **inst);
void cmDeinit(void **inst);
void cmHandler(void **inst);
void cmDataInit(CmData *cm);

// ---- state -----------------------------------------------------------------------
void cmStateSet(const char *file, int line, uint32_t *var, const char *varName, uint32_t value,
                const char *stateName);
#define CM_STATE_SET(var, value) cmStateSet(__FILE__, __LINE__, &(var), #var, (value), #value)

// ---- dispatch and locks ------------------------------------------------------------
void cmPrimDispatch(CmData *cm);
void cmDmLockEnter(CmData *cm);
void cmDmLockDispatch(CmData *cm);
void cmDmLockTake(CmData *cm, uint16_t type);
void cmDmLockClear(CmData *cm);
// Posts a one-word CM_PRIM message of the type to cmQueue (the restore and
// unlock requests).
void cmPostTypeOnly(PrimType type);
void cmDmLockRelease();
void cmDmRestoreHandler(CmData *cm);
void cmServiceLockEnter(CmData *cm);
void cmServiceLockDispatch(CmData *cm);
void cmServiceLockTake(CmData *cm, uint16_t type);
void cmServiceLockClear(CmData *cm);
void cmServiceLockRelease();
void cmServiceRestoreHandler(CmData *cm);

extern const CmHandlerFn cmDispatchTable[CM_REQ_COUNT];
extern const CmHandlerFn cmDmLockTable[CM_DM_LOCK_LAST + 1];
extern const CmHandlerFn cmServiceLockTable[CM_SERVICE_LOCK_LAST - CM_SERVICE_LOCK_FIRST + 1];

// ---- purges -----------------------------------------------------------------------
bool cmDmSavePurge(CmData *cm, uint16_t type, uint16_t queue, const BdAddr *addr);
bool cmServiceSavePurge(CmData *cm, uint16_t type, uint16_t queue, const BdAddr *addr, uint8_t key, uint16_t key2,
                        uint8_t *tag);
void cmServiceAclLossPurge(CmData *cm, const BdAddr *addr);

// ---- freeing -----------------------------------------------------------------------
// Frees a message of any class the CM receives, with the buffers it owns.
void cmFreeMessage(MsgClass cls, void *payload);

// The ACL record of a device, or null when it has no ACL.
CmAclRecord *cmAclRecordOf(CmData *cm, const BdAddr *addr);
