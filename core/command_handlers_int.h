// Shared by the command handler files: every handler of the table and the
// few helpers they have in common.
#pragma once

#include <cstdint>

#include "core/command_handlers.h"
#include "core/config_store.h"
#include "stack/common/bd_addr.h"

// Answers.
void answer_ok();
void answer_er();

// Waits of the handlers (seconds), through the test hook.
void handler_sleep(unsigned seconds);

// Logs "<who> ExitProcess" and ends the service; the supervisor starts the next one.
[[noreturn]] void handlers_exit_process(const char *who);

// A one-digit index argument counted from 1 ("1"-"9"): 0-8, or -1.
int parse_index_digit(const char *arg);

// Address of paired device `index` (0-8) from the pair list. 1 when found
// (text and record filled); otherwise 0 with `why` set to the failing step:
// 1 no entry, 2 text not 12 characters, 3 text does not parse.
int paired_addr_by_index(int index, char addrText[CONFIG_PAIR_ADDR_READ], BdAddr *addr, int *why);

// Disconnects A2DP, and hands-free when connected after the waits that let
// the A2DP disconnect and a playing stream settle.
void disconnect_a2dp_and_hfp();

// Connection manager scan mode (inquiry scan off, page scan off), on behalf
// of the device-management application.
void post_set_scan_mode(uint8_t inquiryScanOff, uint8_t pageScanOff);

// Removes the stored contact photos ("*.JPEG" in the data folder).
void remove_contact_photos();

// The table's handlers.
void ON_START_PAIR(const char *arg);
void ON_PAIR_MODE(const char *arg);
void ON_CANCEL_PAIR_MOD(const char *arg);
void ON_CONNECT_HFP(const char *arg);
void ON_DISCONNECT_HFP(const char *arg);
void ON_CONNECT_DEVICE(const char *arg);
void ON_DISCONNECT_DEVICE(const char *arg);
void ON_ACCEPT_INCOMMING(const char *arg);
void ON_REJECT_INCOMMMING(const char *arg);
void ON_FINISH_PHONE(const char *arg);
void ON_REDIAL(const char *arg);
void ON_VOICE_DIAL(const char *arg);
void ON_CANCEL_VOICE_DIAL(const char *arg);
void ON_VOLUME_UP(const char *arg);
void ON_VOLUME_DOWN(const char *arg);
void ON_MIC_OPEN_CLOSE(const char *arg);
void ON_VOICE_TO_PHONE(const char *arg);
void ON_VOICE_TO_BLUE(const char *arg);
void ON_VOICE_TRANSFER(const char *arg);
void ON_HANG_UP_WAIT_PHONE(const char *arg);
void ON_HANG_UP_CURRENT_ACCEPT_WAIT(const char *arg);
void ON_HOLD_CURRENT_ACCEPT_WAIT(const char *arg);
void ON_MEETING_PHONE(const char *arg);
void ON_DELETE_PAIR_LIST(const char *arg);
void ON_DIAL(const char *arg);
void ON_DTMF(const char *arg);
void ON_INQUIRY_HFP_STATUS(const char *arg);
void ON_RESET_BLUE(const char *arg);
void ON_CONNECT_A2DP(const char *arg);
void ON_DISCONNECT_A2DP(const char *arg);
void ON_PLAY_PAUSE_MUSIC(const char *arg);
void ON_STOP_MUSIC(const char *arg);
void ON_NEXT_SOUND(const char *arg);
void ON_PREV_SOUND(const char *arg);
void ON_INQUIRY_AUTO_CONNECT_ACCETP(const char *arg);
void ON_SET_AUTO_CONNECT_ON_POWER(const char *arg);
void ON_UNSET_AUTO_CONNECT_ON_POWER(const char *arg);
void ON_CONNECT_LAST_AV_DEVICE(const char *arg);
void ON_MODIFY_LOCAL_NAME(const char *arg);
void ON_MODIFY_PIN_CODE(const char *arg);
void ON_SET_AUTO_ANSWER(const char *arg);
void ON_UNSET_AUTO_ANSWER(const char *arg);
void ON_FAST_FORWARD(const char *arg);
void ON_STOP_FAST_FORWARD(const char *arg);
void ON_FAST_BACK(const char *arg);
void ON_STOP_FAST_BACK(const char *arg);
void ON_INQUIRY_A2DP_STATUS(const char *arg);
void ON_INQUIRY_PAIR_RECORD(const char *arg);
void ON_INQUIRY_VERSION_DATE(const char *arg);
void ON_SET_SIM_PHONE_BOOK(const char *arg);
void ON_SET_PHONE_PHONE_BOOK(const char *arg);
void ON_SET_OUT_GOING_CALLLOG(const char *arg);
void ON_SET_INCOMING_CALLLOG(const char *arg);
void ON_SET_MISSED_CALLLOG(const char *arg);
void ON_START_DISCOVERY(const char *arg);
void ON_STOP_DISCOVERY(const char *arg);
void ON_MUSIC_MUTE(const char *arg);
void ON_MUSIC_UNMUTE(const char *arg);
void ON_MUSIC_BACKGROUND(const char *arg);
void ON_MUSIC_NORMAL(const char *arg);
void ON_OPP_SEND_FILE(const char *arg);
void ON_INQUIRY_PLAY_STATUS(const char *arg);
void ON_CONNECT_HID(const char *arg);
void ON_CONNECT_HID_LAST(const char *arg);
void ON_DISCONNECT_HID(const char *arg);
void ON_SEND_KEY(const char *arg);
void ON_HF_CMD(const char *arg);
void ON_PAIR_DEVICE(const char *arg);
void ON_PAUSE_MUSIC(const char *arg);
void ON_INQUIRY_AVRCP_STATUS(const char *arg);
void ON_INQUIRY_MUSIC_INFO(const char *arg);
void ON_READ_NEXT_PHONEBOOK_COUNT(const char *arg);
void ON_READ_LAST_PHONEBOOK_COUNT(const char *arg);
void ON_READ_ALL_PHONEBOOK(const char *arg);
void ON_STOP_PHONEBOOK_DOWN(const char *arg);
void ON_PAUSE_PHONEBOOK_DOWN(const char *arg);
void ON_PLAY_PHONEBOOK_DOWN(const char *arg);
void ON_INQUIRY_HID_STATUS(const char *arg);
void ON_SET_TOUCH_RESOLUTION(const char *arg);
void ON_HID_ADJUST(const char *arg);
void ON_PAN_CONNECT(const char *arg);
void ON_PAN_DISCONNECT(const char *arg);
void ON_INQUIRY_PAN_STATUS(const char *arg);
void ON_OPEN_BT(const char *arg);
void ON_CLOSE_BT(const char *arg);
void ON_INQUIRY_CUR_BT_ADDR(const char *arg);
void ON_INQUIRY_CUR_BT_NAME(const char *arg);
void ON_INQUIRY_SPK_MIC_VAL(const char *arg);
void ON_INQUIRY_SIGNEL_BATTERY_VAL(const char *arg);
void ON_INQUIRY_SPP_STATUS(const char *arg);
void ON_MUSIC_VOL_SET(const char *arg);
void ON_UPDATE_PSKEY(const char *arg);
void ON_PLAY_MUSIC(const char *arg);
void ON_CONNECT_SEARCH_RESULT(const char *arg);
void ON_SET_PROFILE_ENABLED(const char *arg);
void ON_MSG_GET(const char *arg);
