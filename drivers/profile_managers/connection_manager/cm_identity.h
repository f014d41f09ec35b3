// The connection manager's identity requests: the remote name (with its
// cancel), the local address, the local name, the remote version and the
// link status, and the answers made from the device manager's confirms.
#pragma once

#include "drivers/profile_managers/connection_manager/cm_dm_side.h"
#include "drivers/profile_managers/connection_manager/cm_identity_name.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "stack/dm/dm_prim.h"

struct CmReadRemoteNameCfm {     // 0x802C
    PrimType type;
    uint8_t result;
    BdAddr addr;
    char name[CM_NAME_MAX + 1];  // empty on failure
};
struct CmRemoteNameCopyInd {     // 0x8049, to sdQueue
    PrimType type;
    BdAddr addr;
    char name[CM_NAME_MAX + 1];
};
struct CmReadLocalBdAddrCfm {    // 0x802F
    PrimType type;
    BdAddr addr;                 // all zero on failure
};
struct CmReadLocalNameCfm {      // 0x8031
    PrimType type;
    char name[CM_NAME_MAX + 1];  // empty on failure
};
struct CmReadRemoteVersionCfm {  // 0x8038
    PrimType type;
    uint8_t result;
    BdAddr addr;
    uint8_t version;
    uint16_t manufacturer;
    uint16_t subversion;
};
struct CmReadLinkStatusCfm {     // 0x805A
    PrimType type;
    uint8_t status;
    uint8_t result;
};

// 1 CM_READ_REMOTE_NAME_REQ: cached page parameters first when there are any.
void cmReadRemoteNameReqHandler(CmDmSide *d, const CmReadRemoteNameReq *req);
// 138: 1 when it concerned the running read. 0: the caller removes a saved
// read of that requester and address from the DM save queue and, when one
// was removed, answers it with cmRemoteNameCancelledSend.
int cmCancelReadRemoteNameReqHandler(CmDmSide *d, const CmDmSideCore &core, const CmAddrReq *req);
void cmRemoteNameCancelledSend(QueueId queue, const BdAddr *addr);
// The cached parameters are written: the name request goes out, or the read
// ends cancelled.
void cmRemoteNameAfterCache(CmDmSide *d, const CmDmSideCore &core);
// DmRemoteNameCfm.
void cmHciRemoteNameStatusHandler(CmDmSide *d, const CmDmSideCore &core, const DmRemoteNameCfm *cfm);

void cmReadLocalBdAddrReqHandler(CmDmSide *d, const CmQueueReq *req);
void cmReadLocalBdAddrCfmHandler(CmDmSide *d, const DmReadBdAddrCfm *cfm);
void cmReadLocalNameReqHandler(CmDmSide *d, const CmQueueReq *req);
// DmReadLocalNameCfm; the name blocks are freed. Returns 1 when start-up's
// configuration goes on with its next step (the DM lock stays held).
int cmReadLocalNameCfmHandler(CmDmSide *d, const CmDmSideCore &core, DmReadLocalNameCfm *cfm);
void cmReadRemoteVersionReqHandler(CmDmSide *d, const CmAddrReq *req);
void cmReadRemoteVersionCfmHandler(CmDmSide *d, const DmReadRemoteVersionCfm *cfm);
