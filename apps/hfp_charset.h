// The character set agreed with a connected phone for the text of its AT
// answers (AT+CSCS), in which phone-book names are decoded, and the end
// marker of a phone-book download. The negotiation runs on the scheduler
// thread; decodeTyp is read by the phone-book worker too.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "apps/pbap_download.h"

// Character sets, index of PhoneBook_CscsTable; 0 none.
enum {
    PB_CHARSET_NONE = 0,
    PB_CHARSET_PCCP437 = 1,
    PB_CHARSET_ASCII = 2,
    PB_CHARSET_IRA = 3,
    PB_CHARSET_GSM = 4,
    PB_CHARSET_UTF8 = 5,
    PB_CHARSET_UCS2 = 6,
    PB_CHARSET_UTF16 = 7,
    PB_CHARSET_COUNT = 8,
};

// Values of cmd_type: a selection of set n is n + 1.
enum {
    CMD_IDLE = 0,
    CMD_PHONEBOOK_CSCS_SET_QUERY = 1,
    CMD_PHONEBOOK_CSCS_SET = 2,
    CMD_PHONEBOOK_CSCS_SET_LAST = 8,
};

struct PbDataInfo {
    std::atomic<uint8_t> decodeTyp;   // PB_CHARSET_*
};
extern PbDataInfo pb_dataInfo;
extern std::atomic<uint8_t> cmd_type;

// Index of send_pbdataToArm that closes a phone-book download.
constexpr uint32_t DOVRA_PHONEBOOK_OVER = 0xFFFF;

// At every hands-free connect: no set, nothing asked, no download type.
void phonebook_reset();
// At the hands-free task's end: the selection's timer cancelled.
void phonebook_deinit();
// Right before "AT+CSCS=?" is queued.
void PhoneBook_Query_Setting();
void phonebook_AtCscs_handle(const char *text, int length);
void phonebook_OK_handle();
void phonebook_ATError_handle();
// "+CPBR" lines: no phone book is read over AT.
void phonebook_msg_handle(const char *text, int length);
void PhoneBook_CscsSetting(int set);
// Length sent (CR included); 255 for more than 126 characters, 254 while
// hands-free is not connected.
int AT_sendATCmd(const char *text);
int send_pbdataToArm(const void *entry, uint32_t index);
// The phone-book sender's lock: the end marker and the download's entries.
std::mutex &pb_sender_lock();

