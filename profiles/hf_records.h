// What the hands-free manager gives the connection manager that does not
// depend on a connection's state: the two service records, the SCO/eSCO
// parameter sets and the controller's car-to-car codec messages.
#pragma once

#include <cstdint>

#include "drivers/profile_managers/connection_manager/cm_prim.h"

constexpr uint16_t HF_RECORD_LENGTH = 67;
constexpr uint16_t HS_RECORD_LENGTH = 58;
constexpr uint16_t HF_RECORD_CHANNEL_AT = 27;
constexpr uint16_t HF_RECORD_FEATURES_AT = 66;
constexpr uint16_t HS_RECORD_VOLUME_AT = 57;

// sched_alloc'd copies of the templates, patched.
uint8_t *hfRecordBuild(uint8_t serverChannel, uint32_t ownFeatures);
uint8_t *hsRecordBuild(uint8_t serverChannel, uint8_t remoteVolume);

// The first eSCO entry and rows 1 to 4.
extern const ScoParamEntry hfScoFirstEsco;
extern const ScoParamEntry hfScoRows[4];

// The list of an outgoing audio link for the phone's profile version, with
// the caller's entry first when given.
ScoParamEntry *hfScoListBuild(uint16_t agVersion, const ScoParamEntry *callerEntry, uint16_t *used);

// Parameters of the acceptance of incoming audio.
struct HfAcceptParams {
    uint16_t packetTypes;
    uint32_t bandwidth;
    uint16_t maxLatency;
    uint16_t voiceSettings;
    uint8_t retxEffort;
};
HfAcceptParams hfIncomingAudioParams(uint8_t adpcmSupported, uint8_t codec);
extern const HfAcceptParams hsIncomingAudioParams;

// Car-to-car codec exchange with the controller: 18-byte vendor messages.
constexpr uint16_t HF_VND_VAR_ADPCM_SUPPORTED = 0x2859;
constexpr uint16_t HF_VND_VAR_CODEC = 0x5037;
constexpr uint16_t HF_VND_MESSAGE_WORDS = 9;
uint16_t *hfVendorGetAdpcmSupported(uint16_t seq);
uint16_t *hfVendorSetCodec(uint16_t seq, uint16_t scoHandle, uint8_t codec);
