// The SBC filter: codec elements, the codec's set-up on libsbc, the decoder's
// hand-over to the SBC worker and the worker's decoding into one PCM buffer,
// and the (unselected) encoder.
#include "apps/sbc_filter.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <sbc/sbc.h>

#include "apps/a2dp_app.h"
#include "apps/hfp_app.h"
#include "core/dovra_log.h"
#include "core/local_sockets.h"
#include "core/service_globals.h"
#include "core/worker_queue.h"

// ---- state shared by the scheduler thread and the SBC worker -----------------

// Held while a packet is decoded and while the codec is reset or freed.
static std::mutex s_sbcLock;
// Changed under s_sbcLock. The worker compares a queued pointer with it before following that
// pointer, so a message that outlives its instance is recognised.
static SbcFilterInst *s_current;      // the instance whose packets are decoded
static uint32_t s_generation;         // bumped at every init, open and deinit

// The worker's own: one packet's PCM and the rate-log totals.
static uint8_t s_pcm[SBC_PCM_BUFFER_BYTES];
// Bytes of decoded PCM waiting in s_pcm; it stays at or below SBC_PCM_BUFFER_BYTES.
static int s_pcmCount;
static long s_rateBytes;
static uint32_t s_rateSince;
static bool s_rateStarted;

// Scheduler thread: media packets dropped before the worker.
static uint32_t s_dropCount;

// In the order of an SBC element's last four bytes: frequencies and channel modes, then blocks,
// subbands and allocation, then the lowest and highest bit pool. All bits are set in the first
// two, so every setting is offered, with bit pools 2 to 32.
static const uint8_t kLocalCaps[4] = {0xFF, 0xFF, 2, 32};
static const uint8_t kNoInstanceCap = 32;
static const uint16_t kTagGenerationMask = 0x7FFF;

// Packs the length into the low 16 bits and 15 bits of the generation above them, so the int stays
// non-negative. Length 600 (0x258) with generation 5 gives 0x00050258. The generation part repeats
// after 32768 steps, so compare it masked, as still_current does.
int sbc_queue_tag(uint16_t length, uint32_t generation)
{
    return (int)((uint32_t)length | (generation & kTagGenerationMask) << 16);
}

static uint16_t tag_length(int tag)
{
    return (uint16_t)((uint32_t)tag & 0xFFFF);
}

static uint32_t tag_generation(int tag)
{
    return ((uint32_t)tag >> 16) & kTagGenerationMask;
}

// ---- settings to libsbc's codes ---------------------------------------------------

static uint8_t codec_frequency(uint16_t rate)
{
    switch (rate) {
    case 16000: return SBC_FREQ_16000;
    case 32000: return SBC_FREQ_32000;
    case 44100: return SBC_FREQ_44100;
    default: return SBC_FREQ_48000;
    }
}

static uint8_t codec_blocks(uint8_t blocks)
{
    switch (blocks) {
    case 4: return SBC_BLK_4;
    case 8: return SBC_BLK_8;
    case 12: return SBC_BLK_12;
    default: return SBC_BLK_16;
    }
}

// The settings into the codec's fields.
static void codec_configure(SbcFilterInst *s)
{
    // Call this after libsbc's init or reinit, which put the codec's fields back to defaults. Once
    // the instance is published the caller must hold s_sbcLock, because the worker decodes with
    // the same codec.
    sbc_t *c = s->codec;
    c->frequency = codec_frequency(s->sampleRate);
    c->mode = s->channelMode & 3;
    c->subbands = s->subbands == 4 ? SBC_SB_4 : SBC_SB_8;
    c->blocks = codec_blocks(s->blocks);
    c->allocation = s->allocation == SBC_ALLOC_LOUDNESS ? SBC_AM_LOUDNESS : SBC_AM_SNR;
    c->bitpool = s->bitpool;
    c->endian = SBC_LE;
}

// ---- bit-pool arithmetic ----------------------------------------------------------

static unsigned frame_bytes(uint8_t channelMode, uint8_t blocks, uint8_t subbands, unsigned bitpool)
{
    // Four header bytes, four bits of scale factor per subband and channel, then the audio bits
    // rounded up to whole bytes. Mono and dual spend the bit pool per channel, stereo and joint
    // share it, and joint adds one bit per subband. Stereo with 16 blocks, 8 subbands and bit pool
    // 32 gives 4 + 8 + 64 = 76 bytes; joint gives 77.
    unsigned channels = channelMode == SBC_CH_MONO ? 1 : 2;
    unsigned bits;
    if (channelMode == SBC_CH_MONO || channelMode == SBC_CH_DUAL)
        bits = blocks * channels * bitpool;
    else
        bits = (channelMode == SBC_CH_JOINT ? subbands : 0) + blocks * bitpool;
    return 4 + (4 * subbands * channels) / 8 + (bits + 7) / 8;
}

