// Not built yet: the ACL side's functions answer as if no link existed and free what they own.
#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "stack/dm/dm_acl.h"

namespace {

// Gives the ACL entry points bodies that do no link work: no record is created, no command is sent
// and no request is answered. Primitives handed in are freed through drop, and messages waiting
// for the task are emptied by drain, so neither piles up. Many entry points also log their own
// name, while the reset, activity and cache ones stay silent.
void not_built(const char *fn) { DLOGE("%s error: ACL side not built\n", fn); }

// Takes ownership of prim, which may be null; the caller must not touch it afterwards.
void drop(const char *fn, void *prim)
{
    not_built(fn);
    if (prim)
        pfree(prim);
}

// Takes messages until the queue reports empty. A message may carry no payload, hence the test
// before the free.
void drain(QueueId q)
{
    MsgClass cls = 0;
    void *payload = nullptr;
    while (sched_take_message(q, &cls, &payload))
        if (payload)
            pfree(payload);
}

} // namespace

// Callers always get null here, the same result as when no record can be had.
DmAclRecord *dmAclOpen(const BdAddr *, uint8_t, const DmSecurityInfo *) { not_built(__func__); return nullptr; }
void dmAclRelease(const BdAddr *, uint8_t, uint8_t) { not_built(__func__); }
void dm_acl_force_close(const BdAddr *, uint8_t) { not_built(__func__); }
void dmAclReset() {}
void dmAclDeinit() {}
void dmAclActivity(uint16_t) {}
void dmAclEngine(DmAclRecord *) {}
void dmAclHandler(void *prim) { drop(__func__, prim); }
void dmAclModeRequest(void *prim) { drop(__func__, prim); }
void dmAclSwitchRoleReq(void *prim) { drop(__func__, prim); }
void dmAclWriteLinkPolicyReq(void *prim) { drop(__func__, prim); }
void dmAclPowerTableReq(void *prim) { drop(__func__, prim); }
void dmAclDetachReq(void *prim) { drop(__func__, prim); }
// The queue drained is that of the task now running, so this must be called from the ACL task
// itself.
void dmAclTaskHandler(void **) { not_built(__func__); drain(sched_running_task()); }
void dmAclTaskDeinit(void **) {}
void dm_acl_hci_conn_request(const HciEvConnRequest *) { not_built(__func__); }
void dm_acl_hci_connect_success(const HciEvConnComplete *) { not_built(__func__); }
void dm_acl_hci_connect_failure(uint8_t, const BdAddr *) { not_built(__func__); }
void dm_acl_hci_disconnect_success(uint16_t, uint8_t) { not_built(__func__); }
void dm_acl_hci_disconnect_failure(uint16_t, uint8_t) { not_built(__func__); }
void dm_acl_hci_role_change(uint8_t, const BdAddr *, uint8_t) { not_built(__func__); }
void dm_acl_hci_mode_change(uint16_t, uint8_t, uint8_t, uint16_t) { not_built(__func__); }
void dm_acl_hci_remote_features(uint16_t, const uint8_t *) {}
int dm_acl_hci_ext_features(const HciEvRemoteExtFeatures *) { return 0; }
void dm_acl_hci_host_features(const BdAddr *, const uint8_t *) {}
void dm_acl_hci_completed_packets(HciEvNumCompletedPkts *ev)
{
    not_built(__func__);
    // The loop variable is a reference to the pointer, so clearing it changes the event itself and
    // a later owner of the event cannot free the block again. The event structure is left to the
    // caller.
    for (HciEvCompletedPair *&b : ev->blocks) {
        if (b)
            pfree(b);
        b = nullptr;
    }
}
void dm_acl_create_connection_cancel_done(uint8_t, const BdAddr *) { not_built(__func__); }
void dm_acl_auth_enable_done(uint8_t, uint8_t) { not_built(__func__); }
void dmAclCacheUpdate(const BdAddr *, uint8_t, uint8_t, uint16_t) {}
void dmAclCacheWriteOffset(const BdAddr *, uint16_t) {}
