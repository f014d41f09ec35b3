// HF_PRIM: the vocabulary between the hands-free manager and the hands-free
// application. Requests (0-18) go to hfQueue; confirmations and indications
// (0x8000-0x8016) come back to the application's queue, the two security
// confirmations to the queue named in their request. Every payload begins
// with its 16-bit type; the sender allocates with sched_alloc and the
// receiver frees the message and every text it points to.
#pragma once

#include <cstdint>

#include "apps/hfp_app.h"
#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"

// Roles: the hands-free connection (a phone's hands-free audio gateway) and
// the headset connection; 2 in a connect result that belongs to neither.
enum : uint8_t {
    HF_ROLE_HF = 0,
    HF_ROLE_HS = 1,
    HF_ROLE_NONE = 2,
};

// ---- type numbers -----------------------------------------------------------

enum : PrimType {
    HF_DEACTIVATE_REQ = 0,
    HF_ACTIVATE_REQ = 1,
    HF_DISCONNECT_REQ = 2,
    HF_SERVICE_CONNECT_REQ = 3,
    HF_AUDIO_SWITCH_REQ = 4,
    HF_ACCEPT_CALL_REQ = 5,
    HF_SPEAKER_VOLUME_REQ = 6,
    HF_MIC_VOLUME_REQ = 7,
    HF_AT_CMD_REQ = 8,
    HF_CHLD_REQ = 9,
    HF_COPS_SET_REQ = 10,
    HF_ACTIVATE_EXT_REQ = 11,
    HF_AUDIO_SWITCH_EXT_REQ = 12,
    HF_HANG_UP_REQ = 13,
    HF_INCOMING_AUDIO_RES = 14,
    HF_SET_INCOMING_SECURITY_REQ = 15,
    HF_SET_OUTGOING_SECURITY_REQ = 16,
    HF_SET_C2C_AUDIO_CODEC_REQ = 17,
    HF_GET_C2C_ADPCM_LOCAL_SUPPORTED_REQ = 18,
    HF_RESTORE_SAVED = 20, // the manager's own restore trigger
};
#define HF_REQ_COUNT 19

// HF_AUDIO_EXT_IND (0x8010) is declared with its layout in apps/hfp_app.h.
enum : PrimType {
    HF_DEACTIVATE_CFM = 0x8000,
    HF_DISCONNECT_IND = 0x8001,
    HF_SERVICE_CONNECT_IND = 0x8002,
    HF_AUDIO_IND = 0x8003,
    HF_SPEAKER_VOLUME_IND = 0x8004,
    HF_MIC_VOLUME_IND = 0x8005,
    HF_RING_IND = 0x8006,
    HF_AT_CMD_IND = 0x8007,
    HF_STATUS_IND = 0x8008,
    HF_CIEV_IND = 0x8009,
    HF_CHLD_SUPPORT_IND = 0x800A,
    HF_CLCC_IND = 0x800B,
    HF_CNUM_IND = 0x800C,
    HF_BTRH_IND = 0x800D,
    HF_CME_ERROR_IND = 0x800E,
    HF_COPS_IND = 0x800F,
    HF_INCOMING_AUDIO_IND = 0x8011,
    HF_SET_INCOMING_SECURITY_CFM = 0x8012,
    HF_SET_OUTGOING_SECURITY_CFM = 0x8013,
    HF_SET_C2C_AUDIO_CODEC_IND = 0x8014,
    HF_GET_C2C_ADPCM_LOCAL_SUPPORTED_IND = 0x8015,
    HF_INBAND_RING_IND = 0x8016,
};
static_assert(HF_AUDIO_EXT_IND == 0x8010, "the shared audio report keeps its number");
#define HF_UPSTREAM_FIRST 0x8000
#define HF_UPSTREAM_LAST 0x8016

// Connect results besides the CM's own connect results.
enum : uint8_t {
    HF_CONNECT_OK = 0,
    HF_CONNECT_ATTEMPT_FAILED = 7,
    HF_CONNECT_SEARCH_FAILED = 22,
};
// Disconnect reason of a link lost after the connection was reported in the
// service-level set-up.
constexpr uint8_t HF_DISCONNECT_LOST_IN_SETUP = 15;

// HF_STATUS_IND link modes: 0-3 as the CM reports them, and the link gone.
constexpr uint8_t HF_LINK_MODE_GONE = 0xAB;

constexpr uint16_t HF_SERVICE_NAME_MAX = 40;
constexpr uint16_t HF_INDICATOR_NAME_MAX = 20;
constexpr uint16_t HF_CHLD_TEXT_MAX = 20;
constexpr uint8_t HF_COPS_OPERATOR_MAX = 254; // characters, the NUL makes 255

