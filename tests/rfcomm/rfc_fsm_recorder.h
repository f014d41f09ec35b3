// An action table for a machine's transition table that records which
// actions ran and answers follow-up events the test scripts, so that the
// tables are walked through the real engine without the actions' effects.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <map>
#include <utility>
#include <vector>

#include "stack/common/fsm.h"

template <size_t N> class FsmRecorder {
public:
    explicit FsmRecorder(const FsmTransition *const *states)
    {
        fill(std::make_index_sequence<N>{});
        def_.states = states;
        def_.actions = actions_.data();
        current() = this;
    }
    ~FsmRecorder() { current() = nullptr; }

    // Feeds one event; returns the engine's answer.
    int step(uint8_t *state, uint16_t event) { return fsmStep(&def_, state, event, nullptr, nullptr); }
    // The follow-up event the action answers (none unless set).
    void answer(uint8_t action, uint16_t event) { followUp_[action] = event; }
    std::vector<uint8_t> ran;

private:
    template <size_t... I> void fill(std::index_sequence<I...>) { actions_ = {&record<I>...}; }
    template <size_t A> static uint16_t record(void *, void *)
    {
        FsmRecorder *r = current();
        r->ran.push_back((uint8_t)A);
        auto it = r->followUp_.find((uint8_t)A);
        return it == r->followUp_.end() ? FSM_EVENT_NONE : it->second;
    }
    static FsmRecorder *&current()
    {
        static FsmRecorder *r = nullptr;
        return r;
    }

    std::array<FsmAction, N> actions_{};
    std::map<uint8_t, uint16_t> followUp_;
    FsmDef def_{};
};

// Every state lists an event at most once (a second row would never be
// taken), and every row names an existing action and state.
inline bool fsmTableWellFormed(const FsmTransition *const *states, size_t stateCount, size_t actionCount,
                               std::string *why)
{
    for (size_t s = 0; s < stateCount; s++) {
        bool seen[256] = {};
        for (const FsmTransition *t = states[s]; t < states[s + 1]; t++) {
            if (seen[t->event]) {
                *why = "state " + std::to_string(s) + " lists event " + std::to_string(t->event) + " twice";
                return false;
            }
            seen[t->event] = true;
            if (t->action != FSM_NO_ACTION && t->action >= actionCount) {
                *why = "state " + std::to_string(s) + " names action " + std::to_string(t->action);
                return false;
            }
            if (t->next >= stateCount) {
                *why = "state " + std::to_string(s) + " goes to state " + std::to_string(t->next);
                return false;
            }
        }
    }
    return true;
}
