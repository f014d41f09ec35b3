// Writes of the extended inquiry response and the local-name change.
#include "drivers/profile_managers/connection_manager/cm_eir.h"
#include "drivers/profile_managers/connection_manager/cm_data.h"

#include <cstring>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_link_status_maps.h"
#include "stack/dm/dm_lib.h"

namespace {

char *dupText(const char *text)
{
    size_t n = strlen(text);
    char *p = static_cast<char *>(sched_alloc(n + 1));
    memcpy(p, text, n + 1);
    return p;
}

// Going through the connection manager's own queue makes the rewrite an ordinary request: it waits
// its turn for the DM lock instead of writing in the middle of another operation.
void rewriteSend()
{
    sched_post_message(cmQueue, CM_PRIM, cmBuildWriteEirReq(cmQueue, CM_EIR_MFR_NONE, 0, nullptr));
}

// The default covers each status without a case of its own, so a new device-manager status reads
// as a plain failure until it is given a line here.
uint8_t writeEirResult(uint8_t status)
{
    switch (status) {
    case 0: return CM_RESULT_SUCCESS;
    case 17: return CM_RESULT_TOO_OLD;
    case 18:
    case 54: return CM_RESULT_INVALID_PARAMS;
    default: return CM_RESULT_FAILED;
    }
}

uint8_t localNameResult(uint8_t status)
{
    switch (status) {
    case 0: return CM_RESULT_SUCCESS;
    case 3: return CM_RESULT_HARDWARE;
    case 7: return CM_RESULT_NO_ROOM;
    case 12:
    case 33:
    case 36: return CM_RESULT_DISALLOWED;
    default: return CM_RESULT_FAILED;
    }
}

} // namespace

// The buffer starts zeroed and cmEirBuild fills it from the front, so the bytes after the used
// length stay zero.
void cmEirBuildAndWrite(CmDmSide *d)
{
    uint8_t *buf = static_cast<uint8_t *>(sched_zalloc(CM_EIR_MAX));
    uint16_t used = cmEirBuild(d->eir, buf);
    dmSendWriteEirReq(cmEirFecRequired(used), used, buf);
    pfree(buf);
}

// Two kinds of caller arrive here. Applications bring new manufacturer data, which is checked and
// stored first; cmQueue asks for a rewrite of what the record already holds, so its options and
// data are ignored.
void cmWriteEirReqHandler(CmDmSide *d, CmWriteEirReq *req)
{
    d->requester = req->queueId;
    if (req->queueId != cmQueue) {
        uint8_t result = CM_RESULT_SUCCESS;
        if (!d->eir)
            result = CM_RESULT_TOO_OLD;
        else if ((req->options & CM_EIR_MFR_MASK) == CM_EIR_MFR_INVALID || req->length > CM_EIR_MFR_MAX)
            result = CM_RESULT_INVALID_PARAMS;
        if (result != CM_RESULT_SUCCESS) {
            cmResultCfmSend(req->queueId, CM_WRITE_EIR_CFM, result);
            cmDmLockRelease();
            return;
        }
        // The record takes over the request's buffer. The length has to be read before the request
        // is cleared, and without data it is stored as 0 whatever the request said.
        pfree(d->eir->mfrData);
        d->eir->options = req->options;
        d->eir->mfrLength = req->data ? req->length : 0;
        d->eir->mfrData = req->data;
        req->data = nullptr;
        req->length = 0;
    } else if (!d->eir) {
        // Nothing can be built without a record, and the connection manager expects no confirm
        // from itself, so giving back the lock is all that is left.
        cmDmLockRelease();
        return;
    }
    cmEirBuildAndWrite(d);
}

int cmWriteEirCfmHandler(CmDmSide *d, const CmDmSideCore &core, uint8_t status)
{
    // A requester of cmQueue marks an internal rewrite, which gets no confirm.
    if (d->requester != cmQueue)
        cmResultCfmSend(d->requester, CM_WRITE_EIR_CFM, writeEirResult(status));
    if (core.startingUp)
        return 1;
    cmDmLockRelease();
    return 0;
}

// Runs with the DM lock still held by the name change. Setting the requester to cmQueue keeps the
// write's confirm from answering the application a second time.
void cmEirNameUpdate(CmDmSide *d)
{
    if (!d->eir)
        return;
    if (d->eir->pendingName) {
        pfree(d->eir->name);
        d->eir->name = d->eir->pendingName;
        d->eir->pendingName = nullptr;
    }
    d->requester = cmQueue;
    cmEirBuildAndWrite(d);
}

void cmChangeLocalNameReqHandler(CmDmSide *d, const CmChangeLocalNameReq *req)
{
    d->requester = req->queueId;
    char name[CM_LOCAL_NAME_MAX + 1];
    // The length is bounded, so a name that fills the whole field without a terminator is still
    // read correctly.
    size_t n = strnlen(req->name, CM_LOCAL_NAME_MAX);
    memcpy(name, req->name, n);
    name[n] = '\0';
    dmSendChangeLocalNameReq(name);
    // The new name waits as pending until the device manager confirms it, so a rewrite before then
    // still carries the old one.
    if (d->eir) {
        pfree(d->eir->pendingName);
        d->eir->pendingName = dupText(name);
    }
}

void cmChangeLocalNameCfmHandler(CmDmSide *d, uint8_t status)
{
    // The answer must go out first, because cmEirNameUpdate overwrites the requester.
    cmResultCfmSend(d->requester, CM_CHANGE_LOCAL_NAME_CFM, localNameResult(status));
    if (status == 0 && d->eir) {
        cmEirNameUpdate(d);     // its write's confirm releases the lock
        return;
    }
    // A refused name is dropped, or a later cmEirNameUpdate would make it current.
    if (d->eir) {
        pfree(d->eir->pendingName);
        d->eir->pendingName = nullptr;
    }
    cmDmLockRelease();
}

void cmEirNoteServiceUuids(CmDmSide *d, const uint8_t *record, uint16_t length)
{
    cmEirNoteServiceUuids(d->eir, record, length);
}

void cmEirAddService(CmDmSide *d, uint32_t handle)
{
    if (cmEirAddService(d->eir, handle))
        rewriteSend();
}

void cmEirRemoveService(CmDmSide *d, uint32_t handle)
{
    if (cmEirRemoveService(d->eir, handle))
        rewriteSend();
}
