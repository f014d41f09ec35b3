// One record per ACL link, filled when the link comes up and cleared when
// it goes; what follows an ACL's opening and closing; and ACL detach.
#pragma once

#include "drivers/profile_managers/connection_manager/cm_acl_record.h"
#include "drivers/profile_managers/connection_manager/cm_dm_side.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"

// 151 and 152; 153 is CmAclDetachExtReq.
struct CmAclDetachObserveReq {
    PrimType type;
    uint16_t queueId;
};
struct CmAclDetachReq {
    PrimType type;
    uint16_t queueId;
    BdAddr addr;               // all zero: every ACL
};

struct CmAclOpenInd {          // 0x8064
    PrimType type;
    BdAddr addr;
    uint8_t incoming;
    uint32_t classOfDevice;
};
struct CmAclDetachInd {        // 0x8065
    PrimType type;
    BdAddr addr;
    uint8_t reason;
};
struct CmSetRoleReq {          // 105, posted by the CM
    PrimType type;
    BdAddr addr;
    uint8_t role;
};
struct CmReadLinkStatusReq {   // 53
    PrimType type;
    uint16_t queueId;
    BdAddr addr;
};

void cmAclInit(CmDmSide *d);
// Cancels what the records still hold.
void cmAclDeinit(CmDmSide *d);
// Index 0-7 and the record, or CM_ACL_NONE and null.
uint8_t cmAclRecordFind(CmDmSide *d, const BdAddr *addr, CmAclRecord **rec);
uint8_t cmAclRecordCount(const CmDmSide *d);
// The first record in use whose role is not enforced yet: index and record,
// or CM_ACL_NONE and null.
uint8_t cmAclRecordFirstWithoutRoleEnforcement(CmDmSide *d, CmAclRecord **rec);

// DmAclConnectedInd with status 0 and DmAclOpenedInd. The new record takes
// the CM's link-policy defaults as they are now: the settings, and the sniff
// set followed by the two park beacon intervals.
void cmDmAclOpenedSuccessIndHandler(CmDmSide *d, const BdAddr *addr, uint8_t incoming, uint32_t cod,
                                    uint16_t defaultPolicy, const uint16_t defaultSets[6]);
// DmAclConnectedInd with a failure: a remote-name request that paged the
// device completes as failed.
void cmDmAclOpenFailedHandler(CmDmSide *d, const BdAddr *addr);
// DmAclDisconnectedInd and DmAclClosedInd (the caller purges the service save queue first).
void cmDmAclCloseSuccessIndHandler(CmDmSide *d, const CmDmSideCore &core, const BdAddr *addr, uint8_t reason);
// 1 s after a connection-timeout loss: the hands-free reconnect.
void disconnected_timeout_linkaddr(uint16_t arg, void *ptr);

void cmAclDetachObserveHandler(CmDmSide *d, const CmAclDetachObserveReq *req);
void cmAclDetachHandler(CmDmSide *d, const CmDmSideCore &core, const CmAclDetachReq *req);
void cmAclDetachExtHandler(CmDmSide *d, const CmDmSideCore &core, const CmAclDetachExtReq *req);

// DmModeChangeInd: the record takes the new mode and interval.
void cmAclModeChanged(CmDmSide *d, const BdAddr *addr, uint8_t mode, uint16_t interval);

// 53: answered at once from the records, then released.
void cmReadLinkStatusReqHandler(CmDmSide *d, const CmReadLinkStatusReq *req);
