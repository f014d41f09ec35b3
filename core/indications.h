// Indication lines to the head-unit applications: the template table, the
// field filling and one sender per event, with the small presentation state
// the senders keep. Lines go out through the writers of command_channel.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/command_channel.h"

// ---------------------------------------------------------------------------
// Templates: a code, then fields in brackets: "[name]" text, "[name:N]"
// number of N digits, "[namelen:N]" length of text field "name", "[FF]" the
// separator byte 0xFF. Entry 0 is the line frame, entry 81 the default name.
extern const char *const ind_table[IND_COUNT];

enum {
    IND_FRAME = 0,
    IND_HF_DISCONNECTED = 1, IND_HF_CONNECTED = 2, IND_OUTGOING_CALL = 3, IND_INCOMING = 4,
    IND_OTHER_INCOMING = 5, IND_HANGUP = 6, IND_TALKING = 7, IND_RING = 8, IND_RINGSTOP = 9,
    IND_VOICE_TO_PHONE = 10, IND_VOICE_TO_BLUE = 11, IND_THREE_WAY_TALK = 15, IND_WAITING = 16,
    IND_THREE_WAY_OTHER = 17, IND_OUTGOING_NUMBER = 19, IND_SERVICE_STATE = 20, IND_HF_CONNECTING = 22,
    IND_MUSIC_PLAY = 23, IND_MUSIC_PAUSE = 24, IND_AUTO_CONNECT_ANSWER = 27, IND_PAIR_ADDR = 28,
    IND_PAIR_NAME = 29, IND_HF_STATE = 30, IND_AV_STATE = 31, IND_VERSION = 32, IND_AVRCP_STATE = 33,
    IND_LOCAL_NAME = 34, IND_PIN_CODE = 35, IND_AV_CONNECTED = 36, IND_CURRENT_ADDR_NAME = 37,
    IND_PAIR_LIST_ENTRY = 38, IND_AV_DISCONNECTED = 39, IND_PB_STATE = 40, IND_PB_ENTRY = 41,
    IND_SIM_PB_ENTRY = 42, IND_PB_DONE = 43, IND_CALLLOG_DONE = 45, IND_CALLLOG_ENTRY = 46,
    IND_DISCOVERY_RESULT = 47, IND_DISCOVERY_DONE = 48, IND_LOCAL_ADDR = 49, IND_SPP_DATA = 50,
    IND_SPP_CONNECT = 51, IND_SPP_DISCONNECT = 52, IND_HID_STATUS = 58, IND_SPP_STATUS = 63,
    IND_PAN_STATUS = 66, IND_SIGNAL_BATTERY = 67, IND_PAIR_STATE = 68, IND_A2DP_VOL = 70,
    IND_PROFILE_ENABLED = 73, IND_DEFAULT_NAME = 81, IND_UUID_START = 82, IND_UUID = 83,
    IND_UUID_END = 84, IND_CARPLAY_PAIRMODE = 85, IND_CARPLAY_VERSION = 86,
};

// ---------------------------------------------------------------------------
// Field filling. `text` is a buffer of IND_BUF_SIZE bytes; a result that
// would not fit is cut (with a log).
void replace_field(char *text, const char *name, const char *value);
void replace_int(char *text, const char *name, int value);
void replace(char *text, const char *name, const char *value);
// UCS-2 bytes of the UTF-8 name (at most 128) in place of "[name]"; the
// total byte length of the text, or -1 when the field is absent.
int replace_unicode_name(char *text, const char *name, const char *value);

// One left-to-right pass over a template: every field is replaced by its
// value as it is met, so inserted values are never scanned again. CR and LF
// in text values become blanks. A field without a value stays as it is
// (logged). Text fields longer than `maxField` bytes are cut with a log.
struct IndField {
    const char *name;
    const char *text;   // text value (null: missing, the field stays)
    long num;
    bool isNum;
};
inline IndField ind_text(const char *name, const char *text) { return IndField{name, text, 0, false}; }
inline IndField ind_num(const char *name, long num) { return IndField{name, nullptr, num, true}; }
// Into a growing buffer; `maxLen` bounds the whole result (cut with a log).
void ind_fill(std::string *out, const char *tmpl, const IndField *fields, int n, size_t maxLen);
// Into a fixed buffer (NUL-terminated); the length written.
int ind_fill_buf(char *out, size_t outSize, const char *tmpl, const IndField *fields, int n);

