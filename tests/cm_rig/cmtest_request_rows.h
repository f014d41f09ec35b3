// Request lines of the scripted stand-in, by area: each area's file adds its
// rows with one CmtestRequestRows object at namespace scope, so areas grow
// without touching one shared table.
//   static const CmtestRequestRows rows({{"cmBuildXReq", {{"addr"}, [](const StandinArgs &a, QueueId q) {...}}}});
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "drivers/scheduler/sched.h"
#include "tests/dm_rig/standin_args.h"

struct CmtestRequestRow {
    // Field names the line may carry besides "queue".
    std::vector<std::string> args;
    std::function<void(const StandinArgs &, QueueId)> run;
};

using CmtestRequestTable = std::map<std::string, CmtestRequestRow>;

struct CmtestRequestRows {
    explicit CmtestRequestRows(const CmtestRequestTable &rows);
};

// Every row added so far (filled before main runs).
const CmtestRequestTable &cmtestRequestTable();

// Posts a CM_PRIM request to the connection manager.
void cmtestToCm(void *req);

