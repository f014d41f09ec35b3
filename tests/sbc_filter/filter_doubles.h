// The A2DP application's, the AVRCP controller's and the hands-free
// application's answers as the filter chain and the SBC filter read them,
// set by the tests (any thread reads them).
#pragma once

#include <atomic>
#include <cstdint>

#include "apps/av_filter.h"

struct FilterDoubles {
    AvFilter *filters[AV_FILTER_MAX];
    void *filterData[AV_FILTER_MAX];
    uint8_t filterCount;
    AvFilter *sourceChain[AV_FILTER_CHAIN_LENGTH];
    AvFilter *sinkChain[AV_FILTER_CHAIN_LENGTH];
    uint8_t role;
    uint8_t channels;
    uint16_t sampleRate;
    uint8_t bits;
    uint16_t mtu;
    uint8_t payloadType;
    uint32_t timestamp;
    uint8_t streams[2];
    int streamCount;
    std::atomic<int> a2dpConnected;
    std::atomic<int> disconnecting;
    std::atomic<int> hfpConnected;
    std::atomic<int> talking;
    std::atomic<int> trackNotified;
    std::atomic<int> elementRequests;
    int posted;   // AV requests, freed
    const uint8_t *lastPosted;   // the packet of the last media packet request
};
extern FilterDoubles g_doubles;

// A2DP and hands-free connected, no call, nothing notified, the stream
// configuration as the A2DP application starts it, no filters.
void resetDoubles();
