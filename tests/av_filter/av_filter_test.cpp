// The filter chain: filtersRun's transitions over two recording filters as a
// table (calls made, states left, result, log line), filtersKill, the role
// chains and the codec forwarders without a codec filter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/av_filter.h"
#include "drivers/scheduler/sched.h"
#include "log_capture.h"
#include "sbc_filter/filter_doubles.h"

namespace {

// Both fakes append to this one list, so it holds the order of calls across the chain as well as
// within one filter.
std::vector<std::string> s_calls;
// With -1 no slot ever matches, so every fake operation succeeds.
int s_failIndex = -1;          // this filter's ...
std::string s_failOp;          // ... operation returns 0

// The filters are handed the address of their slot in g_doubles.filterData, so the pointer
// difference is the filter's index: &filterData[1] gives 1. It holds only for pointers into that
// array.
int slotIndex(void **data)
{
    return (int)(data - g_doubles.filterData);
}

int record(void **data, const char *op)
{
    // The letter comes from the slot and not from the descriptor's name: slot 0 logs "A:open",
    // slot 1 "B:open".
    int i = slotIndex(data);
    s_calls.push_back(std::string(1, (char)('A' + i)) + ":" + op);
    // Index and operation must both match for a failure, so with 1 and "open" the open of slot 0
    // still returns 1. The call is logged before it fails, which is why failing calls show up in
    // the expected lists.
    return (i == s_failIndex && s_failOp == op) ? 0 : 1;
}

// Stores 0x100 plus the slot index as the instance, so slots 0 and 1 get the distinct values 0x100
// and 0x101. The value is written even when the call is set to fail.
int fakeInit(void **data, AvFilter *)
{
    int ok = record(data, "init");
    *data = (void *)(intptr_t)(0x100 + slotIndex(data));
    return ok;
}
// Clears the slot whatever the result, so a test can tell a deinitialised slot from one that still
// holds its 0x100-based value.
int fakeDeinit(void **data)
{
    int ok = record(data, "deinit");
    *data = nullptr;
    return ok;
}
int fakeOpen(void **data) { return record(data, "open"); }
int fakeClose(void **data) { return record(data, "close"); }
int fakeStart(void **data) { return record(data, "start"); }
int fakeStop(void **data) { return record(data, "stop"); }

// Builds a filter whose six lifecycle operations are recorded.
AvFilter makeFake(const char *name)
{
    // Starting from a real descriptor leaves the fields and operations that are not replaced below
    // with valid values instead of null pointers.
    AvFilter f = av_sink_terminator;
    f.name = name;
    f.runState = 0;
    f.ops.init = fakeInit;
    f.ops.deinit = fakeDeinit;
    f.ops.open = fakeOpen;
    f.ops.close = fakeClose;
    f.ops.start = fakeStart;
    f.ops.stop = fakeStop;
    return f;
}

// Puts two recording filters into slots 0 and 1 before each test. Tests of the real descriptors
// overwrite those slots themselves.
class FilterChainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetDoubles();
        s_calls.clear();
        s_failIndex = -1;
        s_failOp.clear();
        a = makeFake("A");
        b = makeFake("B");
        // The chain holds pointers to members of the fixture, so a and b have to outlive every
        // call into the chain made by a test.
        g_doubles.filters[0] = &a;
        g_doubles.filters[1] = &b;
        g_doubles.filterCount = 2;
    }
    AvFilter a{}, b{};
    LogCapture log;
};

// One call of filtersRun: the states before it, the opcode, an optional failure, and what must be
// seen afterwards.
struct RunCase {
    const char *what;
    // Run states of A and B. As the rows use them, 0 is before init, 1 initialised or closed, 2
    // open and 3 started.
    uint8_t from[2];
    uint8_t opcode;
    // Slot whose failOp returns 0, or -1 when nothing is to fail.
    int failIndex;
    const char *failOp;
    int result;
    std::vector<std::string> calls;
    uint8_t to[2];
    const char *logLine;   // null: no error line
};

