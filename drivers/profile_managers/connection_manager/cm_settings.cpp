// Pass-through controller settings under the DM lock: each request keeps
// its requester, sends one device-manager request and answers from its
// confirmation with the status mapped; the lock is released after it.
#include "drivers/profile_managers/connection_manager/cm_settings.h"

#include <cstring>

#include "core/task_table.h"

#include "drivers/profile_managers/connection_manager/cm_numbered_status_maps.h"
#include "stack/dm/dm_lib.h"

namespace {

// Last step of the requests that are answered upward. The post comes before the release because
// the next request served under the lock overwrites dmRequester, and this answer must still go to
// the old one.
void send_up(CmData *cm, void *cfm)
{
    sched_post_message(cm->dmRequester, CM_PRIM, cfm);
    cmDmLockRelease();
}

// For confirmations that carry only a result byte. Like send_up it ends the request, so a caller
// must not answer or release the lock again afterwards.
void result_up(CmData *cm, PrimType type, uint8_t result)
{
    CmResultCfm *cfm = primNew<CmResultCfm>(type);
    cfm->result = result;
    send_up(cm, cfm);
}

// Unchecked view of the message being handled: the caller must name the struct that belongs to the
// received type, as nothing here compares the two.
template <typename T> const T *req(const CmData *cm)
{
    return (const T *)cm->recvMsgP;
}

// Reads queueId through CmQueueReq, so it fits only requests that hold queueId at that place,
// right after the type. CmReadFailedContactCounterReq has the address first and
// CmWriteAutoFlushTimeoutReq has no queueId, so their handlers set dmRequester themselves.
void keep_requester(CmData *cm)
{
    cm->dmRequester = req<CmQueueReq>(cm)->queueId;
}

// Requests 36-42 need a controller of version 1.2 or later.
bool too_old(CmData *cm, PrimType type)
{
    // Version 2 stands for 1.2, so 1 is refused and 2 passes. A true return means that the refusal
    // has been posted and the lock released: the caller must then send nothing to the device
    // manager. keep_requester has to run first, because the refusal goes to dmRequester.
    if (cm->version >= 2)
        return false;
    switch (type) {
    case CM_READ_REMOTE_EXT_FEATURES_REQ: {
        // The extended request is answered with the plain remote-features confirmation here too,
        // the same type that its success and fallback paths use, so the requester waits for one
        // type only.
        CmReadRemoteFeaturesCfm *c = primNew<CmReadRemoteFeaturesCfm>(CM_READ_REMOTE_FEATURES_CFM);
        c->result = CM_RESULT_TOO_OLD;
        // No controller answer exists on this path, so the address is taken from the request to
        // let the requester match the refusal to its device.
        c->addr = req<CmReadRemoteExtFeaturesReq>(cm)->addr;
        send_up(cm, c);
        break;
    }
    case CM_SET_AFH_CHANNEL_CLASS_REQ:
        result_up(cm, CM_SET_AFH_CHANNEL_CLASS_CFM, CM_RESULT_TOO_OLD);
        break;
    case CM_READ_AFH_CHANNEL_ASSESSMENT_MODE_REQ: {
        CmReadAfhAssessmentModeCfm *c = primNew<CmReadAfhAssessmentModeCfm>(CM_READ_AFH_CHANNEL_ASSESSMENT_MODE_CFM);
        c->result = CM_RESULT_TOO_OLD;
        send_up(cm, c);
        break;
    }
    case CM_WRITE_AFH_CHANNEL_ASSESSMENT_MODE_REQ:
        result_up(cm, CM_WRITE_AFH_CHANNEL_ASSESSMENT_MODE_CFM, CM_RESULT_TOO_OLD);
        break;
    case CM_READ_LOCAL_EXT_FEATURES_REQ: {
        CmReadLocalExtFeaturesCfm *c = primNew<CmReadLocalExtFeaturesCfm>(CM_READ_LOCAL_EXT_FEATURES_CFM);
        c->result = CM_RESULT_TOO_OLD;
        send_up(cm, c);
        break;
    }
    case CM_READ_AFH_CHANNEL_MAP_REQ: {
        CmReadAfhChannelMapCfm *c = primNew<CmReadAfhChannelMapCfm>(CM_READ_AFH_CHANNEL_MAP_CFM);
        c->result = CM_RESULT_TOO_OLD;
        c->addr = req<CmAddrReq>(cm)->addr;
        send_up(cm, c);
        break;
    }
    case CM_READ_CLOCK_REQ: {
        CmReadClockCfm *c = primNew<CmReadClockCfm>(CM_READ_CLOCK_CFM);
        c->result = CM_RESULT_TOO_OLD;
        c->addr = req<CmReadClockReq>(cm)->addr;
        send_up(cm, c);
        break;
    }
    // A type not listed above is let through even on an old controller, with nothing posted and
    // the lock kept. A new version-dependent request therefore needs its own case here.
    default:
        return false;
    }
    return true;
}

// Guards the answers: a confirmation counts only while the lock is held for the request that
// causes it. Without this a late or unrelated confirmation would go to the wrong requester and
// free a lock that another request holds.
bool owned_by(const CmData *cm, PrimType type)
{
    return cm->dmLockHeld && cm->dmLockOwner == type;
}

// Keeps one channel map per requesting queue and sends the controller the intersection of them
// all, so a channel stays in use only if every queue allows it. One queue thus cannot re-enable a
// channel that another has excluded.
void afh_apply(CmData *cm)
{
    const CmSetAfhChannelClassReq *r = req<CmSetAfhChannelClassReq>(cm);
    CmAfhEntry **link = &cm->afhList;
    // Walks with a pointer to the link rather than to the entry. It stops at the queue's own entry
    // or at the null end link, so the append below needs no special case for an empty list.
    while (*link && (*link)->queue != r->queueId)
        link = &(*link)->next;
    // First map from this queue: a new entry is hung on the end link. Its next is not assigned
    // here, so the end of the list relies on the allocation being zeroed.
    if (!*link) {
        *link = (CmAfhEntry *)sched_zalloc(sizeof(CmAfhEntry));
        (*link)->queue = r->queueId;
    }
    // Overwrites the queue's earlier map instead of intersecting with it, so that a queue can
    // allow again a channel it excluded before.
    memcpy((*link)->map, r->map, sizeof(r->map));
    (*link)->map[9] &= 0x7F; // channel 79 does not exist
    uint8_t combined[10];
    // All ones is the neutral start for the AND below. Byte 9 begins at channel 9 * 8 = 72 and has
    // seven valid bits, 72 to 78, hence 0x7F.
    memset(combined, 0xFF, sizeof(combined));
    combined[9] = 0x7F;
    // With two queues whose byte 0 is 0xFE and 0xFD, byte 0 becomes 0xFF & 0xFE & 0xFD = 0xFC:
    // channels 0 and 1 are both out.
    for (const CmAfhEntry *e = cm->afhList; e; e = e->next)
        for (unsigned i = 0; i < sizeof(combined); ++i)
            combined[i] &= e->map[i];
    dmSendSetAfhChannelClassReq(combined);
}

} // namespace