// HF_CHLD_REQ commands.
enum : uint8_t {
    HF_CHLD_RELEASE_HELD = 0,     // "AT+CHLD=0"
    HF_CHLD_RELEASE_ACTIVE = 1,   // "AT+CHLD=1"
    HF_CHLD_RELEASE_INDEX = 2,    // "AT+CHLD=1" and the index
    HF_CHLD_HOLD_ACTIVE = 3,      // "AT+CHLD=2"
    HF_CHLD_PRIVATE_INDEX = 4,    // "AT+CHLD=2" and the index
    HF_CHLD_CONFERENCE = 5,       // "AT+CHLD=3"
    HF_CHLD_TRANSFER = 6,         // "AT+CHLD=4"
};

// ---- requests ----------------------------------------------------------------

// 0, 13, 18 and 20.
struct HfTypeOnly {
    PrimType type;
};

// 1 and 11.
struct HfActivateReq {
    PrimType type;
    uint16_t appQueue;
    uint32_t features;       // hands-free supported features (AT+BRSF, and & 0x1F in the record)
    uint32_t headsetVolume;  // headset remote-volume option; its low byte is used
};

struct HfDisconnectReq { // 2
    PrimType type;
    uint16_t role; // low byte read
};

struct HfServiceConnectReq { // 3
    PrimType type;
    BdAddr addr;
};

// 4; when the six parameter fields are all 0 the built-in lists are used.
struct HfAudioSwitchReq {
    PrimType type;
    uint8_t on; // 1 open, 0 close
    uint16_t packetTypes;
    uint32_t txBandwidth;
    uint32_t rxBandwidth;
    uint16_t maxLatency;
    uint16_t voiceSettings;
    uint8_t retxEffort;
    uint8_t role;
};

// 12: type 4's fields, then the two audio option bytes (SCO table entry wanted,
// permission to take another free entry).
struct HfAudioSwitchExtReq {
    PrimType type;
    uint8_t on;
    uint16_t packetTypes;
    uint32_t txBandwidth;
    uint32_t rxBandwidth;
    uint16_t maxLatency;
    uint16_t voiceSettings;
    uint8_t retxEffort;
    uint8_t role;
    uint8_t audioOption1;
    uint8_t audioOption2;
};

struct HfAcceptCallReq { // 5
    PrimType type;
    uint8_t role;
};

struct HfVolumeReq { // 6 and 7
    PrimType type;
    uint8_t gain;
    uint8_t role;
};

struct HfAtCmdReq { // 8; the sender includes the CR
    PrimType type;
    uint16_t length; // without the NUL
    char *text;      // owned
    uint32_t role;
};

struct HfChldReq { // 9
    PrimType type;
    uint8_t command;
    uint8_t index;
};

struct HfCopsSetReq { // 10
    PrimType type;
    char mode;
    char format;
    uint8_t role;
};

struct HfIncomingAudioRes { // 14
    PrimType type;
    uint8_t role;
    uint8_t audioOption1;
    uint8_t audioOption2;
};

struct HfSetSecurityReq { // 15 and 16
    PrimType type;
    uint16_t queue; // receives the confirmation
    uint16_t level;
};

struct HfSetC2CAudioCodecReq { // 17
    PrimType type;
    uint8_t connection;
    uint8_t codec; // 1 plain voice, 2 ADPCM at 2000 B/s, 3 and 4 at 4000
};

// ---- confirmations and indications --------------------------------------------

struct HfDisconnectInd { // 0x8001
    PrimType type;
    uint8_t role;
    uint8_t reason;
};

struct HfServiceConnectInd { // 0x8002
    PrimType type;
    uint8_t result;
    uint32_t features;
    uint8_t network;
    char name[HF_SERVICE_NAME_MAX + 1];
    BdAddr addr;
    uint8_t role;
};

struct HfAudioInd { // 0x8003
    PrimType type;
    uint8_t on;
    uint16_t scoHandle; // 0xFFFF when none
    uint8_t role;
    uint8_t linkType;
};

// 0x8010: audio is the on byte, connIndex the role, scoIndex the SCO table
// index (or the first audio option byte, or 0 when off).
typedef HF_AUDIO_EXT_IND_T HfAudioExtInd;

struct HfVolumeInd { // 0x8004 and 0x8005
    PrimType type;
    uint8_t gain;
    uint8_t role;
};

// 0x8006, 0x8011.
struct HfRoleInd {
    PrimType type;
    uint8_t role;
};

struct HfAtCmdInd { // 0x8007
    PrimType type;
    uint16_t length; // of the unit, CR LF pairs included
    char *text;      // owned, NUL-terminated
    uint8_t role;
};

