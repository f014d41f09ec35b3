// The device-manager side wired into the connection manager: the view of
// the core each handler gets, the table entries, and the start-up steps
// the core leaves to this side.
#include "drivers/profile_managers/connection_manager/cm_dm_side_glue.h"

#include <initializer_list>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_bnep.h"
#include "drivers/profile_managers/connection_manager/cm_eir.h"
#include "drivers/profile_managers/connection_manager/cm_identity.h"
#include "drivers/profile_managers/connection_manager/cm_inquiry.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_mode_links.h"
#include "drivers/profile_managers/connection_manager/cm_pending.h"
#include "drivers/profile_managers/connection_manager/cm_rfc.h"
#include "drivers/profile_managers/connection_manager/cm_scan.h"
#include "drivers/profile_managers/connection_manager/cm_scan_cache.h"
#include "drivers/profile_managers/connection_manager/cm_scan_iac.h"
#include "drivers/profile_managers/connection_manager/cm_settings.h"

namespace {

// The linkId value by which coreOf recognises an RFCOMM slot that waits on its server channel.
constexpr uint8_t RFC_WAITING_LINK = 0xFE;

// CmDmSideCore holds a plain function pointer with no room for a context, so the count goes
// through the global cmData and is 0 while that is null.
int linkCount(const BdAddr *addr, uint32_t kinds)
{
    return cmData ? cmLinkCount(cmData, addr, kinds) : 0;
}

// Builds a snapshot for one handler call. Lock and state fields do not follow later changes, so
// each entry builds a new one instead of keeping it; only linkCount looks at the live tables when
// called.
CmDmSideCore coreOf(const CmData *cm)
{
    CmDmSideCore c{};
    c.startingUp = cm->globalState == startup_s;
    c.serviceLockHeld = cm->serviceLockHeld;
    c.dmLockHeld = cm->dmLockHeld;
    c.dmLockOwner = cm->dmLockOwner;
    c.versionByte = cm->version;
    // A registered L2CAP slot without a channel and an RFCOMM slot on its
    // server channel wait for the peer.
    for (const theLogicalLink &l : cm->rfcVar.connectionVar)
        c.channelsWaiting |= l.linkId == RFC_WAITING_LINK;
    // A slot with psm 25 and cid 0 is registered and still waiting; once cid is 64 it has its
    // channel and no longer counts. A slot with psm 0 is not registered.
    for (const l2CaConnection &s : cm->l2caVar.connectVar)
        c.channelsWaiting |= s.psm != 0 && s.cid == 0;
    c.channelsWaiting |= cmBnepAcceptWaiting(cm);
    c.linkCount = linkCount;
    return c;
}

// An answer of the device manager belongs to the running request only: the
// DM lock held by one of the request types that send its command, or the
// start-up step that sent it. Others (late, repeated or made up) are dropped.
bool answers(const CmData *cm, std::initializer_list<PrimType> owners, uint8_t startupStep = CM_SU_NONE)
{
    // During start-up the step alone decides and the DM lock is not consulted. Callers that name
    // no step keep the default CM_SU_NONE, so their answers are dropped until start-up is over.
    if (cm->globalState == startup_s)
        return startupStep != CM_SU_NONE && cm->startupStep == startupStep;
    if (!cm->dmLockHeld)
        return false;
    // With the lock held by CM_WRITE_EIR_REQ, for instance, a DM_READ_BD_ADDR_CFM finds no match
    // in its owner list and is dropped.
    for (PrimType t : owners) {
        if (cm->dmLockOwner == t)
            return true;
    }
    return false;
}

// The requests that may lead to a scan-enable write. The backing array lives as long as this
// namespace-scope list does, so answers can take the list by value.
const std::initializer_list<PrimType> SCAN_OWNERS = {CM_WRITE_SCAN_ENABLE_REQ, CM_SET_SCAN_MODE_REQ,
                                                     CM_SET_SCAN_PARAMETER_REQ};
// The requests under which cached page parameters may be read, written or cleared. The four
// confirmations of those commands share this list, so a new request type that sends one must be
// added here or its answer is dropped.
const std::initializer_list<PrimType> CACHE_OWNERS = {CM_READ_REMOTE_NAME_REQ, CM_DM_ACL_PARAMS_CACHE_REQ,
                                                      CM_DM_CLOCK_OFFSET_CACHE_REQ, CM_ACL_OPEN_REQ,
                                                      CM_SM_REBOND_REQ};

// Links the scan code's result to the start-up sequence: only CM_SCAN_STARTUP_DONE moves it on,
// and other outcomes need nothing from the core.
void startupScanOutcome(CmData *cm, CmScanOutcome o)
{
    if (o == CM_SCAN_STARTUP_DONE)
        cmStartupScanEnableDone(cm, 0);
}

} // namespace

