// The AV manager's service records and activations: registration with its
// retries, removal, and the accept of incoming signalling channels.
#include <cstring>

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "profiles/av_inst.h"

// Registers a service record for a role on its first activation, removes it when the last one is
// given back, and keeps an L2CAP accept posted while activations outnumber incoming channels. A
// registration's confirm stores the handle, counts the activation, arms the accept and answers the
// app. roleInProgress, unregistering and registerRetries carry a record request from its sending
// to its confirm and to the retry timer, so they describe one request at a time.
const char *const AV_PROVIDER_NAME_DEFAULT = "dovra";
const char *const AV_SERVICE_NAME = "Audio/Video Service";

namespace {

// Values patched into the record head for one role; features decides whether kFeatures is
// appended. kRoles is indexed by role number, so its rows must follow the AV_ROLE values.
struct RoleRecord {
    uint16_t serviceClass;
    uint16_t profile;
    uint16_t profileVersion;
    bool features;
};

const RoleRecord kRoles[AV_ROLE_COUNT] = {
    {0x110A, 0x110D, 0x0102, true},
    {0x110B, 0x110D, 0x0102, true},
    {0x1303, 0x1305, 0x0100, false},
    {0x1304, 0x1305, 0x0100, false},
};

// Service class list, then L2CAP PSM 25 and AVDTP 1.2 as protocols.
const uint8_t kRecordHead[] = {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x00, 0x00, 0x09, 0x00, 0x04, 0x35,
                               0x10, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x19, 0x35, 0x06, 0x19,
                               0x00, 0x19, 0x09, 0x01, 0x02, 0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06,
                               0x19, 0x00, 0x00, 0x09, 0x00, 0x00};
const uint8_t kFeatures[] = {0x09, 0x03, 0x11, 0x09, 0x00, 0x00};
// Offsets of the big-endian blanks in kRecordHead, which must move with any edit of it. Byte 36 is
// the type byte 0x19, so the profile fills 37 and 38; 0x09 at 39 puts the version in 40 and 41.
constexpr uint16_t CLASS_AT = 6;
constexpr uint16_t PROFILE_AT = 37;
constexpr uint16_t PROFILE_VERSION_AT = 40;
constexpr uint16_t TEXT_MAX = 200;

// Writes one text attribute with a one-byte length, which is why TEXT_MAX must not exceed 255.
// With out null it only returns the size, so measuring and filling share the same code. Empty text
// takes no bytes and leaves the attribute out; "dovra" takes 5 + 5 = 10.
uint32_t put_text(uint8_t *out, uint16_t attribute, const char *text)
{
    uint32_t n = (uint32_t)strnlen(text, TEXT_MAX);
    if (n == 0)
        return 0;
    if (out != nullptr) {
        out[0] = 0x09;
        out[1] = (uint8_t)(attribute >> 8);
        out[2] = (uint8_t)attribute;
        out[3] = 0x25;
        out[4] = (uint8_t)n;
        memcpy(out + 5, text, n);
    }
    return 5 + n;
}

// Counts every state but AV_CONN_FREE, so an incoming channel uses up an activation until its slot
// is freed.
uint8_t active_incoming(const AvInstance *av)
{
    uint8_t n = 0;
    for (const AvConnection &c : av->connections)
        if (c.state != AV_CONN_FREE && c.incoming)
            n++;
    return n;
}

uint32_t activations(const AvInstance *av)
{
    uint32_t n = 0;
    for (uint8_t c : av->roleCounts)
        n += c;
    return n;
}

void result_cfm(AvInstance *av, PrimType type, uint8_t result)
{
    AvResultCfm *m = (AvResultCfm *)sched_zalloc(sizeof(AvResultCfm));
    m->type = type;
    m->result = result;
    avSendToApp(av, m);
}

// The confirm handler learns the role only from roleInProgress, and retry_fired reads
// unregistering to choose which request to repeat.
void register_record(AvInstance *av, uint16_t role)
{
    uint16_t length = 0;
    uint8_t *record = avBuildServiceRecord(role, AV_PROVIDER_NAME_DEFAULT, &length);
    if (record == nullptr)
        return;
    av->roleInProgress = role;
    av->unregistering = 0;
    avSendCm(cmBuildSdsRegisterReq(avQueue, record, length));
}

void unregister_record(AvInstance *av, uint16_t role)
{
    av->roleInProgress = role;
    av->unregistering = 1;
    avSendCm(cmBuildSdsUnregisterReq(avQueue, av->recordHandles[role]));
}

// Compares av with avInst before reading through it, so a pointer to an instance already torn down
// is ignored.
void retry_fired(uint16_t, void *ptr)
{
    AvInstance *av = (AvInstance *)ptr;
    if (av == nullptr || av != avInst)
        return;
    av->retryTimer = TIMER_ID_NONE;
    if (av->unregistering)
        unregister_record(av, av->roleInProgress);
    else
        register_record(av, av->roleInProgress);
}

// Another attempt 0.5 s later while retries are left; false when none is.
bool retry_later(AvInstance *av)
{
    if (av->registerRetries >= AV_REGISTER_RETRIES) {
        av->registerRetries = 0;
        return false;
    }
    av->registerRetries++;
    av->retryTimer = sched_add_timer(AV_REGISTER_RETRY_US, retry_fired, 0, av);
    return true;
}

} // namespace

