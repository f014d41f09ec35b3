// Device manager ACL side: one record per ACL link (created by the first
// user's open or an incoming request), the connection scheduler, the
// power-mode engine, the link-parameter cache, the default link policy and
// task 2 (dmAcl), which takes L2CAP's ACL requests. Scheduler thread only.
#pragma once

#include <cstdint>

#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"
#include "stack/dm/dm_prim.h"

struct DmSmRequest;
struct DmSmPairing;

// State byte: low 5 bits the connection state, bits 5-7 marks.
#define DM_ACL_IDLE 0x00            // not connected, nothing under way
#define DM_ACL_AUTH_ON 0x01         // authentication switched on for this link
#define DM_ACL_CONNECTING 0x02      // Create Connection sent
#define DM_ACL_CONNECTED 0x03
#define DM_ACL_DISCONNECTING 0x04
#define DM_ACL_FAILED_AUTH_OFF 0x05 // failed, authentication to be switched off
#define DM_ACL_FAILED_REOPEN 0x06   // the same with a re-open
#define DM_ACL_STATE_MASK 0x1F
#define DM_ACL_WAIT_HOST_FEATURES 0x20
#define DM_ACL_AUTH_AT_SETUP 0x40
#define DM_ACL_SETUP_OUTSTANDING 0x80

// Users holding a link.
#define DM_ACL_USER_CM 0x01
#define DM_ACL_USER_L2CAP 0x02
#define DM_ACL_USER_BONDING 0x04
#define DM_ACL_USERS_ALL 0xFF

// Flags.
#define DM_ACL_F_SLAVE 0x0001
#define DM_ACL_F_INCOMING 0x0002
#define DM_ACL_F_REMOTE_ENCRYPTION 0x0004
#define DM_ACL_F_HOST_FEATURES_KNOWN 0x0008
#define DM_ACL_F_REMOTE_SSP 0x0010
#define DM_ACL_F_ENCRYPTED_AT_CONNECT 0x0020
#define DM_ACL_F_MODE_CHANGING 0x0040
#define DM_ACL_F_SYNC_WANTS_ACTIVE 0x0080
#define DM_ACL_F_RECREATED 0x0100
#define DM_ACL_F_KEY_REFRESH 0x0200

// Policy index.
#define DM_ACL_POLICY_DEFAULT 0
#define DM_ACL_POLICY_TABLE 254
#define DM_ACL_POLICY_CLOSING 255
#define DM_ACL_POLICY_KEEP 5        // DmWriteLinkPolicyReq: keep the current index

// Modes from Mode Change.
#define DM_MODE_ACTIVE 0
#define DM_MODE_HOLD 1
#define DM_MODE_SNIFF 2
#define DM_MODE_PARK 3

#define DM_KEY_NONE 254
#define DM_ACL_MODE_RETRIES 3
#define DM_HANDLE_NONE 0xFFFF

struct DmAclRecord {
    DmAclRecord *next;            // list, newest first
    uint16_t handle;              // DM_HANDLE_NONE until the link is up
    uint16_t packetTypes;         // local set & 0xCC18
    BdAddr addr;
    uint32_t cod;                 // from the incoming Connection Request
    uint8_t state;
    uint8_t users;
    uint8_t keyType;              // 0 after an encrypted connection, 254 none / not accepted
    uint8_t pendingKeyType;       // type of a key being offered
    uint16_t wantedPolicy;
    uint16_t currentPolicy;
    uint8_t mode;
    TimerId modeTimer;            // 1 s or 5 s settle timer
    uint8_t policyIndex;
    uint8_t prevPolicyIndex;
    uint32_t lastActivity;        // 100 ms units of the time base
    uint8_t closeReason;
    TimerId tableTimer;
    DmLinkPowerEntry *powerTable; // owned
    uint8_t powerCount;
    uint32_t powerStart;          // 100 ms units, when the table was installed
    void *pendingRoleSwitch;      // held DmSwitchRoleReq
    uint16_t modeRetries;
    uint16_t sniffParams[4];      // max, min, attempt, timeout last asked by the table
    uint16_t flags;
    uint8_t remoteFeatures[8];
    uint8_t encrypted;            // current encryption
    DmSecurityInfo security;      // of the L2CAP open that asked for the link
    // security manager, per link
    uint8_t smState;              // state of the SM machine
    DmSmRequest *smQueue;         // oldest first; the first is being served
    DmSmPairing *pairing;         // while pairing
    uint8_t smWaitEncrypt;        // waiting for encryption before an access check
    TimerId smEncTimer;           // 2 s encryption wait
    TimerId smRetryTimer;         // 1 s authentication retry
};

// Link-parameter cache entry.
struct DmParamCacheEntry {
    DmParamCacheEntry *next;
    BdAddr addr;
    uint8_t pageScanMode;
    uint8_t pageScanRepMode;
    uint16_t clockOffset;
    uint8_t offsetUsable;
};