// ---- requests ------------------------------------------------------------------

void cmChangeLocalNameReqEntry(CmData *cm) { cmChangeLocalNameReqHandler(&cm->dmSide, msg<CmChangeLocalNameReq>(cm)); }
void cmReadRemoteNameReqEntry(CmData *cm) { cmReadRemoteNameReqHandler(&cm->dmSide, msg<CmReadRemoteNameReq>(cm)); }

// Shares cmScanEnableStep with cmStartupScanEnable; here the requester kind comes from the
// message.
void cmWriteScanEnableReqEntry(CmData *cm)
{
    CmDmSideCore core = coreOf(cm);
    startupScanOutcome(cm, cmScanEnableStep(&cm->dmSide, core, msg<CmWriteScanEnableReq>(cm)->kind));
}

void cmReadLocalBdAddrReqEntry(CmData *cm) { cmReadLocalBdAddrReqHandler(&cm->dmSide, msg<CmQueueReq>(cm)); }
void cmReadLocalNameReqEntry(CmData *cm) { cmReadLocalNameReqHandler(&cm->dmSide, msg<CmQueueReq>(cm)); }
void cmSetScanModeReqEntry(CmData *cm) { cmSetScanModeReqHandler(&cm->dmSide, coreOf(cm), msg<CmSetScanModeReq>(cm)); }

void cmSetScanParameterReqEntry(CmData *cm)
{
    cmSetScanParameterReqHandler(&cm->dmSide, coreOf(cm), msg<CmSetScanParameterReq>(cm));
}

void cmWriteClassOfDeviceReqEntry(CmData *cm)
{
    cmWriteClassOfDeviceReqHandler(&cm->dmSide, coreOf(cm), msg<CmWriteClassOfDeviceReq>(cm));
}

void cmReadRemoteVersionReqEntry(CmData *cm) { cmReadRemoteVersionReqHandler(&cm->dmSide, msg<CmAddrReq>(cm)); }
void cmReadIacLapReqEntry(CmData *cm) { cmReadIacLapReqHandler(&cm->dmSide, msg<CmQueueReq>(cm)); }
void cmWriteIacLapReqEntry(CmData *cm) { cmWriteIacLapReqHandler(&cm->dmSide, msg<CmWriteIacLapReq>(cm)); }

void cmDmAclParamsCacheReqEntry(CmData *cm)
{
    cmDmAclParamsCacheReqHandler(&cm->dmSide, msg<CmDmAclParamsCacheReq>(cm));
}

void cmDmClockOffsetCacheReqEntry(CmData *cm)
{
    cmDmClockOffsetCacheReqHandler(&cm->dmSide, coreOf(cm), msg<CmDmClockOffsetCacheReq>(cm));
}

void cmReadLinkStatusReqEntry(CmData *cm) { cmReadLinkStatusReqHandler(&cm->dmSide, msg<CmReadLinkStatusReq>(cm)); }
void cmWriteEirReqEntry(CmData *cm) { cmWriteEirReqHandler(&cm->dmSide, msg<CmWriteEirReq>(cm)); }

