/*
 * Keeps messages in arrival order in a chain of ten-entry blocks. Saving appends to the last block
 * and adds a new one when that is full; taking removes from the front of the first. Payload
 * pointers are stored as given, so ownership moves with them.
 */
#include "profiles/msg_save_queue.h"

#include <cstring>

static MsgSaveBlock *newBlock()
{
    MsgSaveBlock *b = (MsgSaveBlock *)sched_zalloc(sizeof(MsgSaveBlock));
    b->capacity = MSG_SAVE_BLOCK_ENTRIES;
    return b;
}

MsgSaveBlock *msgSaveQueuePut(MsgSaveQueue *queue, MsgClass cls, void *payload)
{
    MsgSaveBlock *b;
    if (*queue == nullptr) {
        b = newBlock();
        *queue = b;
    } else {
        b = *queue;
        while (b->next != nullptr)
            b = b->next;
        if (b->count >= b->capacity) {
            b->next = newBlock();
            b = b->next;
        }
    }
    b->entries[b->count].cls = cls;
    b->entries[b->count].payload = payload;
    b->count++;
    return b;
}

int msgSaveQueueTake(MsgSaveQueue *queue, MsgClass *cls, void **payload)
{
    MsgSaveBlock *b = *queue;
    if (b == nullptr)
        return 0;
    if (cls != nullptr)
        *cls = b->entries[0].cls;
    if (payload != nullptr)
        *payload = b->entries[0].payload;
    b->count--;
    // An emptied block is unlinked at once. Every block in the chain therefore holds at least one
    // entry, which lets the next take read entries[0] without checking count.
    if (b->count == 0) {
        *queue = b->next;
        pfree(b);
    } else {
        memmove(&b->entries[0], &b->entries[1], b->count * sizeof(MsgSaveEntry));
    }
    return 1;
}

uint32_t msgSaveQueueRepostAll(MsgSaveQueue *queue, QueueId dest)
{
    uint32_t posted = 0;
    while (*queue != nullptr) {
        MsgSaveBlock **link = queue;
        while ((*link)->next != nullptr)
            link = &(*link)->next;
        MsgSaveBlock *last = *link;
        // Works from the last block's last entry backwards, freeing each block once its payloads
        // are posted.
        for (int i = (int)last->count - 1; i >= 0; i--) {
            sched_post_message(dest, last->entries[i].cls, last->entries[i].payload);
            posted++;
        }
        *link = nullptr;
        pfree(last);
    }
    return posted;
}
