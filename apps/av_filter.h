// The AV media path as a chain of filters: a codec filter and a stream-end
// filter chosen by the role (sink: SBC decoder then sink terminator; source:
// SBC encoder then source transmitter). The AVDTP signalling drives the chain
// through six opcodes, every media packet passes the filters' process
// operations, and the codec questions go to the first codec filter. All of it
// runs on the scheduler thread; only the decoder hands packets on to the SBC
// worker (apps/sbc_filter.h).
//
// The chain's state (active filters, their instance slots, the count and the
// two role chains) and the stream configuration live in the A2DP
// application's instance; the chain reaches them through the accessors at the
// end of this header, which the A2DP application provides.
#pragma once

#include <cstdint>

#include "drivers/scheduler/sched.h"

struct AvFilter;

enum {
    AV_FILTER_MAX = 10,           // active filters and instance slots
    AV_FILTER_CHAIN_LENGTH = 3,   // a role's two filters and the null end
};

// Opcodes of filtersRun.
enum : uint8_t {
    FILTER_INIT = 0,
    FILTER_DEINIT = 1,
    FILTER_OPEN = 2,
    FILTER_CLOSE = 3,
    FILTER_START = 4,
    FILTER_STOP = 5,
};

// Run states of a filter.
enum : uint8_t {
    FILTER_ST_NONE = 0,
    FILTER_ST_INITIALISED = 1,
    FILTER_ST_OPEN = 2,
    FILTER_ST_STARTED = 3,
};

// Kind flags.
enum : uint8_t {
    FILTER_KIND_PRODUCER = 0x01,
    FILTER_KIND_CONSUMER = 0x02,
    FILTER_KIND_ENCODER = 0x04,
    FILTER_KIND_DECODER = 0x08,
    FILTER_KIND_FILTER = 0x10,    // set in every filter
};

// `data` is the filter's instance slot. init, deinit, open, close, start,
// stop and setup give 1 on success, 0 on failure.
typedef int (*AvFilterInitFn)(void **data, AvFilter *descriptor);
typedef int (*AvFilterStepFn)(void **data);
// Consumes the packet (the callee frees it when `owned` is 1) and passes its
// output to the process operation of chain[index + 1]. 1 on success.
typedef int (*AvFilterProcessFn)(uint8_t index, AvFilter **chain, uint8_t owned, uint8_t *packet, uint16_t length);
// An allocated codec element (the caller frees it with pfree) or null, and its length.
typedef uint8_t *(*AvFilterElementFn)(void **data, uint16_t *length);
// An AV result code, 0 when the element is accepted.
typedef uint8_t (*AvFilterSetConfigFn)(void **data, const uint8_t *element, uint8_t flag);
// An allocated configuration chosen from the remote capability element;
// *outFlag is its length, 0 (and null) when nothing fits.
typedef uint8_t *(*AvFilterRemoteCapsFn)(void **data, const uint8_t *element, uint16_t length, uint8_t *outFlag);
typedef void (*AvFilterLevelFn)(void **data, uint16_t level);
// Takes ownership of `text` (sched_alloc'd).
typedef int (*AvFilterSetupFn)(void **data, uint8_t item, char *text);

struct AvFilterOps {
    AvFilterInitFn init;
    AvFilterStepFn deinit;
    AvFilterStepFn open;
    AvFilterStepFn close;
    AvFilterStepFn start;
    AvFilterStepFn stop;
    AvFilterProcessFn process;
    AvFilterElementFn get_config;
    AvFilterSetConfigFn set_config;
    AvFilterElementFn get_caps;
    AvFilterRemoteCapsFn remote_caps;
    AvFilterLevelFn buffer_level;
    AvFilterElementFn spare;
    AvFilterSetupFn setup;
};

