// The device search of the device-management application: two inquiry
// passes over the search manager, one "QA" line per new device and one
// "QC" line per search. The search functions of apps/pbap_app.h are here.
#pragma once

#include "apps/pbap_inst.h"

enum {
    SEARCH_STATE_IDLE = 0,
    SEARCH_STATE_FIRST = 1,
    SEARCH_STATE_SECOND = 2,
};

// The SD_PRIM branch of the task handler; the handler frees the payload
// itself, this frees what the payload owns.
void pbap_sd_handler(PbapInst *inst, void *payload);

// SEARCH_STATE_*, 0 without an instance.
int searchGetState();