// ---------------------------------------------------------------------------
// Presentation state (plain globals).
enum {
    HF_ST_DISCONNECTED = 1, HF_ST_CONNECTED = 3, HF_ST_OUTGOING = 4, HF_ST_INCOMING = 5, HF_ST_ACTIVE = 6,
    AV_ST_DISCONNECTED = 1, AV_ST_CONNECTED = 2, AV_ST_STREAMING = 3,
    SPP_INDEX_SLOTS = 10,       // g_sppConnected entries (indexes 0-9)
    SPP_INDEX_NONE = 11, SPP_INDEX_WAITING = 12, SPP_INDEX_ALL = 11,
    CUR_DEV_NAME_SIZE = 128, CUR_DEV_ADDR_SIZE = 13, CALL_NUMBER_SIZE = 51, TEST_NUMBER_SIZE = 255,
    PHONE_TYPE_APPLE = 16,
};
extern int hf_state;
extern int av_state;
extern int avrcp_state;
extern int g_ringing;
extern int g_musicIndState;     // 0, 1 "MB" sent last, 2 "MA" sent last
extern int g_musicPlaying;
extern int g_voiceInCar;
extern int g_voiceKnown;
extern char g_curDevName[CUR_DEV_NAME_SIZE];
extern char g_curDevAddrText[CUR_DEV_ADDR_SIZE];
extern char g_callNumber[CALL_NUMBER_SIZE];
extern int g_pbEntryCount;
extern int g_pbStorage;         // 2 selects the SIM form
extern int g_phonebookStatus;
extern uint8_t g_sppConnected[SPP_INDEX_SLOTS];
extern int g_sppIndex;          // 11 none, 12 waiting, else an index
extern int g_sppLastIndex;
extern char g_pairedFlag;       // '0', '1' after a pairing succeeded
extern int g_hidStatus;
extern int g_panStatus;
extern int g_signalLevel;
extern int g_batteryLevel;
extern int g_testMode;
extern char g_testNumber[TEST_NUMBER_SIZE];

// Puts every value above back to its start value (tests; a new process does it anyway).
void ind_state_reset();

// Song and play-status records of the AVRCP application, handed by value.
enum { SONG_TEXT_SIZE = 129 };
struct SongInfo {
    char title[SONG_TEXT_SIZE];
    char artist[SONG_TEXT_SIZE];
    char album[SONG_TEXT_SIZE];
    uint32_t trackNumber;
    uint32_t totalTracks;
    uint32_t playingTimeMs;
};
struct PlayStatusInfo {
    uint32_t songLength;
    uint32_t songPosition;
    uint8_t playStatus;
};

// ---------------------------------------------------------------------------
// Senders.
void send_ring();
void send_ringstop();
void send_play_status();
void send_music_play();
void send_music_pause();
void send_auto_connect_answer();
void send_voice_to_phone();
void send_voice_to_blue();
void send_service_state();
void send_hf_state();
void send_av_state();
void send_hf_connected();
void send_hf_connected_tocarplay();
void send_hf_disconnected();
void send_hf_connecting(const char *addr);
void send_talking(const char *number);
void send_outgoing_call(const char *number);
void send_incoming(const char *number);
void send_hangup(const char *number);
void send_outgoing_number(const char *number);
void send_other_incoming(const char *talkNumber, const char *otherNumber);
void send_waiting(const char *talkNumber, const char *otherNumber);
void send_three_way_talk(const char *number);
void send_three_way_other(const char *number);
void send_pair_addr(const char *addrText);
void send_pair_name(const char *name);
void send_cur_device_name();
void send_cur_device_addr();
void send_current_addr_name(int type, const char *name, const char *addrText);
void send_pair_list_entry(int index, int type, const char *name, const char *addrText);
void send_discovery_result(int index, const char *name, const char *addrText, int type);
void send_discovery_done();
void send_avrcp_state();
void send_avrcp_connected();
void send_av_connected();
void send_av_disconnected();
void send_local_addr();
void send_local_name();
void send_pin_code();
void send_profile_enabled();
void send_phone_book_state();
void send_phone_book_entry(const char *name, int type, const char *number);
void send_sim_phone_book_entry(const char *name, int type, const char *number);
void send_phone_book_done();
void send_calllog_entry(int type, const char *name, const char *number, const char *date);
void send_calllog_done();
void send_spp_connect(int index);
void send_spp_disconnect(int index);
void send_spp_status(int index);
void send_hid_status();
void send_pan_status();
void send_signal_battery();
void send_pair_state(int pairState);
void send_a2dp_vol(const char *vol);
void send_uuid_start();
void send_uuid(const char *uuid);
void send_uuid_end();
void send_carplay_pairmode(int pairState, const char *addrText);
void send_androidauto_connect();
void send_zj50_carplay_connected();
void send_version_date();
void send_carplay_version_date_old();
void send_carplay_version_date();
void send_music_info(SongInfo info);
void send_play_position(PlayStatusInfo info);
void send_spp_ind_data(int index, const uint8_t *data, int len);

// Other operations.
void disconnect_if_current(int index);   // pair-list index, -1 the current device
int TestMode_file(const char *path);     // 0 not opened, else 1
int noop_int(int value);

// Build date and time used in the version lines (tests may set them).
void ind_set_build_stamp(const char *date, const char *time);
