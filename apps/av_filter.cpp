// The AV filter chain: the four descriptors, the transitions of filtersRun,
// the codec forwarders and the two stream-end filters.
#include "apps/av_filter.h"

#include <cstring>

#include "apps/sbc_filter.h"
#include "core/dovra_log.h"
#include "profiles/av_prim.h"

// Runs A2DP media through a short chain of filters, a codec followed by a stream end.
// a2dp_FilterLists fills the sink and source chains, filtersSelect copies the one for the current
// role into the active array, and filtersRun then moves every active filter through its states by
// a transition table. Packets enter at the first filter through handleAvStreamDataInd, while
// filtersBgProcess calls that filter without a packet. Configuration and capability questions go
// to the first codec filter found. The descriptors are globals that carry their own runState, so
// that state outlasts a new selection until filtersRun or filtersKill changes it.
const char *const kFilterTransitionError = "%s error: Filter transition error: Index %i, opcode %i, state %i: %s\n";
// Shares its argument order with the transition error: function, index, opcode, state, filter
// name.
const char *const kFilterFunctionError = "%s error: Filter function error: Index %i, opcode %i, state %i: %s\n";
const char *const kFilterInvalidOpcode = "%s error: Invalid opcode to filter helper\n";
const char *const kFilterMultiple = "%s Multiple producers/consumers/encoders/decoders detected!\n";
const char *const kFilterDeinitialising = "%s Deinitialising filters...\n";
// Indexed by the question number given to codec_filter, so the order must stay: 0 get
// configuration, 1 set configuration, 2 get capabilities, 3 remote configuration.
const char *const kFilterNoCodecQuestion[4] = {
    "%s Did not find a codec filter that supports 'get configuration'\n",
    "%s Did not find a codec filter that supports 'set configuration'\n",
    "%s Did not find a codec filter that supports 'get capabilities'\n",
    "%s Did not find a codec filter that supports 'remote configuration'\n",
};

// ---- stream-end filters ---------------------------------------------------------

static int end_init(void **data, AvFilter *)
{
    *data = nullptr;
    // filtersRun takes 1 as success. The end filters keep no data, so their state steps have
    // nothing to do and cannot stop the chain.
    return 1;
}

static int end_step(void **)
{
    return 1;
}

static uint8_t *end_element(void **, uint16_t *length)
{
    if (length)
        *length = 0;
    return nullptr;
}

static uint8_t end_set_config(void **, const uint8_t *, uint8_t)
{
    return 0;
}

static uint8_t *end_remote_caps(void **, const uint8_t *, uint16_t, uint8_t *outFlag)
{
    if (outFlag)
        *outFlag = 0;
    return nullptr;
}

static void end_buffer_level(void **, uint16_t)
{
}

static int end_setup(void **, uint8_t, char *text)
{
    // The text belongs to this call once passed in, so it is freed although nothing reads it.
    if (text)
        pfree(text);
    return 0;
}

// Ends the sink chain by dropping the packet, freeing it only when owned says it was handed over.
// Returns 1 for no packet and 0 after a drop.
static int sink_terminator_process(uint8_t, AvFilter **, uint8_t owned, uint8_t *packet, uint16_t)
{
    if (!packet)
        return 1;
    if (owned)
        pfree(packet);
    return 0;
}

// Ends the source chain by posting the packet to each streaming link as a media request. Returns 1
// when at least one request was posted, 0 without a packet or a stream.
static int source_transmitter_process(uint8_t, AvFilter **, uint8_t owned, uint8_t *packet, uint16_t length)
{
    if (!packet)
        return 0;
    uint8_t streams[2];
    int n = a2dp_streaming_streams(streams);
    // streams has two slots, so a larger count must not reach the loop.
    if (n > 2)
        n = 2;
    // Type and timestamp are read once, before the loop, so that both streams send the same values
    // for this packet.
    uint8_t type = a2dp_get_payload_type();
    uint32_t timestamp = a2dp_get_rtp_timestamp();
    for (int i = 0; i < n; i++) {
        // The last slot takes the packet itself when it is ours to give; the
        // others get copies.
        uint8_t *data = packet;
        // With two streams and an owned packet, stream 0 gets a copy and stream 1 the original.
        // When the packet is not owned both get copies, and the caller keeps its own.
        if (i != n - 1 || !owned) {
            // An empty packet still gets a one-byte block, so the allocation is never asked for
            // zero bytes.
            data = (uint8_t *)sched_alloc(length ? length : 1);
            memcpy(data, packet, length);
        }
        a2dp_post_av(avBuildMediaPacketReq(streams[i], 0, 0, type, timestamp, length, data));
    }
    // With no stream there was no last slot to take the packet, so it is freed here.
    if (owned && n == 0)
        pfree(packet);
    return n > 0 ? 1 : 0;
}

