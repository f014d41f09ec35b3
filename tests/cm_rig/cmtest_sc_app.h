// The stand-in's part of the security application and of the device
// search: how the record writes the security controller's and the search
// manager's upstream messages.
#pragma once

#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"
#include "tests/dm_rig/standin_prim_table.h"

// The record's rows of SC_PRIM.
const StandinPrimTable &cmtestScPrimTable();

// The record's rows of SD_PRIM.
const StandinPrimTable &cmtestSdPrimTable();
