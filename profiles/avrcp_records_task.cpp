// The AVRCP manager's own records and its activation: registration and
// removal through the connection manager (retried at once, up to 100
// times), and the accept on PSM 23 while activated.
#include <cstring>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "profiles/avrcp_inst.h"
#include "profiles/avrcp_record.h"

namespace {

// Keeps the manager's SDP records and its activation count. A register request either removes a
// record, adds one, or replaces one by unregistering the old and then registering the new; the
// connection manager's answers drive the later steps. While such an exchange runs the state is
// AVRCP_ST_BUSY, and recordClass, record and retryCount describe it. Both confirm handlers end by
// calling avrcpRestoreSaved, which makes the manager ready again. Activation needs a record handle
// and arms the accept, which the last deactivation cancels.
constexpr uint16_t FEATURES_LIMIT_TARGET = 0x40;
constexpr uint16_t FEATURES_LIMIT_CONTROLLER = 0x10;

// The class reported is inst->recordClass, so that field must name the record being answered when
// this is called.
void recordCfm(AvrcpInstance *inst, uint8_t result)
{
    AvrcpRegisterSdpRecordCfm *m = (AvrcpRegisterSdpRecordCfm *)sched_zalloc(sizeof *m);
    m->type = AVRCP_REGISTER_SDP_RECORD_CFM;
    m->result = result;
    m->serviceClass = inst->recordClass;
    avrcpToApp(inst, m);
}

// Slot of the record the current exchange is about. It follows recordClass, which therefore must
// not change between a request and its confirm.
uint32_t *handleOf(AvrcpInstance *inst)
{
    return inst->recordClass == AVRCP_CLASS_TARGET ? &inst->targetHandle : &inst->controllerHandle;
}

// Every attempt hands over a fresh copy, so inst->record stays available for a retry until
// dropRecordCopy frees it.
void postRegister(AvrcpInstance *inst)
{
    uint8_t *copy = (uint8_t *)sched_alloc(inst->recordLength);
    memcpy(copy, inst->record, inst->recordLength);
    avrcpToCm(cmBuildSdsRegisterReq(avrcpQueue, copy, inst->recordLength));
}

void dropRecordCopy(AvrcpInstance *inst)
{
    pfree(inst->record);
    inst->record = nullptr;
    inst->recordLength = 0;
}

} // namespace

// A handle of 0 means that record isn't registered.
bool avrcpHasRecord(const AvrcpInstance *inst)
{
    return inst->controllerHandle || inst->targetHandle;
}

void avrcpRegisterRecordReq(AvrcpInstance *inst)
{
    const AvrcpRegisterSdpRecordReq *r = (const AvrcpRegisterSdpRecordReq *)inst->current;
    inst->appQueue = r->queueId;
    if (r->serviceClass != AVRCP_CLASS_TARGET && r->serviceClass != AVRCP_CLASS_CONTROLLER) {
        // recordCfm reads the class from the instance, so the refused class is put there for the
        // answer only and the former one is restored.
        uint16_t kept = inst->recordClass;
        inst->recordClass = r->serviceClass;
        recordCfm(inst, AVRCP_RESULT_INVALID_RECORD);
        inst->recordClass = kept;
        return;
    }
    inst->recordClass = r->serviceClass;
    uint32_t *handle = handleOf(inst);
    inst->retryCount = 0;
    // Features of 0 ask for removal of the record.
    if (r->features == 0) {
        if (!*handle) {
            recordCfm(inst, AVRCP_RESULT_NO_RECORD_OR_BUSY);
            return;
        }
        // With no record kept, avrcpSdsUnregisterCfm takes the exchange for a plain removal and
        // doesn't register anything afterwards.
        dropRecordCopy(inst);
        avrcpToCm(cmBuildSdsUnregisterReq(avrcpQueue, *handle));
        inst->state = AVRCP_ST_BUSY;
        return;
    }
    // The limit itself is refused: a target may have features up to 0x3F, a controller up to 0x0F.
    uint16_t limit = r->serviceClass == AVRCP_CLASS_TARGET ? FEATURES_LIMIT_TARGET : FEATURES_LIMIT_CONTROLLER;
    uint16_t length = 0;
    uint8_t *record = nullptr;
    if ((r->version == AVRCP_VERSION_1_0 || r->version == AVRCP_VERSION_1_3) && r->features < limit)
        record = avrcpBuildSdpRecord(r->serviceClass, r->version, r->features, r->providerName, r->serviceName,
                                     &length);
    // Covers a bad version, features out of range and a name that is too long. Nothing has been
    // given up yet, so a registered record stays as it is.
    if (!record) {
        recordCfm(inst, AVRCP_RESULT_INVALID_RECORD);
        return;
    }
    dropRecordCopy(inst);
    inst->record = record;
    inst->recordLength = length;
    inst->state = AVRCP_ST_BUSY;
    // A replacement first removes the old record; avrcpSdsUnregisterCfm then finds inst->record
    // set and posts the new one.
    if (*handle)
        avrcpToCm(cmBuildSdsUnregisterReq(avrcpQueue, *handle));
    else
        postRegister(inst);
}

