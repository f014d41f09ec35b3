// Phone-book and call-log download over PBAP: the phone-book link of the
// device-management task, the requests to the phone-book client manager and
// the hand-over of received parts to the phone-book worker thread, which
// decodes them (vcard_decode.h). Every download ends with one "PC" (phone
// books) or "PE" (call logs), whether it succeeded or not.
#pragma once

#include <atomic>
#include <cstdint>

#include "apps/pbap_inst.h"

// PbapDownLoadType: the download that runs.
enum {
    DOWN_IDLE = 0,
    DOWN_PHONE = 2,
    DOWN_SIM = 3,
    DOWN_OUTGOING = 4,
    DOWN_INCOMING = 5,
    DOWN_MISSED = 6,
    DOWN_COMBINED = 7,
};

// Read and written by the command threads, the scheduler thread and the
// phone-book worker.
extern std::atomic<int> PbapDownLoadType;
// "BEGIN:VCARD" lines decoded in the running download.
extern std::atomic<int> g_pbapEntryCount;

enum {
    PBAP_CONNECT_TIMEOUT_US = 16000000,
    PBAP_INACTIVITY_TIMEOUT_US = 15000000,
    PBAP_RETRY_US = 1000000,              // connect while disconnecting, disconnect check, late uninit
    PBAP_MAX_PACKET = 7936,
    PBAP_DATA_MAX = 7936,                 // bytes of one worker message
    PBAP_BOOK_MAX_COUNT = 65535,
    PBAP_LOG_MAX_COUNT = 20,
    PBAP_BOOK_ENTRY_LIMIT = 65536,        // entries after which a book download stops
    PBAP_FILTER_PHOTO = 0x0000000000800088ull,   // PHOTO, TEL, NICKNAME
    PBAP_FILTER_PLAIN = 0x0000000000800087ull,   // VERSION, FN, N, TEL, NICKNAME
    PBAP_FORMAT_VCARD21 = 0,
};

// Message from the device-management task to the phone-book worker.
enum {
    PBAP_MSG_END_OF_OBJECT = 0,
    PBAP_MSG_DATA = 1,
    PBAP_MSG_NEXT_PART = 2,
    PBAP_MSG_RESET = 3,    // decoder back to its start state (download start, uninit)
};
struct PbapDataMsg {
    uint8_t kind;
    uint16_t length;                  // at most PBAP_DATA_MAX
    uint8_t data[PBAP_DATA_MAX + 1];  // zero-filled behind the bytes
};

// PAC_PRIM messages of the device-management task. Frees what the payload
// owns (data pointers, the challenge's member); the payload itself stays
// with the caller.
void pbap_pac_handler(PbapInst *inst, void *payload);

void pbap_disconnect();               // also when hands-free disconnects
int pbap_GetDownplace();
void pbap_SetDownplace(int type);
int pbap_UpdatePhoneContacts();
int pbap_UpdateSIMContacts();
int pbap_UpdateCallog(int type);
void pbap_vCardUninit();

// The worker's handler of PbapDataMsg (registered with the phone-book worker
// queue at the first download).
void pbap_down_handler(void *msg);