// Finds the largest bit pool whose stream stays within `bitrate`. At 44100 Hz, stereo, 16 blocks
// and 8 subbands, bit pool 32 needs 209475 bit/s and 33 needs 214987, so a limit of 210000 yields
// 32. The result is never below 2, even when 2 already exceeds the limit.
uint8_t sbc_bitpool_for_bitrate(uint16_t sampleRate, uint8_t channelMode, uint8_t blocks, uint8_t subbands,
                                uint32_t bitrate)
{
    // Zero blocks or subbands would divide by zero in the rate below.
    if (!sampleRate || !blocks || !subbands)
        return 2;
    // The upper bound depends on the mode: with 8 subbands, 128 for mono and dual, and 256 cut to
    // 250 for stereo and joint.
    unsigned limit = (channelMode == SBC_CH_MONO || channelMode == SBC_CH_DUAL) ? 16u * subbands : 32u * subbands;
    if (limit > 250)
        limit = 250;
    unsigned best = 2;
    for (unsigned bp = 2; bp <= limit; bp++) {
        // The rate does not fall as the bit pool grows, so the first value over the limit ends the
        // search.
        uint64_t rate = (uint64_t)8 * frame_bytes(channelMode, blocks, subbands, bp) * sampleRate / (subbands * blocks);
        if (rate > bitrate)
            break;
        best = bp;
    }
    return (uint8_t)best;
}

// ---- codec elements ---------------------------------------------------------------

static uint8_t frequency_bit(uint16_t rate)
{
    switch (rate) {
    case 32000: return 0x40;
    case 44100: return 0x20;
    case 48000: return 0x10;
    default: return 0x80;
    }
}

static uint8_t blocks_bit(uint8_t blocks)
{
    switch (blocks) {
    case 4: return 0x80;
    case 8: return 0x40;
    case 12: return 0x20;
    case 16: return 0x10;
    default: DLOGE("%s error: filter_sbc: invalid block count number!\n", "sbc_get_config"); return 0;
    }
}

// A codec element the filter can read: an SBC audio element with its six
// bytes, naming at least one frequency and one channel mode we offer.
static bool element_usable(const uint8_t *e, uint16_t available, const uint8_t *local)
{
    // The size checks come first, because the later tests and the callers read the element up to
    // e[7].
    if (!e || available < SBC_CODEC_ELEMENT_BYTES || e[1] < 6)
        return false;
    // The high nibble of e[2] must be 0 for audio and e[3] must be 0 for SBC; the low nibble of
    // e[2] is ignored.
    if (e[2] > 0x0F || e[3] != 0)
        return false;
    return (e[4] & local[0] & 0xF0) != 0 && (e[4] & local[0] & 0x0F) != 0;
}

// Parses a usable element into the instance.
static void parse_element(SbcFilterInst *s, const uint8_t *e)
{
    uint8_t a = e[4], b = e[5];
    // The frequency nibble is matched as a whole, so an element naming several frequencies falls
    // to 48000. Channel modes are tested bit by bit, joint first. For example 0x21 gives 44100 Hz,
    // joint stereo, two channels.
    switch (a & 0xF0) {
    case 0x20: s->sampleRate = 44100; break;
    case 0x80: s->sampleRate = 16000; break;
    case 0x40: s->sampleRate = 32000; break;
    default: s->sampleRate = 48000; break;
    }
    if (a & 0x01) {
        s->channels = 2;
        s->channelMode = SBC_CH_JOINT;
    } else if (a & 0x02) {
        s->channels = 2;
        s->channelMode = SBC_CH_STEREO;
    } else if (a & 0x04) {
        s->channels = 2;
        s->channelMode = SBC_CH_DUAL;
    } else if (a & 0x08) {
        s->channels = 1;
        s->channelMode = SBC_CH_MONO;
    }
    // The shortest block length named wins, and with no bit set the instance keeps its earlier
    // value; the same holds for the subbands below.
    if (b & 0x80)
        s->blocks = 4;
    else if (b & 0x40)
        s->blocks = 8;
    else if (b & 0x20)
        s->blocks = 12;
    else if (b & 0x10)
        s->blocks = 16;
    if (b & 0x08)
        s->subbands = 4;
    else if (b & 0x04)
        s->subbands = 8;
    s->allocation = (b & 0x03) == 0x01 ? SBC_ALLOC_LOUDNESS : SBC_ALLOC_SNR;
    // Narrows the element's range by the remote limits held in the instance, so callers store the
    // element's own bytes in those fields first. Old limits from another negotiation would
    // otherwise cut the new range.
    s->minBitpool = e[6] > s->remoteMinBitpool ? e[6] : s->remoteMinBitpool;
    s->maxBitpool = e[7] < s->remoteMaxBitpool ? e[7] : s->remoteMaxBitpool;
}

