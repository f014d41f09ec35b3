// The device manager's command lists (pending, waiting, awaiting-event) and
// the internal steps of its command handling.
#pragma once

#include <cstdint>

#include "stack/dm/dm_core.h"

void dmCmdListAppend(DmCmdNode **list, void *prim);
// Unlinks the node holding `prim`; 1 when found. The primitive is not freed.
int dmCmdListRemove(DmCmdNode **list, void *prim);
// Unlinks the oldest node and returns its primitive (null when empty).
void *dmCmdListPop(DmCmdNode **list);
// Frees every node and its primitive.
void dmCmdListFree(DmCmdNode **list);

// The command joins the pending list, takes a credit and is sent.
void dmSendWithCredit(void *prim);
// With a credit left, the oldest waiting command goes out.
void dmSendNextWaiting();
// The failure answer of a command (failed Command Status, encoder refusal);
// the primitive stays the caller's.
void dmCommandFailed(void *prim, uint8_t status);
// The confirmation of a by-address command with a status and the
// primitive's address, the rest zero; 0 when the opcode has none.
int dmAnswerStatus(const void *prim, uint8_t status);
// Handle of a command addressed to one link, DM_HANDLE_NONE for others.
uint16_t dmCmdHandle(const void *prim);
