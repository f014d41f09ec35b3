// Event subscription: tasks that asked with CM_SUBSCRIBE_EVENTS_REQ hear
// the link events of general interest, newest subscriber first; a new
// subscriber is first told the current state of every link.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_data.h"

// Declares the subscription masks, the request and confirm that manage a subscription, the events
// sent to subscribers and the functions behind them. A task's request carries its queue, a mask of
// wanted bits and flags; events then arrive as separate messages beginning with a PrimType. A
// sender builds one kind of event from a device manager primitive, and cmEventBroadcast applies it
// to the subscribers that pass the mask and flags test.
enum : uint32_t {
    CM_EV_MASK_READY = 0x01,
    CM_EV_MASK_ACL = 0x02,
    CM_EV_MASK_SYNC = 0x04,
    CM_EV_MASK_ROLE = 0x08,
    CM_EV_MASK_MODE = 0x10,
    // The replay loop shifts from READY up to this bit, so a new bit must follow without a gap,
    // and the loop's end and CM_EV_MASK_ALL must move with it.
    CM_EV_MASK_LSTO = 0x20,
    CM_EV_MASK_ALL = 0x3F,
};
// A failure outcome reaches only subscribers whose flags hold all of these.
#define CM_EV_FAILURE_FLAGS 0xEFFFFFFFu

// One entry per queue. A repeated request updates the entry it finds.
struct CmEventSubscriber {
    uint16_t queue;
    // Bits confirmed so far; it grows with further requests until the entry is removed.
    uint32_t mask;
    // Bit 0 admits successful outcomes in broadcasts.
    uint32_t flags;
    CmEventSubscriber *next;
};

struct CmSubscribeEventsReq {
    PrimType type;
    uint16_t queueId;
    // Bits outside CM_EV_MASK_ALL are ignored, and a mask with none left ends the subscription.
    uint32_t mask;
    uint32_t flags;
};
struct CmSubscribeEventsCfm {
    PrimType type;
    // The whole mask now in force, not just the bits of the last request; 0 after unsubscribing.
    uint32_t mask;
};

struct CmEvAclConnectInd {
    PrimType type;
    BdAddr addr;
    uint8_t outcome;
    uint8_t incoming;
    uint32_t classOfDevice;
};
struct CmEvAclDisconnectInd {
    PrimType type;
    BdAddr addr;
    uint8_t reason;
};
struct CmEvSyncConnectInd {
    PrimType type;
    BdAddr addr;
    uint8_t outcome;
    uint8_t incoming;
    uint16_t handle;
    uint8_t linkType;
    uint8_t txInterval;
    uint8_t retxWindow;
    uint16_t rxPacketLength;
    uint16_t txPacketLength;
    uint8_t airMode;
    // Copied from the stored link record, found by handle, rather than from the device manager's
    // confirm.
    CmScoParams params;
};
struct CmEvSyncDisconnectInd {
    PrimType type;
    BdAddr addr;
    uint8_t outcome;
    uint16_t handle;
    uint8_t reason;
};
struct CmEvRoleChangeInd {
    PrimType type;
    BdAddr addr;
    uint8_t outcome;
    uint8_t role;
};
struct CmEvModeChangeInd {
    PrimType type;
    BdAddr addr;
    uint8_t outcome;
    uint8_t mode;
    uint16_t interval;
};
struct CmEvSniffSubratingInd {
    PrimType type;
    BdAddr addr;
    uint8_t outcome;
    uint16_t maxTxLatency;
    uint16_t maxRxLatency;
    uint16_t minRemoteTimeout;
    uint16_t minLocalTimeout;
};
// Carries no outcome field, so its sender reports the timeout alone.
struct CmEvLstoInd {
    PrimType type;
    BdAddr addr;
    uint16_t timeout;
};

// Sender of one event: (cm, queue, DM primitive, extra byte pointer).
typedef void (*CmEvSender)(CmData *cm, uint16_t queue, const void *prim, const uint8_t *extra);

// The outcome is used only for filtering; a sender that reports one takes it from prim or extra.
void cmEventBroadcast(CmData *cm, CmEvSender sender, uint32_t bit, uint8_t outcome, const void *prim,
                      const uint8_t *extra);

void cmEvReadySend(CmData *cm, uint16_t queue, const void *prim, const uint8_t *extra);
void cmEvAclConnectSend(CmData *cm, uint16_t queue, const void *prim, const uint8_t *extra);
void cmEvAclDisconnectSend(CmData *cm, uint16_t queue, const void *prim, const uint8_t *extra);
void cmEvSyncConnectSend(CmData *cm, uint16_t queue, const void *prim, const uint8_t *extra);
void cmEvSyncDisconnectSend(CmData *cm, uint16_t queue, const void *prim, const uint8_t *extra);
void cmEvRoleChangeSend(CmData *cm, uint16_t queue, const void *prim, const uint8_t *extra);
void cmEvModeChangeSend(CmData *cm, uint16_t queue, const void *prim, const uint8_t *extra);
void cmEvSniffSubratingSend(CmData *cm, uint16_t queue, const void *prim, const uint8_t *extra);
void cmEvLstoSend(CmData *cm, uint16_t queue, const void *prim, const uint8_t *extra);

void cmSubscribeEventsHandler(CmData *cm); // 154
void cmSubscribeEventsCfmSend(uint16_t queue, uint32_t mask);
void cmEventSubscribersFree(CmData *cm);
