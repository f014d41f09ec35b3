// Request lines of the hands-free application played by the stand-in: every
// hands-free manager request, built with the manager's own constructors
// where it has one, e.g.
//   hfBuildGetC2CAdpcmLocalSupportedReq queue=hfpApp
//   hfBuildActivateExtReq queue=hfpApp features=127 volume=1
//   hfBuildServiceConnectReq queue=hfpApp addr=00:AA:01:01:00:42
//   hfBuildAtCmdReq queue=hfpApp role=0 text=415444353535313233343B0D   (hex, CR included)
//   hfBuildChldReq queue=hfpApp command=2 index=2
//   hfBuildCopsSetReq queue=hfpApp mode=3 format=0 role=0
// Each is posted to the manager (class HF_PRIM). Also the rows of every
// HF_PRIM message the application receives, texts and data as hex.
#include <cstring>

#include "apps/app_addr_words.h"
#include "core/task_table.h"
#include "profiles/hf_prim.h"
#include "tests/cm_rig/cmtest_request_rows.h"
#include "tests/dm_rig/standin_prim_table.h"

namespace {

using Args = StandinArgs;

// Every row below ends here, whether its request came from a constructor or was filled in by hand.
// The request is not touched after the post.
void to_hf(void *req)
{
    sched_post_message(hfQueue, HF_PRIM, req);
}

// A mode or format character: the field's one character.
char one_char(const Args &a, const char *name)
{
    // An empty or longer text is refused, so t[0] always exists. The character itself is returned,
    // not its value: mode=3 gives '3', which is 0x33.
    const std::string &t = a.text(name);
    if (t.size() != 1)
        throw StandinBadArg{std::string(name) + " needs one character"};
    return t[0];
}

// The text of an AT request, owned by the request (NUL-terminated).
char *at_text(const Args &a, uint16_t *length)
{
    // Decodes the hex text and hands back a scheduler block, with the byte count through length.
    // Both limits are checked before anything is allocated, so a refused text leaks nothing.
    std::vector<uint8_t> b = a.bytes("text");
    // The upper limit leaves room for the NUL: 65534 bytes plus one is 65535, still within 16
    // bits.
    if (b.empty() || b.size() > 0xFFFE)
        throw StandinBadArg{"text needs 1 to 65534 bytes"};
    // The example line's text is 12 bytes long, so 13 are allocated and 12 is reported.
    char *t = static_cast<char *>(sched_alloc(b.size() + 1));
    memcpy(t, b.data(), b.size());
    // The NUL is stored but not counted in length.
    t[b.size()] = 0;
    *length = (uint16_t)b.size();
    return t;
}

// The six SCO parameters of an audio switch (0 each: the built-in lists).
template <typename T> void sco_params(const Args &a, T *p)
{
    // A template, because the plain and the extended switch request are separate structs with the
    // same member names. on and role are read without a fallback, so only the parameters between
    // them can be left out.
    p->on = a.u8("on");
    p->packetTypes = a.u16("packets", 0);
    p->txBandwidth = a.num("tx", 0);
    p->rxBandwidth = a.num("rx", 0);
    p->maxLatency = a.u16("latency", 0);
    p->voiceSettings = a.u16("voice", 0);
    p->retxEffort = a.u8("retx", 0);
    p->role = a.u8("role");
}

// Must list exactly the names sco_params reads. It also has to stay above kHfRequests: objects in
// one source file are initialised from top to bottom, and that table reads this list while it is
// being built.
const std::vector<std::string> kScoArgs = {"on", "packets", "tx", "rx", "latency", "voice", "retx", "role"};

// Takes the list by value, so the shared kScoArgs stays unchanged and only the copy grows. For the
// extended switch this makes 8 + 2 = 10 names.
std::vector<std::string> with(std::vector<std::string> a, std::initializer_list<const char *> more)
{
    for (const char *m : more)
        a.push_back(m);
    return a;
}

// Rows named hfBuild... call the manager's constructor of that name; the two HF_... rows allocate
// and fill the struct themselves. Only the two activate rows and the two security rows pass on the
// line's queue; the others leave it unused.
const CmtestRequestRows kHfRequests({
    {"hfBuildDeactivateReq", {{}, [](const Args &, QueueId) { to_hf(hfBuildDeactivateReq()); }}},
    {"hfBuildActivateReq",
     {{"features", "volume"},
      [](const Args &a, QueueId q) { to_hf(hfBuildActivateReq(q, a.num("features"), a.num("volume", 0))); }}},
    {"hfBuildActivateExtReq",
     {{"features", "volume"},
      [](const Args &a, QueueId q) { to_hf(hfBuildActivateExtReq(q, a.num("features"), a.num("volume", 0))); }}},
    {"hfBuildDisconnectReq", {{"role"}, [](const Args &a, QueueId) { to_hf(hfBuildDisconnectReq(a.u16("role"))); }}},
    {"hfBuildServiceConnectReq",
     {{"addr"},
      [](const Args &a, QueueId) {
          // Kept in a local because addr_uapnap_word needs its address. For 00:AA:01:01:00:42 the
          // LAP word is 0x010042, and the remaining 00:AA:01 goes into the second word.
          BdAddr x = a.addr();
          // The applications hold an address as the LAP word and the UAP/NAP word.
          to_hf(hfBuildServiceConnectReq(x.lap, addr_uapnap_word(&x)));
      }}},
    {"HF_AUDIO_SWITCH_REQ",
     {kScoArgs,
      [](const Args &a, QueueId) {
          // Allocated zeroed, so any member that sco_params doesn't set is 0 and not leftover
          // memory.
          auto *p = static_cast<HfAudioSwitchReq *>(sched_zalloc(sizeof(HfAudioSwitchReq)));
          // No constructor is involved, so the type has to be set by hand; the receiver tells the
          // messages of the class apart by it.
          p->type = HF_AUDIO_SWITCH_REQ;
          sco_params(a, p);
          to_hf(p);
      }}},
    {"hfBuildAudioSwitchExtReq",
     {{"on", "role", "option1", "option2"},
      [](const Args &a, QueueId) {
          // This constructor takes no SCO parameters. A line that needs to give packet types or
          // bandwidths with the options uses HF_AUDIO_SWITCH_EXT_REQ below.
          to_hf(hfBuildAudioSwitchExtReq(a.u8("on"), a.u8("role"), a.u8("option1", 0), a.u8("option2", 0)));
      }}},
    {"HF_AUDIO_SWITCH_EXT_REQ",
     {with(kScoArgs, {"option1", "option2"}),
      [](const Args &a, QueueId) {
          // Size, cast and type must all name the extended struct, which has the two option
          // members that the plain request row doesn't fill.
          auto *p = static_cast<HfAudioSwitchExtReq *>(sched_zalloc(sizeof(HfAudioSwitchExtReq)));
          p->type = HF_AUDIO_SWITCH_EXT_REQ;
          sco_params(a, p);
          // Both options fall back to 0, as in the constructor row above.
          p->audioOption1 = a.u8("option1", 0);
          p->audioOption2 = a.u8("option2", 0);
          to_hf(p);
      }}},
    {"hfBuildAcceptCallReq", {{"role"}, [](const Args &a, QueueId) { to_hf(hfBuildAcceptCallReq(a.u8("role"))); }}},
    {"hfBuildSpeakerVolumeReq",
     {{"gain", "role"},
      [](const Args &a, QueueId) { to_hf(hfBuildSpeakerVolumeReq(a.u8("gain"), a.u8("role"))); }}},
    {"hfBuildMicVolumeReq",
     {{"gain", "role"}, [](const Args &a, QueueId) { to_hf(hfBuildMicVolumeReq(a.u8("gain"), a.u8("role"))); }}},
    {"hfBuildAtCmdReq",
     {{"text", "role"},
      [](const Args &a, QueueId) {
          // Read before the text, so that a bad role throws while there is no allocated text to
          // lose.
          uint32_t role = a.num("role");
          uint16_t n = 0;
          // Done as a statement of its own because it also sets n. Inside the call below, the
          // order of evaluating the arguments isn't fixed, and n could be passed while it was
          // still 0.
          char *t = at_text(a, &n);
          // The text block goes to the request along with its length, so it is neither freed nor
          // used again here.
          to_hf(hfBuildAtCmdReq(n, t, role));
      }}},
    {"hfBuildCopsSetCmd",
     {{"mode", "format", "role"},
      [](const Args &a, QueueId) {
          // role is read as a 32-bit number here, but as 8 bits in the hfBuildCopsSetReq row,
          // following the two constructors.
          to_hf(hfBuildCopsSetCmd(one_char(a, "mode"), one_char(a, "format"), a.num("role")));
      }}},
    {"hfBuildCopsQueryCmd", {{"role"}, [](const Args &a, QueueId) { to_hf(hfBuildCopsQueryCmd(a.num("role"))); }}},
    {"hfBuildClccCmd", {{"role"}, [](const Args &a, QueueId) { to_hf(hfBuildClccCmd(a.num("role"))); }}},
    {"hfBuildChldReq",
     {{"command", "index"},
      [](const Args &a, QueueId) { to_hf(hfBuildChldReq(a.u8("command"), a.u8("index", 0))); }}},
    {"hfBuildCopsSetReq",
     {{"mode", "format", "role"},
      [](const Args &a, QueueId) {
          to_hf(hfBuildCopsSetReq(one_char(a, "mode"), one_char(a, "format"), a.u8("role")));
      }}},
    {"hfBuildHangUpReq", {{}, [](const Args &, QueueId) { to_hf(hfBuildHangUpReq()); }}},
    {"hfBuildIncomingAudioRes",
     {{"role", "option1", "option2"},
      [](const Args &a, QueueId) {
          // An answer without options sends 0 for both; only role has to be given.
          to_hf(hfBuildIncomingAudioRes(a.u8("role"), a.u8("option1", 0), a.u8("option2", 0)));
      }}},
    // The confirmation goes to the line's queue.
    {"hfBuildSetIncomingSecurityReq",
     {{"level"}, [](const Args &a, QueueId q) { to_hf(hfBuildSetIncomingSecurityReq(q, a.u16("level"))); }}},
    {"hfBuildSetOutgoingSecurityReq",
     {{"level"}, [](const Args &a, QueueId q) { to_hf(hfBuildSetOutgoingSecurityReq(q, a.u16("level"))); }}},
    {"hfBuildSetC2CAudioCodecReq",
     {{"connection", "codec"},
      [](const Args &a, QueueId) { to_hf(hfBuildSetC2CAudioCodecReq(a.u8("connection", 0), a.u8("codec"))); }}},
    {"hfBuildGetC2CAdpcmLocalSupportedReq",
     {{}, [](const Args &, QueueId) { to_hf(hfBuildGetC2CAdpcmLocalSupportedReq()); }}},
});

#define F STANDIN_F
#define D STANDIN_D
// Builds a row by hand for bytes whose length member is 32 bits wide. It stores the offsets of
// both the data and its length, so the reader can fetch the count from the same message. The
// offsets are cut to 16 bits, which holds while the structs are smaller than 64 KB.
#define B32(S, m, len) {#m, (uint16_t)offsetof(S, m), BYTES32, (uint16_t)offsetof(S, len)}

// The byte entry must match the width of its length member: STANDIN_B for the 16-bit length of
// HF_AT_CMD_IND, STANDIN_B8 for the 8-bit operatorLength, B32 for the 32-bit lengths of
// HF_CLCC_IND and HF_CNUM_IND. A wrong choice would read the count from too few or too many bytes.
// Several types share a struct, such as HfVolumeInd for speaker and microphone, so their field
// lists have to change together.
const StandinPrimDesc kHfPrims[] = {
    D(HF_DEACTIVATE_CFM, "HF_DEACTIVATE_CFM", HfTypeOnly),
    D(HF_DISCONNECT_IND, "HF_DISCONNECT_IND", HfDisconnectInd, F(HfDisconnectInd, role, U8),
      F(HfDisconnectInd, reason, U8)),
    D(HF_SERVICE_CONNECT_IND, "HF_SERVICE_CONNECT_IND", HfServiceConnectInd, F(HfServiceConnectInd, result, U8),
      F(HfServiceConnectInd, features, U32), F(HfServiceConnectInd, network, U8), F(HfServiceConnectInd, name, TEXT41),
      F(HfServiceConnectInd, addr, ADDR), F(HfServiceConnectInd, role, U8)),
    D(HF_AUDIO_IND, "HF_AUDIO_IND", HfAudioInd, F(HfAudioInd, on, U8), F(HfAudioInd, scoHandle, U16),
      F(HfAudioInd, role, U8), F(HfAudioInd, linkType, U8)),
    D(HF_SPEAKER_VOLUME_IND, "HF_SPEAKER_VOLUME_IND", HfVolumeInd, F(HfVolumeInd, gain, U8), F(HfVolumeInd, role, U8)),
    D(HF_MIC_VOLUME_IND, "HF_MIC_VOLUME_IND", HfVolumeInd, F(HfVolumeInd, gain, U8), F(HfVolumeInd, role, U8)),
    D(HF_RING_IND, "HF_RING_IND", HfRoleInd, F(HfRoleInd, role, U8)),
    D(HF_AT_CMD_IND, "HF_AT_CMD_IND", HfAtCmdInd, F(HfAtCmdInd, length, U16), STANDIN_B(HfAtCmdInd, text, length),
      F(HfAtCmdInd, role, U8)),
    D(HF_STATUS_IND, "HF_STATUS_IND", HfStatusInd, F(HfStatusInd, mode, U8), F(HfStatusInd, role, U8)),
    D(HF_CIEV_IND, "HF_CIEV_IND", HfCievInd, F(HfCievInd, name, TEXT21), F(HfCievInd, value, U8)),
    D(HF_CHLD_SUPPORT_IND, "HF_CHLD_SUPPORT_IND", HfChldSupportInd, F(HfChldSupportInd, text, TEXT21),
      F(HfChldSupportInd, sum, U8)),
    D(HF_CLCC_IND, "HF_CLCC_IND", HfClccInd, F(HfClccInd, index, U8), F(HfClccInd, direction, U8),
      F(HfClccInd, status, U8), F(HfClccInd, mode, U8), F(HfClccInd, multiparty, U8),
      F(HfClccInd, numberLength, U32), B32(HfClccInd, number, numberLength), F(HfClccInd, typeLength, U32),
      B32(HfClccInd, typeText, typeLength)),
    D(HF_CNUM_IND, "HF_CNUM_IND", HfCnumInd, F(HfCnumInd, numberLength, U32), B32(HfCnumInd, number, numberLength),
      F(HfCnumInd, typeLength, U32), B32(HfCnumInd, typeText, typeLength), F(HfCnumInd, service, U8)),
    D(HF_BTRH_IND, "HF_BTRH_IND", HfBtrhInd, F(HfBtrhInd, status, U8)),
    D(HF_CME_ERROR_IND, "HF_CME_ERROR_IND", HfCmeErrorInd, F(HfCmeErrorInd, code, U8)),
    D(HF_COPS_IND, "HF_COPS_IND", HfCopsInd, F(HfCopsInd, valid, U8), F(HfCopsInd, mode, U8),
      F(HfCopsInd, format, U8), F(HfCopsInd, operatorLength, U8),
      STANDIN_B8(HfCopsInd, operatorText, operatorLength)),
    D(HF_AUDIO_EXT_IND, "HF_AUDIO_EXT_IND", HfAudioExtInd, F(HfAudioExtInd, audio, U16),
      F(HfAudioExtInd, scoHandle, U16), F(HfAudioExtInd, connIndex, U8), F(HfAudioExtInd, linkType, U8),
      F(HfAudioExtInd, scoIndex, U8)),
    D(HF_INCOMING_AUDIO_IND, "HF_INCOMING_AUDIO_IND", HfRoleInd, F(HfRoleInd, role, U8)),
    D(HF_SET_INCOMING_SECURITY_CFM, "HF_SET_INCOMING_SECURITY_CFM", HfResultInd, F(HfResultInd, result, U8)),
    D(HF_SET_OUTGOING_SECURITY_CFM, "HF_SET_OUTGOING_SECURITY_CFM", HfResultInd, F(HfResultInd, result, U8)),
    D(HF_SET_C2C_AUDIO_CODEC_IND, "HF_SET_C2C_AUDIO_CODEC_IND", HfSetC2CAudioCodecInd,
      F(HfSetC2CAudioCodecInd, one, U8), F(HfSetC2CAudioCodecInd, codec, U8)),
    D(HF_GET_C2C_ADPCM_LOCAL_SUPPORTED_IND, "HF_GET_C2C_ADPCM_LOCAL_SUPPORTED_IND", HfResultInd,
      F(HfResultInd, result, U8)),
    D(HF_INBAND_RING_IND, "HF_INBAND_RING_IND", HfInbandRingInd, F(HfInbandRingInd, value, U8),
      F(HfInbandRingInd, role, U8)),
};

#undef B32
#undef D
#undef F

// The row count follows the array, so adding a message above is enough.
const StandinPrimTable kHfTable = {HF_PRIM, kHfPrims, sizeof kHfPrims / sizeof kHfPrims[0]};

} // namespace

// The table itself is private to this source file; callers get it by reference and can't change
// it.
const StandinPrimTable &cmtestHfPrimTable()
{
    return kHfTable;
}