// Both macros fill the ops by position, so their entries must follow the member order of that
// struct. end_element serves three slots: get config, get caps and the spare one.
#define END_OPS(process)                                                                                        \
    {end_init,    end_step,        end_step,        end_step,         end_step, end_step, process, end_element, \
     end_set_config, end_element, end_remote_caps, end_buffer_level, end_element, end_setup}
#define SBC_OPS(process)                                                                                       \
    {sbc_init,       sbc_deinit,   sbc_open,        sbc_close,        sbc_start, sbc_stop, process,            \
     sbc_get_config, sbc_set_config, sbc_get_caps, sbc_remote_caps, sbc_buffer_level, sbc_spare, sbc_setup}

// The end filters carry 0xFFFF where the SBC filters carry 0, and no codec kind, so codec_filter
// passes over them.
AvFilter av_source_transmitter = {"av_source_transmitter", FILTER_KIND_FILTER, 0xFFFF, FILTER_ST_NONE, nullptr,
                                  END_OPS(source_transmitter_process)};
AvFilter av_sink_terminator = {"av_sink_terminator", FILTER_KIND_FILTER, 0xFFFF, FILTER_ST_NONE, nullptr,
                               END_OPS(sink_terminator_process)};
AvFilter av_sbc_encoder = {"av_sbc_encoder", FILTER_KIND_FILTER | FILTER_KIND_ENCODER, 0, FILTER_ST_NONE, nullptr,
                           SBC_OPS(sbc_process_encode)};
AvFilter av_sbc_decoder = {"av_sbc_decoder", FILTER_KIND_FILTER | FILTER_KIND_DECODER, 0, FILTER_ST_NONE, nullptr,
                           SBC_OPS(sbc_process_decode)};

// ---- the chain --------------------------------------------------------------------

void a2dp_FilterLists()
{
    AvFilter **sink = a2dp_sink_chain();
    AvFilter **source = a2dp_source_chain();
    if (!sink || !source)
        return;
    // Order matters: packets enter at index 0, so the codec comes first and the stream end last.
    // The null marks the end for filtersSelect.
    sink[0] = &av_sbc_decoder;
    sink[1] = &av_sink_terminator;
    sink[2] = nullptr;
    source[0] = &av_sbc_encoder;
    source[1] = &av_source_transmitter;
    source[2] = nullptr;
}

// Needs the chains from a2dp_FilterLists. It clears the data pointers without calling deinit, so a
// chain that is still initialised has to go through filtersKill first; otherwise its runState
// would make the next FILTER_INIT skip init and leave the data null.
void filtersSelect()
{
    AvFilter **active = a2dp_active_filters();
    void **data = a2dp_filter_data();
    uint8_t *count = a2dp_filter_count();
    if (!active || !data || !count)
        return;
    // Role 1 selects the source chain; every other value selects the sink chain.
    AvFilter **chain = a2dp_role() == 1 ? a2dp_source_chain() : a2dp_sink_chain();
    uint8_t n = 0;
    for (int i = 0; i < AV_FILTER_MAX; i++) {
        active[i] = nullptr;
        data[i] = nullptr;
    }
    while (chain && n < AV_FILTER_CHAIN_LENGTH && chain[n]) {
        active[n] = chain[n];
        n++;
    }
    *count = n;
    // The result is not used: a doubled kind is logged, but the selection stays.
    filtersCheck();
}

// Counts the active filters of each kind and returns 0 as soon as one kind occurs twice, for
// example with two encoders. It also returns 0 when there is no active array.
int filtersCheck()
{
    AvFilter **active = a2dp_active_filters();
    uint8_t *count = a2dp_filter_count();
    if (!active || !count)
        return 0;
    static const uint8_t kinds[] = {FILTER_KIND_PRODUCER, FILTER_KIND_CONSUMER, FILTER_KIND_ENCODER,
                                    FILTER_KIND_DECODER};
    for (uint8_t kind : kinds) {
        int seen = 0;
        for (int i = 0; i < *count && i < AV_FILTER_MAX; i++)
            if (active[i] && (active[i]->kind & kind))
                seen++;
        if (seen > 1) {
            DLOGE(kFilterMultiple, __func__);
            return 0;
        }
    }
    return 1;
}

// One row of filtersRun: in `from`, `opcode` calls `first` then `second`
// (each may be absent) and leaves the filter in `to`.
enum FilterCall : uint8_t { CALL_NONE, CALL_INIT, CALL_DEINIT, CALL_OPEN, CALL_CLOSE, CALL_START, CALL_STOP };
struct FilterTransition {
    uint8_t opcode;
    uint8_t from;
    FilterCall first;
    FilterCall second;
    uint8_t to;
};

