// Controller initialisation after the bring-up: buffer sizes, the host's
// own buffers, the local features (packet types and feature level), the
// event mask of the newer controller, and until the patch download starts a
// 100 ms chip-activity timer that toggles the controller's enable line.
// Also the controller version level and its event mask.
#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "platform/bt_power.h"
#include "stack/dm/dm_acl.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_lib.h"
#include "transport/bringup.h"

namespace {

// Takes the controller from power-up to the point where L2CAP and the DM user can work with it,
// keeping all progress in the shared dmCtrl record. dmChipTimerStart resets that record and arms a
// tick; the tick polls the patch state and calls dmControllerInit once the patch is done. The
// commands queued there are answered later: dmReadBufferSizeDone stores the buffer figures and
// sends the ready messages, dmLocalFeaturesDone fills the flags that dmSetBtVersionReq checks. A
// level change stays noted in requestedLevel from its Set Event Mask until dmSetEventMaskDone.
constexpr uint8_t LEVEL_NONE = 0xFF;
constexpr uint8_t STATUS_UNSUPPORTED = 0x11;

// Leaves chipTimer at TIMER_ID_NONE whether or not a timer was running, so calling it twice does
// no harm.
void cancel_chip_timer()
{
    if (dmCtrl.chipTimer != TIMER_ID_NONE)
        sched_cancel_timer(dmCtrl.chipTimer, nullptr, nullptr);
    dmCtrl.chipTimer = TIMER_ID_NONE;
}

void send_event_mask(uint32_t low, uint32_t high)
{
    DmSetEventMaskReq *p = static_cast<DmSetEventMaskReq *>(sched_zalloc(sizeof(DmSetEventMaskReq)));
    // Set Event Mask: command group 3 shifted left by 10 gives 0x0C00, plus command 1.
    p->hdr.opcode = 0x0C01;
    p->maskLow = low;
    p->maskHigh = high;
    dmSendHciCommand(p);
}

void answer_level(uint8_t status)
{
    DmSetBtVersionCfm *p = static_cast<DmSetBtVersionCfm *>(dmNewUp(DM_SET_BT_VERSION_CFM, sizeof(DmSetBtVersionCfm)));
    // Reports the level in force, not the one asked for; after a refusal the user therefore sees
    // the unchanged level next to the status.
    p->level = BT_Version;
    p->status = status;
    dmSendUp(p);
}

void post_l2cap(void *prim)
{
    // The primitive is taken over in both cases: without a registered L2CAP queue it is freed
    // here, so callers must not touch it afterwards.
    if (dmL2capQueue == QUEUE_ID_NONE) {
        pfree(prim);
        return;
    }
    static_cast<PrimHeader *>(prim)->queueId = dmL2capQueue;
    sched_post_message(dmL2capQueue, CLASS_DM, prim);
}

void send_l2cap_buffer_ind()
{
    DmL2capBufferInd *p = static_cast<DmL2capBufferInd *>(sched_zalloc(sizeof(DmL2capBufferInd)));
    p->type = DM_L2CAP_BUFFER_IND;
    p->aclLength = dmCtrl.aclBufferLength;
    p->aclCount = dmCtrl.aclBufferCount;
    post_l2cap(p);
}

void send_l2cap_register_cfm()
{
    DmL2capRegisterCfm *p = static_cast<DmL2capRegisterCfm *>(sched_zalloc(sizeof(DmL2capRegisterCfm)));
    p->type = DM_L2CAP_REGISTER_CFM;
    post_l2cap(p);
}

} // namespace

void dmChipTimerStart()
{
    dmCtrl.aclBufferLength = 0;
    dmCtrl.aclBufferCount = 0;
    dmCtrl.stackReady = 0;
    dmCtrl.l2capTold = 0;
    dmCtrl.initStarted = 0;
    // Must be 0xFF and not 0, because dmSetEventMaskDone takes any other value for an outstanding
    // level change.
    dmCtrl.requestedLevel = LEVEL_NONE;
    cancel_chip_timer();
    dmCtrl.chipTimer = sched_add_timer(DM_CHIP_TIMER_US, timed_Chip_Active, 0, nullptr);
}

void timed_Chip_Active(uint16_t, void *)
{
    // The timer that just fired is spent. Its id is dropped first so that cancel_chip_timer,
    // reached through dmControllerInit, does not cancel it again.
    dmCtrl.chipTimer = TIMER_ID_NONE;
    int state = g_patchState;
    DLOGD("%s %s: %d\n", __func__, "g_patchState", state);
    if (state == PATCH_DONE) {
        if (!dmCtrl.initStarted)
            dmControllerInit(1);
        return;
    }
    if (state == PATCH_NOT_STARTED) {
        DLOGD("%s Because Cur patch idle , so control reset io %d\n", __func__, dmCtrl.enablePhase);
        // One write per tick: phase 0 writes 0 and sets phase 1, the next tick writes 1 and sets
        // phase 0. Each level lasts 100 ms, a full cycle 200 ms.
        if (dmCtrl.enablePhase == 1) {
            DLOGE("rwrite /sys/class/sensor_i2c/bt 1\n");
            plat_bt_power_write(1);
            dmCtrl.enablePhase = 0;
        } else {
            DLOGD("rwrite /sys/class/sensor_i2c/bt 0\n");
            plat_bt_power_write(0);
            dmCtrl.enablePhase = 1;
        }
    }
    // Reached in each state but PATCH_DONE, so polling goes on while a download runs, only without
    // toggling the line.
    dmCtrl.chipTimer = sched_add_timer(DM_CHIP_TIMER_US, timed_Chip_Active, 0, nullptr);
}