static void stream_config_from(const SbcFilterInst *s)
{
    // Publishes the settings to the A2DP state, from which sbc_init takes its starting rate and
    // channels for the next instance.
    a2dp_set_channels(s->channels);
    a2dp_set_bits_per_sample(16);
    a2dp_set_sample_rate(s->sampleRate);
}

uint8_t *sbc_get_caps(void **data, uint16_t *length)
{
    SbcFilterInst *s = data ? (SbcFilterInst *)*data : nullptr;
    uint8_t *e = (uint8_t *)sched_alloc(SBC_CAPS_ELEMENT_BYTES);
    e[0] = 0x01;   // media transport
    e[1] = 0x00;
    e[2] = 0x07;   // media codec
    e[3] = 0x06;
    e[4] = 0x00;   // audio
    e[5] = 0x00;   // SBC
    for (int i = 0; i < 4; i++)
        e[6 + i] = s ? s->caps[i] : kNoInstanceCap;
    if (length)
        *length = SBC_CAPS_ELEMENT_BYTES;
    return e;
}

uint8_t *sbc_get_config(void **data, uint16_t *length)
{
    SbcFilterInst *s = data ? (SbcFilterInst *)*data : nullptr;
    if (!s) {
        if (length)
            *length = 0;
        return nullptr;
    }
    uint8_t *e = (uint8_t *)sched_alloc(SBC_CODEC_ELEMENT_BYTES);
    e[0] = 0x07;
    e[1] = 0x06;
    e[2] = 0x00;
    e[3] = 0x00;
    // Joint stereo is reported as stereo: the element names the channels only.
    e[4] = (uint8_t)(frequency_bit(s->sampleRate) | (s->channels == 1 ? 0x08 : 0x02));
    // With 16 blocks, 8 subbands and SNR allocation this byte is 0x10 | 0x04 | 0x02 = 0x16.
    e[5] = (uint8_t)(blocks_bit(s->blocks) | (s->subbands == 4 ? 0x08 : 0x04) |
                     (s->allocation == SBC_ALLOC_SNR ? 0x02 : 0x01));
    e[6] = s->minBitpool;
    e[7] = s->maxBitpool;
    if (length)
        *length = SBC_CODEC_ELEMENT_BYTES;
    return e;
}

uint8_t sbc_set_config(void **data, const uint8_t *element, uint8_t flag)
{
    SbcFilterInst *s = data ? (SbcFilterInst *)*data : nullptr;
    // The entry's own length says how much of it is there: a short one is
    // not read past its end.
    if (!element || element[1] < 6 || element[2] > 0x0F || element[3] != 0)
        return SBC_RESULT_UNSUPPORTED_CONFIGURATION;
    // Both refusals come before the first write to the instance, so a rejected element leaves the
    // running configuration as it was.
    if (!s || !element_usable(element, (uint16_t)(2 + element[1]), s->caps)) {
        DLOGE("%s error: filter_sbc: unusable codec element\n", __func__);
        return SBC_RESULT_UNSUPPORTED_CONFIGURATION;
    }
    // Set before parse_element, which limits the bit-pool range by these two fields.
    s->remoteMinBitpool = element[6];
    s->remoteMaxBitpool = element[7];
    // Playback stops before the rate or channels change; sbc_open below opens the audio socket
    // again with the new format.
    socket_audio_stop();
    parse_element(s, element);
    stream_config_from(s);
    return sbc_open(data) ? SBC_RESULT_OK : SBC_RESULT_BAD_MEDIA_TRANSPORT_FORMAT;
}

// The first of `order` offered in `offered`, 0 when none is.
static uint8_t first_of(uint8_t offered, const uint8_t *order, int n)
{
    // The order of the array is the preference: the earliest entry that is offered wins.
    for (int i = 0; i < n; i++)
        if (offered & order[i])
            return order[i];
    return 0;
}

