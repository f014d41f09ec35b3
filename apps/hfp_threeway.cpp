// Second calls (waiting, held, conference). Until their resolution is
// built there is no second-call state to clear and no timer to cancel.
#include "apps/hfp_handlers.h"
#include "apps/hfp_inst.h"

void OtherCallFunc(uint16_t, void *) {}

void hfp_threeway_cancel_timers_locked() {}
