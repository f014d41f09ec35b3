// Device manager security manager: the local security mode, the service
// security registrations, the device list with its link keys, the answers to
// the controller's pairing events together with the DM user, and per ACL link
// a queue of security requests run through one table-driven machine.
// Scheduler thread only.
#pragma once

#include <cstdint>

#include "stack/common/bd_addr.h"
#include "stack/common/fsm.h"
#include "stack/dm/dm_acl.h"
#include "stack/dm/dm_prim.h"

// Requirement flags.
#define DM_SEC_INCOMING_MASK 0x0747u
#define DM_SEC_OUTGOING_MASK 0x3838u
#define DM_SEC_DEFAULT 0x0937u

// SSP configuration flags.
#define DM_SSP_ACCESS_IND 0x0001u
#define DM_SSP_DEBUG_MODE 0x0002u
#define DM_SSP_RETRY_MISSING_KEY 0x0004u
#define DM_SSP_CONFIRM_NO_INPUT 0x0008u
#define DM_SSP_BOND_DELETE_PENDING 0x8000u

// Kinds of queued requests (their start events).
#define DM_SM_REQ_AUTHENTICATE 0
#define DM_SM_REQ_ENCRYPT 1
#define DM_SM_REQ_BONDING 2
#define DM_SM_REQ_ACCESS 3

struct DmSmState {
    uint8_t mode;               // 0-4 or 0x80; 0 at start
    uint8_t mode3Encryption;
    uint8_t requestedMode;      // of the DmSmSetSecurityModeReq whose commands run
    uint8_t requestedEncryption;
    uint8_t modeChangePending;
    uint16_t defaultSecurity;   // 0x0937 at start
    uint16_t sspLevel;          // default security level of DmSmSspConfigReq
    uint16_t sspFlags;
    uint16_t listener;          // QUEUE_ID_NONE none
};

struct DmSmRegistration {
    DmSmRegistration *next;
    uint32_t protocolId;
    uint32_t channel;
    uint16_t security;
    uint16_t value;             // reported to the listener
    uint8_t outgoing;           // 1: addressed (`addr`), added at the front
    uint8_t option;             // incoming: not 0 also answers outgoing checks
    BdAddr addr;
};

struct DmSmDevice {
    DmSmDevice *next;
    BdAddr addr;
    uint8_t trusted;
    uint8_t *key;               // 16 bytes, owned, or null
    uint8_t keyType;            // 254 none
};

// One queued security request of a link; `prim` is a copy of the request.
struct DmSmRequest {
    DmSmRequest *next;
    uint8_t kind;               // DM_SM_REQ_*
    uint16_t security;          // requirement flags of an access check
    void *prim;
};

struct DmSmPairing {
    uint8_t remoteIoCapability;
    uint8_t remoteAuthRequirements;
    uint8_t remoteOob;
    uint8_t localIoCapability;
    uint8_t localAuthRequirements;
    uint8_t *hashC;             // owned, null without OOB data
    uint8_t *randR;
};

extern DmSmState dmSm;
extern DmSmRegistration *dmSmRegistrations;
extern DmSmDevice *dmSmDevices;
extern const FsmDef dmSmFsm;

void dmSmInit();
void dmSmDeinit();
// 0x2C00 group and its 0x2E1x twins; owns `prim`.
void dmSmHandler(void *prim);
void dmSmRun(DmAclRecord *acl);
void dmSmEvent(DmAclRecord *acl, uint16_t event, uintptr_t arg);
int dmSmKeyAcceptable(DmAclRecord *acl);

// ---- hooks for the ACL side -----------------------------------------------------

// Authentication need of a new link for this user and security information.
uint16_t dmSmAuthAtConnect(const BdAddr *addr, uint8_t user, const DmSecurityInfo *security);
void dmSmLinkReady(DmAclRecord *acl);
void dmSmConnectFailed(DmAclRecord *acl, uint8_t status);
// The link disappears: every queued request answered.
void dmSmLinkGone(DmAclRecord *acl);
// The record is freed: the link's requests, pairing record and timers go
// with it, unanswered (after dmSmLinkGone, or at deinit).
void dmSmLinkFree(DmAclRecord *acl);

// ---- from the event side ----------------------------------------------------------

void dm_sm_hci_auth_failure(uint16_t handle, uint8_t status);
void dm_sm_hci_auth_success(uint16_t handle);
void dm_sm_hci_encryption_change(uint16_t handle, uint8_t status, uint8_t enabled);
void dm_sm_hci_key_refresh_complete(uint16_t handle, uint8_t status);
void dm_sm_hci_pin_request(const BdAddr *addr);
void dm_sm_hci_link_key_request(const BdAddr *addr);
void dm_sm_hci_link_key_notification(const BdAddr *addr, const uint8_t key[16], uint8_t keyType);
void dm_sm_hci_io_cap_request(const BdAddr *addr);
void dm_sm_hci_io_cap_response(const HciEvIoCapResponse *ev);
void dm_sm_hci_user_confirm_request(const BdAddr *addr, uint32_t numericValue);
void dm_sm_hci_user_passkey_request(const BdAddr *addr);
void dm_sm_hci_remote_oob_request(const BdAddr *addr);
void dm_sm_hci_simple_pairing_complete(uint8_t status, const BdAddr *addr);
void dm_sm_hci_user_passkey_notification(const BdAddr *addr, uint32_t passkey);
void dm_sm_hci_keypress_notification(const BdAddr *addr, uint8_t type);

// ---- from the command answers -------------------------------------------------------

void dm_sm_link_key_reply_done(uint8_t status, const BdAddr *addr);
// 1 when a bonding's Delete Stored Link Key was outstanding (consumed).
int dm_sm_delete_stored_key_done(uint8_t status, uint16_t deleted);
void dm_sm_auth_enable_done(uint8_t status, uint8_t value);
void dm_sm_encryption_mode_done(uint8_t status, uint8_t value);
void dm_sm_ssp_mode_done(uint8_t status);
void dm_sm_ssp_debug_mode_done(uint8_t status);
void dm_sm_read_local_oob_done(uint8_t status, const HciRetLocalOob *ret);
