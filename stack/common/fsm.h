// Table-driven state machines of the lower stack (security manager, L2CAP,
// RFCOMM, SDP). A machine is constant data; the caller owns each instance's
// state byte and the two context arguments handed to the actions.
#pragma once

#include <cstdint>

// No follow-up event.
constexpr uint16_t FSM_EVENT_NONE = 0xFFFF;
// Action index meaning "no action, only change state".
constexpr uint8_t FSM_NO_ACTION = 0x3F;

// One transition, 3 bytes, stored consecutively per state.
struct FsmTransition {
    uint8_t event;
    uint8_t action; // index into the action table, FSM_NO_ACTION for none
    uint8_t next;   // next state
};
static_assert(sizeof(FsmTransition) == 3, "transitions are packed 3-byte entries");

// Returns the next event to feed into the same machine, FSM_EVENT_NONE for none.
typedef uint16_t (*FsmAction)(void *arg1, void *arg2);

struct FsmDef {
    // (number of states + 1) pointers into one transition array: state s
    // owns [states[s], states[s + 1]).
    const FsmTransition *const *states;
    const FsmAction *actions;
};

// Feeds `event` and every follow-up event its actions return into the
// machine. 1 when all were taken, 0 when one found no transition (the state
// byte then keeps the value it had at that point).
int fsmStep(const FsmDef *def, uint8_t *state, uint16_t event, void *arg1, void *arg2);