uint8_t *sbc_remote_caps(void **data, const uint8_t *element, uint16_t length, uint8_t *outFlag)
{
    SbcFilterInst *s = data ? (SbcFilterInst *)*data : nullptr;
    if (outFlag)
        *outFlag = 0;
    uint16_t available = length;
    // Trusts the smaller of the caller's length and the entry's own, so bytes of a following entry
    // are not taken for this one.
    if (element && length >= 2 && (uint16_t)(2 + element[1]) < available)
        available = (uint16_t)(2 + element[1]);
    if (!s || !element_usable(element, available, s->caps))
        return nullptr;
    // Preferences run from 48 kHz down to 16 kHz, joint before stereo, dual and mono, 16 blocks
    // down to 4, 8 subbands before 4, and loudness before SNR. An element offering everything
    // (0xFF 0xFF) to an instance with all capability bits set is answered with 0x11 0x15.
    static const uint8_t freqs[] = {0x10, 0x20, 0x40, 0x80};
    static const uint8_t modes[] = {0x01, 0x02, 0x04, 0x08};
    static const uint8_t blocks[] = {0x10, 0x20, 0x40, 0x80};
    static const uint8_t subbands[] = {0x04, 0x08};
    static const uint8_t allocs[] = {0x01, 0x02};
    uint8_t a = element[4] & s->caps[0], b = element[5] & s->caps[1];
    // A phone offering exactly 32 and 44.1 kHz, mono and stereo with bit
    // pools up to 44 is given 32 kHz.
    uint8_t freq = (element[4] == 0x6A && element[7] == 0x2C) ? 0x40 : first_of(a, freqs, 4);
    uint8_t *c = (uint8_t *)sched_alloc(SBC_CODEC_ELEMENT_BYTES);
    c[0] = 0x07;
    c[1] = 0x06;
    c[2] = 0x00;
    c[3] = 0x00;
    c[4] = (uint8_t)(freq | first_of(a, modes, 4));
    c[5] = (uint8_t)(first_of(b, blocks, 4) | first_of(b, subbands, 2) | first_of(b, allocs, 2));
    c[6] = element[6];
    c[7] = element[7];
    s->remoteMinBitpool = element[6];
    s->remoteMaxBitpool = element[7];
    // Parses the chosen element, not the offered one, so each setting comes from a single bit. The
    // codec is not touched here; that waits for sbc_set_config or sbc_open.
    parse_element(s, c);
    if (outFlag)
        *outFlag = SBC_CODEC_ELEMENT_BYTES;
    return c;
}

// ---- life cycle ---------------------------------------------------------------------

int sbc_init(void **data, AvFilter *descriptor)
{
    // Builds a complete default instance first and makes it current last, so the worker cannot
    // meet a half-filled one. Rate, channels and MTU come from the A2DP state where it has them.
    SbcFilterInst *s = (SbcFilterInst *)sched_zalloc(sizeof(SbcFilterInst));
    memcpy(s->caps, kLocalCaps, sizeof s->caps);
    s->allocation = SBC_ALLOC_SNR;
    s->blocks = 16;
    s->subbands = 8;
    s->minBitpool = kLocalCaps[2];
    s->maxBitpool = kLocalCaps[3];
    s->remoteMinBitpool = kLocalCaps[2];
    s->remoteMaxBitpool = kLocalCaps[3];
    s->sampleRate = a2dp_get_sample_rate() ? a2dp_get_sample_rate() : 48000;
    s->channels = a2dp_get_channels() == 1 ? 1 : 2;
    s->mediaMtu = a2dp_get_media_mtu() ? a2dp_get_media_mtu() : (uint16_t)SBC_DEFAULT_MTU;
    // A starting value that sbc_open replaces once the real frame length is known. The comparison
    // keeps an MTU smaller than the header from giving a negative size.
    s->framesPerPacket = (uint16_t)(s->mediaMtu > SBC_MEDIA_HEADER_BYTES ? (s->mediaMtu - SBC_MEDIA_HEADER_BYTES) / 17 : 0);
    s->descriptor = descriptor;
    a2dp_set_payload_type(SBC_RTP_PAYLOAD_TYPE);
    s->channelMode = s->channels == 1 ? SBC_CH_MONO : SBC_CH_STEREO;
    s->bitpool = s->maxBitpool;
    s->codec = (sbc_struct *)sched_zalloc(sizeof(sbc_t));
    // The argument types select libsbc's own sbc_init here, not this filter's function of the same
    // name. It resets the codec's fields, so the configuration has to follow it.
    sbc_init(s->codec, 0);
    codec_configure(s);
    s->frameLength = (uint16_t)sbc_get_frame_length(s->codec);
    s->pcmBytesPerFrame = (uint16_t)(s->subbands * s->channels * s->blocks * 2);
    // No header byte equals -1, so the first frame is sure to be parsed for its PCM size.
    s->lastFrameConfig = -1;
    {
        std::lock_guard<std::mutex> g(s_sbcLock);
        s_current = s;
        s->generation = ++s_generation;
    }
    dovra_sbc_set_handler(sbc_func);
    DLOGD("%s BIT_POOL(%d-%d)", __func__, kLocalCaps[2], kLocalCaps[3]);
    if (data)
        *data = s;
    return 1;
}