// ---- requests --------------------------------------------------------------------

void cmReadScanEnableReqHandler(CmData *cm)
{
    // The lock stays held when this returns. cmDmSettingsCfmHandler later builds the answer from
    // DM_READ_SCAN_ENABLE_CFM and releases it; the other plain reads work the same way.
    keep_requester(cm);
    dmSendReadScanEnableReq();
}

// The confirmation of this write is not among the cases of cmDmSettingsCfmHandler; it has a
// handler of its own, shared with the start-up configuration.
void cmWritePageTimeoutReqHandler(CmData *cm)
{
    keep_requester(cm);
    dmSendWritePageTimeoutReq(req<CmWritePageTimeoutReq>(cm)->timeout);
}

void cmReadTxPowerLevelReqHandler(CmData *cm)
{
    keep_requester(cm);
    const CmAddrLevelReq *r = req<CmAddrLevelReq>(cm);
    dmSendReadTxPowerLevelReq(&r->addr, r->level);
}

void cmReadLinkQualityReqHandler(CmData *cm)
{
    keep_requester(cm);
    dmSendGetLinkQualityReq(&req<CmAddrReq>(cm)->addr);
}

void cmReadRssiReqHandler(CmData *cm)
{
    keep_requester(cm);
    dmSendReadRssiReq(&req<CmAddrReq>(cm)->addr);
}

