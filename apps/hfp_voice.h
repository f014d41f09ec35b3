// Call voice path: the SCO receive hook, the two pools between the
// scheduler thread and the call audio threads, echo cancellation, call
// mixer gains and the debug dumps.
#pragma once
#include <cstdint>

enum {
    VOICE_FRAME_SAMPLES = 80,   // 10 ms at 8000 Hz
    VOICE_FRAME_BYTES = 160,
    VOICE_POOL_BYTES = 160000,  // 10 s
};

// Hooks of the call audio device threads, as the voice path calls them.
struct ApmHooks {
    void *user;
    int (*start)(void *user);
    int (*stop)(void *user);
    void *reserved0;
    int (*delay)(void *user);
    void *reserved1;
    void *reserved2;
    int (*write)(void *user, const void *data, int len);
};

ApmHooks *apm_hk_get(void *user);
int apm_start(ApmHooks *hk);
void apm_stop();

// The SCO receive hook (registered with hciRegisterScoHandler): the packet
// is {16-bit handle with status flags in bits 12-13, 8-bit length, data}.
int inComingScoSound(uint8_t *pkt);

// Playback thread: one far-end frame of `len` (160) bytes; 1 when it holds
// audio, 0 when silence was given.
int audio_out(void *buf, int len);
// Capture thread: one microphone frame and one echo-reference frame.
void audio_in(const int16_t *mic, const int16_t *ref, int len);
// Seconds until the call playback is unmuted (the playback thread sets 1
// when its track starts).
void apm_set_unmute_countdown(int seconds);
