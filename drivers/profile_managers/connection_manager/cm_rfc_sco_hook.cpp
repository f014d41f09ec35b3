// A slot's SCO link ends with the slot. Without the SCO side no SCO link is
// ever set up on an RFCOMM link, so only the handle is reset.
#include "drivers/profile_managers/connection_manager/cm_rfc_internal.h"

void cmRfcScoRelease(CmData *, theLogicalLink *slot)
{
    slot->sco.handle = CM_SCO_HANDLE_NONE;
}