int sbc_deinit(void **data)
{
    SbcFilterInst *s = data ? (SbcFilterInst *)*data : nullptr;
    if (s) {
        // The lock waits for a frame being decoded to finish before the codec is freed. Messages
        // still queued for this instance fail still_current, and a later instance at the same
        // address has a new generation.
        std::lock_guard<std::mutex> g(s_sbcLock);
        if (s_current == s)
            s_current = nullptr;
        s_generation++;
        sbc_finish(s->codec);
        pfree(s->codec);
        pfree(s);
    }
    if (data)
        *data = nullptr;
    return 1;
}

int sbc_open(void **data)
{
    SbcFilterInst *s = data ? (SbcFilterInst *)*data : nullptr;
    if (!s)
        return 0;
    uint16_t fl;
    {
        std::lock_guard<std::mutex> g(s_sbcLock);
        sbc_reinit(s->codec, 0);
        // Aims at SBC_DESIRED_BITRATE but stays at or below the negotiated maximum.
        uint8_t bp = sbc_bitpool_for_bitrate(s->sampleRate, s->channelMode, s->blocks, s->subbands,
                                             SBC_DESIRED_BITRATE);
        s->bitpool = bp > s->maxBitpool ? s->maxBitpool : bp;
        codec_configure(s);
        fl = (uint16_t)sbc_get_frame_length(s->codec);
        if (fl == 0) {
            DLOGE("%s error: filter_sbc: invalid framesize\n", __func__);
            return 0;
        }
        // Lower the bit pool while most of another frame is left over at a
        // packet's end, so that one more frame fits.
        int tail = (int)s->mediaMtu - 14;
        // Take stereo, 16 blocks, 8 subbands, bit pool 32 and a tail of 683 bytes: 76-byte frames
        // fit 8 times with 75 bytes left, 0.99 of a frame. Bit pool 31 makes 74-byte frames, 9 fit
        // and 17 bytes are left, so the loop ends. It never goes below minBitpool.
        while (tail >= 0 && (double)(tail % fl) / fl > 0.9 && s->bitpool > s->minBitpool) {
            s->bitpool--;
            s->codec->bitpool = s->bitpool;
            fl = (uint16_t)sbc_get_frame_length(s->codec);
            if (fl == 0)
                break;
        }
        if (fl == 0) {
            DLOGE("%s error: filter_sbc: invalid framesize\n", __func__);
            return 0;
        }
        s->frameLength = fl;
        s->framesPerPacket =
            (uint16_t)(s->mediaMtu > SBC_MEDIA_HEADER_BYTES ? (s->mediaMtu - SBC_MEDIA_HEADER_BYTES) / fl : 0);
        // Two bytes per 16-bit sample: 8 subbands, 2 channels and 16 blocks make 512 bytes.
        s->pcmBytesPerFrame = (uint16_t)(s->subbands * s->channels * s->blocks * 2);
        s->lastFrameConfig = -1;
        // Packets queued for the configuration before this one are not decoded.
        s_current = s;
        s->generation = ++s_generation;
    }
    DLOGD("%s bitpool %u frame %u frames/packet %u", __func__, s->bitpool, fl, s->framesPerPacket);
    // Done after the lock is released, so opening the socket does not hold up the worker.
    socket_audio_open(s->sampleRate, s->channels, 16);
    return 1;
}

int sbc_close(void **)
{
    return 1;
}

int sbc_start(void **)
{
    return 1;
}

int sbc_stop(void **)
{
    // Stops the playback side alone: the instance stays current and its codec stays configured.
    socket_audio_stop();
    return 1;
}

void sbc_buffer_level(void **, uint16_t)
{
}

uint8_t *sbc_spare(void **, uint16_t *length)
{
    if (length)
        *length = 0;
    return nullptr;
}

// ---- settings by text -----------------------------------------------------------------

