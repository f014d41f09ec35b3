/*
 * Answers the application calls of the filter chain from one global struct, so that tests can set
 * any state and see what the filters did with it. Getters read the fields that the matching
 * setters write, and the chain and filter tables are handed out by address, so changes made by the
 * filters show up in g_doubles too. Posted AV requests and track queries are only counted. Call
 * resetDoubles before use, because zero-initialised fields do not describe a connected stream.
 */
#include "filter_doubles.h"

#include <cstring>

#include "apps/a2dp_app.h"
#include "apps/hfp_app.h"
#include "apps/pbap_app.h"
#include "apps/spp_app.h"
#include "core/command_channel.h"
#include "profiles/av_prim.h"

FilterDoubles g_doubles;

void resetDoubles()
{
    FilterDoubles &d = g_doubles;
    // The plain arrays are cleared one by one, as the struct also holds atomics, which must not be
    // overwritten with memset. The entries of streams may stay, since a streamCount of 0 keeps
    // them from being read.
    memset(d.filters, 0, sizeof d.filters);
    memset(d.filterData, 0, sizeof d.filterData);
    memset(d.sourceChain, 0, sizeof d.sourceChain);
    memset(d.sinkChain, 0, sizeof d.sinkChain);
    d.filterCount = 0;
    d.role = 0;
    d.channels = 2;
    d.sampleRate = 48000;
    d.bits = 16;
    d.mtu = 672;
    d.payloadType = 0;
    d.timestamp = 0;
    d.streamCount = 0;
    d.a2dpConnected = 1;
    d.disconnecting = 0;
    d.hfpConnected = 1;
    d.talking = 0;
    d.trackNotified = 0;
    d.elementRequests = 0;
    d.posted = 0;
    // Forgotten, not freed: the packet went with its request.
    d.lastPosted = nullptr;
}

AvFilter **a2dp_active_filters() { return g_doubles.filters; }
void **a2dp_filter_data() { return g_doubles.filterData; }
uint8_t *a2dp_filter_count() { return &g_doubles.filterCount; }
AvFilter **a2dp_source_chain() { return g_doubles.sourceChain; }
AvFilter **a2dp_sink_chain() { return g_doubles.sinkChain; }
uint8_t a2dp_role() { return g_doubles.role; }
uint8_t a2dp_get_channels() { return g_doubles.channels; }
void a2dp_set_channels(uint8_t channels) { g_doubles.channels = channels; }
uint16_t a2dp_get_sample_rate() { return g_doubles.sampleRate; }
void a2dp_set_sample_rate(uint16_t rate) { g_doubles.sampleRate = rate; }
uint8_t a2dp_get_bits_per_sample() { return g_doubles.bits; }
void a2dp_set_bits_per_sample(uint8_t bits) { g_doubles.bits = bits; }
uint16_t a2dp_get_media_mtu() { return g_doubles.mtu; }
void a2dp_set_media_mtu(uint16_t mtu) { g_doubles.mtu = mtu; }
uint8_t a2dp_get_payload_type() { return g_doubles.payloadType; }
void a2dp_set_payload_type(uint8_t type) { g_doubles.payloadType = type; }
uint32_t a2dp_get_rtp_timestamp() { return g_doubles.timestamp; }
void a2dp_set_rtp_timestamp(uint32_t timestamp) { g_doubles.timestamp = timestamp; }
int a2dp_is_disconnecting() { return g_doubles.disconnecting.load(); }
// Copies at most the two entries that fit the caller's array; with no stream the array is left
// untouched.
int a2dp_streaming_streams(uint8_t streams[2])
{
    for (int i = 0; i < g_doubles.streamCount && i < 2; i++)
        streams[i] = g_doubles.streams[i];
    return g_doubles.streamCount;
}
int avrcp_track_notified() { return g_doubles.trackNotified.load(); }
void GetElementAttributescommand() { g_doubles.elementRequests++; }
int a2dp_IsConnected() { return g_doubles.a2dpConnected.load(); }
int hfp_IsConnected() { return g_doubles.hfpConnected.load(); }
int getHfpTalking_state() { return g_doubles.talking.load(); }
// Takes over the request and frees it. Only the packet's address is kept, so lastPosted can be
// compared with a pointer but must not be read through. Requests of other types are counted and
// leave lastPosted as it was.
void a2dp_post_av(void *prim)
{
    g_doubles.posted++;
    if (*(const PrimType *)prim == AV_MEDIA_PACKET_REQ)
        g_doubles.lastPosted = ((const AvMediaPacketReq *)prim)->packet;
    avFreePrim(prim);
}

// What the local sockets' SPP bridge reaches of the command channel and the
// SPP and device-management applications; no bridge client connects here.
std::atomic<uint8_t> g_sppUser{2};
int connect_spp(BdAddr) { return 0; }
int disconnect_spp(int) { return 0; }
int send_spp_data(int, int, const uint8_t *) { return 0; }
int pbap_getPairListCount() { return 0; }
int pbap_readRemoteName(uint32_t, uint32_t) { return 0; }