void cmReadClassOfDeviceReqHandler(CmData *cm)
{
    keep_requester(cm);
    dmSendReadClassOfDeviceReq();
}

void cmReadRemoteExtFeaturesReqHandler(CmData *cm)
{
    keep_requester(cm);
    if (too_old(cm, CM_READ_REMOTE_EXT_FEATURES_REQ))
        return;
    const CmReadRemoteExtFeaturesReq *r = req<CmReadRemoteExtFeaturesReq>(cm);
    // Kept for the confirmation: cmDmReadRemoteExtFeaturesCfmHandler drops answers for another
    // address and reuses this one when it falls back to the plain features read.
    cm->featuresAddr = r->addr;
    dmSendReadRemoteExtFeaturesReq(&r->addr, r->page);
}

void cmSetAfhChannelClassReqHandler(CmData *cm)
{
    keep_requester(cm);
    // Checked before afh_apply, so a refused request leaves no map in the list.
    if (too_old(cm, CM_SET_AFH_CHANNEL_CLASS_REQ))
        return;
    afh_apply(cm);
}

void cmReadAfhAssessmentModeReqHandler(CmData *cm)
{
    keep_requester(cm);
    // When too_old returns true it has already answered and released the lock, so there is nothing
    // left to do in that case.
    if (!too_old(cm, CM_READ_AFH_CHANNEL_ASSESSMENT_MODE_REQ))
        dmSendReadAfhAssessmentModeReq();
}

void cmWriteAfhAssessmentModeReqHandler(CmData *cm)
{
    keep_requester(cm);
    if (!too_old(cm, CM_WRITE_AFH_CHANNEL_ASSESSMENT_MODE_REQ))
        dmSendWriteAfhAssessmentModeReq(req<CmQueueU8Req>(cm)->value);
}

void cmReadLocalExtFeaturesReqHandler(CmData *cm)
{
    keep_requester(cm);
    if (!too_old(cm, CM_READ_LOCAL_EXT_FEATURES_REQ))
        dmSendReadLocalExtFeaturesReq(req<CmQueueU8Req>(cm)->value);
}

void cmReadAfhChannelMapReqHandler(CmData *cm)
{
    keep_requester(cm);
    if (!too_old(cm, CM_READ_AFH_CHANNEL_MAP_REQ))
        dmSendReadAfhChannelMapReq(&req<CmAddrReq>(cm)->addr);
}

void cmReadClockReqHandler(CmData *cm)
{
    keep_requester(cm);
    if (too_old(cm, CM_READ_CLOCK_REQ))
        return;
    const CmReadClockReq *r = req<CmReadClockReq>(cm);
    dmSendReadClockReq(r->which, &r->addr);
}

// Answered at once from the version held in cm, without a device-manager request, so the lock is
// taken and given back without waiting for a confirmation.
void cmReadLocalVersionReqHandler(CmData *cm)
{
    keep_requester(cm);
    CmReadLocalVersionCfm *c = primNew<CmReadLocalVersionCfm>(CM_READ_LOCAL_VERSION_CFM);
    c->version = cm->version;
    send_up(cm, c);
}

void cmWritePageScanActivityReqHandler(CmData *cm)
{
    keep_requester(cm);
    const CmScanActivityReq *r = req<CmScanActivityReq>(cm);
    // The values are stored in cm as soon as the request is served, before the controller has
    // confirmed them.
    cm->pageScanInterval = r->interval;
    cm->pageScanWindow = r->window;
    dmSendWritePageScanActivityReq(r->interval, r->window);
}

void cmWritePageScanTypeReqHandler(CmData *cm)
{
    keep_requester(cm);
    cm->pageScanType = req<CmQueueU8Req>(cm)->value;
    dmSendWritePageScanTypeReq(cm->pageScanType);
}

void cmWriteInquiryScanActivityReqHandler(CmData *cm)
{
    keep_requester(cm);
    const CmScanActivityReq *r = req<CmScanActivityReq>(cm);
    cm->inquiryScanInterval = r->interval;
    cm->inquiryScanWindow = r->window;
    dm_hci_write_inquiryscan_activity(r->interval, r->window);
}