struct AvFilter {
    const char *name;
    uint8_t kind;          // FILTER_KIND_*
    uint16_t endMarker;    // 0xFFFF on the stream-end filters, 0 on the codec filters
    uint8_t runState;      // FILTER_ST_*
    void *instance;        // as the filter's init returned it
    AvFilterOps ops;
};

// The four descriptors.
extern AvFilter av_source_transmitter;
extern AvFilter av_sink_terminator;
extern AvFilter av_sbc_encoder;
extern AvFilter av_sbc_decoder;

// ---- the chain (scheduler thread) --------------------------------------------
// Sink chain := [decoder, terminator], source chain := [encoder, transmitter].
void a2dp_FilterLists();
// The role's chain into the active array (role 1 source, otherwise sink),
// instance slots cleared, count set; then filtersCheck.
void filtersSelect();
// 1 when the active filters hold at most one producer, consumer, encoder and decoder.
int filtersCheck();
// 1 when every active filter made the opcode's transition.
int filtersRun(uint8_t opcode);
// Every active filter down to state 0.
void filtersKill();
void filtersBroadcast(uint16_t level);
// Forwarded to the first active codec filter.
uint8_t *filtersGetConfig(uint16_t *length);
uint8_t filtersSetConfig(const uint8_t *element, uint8_t flag);
uint8_t *filtersGetCaps(uint16_t *length);
uint8_t *filtersRemoteCaps(const uint8_t *element, uint16_t length, uint8_t *outFlag);
// A received media packet to filter 0 (the packet passes to the chain).
void handleAvStreamDataInd(uint8_t *packet, uint16_t length);
// Background vector 7: filter 0's process with no packet.
void filtersBgProcess(SchedInstance *inst);

// The chain's fixed log texts.
extern const char *const kFilterTransitionError;   // "%s error: Filter transition error: ..."
extern const char *const kFilterFunctionError;     // "%s error: Filter function error: ..."
extern const char *const kFilterInvalidOpcode;
extern const char *const kFilterMultiple;
extern const char *const kFilterDeinitialising;
// Indexed by codec question: 0 get configuration, 1 set configuration,
// 2 get capabilities, 3 remote configuration.
extern const char *const kFilterNoCodecQuestion[4];
// The result of set configuration when no active filter is a codec filter.
constexpr uint8_t FILTER_NO_CODEC_RESULT = 0xC1;

// ---- provided by the A2DP application (its instance holds these) -------------
// Each gives null / 0 and stores nothing while the application has no instance.
AvFilter **a2dp_active_filters();      // AV_FILTER_MAX entries
void **a2dp_filter_data();             // AV_FILTER_MAX instance slots
uint8_t *a2dp_filter_count();
AvFilter **a2dp_source_chain();        // AV_FILTER_CHAIN_LENGTH entries
AvFilter **a2dp_sink_chain();
uint8_t a2dp_role();                   // 0 sink, 1 source
// Stream configuration.
uint8_t a2dp_get_channels();
void a2dp_set_channels(uint8_t channels);
uint16_t a2dp_get_sample_rate();
void a2dp_set_sample_rate(uint16_t rate);
uint8_t a2dp_get_bits_per_sample();
void a2dp_set_bits_per_sample(uint8_t bits);
uint16_t a2dp_get_media_mtu();
void a2dp_set_media_mtu(uint16_t mtu);
uint8_t a2dp_get_payload_type();
void a2dp_set_payload_type(uint8_t type);
uint32_t a2dp_get_rtp_timestamp();
void a2dp_set_rtp_timestamp(uint32_t timestamp);
// The disconnecting flag (any thread).
int a2dp_is_disconnecting();
// Stream handles of the streaming connection slots in slot order (at most 2); their count.
int a2dp_streaming_streams(uint8_t streams[2]);
// Posts an AV_PRIM request to the AV manager.
void a2dp_post_av(void *prim);
// The AVRCP controller's: 1 once the phone notified a track change; the
// track-information request (any thread).
int avrcp_track_notified();
void GetElementAttributescommand();