void cmRestoreClassOfDeviceReqEntry(CmData *cm)
{
    cmRestoreClassOfDeviceReqHandler(&cm->dmSide, coreOf(cm), msg<CmRestoreClassOfDeviceReq>(cm));
}

void cmInquiryStartReqEntry(CmData *cm) { cmInquiryStartReqHandler(&cm->dmSide, coreOf(cm), msg<CmInquiryStartReq>(cm)); }
void cmInquiryCancelReqEntry(CmData *cm) { cmInquiryCancelReqHandler(&cm->dmSide, msg<CmQueueReq>(cm)); }

// The name request may already be running or may still be saved behind the DM lock, so both places
// are tried in that order.
void cmCancelReadRemoteNameReqEntry(CmData *cm)
{
    const CmAddrReq *r = msg<CmAddrReq>(cm);
    if (cmCancelReadRemoteNameReqHandler(&cm->dmSide, coreOf(cm), r))
        return;
    // The purge matches on request type, queue and address. The cancelled answer is sent only when
    // the purge reports a removal, so this path sends nothing for a request that was not saved.
    if (cmDmSavePurge(cm, CM_READ_REMOTE_NAME_REQ, r->queueId, &r->addr))
        cmRemoteNameCancelledSend(r->queueId, &r->addr);
}

void cmAclDetachObserveReqEntry(CmData *cm) { cmAclDetachObserveHandler(&cm->dmSide, msg<CmAclDetachObserveReq>(cm)); }
void cmAclDetachReqEntry(CmData *cm) { cmAclDetachHandler(&cm->dmSide, coreOf(cm), msg<CmAclDetachReq>(cm)); }
void cmAclDetachExtReqEntry(CmData *cm) { cmAclDetachExtHandler(&cm->dmSide, coreOf(cm), msg<CmAclDetachExtReq>(cm)); }

// ---- device-manager primitives ---------------------------------------------------

void cmDmInquiryCancelCfmEntry(CmData *cm) { cmInquiryCancelCfmHandler(&cm->dmSide, msg<DmStatusHead>(cm)->status); }
// Three result primitives are routed here, so the message is passed on untyped and the handler has
// to tell them apart.
void cmDmInquiryResultEntry(CmData *cm) { cmInquiryResultHandler(&cm->dmSide, cm->recvMsgP); }
void cmDmInquiryCfmEntry(CmData *cm) { cmInquiryCfmHandler(&cm->dmSide, coreOf(cm), msg<DmStatusHead>(cm)->status); }

// Not filtered through answers, unlike most confirmations below; the handler gets the lock state
// and owner in the core view instead.
void cmDmRemoteNameCfmEntry(CmData *cm)
{
    cmHciRemoteNameStatusHandler(&cm->dmSide, coreOf(cm), msg<DmRemoteNameCfm>(cm));
}

void cmDmReadRemoteVersionCfmEntry(CmData *cm)
{
    // No start-up step is named, so this confirmation counts only while the DM lock is held by the
    // version request itself.
    if (!answers(cm, {CM_READ_REMOTE_VERSION_REQ}))
        return;
    cmReadRemoteVersionCfmHandler(&cm->dmSide, msg<DmReadRemoteVersionCfm>(cm));
}

void cmDmReadClockOffsetCfmEntry(CmData *cm)
{
    if (!answers(cm, CACHE_OWNERS))
        return;
    const DmReadClockOffsetCfm *c = msg<DmReadClockOffsetCfm>(cm);
    cmReadClockOffsetCfmHandler(&cm->dmSide, c->status, &c->addr, c->clockOffset);
}

void cmDmChangeLocalNameCfmEntry(CmData *cm)
{
    if (answers(cm, {CM_CHANGE_LOCAL_NAME_REQ}))
        cmChangeLocalNameCfmHandler(&cm->dmSide, msg<DmStatusHead>(cm)->status);
}