// The chain is walked from slot 0 and stops at the first error, with no rollback: when the second
// open fails, A stays at 2 and B at 1. A filter already in the target state is skipped, except by
// open, which is called again on a filter at 2. Close on a started filter runs stop first, and if
// that stop fails the state stays 3 and the log names opcode 3, the one requested.
const RunCase kRunCases[] = {
    {"init", {0, 0}, FILTER_INIT, -1, "", 1, {"A:init", "B:init"}, {1, 1}, nullptr},
    {"init again", {1, 1}, FILTER_INIT, -1, "", 1, {}, {1, 1}, nullptr},
    {"deinit", {1, 1}, FILTER_DEINIT, -1, "", 1, {"A:deinit", "B:deinit"}, {0, 0}, nullptr},
    {"deinit again", {0, 0}, FILTER_DEINIT, -1, "", 1, {}, {0, 0}, nullptr},
    {"open", {1, 2}, FILTER_OPEN, -1, "", 1, {"A:open", "B:open"}, {2, 2}, nullptr},
    {"open a started filter", {3, 2}, FILTER_OPEN, -1, "", 0, {}, {3, 2},
     "filtersRun error: Filter transition error: Index 0, opcode 2, state 3: A"},
    {"close an open chain", {2, 2}, FILTER_CLOSE, -1, "", 1, {"A:close", "B:close"}, {1, 1}, nullptr},
    {"close a started chain", {3, 3}, FILTER_CLOSE, -1, "", 1, {"A:stop", "A:close", "B:stop", "B:close"}, {1, 1},
     nullptr},
    {"close a closed chain", {1, 1}, FILTER_CLOSE, -1, "", 1, {}, {1, 1}, nullptr},
    {"close before init", {1, 0}, FILTER_CLOSE, -1, "", 0, {}, {1, 0},
     "filtersRun error: Filter transition error: Index 1, opcode 3, state 0: B"},
    {"start", {2, 3}, FILTER_START, -1, "", 1, {"A:start"}, {3, 3}, nullptr},
    {"start before open", {1, 1}, FILTER_START, -1, "", 0, {}, {1, 1},
     "filtersRun error: Filter transition error: Index 0, opcode 4, state 1: A"},
    {"stop", {3, 2}, FILTER_STOP, -1, "", 1, {"A:stop"}, {2, 2}, nullptr},
    {"stop before open", {2, 1}, FILTER_STOP, -1, "", 0, {}, {2, 1},
     "filtersRun error: Filter transition error: Index 1, opcode 5, state 1: B"},
    {"deinit an open filter", {2, 2}, FILTER_DEINIT, -1, "", 0, {}, {2, 2},
     "filtersRun error: Filter transition error: Index 0, opcode 1, state 2: A"},
    {"second open fails", {1, 1}, FILTER_OPEN, 1, "open", 0, {"A:open", "B:open"}, {2, 1},
     "filtersRun error: Filter function error: Index 1, opcode 2, state 1: B"},
    {"first stop of a close fails", {3, 3}, FILTER_CLOSE, 0, "stop", 0, {"A:stop"}, {3, 3},
     "filtersRun error: Filter function error: Index 0, opcode 3, state 3: A"},
    {"opcode above 5", {1, 1}, 6, -1, "", 0, {}, {1, 1}, "filtersRun error: Invalid opcode to filter helper"},
};

// Runs each row against the same two filters; the states are written directly, so no row depends
// on the one before it.
TEST_F(FilterChainTest, RunFollowsTheTransitionTable)
{
    for (const RunCase &c : kRunCases) {
        SCOPED_TRACE(c.what);
        // The call list and the captured log outlive a row, so both are emptied here; otherwise an
        // error line from an earlier row would satisfy or spoil a later check.
        s_calls.clear();
        LogCapture::clear();
        a.runState = c.from[0];
        b.runState = c.from[1];
        s_failIndex = c.failIndex;
        s_failOp = c.failOp;
        EXPECT_EQ(filtersRun(c.opcode), c.result);
        // Comparing whole lists catches extra, missing and reordered calls alike.
        EXPECT_EQ(s_calls, c.calls);
        EXPECT_EQ(a.runState, c.to[0]);
        EXPECT_EQ(b.runState, c.to[1]);
        // A row without a log line must leave no error text at all, so an error logged next to a
        // result of 1 also fails.
        if (c.logLine)
            EXPECT_TRUE(LogCapture::contains(c.logLine)) << c.logLine;
        else
            EXPECT_FALSE(LogCapture::contains(" error: "));
    }
}

