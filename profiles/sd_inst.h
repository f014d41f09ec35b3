// The device search manager's instance and the routines its files share:
// the found-device ring and the bonded list (sd_devices.cpp), the extended
// inquiry response walk and the device information (sd_eir.cpp), name
// look-ups and device lists (sd_lookup.cpp), the search procedure
// (sd_search.cpp) and the task frame (sd_task.cpp). Scheduler thread only.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_identity.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "drivers/profile_managers/security_controller/sc_prim.h"
#include "profiles/cmn_sdc_search.h"
#include "profiles/msg_save_queue.h"
#include "profiles/sd_prim.h"
#include "profiles/sd_task.h"

constexpr uint32_t SD_RING_CAPACITY_START = 25;
constexpr uint16_t SD_BOND_BLOCK_RECORDS = 10;
constexpr uint16_t SD_MAX_ENTRIES = 16;             // requesters with a search entry
constexpr uint16_t SD_RESULT_BLOCK = 32;
constexpr uint16_t SD_RESULTS_MAX = 8 * SD_RESULT_BLOCK;   // results kept per search
constexpr uint32_t SD_NAME_GUARD_MS = 5000;
constexpr uint8_t CM_NAME_RESULT_RETRY = 1;   // a name read worth one more try
constexpr uint32_t SD_RESTART_MS = 500;
constexpr uint32_t SD_DURATION_MAX_MS = 2000000;
constexpr uint32_t SD_SC_LIST_BLOCK_BYTES = 760;    // ten records of the security controller
constexpr uint32_t SD_IAC_GENERAL = 0x9E8B33u;
constexpr uint32_t SD_IAC_LIMITED = 0x9E8B00u;
constexpr int8_t SD_RSSI_NONE = -128;
constexpr uint32_t SD_PERIODIC_CYCLE_MS = 30000;
constexpr uint32_t SD_PERIODIC_WINDOW_MS = 10000;
constexpr uint8_t SD_UUID_LIST_START = 10;
constexpr uint32_t SD_UUID_PNP_INFO = 0x1200;
constexpr uint8_t SD_RECORD_TRIES = 100;            // the first send and 99 retries
constexpr uint16_t SD_HANDLE_TABLE_STEP = 5;

enum SdMainState : uint8_t { SD_IDLE = 0, SD_SEARCHING = 1, SD_EXCHANGE = 2, SD_STARTING = 3 };
enum SdSubState : uint8_t {
    SD_SUB_NONE = 0,
    SD_SUB_INQUIRY = 1,
    SD_SUB_NAME = 2,
    SD_SUB_NAME_CANCEL = 3,
    SD_SUB_SERVICE_SEARCH = 4,
    SD_SUB_SERVICE_STOPPING = 5,
    SD_SUB_STOPPING = 6,
    SD_SUB_REGISTER = 7,
    SD_SUB_UNREGISTER = 8,
};
enum SdTimedMode : uint8_t { SD_TIMED_NONE = 0, SD_TIMED_RUNNING = 1, SD_TIMED_NAMES = 2 };

struct SdDeviceRecord {
    BdAddr addr;                 // all zero: free
    char name[SD_NAME_SIZE];
    uint32_t cod;
    uint32_t services[4];
    uint8_t periodicReported;
    uint8_t searchReported;
    uint8_t trusted;
};

// A record with the requesters it was reported to (bit i: search entry i).
struct SdSlot {
    SdDeviceRecord rec;
    uint32_t marks;
    uint32_t periodicMarks;      // bit i: periodic entry i
};

struct SdBondBlock {
    SdBondBlock *next;
    uint16_t count;
    SdSlot slots[SD_BOND_BLOCK_RECORDS];
};

// Status bits of an inquiry result.
#define SD_RES_HEARD 0x1u
#define SD_RES_REPORTED 0x2u
#define SD_RES_TIMED 0x4u
#define SD_RES_EIR_NAME 0x8u

struct SdResult {
    BdAddr addr;
    uint32_t cod;
    int8_t rssi;
    uint8_t status;
    uint32_t marks;
};

