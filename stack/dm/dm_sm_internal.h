// What the files of the security manager share among themselves: the
// served request of a link, the requirement and key rules, and the senders
// of its upstream primitives.
#pragma once

#include <cstdint>

#include "stack/dm/dm_acl.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_sm.h"

// States of the machine.
#define DM_SM_IDLE 0
#define DM_SM_AUTHENTICATING 1
#define DM_SM_ENC_AUTHENTICATING 2
#define DM_SM_ENC_SWITCHING 3
#define DM_SM_ACCESS_WAIT_LINK 4
#define DM_SM_ACCESS_AUTHENTICATING 5
#define DM_SM_ACCESS_AUTHORISING 6
#define DM_SM_ACCESS_ENCRYPTING 7
#define DM_SM_BONDING 8
#define DM_SM_BONDING_CANCELLED 9

// Events of the machine.
#define DM_SM_EV_AUTHENTICATE 0
#define DM_SM_EV_ENCRYPT 1
#define DM_SM_EV_BOND 2
#define DM_SM_EV_ACCESS 3
#define DM_SM_EV_AUTH_OK 4
#define DM_SM_EV_AUTH_FAIL 5
#define DM_SM_EV_RETRY 6
#define DM_SM_EV_NOTHING_TO_DO 7
#define DM_SM_EV_ENC_ON 8
#define DM_SM_EV_ENC_FAIL 9
#define DM_SM_EV_LINK_READY 10
#define DM_SM_EV_AUTHORISED 11
#define DM_SM_EV_NOT_AUTHORISED 12
#define DM_SM_EV_BOND_CANCELLED 13

// Key types.
#define DM_KEY_COMBINATION 0
#define DM_KEY_DEBUG 3
#define DM_KEY_UNAUTHENTICATED 4
#define DM_KEY_AUTHENTICATED 5
#define DM_KEY_CHANGED 6

// Requirement bits.
#define DM_SEC_AUTHORISE_BITS 0x0009u
#define DM_SEC_CHECKED_BITS 0x1B36u
#define DM_SEC_LEGACY_REFUSED 0x2400u   // bits 10 and 13
#define DM_SEC_LEGACY_AUTH 0x0036u
#define DM_SEC_SSP_AUTH 0x1B00u
#define DM_SEC_LEGACY_ENCRYPT 0x0024u
#define DM_SEC_MITM_IN 0x0200u
#define DM_SEC_MITM_ANY 0x1200u         // bits 9 and 12
#define DM_SEC_REPORTED 0x0040u

#define DM_IO_NO_INPUT_NO_OUTPUT 3
#define DM_AUTH_REQ_MITM 0x01
#define DM_AUTH_REQ_BONDING 0x02
#define DM_PAIRING_NOT_ALLOWED 0x18

#define DM_SM_ENC_WAIT_US 2000000u
#define DM_SM_RETRY_US 1000000u

inline DmSmRequest *dmSmServed(const DmAclRecord *acl) { return acl->smQueue; }
// The served request when it is an access check, else null.
const DmSmAccessReq *dmSmServedAccess(const DmAclRecord *acl);
// Requirement of the served access check, else the default.
uint16_t dmSmServedRequirement(const DmAclRecord *acl);
// Both hosts of the link speak secure simple pairing (host features known).
bool dmSmRemoteSsp(const DmAclRecord *acl);
// Man-in-the-middle protection needed on this link (mode 4 only).
bool dmSmMitmNeeded(const DmAclRecord *acl);
// The default or any registration asks for man-in-the-middle protection.
bool dmSmAnyMitmRequirement();
// Key acceptability of a key type for the link's served request (acl may be null).
int dmSmKeyTypeAcceptable(const DmAclRecord *acl, uint8_t keyType);

// Requests of the settings and the device list; none takes `prim`.
void dmSmSetSecurityMode(uint8_t mode, uint8_t encryption);
void dmSmSspConfig(const DmSmSspConfigReq *req);
void dmSmAddDevice(const DmSmAddDeviceReq *req);   // also DmSmSspAddDeviceReq
void dmSmRemoveDevice(const DmSmRemoveDeviceReq *req);
void dmSmReadDevice(const DmSmReadDeviceReq *req);
void dmSmDevicesFree();

DmSmDevice *dmSmDeviceFind(const BdAddr *addr);
DmSmDevice *dmSmDeviceGet(const BdAddr *addr);   // found or created
void dmSmDeviceSetKey(DmSmDevice *d, const uint8_t *key, uint8_t keyType);

// Appends a request to the link's queue (taking `prim`) and runs the queue.
void dmSmQueue(DmAclRecord *acl, uint8_t kind, uint16_t security, void *prim);
// Deferred release of the bonding user, done once the machine has stepped.
void dmSmReleaseBonding(const BdAddr *addr);
void dmSmFreePairing(DmAclRecord *acl);
// The DM user's answers to pairing questions (PIN, link key, IO capability);
// does not take `prim`.
void dmSmPairingAnswer(void *prim);

// Upstream: new primitive for the DM user carrying an address.
template <typename T> T *dmSmUp(PrimType type, const BdAddr *addr)
{
    T *p = static_cast<T *>(dmNewUp(type, sizeof(T)));
    p->addr = *addr;
    return p;
}
// DmSmAccessCfm to the check's requester; with SSP flag bit 0 a copy as
// DmSmAccessInd to the DM user (every access result).
void dmSmSendAccessCfm(const DmSmAccessReq *req, uint8_t status);
void dmSmSendBondingCfm(const BdAddr *addr, uint8_t status);
void dmSmSendPairingComplete(const BdAddr *addr, uint8_t status);
