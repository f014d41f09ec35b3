// Process-wide state of the service and of its supervisor: the page shared
// across restarts, the pseudo-terminal descriptors, the device addresses,
// the operating baud rate and the small flags the applications read.
// Values that several threads read and write while they run are std::atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "stack/common/bd_addr.h"

// The four bytes shared by the supervisor and every service process.
enum SharedStateByte {
    SHARED_RUN_MODE = 0,   // 0 clean, 1 restart, 2 restart without auto-connect, 3 BT off, 5 test
    SHARED_A2DP_MUTE = 1,
    SHARED_RESERVED = 2,
    SHARED_DEBUG = 3,
    SHARED_STATE_SIZE = 4,
};

enum RunMode {
    RUN_MODE_CLEAN = 0,
    RUN_MODE_RESTART = 1,
    RUN_MODE_NO_AUTOCONNECT = 2,
    RUN_MODE_BT_OFF = 3,
    RUN_MODE_TEST = 5,
};

// Null when the mapping could not be made (getters then answer 0, setters do nothing).
// Set once before the first fork; the bytes are shared with other processes,
// so each is read and written as a lock-free atomic.
extern std::atomic<uint8_t> *shared_state_page;
// Maps the page (anonymous, shared) before the first fork. 0 on success.
int shared_state_page_create();

int get_reboot();
void set_reboot(int mode);
int get_a2dpmute();
void set_a2dpmute(int v);
int get_btdebug();
void set_btdebug(int v);

// Pseudo-terminal master descriptors (negative when creation failed).
void set_ptmfs_fd(int fd);
int get_ptmfs_fd();
void set_carplay_ptmfs_fd(int fd);
int get_carplay_ptmfs_fd();

#define UART_PATH_SIZE 256
// ".tmp" probing needs the variant to fit this many bytes with its NUL.
#define UART_TMP_PATH_SIZE 128
#define UART_DEFAULT_PATH "/dev/ttyS0"
extern char g_uartPath[UART_PATH_SIZE];

#define BAUD_BRINGUP 115200u
#define BAUD_OPERATING_DEFAULT 500000u
extern uint32_t g_ulbaudRate;

extern uint32_t g_patchTimerId;   // TimerId of the three-second patch timer, 0 when none

extern int32_t g_micGainLevel;
extern int32_t g_spkGainLevel;
extern float g_micGainFactor;
extern float g_spkGainFactor;
extern uint8_t g_aecSwitch;

// 1 once the stack is ready; never cleared. Stored with release and read
// with acquire: whoever sees it set also sees the stack's start-up state.
extern std::atomic<uint8_t> g_bBtInitFlag;
extern std::atomic<int32_t> watchdog_probe_count;        // counters: relaxed
extern std::atomic<int32_t> watchdog_connecting_count;

extern BdAddr g_localAddr;
extern BdAddr g_curAddr;
BdAddr *get_local_addr();
// The UAP/NAP word is the record's second 32-bit word: UAP in bits 0-7,
// NAP in bits 16-31 (as the in-memory BdAddr lays them out).
void set_cur_addr(uint32_t lap, uint32_t uapNap);
BdAddr *get_cur_addr(BdAddr *out);
void clear_cur_addr();

extern uint8_t g_musicMute;
int get_music_mute();
void set_music_mute();
void clear_music_mute();

int get_security_mode();   // fixed mode 4
void set_thread_name(const char *name);