struct SdEntry {
    uint16_t queue;
    uint8_t used;
    uint8_t active;
    uint32_t reported;
    uint32_t maxThisSearch;      // 0: no limit
    uint32_t cod;
    uint32_t codMask;
    uint32_t flags;
    uint32_t iac;
    TimerId duration;
    int8_t minRssi;
    uint32_t defaultFlags;
    uint32_t maxReports;         // from SD_SEARCH_SETTINGS_REQ
};

// Periodic flags.
#define SD_PERIODIC_REPORT_NAMELESS 0x1u
#define SD_PERIODIC_SKIP_BONDED 0x2u

struct SdPeriodic {
    uint16_t queue;
    uint8_t used;
    uint8_t active;
    uint32_t cod;
    uint32_t codMask;
    int8_t minRssi;
    uint32_t flags;
    uint32_t cycleMs;
    uint32_t windowMs;
};

// A record where it lives: a ring slot or a bonded slot.
struct SdRef {
    SdSlot *slot;
    bool bonded;
};

struct SdInst {
    uint8_t sub;
    uint8_t main;
    uint8_t timedMode;
    uint8_t nameRetried;
    BdAddr current;
    TimerId restartTimer;
    TimerId guardTimer;
    TimerId inquiryTimer;
    uint32_t ringPos;
    uint32_t ringCap;
    SdSlot *ring;
    SdBondBlock *bonded;
    SdResult *results;
    uint16_t resultCount;
    uint16_t resultCap;
    uint32_t inquiryMs;
    MsgSaveQueue saved;
    uint8_t restore;
    uint32_t nameGuardMs;
    SdEntry entries[SD_MAX_ENTRIES];
    SdPeriodic periodic[SD_MAX_ENTRIES];
    uint32_t cycleMs;            // smallest of the active periodic entries
    uint32_t windowMs;
    TimerId cycleTimer;
    TimerId windowTimer;
    uint8_t periodicWindow;      // a periodic window's inquiry runs

    // The one service query, attribute search or record request (main state 2).
    uint16_t exchangeRequester;
    uint16_t serviceReqType;     // 7 or 10 while the common search runs
    uint8_t queryOptions;
    uint8_t nameChanged;
    uint8_t stopRequested;       // a stop of the running exchange awaits its end
    uint32_t collected[4];
    uint32_t *uuids;             // searched by service queries
    uint16_t uuidCount;
    uint8_t uuidCap;
    CmnSdcSearch *search;
    uint8_t *recordCopy;
    uint16_t recordLength;
    uint8_t recordTries;
    uint32_t removeHandle;
    uint32_t *handles;           // registered records; 0 is a free cell
    uint16_t handleCap;
};

// ---- ring and bonded list (sd_devices.cpp) ---------------------------------------

SdSlot *sdRingFind(SdInst *sd, const BdAddr *addr);
// The slot of the address, or the next ring position (the oldest record goes).
SdSlot *sdRingTake(SdInst *sd, const BdAddr *addr);
SdSlot *sdBondFind(SdInst *sd, const BdAddr *addr);
SdSlot *sdBondAdd(SdInst *sd, const BdAddr *addr);
SdRef sdFind(SdInst *sd, const BdAddr *addr);          // bonded list first
SdSlot *sdBondAt(SdInst *sd, uint32_t index);           // in list order, null past the end
uint32_t sdBondCount(const SdInst *sd);
void sdBondFreeAll(SdInst *sd);
void sdRingResize(SdInst *sd, uint32_t capacity);
void sdRecordFromSc(SdDeviceRecord *rec, const ScDeviceRecord *sc);
void sdSendUpdateDevice(const SdDeviceRecord *rec);
// Copies a name of at most `limit` bytes (stopping at a NUL) into the record.
void sdRecordSetName(SdDeviceRecord *rec, const char *name, uint32_t limit);
void sdDeviceListBlock(SdInst *sd, const ScDeviceRecord *records, uint32_t count);
void sdOnBondInd(SdInst *sd, const ScBondInd *ind);
void sdOnDebondCfm(SdInst *sd, const ScDebondCfm *cfm);
void sdOnTrustCfm(SdInst *sd, const ScSetTrustLevelCfm *cfm);
void sdOnNameCopy(SdInst *sd, const CmRemoteNameCopyInd *ind);

