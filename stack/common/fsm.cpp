/*
 * Runs an event through a constant transition table, looping on the follow-up events that actions
 * return instead of recursing.
 */
#include "stack/common/fsm.h"

int fsmStep(const FsmDef *def, uint8_t *state, uint16_t event, void *arg1, void *arg2)
{
    while (event != FSM_EVENT_NONE) {
        // Table events are single bytes, so a larger value could never match.
        if (event > 0xFF)
            return 0;
        const FsmTransition *t = def->states[*state];
        const FsmTransition *end = def->states[*state + 1];
        while (t < end && t->event != event)
            t++;
        if (t == end)
            return 0;
        // The action sees the new state and may overwrite it.
        *state = t->next;
        event = t->action == FSM_NO_ACTION ? FSM_EVENT_NONE : def->actions[t->action](arg1, arg2);
    }
    return 1;
}
