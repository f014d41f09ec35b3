// Per-task queue of messages held back until the task's state can take
// them. The queue owns the saved payloads until they are taken out or
// re-posted; it never frees a payload itself. Scheduler thread only.
#pragma once

#include <cstdint>

#include "drivers/scheduler/sched.h"

constexpr uint16_t MSG_SAVE_BLOCK_ENTRIES = 10;

struct MsgSaveEntry {
    MsgClass cls;
    void *payload;
};

// Entries stand in order of saving from index 0.
struct MsgSaveBlock {
    uint16_t capacity; // always MSG_SAVE_BLOCK_ENTRIES
    uint16_t count;
    MsgSaveBlock *next;
    MsgSaveEntry entries[MSG_SAVE_BLOCK_ENTRIES];
};

// First block of the chain; null when empty.
typedef MsgSaveBlock *MsgSaveQueue;

// Saves {cls, payload} behind the newest entry; returns the block holding it.
MsgSaveBlock *msgSaveQueuePut(MsgSaveQueue *queue, MsgClass cls, void *payload);
// 1 and the oldest entry, or 0 when empty (outputs untouched). Either output
// may be null.
int msgSaveQueueTake(MsgSaveQueue *queue, MsgClass *cls, void **payload);
// Posts every saved message to `dest`, newest first; returns how many. The
// queue is empty afterwards.
uint32_t msgSaveQueueRepostAll(MsgSaveQueue *queue, QueueId dest);
