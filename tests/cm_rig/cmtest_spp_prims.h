// The stand-in's part of the SPP application: how the record writes the SPP
// manager's answers.
#pragma once

#include "stack/common/bd_addr.h"
#include "tests/dm_rig/standin_prim_table.h"

const StandinPrimTable &cmtestSppPrimTable();
// Lines the table cannot express: the entries of a service-name list.
void cmtestSppRecordExtra(const char *queue, const void *prim);
