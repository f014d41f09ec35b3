// The A2DP sink application's instance (task 25, which also hosts the AVRCP
// controller), the filter chain it drives, and what its source files share:
// apps/a2dp_app.cpp (task frame and the API the command threads call),
// apps/a2dp_sink.cpp (the AV manager's primitives) and apps/avrcp_ct.cpp
// (the AVRCP controller).
//
// Threads: the handlers and timers run on the scheduler thread. The command
// threads, the watchdog and the SBC worker read the connected, disconnecting
// and streaming state and the AVRCP flags, which are therefore atomics; the
// AVRCP timer ids and the address to connect live under a2dp_lock(), which is
// never held across a sleep, a post or an indication.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "apps/a2dp_app.h"
#include "drivers/scheduler/sched.h"
#include "stack/common/bd_addr.h"

struct AvFilter;

enum {
    A2DP_SLOT_COUNT = 2,
    A2DP_LOCAL_SEP_COUNT = 4,
    A2DP_REMOTE_SEP_MAX = 4,
    A2DP_FILTER_MAX = 10,
    A2DP_CHAIN_LENGTH = 3,          // two filters and the null end
    A2DP_NO_CONNECTION = 0xFF,
    A2DP_NO_STREAM = 0xFF,
    A2DP_LOCAL_SEID = 2,
    A2DP_ROLE_SINK = 0,
    A2DP_ROLE_SOURCE = 1,
    A2DP_ACTIVATION_RETRIES = 3,
    A2DP_LABEL_MASK = 0x0F,
};

// Stream states of a connection slot.
enum : uint32_t {
    A2DP_ST_IDLE = 0,
    A2DP_ST_CONNECTED = 2,
    A2DP_ST_OPEN = 3,
    A2DP_ST_STREAMING = 4,
};

// Activation states.
enum : uint32_t {
    A2DP_NOT_ACTIVATED = 0,
    A2DP_ACTIVATED = 1,
    A2DP_DEACTIVATED = 2,
};

// AVRCP record selectors: which records startActivate registers.
enum : uint8_t {
    AVRCP_RECORD_TARGET = 0,
    AVRCP_RECORD_CONTROLLER = 1,
    AVRCP_RECORD_BOTH = 2,      // the target's, then the controller's
};

// AVRCP slot states.
enum : uint32_t {
    AVRCP_ST_CLOSED = 0,
    AVRCP_ST_CONNECTING = 1,
    AVRCP_ST_OPEN = 2,
};

struct A2dpConnSlot {
    std::atomic<uint8_t> connectionId; // A2DP_NO_CONNECTION when none
    uint32_t state;                  // A2DP_ST_*
    uint8_t suspended;               // suspended by this side
    uint8_t inUse;
    uint8_t localSep;                // the slot number
    uint8_t stream;                  // A2DP_NO_STREAM until configured
    uint8_t remoteCount;
    uint8_t remoteIndex;             // the remote endpoint being asked
    uint8_t remoteSeps[A2DP_REMOTE_SEP_MAX];
};

struct A2dpLocalSep {
    uint8_t seid;
    uint8_t inUse;
};

struct A2dpAvrcpSlot {
    std::atomic<uint8_t> connectionId; // A2DP_NO_CONNECTION when none
    std::atomic<uint32_t> state;     // AVRCP_ST_*
    uint8_t inUse;
};

struct A2dpAppInst {
    // Activation.
    uint32_t activationState;
    uint16_t retryCount;
    std::atomic<uint8_t> currentSlot;
    uint8_t activated;
    QueueId queueId;
    uint8_t role;                    // A2DP_ROLE_SINK; nothing changes it
    A2dpConnSlot slot[A2DP_SLOT_COUNT];
    A2dpLocalSep localSep[A2DP_LOCAL_SEP_COUNT];
    uint8_t label;                   // low 4 bits used
    // The filter chain.
    AvFilter *filters[A2DP_FILTER_MAX];
    void *filterData[A2DP_FILTER_MAX];
    uint8_t filterCount;
    AvFilter *sourceChain[A2DP_CHAIN_LENGTH];
    AvFilter *sinkChain[A2DP_CHAIN_LENGTH];
    // Stream configuration (read and written by the SBC filter).
    uint32_t rtpTimestamp;
    uint8_t rtpPayloadType;
    uint8_t channels;
    uint16_t sampleRate;
    uint8_t bitsPerSample;
    uint16_t mediaMtu;
    // AVRCP.
    A2dpAvrcpSlot avrcp[A2DP_SLOT_COUNT];
    uint8_t avrcpRecord;             // 1 controller record
    uint16_t avrcpVersion;
    BdAddr slotAddr[A2DP_SLOT_COUNT];
    BdAddr connectAddr;              // under a2dp_lock()
    std::atomic<uint8_t> connected;
};

// Null outside the task's init .. deinit.
extern std::atomic<A2dpAppInst *> a2dpAppInst;
// Set when this side starts an A2DP disconnect, cleared when a connection
// is made; no media is decoded while it is set.
extern std::atomic<uint8_t> a2dpDisconnecting;

std::mutex &a2dp_lock();
using A2dpGuard = std::lock_guard<std::mutex>;

// ---- apps/a2dp_app.cpp ------------------------------------------------------
void a2dp_inst_reset(A2dpAppInst *inst);
void a2dp_post_av(void *prim);
void a2dp_post_avrcp(void *prim);
void startActivate();
// The controller record after the target's (record selector 2).
void a2dp_register_controller_record();
int a2dp_avrcp_record_selector();
void startConnecting();
void startDisconnect();
void av_connectband();
// Logged name of an AV result code; "UNDEFINED" for codes without one.
const char *av_result_name(uint8_t code);

// ---- apps/a2dp_sink.cpp -----------------------------------------------------
void handleAvPrim(void *prim);

// ---- apps/avrcp_ct.cpp ------------------------------------------------------
void HandleAvrcpPrim(void *prim);
// Class 0xBAAB: answers as a target for the event named in the payload.
enum : MsgClass { AVRCP_TARGET_EVENT_CLASS = 0xBAAB };
void handleAvrcpTargetEvent(const uint8_t *payload);
void avrcp_connect(BdAddr addr);
void avrcp_connect_delay(uint32_t ms);
void avrcp_connect_startdelay(uint32_t ms);
void avrcp_connect_startdelayfunc(uint16_t arg, void *ptr);
void avrcp_disconnect();
void avrcp_disconnect_later(uint32_t ms);
void avrcp_ResisterNotifTrack();
void avrcp_ResisterNotifPlayStatus();
void GetElementAttributescommand();
void send_streaming(int state);
// The metadata confirm of an open slot.
void armdMetadataHandleCfm(const uint8_t *frame, uint16_t length, uint8_t code);
const char *avrcp_error_name(uint8_t code);
// 1 while an AVRCP connection is open.
int avrcp_is_open();
void avrcp_set_closed();
// 1 once the phone notified its playback status, or a track change.
int avrcp_play_status_notified();
int avrcp_track_notified();
// Resets the AVRCP globals and cancels their timers (task init and deinit).
void avrcp_globals_reset();
// Remote-control command that waits for AVRCP: 0 none, 1 play, 2 pause,
// 3 next, 4 previous.
int avrcp_pending_command();

// ---- the filter chain -------------------------------------------------------
// Its accessors of the application are declared there.
#include "apps/av_filter.h"