extern DmAclRecord *dmAclList;
extern DmParamCacheEntry *dmParamCache;
// Low u16 incoming links, high u16 outgoing; bit 15 of each a flag, bits
// 0-14 the settings written at connection.
extern uint32_t dmDefaultLinkPolicy;
// Queue that L2CAP registered, QUEUE_ID_NONE until then.
extern uint16_t dmL2capQueue;

// ---- lookups ---------------------------------------------------------------------

DmAclRecord *dmAclFindByHandle(uint16_t handle);
DmAclRecord *dmAclFindByAddr(const BdAddr *addr);       // any state
DmAclRecord *dmAclFindConnected(const BdAddr *addr);    // connected only
// Address of a handle (all zero for an unknown one); returns out.
BdAddr *dmAclAddrOfHandle(uint16_t handle, BdAddr *out);
uint16_t dmAclHandleOfAddr(const BdAddr *addr);         // DM_HANDLE_NONE none
uint32_t dmAclClassOfDevice(const BdAddr *addr);        // of an incoming link
DmParamCacheEntry *dmAclCacheFind(const BdAddr *addr);

// ---- users and lifecycle -------------------------------------------------------------

DmAclRecord *dmAclOpen(const BdAddr *addr, uint8_t user, const DmSecurityInfo *security);
void dmAclRelease(const BdAddr *addr, uint8_t reason, uint8_t users);
// All users let go (bonding cancel, the 2 s encryption timer, the search
// start of the device-management application on a command thread). Any
// thread: posts DmAclDetachReq to dmQueue, whose handler releases the link.
void dm_acl_force_close(const BdAddr *addr, uint8_t reason);
// Init and successful HCI Reset: every record reported closed (reason 0x16)
// to L2CAP and removed.
void dmAclReset();
// Deinit: records and cache freed without reports.
void dmAclDeinit();
// ACL data of a point-to-point packet on a connected link.
void dmAclActivity(uint16_t handle);
// The power-mode engine of one link.
void dmAclEngine(DmAclRecord *acl);

// ---- requests from task 0 (each owns its primitive) --------------------------------

void dmAclHandler(void *prim);                // 0x2801-0x2806
void dmAclModeRequest(void *prim);            // 0x0803-0x0806
void dmAclSwitchRoleReq(void *prim);          // 0x080B
void dmAclWriteLinkPolicyReq(void *prim);     // 0x080D
void dmAclPowerTableReq(void *prim);          // 0x7900
void dmAclDetachReq(void *prim);              // 0x3006

// ---- task 2 ---------------------------------------------------------------------------

void dmAclTaskHandler(void **inst);
void dmAclTaskDeinit(void **inst);

// ---- from the event side and the command answers ----------------------------------------

void dm_acl_hci_conn_request(const HciEvConnRequest *ev);
void dm_acl_hci_connect_success(const HciEvConnComplete *ev);
void dm_acl_hci_connect_failure(uint8_t status, const BdAddr *addr);
void dm_acl_hci_disconnect_success(uint16_t handle, uint8_t reason);
void dm_acl_hci_disconnect_failure(uint16_t handle, uint8_t status);
// Role Change and a failed Switch Role (the current role is reported then).
void dm_acl_hci_role_change(uint8_t status, const BdAddr *addr, uint8_t role);
// Mode Change and a failed mode command (status not 0: the current mode).
void dm_acl_hci_mode_change(uint16_t handle, uint8_t status, uint8_t mode, uint16_t interval);
void dm_acl_hci_remote_features(uint16_t handle, const uint8_t features[8]);
// Read Remote Extended Features Complete offered to the ACL side: 1 when it
// was the page-1 read of a new link (consumed), 0 otherwise.
int dm_acl_hci_ext_features(const HciEvRemoteExtFeatures *ev);
void dm_acl_hci_host_features(const BdAddr *addr, const uint8_t features[8]);
// Number Of Completed Packets: to L2CAP; takes the record's blocks.
void dm_acl_hci_completed_packets(HciEvNumCompletedPkts *ev);
void dm_acl_create_connection_cancel_done(uint8_t status, const BdAddr *addr);
// Write Authentication Enable completion that no security-mode change asked for.
void dm_acl_auth_enable_done(uint8_t status, uint8_t enabled);
// Inquiry results: page-scan values of an existing cache entry.
void dmAclCacheUpdate(const BdAddr *addr, uint8_t pageScanRepMode, uint8_t pageScanMode, uint16_t clockOffset);
// Read Clock Offset success.
void dmAclCacheWriteOffset(const BdAddr *addr, uint16_t clockOffset);
// Page-scan values and clock offset for Create Connection and Remote Name
// Request (repetition mode 2, mode 0, offset 0 without an entry).
void dmAclCacheParams(const BdAddr *addr, uint8_t *pageScanRepMode, uint8_t *pageScanMode, uint16_t *clockOffset);
