// Activation and deactivation of an SPP instance: the RFCOMM channel from
// the connection manager, the service record registered once and then
// removed after the first connection, and the accept armed on the channel.
#include "drivers/profile_managers/connection_manager/cm_dm_side.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "profiles/spp_inst.h"
#include "profiles/spp_records.h"

namespace {

// Sets the type only; the caller fills in the other fields before posting. T must have a type
// member.
template <typename T> T *upNew(PrimType type)
{
    T *m = (T *)sched_zalloc(sizeof(T));
    m->type = type;
    return m;
}

// Reads the channel from the instance, so it must come after sppCmRegisterCfm has stored one. Sent
// both when a new record is confirmed and when an activation finds the record still registered.
void activateCfmSend(SppInstance *inst)
{
    SppActivateCfm *m = upNew<SppActivateCfm>(SPP_ACTIVATE_CFM);
    m->queue = inst->ownQueue;
    m->serverChannel = inst->serverChannel;
    sppPostApp(inst, m);
}

void deactivateCfmSend(SppInstance *inst, uint8_t result)
{
    SppDeactivateCfm *m = upNew<SppDeactivateCfm>(SPP_DEACTIVATE_CFM);
    m->queue = inst->ownQueue;
    m->result = result;
    sppPostApp(inst, m);
}

// Reads ownRecordUsed and acceptValue, so both activations set these before anything can lead
// here. An own record passes its accept value and no UUID; the built-in one passes the serial port
// UUID and no accept value.
void armAccept(SppInstance *inst)
{
    if (inst->ownRecordUsed)
        sppConnectAbleSend(inst, inst->acceptValue, 0);
    else
        sppConnectAbleSend(inst, 0, SPP_SERIAL_PORT_UUID16);
}

// Clearing the pointers keeps a later call from freeing the same memory again. The source has to
// outlive the first registration request, because each retry builds the record from it anew.
void dropRecordSource(SppInstance *inst)
{
    pfree(inst->serviceName);
    inst->serviceName = nullptr;
    pfree(inst->ownRecord);
    inst->ownRecord = nullptr;
    inst->ownRecordLength = 0;
}

// Posts CM_SDS_REGISTER_REQ for the instance's record; false when there is
// none to register (an unknown name, or an own record whose channel offset
// lies outside it).
bool sdsRegisterReqSend(SppInstance *inst)
{
    uint8_t *rec;
    uint16_t length = 0;
    // The instance keeps ownRecord and only a patched copy goes out, so the same source can serve
    // a retry. The copy has the source's length; the built-in builder reports its own.
    if (inst->ownRecordUsed) {
        rec = sppCopyOwnRecord(inst->ownRecord, inst->ownRecordLength, inst->ownRecordChannelOffset,
                               inst->serverChannel);
        length = inst->ownRecordLength;
    } else {
        rec = sppBuildBuiltinRecord(inst->serviceName, inst->serverChannel, &length);
    }
    if (!rec)
        return false;
    sppPostCm(cmBuildSdsRegisterReq(inst->ownQueue, rec, length));
    return true;
}

// Steps 2 and 3 of both activations; true when the accept is armed already.
bool takeActivation(SppInstance *inst, uint16_t appQueue, uint16_t acceptParam)
{
    inst->appQueue = appQueue;
    inst->acceptParam = acceptParam;
    // Forgets the device of an earlier connection before the new accept.
    bdAddrClear(&inst->device);
    // A record that still stands needs no new registration: the activation is confirmed at once
    // and the caller must return without touching the record source or the state.
    if (!inst->recordRegistered)
        return false;
    inst->state = SPP_ST_CONNECTABLE;
    activateCfmSend(inst);
    armAccept(inst);
    return true;
}

} // namespace

void sppSaveRequest(SppInstance *inst)
{
    // Keeps the current request until a handler that ends the blocking step calls sppRestoreSaved.
    sppSaveCurrent(inst);
}