// Answers the requester directly and leaves appQueue and recordClass alone, because the running
// exchange still needs them.
void avrcpRegisterBusy(AvrcpInstance *inst)
{
    const AvrcpRegisterSdpRecordReq *r = (const AvrcpRegisterSdpRecordReq *)inst->current;
    AvrcpRegisterSdpRecordCfm *m = (AvrcpRegisterSdpRecordCfm *)sched_zalloc(sizeof *m);
    m->type = AVRCP_REGISTER_SDP_RECORD_CFM;
    m->result = AVRCP_RESULT_NO_RECORD_OR_BUSY;
    m->serviceClass = r->serviceClass;
    sched_post_message(r->queueId, AVRCP_PRIM, m);
}

void avrcpSdsRegisterCfm(AvrcpInstance *inst, const void *msg)
{
    const CmSdsRegisterCfm *m = (const CmSdsRegisterCfm *)msg;
    if (!inst->record)
        return;
    if (m->result != 0) {
        // The first attempt isn't counted, so AVRCP_RECORD_RETRIES further ones follow before the
        // failure is reported. The handle is still 0 then, since postRegister is reached only
        // without one.
        if (inst->retryCount < AVRCP_RECORD_RETRIES) {
            inst->retryCount++;
            postRegister(inst);
            return;
        }
        recordCfm(inst, (uint8_t)m->result);
    } else {
        *handleOf(inst) = m->handle;
        recordCfm(inst, AVRCP_OK);
    }
    dropRecordCopy(inst);
    avrcpRestoreSaved(inst);
}

void avrcpSdsUnregisterCfm(AvrcpInstance *inst, const void *msg)
{
    const CmSdsUnregisterCfm *m = (const CmSdsUnregisterCfm *)msg;
    uint32_t *handle = handleOf(inst);
    if (m->result != 0) {
        if (inst->retryCount < AVRCP_RECORD_RETRIES) {
            inst->retryCount++;
            avrcpToCm(cmBuildSdsUnregisterReq(avrcpQueue, *handle));
            return;
        }
        // The old handle is kept, and the record meant to replace it is discarded.
        recordCfm(inst, (uint8_t)m->result);
        dropRecordCopy(inst);
        avrcpRestoreSaved(inst);
        return;
    }
    *handle = 0;
    if (inst->record) {
        // The removal may have used up retries; the registration gets the full number again.
        inst->retryCount = 0;
        postRegister(inst);
        return;
    }
    recordCfm(inst, AVRCP_OK);
    avrcpRestoreSaved(inst);
}

void avrcpPostAccept(AvrcpInstance *inst)
{
    // With both records registered, the accept is made as target.
    bool target = inst->targetHandle != 0;
    avrcpToCm(cmBuildL2caConnectAbleReq(avrcpQueue, AVRCP_PSM, target ? AVRCP_COD_TARGET : 0,
                                        inst->incomingSecurity,
                                        target ? AVRCP_CLASS_TARGET : AVRCP_CLASS_CONTROLLER));
}

void avrcpArmAccept(AvrcpInstance *inst)
{
    // acceptState is set as soon as the request is posted, so a second call before the answer does
    // nothing.
    if (inst->acceptState == AVRCP_ACCEPTING || !inst->activationCount ||
        inst->connectionCount >= inst->connectionLimit)
        return;
    avrcpPostAccept(inst);
    inst->acceptState = AVRCP_ACCEPTING;
}

void avrcpActivateReq(AvrcpInstance *inst)
{
    inst->appQueue = ((const AvrcpQueueReq *)inst->current)->queueId;
    // Needed in the ready state too: after a removal avrcpRestoreSaved sets ready even if no
    // handle is left.
    if (!avrcpHasRecord(inst)) {
        avrcpSendResultCfm(inst->appQueue, AVRCP_ACTIVATE_CFM, AVRCP_RESULT_NOT_REGISTERED);
        return;
    }
    // Stops at 255 rather than going on; further activations are confirmed but not counted.
    if (inst->activationCount < 255)
        inst->activationCount++;
    avrcpSendResultCfm(inst->appQueue, AVRCP_ACTIVATE_CFM, AVRCP_OK);
    avrcpArmAccept(inst);
}

void avrcpActivateNoRecord(AvrcpInstance *inst)
{
    inst->appQueue = ((const AvrcpQueueReq *)inst->current)->queueId;
    avrcpSendResultCfm(inst->appQueue, AVRCP_ACTIVATE_CFM, AVRCP_RESULT_NOT_REGISTERED);
}

void avrcpDeactivateReq(AvrcpInstance *inst)
{
    if (!inst->activationCount) {
        avrcpSendResultCfm(inst->appQueue, AVRCP_DEACTIVATE_CFM, AVRCP_RESULT_NOT_ACTIVATED);
        return;
    }
    inst->activationCount--;
    // Only the last deactivation withdraws the accept. No confirm is sent here; action records
    // that a deactivation is waiting, and BUSY holds back other requests meanwhile. With a count
    // of 2, the first call just confirms.
    if (inst->activationCount == 0 && inst->acceptState == AVRCP_ACCEPTING) {
        avrcpToCm(cmBuildL2caCancelConnectAbleReq(avrcpQueue, AVRCP_PSM));
        inst->acceptState = AVRCP_NOT_ACCEPTING;
        inst->action = AVRCP_WAIT_DEACTIVATE;
        inst->state = AVRCP_ST_BUSY;
        return;
    }
    avrcpSendResultCfm(inst->appQueue, AVRCP_DEACTIVATE_CFM, AVRCP_OK);
}
