/*
 * Exercises the table-driven state machine with a small machine of four states whose actions write
 * to a trace. fsmStep looks up the event in the current state's rows, moves to the new state, runs
 * the action and then treats the event the action returns as the next one, until it gets
 * FSM_EVENT_NONE. Each case compares the result, the final state and the trace.
 */
#include <gtest/gtest.h>

#include <string>

#include "stack/common/fsm.h"

namespace {

// A small machine: states 0 idle, 1 connecting, 2 open, 3 closed (no events).
// Events: 1 connect, 2 accept, 3 close, 4 chained (action answers 2).
struct Ctx {
    // The actions append to the trace, and state points to the same byte that fsmStep changes. An
    // action can therefore log the state it runs in. nextAfterOpen is the event actOpen hands
    // back.
    std::string trace;
    uint8_t *state;
    uint16_t nextAfterOpen;
};

uint16_t actStart(void *a, void *b)
{
    Ctx *c = (Ctx *)a;
    c->trace += "start(" + std::to_string(*c->state) + ")";
    return FSM_EVENT_NONE;
}

uint16_t actOpen(void *a, void *b)
{
    Ctx *c = (Ctx *)a;
    c->trace += "open(" + std::to_string(*c->state) + ")";
    return c->nextAfterOpen;
}

uint16_t actChain(void *a, void *b)
{
    Ctx *c = (Ctx *)a;
    c->trace += "chain";
    // The second argument of fsmStep's caller must reach the action unchanged.
    EXPECT_EQ(b, (void *)0x1234);
    return 2;
}

uint16_t actForce(void *a, void *b)
{
    Ctx *c = (Ctx *)a;
    c->trace += "force";
    *c->state = 0; // an action may overwrite the state it was moved to
    return FSM_EVENT_NONE;
}

// The order matters: the transitions refer to these by index.
const FsmAction kActions[] = {actStart, actOpen, actChain, actForce};

// Each row is event, action index, new state. Rows of one state stand together and are searched in
// order.
const FsmTransition kTransitions[] = {
    // idle
    {1, 0, 1},
    {4, 2, 1},
    {9, 3, 2},
    // connecting
    {2, 1, 2},
    {2, 0, 3}, // duplicate: never reached, the first wins
    {3, FSM_NO_ACTION, 0},
    // open
    {3, FSM_NO_ACTION, 3},
    {0xFF, FSM_NO_ACTION, 0},
    // closed: nothing
};
// State k owns the rows from entry k up to entry k + 1. State 3 is empty because both its limits
// are row 8, and the fifth entry only closes the last range.
const FsmTransition *const kStates[] = {
    &kTransitions[0], &kTransitions[3], &kTransitions[6], &kTransitions[8], &kTransitions[8],
};
const FsmDef kDef = {kStates, kActions};

struct Case {
    const char *name;
    uint8_t from;
    uint16_t event;
    uint16_t nextAfterOpen;
    int result;
    uint8_t to;
    const char *trace;
};

// In the chain case event 4 moves 0 to 1, its action answers 2, and state 1 takes that to 2. Event
// 0x1FF has the low byte 0xFF, which state 2 does list, so cutting the event to eight bits would
// wrongly match.
const Case kCases[] = {
    {"action runs in new state", 0, 1, FSM_EVENT_NONE, 1, 1, "start(1)"},
    {"no transition keeps state", 0, 2, FSM_EVENT_NONE, 0, 0, ""},
    {"no-action transition only moves", 1, 3, FSM_EVENT_NONE, 1, 0, ""},
    {"first duplicate wins", 1, 2, FSM_EVENT_NONE, 1, 2, "open(2)"},
    {"follow-up taken", 1, 2, 3, 1, 3, "open(2)"},
    {"follow-up not listed ends with 0 after moving", 1, 2, 1, 0, 2, "open(2)"},
    {"chain through two actions", 0, 4, FSM_EVENT_NONE, 1, 2, "chainopen(2)"},
    {"none on entry looks at nothing", 3, FSM_EVENT_NONE, FSM_EVENT_NONE, 1, 3, ""},
    {"event above 255 never matches", 2, 0x1FF, FSM_EVENT_NONE, 0, 2, ""},
    {"event 255 matches", 2, 0xFF, FSM_EVENT_NONE, 1, 0, ""},
    {"empty state takes nothing", 3, 1, FSM_EVENT_NONE, 0, 3, ""},
    {"action may rewrite the state", 0, 9, FSM_EVENT_NONE, 1, 0, "force"},
};

TEST(Fsm, StepTable)
{
    for (const Case &c : kCases) {
        uint8_t state = c.from;
        Ctx ctx{"", &state, c.nextAfterOpen};
        EXPECT_EQ(fsmStep(&kDef, &state, c.event, &ctx, (void *)0x1234), c.result) << c.name;
        EXPECT_EQ(state, c.to) << c.name;
        EXPECT_EQ(ctx.trace, c.trace) << c.name;
    }
}

TEST(Fsm, NoneOnEntryNeedsNoTables)
{
    // Null tables and a state outside any table prove that nothing is looked up.
    const FsmDef empty = {nullptr, nullptr};
    uint8_t state = 200;
    EXPECT_EQ(fsmStep(&empty, &state, FSM_EVENT_NONE, nullptr, nullptr), 1);
    EXPECT_EQ(state, 200);
}

} // namespace