// Measures first, then fills one allocation that the caller owns. An A2DP role with the default
// provider takes 42 + 6 + 10 + 24 = 82 bytes, a VDP role 76. A role out of range gives null and
// leaves length untouched.
uint8_t *avBuildServiceRecord(uint16_t role, const char *provider, uint16_t *length)
{
    if (role >= AV_ROLE_COUNT)
        return nullptr;
    const RoleRecord &r = kRoles[role];
    uint32_t size = sizeof(kRecordHead) + (r.features ? sizeof(kFeatures) : 0) +
                    put_text(nullptr, 0x0102, provider ? provider : "") + put_text(nullptr, 0x0100, AV_SERVICE_NAME);
    uint8_t *out = (uint8_t *)sched_alloc(size);
    memcpy(out, kRecordHead, sizeof(kRecordHead));
    out[CLASS_AT] = (uint8_t)(r.serviceClass >> 8);
    out[CLASS_AT + 1] = (uint8_t)r.serviceClass;
    out[PROFILE_AT] = (uint8_t)(r.profile >> 8);
    out[PROFILE_AT + 1] = (uint8_t)r.profile;
    out[PROFILE_VERSION_AT] = (uint8_t)(r.profileVersion >> 8);
    out[PROFILE_VERSION_AT + 1] = (uint8_t)r.profileVersion;
    uint32_t pos = sizeof(kRecordHead);
    if (r.features) {
        memcpy(out + pos, kFeatures, sizeof(kFeatures));
        pos += sizeof(kFeatures);
    }
    pos += put_text(out + pos, 0x0102, provider ? provider : "");
    pos += put_text(out + pos, 0x0100, AV_SERVICE_NAME);
    *length = (uint16_t)pos;
    return out;
}

bool avAnyRecord(const AvInstance *av)
{
    for (uint32_t h : av->recordHandles)
        if (h != 0)
            return true;
    return false;
}

// Reads the handles, not the counts, so a new handle must be stored before this runs. 0x110D wins
// when A2DP and VDP records are both present.
void avPostConnectAble(AvInstance *av)
{
    const uint32_t *h = av->recordHandles;
    uint32_t classBits = ((h[AV_ROLE_A2DP_SOURCE] || h[AV_ROLE_VDP_SOURCE]) ? AV_COD_SERVICE_SOURCE : 0) |
                         ((h[AV_ROLE_A2DP_SINK] || h[AV_ROLE_VDP_SINK]) ? AV_COD_SERVICE_SINK : 0);
    uint16_t uuid = (h[AV_ROLE_A2DP_SOURCE] || h[AV_ROLE_A2DP_SINK]) ? 0x110D : 0x1305;
    avSendCm(cmBuildL2caConnectAbleReq(avQueue, AV_PSM, classBits, av->incomingSecurity, uuid));
}

// Keeps at most one accept posted. With 2 activations and 1 incoming connection it posts another;
// with 2 and 2 it does nothing.
void avArmConnectAble(AvInstance *av)
{
    if (av->connectAbleOutstanding || activations(av) <= active_incoming(av))
        return;
    avPostConnectAble(av);
    av->connectAbleOutstanding = 1;
}

void avActivateReqHandler(AvInstance *av, void *msg)
{
    const AvActivateReq *m = (const AvActivateReq *)msg;
    av->appQueue = m->appQueue;
    if (m->role >= AV_ROLE_COUNT) {
        result_cfm(av, AV_ACTIVATE_CFM, AV_RESULT_INVALID_ROLE);
        return;
    }
    if (av->recordHandles[m->role] != 0) {
        av->roleCounts[m->role]++;
        avArmConnectAble(av);
        result_cfm(av, AV_ACTIVATE_CFM, 0);
        avSendStreamState(av, 0, AV_ACTIVATE_CFM, m->role);
        return;
    }
    av->registerRetries = 0;
    register_record(av, m->role);
}