// The fakes write only their slot in filterData, so a.instance can match only if the run copies
// the slot back into the descriptor after init and again after deinit.
TEST_F(FilterChainTest, InitAndDeinitKeepTheInstanceInTheDescriptor)
{
    ASSERT_EQ(filtersRun(FILTER_INIT), 1);
    EXPECT_EQ(a.instance, (void *)0x100);
    EXPECT_EQ(b.instance, (void *)0x101);
    // Slot and descriptor must agree: both hold 0x101 for the second filter.
    EXPECT_EQ(g_doubles.filterData[1], (void *)0x101);
    ASSERT_EQ(filtersRun(FILTER_DEINIT), 1);
    EXPECT_EQ(a.instance, nullptr);
    EXPECT_EQ(g_doubles.filterData[0], nullptr);
}

// Each filter is taken all the way to state 0 before the next is touched, starting from wherever
// it stands.
TEST_F(FilterChainTest, KillBringsEveryFilterDown)
{
    // From 2 the stop is left out, from 1 the close as well, and from 0 nothing is called.
    struct { uint8_t from[2]; std::vector<std::string> calls; } cases[] = {
        {{3, 3}, {"A:stop", "A:close", "A:deinit", "B:stop", "B:close", "B:deinit"}},
        {{2, 1}, {"A:close", "A:deinit", "B:deinit"}},
        {{0, 0}, {}},
    };
    for (auto &c : cases) {
        s_calls.clear();
        LogCapture::clear();
        a.runState = c.from[0];
        b.runState = c.from[1];
        filtersKill();
        EXPECT_EQ(s_calls, c.calls);
        EXPECT_EQ(a.runState, 0);
        EXPECT_EQ(b.runState, 0);
        // The line is expected in every case, even the one where both filters are already at 0 and
        // no call is made.
        EXPECT_TRUE(LogCapture::contains("filtersKill Deinitialising filters..."));
    }
}

// Roles 0 and 2 share the decoder chain and role 1 gets the encoder chain. The order matters: the
// codec filter sits in slot 0 and the stream's end in slot 1.
TEST_F(FilterChainTest, RolesSelectTheirChains)
{
    a2dp_FilterLists();
    struct { uint8_t role; AvFilter *first; AvFilter *second; } cases[] = {
        {0, &av_sbc_decoder, &av_sink_terminator},
        {1, &av_sbc_encoder, &av_source_transmitter},
        {2, &av_sbc_decoder, &av_sink_terminator},
    };
    for (auto &c : cases) {
        g_doubles.role = c.role;
        // A leftover instance is planted in a slot beyond the chain, so that the null check below
        // shows the selection clearing it.
        g_doubles.filterData[3] = (void *)1;
        filtersSelect();
        EXPECT_EQ(g_doubles.filterCount, 2);
        EXPECT_EQ(g_doubles.filters[0], c.first);
        EXPECT_EQ(g_doubles.filters[1], c.second);
        EXPECT_EQ(g_doubles.filters[2], nullptr);
        EXPECT_EQ(g_doubles.filterData[3], nullptr);
        // Each selected chain must also pass the check that refuses two decoders in
        // TwoDecodersAreRefused.
        EXPECT_EQ(filtersCheck(), 1);
    }
}

// Pins the descriptor values, so that a changed kind or marker fails here under the filter's name.
TEST_F(FilterChainTest, DescriptorsCarryTheirKindsAndMarkers)
{
    struct { AvFilter *f; const char *name; uint8_t kind; uint16_t marker; } cases[] = {
        {&av_source_transmitter, "av_source_transmitter", 0x10, 0xFFFF},
        {&av_sink_terminator, "av_sink_terminator", 0x10, 0xFFFF},
        {&av_sbc_encoder, "av_sbc_encoder", 0x14, 0},
        {&av_sbc_decoder, "av_sbc_decoder", 0x18, 0},
    };
    for (auto &c : cases) {
        EXPECT_STREQ(c.f->name, c.name);
        EXPECT_EQ(c.f->kind, c.kind) << c.name;
        EXPECT_EQ(c.f->endMarker, c.marker) << c.name;
    }
    // The two SBC filters differ only in process, the two ends likewise.
    EXPECT_NE(av_sbc_encoder.ops.process, av_sbc_decoder.ops.process);
    // Encoder and decoder share one set_config function, so a change to it takes effect in both
    // directions.
    EXPECT_EQ(av_sbc_encoder.ops.set_config, av_sbc_decoder.ops.set_config);
    EXPECT_NE(av_sink_terminator.ops.process, av_source_transmitter.ops.process);
    EXPECT_EQ(av_sink_terminator.ops.setup, av_source_transmitter.ops.setup);
}

