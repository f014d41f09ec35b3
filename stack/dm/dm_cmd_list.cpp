// Singly linked command lists, oldest first; each node owns its primitive.
#include "drivers/scheduler/sched.h"
#include "stack/dm/dm_cmd_list.h"
#include "stack/dm/dm_lib.h"

// Keeps arrival order by adding at the tail and taking from the head; only dmCmdListFree releases
// primitives along with their nodes.
void dmCmdListAppend(DmCmdNode **list, void *prim)
{
    DmCmdNode *n = static_cast<DmCmdNode *>(sched_zalloc(sizeof(DmCmdNode)));
    n->prim = prim;
    while (*list)
        list = &(*list)->next;
    *list = n;
}

int dmCmdListRemove(DmCmdNode **list, void *prim)
{
    for (; *list; list = &(*list)->next) {
        // Compares the primitive's pointer, not its opcode, so an equal command queued twice loses
        // only the intended node.
        if ((*list)->prim == prim) {
            DmCmdNode *n = *list;
            *list = n->next;
            pfree(n);
            return 1;
        }
    }
    return 0;
}

void *dmCmdListPop(DmCmdNode **list)
{
    DmCmdNode *n = *list;
    if (!n)
        return nullptr;
    *list = n->next;
    void *prim = n->prim;
    pfree(n);
    return prim;
}

void dmCmdListFree(DmCmdNode **list)
{
    while (*list)
        dmFreeDownPrim(dmCmdListPop(list));
}