// The owner list is wide because a class-of-device write can be one part of a larger request: a
// scan-enable step and an access-code write may both wait for it, as stepRunning and awaitingClass
// show. During start-up it belongs to the scan-enable step.
void cmDmWriteClassOfDeviceCfmEntry(CmData *cm)
{
    if (!answers(cm, {CM_WRITE_SCAN_ENABLE_REQ, CM_SET_SCAN_MODE_REQ, CM_SET_SCAN_PARAMETER_REQ,
                      CM_WRITE_CLASS_OF_DEVICE_REQ, CM_RESTORE_CLASS_OF_DEVICE_REQ, CM_WRITE_IAC_LAP_REQ},
                 CM_SU_SCAN_ENABLE))
        return;
    CmDmSideCore core = coreOf(cm);
    // The handler may complete the scan-enable step that was waiting for this write, so its
    // outcome can finish that part of start-up too.
    startupScanOutcome(cm, cmWriteClassOfDeviceCfmHandler(&cm->dmSide, core, msg<DmStatusHead>(cm)->status));
}

// The number of supported codes is read on behalf of a write request, which is why the owner is
// CM_WRITE_IAC_LAP_REQ and not a read.
void cmDmReadNumSupportedIacCfmEntry(CmData *cm)
{
    if (!answers(cm, {CM_WRITE_IAC_LAP_REQ}))
        return;
    const DmReadNumSupportedIacCfm *c = msg<DmReadNumSupportedIacCfm>(cm);
    cmReadNumSupportedIacCfmHandler(&cm->dmSide, c->status, c->ret.value);
}

void cmDmReadCurrentIacLapCfmEntry(CmData *cm)
{
    if (answers(cm, {CM_READ_IAC_LAP_REQ}))
        cmReadIacLapCfmHandler(&cm->dmSide, msg<DmReadCurrentIacLapCfm>(cm));
}

void cmDmWriteCurrentIacLapCfmEntry(CmData *cm)
{
    if (answers(cm, {CM_WRITE_IAC_LAP_REQ}))
        cmWriteCurrentIacLapCfmHandler(&cm->dmSide, msg<DmStatusHead>(cm)->status);
}

void cmDmReadBdAddrCfmEntry(CmData *cm)
{
    if (answers(cm, {CM_READ_LOCAL_BD_ADDR_REQ}))
        cmReadLocalBdAddrCfmHandler(&cm->dmSide, msg<DmReadBdAddrCfm>(cm));
}

void cmDmWriteCachedPageModeCfmEntry(CmData *cm)
{
    if (answers(cm, CACHE_OWNERS))
        cmWriteCachedPageModeCfmHandler(&cm->dmSide, coreOf(cm));
}

void cmDmWriteCachedClockOffsetCfmEntry(CmData *cm)
{
    if (answers(cm, CACHE_OWNERS))
        cmWriteCachedClockOffsetCfmHandler(&cm->dmSide);
}

void cmDmClearParamCacheCfmEntry(CmData *cm)
{
    if (answers(cm, CACHE_OWNERS))
        cmClearParamCacheCfmHandler(&cm->dmSide);
}

void cmDmModeChangeIndEntry(CmData *cm)
{
    const DmModeChangeInd *ind = msg<DmModeChangeInd>(cm);
    cmAclModeChanged(&cm->dmSide, &ind->addr, ind->mode, ind->interval);
    cmDmModeChangeIndHandler(cm);
}

// Sorts a link report into success or failure for the ACL records. acl_up calls this before its
// broadcast.
void cmDmAclUpEntry(CmData *cm)
{
    const DmAclOpenedInd *ind = msg<DmAclOpenedInd>(cm);
    // Only DM_ACL_CONNECTED_IND is checked for a status. With status 0 it takes the same path as
    // DM_ACL_OPENED_IND; with any other value the failure handler runs and no link is recorded as
    // open.
    if (ind->type == DM_ACL_CONNECTED_IND && ind->status != 0) {
        cmDmAclOpenFailedHandler(&cm->dmSide, &ind->addr);
        return;
    }
    cmDmAclOpenedSuccessIndHandler(&cm->dmSide, &ind->addr, ind->incoming, ind->cod, cm->dmVar.defaultLinkPolicy,
                                   cm->dmVar.lowPowerParams);
}

