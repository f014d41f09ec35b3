// Where an RFCOMM connection meets its data side. Until that side is in
// place nothing is held on a slot, so there is nothing to pass on or free,
// and its upstream primitives are dropped by the dispatcher's caller.
#include "drivers/profile_managers/connection_manager/cm_rfc.h"

void cmRfcDataConnected(CmData *, theLogicalLink *) {}

void cmRfcDataEventDispatch(CmData *) {}

void cmRfcDataSlotFree(CmData *, theLogicalLink *) {}
