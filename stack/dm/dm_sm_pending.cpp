// Not built yet: the security manager's functions answer nothing and free what they own.
#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_sm.h"

namespace {

// Satisfies the callers of the security manager without doing any security work: nothing is
// queued, no state is kept and no confirmation goes up. Primitives reaching dmSmHandler are logged
// and freed, controller events are at most logged, and functions with a result return 0. It
// defines the same external functions as dm_sm_requests.cpp and dm_sm_settings.cpp, dmSmInit for
// one, so a program links either this file or those two.
void not_built(const char *fn) { DLOGE("%s error: security manager not built\n", fn); }

// C++ has no zero-length arrays, so the empty table still holds one entry, and that entry names
// FSM_NO_ACTION.
const FsmTransition kNoTransitions[1] = {{0, FSM_NO_ACTION, 0}};
const FsmTransition *const kStates[2] = {kNoTransitions, kNoTransitions};
// The only action slot is null; a real action needs a function here before a transition may select
// it.
const FsmAction kActions[1] = {nullptr};

} // namespace

const FsmDef dmSmFsm = {kStates, kActions};

void dmSmInit() {}
void dmSmDeinit() {}
void dmSmHandler(void *prim)
{
    not_built(__func__);
    // The handler owns the primitive, so it is freed even though its sender gets no answer.
    dmFreeDownPrim(prim);
}
void dmSmRun(DmAclRecord *) {}
void dmSmEvent(DmAclRecord *, uint16_t, uintptr_t) {}
int dmSmKeyAcceptable(DmAclRecord *) { return 0; }
uint16_t dmSmAuthAtConnect(const BdAddr *, uint8_t, const DmSecurityInfo *) { return 0; }
void dmSmLinkReady(DmAclRecord *) {}
void dmSmConnectFailed(DmAclRecord *, uint8_t) {}
void dmSmLinkGone(DmAclRecord *) {}
void dm_sm_hci_auth_failure(uint16_t, uint8_t) { not_built(__func__); }
void dm_sm_hci_auth_success(uint16_t) { not_built(__func__); }
void dm_sm_hci_encryption_change(uint16_t, uint8_t, uint8_t) { not_built(__func__); }
void dm_sm_hci_key_refresh_complete(uint16_t, uint8_t) { not_built(__func__); }
void dm_sm_hci_pin_request(const BdAddr *) { not_built(__func__); }
void dm_sm_hci_link_key_request(const BdAddr *) { not_built(__func__); }
void dm_sm_hci_link_key_notification(const BdAddr *, const uint8_t *, uint8_t) { not_built(__func__); }
void dm_sm_hci_io_cap_request(const BdAddr *) { not_built(__func__); }
void dm_sm_hci_io_cap_response(const HciEvIoCapResponse *) { not_built(__func__); }
void dm_sm_hci_user_confirm_request(const BdAddr *, uint32_t) { not_built(__func__); }
void dm_sm_hci_user_passkey_request(const BdAddr *) { not_built(__func__); }
void dm_sm_hci_remote_oob_request(const BdAddr *) { not_built(__func__); }
void dm_sm_hci_simple_pairing_complete(uint8_t, const BdAddr *) { not_built(__func__); }
void dm_sm_hci_user_passkey_notification(const BdAddr *, uint32_t) { not_built(__func__); }
void dm_sm_hci_keypress_notification(const BdAddr *, uint8_t) { not_built(__func__); }
void dm_sm_link_key_reply_done(uint8_t, const BdAddr *) {}
// 0 leaves the completion unclaimed; the version in dm_sm_settings.cpp returns 1 when a bonding's
// key delete was pending.
int dm_sm_delete_stored_key_done(uint8_t, uint16_t) { return 0; }
void dm_sm_auth_enable_done(uint8_t, uint8_t) { not_built(__func__); }
void dm_sm_encryption_mode_done(uint8_t, uint8_t) { not_built(__func__); }
void dm_sm_ssp_mode_done(uint8_t) { not_built(__func__); }
void dm_sm_ssp_debug_mode_done(uint8_t) { not_built(__func__); }
void dm_sm_read_local_oob_done(uint8_t, const HciRetLocalOob *) { not_built(__func__); }