void sppActivateReq(SppInstance *inst)
{
    // While a record removal is outstanding the request waits, so that a new registration does not
    // cross with it. The unregister confirm clears the flag.
    if (inst->removingRecord) {
        sppSaveCurrent(inst);
        return;
    }
    SppActivateReq *r = (SppActivateReq *)inst->msg;
    inst->role = r->role;
    // Both fields are set before takeActivation, whose armAccept reads them; values left from an
    // earlier own record would arm the wrong accept.
    inst->ownRecordUsed = 0;
    inst->acceptValue = 0;
    if (takeActivation(inst, r->appQueue, r->acceptParam))
        return;
    // Frees the source of an earlier activation before its pointers are overwritten.
    dropRecordSource(inst);
    // The name comes from a message and may fill its field, so the last byte is forced to a
    // terminator before the string is duplicated.
    r->name[SPP_SERVICE_NAME_MAX] = '\0';
    inst->serviceName = btStrDuplicate(r->name);
    sdsRegisterReqSend(inst);
    inst->state = SPP_ST_INIT;
    inst->connectStage = SPP_STAGE_NONE;
    inst->retryCount = 0;
}

void sppRecordActivateReq(SppInstance *inst)
{
    if (inst->removingRecord) {
        sppSaveCurrent(inst);
        return;
    }
    SppRecordActivateReq *r = (SppRecordActivateReq *)inst->msg;
    inst->ownRecordUsed = 1;
    inst->acceptValue = r->acceptValue;
    inst->incomingSecurity = r->security;
    // On this early return the record stays in the message and is freed with it.
    if (takeActivation(inst, r->appQueue, r->acceptParam))
        return;
    dropRecordSource(inst);
    inst->ownRecord = r->record;
    inst->ownRecordLength = r->recordLength;
    inst->ownRecordChannelOffset = r->channelOffset;
    // The instance owns the record now. Without this the dispatcher would free it along with the
    // message and leave ownRecord dangling.
    r->record = nullptr;
    inst->connectStage = SPP_STAGE_NONE;
    inst->retryCount = 0;
    if (!sdsRegisterReqSend(inst)) {
        // The channel byte must lie inside the record it patches.
        dropRecordSource(inst);
        sppConnectIndSend(inst, SPP_RESULT_RECORD_NOT_REGISTERED, nullptr);
        return;
    }
    inst->state = SPP_ST_INIT;
}

void sppFreeRecordOnly(SppInstance *)
{
    // The dispatcher frees the message and the record it carries.
}

void sppCmRegisterCfm(SppInstance *inst)
{
    // Activations build their record around this channel, so it is stored before saved requests
    // are let go at the end.
    inst->serverChannel = ((CmRegisterCfm *)inst->msg)->serverChannel;
    inst->state = SPP_ST_IDLE;
    inst->connectStage = SPP_STAGE_NONE;
    sppRestoreSaved(inst);
}

void sppCmSdsRegisterCfm(SppInstance *inst)
{
    const CmSdsRegisterCfm *c = (CmSdsRegisterCfm *)inst->msg;
    if (c->result == 0) {
        activateCfmSend(inst);
        armAccept(inst);
        inst->state = SPP_ST_CONNECTABLE;
        inst->recordRegistered = 1;
        // The handle is kept because removing the record later, retries included, needs it.
        inst->recordHandle = c->handle;
        // Released only now that no retry can need the source any more.
        dropRecordSource(inst);
        return;
    }
    // retryCount starts at 0 with each new registration. With a limit of 3, counts 0, 1 and 2 send
    // again and 3 gives up, which makes four requests in all.
    if (inst->retryCount > SPP_RECORD_RETRIES - 1) {
        sppConnectIndSend(inst, SPP_RESULT_RECORD_NOT_REGISTERED, nullptr);
        dropRecordSource(inst);
        inst->connectStage = SPP_STAGE_NONE;
        inst->state = SPP_ST_IDLE;
        return;
    }
    sdsRegisterReqSend(inst);
    inst->retryCount++;
}

void sppCmSdsUnregisterCfm(SppInstance *inst)
{
    const CmSdsUnregisterCfm *c = (CmSdsUnregisterCfm *)inst->msg;
    // A failed removal is tried again with the same handle until the count reaches the limit.
    // After that the code goes on as if done, so saved requests are not held up for good.
    if (c->result != 0 && inst->retryCount <= SPP_RECORD_RETRIES - 1) {
        sppPostCm(cmBuildSdsUnregisterReq(inst->ownQueue, inst->recordHandle));
        inst->retryCount++;
        return;
    }
    // Must be cleared before the restore: an activation that still saw the flag would only be
    // saved again.
    inst->removingRecord = 0;
    sppRestoreSaved(inst);
}

