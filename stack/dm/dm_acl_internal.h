// What the files of the ACL side share among themselves: record life cycle,
// the reports towards the DM user and L2CAP, and the connection scheduler.
#pragma once

#include <cstdint>

#include "stack/dm/dm_acl.h"

#define DM_ACL_MAX_RECORDS 7           // one per controller ACL slot
#define DM_ACL_MODE_TIMER_US 1000000u  // after a failed mode change or a role switch
#define DM_ACL_SETTLE_TIMER_US 5000000u // after a mode change the remote device made
#define DM_REASON_LOCAL_HOST 0x16
#define DM_STATUS_ROLE_SWITCH_PENDING 0x32
#define DM_L2CAP_OPEN_FAILED 0x0D

inline uint8_t dmAclLow(const DmAclRecord *acl) { return acl->state & DM_ACL_STATE_MASK; }
// Up and usable: connected, host features settled, not being closed.
bool dmAclUsable(const DmAclRecord *acl);

DmAclRecord *dmAclNewRecord(const BdAddr *addr);
// Unlinks and frees the record (timers, held role switch, power table);
// the security manager's requests of the link are answered first.
void dmAclRemove(DmAclRecord *acl);
void dmAclCancelTimers(DmAclRecord *acl);

// Reports.
void dmAclSendOpenedInd(const DmAclRecord *acl, uint8_t status);
void dmAclSendClosedInd(const BdAddr *addr, uint8_t reason);
void dmAclSendOpenCfm(const BdAddr *addr, uint8_t success);
void dmAclSendL2capOpenCfm(uint8_t status, uint16_t handle, const BdAddr *addr, uint8_t encrypted);
void dmAclSendL2capClosedInd(uint16_t handle, uint8_t reason);
void dmAclSendModeChangeInd(uint8_t status, const BdAddr *addr, uint8_t mode, uint16_t interval);
void dmAclSendRoleChangeInd(uint8_t status, const BdAddr *addr, uint8_t role);
// Posts a primitive to L2CAP's registered queue, or frees it.
void dmAclPostL2cap(void *prim);

// One connection set-up at a time.
void dmAclSchedule();
// The users of a record that just became usable are answered.
void dmAclAnswerUsers(const DmAclRecord *acl);
// Current time in 100 ms units of the time base.
uint32_t dmAclNow100ms();

// Sniff or park is left first; true when a command went out (or park must
// be kept).
bool dmAclLeaveLowPower(DmAclRecord *acl);
// The power-table step of the engine for a link with a table installed.
void dmAclPowerTableStep(DmAclRecord *acl);
