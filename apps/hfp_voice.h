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

// ---- the rest of the voice path ------------------------------------------

// Scheduler thread: one received packet's data into the play pool (-1 when
// dropped), and one outgoing packet's data from the record pool (always len).
int apm_farend(uint8_t *buf, int len);
int apm_nearend(uint8_t *buf, int len);

// Deletes and re-creates the current call's audio-processing instance; 1.
int aec_reset();

// Scales 80 samples: saturated at the 16-bit ends, else truncated toward
// zero; nothing when the factor is exactly 1.0.
void pcm_scale(int16_t *samples, float factor);

// Debug-mode dumps of the current call, under "/data/media/0/dovradebug".
enum ApmDumpKind {
    APM_DUMP_RECORD = 0,       // processed near end, "dovra_record.pcm"
    APM_DUMP_PLAY = 1,         // far end played, "dovra_play.pcm"
    APM_DUMP_AEC_PLAY = 2,     // reverse stream, "dovra_aec_play.pcm"
    APM_DUMP_AEC_RECORD = 3,   // microphone before processing, "dovra_aec_record.pcm"
    APM_DUMP_KINDS = 4,
};
void apm_dump_write(int kind, const void *data, int len);

// Seams. Each null argument restores the product's own.
typedef int (*ApmMixerGetFn)(void *mixer, int id);
typedef int (*ApmMixerSetFn)(void *mixer, int id, int value);
void apm_set_mixer(ApmMixerGetFn get, ApmMixerSetFn set);   // mixerGetValue / mixerSetValue
typedef int (*ApmScoSendFn)(uint8_t *pkt);
void apm_set_sco_sender(ApmScoSendFn send);                 // hciSendSco, which frees the packet
typedef void (*ApmSleepFn)(unsigned us);
void apm_set_sleep(ApmSleepFn sleep);                       // usleep

// State read by tests and the device threads.
int apm_is_started();                 // the start hook succeeded for this call
int apm_unmute_countdown();