int sbc_setup(void **data, uint8_t item, char *text)
{
    // Takes over `text` and frees it on every path. Item 0 sets the four capability bytes in
    // hexadecimal, items 1 to 9 one decimal setting each. The codec itself picks up new values at
    // the next sbc_open.
    SbcFilterInst *s = data ? (SbcFilterInst *)*data : nullptr;
    bool read = false;
    if (s && text) {
        if (item == 0) {
            unsigned v[4];
            // At most two hexadecimal digits are read per value, so each fits its byte.
            if (sscanf(text, "0x%02X 0x%02X 0x%02X 0x%02X", &v[0], &v[1], &v[2], &v[3]) == 4) {
                for (int i = 0; i < 4; i++)
                    s->caps[i] = (uint8_t)v[i];
                read = true;
            }
        } else if (item <= 9) {
            unsigned v;
            // Read wide, stored only when it fits its field: the sample rate
            // and the MTU are 16-bit, the others bytes.
            static const unsigned kLimit[10] = {0, 0xFF, 0xFF, 0xFFFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFFFF};
            // For the block count (item 5) "300" is refused as over 255, while "44100" passes for
            // the sample rate (item 3). A negative number wraps to a huge unsigned value and is
            // refused too.
            if (sscanf(text, "%u", &v) == 1 && v <= kLimit[item]) {
                read = true;
                switch (item) {
                case 1: s->channelMode = (uint8_t)v; break;
                case 2: s->allocation = (uint8_t)v; break;
                case 3: s->sampleRate = (uint16_t)v; break;
                case 4: s->channels = (uint8_t)v; break;
                case 5: s->blocks = (uint8_t)v; break;
                case 6: s->subbands = (uint8_t)v; break;
                case 7: s->minBitpool = (uint8_t)v; break;
                case 8: s->maxBitpool = (uint8_t)v; break;
                case 9: s->mediaMtu = (uint16_t)v; break;
                }
            }
        }
        if (read) {
            stream_config_from(s);
            a2dp_set_media_mtu(s->mediaMtu);
        }
    }
    if (text)
        pfree(text);
    if (!read)
        DLOGE("%s Wrong selection or invalid format typed.\n", __func__);
    return read ? 1 : 0;
}

// ---- decoder: scheduler thread ------------------------------------------------------

int sbc_process_decode(uint8_t index, AvFilter **chain, uint8_t owned, uint8_t *packet, uint16_t length)
{
    SbcFilterInst *s = chain && chain[index] ? (SbcFilterInst *)chain[index]->instance : nullptr;
    if (packet && owned) {
        int mute = get_music_mute();
        int talking = getHfpTalking_state();
        int a2dp = a2dp_IsConnected();
        int hfp = hfp_IsConnected();
        int disconnecting = a2dp_is_disconnecting();
        bool queued = false;
        // Media is queued only with both A2DP and hands-free connected, no disconnect under way,
        // no mute and no call talking. Once queued, the packet belongs to the worker; otherwise it
        // is freed here.
        if (s && !mute && talking == 0 && a2dp && hfp && !disconnecting) {
            // The generation changes only on this thread, so it is read here
            // without the lock the worker holds while it decodes.
            queued = dovra_sbc_put_message(s, sbc_queue_tag(length, s->generation), packet) == 0;
        }
        if (!queued) {
            pfree(packet);
            if (++s_dropCount % SBC_DROP_LOG_EVERY == 0)
                DLOGD("%s drop media(%u): mute %d talking %d a2dp %d hfp %d disconnecting %d\n", __func__,
                      s_dropCount, mute, talking, a2dp, hfp, disconnecting);
        }
    }
    // The next filter is called without data, because the PCM leaves through the worker. The chain
    // must end with a null entry, as the slot after this one is read.
    AvFilter *next = chain ? chain[index + 1] : nullptr;
    if (next)
        next->ops.process((uint8_t)(index + 1), chain, 1, nullptr, 0);
    return 1;
}

// ---- decoder: SBC worker -------------------------------------------------------------

static void pcm_flush()
{
    // Called with s_sbcLock released, so a slow socket write does not block the scheduler thread
    // in sbc_open or sbc_deinit.
    if (s_pcmCount > 0)
        dovra_socket_data_write(s_pcm, s_pcmCount);
    s_pcmCount = 0;
}

