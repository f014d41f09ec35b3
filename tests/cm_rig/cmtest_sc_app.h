// The stand-in's part of the security application and of the search
// manager's name lookup: how the record writes the security controller's
// upstream messages, and the search manager's answer for a device it does
// not know.
#pragma once

#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"
#include "tests/dm_rig/standin_prim_table.h"

// The record's rows of SC_PRIM.
const StandinPrimTable &cmtestScPrimTable();

// A search-manager request the stand-in answers itself; true when it took
// (and freed) the message.
bool cmtestSdAnswer(MsgClass cls, void *prim);
