// The handlers of the "AT#" command table (at_cmd_table, declared with its
// entry type in core/command_channel.h) and the state they keep. Handlers run
// on the reader thread that received the line and answer with send_ind.
#pragma once

#include <atomic>
#include <cstdint>

#include "drivers/scheduler/sched.h"

// State kept by the handlers. The flags are read and written by the reader
// threads, the stack's thread and the applications: atomics, relaxed, since
// each is a value of its own that publishes nothing else.
extern std::atomic<uint8_t> g_voiceDialRequested;  // "AT+BVRA=1" asked for
extern std::atomic<uint8_t> g_voiceDialActive;     // set by the hands-free application
extern std::atomic<TimerId> g_voiceDialTimerId;    // 0 when no voice-dial guard is pending
extern std::atomic<uint8_t> g_micMute;             // microphone muted during a call
extern std::atomic<uint8_t> g_musicStopped;        // 1 after pause/stop, 0 after play
extern std::atomic<uint8_t> g_btClosed;            // 1 while Bluetooth is switched off by command
extern uint8_t g_a2dpVolume;                       // percent, initially 100
extern int g_phonebook_flag;                       // place of the last phone-book request, 0 none
extern int g_dovra_aecdelay;                       // echo-canceller delay for the voice path
extern std::atomic<uint8_t> photoFlag;             // download contact photos

// Voice dialling guard.
enum { VOICE_DIAL_GUARD_US = 2000000 };
void voice_dial_timeout_cb(uint16_t arg, void *ptr);

// Handlers waits (1 or 2 seconds) go through this, so tests can record them
// instead of sleeping. Seconds.
typedef void (*HandlerSleepFn)(unsigned seconds);
void handlers_set_sleep(HandlerSleepFn fn);   // null restores the real sleep

// Puts the handlers' state back to its start values (tests).
void handlers_state_reset();

// Handlers that other parts of the service call directly.
void ON_DISCONNECT_DEVICE(const char *arg);
void ON_INQUIRY_CUR_BT_INFO(const char *arg);
void ON_LOCAL_ADDRESS(const char *arg);
void ON_SPP_SEND_DATA(const char *arg);
void ON_CONNECT_SPP_ADDRESS(const char *arg);
void ON_SPP_DISCONNECT(const char *arg);
void ON_CARPLAY_CONNECT(const char *arg);
void ON_CARPLAY_DISCONNECT(const char *arg);
