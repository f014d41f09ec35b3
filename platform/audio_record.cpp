/*
 * Recorder half of the simulated sound device: it paces stereo reads by the shared frame clock,
 * building the left channel from a WAV plus echo and the right from the played history.
 * Construction settles the buffer size and init status, start() loads the settings of one run and
 * places readFrame_ at the present, and read() moves it forward. stop() clears the running flag
 * and wakes a waiting read. lock_ guards the run's state and is released while a read waits.
 */
#include "platform/audio_record.h"

#include "platform/hu_root.h"

#include <chrono>
#include <unistd.h>

using namespace plat_audio;

namespace {

constexpr int kSourceMic = 1;
constexpr int kFormatPcm16 = 1;
constexpr uint32_t kMaskStereoIn = 12;
// Longest microphone file taken: 10 minutes.
constexpr size_t kMaxMicFrames = 10u * 60u * kRate;
constexpr int kMaxEchoDelayMs = 2000;
constexpr useconds_t kStallUs = 1500000;

} // namespace

int PlatAudioRecord::getMinFrameCount(size_t *frameCount, uint32_t sampleRate, int format, uint32_t channelMask)
{
    if (!frameCount || sampleRate != kRate || format != kFormatPcm16 || channelMask != kMaskStereoIn)
        return STATUS_BAD_VALUE;
    *frameCount = kMinFrames;
    return STATUS_OK;
}

std::shared_ptr<PlatAudioRecord> PlatAudioRecord::create(const PlatAudioRecordConfig &config)
{
    if (take_fault("plat.audio.record_create_fail"))
        return nullptr;
    return std::shared_ptr<PlatAudioRecord>(new PlatAudioRecord(config));
}

PlatAudioRecord::PlatAudioRecord(const PlatAudioRecordConfig &config) : config_(config)
{
    frames_ = config.frameCount ? config.frameCount : kMinFrames;
    neverStops_ = setting_int("plat.audio.record_never_stops", 0) == 1;
    bool args = config.inputSource == kSourceMic && config.sampleRate == kRate && config.format == kFormatPcm16 &&
                config.channelMask == kMaskStereoIn && frames_ >= kMinFrames;
    // Arguments are judged first, so a refused configuration does not use up an init fault.
    if (!args)
        initStatus_ = STATUS_BAD_VALUE;
    else if (take_fault("plat.audio.record_init_fail"))
        initStatus_ = STATUS_NO_INIT;
    else
        initStatus_ = STATUS_OK;
}

PlatAudioRecord::~PlatAudioRecord() = default;

int PlatAudioRecord::start()
{
    if (initStatus_ != STATUS_OK)
        return STATUS_NO_INIT;
    if (take_fault("plat.audio.record_start_fail"))
        return setting_int("plat.audio.record_start_status", STATUS_INVALID_OPERATION);
    std::string micName = setting_str("plat.audio.mic_wav");
    std::vector<int16_t> mic;
    // The file is loaded before lock_ is taken, so a slow disk does not hold up read() or stop().
    // Without a leading slash no file is read and the microphone stays silent.
    if (!micName.empty() && micName[0] == '/')
        mic = read_wav_mono(hu_path(micName.c_str()), kMaxMicFrames);
    int delayMs = setting_int("plat.audio.echo_delay_ms", 0);
    if (delayMs < 0 || delayMs > kMaxEchoDelayMs)
        delayMs = 0;
    float gain = setting_float("plat.audio.echo_gain", 0.0f);
    int shortReads = setting_int("plat.audio.record_short_reads", 0);
    bool stall = take_fault("plat.audio.record_stall");

    std::lock_guard<std::mutex> g(lock_);
    if (recording_)
        return STATUS_OK;
    mic_.swap(mic);
    micPos_ = 0;
    // 8 frames per millisecond: 100 ms gives 800 frames.
    echoDelayFrames_ = delayMs * (int)kRate / 1000;
    echoGain_ = gain;
    shortReads_ = shortReads > 0 ? shortReads : 0;
    stall_ = stall;
    readFrame_ = frame_now();
    recording_ = true;
    return STATUS_OK;
}

void PlatAudioRecord::stop()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        recording_ = false;
    }
    wake_.notify_all();
}

bool PlatAudioRecord::stopped() const
{
    std::lock_guard<std::mutex> g(lock_);
    return !recording_ && !neverStops_;
}

ssize_t PlatAudioRecord::read(void *buffer, size_t bytes, bool blocking)
{
    int16_t *out = static_cast<int16_t *>(buffer);
    std::unique_lock<std::mutex> g(lock_);
    if (!recording_)
        return STATUS_INVALID_OPERATION;
    if (stall_) {
        stall_ = false;
        g.unlock();
        usleep(kStallUs);
        g.lock();
    }
    // Division drops a partial frame: 10 bytes ask for 2 frames.
    size_t want = bytes / frameSize();
    // A one-frame read is not halved, as that would deliver nothing; it also leaves the count
    // alone.
    if (shortReads_ > 0 && want > 1) {
        shortReads_--;
        want /= 2;
    }
    for (;;) {
        // With 320 frames of buffer, readFrame_ at 1000 and now at 1500, the position jumps to
        // 1180.
        int64_t now = frame_now();
        // Frames older than the buffer were overwritten before the reader came.
        if (now - readFrame_ > (int64_t)frames_)
            readFrame_ = now - (int64_t)frames_;
        if (now - readFrame_ >= (int64_t)want)
            break;
        if (!blocking)
            want = (size_t)(now - readFrame_);
        if (!blocking || !recording_)
            break;
        // The last wanted frame sets the wait. The loop checks the clock and recording_ again
        // after every wake-up, so an early one does no harm.
        uint64_t us = us_until_frame(readFrame_ + (int64_t)want);
        wake_.wait_for(g, std::chrono::microseconds(us ? us : 1));
    }
    // Stopped while waiting: 0 bytes, not an error, and the buffer is untouched.
    if (!recording_)
        return 0;
    for (size_t i = 0; i < want; i++) {
        int64_t f = readFrame_ + (int64_t)i;
        // The file advances per delivered frame, not by the clock, so an overrun skips no
        // microphone samples.
        float mic = micPos_ < mic_.size() ? mic_[micPos_++] : 0.0f;
        if (echoGain_ != 0.0f)
            mic += echoGain_ * played_get(f - echoDelayFrames_);
        out[2 * i] = clamp16(mic);
        out[2 * i + 1] = played_get(f);
    }
    readFrame_ += (int64_t)want;
    return (ssize_t)(want * frameSize());
}
