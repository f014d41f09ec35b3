// Hands-free audio side used by the service core: the media client's
// binder thread pool and the sound card's mixer controls.
#pragma once

enum {
    MIXER_CTL_CALL_MIC_GAIN = 191,
    MIXER_CTL_CALL_SPK_GAIN = 192,
};

void start_binder_thread_pool();

// Sets mixer control `id` of sound card 0 (`mixer` is unused: null); 0, or -1.
// No mixer is reached yet: every call answers -1 with an error line.
int mixerSetValue(void *mixer, int id, int value);
// Value of element 0 of mixer control `id` of sound card 0, or -1.
int mixerGetValue(void *mixer, int id);
