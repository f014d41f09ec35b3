// Stand-in for the media client's recorder as the call path uses it: only
// the call's arguments (source 1, 8000 Hz, 16-bit PCM, stereo mask 12) pass
// initCheck. A started recorder delivers 8000 frames/s on the monotonic clock
// from a buffer of the minimum frame count (a late reader loses the oldest
// frames), so a blocking read waits for its frames. The right channel is what
// the playback track played at the same device frame (the echo reference);
// the left channel is the microphone: the WAV named by plat.audio.mic_wav
// (a fixed path under the root, 8000 Hz 16-bit, read from its start at every
// start, silence after its end or without it) plus the played signal through
// the echo path plat.audio.echo_delay_ms and plat.audio.echo_gain (off at 0).
//
// Faults, from the property file (counts are per root and value):
//   plat.audio.record_create_fail=N   the next N creations give nothing
//   plat.audio.record_init_fail=N     the next N recorders fail initCheck
//   plat.audio.record_start_fail=N    the next N starts fail with
//   plat.audio.record_start_status    (default -38)
//   plat.audio.record_short_reads=N   the first N reads after a start give half
//   plat.audio.record_never_stops=1   recorders created now never report stopped
//   plat.audio.record_stall=N         the first read after each of the next N
//                                     starts hangs 1.5 s, deaf to stop
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <vector>

#include "platform/audio_track.h"

struct PlatAudioRecordConfig {
    int inputSource = -1;
    uint32_t sampleRate = 0;
    int format = 0;
    uint32_t channelMask = 0;
    size_t frameCount = 0;          // 0: the minimum
    PlatAttribution attribution;
};

class PlatAudioRecord {
public:
    static int getMinFrameCount(size_t *frameCount, uint32_t sampleRate, int format, uint32_t channelMask);
    // Nothing when creation fails.
    static std::shared_ptr<PlatAudioRecord> create(const PlatAudioRecordConfig &config);
    ~PlatAudioRecord();
    PlatAudioRecord(const PlatAudioRecord &) = delete;
    PlatAudioRecord &operator=(const PlatAudioRecord &) = delete;

    int initCheck() const { return initStatus_; }
    int start();
    void stop();
    bool stopped() const;
    // Bytes delivered (whole frames), or INVALID_OPERATION when not started.
    ssize_t read(void *buffer, size_t bytes, bool blocking = true);

    uint32_t sampleRate() const { return config_.sampleRate; }
    int inputSource() const { return config_.inputSource; }
    uint32_t channelCount() const { return 2; }
    size_t frameCount() const { return frames_; }
    size_t frameSize() const { return 4; }

private:
    explicit PlatAudioRecord(const PlatAudioRecordConfig &config);

    PlatAudioRecordConfig config_;
    int initStatus_ = plat_audio::STATUS_NO_INIT;
    size_t frames_ = 0;
    bool neverStops_ = false;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool recording_ = false;
    int64_t readFrame_ = 0;         // device frame of the next frame to deliver
    std::vector<int16_t> mic_;
    size_t micPos_ = 0;
    int echoDelayFrames_ = 0;
    float echoGain_ = 0.0f;
    int shortReads_ = 0;
    bool stall_ = false;
};