void avSdsRegisterCfmHandler(AvInstance *av, void *msg)
{
    const CmSdsRegisterCfm *m = (const CmSdsRegisterCfm *)msg;
    if (av->state == AV_STATE_CLOSING) {
        // Nothing may stay registered after a cleanup.
        if (m->result == 0)
            avSendCm(cmBuildSdsUnregisterReq(avQueue, m->handle));
        return;
    }
    uint16_t role = av->roleInProgress;
    if (m->result != 0) {
        if (!retry_later(av))
            result_cfm(av, AV_ACTIVATE_CFM, AV_RESULT_RECORD_FAILED);
        return;
    }
    av->registerRetries = 0;
    // Handle and count must be in place before the accept is armed, since both feed into it.
    av->recordHandles[role] = m->handle;
    av->roleCounts[role]++;
    avArmConnectAble(av);
    result_cfm(av, AV_ACTIVATE_CFM, 0);
    avSendStreamState(av, 0, AV_ACTIVATE_CFM, role);
}

// Looks the role up by handle, because avRemoveAllRecords sends several requests in a row and
// roleInProgress then names only the last. Without a match roleInProgress is used.
void avSdsUnregisterCfmHandler(AvInstance *av, void *msg)
{
    const CmSdsUnregisterCfm *m = (const CmSdsUnregisterCfm *)msg;
    uint16_t role = av->roleInProgress;
    for (uint16_t r = 0; r < AV_ROLE_COUNT; r++)
        if (av->recordHandles[r] != 0 && av->recordHandles[r] == m->handle)
            role = r;
    if (m->result != 0) {
        av->roleInProgress = role;
        av->unregistering = 1;
        // Once the retries are used up the handle stays, so a later activation of the role only
        // counts up.
        if (!retry_later(av))
            av->unregistering = 0;
        return;
    }
    av->registerRetries = 0;
    av->unregistering = 0;
    if (role < AV_ROLE_COUNT)
        av->recordHandles[role] = 0;
}

void avDeactivateReqHandler(AvInstance *av, void *msg)
{
    uint16_t role = ((const AvDeactivateReq *)msg)->role;
    if (role >= AV_ROLE_COUNT || av->roleCounts[role] == 0) {
        result_cfm(av, AV_DEACTIVATE_CFM, AV_RESULT_INVALID_ROLE);
        return;
    }
    // The count has not dropped yet, hence the + 1. With 2 activations and 1 incoming connection
    // the posted accept becomes surplus and is withdrawn; with 3 and 1 it is still needed.
    if (av->connectAbleOutstanding && active_incoming(av) + 1u >= activations(av)) {
        // Answered when the withdrawal is confirmed.
        av->deactivating = (uint8_t)(role + 1);
        avSendCm(cmBuildL2caCancelConnectAbleReq(avQueue, AV_PSM));
    } else {
        result_cfm(av, AV_DEACTIVATE_CFM, 0);
        avSendStreamState(av, 0, AV_DEACTIVATE_CFM, role);
    }
    av->roleCounts[role]--;
    if (av->roleCounts[role] == 0) {
        av->registerRetries = 0;
        unregister_record(av, role);
    }
}

void avCancelConnectAbleCfmHandler(AvInstance *av, void *msg)
{
    const CmL2caCancelConnectAbleCfm *m = (const CmL2caCancelConnectAbleCfm *)msg;
    if (m->psm != AV_PSM)
        return;
    if (m->result == 0)
        av->connectAbleOutstanding = 0;
    // Holds the role plus 1, so that role 0 differs from nothing pending.
    if (av->deactivating) {
        uint16_t role = (uint16_t)(av->deactivating - 1);
        av->deactivating = 0;
        result_cfm(av, AV_DEACTIVATE_CFM, m->result == 0 ? 0 : AV_RESULT_CANCELLED);
        avSendStreamState(av, 0, AV_DEACTIVATE_CFM, role);
    }
    // An activation that came in during the withdrawal was held off by connectAbleOutstanding and
    // gets its accept here.
    if (av->state == AV_STATE_READY)
        avArmConnectAble(av);
}

// Drops the counts at once, but each handle stays until its unregister confirm clears it, so
// avAnyRecord shows whether removals are still pending. connectAbleOutstanding likewise waits for
// its own confirm.
void avRemoveAllRecords(AvInstance *av)
{
    if (!avAnyRecord(av))
        return;
    if (av->connectAbleOutstanding)
        avSendCm(cmBuildL2caCancelConnectAbleReq(avQueue, AV_PSM));
    for (uint16_t r = 0; r < AV_ROLE_COUNT; r++) {
        av->roleCounts[r] = 0;
        if (av->recordHandles[r] != 0)
            unregister_record(av, r);
    }
}
