// The connection manager's record of one ACL link and the state of ACL
// detach and role switches around them.
#pragma once

#include <cstdint>

#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"

#define CM_ACL_RECORDS 8
#define CM_ACL_NONE 255
#define CM_ACL_RECONNECT_US 1000000u
#define CM_ACL_DETACH_REASON 0x13
#define CM_ACL_LSTO_DEFAULT 32000

struct CmAclRecord {
    BdAddr addr;               // all zero: free
    uint8_t role;              // 0 master, 1 slave
    uint8_t roleEnforced;
    uint16_t linkPolicy;       // 0x0001 role switch, 0x0002 hold, 0x0004 sniff, 0x0008 park
    uint16_t sniff[4];         // maximum and minimum interval, attempt, timeout
    uint16_t park[4];          // beacon intervals, two zero words
    uint8_t subrating;
    uint16_t subratingValues[4];
    uint8_t encrypted;
    uint16_t handle;
    uint16_t rfcValue;         // of the RFCOMM side, with its timer
    TimerId rfcTimer;
    uint16_t rfcMuxFrame;      // the RFCOMM multiplexer's maximum frame size
    uint8_t detachPending;
    uint8_t features[8];
    uint16_t lsto;
    uint16_t interval;
    uint8_t mode;              // 0 active, 1 hold, 2 sniff, 3 park
    uint32_t classOfDevice;
    uint8_t incoming;
};

struct CmAclVars {
    QueueId detachObserver;    // QUEUE_ID_NONE: none
    QueueId detachRequester;   // QUEUE_ID_NONE: no detach running
    uint8_t roleSwitchWanted;
    uint8_t roleSwitchOnClose;
    uint8_t roleSwitchForbidden;
    uint8_t roleWanted;        // of the last role switch asked for (0 master, 1 slave)
};
