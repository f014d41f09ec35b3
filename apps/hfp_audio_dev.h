// Call audio device threads: the playback track and the capture recorder
// of the media client, started and stopped by the voice path's hooks.
#pragma once

enum {
    IN_SIMPLE_FRAMES_STEREOSIZE = 320,   // 80 stereo frames of 16 bits
};

int kelvor4093_android12_apm_start(void *user);   // last result, 0 started
int kelvor4093_android12_apm_stop(void *user);    // 0
int apm_hk_write(void *user, const void *data, int len);
int apm_hk_get_delay(void *user);                  // g_dovra_aecdelay
int hfp_audio_record();
int hfp_audio_track();
void hfp_audio_stop();
void hfp_audio_vol(float volume);
int hfp_audio_write(const void *data, int len);
// Audio threads whose function has not returned yet (they run detached).
int hfp_audio_threads_alive();
// First pid in "/proc" (under the root) whose status name is `name`, or 0.
int find_pid_by_name(const char *name);