void cmWriteInquiryScanTypeReqHandler(CmData *cm)
{
    keep_requester(cm);
    cm->inquiryScanType = req<CmQueueU8Req>(cm)->value;
    dmSendWriteInquiryScanTypeReq(cm->inquiryScanType);
}

void cmWriteAutoFlushTimeoutReqHandler(CmData *cm)
{
    // This request carries no queueId, so the connection manager's own queue stands in as
    // requester. Nothing is sent up for it: its confirmation only releases the lock.
    cm->dmRequester = cmQueue;
    const CmWriteAutoFlushTimeoutReq *r = req<CmWriteAutoFlushTimeoutReq>(cm);
    dmSendWriteAutoFlushTimeoutReq(&r->addr, r->timeout);
}

void cmReadFailedContactCounterReqHandler(CmData *cm)
{
    const CmReadFailedContactCounterReq *r = req<CmReadFailedContactCounterReq>(cm);
    // Set directly because queueId follows the address in this request; keep_requester would read
    // address bytes in its place.
    cm->dmRequester = r->queueId;
    dmSendReadFailedContactCounterReq(&r->addr);
}

void cmReadRemoteFeaturesReqHandler(CmData *cm)
{
    keep_requester(cm);
    // cmDmReadRemoteFeaturesCfmHandler compares the confirmation with this address, so it must be
    // set before the request goes out.
    cm->featuresAddr = req<CmAddrReq>(cm)->addr;
    dmSendReadRemoteFeaturesReq(&cm->featuresAddr);
}

// ---- answers -------------------------------------------------------------------------