// ---- extended inquiry response and device information (sd_eir.cpp) ---------------

// Fills the record's services and name from the response; true when it
// carried a complete local name.
bool sdEirApply(SdDeviceRecord *rec, const uint8_t *eir, uint32_t length);
void sdServiceSet(uint32_t services[4], uint32_t uuid);
// The device information of a record (null and 0 when it is empty).
uint8_t *sdInfoBuild(const SdDeviceRecord *rec, uint32_t *length);

// ---- name look-up and device list (sd_lookup.cpp) ----------------------------------

void sdNameLookup(SdInst *sd, const SdRemoteNameReq *req);
void sdDeviceList(SdInst *sd, const SdReadDeviceListReq *req);

// ---- search (sd_search.cpp) -----------------------------------------------------

SdEntry *sdEntryOf(SdInst *sd, uint16_t queue, bool create);
void sdSearchStart(SdInst *sd, const SdSearchReq *req);
void sdSearchJoin(SdInst *sd, const SdSearchReq *req);
void sdSearchStop(SdInst *sd, const SdStopSearchReq *req);
void sdSearchSettings(SdInst *sd, const SdSearchSettingsReq *req);
void sdInquiryResult(SdInst *sd, const CmInquiryResultInd *ind);
void sdInquiryCfm(SdInst *sd);
void sdRemoteNameCfm(SdInst *sd, const CmReadRemoteNameCfm *cfm);
void sdCleanup(SdInst *sd, QueueId queue);
void sdEndSearch(SdInst *sd, SdEntry *e, uint8_t reason);
void sdStopTimers(SdInst *sd);

// ---- service queries, attribute searches, service records (sd_exchange.cpp) -----

void sdExchangeInit(SdInst *sd);
void sdExchangeDeinit(SdInst *sd);
void sdServiceQuery(SdInst *sd, const SdServiceQueryReq *req);
void sdServiceQueryStop(SdInst *sd, const SdQueueReq *req);
void sdAttributeSearch(SdInst *sd, SdAttributeSearchReq *req);
void sdAttributeSearchStop(SdInst *sd, const SdQueueReq *req);
void sdAddRecord(SdInst *sd, SdAddServiceRecordReq *req);
void sdRemoveRecord(SdInst *sd, const SdRemoveServiceRecordReq *req);
// A request of types 7, 10, 12 or 13 outside idle; true when it was saved.
bool sdBusyCheck(SdInst *sd, MsgClass cls, void *msg);
void sdRegisterCfm(SdInst *sd, const CmSdsRegisterCfm *cfm);
void sdUnregisterCfm(SdInst *sd, const CmSdsUnregisterCfm *cfm);
void sdServiceUuids(SdInst *sd, CmServiceUuidsInd *ind);
// The name read of a service query (main state 2).
void sdQueryNameCfm(SdInst *sd, const CmReadRemoteNameCfm *cfm);

// ---- periodic searches (sd_periodic.cpp) -----------------------------------------

void sdPeriodicStart(SdInst *sd, const SdPeriodicSearchReq *req);
void sdPeriodicStop(SdInst *sd, const SdQueueReq *req);
// Reports a device heard in the window to the periodic entries that take it.
void sdPeriodicReport(SdInst *sd, const SdRef &ref, int8_t rssi, uint32_t cod);
// Some periodic entry would take the device once its name is known.
bool sdPeriodicWants(const SdInst *sd, const SdRef &ref, int8_t rssi, uint32_t cod);
// Ends a running window; the manager goes idle unless a search runs.
void sdPeriodicWindowEnd(SdInst *sd);
void sdPeriodicDeinit(SdInst *sd);
// What a search does when its last entry ends: stops the inquiry or the
// name read and returns to idle (sd_search.cpp).
void sdStopActivity(SdInst *sd);
bool sdSearchActive(const SdInst *sd);
void sdClearResults(SdInst *sd);

// ---- task frame (sd_task.cpp) --------------------------------------------------

void sdReturnToIdle(SdInst *sd);
void sdSave(SdInst *sd, MsgClass cls, void *msg);