static void rate_log(int bytes)
{
    uint32_t now = sched_now_us();
    if (!s_rateStarted) {
        s_rateStarted = true;
        s_rateSince = now;
    }
    s_rateBytes += bytes;
    // Unsigned subtraction keeps the interval right when the microsecond counter wraps.
    if (now - s_rateSince < SBC_RATE_LOG_US)
        return;
    DLOGD("A2dpIn %ld-%d byte/s", s_rateBytes / 3, bytes);
    s_rateBytes = 0;
    s_rateSince = now;
    // Reached once per log interval while media is being decoded: the watchdog's count restarts,
    // and the track details are requested again until they have been notified.
    watchdog_connecting_count.store(0, std::memory_order_relaxed);
    if (!avrcp_track_notified())
        GetElementAttributescommand();
}

// Under the lock: the instance still current for a packet of `generation`.
static bool still_current(SbcFilterInst *s, uint32_t generation)
{
    // The pointer is compared before it is followed, since it may belong to an instance already
    // freed. A packet tagged 5 is refused once the instance has moved on to generation 6.
    return s && s == s_current && (s->generation & kTagGenerationMask) == generation;
}

size_t sbc_frame_bytes(const uint8_t *p, size_t n)
{
    if (!p || n < 4 || p[0] != SBC_SYNCWORD)
        return 0;
    // Reads the frame's own header, which may differ from the negotiated settings. With p[1] =
    // 0xBD and bit pool 32 that is 16 blocks, joint stereo and 8 subbands: 4 + 8 + 65 = 77 bytes.
    unsigned blocks = 4 * (((p[1] >> 4) & 3) + 1);
    unsigned mode = (p[1] >> 2) & 3;
    unsigned subbands = (p[1] & 1) ? 8 : 4;
    unsigned channels = mode == SBC_FRAME_MODE_MONO ? 1 : 2;
    unsigned bitpool = p[2];
    size_t bits = (mode == SBC_FRAME_MODE_MONO || mode == SBC_FRAME_MODE_DUAL)
                      ? (size_t)blocks * channels * bitpool
                      : (mode == SBC_FRAME_MODE_JOINT ? subbands : 0) + (size_t)blocks * bitpool;
    return 4 + (4 * subbands * channels) / 8 + (bits + 7) / 8;
}

void sbc_func(void *instance, int tag, void *data)
{
    uint8_t *packet = (uint8_t *)data;
    uint16_t length = tag_length(tag);
    uint32_t generation = tag_generation(tag);
    SbcFilterInst *s = (SbcFilterInst *)instance;
    // A packet abandoned at a bad frame returns without flushing; the PCM it had collected is
    // dropped here rather than played ahead of this packet's.
    s_pcmCount = 0;
    if (!packet)
        return;
    // The scheduler thread tested the links when it queued the packet, but they can change while
    // it waits. From here on each way out frees the packet.
    if (!hfp_IsConnected() || a2dp_is_disconnecting() || !a2dp_IsConnected()) {
        DLOGD("%s drop: hfp %d disconnecting %d a2dp %d\n", __func__, hfp_IsConnected(), a2dp_is_disconnecting(),
              a2dp_IsConnected());
        pfree(packet);
        return;
    }
    // Also keeps the unsigned subtraction below from wrapping to a huge size.
    if (length < SBC_MEDIA_HEADER_BYTES) {
        DLOGE("%s error: filter_sbc: media packet of %u bytes, dropped\n", __func__, length);
        pfree(packet);
        return;
    }
    const uint8_t *p = packet + SBC_MEDIA_HEADER_BYTES;
    size_t remaining = (size_t)length - SBC_MEDIA_HEADER_BYTES;
    std::unique_lock<std::mutex> g(s_sbcLock);
    if (!still_current(s, generation)) {
        g.unlock();
        DLOGD("%s drop: packet of a closed decoder\n", __func__);
        pfree(packet);
        return;
    }
    int total = 0;
    for (;;) {
        // Tested for every frame, so a disconnect ends the work in the middle of a packet.
        if (!a2dp_IsConnected()) {
            g.unlock();
            DLOGD("%s a2dp disconnected, stop decoding\n", __func__);
            pfree(packet);
            return;
        }
        // libsbc reads a frame as long as its header says, whatever length it
        // is given: a frame the packet does not hold whole never reaches it.
        size_t frameBytes = sbc_frame_bytes(p, remaining);
        if (frameBytes == 0 || frameBytes > remaining) {
            g.unlock();
            DLOGE("%s error: filter_sbc: unable to decode SBC frame, discarding\n", __func__);
            pfree(packet);
            return;
        }
        // p[1] holds frequency, blocks, mode, allocation and subbands. The bit pool in p[2] is not
        // compared, because it changes the coded size but not the PCM size.
        if (remaining < 2 || p[1] != s->lastFrameConfig) {
            // A frame of other settings than the last: its header tells the
            // codec its PCM size.
            if (sbc_parse(s->codec, p, remaining) <= 0) {
                g.unlock();
                DLOGE("%s error: filter_sbc: unable to decode SBC frame, discarding\n", __func__);
                pfree(packet);
                return;
            }
            s->lastFrameConfig = p[1];
            s->lastFramePcm = (uint32_t)sbc_get_codesize(s->codec);
        }
        size_t pcmNeed = s->lastFramePcm;
        if (pcmNeed > (size_t)(SBC_PCM_BUFFER_BYTES - s_pcmCount)) {
            // The buffer is full: what is collected goes out, decoding goes on.
            g.unlock();
            total += s_pcmCount;
            pcm_flush();
            g.lock();
            // While the lock was free for the write, the scheduler thread may have reopened or
            // freed the instance, so `s` must be checked again before its codec is used.
            if (!still_current(s, generation)) {
                g.unlock();
                pfree(packet);
                return;
            }
        }
        size_t written = 0;
        ssize_t used = sbc_decode(s->codec, p, remaining, s_pcm + s_pcmCount,
                                  (size_t)(SBC_PCM_BUFFER_BYTES - s_pcmCount), &written);
        // Less PCM than the header promised counts as a failed frame as well.
        if (used <= 0 || written < pcmNeed) {
            g.unlock();
            DLOGE("%s error: filter_sbc: unable to decode SBC frame, discarding\n", __func__);
            pfree(packet);
            return;
        }
        s_pcmCount += (int)written;
        p += used;
        remaining -= (size_t)used;
        // A rest shorter than the frame just decoded ends the packet without an error. Three
        // 76-byte frames leave 152, 76 and then 0 bytes.
        if (remaining < (size_t)used)
            break;
    }
    g.unlock();
    // Adds the last part to what was flushed on the way, so the rate covers the whole packet even
    // if the buffer filled up.
    total += s_pcmCount;
    rate_log(total);
    pcm_flush();
    pfree(packet);
}