void cmDmSettingsCfmHandler(CmData *cm)
{
    // Every case reads the type and status through this common head and casts to the full struct
    // only after its type is known.
    const DmStatusHead *h = (const DmStatusHead *)cm->recvMsgP;
    switch (h->type) {
    case DM_READ_SCAN_ENABLE_CFM:
        // A confirmation with no matching lock owner is dropped without touching the lock, here
        // and in the cases below.
        if (owned_by(cm, CM_READ_SCAN_ENABLE_REQ)) {
            const DmReadScanEnableCfm *d = (const DmReadScanEnableCfm *)h;
            CmReadScanEnableCfm *c = primNew<CmReadScanEnableCfm>(CM_READ_SCAN_ENABLE_CFM);
            // The first argument picks the numbered map that turns the controller status into a
            // result. It differs between confirmations, for example 1 here, 10 for the transmit
            // power and 8 for the AFH classification.
            c->result = cmHciStatusMap(1, d->status);
            // Copied whatever the status was, so the receiver has to look at result before it uses
            // the value.
            c->scanEnable = d->ret.value;
            send_up(cm, c);
        }
        break;
    case DM_READ_CLASS_OF_DEVICE_CFM:
        if (owned_by(cm, CM_READ_CLASS_OF_DEVICE_REQ)) {
            const DmReadClassOfDeviceCfm *d = (const DmReadClassOfDeviceCfm *)h;
            CmReadClassOfDeviceCfm *c = primNew<CmReadClassOfDeviceCfm>(CM_READ_CLASS_OF_DEVICE_CFM);
            c->result = cmHciStatusMap(1, d->status);
            c->cod = d->ret.cod;
            send_up(cm, c);
        }
        break;
    case DM_WRITE_AUTO_FLUSH_TIMEOUT_CFM:
        if (owned_by(cm, CM_WRITE_AUTO_FLUSH_TIMEOUT_REQ))
            cmDmLockRelease();
        break;
    case DM_READ_TX_POWER_LEVEL_CFM:
        if (owned_by(cm, CM_READ_TX_POWER_LEVEL_REQ)) {
            const DmReadTxPowerLevelCfm *d = (const DmReadTxPowerLevelCfm *)h;
            CmAddrValueCfm *c = primNew<CmAddrValueCfm>(CM_READ_TX_POWER_LEVEL_CFM);
            c->addr = d->addr;
            c->result = cmHciStatusMap(10, d->status);
            // The level is a signed number sent in an unsigned byte: -4 goes up as 252, and the
            // receiver must turn it back.
            c->value = (uint8_t)d->ret.level;
            send_up(cm, c);
        }
        break;
    case DM_GET_LINK_QUALITY_CFM:
    case DM_READ_RSSI_CFM: {
        // Both confirmations are read through DmGetLinkQualityCfm, which holds only as long as the
        // RSSI confirmation has the same layout. The type decides which owner is required and
        // which confirmation goes up.
        bool quality = h->type == DM_GET_LINK_QUALITY_CFM;
        if (owned_by(cm, quality ? CM_READ_LINK_QUALITY_REQ : CM_READ_RSSI_REQ)) {
            const DmGetLinkQualityCfm *d = (const DmGetLinkQualityCfm *)h;
            CmAddrValueCfm *c = primNew<CmAddrValueCfm>(quality ? CM_READ_LINK_QUALITY_CFM : CM_READ_RSSI_CFM);
            c->addr = d->addr;
            c->result = cmHciStatusMap(2, d->status);
            c->value = d->ret.value;
            send_up(cm, c);
        }
        break;
    }
    case DM_READ_FAILED_CONTACT_COUNTER_CFM:
        if (owned_by(cm, CM_READ_FAILED_CONTACT_COUNTER_REQ)) {
            const DmReadFailedContactCounterCfm *d = (const DmReadFailedContactCounterCfm *)h;
            CmReadFailedContactCounterCfm *c =
                primNew<CmReadFailedContactCounterCfm>(CM_READ_FAILED_CONTACT_COUNTER_CFM);
            c->addr = d->addr;
            c->result = cmHciStatusMap(1, d->status);
            c->counter = d->ret.value;
            send_up(cm, c);
        }
        break;
    case DM_SET_AFH_CHANNEL_CLASS_CFM:
        if (owned_by(cm, CM_SET_AFH_CHANNEL_CLASS_REQ))
            result_up(cm, CM_SET_AFH_CHANNEL_CLASS_CFM, cmHciStatusMap(8, h->status));
        break;
    case DM_READ_AFH_ASSESSMENT_MODE_CFM:
        if (owned_by(cm, CM_READ_AFH_CHANNEL_ASSESSMENT_MODE_REQ)) {
            const DmReadAfhAssessmentModeCfm *d = (const DmReadAfhAssessmentModeCfm *)h;
            CmReadAfhAssessmentModeCfm *c = primNew<CmReadAfhAssessmentModeCfm>(CM_READ_AFH_CHANNEL_ASSESSMENT_MODE_CFM);
            c->mode = d->ret.value;
            c->result = cmHciStatusMap(1, d->status);
            send_up(cm, c);
        }
        break;
    case DM_WRITE_AFH_ASSESSMENT_MODE_CFM:
        if (owned_by(cm, CM_WRITE_AFH_CHANNEL_ASSESSMENT_MODE_REQ))
            result_up(cm, CM_WRITE_AFH_CHANNEL_ASSESSMENT_MODE_CFM, cmHciStatusMap(1, h->status));
        break;
    case DM_READ_LOCAL_EXT_FEATURES_CFM:
        if (owned_by(cm, CM_READ_LOCAL_EXT_FEATURES_REQ)) {
            const DmReadLocalExtFeaturesCfm *d = (const DmReadLocalExtFeaturesCfm *)h;
            CmReadLocalExtFeaturesCfm *c = primNew<CmReadLocalExtFeaturesCfm>(CM_READ_LOCAL_EXT_FEATURES_CFM);
            c->result = cmHciStatusMap(2, d->status);
            c->page = d->ret.page;
            c->maxPage = d->ret.maxPage;
            // The size comes from the destination, 8 bytes, so the device-manager array must hold
            // at least as many.
            memcpy(c->features, d->ret.features, sizeof(c->features));
            send_up(cm, c);
        }
        break;
    case DM_READ_AFH_CHANNEL_MAP_CFM:
        if (owned_by(cm, CM_READ_AFH_CHANNEL_MAP_REQ)) {
            const DmReadAfhChannelMapCfm *d = (const DmReadAfhChannelMapCfm *)h;
            CmReadAfhChannelMapCfm *c = primNew<CmReadAfhChannelMapCfm>(CM_READ_AFH_CHANNEL_MAP_CFM);
            c->result = cmHciStatusMap(7, d->status);
            c->mode = d->ret.mode;
            memcpy(c->map, d->ret.map, sizeof(c->map));
            c->addr = d->addr;
            send_up(cm, c);
        }
        break;
    case DM_READ_CLOCK_CFM:
        if (owned_by(cm, CM_READ_CLOCK_REQ)) {
            const DmReadClockCfm *d = (const DmReadClockCfm *)h;
            CmReadClockCfm *c = primNew<CmReadClockCfm>(CM_READ_CLOCK_CFM);
            c->result = cmHciStatusMap(5, d->status);
            c->addr = d->addr;
            c->clock = d->ret.clock;
            c->accuracy = d->ret.accuracy;
            send_up(cm, c);
        }
        break;
    default:
        break;
    }
}

