// The hands-free application's instance, its process flags and the
// operations its source files share. One application lock guards the
// instance and the flags; the values other threads poll without it
// (call state, connection state and index, audio on, the reported flags)
// are atomics. The lock is never held across a sleep, an indication
// sender or a post: senders call back into the queries.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "apps/hfp_app.h"
#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"

enum {
    HFP_ROLE_HF = 0,
    HFP_ROLE_HS = 1,
    HFP_NO_CONNECTION = 2,
    HFP_REMOTE_NAME_MAX = 40,
    HFP_CALL_NUMBER_SIZE = 128,
    HFP_OTHER_NUMBER_MAX = 50,
    HFP_SCO_NONE = 0xFFFF,
    HFP_AUTOANSWER_MAX = 10,
};

struct HfpConnRecord {
    uint32_t state;                 // 1 service level up
    BdAddr addr;
    std::atomic<uint8_t> audioOn;   // 1 while SCO/eSCO is up
    uint8_t inbandRing;             // 1 after reset
    uint8_t speakerGain;            // 15 after reset
    uint8_t micGain;                // 15 after reset
    uint32_t features;              // 0x7F HF, 0x10 HS
    uint16_t scoHandle;             // HFP_SCO_NONE when none
};

struct HfpAppInst {
    HfpConnRecord conn[2];                  // 0 HF, 1 HS
    std::atomic<uint8_t> currentConnection; // 0, 1, or HFP_NO_CONNECTION
    void *curMsg;                           // payload being handled
    uint16_t appQueue;
    uint8_t c2cBatteryLevel;                // 5 after reset
    uint32_t agFeatures;                    // from +BRSF
    uint8_t c2cAudioCodec;                  // 1 after reset
    char remoteName[HFP_REMOTE_NAME_MAX + 1];
    char callNumber[HFP_CALL_NUMBER_SIZE];
    std::atomic<uint8_t> b_talking;         // HF_CALLSTATUS_*
    uint8_t autoanswer;                     // seconds, 0 off
    std::atomic<uint8_t> b_connect;         // HFP_CONN_*
    uint8_t b_rehuangup_call;
    uint8_t b_dail_fail;
    uint8_t b_call_another;                 // 3 while a second call exists
    uint8_t otherNumberLen;
    char otherNumber[HFP_OTHER_NUMBER_MAX + 1];
    int32_t remoteCod;                      // -1 when not bonded
};

// Arguments of send_hfp_call_status.
enum HfpCallStatusCode {
    DOVRA_CALLING = 1,
    DOVRA_TALKING = 2,
    DOVRA_HANGUP = 3,
    DOVRA_INCOMING = 4,
};

// Values of b_talking.
enum HfpTalkingState {
    HF_CALLSTATUS_IDLE = 0,
    HF_CALLSTATUS_TALKING = 1,
    HF_CALLSTATUS_CALLING = 2,
    HF_CALLSTATUS_INCOMMING = 3,
};

// Values of b_connect.
enum HfpConnectState {
    disconnected_s = 0,
    connected_hf_s = 1,
    connecting_s = 2,
    disconnecting_s = 3,
};

// Arguments of send_hfp_audio_status.
enum {
    HFP_AUDIO_STATUS_PHONE = 5,
    HFP_AUDIO_STATUS_CAR = 6,
};

// Timer slots (hfp_cancel_tid / get_hfp_tid numbers).
enum HfpSlot {
    HFP_SLOT_RINGING = 0,       // the ringing flag, no timer
    HFP_SLOT_CLIP = 1,
    HFP_SLOT_CLCC = 2,
    HFP_SLOT_CONNECTED = 4,
    HFP_SLOT_CONNECT_DELAY = 5,
    HFP_SLOT_DISCONNECT_WD = 6,
    HFP_SLOT_CONNECT_WD = 7,
    HFP_SLOT_DIAL = 8,
    HFP_SLOT_AUTOANSWER = 9,
    HFP_SLOT_HANGUP = 10,
    HFP_SLOT_HANGUP_QUARTER = 11,
    HFP_SLOT_HANGUP_OTHER = 12,
    HFP_SLOT_CALLSETUP = 14,
    HFP_SLOT_COUNT = 15,
};

