// The connection manager's device-manager side around discovery, names and
// ACL links: its working state (held by cmData) and the view of the core
// that its handlers are given with each call. Handlers answer their
// requester and release the locks themselves; the core only routes.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_acl_record.h"
#include "drivers/profile_managers/connection_manager/cm_eir_data.h"
#include "drivers/profile_managers/connection_manager/cm_link_kind.h"
#include "drivers/profile_managers/connection_manager/cm_param_cache.h"
#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"

#define CM_LINKS_L2CA 0x1u
#define CM_LINKS_RFC 0x2u
#define CM_LINKS_BNEP 0x4u
#define CM_LINKS_ALL 0x7u

// What the core knows and a handler needs to decide.
struct CmDmSideCore {
    uint8_t startingUp;        // globalState is startup_s
    uint8_t serviceLockHeld;
    uint8_t dmLockHeld;
    PrimType dmLockOwner;      // type of the request holding the DM lock
    uint8_t versionByte;       // controller version (LMP version, 1 = old or failed)
    uint8_t channelsWaiting;   // a channel slot waits for an incoming connection
    // Connected links to an address of the kinds in the mask (CM_LINKS_*;
    // null: none).
    int (*linkCount)(const BdAddr *addr, uint32_t kinds);
};

// ---- inquiry ------------------------------------------------------------------

#define CM_INQUIRY_APP_STATE_IDLE 0u
#define CM_INQUIRY_APP_STATE_INQUIRING 1u
#define CM_INQUIRY_APP_STATE_RESTARTING 2u
#define CM_INQUIRY_DM_STATE_IDLE 0u
#define CM_INQUIRY_DM_STATE_INQUIRING 1u
#define CM_INQUIRY_DM_STATE_CANCELLING 2u

#define CM_INQUIRY_LAP_LIMITED 0x9E8B00u
#define CM_INQUIRY_LENGTH 48            // 61.44 s
#define CM_PARAM_CACHE_AGING_US 25000000u

struct CmInquiryVars {
    uint32_t appState;
    uint32_t dmState;
    QueueId requester;
    uint32_t lap;
    TimerId agingTimer;
    uint8_t agingArmed;
};

// ---- scan enable and class of device -------------------------------------------

#define CM_CLASS_OF_DEVICE 0x240420u
#define CM_CLASS_NONE 0xFFFFFFu
#define CM_SCAN_RETRY_MAX 10

// Who asked for a scan-enable write or a cached-parameter write: a side
// of cm_link_kind.h, or one of these; any other kind only releases.
#define CM_KIND_CM 3u
#define CM_KIND_SC 6u

// Class-of-device requester: none, CM_WRITE_CLASS_OF_DEVICE_REQ, CM_RESTORE_CLASS_OF_DEVICE_REQ.
enum : uint8_t { CM_COD_KIND_NONE = 0, CM_COD_KIND_WRITE = 1, CM_COD_KIND_RESTORE = 2 };

struct CmScanVars {
    uint8_t testMode;
    uint8_t inquiryScanOff;
    uint8_t pageScanOff;
    QueueId pageScanHolder;    // QUEUE_ID_NONE: none
    uint32_t codWritten;
    uint32_t codPending;
    uint8_t scanInEffect;
    uint8_t scanPending;
    uint8_t retryCounter;
    uint8_t codKind;
    uint32_t codValues[2];     // stored from the requests, never written
    uint8_t scanKind;          // requester kind of the running scan-enable step
    uint8_t stepRunning;       // a scan-enable step waits for the class-of-device write
};

// ---- inquiry access codes ------------------------------------------------------------

#define CM_IAC_RESTORE_US 60000000u
#define CM_IAC_RETRY_US 1000000u
#define CM_IAC_RESTORE_RETRIES 10

struct CmIacVars {
    uint8_t numSupported;      // 0: not read yet
    uint32_t lapWriting;       // 0: none
    uint8_t awaitingClass;     // the write's answer waits for the class-of-device write
    TimerId restoreTimer;
    uint8_t restoreArmed;
    QueueId limitedRequester;
    uint8_t restoreRetries;
};

// ---- cached page parameters handed to the device manager ----------------------------

struct CmCacheWrite {
    BdAddr addr;
    uint8_t pageScanMode;
    uint8_t pageScanRepMode;
    uint8_t kind;
    PrimType type;             // the request that asked for it (0: CM_DM_ACL_PARAMS_CACHE_REQ)
};

// ---- identity: names, address, version ---------------------------------------------

struct CmIdentityVars {
    uint8_t nameRunning;
    uint8_t nameSent;          // the remote name request is with the controller
    uint8_t nameCancelPending;
    uint8_t nameCancelFinishing;
    BdAddr nameAddr;
};

// ---- the whole side ----------------------------------------------------------------

struct CmDmSide {
    QueueId requester;         // of the running DM-locked request
    CmInquiryVars inquiry;
    CmScanVars scan;
    CmIacVars iac;
    CmParamCache cache;
    CmCacheWrite cacheWrite;
    CmIdentityVars identity;
    CmAclRecord acl[CM_ACL_RECORDS];
    CmAclVars aclVars;
    CmEirRecord *eir;          // null on controllers older than 2.1
};

void cmDmSideInit(CmDmSide *d);
// Cancels the timers and frees what the side holds.
void cmDmSideDeinit(CmDmSide *d);

// An upstream answer of one result byte to a queue.
struct CmResultCfm {
    PrimType type;
    uint8_t result;
};
void cmResultCfmSend(QueueId queue, PrimType type, uint8_t result);
