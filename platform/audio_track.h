// Stand-in for the media client's playback track as the call path uses it:
// only the call's arguments (stream type 4, 8000 Hz, 16-bit PCM, stereo
// mask 3) pass initCheck. A started track plays at 8000 frames/s on the
// monotonic clock from a buffer of the minimum frame count, so a blocking
// write waits for room; what it plays (volume applied, silence where it ran
// dry) goes to one WAV per start, "/stub/audio/track-NNN.wav" under the root,
// and into the device history the recorder stand-in takes its echo from.
//
// Faults, from the property file (counts are per root and value):
//   plat.audio.track_create_fail=N   the next N creations give nothing
//   plat.audio.track_init_fail=N     the next N tracks fail initCheck
//   plat.audio.track_never_stops=1   tracks created now never report stopped
//   plat.audio.track_stall=N         the first write after each of the next N
//                                    starts hangs 1.5 s, deaf to stop
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sys/types.h>

#include "platform/audio_sim.h"

struct PlatAttribution {
    int uid = -1;
    int pid = -1;
};

struct PlatAudioTrackConfig {
    int streamType = -1;
    uint32_t sampleRate = 0;
    int format = 0;
    uint32_t channelMask = 0;
    size_t frameCount = 0;          // 0: the minimum
    uint32_t notificationFrames = 0;
    PlatAttribution attribution;
};

class PlatAudioTrack {
public:
    static int getMinFrameCount(size_t *frameCount, int streamType, uint32_t sampleRate);
    // Nothing when creation fails.
    static std::shared_ptr<PlatAudioTrack> create(const PlatAudioTrackConfig &config);
    ~PlatAudioTrack();
    PlatAudioTrack(const PlatAudioTrack &) = delete;
    PlatAudioTrack &operator=(const PlatAudioTrack &) = delete;

    int initCheck() const { return initStatus_; }
    int start();
    void stop();
    bool stopped() const;
    // 0, or BAD_VALUE for a volume outside 0..1.
    int setVolume(float left, float right);
    // Bytes taken (whole frames), or INVALID_OPERATION when not started.
    ssize_t write(const void *buffer, size_t bytes, bool blocking = true);

    uint32_t sampleRate() const { return config_.sampleRate; }
    int streamType() const { return config_.streamType; }
    uint32_t channelCount() const { return 2; }
    size_t frameCount() const { return frames_; }
    size_t frameSize() const { return 4; }

private:
    explicit PlatAudioTrack(const PlatAudioTrackConfig &config);

    PlatAudioTrackConfig config_;
    int initStatus_ = plat_audio::STATUS_NO_INIT;
    size_t frames_ = 0;
    bool neverStops_ = false;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool playing_ = false;
    bool fed_ = false;          // written since start: a dry buffer plays silence
    int64_t playFrame_ = 0;     // device frame of the next frame to play
    bool stall_ = false;
    float volL_ = 1.0f, volR_ = 1.0f;
    plat_audio::WavWriter wav_;
};
