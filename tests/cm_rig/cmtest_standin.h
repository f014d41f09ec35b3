// The connection-manager test build's stand-in for the tasks not built yet
// (profile managers, search manager, applications): one scripted task on all
// their rows. A request line names the queue it comes from and a CM_PRIM or
// SC_PRIM request; every message those queues receive is recorded, a line
// each, with the receiving queue's name.
#pragma once

#include <string>

#include "drivers/scheduler/sched.h"
#include "tests/dm_rig/standin_args.h"

// Task entry points of the stand-in rows (the first row also starts the
// socket and the record).
void cmtestStandinInit(void **inst);
void cmtestStandinDeinit(void **inst);
void cmtestStandinHandler(void **inst);

// The queue of a row of the task table by its name ("pbapApp"), or QUEUE_ID_NONE.
QueueId cmtestQueueByName(const std::string &name);
const char *cmtestQueueName(QueueId queue);

// Carries out one request line "<request> queue=<row> field=value ...";
// "" on success, else the reason (nothing is posted then).
std::string cmtestRequest(const std::string &line);

struct StandinPrimTable;
// The AVRCP answers' rows, and the stand-in's handling of an AVRCP_PRIM
// message it received (metadata answers decoded into the record; freed).
const StandinPrimTable &cmtestAvrcpPrimTable();
void cmtestAvrcpAnswer(const char *queue, void *payload);

// With the phone-book client's streaming on: takes a pulled part (checked,
// counted, the next asked for) and reports true when the part is not to be
// recorded.
bool cmtestPacStreamed(const void *payload);

// 1 when the A2DP application runs in its own row (CMTEST_A2DP_APP=1).
bool cmtestA2dpAppWanted();
// The first application row the stand-in keeps, for requests of its own.
const char *cmtestProbeRow();
