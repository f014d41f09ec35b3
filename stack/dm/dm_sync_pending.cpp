// Not built yet: the synchronous side's functions refuse every link and free what they own.
#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_sync.h"

namespace {

// Refuses synchronous work without touching any state: the entry points for requests and HCI
// events log their own name through not_built and return. dmSyncHandler owns the primitive it is
// handed, so it logs and then releases it with dmFreeDownPrim. Init, reset, deinit and the
// ACL-active hook are silent no-ops, and a lookup by handle gives null whatever the handle.
void not_built(const char *fn) { DLOGE("%s error: synchronous side not built\n", fn); }

} // namespace

void dmSyncInit() {}
void dmSyncReset() {}
void dmSyncDeinit() {}
void dmSyncHandler(void *prim)
{
    not_built(__func__);
    dmFreeDownPrim(prim);
}
DmSyncRecord *dmSyncFindByHandle(uint16_t) { return nullptr; }
void dmSyncAclActive(DmAclRecord *) {}
void dm_sync_hci_conn_request(const HciEvConnRequest *) { not_built(__func__); }
void dm_sync_hci_connect_complete(const HciEvSyncConnComplete *) { not_built(__func__); }
void dm_sync_hci_connect_failed(uint8_t, const BdAddr *) { not_built(__func__); }
void dm_sync_hci_conn_changed(const HciEvSyncConnChanged *) { not_built(__func__); }
void dm_sync_hci_packet_type_changed(const HciEvPacketTypeChanged *) { not_built(__func__); }
void dm_sync_hci_disconnect_success(uint16_t, uint8_t) { not_built(__func__); }
void dm_sync_hci_disconnect_failure(uint16_t, uint8_t) { not_built(__func__); }
void dm_sync_renegotiate_failed(uint16_t, uint8_t) { not_built(__func__); }