// ---- the lock, the instance, the flags ------------------------------------

std::mutex &hfp_lock();
using HfpGuard = std::unique_lock<std::mutex>;

// Application flags (guarded by hfp_lock unless atomic).
extern int talkingPending;
extern int wxflag;
extern int g_cOtherCallFlag;
extern int g_cOtherCallWaitOrHangup;
extern int g_cOtherCallAccOffOnFlag;
extern int SendOtherCallNumber;
extern int FirstSendOtherCallNumber;
extern int g_ctransferwait;
extern int clcc_process;
extern uint16_t g_hfp_sco_handle;
extern int g_hfpRinging;

// The records of the active connection; null without an instance or
// connection (index above 1 never reaches a record).
HfpConnRecord *hfp_active_record(HfpAppInst *inst);
HfpConnRecord *hfp_record(HfpAppInst *inst, unsigned index);

// Slots: arm cancels a pending timer of the slot first. Lock held.
void hfp_slot_arm_locked(int slot, uint32_t delayUs, TimerFn fn);
void hfp_slot_cancel_locked(int slot);
int hfp_slot_armed_locked(int slot);
// A slot's callback clears its own slot (lock taken inside).
void hfp_slot_fired(int slot);

void hfp_inst_reset();
int get_hfp_tid(int slot);
void hfp_cancel_tid(int slot);
int getHfpCurrentConnection();

// Reporters.
void send_hfp_call_status(int code, const char *number);
void send_hfp_audio_status(int code);
void setCurConnectedHfpRemoteName(const char *name);
void hfp_audio_on_check(uint16_t arg, void *ptr);
void hfp_ring();
void hfp_ringstop();

// Posts a request to the hands-free manager (the lock must not be held).
void hfp_post(void *prim);

// ---- AT command sender ---------------------------------------------------

void at_send_init();
void send_one_cmd();
void at_send_ok();
void at_send_error();
void at_sender_cancel();
void send_cmd_timeout(uint16_t arg, void *ptr);
// Commands queued and whether one is outstanding (tests and diagnostics).
size_t at_sender_queued();
int at_sender_outstanding();

// ---- connection control ---------------------------------------------------

extern BdAddr autoConnectAddr;
extern int autoConnectDelaySec;
extern int LostFlag;
extern int connectLastPending;
extern int autoAddrSwitched;
extern int restartWithReconnect;
extern char g_hfpCurDevName[HFP_REMOTE_NAME_MAX + 1];
extern BdAddr g_hfpCurDevAddr;
extern BdAddr g_hfpTestAddr;

void hfp_connect_delay(int seconds);
int hfp_connect_auto();
void hfp_connect_watchdog(int seconds);
void hfp_disconnect_watchdog(int seconds);
int hfp_disconnect_request();   // 1 sent, 0 refused (hfp_disconnect's result)
void send_hfp_connect_status(const BdAddr *addr, const char *name, int kind);
void send_hfp_connected(uint16_t arg, void *ptr);
void disconnect_lastaddr_handle(uint16_t arg, void *ptr);
void test_reset_bt(uint16_t arg, void *ptr);
void hfp_test_dial(uint16_t arg, void *ptr);
void hfp_test_disconnect(uint16_t arg, void *ptr);
void hfp_query_connect_delay_handle(uint16_t arg, void *ptr);
void hfp_query_disconnect_delay_handle(uint16_t arg, void *ptr);
void handle_hfp_disconnectInd(uint8_t index, uint8_t reason);
// "US", the Apple UUID lines and "UE" on the second terminal.
void send_hfp_apple_uuids();

// Kinds of send_hfp_connect_status.
enum {
    HFP_REPORT_DISCONNECTED = 0,
    HFP_REPORT_CONNECTED = 1,
    HFP_REPORT_CONNECTING = 2,
};

// ---- seams (tests record what would end the process or wait) -------------

typedef void (*HfpExitFn)(int code);
typedef void (*HfpSleepFn)(unsigned ms);
void hfp_set_exit(HfpExitFn fn);    // null restores exit()
void hfp_set_sleep(HfpSleepFn fn);  // null restores the real sleep
void hfp_exit_process(const char *who);
void hfp_sleep_ms(unsigned ms);

void handleHfPrim(void *prim);