// Each opcode and state pair occurs at most once, and a pair without a row is an error:
// FILTER_START on a filter that is only initialised is refused. Rows without calls make a repeated
// request succeed quietly. Closing a started filter stops it first, while opening an open one
// calls open again.
static const FilterTransition kFilterTransitions[] = {
    {FILTER_INIT, FILTER_ST_NONE, CALL_INIT, CALL_NONE, FILTER_ST_INITIALISED},
    {FILTER_INIT, FILTER_ST_INITIALISED, CALL_NONE, CALL_NONE, FILTER_ST_INITIALISED},
    {FILTER_DEINIT, FILTER_ST_INITIALISED, CALL_DEINIT, CALL_NONE, FILTER_ST_NONE},
    {FILTER_DEINIT, FILTER_ST_NONE, CALL_NONE, CALL_NONE, FILTER_ST_NONE},
    {FILTER_OPEN, FILTER_ST_INITIALISED, CALL_OPEN, CALL_NONE, FILTER_ST_OPEN},
    {FILTER_OPEN, FILTER_ST_OPEN, CALL_OPEN, CALL_NONE, FILTER_ST_OPEN},
    {FILTER_CLOSE, FILTER_ST_OPEN, CALL_CLOSE, CALL_NONE, FILTER_ST_INITIALISED},
    {FILTER_CLOSE, FILTER_ST_STARTED, CALL_STOP, CALL_CLOSE, FILTER_ST_INITIALISED},
    {FILTER_CLOSE, FILTER_ST_INITIALISED, CALL_NONE, CALL_NONE, FILTER_ST_INITIALISED},
    {FILTER_START, FILTER_ST_OPEN, CALL_START, CALL_NONE, FILTER_ST_STARTED},
    {FILTER_START, FILTER_ST_STARTED, CALL_NONE, CALL_NONE, FILTER_ST_STARTED},
    {FILTER_STOP, FILTER_ST_STARTED, CALL_STOP, CALL_NONE, FILTER_ST_OPEN},
    {FILTER_STOP, FILTER_ST_OPEN, CALL_NONE, CALL_NONE, FILTER_ST_OPEN},
};

// 1 when the call succeeded (or there was none).
static int filter_call(AvFilter *f, void **data, FilterCall call)
{
    switch (call) {
    case CALL_NONE: return 1;
    case CALL_INIT: {
        int ok = f->ops.init(data, f);
        // init may have stored a new pointer in the slot, so the descriptor's copy is refreshed,
        // whatever the result; deinit does the same.
        f->instance = *data;
        return ok;
    }
    case CALL_DEINIT: {
        int ok = f->ops.deinit(data);
        f->instance = *data;
        return ok;
    }
    case CALL_OPEN: return f->ops.open(data);
    case CALL_CLOSE: return f->ops.close(data);
    case CALL_START: return f->ops.start(data);
    case CALL_STOP: return f->ops.stop(data);
    }
    return 0;
}

// Applies one opcode to the filters in chain order and stops at the first that has no matching row
// or whose call fails. Filters before it keep their new state, as nothing is rolled back, and
// those after it are not touched.
int filtersRun(uint8_t opcode)
{
    if (opcode > FILTER_STOP) {
        DLOGE(kFilterInvalidOpcode, __func__);
        return 0;
    }
    AvFilter **active = a2dp_active_filters();
    void **data = a2dp_filter_data();
    uint8_t *count = a2dp_filter_count();
    if (!active || !data || !count)
        return 0;
    for (int i = 0; i < *count && i < AV_FILTER_MAX; i++) {
        AvFilter *f = active[i];
        if (!f)
            break;
        const FilterTransition *row = nullptr;
        for (const FilterTransition &t : kFilterTransitions)
            if (t.opcode == opcode && t.from == f->runState)
                row = &t;
        if (!row) {
            DLOGE(kFilterTransitionError, __func__, i, opcode, f->runState, f->name);
            return 0;
        }
        // The second call runs only when the first succeeded. After a failure runState keeps its
        // old value, which is also the one logged.
        if (!filter_call(f, &data[i], row->first) || !filter_call(f, &data[i], row->second)) {
            DLOGE(kFilterFunctionError, __func__, i, opcode, f->runState, f->name);
            return 0;
        }
        f->runState = row->to;
    }
    return 1;
}

