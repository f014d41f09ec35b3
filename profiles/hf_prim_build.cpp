// Constructors of the hands-free requests and the freeing of what an
// HF_PRIM message points to.
#include <cstring>

#include "apps/app_addr_words.h"
#include "profiles/hf_prim.h"

namespace {

// Builds each hands-free request as a zeroed scheduler block with its type number set, and later
// releases the texts a message points to. The public constructors get their block from the
// template here, directly or through another constructor, then store their arguments. The fixed AT
// commands first go through a helper that makes a heap copy of the text. Nothing is posted here
// and no state is kept: the caller owns the returned block until it queues it. The receiver runs
// the freeing function before it frees the message, since the text pointers live inside it.
template <typename T> T *fill(PrimType type)
{
    T *p = static_cast<T *>(sched_zalloc(sizeof(T)));
    p->type = type;
    return p;
}

// Copies the text because the receiver frees it with pfree, which a literal or a stack array could
// not survive. The copy includes the NUL but the length does not: "AT+CLCC\r" takes 9 bytes and is
// sent with length 8.
HfAtCmdReq *at_text_req(const char *text, uint32_t role)
{
    size_t n = std::strlen(text);
    char *copy = static_cast<char *>(sched_alloc(n + 1));
    std::memcpy(copy, text, n + 1);
    return hfBuildAtCmdReq((uint16_t)n, copy, role);
}

} // namespace

HfActivateReq *hfBuildActivateReq(uint16_t appQueue, uint32_t features, uint32_t headsetVolume)
{
    HfActivateReq *p = fill<HfActivateReq>(HF_ACTIVATE_REQ);
    p->appQueue = appQueue;
    p->features = features;
    p->headsetVolume = headsetVolume;
    return p;
}

HfActivateReq *hfBuildActivateExtReq(uint16_t appQueue, uint32_t features, uint32_t headsetVolume)
{
    HfActivateReq *p = hfBuildActivateReq(appQueue, features, headsetVolume);
    // Types 1 and 11 share one layout, so only the type number has to change.
    p->type = HF_ACTIVATE_EXT_REQ;
    return p;
}

HfTypeOnly *hfBuildDeactivateReq()
{
    return fill<HfTypeOnly>(HF_DEACTIVATE_REQ);
}

HfServiceConnectReq *hfBuildServiceConnectReq(uint32_t lap, uint32_t uapNap)
{
    HfServiceConnectReq *p = fill<HfServiceConnectReq>(HF_SERVICE_CONNECT_REQ);
    p->addr = addr_from_words(lap, uapNap);
    return p;
}

HfDisconnectReq *hfBuildDisconnectReq(uint16_t role)
{
    HfDisconnectReq *p = fill<HfDisconnectReq>(HF_DISCONNECT_REQ);
    p->role = role;
    return p;
}

HfTypeOnly *hfBuildHangUpReq()
{
    return fill<HfTypeOnly>(HF_HANG_UP_REQ);
}

HfAcceptCallReq *hfBuildAcceptCallReq(uint8_t role)
{
    HfAcceptCallReq *p = fill<HfAcceptCallReq>(HF_ACCEPT_CALL_REQ);
    p->role = role;
    return p;
}

HfIncomingAudioRes *hfBuildIncomingAudioRes(uint8_t role, uint8_t audioOption1, uint8_t audioOption2)
{
    HfIncomingAudioRes *p = fill<HfIncomingAudioRes>(HF_INCOMING_AUDIO_RES);
    p->role = role;
    p->audioOption1 = audioOption1;
    p->audioOption2 = audioOption2;
    return p;
}

// Stores the pointer without copying, so the text must be a block that pfree can release, and the
// caller must not free or reuse it afterwards.
HfAtCmdReq *hfBuildAtCmdReq(uint16_t length, char *text, uint32_t role)
{
    HfAtCmdReq *p = fill<HfAtCmdReq>(HF_AT_CMD_REQ);
    p->length = length;
    p->text = text;
    p->role = role;
    return p;
}

HfChldReq *hfBuildChldReq(uint8_t command, uint8_t index)
{
    HfChldReq *p = fill<HfChldReq>(HF_CHLD_REQ);
    p->command = command;
    p->index = index;
    return p;
}

HfAtCmdReq *hfBuildCopsSetCmd(char mode, char format, uint32_t role)
{
    char text[] = "AT+COPS=?,?\r";
    // Offsets 8 and 10 are the two question marks. Both arguments are characters, not numbers: '3'
    // and '0' give "AT+COPS=3,0\r". A zero value would end the string early for strlen and drop
    // the CR.
    text[8] = mode;
    text[10] = format;
    return at_text_req(text, role);
}

