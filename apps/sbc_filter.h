// The SBC codec filter of the AV filter chain (apps/av_filter.h): as the
// decoder it queues each received media packet for the SBC worker thread,
// which decodes it with libsbc and writes the 16-bit PCM to the audio-data
// socket; as the encoder (source role, never selected) it cuts PCM into
// media packets. It also answers the codec side of the AVDTP signalling.
//
// Threads: the filter operations run on the scheduler thread, sbc_func on the
// SBC worker. One lock covers the codec state while a packet is decoded and
// while sbc_open or sbc_deinit change it; every packet is queued with the
// instance's generation, and a packet of an instance that is no longer the
// current one (freed, or reopened since) is dropped undecoded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "apps/av_filter.h"

struct sbc_struct;

enum {
    SBC_PCM_BUFFER_BYTES = 24576,   // one packet's PCM, written with one call
    SBC_MEDIA_HEADER_BYTES = 13,    // 12-byte RTP header and the SBC payload header
    SBC_RTP_HEADER_BYTES = 12,
    SBC_CODEC_ELEMENT_BYTES = 8,    // category, length 6, media type, codec type, A, B, min, max
    SBC_CAPS_ELEMENT_BYTES = 10,    // media transport {1, 0} then the codec element
    SBC_DESIRED_BITRATE = 324000,   // bits per second the bit pool is fitted to
    SBC_DEFAULT_MTU = 672,
    SBC_RTP_PAYLOAD_TYPE = 96,
    SBC_DROP_LOG_EVERY = 100,       // dropped media packets per log line
};
constexpr uint32_t SBC_RATE_LOG_US = 3000000;   // interval of the "A2dpIn" rate line

// Channel modes.
enum : uint8_t {
    SBC_CH_MONO = 0,
    SBC_CH_DUAL = 1,
    SBC_CH_STEREO = 2,
    SBC_CH_JOINT = 3,
};
// Allocation methods.
enum : uint8_t {
    SBC_ALLOC_LOUDNESS = 0,
    SBC_ALLOC_SNR = 1,
};

// AV results of the codec answers.
enum : uint8_t {
    SBC_RESULT_OK = 0x00,
    SBC_RESULT_BAD_MEDIA_TRANSPORT_FORMAT = 0x23,
    SBC_RESULT_UNSUPPORTED_CONFIGURATION = 0x29,
};

struct SbcFilterInst {
    uint8_t caps[4];          // local capability bytes A, B, min and max bit pool
    uint8_t channelMode;      // SBC_CH_*
    uint8_t allocation;       // SBC_ALLOC_*
    sbc_struct *codec;        // libsbc's state
    uint16_t sampleRate;      // 16000, 32000, 44100 or 48000
    uint8_t blocks;           // 4, 8, 12 or 16
    uint8_t subbands;         // 4 or 8
    uint8_t bitpool;          // in use
    uint8_t minBitpool;
    uint8_t maxBitpool;
    uint8_t remoteMinBitpool;
    uint8_t remoteMaxBitpool;
    uint16_t frameLength;     // bytes per SBC frame
    uint8_t channels;         // 1 or 2
    uint16_t framesPerPacket;
    uint16_t pcmBytesPerFrame;
    uint16_t mediaMtu;
    uint32_t rtpTimestamp;    // source role: samples sent
    AvFilter *descriptor;
    uint32_t generation;      // under the SBC lock: packets queued before the last open or init are stale
    // SBC worker, under the SBC lock: the header byte of the last frame the
    // codec read (-1 after an open) and that frame's PCM bytes.
    int lastFrameConfig;
    uint32_t lastFramePcm;
};

// ---- AvFilter operations ------------------------------------------------------
int sbc_init(void **data, AvFilter *descriptor);
int sbc_deinit(void **data);
int sbc_open(void **data);
int sbc_close(void **data);
int sbc_start(void **data);
int sbc_stop(void **data);
int sbc_process_decode(uint8_t index, AvFilter **chain, uint8_t owned, uint8_t *packet, uint16_t length);
int sbc_process_encode(uint8_t index, AvFilter **chain, uint8_t owned, uint8_t *packet, uint16_t length);
uint8_t *sbc_get_config(void **data, uint16_t *length);
uint8_t sbc_set_config(void **data, const uint8_t *element, uint8_t flag);
uint8_t *sbc_get_caps(void **data, uint16_t *length);
uint8_t *sbc_remote_caps(void **data, const uint8_t *element, uint16_t length, uint8_t *outFlag);
void sbc_buffer_level(void **data, uint16_t level);
uint8_t *sbc_spare(void **data, uint16_t *length);
int sbc_setup(void **data, uint8_t item, char *text);

// The SBC worker's handler: `instance` and `tag` as sbc_process_decode queued
// them (the tag holds the length and the generation), the packet freed here.
void sbc_func(void *instance, int tag, void *packet);
// Bytes of the SBC frame whose header starts `p` (its own settings decide),
// 0 when fewer than 4 bytes or no syncword are there.
enum : uint8_t {
    SBC_SYNCWORD = 0x9C,
    SBC_FRAME_MODE_MONO = 0,
    SBC_FRAME_MODE_DUAL = 1,
    SBC_FRAME_MODE_STEREO = 2,
    SBC_FRAME_MODE_JOINT = 3,
};
size_t sbc_frame_bytes(const uint8_t *p, size_t n);

// The worker's tag of a packet of `length` bytes queued at `generation`.
int sbc_queue_tag(uint16_t length, uint32_t generation);

// The bit pool whose frames stay within `bitrate` bits per second for the
// settings (at least 2, at most SBC's limit for the mode and subbands).
uint8_t sbc_bitpool_for_bitrate(uint16_t sampleRate, uint8_t channelMode, uint8_t blocks, uint8_t subbands,
                                uint32_t bitrate);