// Brings every filter down to FILTER_ST_NONE from whatever state it is in. Unlike filtersRun it
// ignores the results of the calls, so one failing filter cannot keep the others from being torn
// down.
void filtersKill()
{
    DLOGD(kFilterDeinitialising, __func__);
    AvFilter **active = a2dp_active_filters();
    void **data = a2dp_filter_data();
    uint8_t *count = a2dp_filter_count();
    if (!active || !data || !count)
        return;
    for (int i = 0; i < *count && i < AV_FILTER_MAX; i++) {
        AvFilter *f = active[i];
        if (!f)
            break;
        // The three checks build on each other: a started filter passes through stop, close and
        // deinit in one round, an open one joins at close.
        if (f->runState == FILTER_ST_STARTED) {
            f->ops.stop(&data[i]);
            f->runState = FILTER_ST_OPEN;
        }
        if (f->runState == FILTER_ST_OPEN) {
            f->ops.close(&data[i]);
            f->runState = FILTER_ST_INITIALISED;
        }
        if (f->runState == FILTER_ST_INITIALISED) {
            f->ops.deinit(&data[i]);
            f->instance = data[i];
            f->runState = FILTER_ST_NONE;
        }
    }
}

// Hands the level to every active filter whatever its runState, skipping empty slots instead of
// ending at them.
void filtersBroadcast(uint16_t level)
{
    AvFilter **active = a2dp_active_filters();
    void **data = a2dp_filter_data();
    uint8_t *count = a2dp_filter_count();
    if (!active || !data || !count)
        return;
    for (int i = 0; i < *count && i < AV_FILTER_MAX; i++)
        if (active[i])
            active[i]->ops.buffer_level(&data[i], level);
}

// Index of the first active codec filter, -1 when there is none.
static int codec_filter(int question, const char *who)
{
    AvFilter **active = a2dp_active_filters();
    uint8_t *count = a2dp_filter_count();
    if (active && count)
        for (int i = 0; i < *count && i < AV_FILTER_MAX; i++)
            if (active[i] && (active[i]->kind & (FILTER_KIND_ENCODER | FILTER_KIND_DECODER)))
                return i;
    DLOGE(kFilterNoCodecQuestion[question], who);
    return -1;
}

// Answers from the codec filter; without one the length becomes 0 and the result null. The three
// forwarders below find their filter the same way.
uint8_t *filtersGetConfig(uint16_t *length)
{
    int i = codec_filter(0, __func__);
    if (i < 0) {
        if (length)
            *length = 0;
        return nullptr;
    }
    return a2dp_active_filters()[i]->ops.get_config(&a2dp_filter_data()[i], length);
}

// Without a codec filter the caller gets FILTER_NO_CODEC_RESULT in place of the codec's own
// answer.
uint8_t filtersSetConfig(const uint8_t *element, uint8_t flag)
{
    int i = codec_filter(1, __func__);
    if (i < 0)
        return FILTER_NO_CODEC_RESULT;
    return a2dp_active_filters()[i]->ops.set_config(&a2dp_filter_data()[i], element, flag);
}

uint8_t *filtersGetCaps(uint16_t *length)
{
    int i = codec_filter(2, __func__);
    if (i < 0) {
        if (length)
            *length = 0;
        return nullptr;
    }
    return a2dp_active_filters()[i]->ops.get_caps(&a2dp_filter_data()[i], length);
}

uint8_t *filtersRemoteCaps(const uint8_t *element, uint16_t length, uint8_t *outFlag)
{
    int i = codec_filter(3, __func__);
    if (i < 0) {
        if (outFlag)
            *outFlag = 0;
        return nullptr;
    }
    return a2dp_active_filters()[i]->ops.remote_caps(&a2dp_filter_data()[i], element, length, outFlag);
}

// Takes over the packet in every case: it is freed here when no chain is active, otherwise it
// passes to the first filter with owned set to 1.
void handleAvStreamDataInd(uint8_t *packet, uint16_t length)
{
    AvFilter **active = a2dp_active_filters();
    uint8_t *count = a2dp_filter_count();
    if (!active || !count || *count == 0 || !active[0]) {
        if (packet)
            pfree(packet);
        return;
    }
    // The filter receives its own index and the whole active array, which lets it reach the
    // filters after it.
    active[0]->ops.process(0, active, 1, packet, length);
}

void filtersBgProcess(SchedInstance *)
{
    AvFilter **active = a2dp_active_filters();
    uint8_t *count = a2dp_filter_count();
    if (!active || !count || *count == 0 || !active[0])
        return;
    // A null packet with owned 0 marks a call without new data, so process functions must accept
    // null, as both end filters do.
    active[0]->ops.process(0, active, 0, nullptr, 0);
}
