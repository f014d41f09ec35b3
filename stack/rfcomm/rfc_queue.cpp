// Message taking shared by RFCOMM's four tasks.
#include "stack/rfcomm/rfc_core.h"

// Returns 1 only with a primitive, which then belongs to the caller. An empty queue, a cleanup
// message or a null pointer gives 0.
int rfcTakePrim(QueueId queue, MsgClass expected, void **prim)
{
    MsgClass cls = 0;
    void *p = nullptr;
    if (!sched_take_message(queue, &cls, &p))
        return 0;
    if (cls == CLASS_CLEANUP) {
        if (p)
            pfree(p);
        return 0;
    }
    // A foreign message class stops the system, because its layout would be misread.
    if (cls != expected)
        sched_panic(PANIC_MYSTERY);
    *prim = p;
    return p != nullptr;
}

// Primitives may own further buffers, hence the class's own free function.
void rfcDrain(QueueId queue, MsgClass expected, void (*free)(void *))
{
    MsgClass cls = 0;
    void *p = nullptr;
    while (sched_take_message(queue, &cls, &p)) {
        if (cls == expected && p)
            free(p);
        else if (p)
            pfree(p);
    }
}

// The event argument lives on this stack and is valid only during the call.
void rfcDlcPrimEvent(RfcDlc *dlc, uint16_t event, void *prim)
{
    RfcEventArg arg{};
    arg.prim = prim;
    rfcDlcEvent(dlc, event, &arg);
}

void rfcMuxPrimEvent(RfcMux *mux, uint16_t event, void *prim)
{
    RfcEventArg arg{};
    arg.prim = prim;
    rfcMuxEvent(mux, event, &arg);
}
