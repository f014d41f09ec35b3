// What the security controller uses of its neighbours: the connection
// manager's security-side request senders (cm_sm_prim.h), the CM_PRIM
// builders and answers it takes part in, and the search manager's
// remote-name exchange.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_identity.h"
#include "drivers/profile_managers/connection_manager/cm_prim_types.h"
#include "drivers/profile_managers/connection_manager/cm_settings.h"
#include "drivers/profile_managers/connection_manager/cm_sm_prim.h"
#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"

// ---- connection manager: built requests the security controller posts itself --------

void scCmReadLocalVersionReq(QueueId answerTo);
void scCmReadLocalBdAddrReq(QueueId answerTo);
void scCmReadRemoteNameReq(QueueId answerTo, BdAddr addr);
void scCmCancelReadRemoteNameReq(QueueId answerTo, BdAddr addr);
void scCmAclDetachExtReq(QueueId requester, BdAddr addr, uint32_t flags);

// ---- connection manager answers the security controller reads ----------------------

using ScCmReadRemoteNameCfm = CmReadRemoteNameCfm;
using ScCmReadLocalBdAddrCfm = CmReadLocalBdAddrCfm;
using ScCmSmRepairInd = CmSmRepairInd;
struct ScCmSmRepairTimerInd { PrimType type; BdAddr addr; uint16_t id; };

// ---- search manager ----------------------------------------------------------------

#define SC_SD_REMOTE_NAME_REQ 2
#define SC_SD_REMOTE_NAME_CFM 0x8000

struct ScSdRemoteNameReq { PrimType type; uint16_t queue; BdAddr addr; };
struct ScSdRemoteNameCfm {
    PrimType type;
    uint8_t result;
    BdAddr addr;
    uint32_t cod;
    uint32_t infoLength;
    uint8_t *info;        // owned by the receiver
    uint32_t status;
};

// The complete local name (tag 0x0009) of a device-information string: its
// length and a sched_alloc'd terminated copy, or 0 and null.
uint32_t sdInfoGetLocalName(const uint8_t *info, uint32_t length, char **name);