// The same decoder is put into both slots over the recording filters; filterCount is still 2 from
// SetUp, so both entries are looked at.
TEST_F(FilterChainTest, TwoDecodersAreRefused)
{
    g_doubles.filters[0] = &av_sbc_decoder;
    g_doubles.filters[1] = &av_sbc_decoder;
    EXPECT_EQ(filtersCheck(), 0);
    EXPECT_TRUE(LogCapture::contains("filtersCheck Multiple producers/consumers/encoders/decoders detected!"));
}

// With only the two ends in the chain, each codec question has to fail in its own defined way:
// 0xC1 for setting a configuration, a null pointer for the others, and a zeroed output argument
// where there is one.
TEST_F(FilterChainTest, WithoutCodecFilterTheQuestionsFindNothing)
{
    g_doubles.filters[0] = &av_sink_terminator;
    g_doubles.filters[1] = &av_source_transmitter;
    // The second byte, 6, counts the six bytes that follow it.
    const uint8_t element[8] = {7, 6, 0, 0, 0x11, 0x15, 2, 53};
    EXPECT_EQ(filtersSetConfig(element, 0), 0xC1);
    // The start value 99 makes the zero below proof that the function wrote the length.
    uint16_t length = 99;
    EXPECT_EQ(filtersGetConfig(&length), nullptr);
    EXPECT_EQ(length, 0);
    // Set to 99 again because the previous call left it at 0, which would hide a missing write.
    length = 99;
    EXPECT_EQ(filtersGetCaps(&length), nullptr);
    EXPECT_EQ(length, 0);
    uint8_t flag = 99;
    EXPECT_EQ(filtersRemoteCaps(element, sizeof element, &flag), nullptr);
    EXPECT_EQ(flag, 0);
    const char *lines[] = {
        "filtersSetConfig Did not find a codec filter that supports 'set configuration'",
        "filtersGetConfig Did not find a codec filter that supports 'get configuration'",
        "filtersGetCaps Did not find a codec filter that supports 'get capabilities'",
        "filtersRemoteCaps Did not find a codec filter that supports 'remote configuration'",
    };
    // The four messages are looked for together at the end, as the log is not cleared between the
    // calls.
    for (const char *l : lines)
        EXPECT_TRUE(LogCapture::contains(l)) << l;
}

// Process takes over the packet whether it returns 0 or 1, so the test never frees one and
// allocates a new packet for each call.
TEST_F(FilterChainTest, StreamEndsFreeWhatTheyCannotSend)
{
    uint8_t *p = (uint8_t *)sched_alloc(20);
    EXPECT_EQ(av_sink_terminator.ops.process(1, g_doubles.filters, 1, p, 20), 0);
    // A null packet of length 0 gives 1, while the real packet above gives 0.
    EXPECT_EQ(av_sink_terminator.ops.process(1, g_doubles.filters, 1, nullptr, 0), 1);
    // With no stream to send to, the transmitter has to return 0 and still dispose of the packet.
    g_doubles.streamCount = 0;
    p = (uint8_t *)sched_alloc(20);
    EXPECT_EQ(av_source_transmitter.ops.process(1, g_doubles.filters, 1, p, 20), 0);
    // Two streaming slots: the first gets a copy, the last the packet itself.
    g_doubles.streamCount = 2;
    g_doubles.streams[0] = 3;
    g_doubles.streams[1] = 5;
    p = (uint8_t *)sched_alloc(20);
    EXPECT_EQ(av_source_transmitter.ops.process(1, g_doubles.filters, 1, p, 20), 1);
    EXPECT_EQ(g_doubles.posted, 2);
    // Pointer equality shows that the original buffer went to the last receiver, so it must not be
    // touched after this call.
    EXPECT_EQ(g_doubles.lastPosted, p);
    // setup takes and frees its text
    char *text = (char *)sched_alloc(4);
    EXPECT_EQ(av_sink_terminator.ops.setup(&g_doubles.filterData[1], 0, text), 0);
}

} // namespace