// ---- encoder (source role) ------------------------------------------------------------

int sbc_process_encode(uint8_t index, AvFilter **chain, uint8_t owned, uint8_t *packet, uint16_t length)
{
    SbcFilterInst *s = chain && chain[index] ? (SbcFilterInst *)chain[index]->instance : nullptr;
    AvFilter *next = chain ? chain[index + 1] : nullptr;
    if (!packet)
        return next ? next->ops.process((uint8_t)(index + 1), chain, 1, nullptr, 0) : 1;
    int result = 1;
    if (s && s->framesPerPacket > 0 && s->frameLength > 0) {
        // The PCM bytes one frame consumes; a remainder smaller than this is not encoded.
        size_t codesize = sbc_get_codesize(s->codec);
        const uint8_t *pcm = packet;
        size_t left = length;
        while (codesize > 0 && left >= codesize) {
            // Room for the header and a full packet of frames; sbc_encode is given what is left of
            // it as its limit.
            size_t room = (size_t)SBC_MEDIA_HEADER_BYTES + (size_t)s->framesPerPacket * s->frameLength;
            uint8_t *out = (uint8_t *)sched_zalloc(room);
            size_t used = SBC_MEDIA_HEADER_BYTES;
            uint8_t frames = 0;
            while (frames < s->framesPerPacket && left >= codesize) {
                ssize_t written = 0;
                ssize_t consumed = sbc_encode(s->codec, pcm, left, out + used, room - used, &written);
                if (consumed <= 0 || written <= 0)
                    break;
                pcm += consumed;
                left -= (size_t)consumed;
                used += (size_t)written;
                frames++;
            }
            // Nothing could be encoded: the empty packet is freed and 0 returned, and leaving the
            // loop avoids retrying the same PCM forever.
            if (frames == 0) {
                pfree(out);
                result = 0;
                break;
            }
            // The byte after the RTP header carries the number of SBC frames in the packet.
            out[SBC_RTP_HEADER_BYTES] = frames;
            a2dp_set_rtp_timestamp(s->rtpTimestamp);
            if (next)
                next->ops.process((uint8_t)(index + 1), chain, 1, out, (uint16_t)used);
            else
                pfree(out);
            // Advances by samples per channel: 8 frames of 8 subbands and 16 blocks add 1024. The
            // packet just sent carried the time of its first sample.
            s->rtpTimestamp += (uint32_t)frames * s->subbands * s->blocks;
        }
    }
    if (owned)
        pfree(packet);
    return result;
}
