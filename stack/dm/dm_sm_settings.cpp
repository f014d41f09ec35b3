// The security manager's settings: the security mode with the commands
// that change it, the simple pairing configuration with its debug mode, and
// the completions of those commands.
#include <cstring>

#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_sm_internal.h"

namespace {

// ---- security mode ------------------------------------------------------------------

void send_mode_cfm(uint8_t success)
{
    DmSmSetSecurityModeCfm *p =
        static_cast<DmSmSetSecurityModeCfm *>(dmNewUp(DM_SM_SET_SECURITY_MODE_CFM, sizeof(DmSmSetSecurityModeCfm)));
    p->success = success;
    // Reports the mode in force, not the one asked for, so a refused caller learns where it
    // stands.
    p->mode = dmSm.mode;
    p->encryption = dmSm.mode3Encryption;
    dmSendUp(p);
    // Ends the change. Until the next request the mode completions below are ignored or, for
    // Authentication Enable, passed to the ACL side.
    dmSm.modeChangePending = 0;
}

} // namespace

void dmSmSetSecurityMode(uint8_t mode, uint8_t encryption)
{
    // Mode 3 also has to match in encryption, unless encryption is wanted and the controller lacks
    // it: in mode 3 with encryption 0, a request for 3 with 1 then succeeds and confirms 0.
    if (dmSm.mode == mode &&
        (mode != 3 || dmSm.mode3Encryption == encryption || (encryption && !dmCtrl.encryptionSupported))) {
        send_mode_cfm(1);
        return;
    }
    if (dmSm.mode == 4) {
        // Simple pairing, once on, stays on.
        send_mode_cfm(0);
        return;
    }
    // The wanted values wait here while the controller is asked; dmSm.mode changes only when the
    // completions arrive.
    dmSm.requestedMode = mode;
    dmSm.requestedEncryption = encryption;
    dmSm.modeChangePending = 1;
    if (mode == 3) {
        // Already in mode 3, only the encryption can differ. Coming from another mode,
        // authentication goes on first and dm_sm_auth_enable_done adds the encryption write if it
        // is needed.
        if (dmSm.mode == 3)
            dmHciWriteEncryptionMode(encryption);
        else
            dmHciWriteAuthEnable(1);
    } else if (mode == 4) {
        dmHciWriteSspMode(1);
    } else if (dmSm.mode == 3) {
        dmHciWriteAuthEnable(0);
    } else {
        // Neither the old nor the new mode needs a controller command, so the change takes effect
        // at once.
        dmSm.mode = mode;
        send_mode_cfm(1);
    }
}

namespace {

// ---- simple pairing configuration ------------------------------------------------------

void send_ssp_config_cfm(uint8_t status)
{
    DmSmSspConfigCfm *p = static_cast<DmSmSspConfigCfm *>(dmNewUp(DM_SM_SSP_CONFIG_CFM, sizeof(DmSmSspConfigCfm)));
    p->status = status;
    p->level = dmSm.sspLevel;
    p->flags = (uint16_t)(dmSm.sspFlags & (uint16_t)~DM_SSP_BOND_DELETE_PENDING);
    dmSendUp(p);
}

// The debug bit follows the controller: it changes when the controller
// has taken the new debug mode.
uint8_t s_debugWanted = 0;

} // namespace

void dmSmSspConfig(const DmSmSspConfigReq *req)
{
    // Two bits are not the caller's to set directly: the pending key delete, and the debug mode as
    // the controller last took it.
    uint16_t keep = dmSm.sspFlags & (DM_SSP_BOND_DELETE_PENDING | DM_SSP_DEBUG_MODE);
    uint16_t wanted = req->flags & (uint16_t)~DM_SSP_BOND_DELETE_PENDING;
    dmSm.sspLevel = req->level;
    dmSm.sspFlags = (uint16_t)((wanted & (uint16_t)~DM_SSP_DEBUG_MODE) | keep);
    // True when the wanted debug bit differs from the one in force. The confirmation then waits
    // for dm_sm_ssp_debug_mode_done, while the level and the other flags already apply.
    if ((wanted ^ dmSm.sspFlags) & DM_SSP_DEBUG_MODE) {
        s_debugWanted = (wanted & DM_SSP_DEBUG_MODE) ? 1 : 0;
        dmHciWriteSspDebugMode(s_debugWanted);
        return;
    }
    send_ssp_config_cfm(0);
}