// Spreads the loss of a link through the CM: saved service requests first, then the ACL record,
// the mode engine, and the RFCOMM, L2CAP, BNEP and service-discovery parts.
void cmDmAclDownEntry(CmData *cm)
{
    const DmAclClosedInd *ind = msg<DmAclClosedInd>(cm);
    cmServiceAclLossPurge(cm, &ind->addr);
    // Address and reason are copied, so the calls that follow do not hold pointers into the
    // message.
    BdAddr addr = ind->addr;
    uint8_t reason = ind->reason;
    // The core view is taken before the RFCOMM, L2CAP and BNEP handlers run, so it describes their
    // channels as they stood ahead of that clean-up. Moving this call down would change what the
    // ACL handler sees.
    cmDmAclCloseSuccessIndHandler(&cm->dmSide, coreOf(cm), &addr, reason);
    cmModeAclLost(cm, &addr, reason);
    cmRfcAclLoss(cm, &addr, reason);
    cmL2caAclLoss(cm, &addr, reason);
    cmBnepAclLoss(cm, &addr, reason);
    cmSdcAclLoss(cm, &addr);
}

// ---- what the core's start-up and dispatch leave to this side ------------------------

void cmOwnWriteIacLapCfmHandler(CmData *cm) { cmOwnIacLapCfmHandler(&cm->dmSide, msg<CmIacLapCfm>(cm)); }

// Keeps an existing record, so a repeated call neither leaks nor resets it. cmDmSideDeinit frees
// it.
void cmStartupEirCreate(CmData *cm)
{
    if (!cm->dmSide.eir)
        cm->dmSide.eir = cmEirRecordNew();
}

// Start-up's own scan-enable write. It may be done at once or only after a class-of-device or
// scan-enable confirmation; all three paths report through startupScanOutcome.
void cmStartupScanEnable(CmData *cm)
{
    CmDmSideCore core = coreOf(cm);
    startupScanOutcome(cm, cmScanEnableStep(&cm->dmSide, core, CM_KIND_CM));
}

void cmDmReadLocalNameCfmHandler(CmData *cm)
{
    if (!answers(cm, {CM_READ_LOCAL_NAME_REQ}, CM_SU_LOCAL_NAME))
        return;
    // A true result means that start-up can go on to the inquiry scan activity. Otherwise nothing
    // more is started from here.
    if (cmReadLocalNameCfmHandler(&cm->dmSide, coreOf(cm), msg<DmReadLocalNameCfm>(cm)))
        cmStartupInquiryScanActivity(cm);
}

void cmDmWriteEirCfmHandler(CmData *cm)
{
    // The EIR write shares the start-up step CM_SU_LOCAL_NAME with the name read, and a local name
    // change is an accepted owner as well. Either confirmation handler can therefore be the one
    // that continues start-up.
    if (!answers(cm, {CM_WRITE_EIR_REQ, CM_CHANGE_LOCAL_NAME_REQ}, CM_SU_LOCAL_NAME))
        return;
    if (cmWriteEirCfmHandler(&cm->dmSide, coreOf(cm), msg<DmStatusHead>(cm)->status))
        cmStartupInquiryScanActivity(cm);
}

void cmDmWriteScanEnableCfmHandler(CmData *cm)
{
    // Late or repeated answers stop here, before they can advance a scan step they do not belong
    // to.
    if (!answers(cm, SCAN_OWNERS, CM_SU_SCAN_ENABLE))
        return;
    CmDmSideCore core = coreOf(cm);
    startupScanOutcome(cm, cmWriteScanEnableCfmHandler(&cm->dmSide, core, msg<DmStatusHead>(cm)->status));
}
