// The hands-free and headset service records, the SCO/eSCO parameter sets
// and the car-to-car codec messages.
#include "profiles/hf_records.h"

#include <cstring>

namespace {

// SDP data elements: 0x09 introduces a 16-bit unsigned value, 0x19 a 16-bit UUID, 0x35 a sequence
// and 0x25 a string, the last two with a one-byte length. Inserting or removing bytes changes
// those lengths and the offsets hfRecordBuild patches: the channel is byte 27 (11 + 13 + 3) and
// the low feature byte is byte 66, the last one.
const uint8_t kHfRecord[HF_RECORD_LENGTH] = {
    0x09, 0x00, 0x01, 0x35, 0x06, 0x19, 0x11, 0x1E, 0x19, 0x12, 0x03,             // classes 0x111E, 0x1203
    0x09, 0x00, 0x04, 0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, // L2CAP, RFCOMM
    0x00, 0x03, 0x08, 0x00,                                                       // channel
    0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x1E, 0x09, 0x01, 0x05, // profile 0x111E 1.5
    0x09, 0x01, 0x00, 0x25, 0x0F, 'H', 'a', 'n', 'd', 's', '-', 'F', 'r', 'e', 'e', ' ', 'u', 'n', 'i', 't',
    0x09, 0x03, 0x11, 0x09, 0x00, 0x04, // supported features
};

// The first three rows have the same sizes as in kHfRecord, so the channel is byte 27 here too and
// hsRecordBuild can share HF_RECORD_CHANNEL_AT. The volume flag is the last byte, 57.
const uint8_t kHsRecord[HS_RECORD_LENGTH] = {
    0x09, 0x00, 0x01, 0x35, 0x06, 0x19, 0x11, 0x08, 0x19, 0x12, 0x03,             // classes 0x1108, 0x1203
    0x09, 0x00, 0x04, 0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, // L2CAP, RFCOMM
    0x00, 0x03, 0x08, 0x00,                                                       // channel
    0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x08, 0x09, 0x01, 0x00, // profile 0x1108 1.0
    0x09, 0x01, 0x00, 0x25, 0x07, 'H', 'e', 'a', 'd', 's', 'e', 't',
    0x09, 0x03, 0x02, 0x28, 0x00, // remote audio volume control
};

uint8_t *copy(const uint8_t *from, uint16_t n)
{
    uint8_t *r = static_cast<uint8_t *>(sched_alloc(n));
    std::memcpy(r, from, n);
    return r;
}

void add(ScoParamEntry *list, uint16_t *used, const ScoParamEntry &e)
{
    cmScoParamListAdd(list, used, e.packetTypes, e.txBandwidth, e.rxBandwidth, e.maxLatency, e.voiceSettings,
                      e.retxEffort);
}

uint16_t *vendor_message(uint16_t request, uint16_t seq, uint16_t variable)
{
    // Zeroed, so the words a request does not fill go out as 0. The size in m[1] counts words, not
    // bytes.
    uint16_t *m = static_cast<uint16_t *>(sched_zalloc(HF_VND_MESSAGE_WORDS * 2));
    m[0] = request;
    m[1] = HF_VND_MESSAGE_WORDS;
    m[2] = seq;
    m[3] = variable;
    m[4] = 0;
    return m;
}

} // namespace

uint8_t *hfRecordBuild(uint8_t serverChannel, uint32_t ownFeatures)
{
    uint8_t *r = copy(kHfRecord, HF_RECORD_LENGTH);
    r[HF_RECORD_CHANNEL_AT] = serverChannel;
    // Five feature bits fit the low byte and the high byte keeps the template's 0: ownFeatures
    // 0x3F is published as 0x001F.
    r[HF_RECORD_FEATURES_AT] = (uint8_t)(ownFeatures & 0x1F);
    return r;
}

uint8_t *hsRecordBuild(uint8_t serverChannel, uint8_t remoteVolume)
{
    uint8_t *r = copy(kHsRecord, HS_RECORD_LENGTH);
    r[HF_RECORD_CHANNEL_AT] = serverChannel;
    r[HS_RECORD_VOLUME_AT] = remoteVolume;
    return r;
}

const ScoParamEntry hfScoFirstEsco = {0x0388, 8000, 8000, 10, 0x0060, 0xFF};
const ScoParamEntry hfScoRows[4] = {
    {0x038F, 8000, 8000, 10, 0x0060, 0xFF},
    {0x038F, 8000, 8000, 7, 0x0060, 0xFF},
    {0x03C8, 8000, 8000, 7, 0x0060, 0xFF},
    {0x03C7, 8000, 8000, 5, 0x0060, 0x00},
};

ScoParamEntry *hfScoListBuild(uint16_t agVersion, const ScoParamEntry *callerEntry, uint16_t *used)
{
    bool plain = agVersion <= 0x0104;
    // The allocation must match the adds below: one row up to version 1.4, else hfScoFirstEsco and
    // the four rows, plus the caller's entry. Version 0x0105 with a caller's entry gives 5 + 1 =
    // 6.
    uint16_t n = (uint16_t)((plain ? 1 : 5) + (callerEntry ? 1 : 0));
    ScoParamEntry *list = nullptr;
    uint16_t total = 0;
    cmScoParamListAlloc(&list, used, &total, n);
    if (callerEntry)
        add(list, used, *callerEntry);
    if (plain) {
        add(list, used, hfScoRows[3]);
    } else {
        add(list, used, hfScoFirstEsco);
        for (const ScoParamEntry &e : hfScoRows)
            add(list, used, e);
    }
    return list;
}

HfAcceptParams hfIncomingAudioParams(uint8_t adpcmSupported, uint8_t codec)
{
    // Codec 2 gets 0x038F at 2000 and higher codecs 0x030F at 4000. Codecs 0 and 1, or a support
    // value other than 1, get the 8000 set.
    if (adpcmSupported == 1 && codec > 1)
        return {(uint16_t)(codec > 2 ? 0x030F : 0x038F), codec == 2 ? 2000u : 4000u, 0xFFFF, 0x0063, 0xFF};
    return {0x038F, 8000, 0xFFFF, 0x0060, 0xFF};
}

const HfAcceptParams hsIncomingAudioParams = {0x038F, 8000, 0xFFFF, 0x0060, 0xFF};

uint16_t *hfVendorGetAdpcmSupported(uint16_t seq)
{
    return vendor_message(0, seq, HF_VND_VAR_ADPCM_SUPPORTED);
}

uint16_t *hfVendorSetCodec(uint16_t seq, uint16_t scoHandle, uint8_t codec)
{
    uint16_t *m = vendor_message(2, seq, HF_VND_VAR_CODEC);
    uint8_t *b = reinterpret_cast<uint8_t *>(m);
    // The handle starts at word 5, low byte first: 0x0123 is stored as 0x23, 0x01.
    b[10] = (uint8_t)(scoHandle & 0xFF);
    b[11] = (uint8_t)(scoHandle >> 8);
    // Codec 2 stays 2, 4 becomes 1, and every other value, 3 included, becomes 0.
    b[12] = codec == 2 ? 2 : codec == 4 ? 1 : 0;
    return m;
}
