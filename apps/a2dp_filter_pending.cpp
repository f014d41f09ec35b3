// replaced by the real module at merge
#include <atomic>

#include "apps/av_filter.h"
#include "core/task_table.h"
#include "profiles/av_prim.h"

// Backs the filter chain's accessors with file-level statics instead of an A2dpAppInst, so they
// work with no application task and never return null arrays. The functions share their names with
// those in apps/a2dp_app.cpp, so a program can link only one of the two files. Nothing here is
// locked.
static AvFilter *s_filters[AV_FILTER_MAX];
static void *s_filterData[AV_FILTER_MAX];
static uint8_t s_filterCount;
static AvFilter *s_sourceChain[AV_FILTER_CHAIN_LENGTH];
static AvFilter *s_sinkChain[AV_FILTER_CHAIN_LENGTH];
// The same starting values a2dp_inst_reset gives an instance: two channels, 16 bits, payload type
// 96, 48000 Hz and an MTU of 672.
static uint8_t s_channels = 2, s_bits = 16, s_payloadType = 96;
static uint16_t s_rate = 48000, s_mtu = 672;
static uint32_t s_timestamp;

AvFilter **a2dp_active_filters() { return s_filters; }
void **a2dp_filter_data() { return s_filterData; }
uint8_t *a2dp_filter_count() { return &s_filterCount; }
AvFilter **a2dp_source_chain() { return s_sourceChain; }
AvFilter **a2dp_sink_chain() { return s_sinkChain; }
uint8_t a2dp_role() { return 0; }
uint8_t a2dp_get_channels() { return s_channels; }
void a2dp_set_channels(uint8_t channels) { s_channels = channels; }
uint16_t a2dp_get_sample_rate() { return s_rate; }
void a2dp_set_sample_rate(uint16_t rate) { s_rate = rate; }
uint8_t a2dp_get_bits_per_sample() { return s_bits; }
void a2dp_set_bits_per_sample(uint8_t bits) { s_bits = bits; }
uint16_t a2dp_get_media_mtu() { return s_mtu; }
void a2dp_set_media_mtu(uint16_t mtu) { s_mtu = mtu; }
uint8_t a2dp_get_payload_type() { return s_payloadType; }
void a2dp_set_payload_type(uint8_t type) { s_payloadType = type; }
uint32_t a2dp_get_rtp_timestamp() { return s_timestamp; }
void a2dp_set_rtp_timestamp(uint32_t timestamp) { s_timestamp = timestamp; }
int a2dp_is_disconnecting() { return 0; }
// Reports no streaming connection and leaves the caller's array unwritten.
int a2dp_streaming_streams(uint8_t *) { return 0; }
int avrcp_track_notified() { return 0; }
void GetElementAttributescommand() {}
// Unlike the fixed answers above, this really posts to the AV manager's queue.
void a2dp_post_av(void *prim) { sched_post_message(avQueue, AV_PRIM, prim); }