HfAtCmdReq *hfBuildCopsQueryCmd(uint32_t role)
{
    return at_text_req("AT+COPS?\r", role);
}

HfAtCmdReq *hfBuildClccCmd(uint32_t role)
{
    return at_text_req("AT+CLCC\r", role);
}

// Carries the two characters as fields instead of a finished command, so unlike hfBuildCopsSetCmd
// it leaves no text to free.
HfCopsSetReq *hfBuildCopsSetReq(char mode, char format, uint8_t role)
{
    HfCopsSetReq *p = fill<HfCopsSetReq>(HF_COPS_SET_REQ);
    p->mode = mode;
    p->format = format;
    p->role = role;
    return p;
}

HfVolumeReq *hfBuildSpeakerVolumeReq(uint8_t gain, uint8_t role)
{
    HfVolumeReq *p = fill<HfVolumeReq>(HF_SPEAKER_VOLUME_REQ);
    p->gain = gain;
    p->role = role;
    return p;
}

HfVolumeReq *hfBuildMicVolumeReq(uint8_t gain, uint8_t role)
{
    HfVolumeReq *p = hfBuildSpeakerVolumeReq(gain, role);
    p->type = HF_MIC_VOLUME_REQ;
    return p;
}

HfAudioSwitchExtReq *hfBuildAudioSwitchExtReq(uint8_t on, uint8_t role, uint8_t audioOption1, uint8_t audioOption2)
{
    // The bandwidth, latency, voice and retransmission fields and the packet types are not set
    // below; they rely on the zeroed block to select the built-in lists.
    HfAudioSwitchExtReq *p = fill<HfAudioSwitchExtReq>(HF_AUDIO_SWITCH_EXT_REQ);
    p->on = on;
    p->role = role;
    p->audioOption1 = audioOption1;
    p->audioOption2 = audioOption2;
    return p;
}

HfSetSecurityReq *hfBuildSetIncomingSecurityReq(uint16_t queue, uint16_t level)
{
    HfSetSecurityReq *p = fill<HfSetSecurityReq>(HF_SET_INCOMING_SECURITY_REQ);
    p->queue = queue;
    p->level = level;
    return p;
}

HfSetSecurityReq *hfBuildSetOutgoingSecurityReq(uint16_t queue, uint16_t level)
{
    HfSetSecurityReq *p = hfBuildSetIncomingSecurityReq(queue, level);
    p->type = HF_SET_OUTGOING_SECURITY_REQ;
    return p;
}

HfSetC2CAudioCodecReq *hfBuildSetC2CAudioCodecReq(uint8_t connection, uint8_t codec)
{
    HfSetC2CAudioCodecReq *p = fill<HfSetC2CAudioCodecReq>(HF_SET_C2C_AUDIO_CODEC_REQ);
    p->connection = connection;
    p->codec = codec;
    return p;
}

HfTypeOnly *hfBuildGetC2CAdpcmLocalSupportedReq()
{
    return fill<HfTypeOnly>(HF_GET_C2C_ADPCM_LOCAL_SUPPORTED_REQ);
}

void hfFreePrimMembers(void *payload)
{
    if (!payload)
        return;
    // The type decides which structure the payload is cast to, so it must still be intact when
    // this runs.
    switch (*static_cast<const PrimType *>(payload)) {
    case HF_AT_CMD_REQ: {
        HfAtCmdReq *p = static_cast<HfAtCmdReq *>(payload);
        pfree(p->text);
        p->text = nullptr;
        break;
    }
    case HF_AT_CMD_IND: {
        HfAtCmdInd *p = static_cast<HfAtCmdInd *>(payload);
        pfree(p->text);
        p->text = nullptr;
        break;
    }
    case HF_CLCC_IND: {
        HfClccInd *p = static_cast<HfClccInd *>(payload);
        pfree(p->number);
        pfree(p->typeText);
        // Cleared so that the message, which outlives this call, keeps no pointers to freed
        // blocks.
        p->number = p->typeText = nullptr;
        break;
    }
    // Has the same two pointers as HF_CLCC_IND but at other offsets, so the cases cannot be
    // merged.
    case HF_CNUM_IND: {
        HfCnumInd *p = static_cast<HfCnumInd *>(payload);
        pfree(p->number);
        pfree(p->typeText);
        p->number = p->typeText = nullptr;
        break;
    }
    case HF_COPS_IND: {
        HfCopsInd *p = static_cast<HfCopsInd *>(payload);
        pfree(p->operatorText);
        p->operatorText = nullptr;
        break;
    }
    // Names and texts held as arrays inside the message, as in HF_CIEV_IND, go with the message
    // itself. A new message type that owns a pointer needs its own case above, or its text leaks.
    default:
        break;
    }
}
