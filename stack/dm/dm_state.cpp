// The device manager's shared state: one definition of every global that
// the core, the ACL side, the security manager and the synchronous side
// read and write on the scheduler thread.
#include "stack/dm/dm_acl.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_sm.h"
#include "stack/dm/dm_sync.h"

// core
uint16_t dmUser = QUEUE_ID_NONE;
uint8_t dmCmdCredits = 1;
DmCmdNode *dmPendingCmds = nullptr;
DmCmdNode *dmWaitingCmds = nullptr;
DmCmdNode *dmAwaitingCmds = nullptr;
uint32_t dmConfigFlags = 1;
DmTimeBase dmTime = {0, 0, 0, TIMER_ID_NONE};
DmControllerState dmCtrl = {0, 0, 0, 0, 0, 0, TIMER_ID_NONE, 0xFF, 1, 1, 0, 0, DM_PACKET_TYPES_START};
uint8_t BT_Version = 2;

// ACL side
DmAclRecord *dmAclList = nullptr;
DmParamCacheEntry *dmParamCache = nullptr;
uint32_t dmDefaultLinkPolicy = 0;
uint16_t dmL2capQueue = QUEUE_ID_NONE;

// security manager
DmSmState dmSm = {0, 0, 0, 0, 0, DM_SEC_DEFAULT, 0, 0, QUEUE_ID_NONE};
DmSmRegistration *dmSmRegistrations = nullptr;
DmSmDevice *dmSmDevices = nullptr;

// synchronous connections
uint8_t dmSyncMax = DM_SYNC_MAX_CONNECTIONS;
DmSyncRegistration *dmSyncRegistrations = nullptr;
DmSyncRecord *dmSyncList = nullptr;