// Takes no part in the lock: nothing is answered or released. A failed read leaves the features
// stored earlier as they were.
void cmDmReadLocalFeaturesCfmHandler(CmData *cm)
{
    const DmReadLocalFeaturesCfm *d = (const DmReadLocalFeaturesCfm *)cm->recvMsgP;
    if (d->status == 0)
        memcpy(cm->localFeatures, d->features, sizeof(cm->localFeatures));
}

void cmDmReadRemoteExtFeaturesCfmHandler(CmData *cm)
{
    const DmReadRemoteExtFeaturesCfm *d = (const DmReadRemoteExtFeaturesCfm *)cm->recvMsgP;
    // An answer for another device is ignored with the lock still held, since the awaited
    // confirmation is yet to come.
    if (!owned_by(cm, CM_READ_REMOTE_EXT_FEATURES_REQ) || !deviceAddrEqual(&d->addr, &cm->featuresAddr))
        return;
    // A failed extended read falls back to the plain one for the same device. The lock is kept
    // with its owner unchanged, and by that owner cmDmReadRemoteFeaturesCfmHandler knows that it
    // must answer the requester.
    if (d->status != 0) {
        dmSendReadRemoteFeaturesReq(&cm->featuresAddr);
        return;
    }
    CmReadRemoteFeaturesCfm *c = primNew<CmReadRemoteFeaturesCfm>(CM_READ_REMOTE_FEATURES_CFM);
    c->result = cmHciStatusMap(6, d->status);
    c->page = d->page;
    c->maxPage = d->maxPage;
    memcpy(c->features, d->features, sizeof(c->features));
    c->addr = d->addr;
    send_up(cm, c);
}

// Serves two owners: the plain request, whose result is only stored, and the extended request
// after its fallback, whose result goes up. The owner is tested after the address because both
// need the same match.
void cmDmReadRemoteFeaturesCfmHandler(CmData *cm)
{
    const DmReadRemoteFeaturesCfm *d = (const DmReadRemoteFeaturesCfm *)cm->recvMsgP;
    if (!cm->dmLockHeld || !deviceAddrEqual(&d->addr, &cm->featuresAddr))
        return;
    if (cm->dmLockOwner == CM_READ_REMOTE_FEATURES_REQ) {
        // The features go into every link record with this address. The zero test keeps records
        // without an address from matching. On failure the records stay unchanged, but the lock is
        // released below all the same.
        if (d->status == 0)
            for (CmAclRecord &r : cm->dmSide.acl)
                if (!deviceAddrIsZero(&r.addr) && deviceAddrEqual(&r.addr, &d->addr))
                    memcpy(r.features, d->features, sizeof(r.features));
        cmDmLockRelease();
    } else if (cm->dmLockOwner == CM_READ_REMOTE_EXT_FEATURES_REQ) {
        CmReadRemoteFeaturesCfm *c = primNew<CmReadRemoteFeaturesCfm>(CM_READ_REMOTE_FEATURES_CFM);
        c->result = cmHciStatusMap(6, d->status);
        // Only a successful read has features worth copying; on failure the requester gets the
        // mapped result and the address.
        if (d->status == 0)
            memcpy(c->features, d->features, sizeof(c->features));
        c->addr = d->addr;
        send_up(cm, c);
    }
}