// ---- command answers ----------------------------------------------------------------------

int dm_sm_delete_stored_key_done(uint8_t, uint16_t)
{
    // The return value tells the caller whether the completion belonged to a bonding; the flag is
    // cleared, so it is claimed once.
    if (!(dmSm.sspFlags & DM_SSP_BOND_DELETE_PENDING))
        return 0;
    dmSm.sspFlags &= (uint16_t)~DM_SSP_BOND_DELETE_PENDING;
    return 1;
}

void dm_sm_auth_enable_done(uint8_t status, uint8_t value)
{
    if (!dmSm.modeChangePending) {
        dm_acl_auth_enable_done(status, value);
        return;
    }
    if (status != 0) {
        send_mode_cfm(0);
        return;
    }
    if (dmSm.requestedMode == 4) {
        // Authentication Enable went off on the way from mode 3 to 4.
        dmSm.mode = 4;
        send_mode_cfm(1);
        return;
    }
    dmSm.mode = dmSm.requestedMode;
    // Mode 3 is in force before encryption is settled. If the encryption write then fails, the
    // confirmation carries success 0 together with mode 3.
    if (dmSm.mode == 3 && dmSm.requestedEncryption != dmSm.mode3Encryption)
        dmHciWriteEncryptionMode(dmSm.requestedEncryption);
    else
        send_mode_cfm(1);
}

void dm_sm_encryption_mode_done(uint8_t status, uint8_t)
{
    if (!dmSm.modeChangePending)
        return;
    if (status != 0) {
        send_mode_cfm(0);
        return;
    }
    dmSm.mode3Encryption = dmSm.requestedEncryption;
    send_mode_cfm(1);
}

void dm_sm_ssp_mode_done(uint8_t status)
{
    if (!dmSm.modeChangePending)
        return;
    if (status != 0) {
        send_mode_cfm(0);
        return;
    }
    // Mode 3 has authentication enabled, which must go off first. requestedMode is still 4, so
    // dm_sm_auth_enable_done finishes the change.
    if (dmSm.mode == 3) {
        dmHciWriteAuthEnable(0);
        return;
    }
    dmSm.mode = 4;
    send_mode_cfm(1);
}

void dm_sm_ssp_debug_mode_done(uint8_t status)
{
    // A failure leaves the debug bit as it was, and the confirmation goes up either way.
    if (status == 0) {
        if (s_debugWanted)
            dmSm.sspFlags |= DM_SSP_DEBUG_MODE;
        else
            dmSm.sspFlags &= (uint16_t)~DM_SSP_DEBUG_MODE;
    }
    send_ssp_config_cfm(status);
}

void dm_sm_read_local_oob_done(uint8_t status, const HciRetLocalOob *ret)
{
    DmSmReadLocalOobDataCfm *p =
        static_cast<DmSmReadLocalOobDataCfm *>(dmNewUp(DM_SM_READ_LOCAL_OOB_DATA_CFM, sizeof(DmSmReadLocalOobDataCfm)));
    p->status = status;
    if (status == 0 && ret) {
        // The two 16-byte values live in their own allocations, made only when the controller
        // delivered them.
        p->hashC = static_cast<uint8_t *>(sched_alloc(16));
        p->randR = static_cast<uint8_t *>(sched_alloc(16));
        memcpy(p->hashC, ret->hashC, 16);
        memcpy(p->randR, ret->randR, 16);
    }
    dmSendUp(p);
}
