// A slot's SCO link ends with the slot.
#include "drivers/profile_managers/connection_manager/cm_rfc_internal.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"

void cmRfcScoRelease(CmData *cm, theLogicalLink *slot)
{
    cmScoLinkClear(cm, &slot->sco);
}