void dmControllerInit(int flag)
{
    // Flag 0 sends nothing; it only reopens the sequence, which otherwise runs once until
    // initStarted is cleared.
    if (flag == 0) {
        dmCtrl.initStarted = 0;
        return;
    }
    if (dmCtrl.initStarted)
        return;
    cancel_chip_timer();
    dmHciWriteErroneousDataReporting(1);
    dmHciReadBufferSize();
    dmHciHostBufferSize(DM_HOST_ACL_LENGTH, DM_HOST_SCO_LENGTH, DM_HOST_ACL_COUNT, DM_HOST_SCO_COUNT);
    dmHciReadLocalFeatures();
    if (g_chipVersion == CHIP_VERSION_B)
        dmSendSetEventMaskReq(DM_EVENT_MASK_LOW, DM_EVENT_MASK_HIGH_CHIP_B);
    dmCtrl.initStarted = 1;
}

void dmReadBufferSizeDone(const HciRetBufferSize *ret)
{
    // Stored before any message goes out, since send_l2cap_buffer_ind copies the figures from
    // dmCtrl.
    dmCtrl.aclBufferLength = ret->aclLen;
    dmCtrl.aclBufferCount = ret->aclCount;
    dmCtrl.stackReady = 1;
    // The register confirmations go out on the first answer after dmChipTimerStart only, the
    // buffer figures on each answer. A user that registered too early gets its delayed
    // confirmation here.
    if (!dmCtrl.l2capTold) {
        send_l2cap_register_cfm();
        if (dmUser != QUEUE_ID_NONE) {
            DmRegisterCfm *p = static_cast<DmRegisterCfm *>(dmNewUp(DM_REGISTER_CFM, sizeof(DmRegisterCfm)));
            dmSendUp(p);
        }
        dmCtrl.l2capTold = 1;
    }
    send_l2cap_buffer_ind();
}

void dmTellL2capReady()
{
    send_l2cap_register_cfm();
    send_l2cap_buffer_ind();
}

void dmLocalFeaturesDone(const uint8_t f[8])
{
    dmCtrl.roleSwitchSupported = (f[0] & 0x20) ? 1 : 0;
    dmCtrl.encryptionSupported = (f[0] & 0x04) ? 1 : 0;
    dmCtrl.nonFlushableSupported = (f[6] & 0x40) ? 1 : 0;
    // All bits of each mask are required: 0x59 in f[6] passes, 0x51 fails because bit 3 is
    // missing.
    dmCtrl.features21 = (f[6] & 0x59) == 0x59 && (f[5] & 0x06) == 0x06 && (f[7] & 0x03) == 0x03;
    // Starts from the types that need no feature bit and adds the others. With f[0] = 0x03 and
    // f[1] = 0x30 the result is 0xCCF8, the same as DM_PACKET_TYPES_START.
    uint16_t types = 0x0038;
    if (f[0] & 0x01)
        types |= 0x0C00;
    if (f[0] & 0x02)
        types |= 0xC000;
    if (f[1] & 0x10)
        types |= 0x0040;
    if (f[1] & 0x20)
        types |= 0x0080;
    dmCtrl.packetTypes = types;
}

void dmSetBtVersionReq(const DmSetBtVersionReq *prim)
{
    // Level 0 stands for the current level, so its event mask is written again. Level 2 without
    // the feature set, and levels above 2, are refused at once and nothing is sent.
    uint8_t level = prim->level == 0 ? BT_Version : prim->level;
    if (level == 1) {
        dmCtrl.requestedLevel = level;
        send_event_mask(DM_EVENT_MASK_LOW, DM_EVENT_MASK_HIGH_LEVEL1);
    } else if (level == 2 && dmCtrl.features21) {
        dmCtrl.requestedLevel = level;
        send_event_mask(DM_EVENT_MASK_LOW, DM_EVENT_MASK_HIGH_LEVEL2);
    } else {
        answer_level(STATUS_UNSUPPORTED);
    }
}

int dmSetEventMaskDone(uint8_t status)
{
    if (dmCtrl.requestedLevel == LEVEL_NONE)
        return 0;
    // Has to come before requestedLevel is cleared and before answer_level, which reads
    // BT_Version. On failure the old level stays.
    if (status == 0)
        BT_Version = dmCtrl.requestedLevel;
    dmCtrl.requestedLevel = LEVEL_NONE;
    answer_level(status);
    return 1;
}

void dmSetHostFlowControl(void *prim)
{
    // Read before sending, because dmSendHciCommand takes the primitive over. L2CAP is told right
    // after the hand-over, without waiting for the controller's answer.
    uint8_t value = static_cast<DmSetHostFlowControlReq *>(prim)->value;
    dmSendHciCommand(prim);
    dmSendL2capHostFlowInd(value);
}

void dmSendL2capHostFlowInd(uint8_t value)
{
    DmL2capHostFlowInd *p = static_cast<DmL2capHostFlowInd *>(sched_zalloc(sizeof(DmL2capHostFlowInd)));
    p->type = DM_L2CAP_HOST_FLOW_IND;
    p->value = value;
    post_l2cap(p);
}

int dmStackReady()
{
    return dmCtrl.stackReady;
}

uint8_t dmBtVersionLevel()
{
    return BT_Version;
}
