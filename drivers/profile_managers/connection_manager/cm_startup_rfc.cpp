// Start-up hands on to RFCOMM once the controller is configured.
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_pending.h"
#include "stack/rfcomm/rfc_lib.h"

namespace {

// The value RFCOMM's init confirm echoes back.
constexpr uint16_t kRfcInitValue = 3;

} // namespace

void cmStartupRfcInit(CmData *) { rfcRouteInitReq(cmQueue, kRfcInitValue); }
