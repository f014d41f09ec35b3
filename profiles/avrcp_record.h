// The AVRCP service records: the head unit's own controller or target
// record, and the reading of a remote's records from a search result.
#pragma once

#include <cstdint>

#include "profiles/avrcp_prim.h"
#include "profiles/sdr_data.h"

constexpr uint16_t AVRCP_RECORD_BASE = 48;

// The record's attribute list (sched_alloc; *length set), null when a name
// is longer than a one-byte text length holds.
uint8_t *avrcpBuildSdpRecord(uint16_t serviceClass, uint16_t version, uint16_t features, const char *providerName,
                             const char *serviceName, uint16_t *length);

// The request list of the remote-record search: the target and controller
// classes, each asking for the protocol and profile lists, the features
// and the two names.
CmnSdrList avrcpRemoteSearchRequest();

// Fills *out from result entry i (a found 0x110C or 0x110E record): 1 when
// the entry is one of them. The names are terminated copies or null.
int avrcpReadRemoteService(CmnSdrList results, uint16_t i, AvrcpRemoteService *out);