void sppCmSdsUnregisterCfmConnectable(SppInstance *inst)
{
    const CmSdsUnregisterCfm *c = (CmSdsUnregisterCfm *)inst->msg;
    if (c->result != 0 && inst->retryCount <= SPP_RECORD_RETRIES - 1) {
        sppPostCm(cmBuildSdsUnregisterReq(inst->ownQueue, inst->recordHandle));
        inst->retryCount++;
        return;
    }
    inst->removingRecord = 0;
    sppConnectIndSend(inst, SPP_RESULT_RECORD_NOT_REMOVED, nullptr);
    // As long as recordRegistered stays set, the next activation takes the short path in
    // takeActivation and registers nothing.
    if (c->result == 0 && !inst->connectWaitsAcceptEnd)
        inst->recordRegistered = 0;
    inst->connectStage = SPP_STAGE_NONE;
    inst->state = SPP_ST_IDLE;
}

void sppDeactivateIdle(SppInstance *inst)
{
    // An instance that was not activated yet has no application queue, so the one in the request
    // is taken before the confirm is posted.
    if (inst->appQueue == SPP_QUEUE_NONE)
        inst->appQueue = ((SppQueueReq *)inst->msg)->queue;
    // No record stands in Idle (a connection removed it): an application
    // that deactivates re-registers its service with the next activation.
    inst->recordRegistered = 0;
    deactivateCfmSend(inst, 0);
}

// First of three steps: the accept is cancelled here, its confirm starts the removal of the
// record, and the confirm of that removal answers the application.
void sppDeactivateConnectable(SppInstance *inst)
{
    sppPostCm(cmBuildCancelConnectAbleReq(inst->ownQueue, inst->serverChannel));
    inst->state = SPP_ST_DEACTIVATING;
}

void sppDeactivateConnected(SppInstance *inst)
{
    // The deactivation waits until a running record removal has ended.
    if (inst->removingRecord) {
        sppSaveCurrent(inst);
        return;
    }
    inst->state = SPP_ST_DEACTIVATING;
    // The application is not answered here but in sppCmDisconnectIndDeactivating, once the link is
    // reported down.
    sppPostCm(cmBuildReleaseReq(inst->connectionId, inst->serverChannel));
}

void sppCmCancelConnectAbleCfmDeactivating(SppInstance *inst)
{
    // A failed cancel keeps waiting: the connection that beat it comes as
    // CM_CONNECT_ABLE_CFM.
    if (((CmResultCfm *)inst->msg)->result != 0)
        return;
    // The outcome arrives in sppCmSdsUnregisterCfmDeactivating, which retries or finishes the
    // deactivation.
    sppUnregisterRecord(inst);
}

void sppCmSdsUnregisterCfmDeactivating(SppInstance *inst)
{
    const CmSdsUnregisterCfm *c = (CmSdsUnregisterCfm *)inst->msg;
    if (c->result != 0) {
        if (inst->retryCount <= SPP_RECORD_RETRIES - 1) {
            sppPostCm(cmBuildSdsUnregisterReq(inst->ownQueue, inst->recordHandle));
            inst->retryCount++;
            return;
        }
        // With the retries used up, the application is told of the failure. recordRegistered is
        // left alone, since the removal was not confirmed.
        inst->removingRecord = 0;
        deactivateCfmSend(inst, SPP_RESULT_DEACTIVATE_FAILED);
        return;
    }
    inst->removingRecord = 0;
    // The record is gone: the next activation registers it again, so that
    // phones find the service after the application re-registers it.
    inst->recordRegistered = 0;
    deactivateCfmSend(inst, 0);
    inst->connectStage = SPP_STAGE_NONE;
    inst->state = SPP_ST_IDLE;
}

void sppCmDisconnectIndDeactivating(SppInstance *inst)
{
    // The clean-up below is put off while a record removal is still outstanding.
    if (inst->removingRecord) {
        sppSaveCurrent(inst);
        return;
    }
    deactivateCfmSend(inst, 0);
    sppPendingDown(inst);
    inst->connectStage = SPP_STAGE_NONE;
    inst->state = SPP_ST_IDLE;
    inst->audioState = SPP_AUDIO_NONE;
    inst->connectionId = SPP_CONNECTION_NONE;
    inst->cancelRequested = 0;
    // Comes last, so that a saved request finds the instance idle and without a connection id.
    sppRestoreSaved(inst);
}
