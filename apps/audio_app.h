// Hands-free audio side used by the service core and the applications: the
// media client's binder thread pool, the sound card's mixer controls, the
// music volume and the ring tone.
#pragma once

#include <cstdint>

enum {
    MIXER_CTL_CALL_MIC_GAIN = 191,
    MIXER_CTL_CALL_SPK_GAIN = 192,
};

void start_binder_thread_pool();

// Sets every value of mixer control `id` of sound card 0 (`mixer` is unused:
// null); 0, or -1. A failure closes the mixer, so the next call reopens it.
int mixerSetValue(void *mixer, int id, int value);
// Value 0 of mixer control `id` of sound card 0, or -1.
int mixerGetValue(void *mixer, int id);

// Music volume of the A2DP player (0..1); only kept, no music track is held here.
void a2dp_player_setvol(float volume);

// Looping ring tone with a 2 s volume ramp; scheduler thread or command threads.
void ring_start();
void ring_stop();
// One ramp step: the ramp timer's callback (`arg`: the ring it belongs to).
void set_vol_process(uint16_t arg, void *ptr);
