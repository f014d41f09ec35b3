// Device manager synchronous connections: registrations of SCO/eSCO users,
// outgoing set-up on an existing ACL, acceptance of incoming requests,
// renegotiation, disconnection, and the audio indication to the hands-free
// application whenever a synchronous link comes up or goes down. At most
// one synchronous link. Scheduler thread only.
#pragma once

#include <cstdint>

#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"
#include "stack/dm/dm_acl.h"
#include "stack/dm/dm_prim.h"

struct DmSyncRegistration {
    DmSyncRegistration *next;   // registration order
    uint16_t user;
    uint32_t context;
};

struct DmSyncRecord {
    DmSyncRecord *next;         // newest first
    uint16_t handle;            // 0xFFFF while being set up
    uint16_t aclHandle;
    uint32_t txBandwidth;
    uint32_t rxBandwidth;
    uint16_t maxLatency;
    uint16_t voiceSetting;
    uint8_t retxEffort;
    uint16_t packetTypes;
    BdAddr addr;
    uint8_t rejected;
    uint8_t incoming;
    uint8_t references;
    uint8_t localDisconnect;
    uint8_t renegotiating;
    uint8_t setupSent;
    uint8_t hasUser;
    uint8_t esco;
    uint8_t reason;             // reject reason for the next refusal, 0x0D at creation
    uint16_t user;              // QUEUE_ID_NONE none
    uint32_t context;
    TimerId timer;
};

#define DM_SYNC_MAX_CONNECTIONS 1

extern uint8_t dmSyncMax;
extern DmSyncRegistration *dmSyncRegistrations;
extern DmSyncRecord *dmSyncList;

void dmSyncInit();
// Init and successful HCI Reset: owners told (reason 0x16), records freed.
void dmSyncReset();
void dmSyncDeinit();
// 0x7C00 group; owns `prim`.
void dmSyncHandler(void *prim);
DmSyncRecord *dmSyncFindByHandle(uint16_t handle);
// The ACL engine found the link active: outgoing set-ups not yet sent go out.
void dmSyncAclActive(DmAclRecord *acl);

// Whether the first registered user has armed a profile link of the device
// for an offered link; such an offer waits for the users' answers
// (DmSyncConnectInd) instead of being accepted at once. Unset: every offer
// is accepted at once.
using DmSyncOfferArmedFn = bool (*)(const BdAddr *addr);
void dmSyncSetOfferArmed(DmSyncOfferArmedFn fn);

void dm_sync_hci_conn_request(const HciEvConnRequest *ev);
void dm_sync_hci_connect_complete(const HciEvSyncConnComplete *ev);
// Completion with an error, or a failed Command Status of Setup Synchronous Connection.
void dm_sync_hci_connect_failed(uint8_t status, const BdAddr *addr);
void dm_sync_hci_conn_changed(const HciEvSyncConnChanged *ev);
void dm_sync_hci_packet_type_changed(const HciEvPacketTypeChanged *ev);
void dm_sync_hci_disconnect_success(uint16_t handle, uint8_t reason);
void dm_sync_hci_disconnect_failure(uint16_t handle, uint8_t status);
// A failed Change Connection Packet Type of a renegotiation.
void dm_sync_renegotiate_failed(uint16_t handle, uint8_t status);