struct HfStatusInd { // 0x8008
    PrimType type;
    uint8_t mode;
    uint8_t role;
};

struct HfCievInd { // 0x8009
    PrimType type;
    char name[HF_INDICATOR_NAME_MAX + 1];
    uint8_t value;
};

struct HfChldSupportInd { // 0x800A
    PrimType type;
    char text[HF_CHLD_TEXT_MAX + 1]; // "(" to ")"
    uint8_t sum;
};

struct HfClccInd { // 0x800B
    PrimType type;
    uint8_t index;
    uint8_t direction;
    uint8_t status;
    uint8_t mode;
    uint8_t multiparty;
    uint32_t numberLength; // including the NUL; 0 when none
    char *number;          // owned, quotes kept
    uint32_t typeLength;   // 0 when none
    char *typeText;        // owned, not NUL-terminated
};

struct HfCnumInd { // 0x800C
    PrimType type;
    uint32_t numberLength; // including the NUL; 0 when empty
    char *number;          // owned
    uint32_t typeLength;   // including the NUL; 0 when empty
    char *typeText;        // owned
    uint8_t service;       // the service character, 0 when none
};

struct HfBtrhInd { // 0x800D
    PrimType type;
    uint8_t status; // a character
};

struct HfCmeErrorInd { // 0x800E
    PrimType type;
    uint8_t code; // 0-99
};

struct HfCopsInd { // 0x800F
    PrimType type;
    uint8_t valid;
    uint8_t mode;
    uint8_t format;
    uint8_t operatorLength; // including the NUL; 0 when none
    char *operatorText;     // owned, quotes kept
};

struct HfResultInd { // 0x8012, 0x8013, 0x8015
    PrimType type;
    uint8_t result;
};

struct HfSetC2CAudioCodecInd { // 0x8014
    PrimType type;
    uint8_t one; // always 1
    uint8_t codec;
};

struct HfInbandRingInd { // 0x8016
    PrimType type;
    uint8_t value;
    uint8_t role;
};

// ---- constructors ----------------------------------------------------------------
// Each allocates and fills one request; the caller posts it to hfQueue with
// class HF_PRIM.

HfActivateReq *hfBuildActivateReq(uint16_t appQueue, uint32_t features, uint32_t headsetVolume);
HfActivateReq *hfBuildActivateExtReq(uint16_t appQueue, uint32_t features, uint32_t headsetVolume);
HfTypeOnly *hfBuildDeactivateReq();
// The address as the applications hold it: the LAP word and the UAP/NAP word.
HfServiceConnectReq *hfBuildServiceConnectReq(uint32_t lap, uint32_t uapNap);
HfDisconnectReq *hfBuildDisconnectReq(uint16_t role);
HfTypeOnly *hfBuildHangUpReq();
HfAcceptCallReq *hfBuildAcceptCallReq(uint8_t role);
HfIncomingAudioRes *hfBuildIncomingAudioRes(uint8_t role, uint8_t audioOption1, uint8_t audioOption2);
// The text passes to the request; length is without the NUL.
HfAtCmdReq *hfBuildAtCmdReq(uint16_t length, char *text, uint32_t role);
HfChldReq *hfBuildChldReq(uint8_t command, uint8_t index);
HfAtCmdReq *hfBuildCopsSetCmd(char mode, char format, uint32_t role);
HfAtCmdReq *hfBuildCopsQueryCmd(uint32_t role);
HfAtCmdReq *hfBuildClccCmd(uint32_t role);
HfCopsSetReq *hfBuildCopsSetReq(char mode, char format, uint8_t role);
HfVolumeReq *hfBuildSpeakerVolumeReq(uint8_t gain, uint8_t role);
HfVolumeReq *hfBuildMicVolumeReq(uint8_t gain, uint8_t role);
// The built-in SCO lists (all six parameters 0).
HfAudioSwitchExtReq *hfBuildAudioSwitchExtReq(uint8_t on, uint8_t role, uint8_t audioOption1, uint8_t audioOption2);
HfSetSecurityReq *hfBuildSetIncomingSecurityReq(uint16_t queue, uint16_t level);
HfSetSecurityReq *hfBuildSetOutgoingSecurityReq(uint16_t queue, uint16_t level);
HfSetC2CAudioCodecReq *hfBuildSetC2CAudioCodecReq(uint8_t connection, uint8_t codec);
HfTypeOnly *hfBuildGetC2CAdpcmLocalSupportedReq();

// ---- freeing ------------------------------------------------------------------

// Frees the texts an HF_PRIM message points to (requests and indications),
// not the message itself.
void hfFreePrimMembers(void *payload);
