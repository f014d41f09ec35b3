// Second calls as scenarios: each step is a phone event or a command, with
// the lines and the requests to the phone that must follow it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hfp_app/hfp_app_rig.h"
#include "hfp_app/hfp_phone.h"

using namespace hfpapp;

namespace {

using Lines = std::vector<std::string>;

// One step of a scenario. Both lists are compared in full, so a step has to name everything sent
// during its action and the wait after it; an empty list means that nothing may be sent.
struct Step {
    const char *what;
    std::function<void(Rig &)> act;
    uint32_t thenMs; // advanced after the action
    Lines lines;     // on the command terminal
    Lines hf;        // to the hands-free manager
};

// Runs the steps on one Rig, so state and timers carry over from step to step. It starts with
// 5551234 talking and the output drained.
void play(const std::vector<Step> &steps)
{
    Rig rig;
    ready(rig);
    talkingCall(rig, "5551234");
    for (const Step &s : steps) {
        s.act(rig);
        rig.advanceMs(s.thenMs);
        EXPECT_EQ(rig.cmdLines(), Rig::lines(s.lines)) << s.what;
        EXPECT_EQ(rig.hf(), s.hf) << s.what;
    }
}

// The lambda keeps the pointer, not the text, so the unit must outlive the scenario, as literals
// and kWaiting do.
auto at(const char *unit)
{
    return [unit](Rig &r) { r.atInd(unit); };
}

auto indicator(const char *name, uint8_t value)
{
    return [name, value](Rig &r) { ciev(r, name, value); };
}

auto entry(uint8_t index, uint8_t status, const char *number)
{
    return [=](Rig &r) { clcc(r, index, status, number); };
}

auto wait()
{
    return [](Rig &) {};
}

const char kWaiting[] = "\r\n+CCWA: \"5559876\",129,1\r\n";

TEST(HfpThreeWay, WaitingCallIsAnnounced1sLater)
{
    play({
        {"+CCWA", at(kWaiting), 999, {}, {}},
        {"1 s", wait(), 1, {"IE5559876"}, {}},
    });
}

// IM carries 5559876, the party now talking, although the entry that triggers it names the held
// 5551234. After callheld 0 the call list is asked for within 1000 ms, and IN follows at 1000 +
// 500 ms.
TEST(HfpThreeWay, HoldAndTakeTheWaitingCallThenTheHeldPartyHangsUp)
{
    play({
        {"+CCWA", at(kWaiting), 1000, {"IE5559876"}, {}},
        {"AT#CS", [](Rig &) { hfp_HoldCurAcceptWait(); }, 0, {}, {"chld 3"}},
        {"callheld 1", indicator("callheld", 1), 1000, {}, {"at AT+CLCC\r"}},
        {"held entry", entry(1, 1, "\"5551234\""), 0, {"IM5559876"}, {}},
        {"active entry", entry(2, 0, "\"5559876\""), 2000, {}, {}},
        {"callheld 0", indicator("callheld", 0), 1000, {}, {"at AT+CLCC\r"}},
        {"1.5 s", wait(), 500, {"IN"}, {}},
    });
}

// The remaining entry has index 1 but the waiting caller's number, so the call is matched by
// number. The request is the one hfp_AcceptIncoming() sends.
TEST(HfpThreeWay, TalkingCallEndedWithOnlyTheOtherListedTakesIt)
{
    play({
        {"+CCWA", at(kWaiting), 1000, {"IE5559876"}, {}},
        {"set-up ended", indicator("callsetup", 0), 0, {}, {"at AT+CLCC\r"}},
        {"only the other", entry(1, 0, "\"5559876\""), 0, {"IL"}, {"type 0x05"}},
    });
}

// The 1500 ms step covers both the call-list query and IN.
TEST(HfpThreeWay, ReleaseTheOtherOrTheActiveCall)
{
    play({
        {"+CCWA", at(kWaiting), 1000, {"IE5559876"}, {}},
        {"AT#CQ", [](Rig &) { hfp_HangUpWait(); }, 0, {}, {"chld 0"}},
        {"callheld 0", indicator("callheld", 0), 1500, {"IN"}, {"at AT+CLCC\r"}},
        {"AT#CF", [](Rig &) { hfp_HangUpCurAcceptWait(); }, 0, {}, {"chld 1"}},
    });
}

// Unlike +CCWA with its 1 s delay, the entry gives IE with no time advanced.
TEST(HfpThreeWay, SecondCallFirstSeenInTheCallListIsAnnouncedAtOnce)
{
    play({
        {"index 2 waiting", entry(2, 5, "\"5559876\""), 0, {"IE5559876"}, {}},
    });
}

// No second 0x0d request may appear in the 1000 + 12000 ms after +CCWA.
TEST(HfpThreeWay, WaitingCallAbandonsAPendingHangUp)
{
    play({
        {"hang up", [](Rig &) { hfp_HangUp(); }, 0, {}, {"type 0x0d"}},
        {"+CCWA", at(kWaiting), 1000, {"IE5559876"}, {}},
        {"12 s", wait(), 12000, {}, {}},
    });
}

TEST(HfpThreeWay, CallEndedClearsTheSecondCall)
{
    Rig rig;
    ready(rig);
    talkingCall(rig);
    rig.atInd(kWaiting);
    // No time has passed since +CCWA, so its 1 s announcement is still pending when the call ends.
    // The 2000 ms below go well past it.
    ciev(rig, "call", 0);
    EXPECT_EQ(rig.cmdLines(), Rig::lines({"MF10", "MG3", "IF"}));
    rig.advanceMs(2000);
    EXPECT_EQ(rig.cmdLines(), "") << "the waiting call's announcement went with the call";
    EXPECT_EQ(rig.inst()->b_call_another, 0);
    EXPECT_EQ(rig.inst()->otherNumber[0], 0);
}

} // namespace
