// The stand-in's RFCOMM side (standin_rfcomm.cpp).
#pragma once

#include "tests/dm_rig/standin_args.h"
#include "tests/dm_rig/standin_prim_table.h"

// Starts RFCOMM through its router with the stand-in as the router's user.
void standinRfcStart();
// Records one RFCOMM primitive, answers it as the connection manager would and frees it.
void standinRfcPrim(void *prim);

const StandinRequestTable &standinRfcRequests();
const StandinPrimTable &standinRfcPrimTable();
